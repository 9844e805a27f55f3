#pragma once
// The error value: a message with an optional chain of causes, and the
// forms in which a failed run is shown to the user.

#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace tandrel::diag {

class Error {
 public:
  // A new error with no cause: the program's own refusals.
  explicit Error(std::string message);
  // `message` over `cause`: the cause keeps its own causes.
  Error(std::string message, Error cause);

  // Wraps this error: `phrase` becomes the outermost message.
  [[nodiscard]] Error context(std::string phrase) const&;
  [[nodiscard]] Error context(std::string phrase) &&;

  [[nodiscard]] const std::string& message() const { return node_->message; }
  // The next element of the chain, or nullptr.
  [[nodiscard]] const Error* cause() const { return node_->cause.get(); }

  // The multi-line report: the message, then "Caused by:" and the chain.
  [[nodiscard]] std::string report() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// Wraps the error of a failed result with a context phrase.
template <class T>
Result<T> with_context(Result<T> r, std::string phrase) {
  if (r) return r;
  return std::unexpected(std::move(r.error()).context(std::move(phrase)));
}

// "{message} (os error {number})" for an operating-system error; other
// categories show their message alone.
std::string os_error_text(const std::error_code& ec);
Error os_error(const std::error_code& ec);

// The debug form of a finished step: "Ok(())" or "Err(<report>)".
std::string debug_form(const Result<void>& r);

}  // namespace tandrel::diag

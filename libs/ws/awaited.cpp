/*
 * Makes the errors of cancelled steps and recognises them again. The awaited thing is stored in
 * the error code's value under a private category, so cancelled_while_awaiting() can read it back
 * without parsing the message.
 */
#include "ws/awaited.hpp"

#include <string>
#include <system_error>

namespace tandrel::ws {

namespace {

// The codes of the cancelled opening steps: Awaited plus one, so that none
// is 0 (success).
class CancelledCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "opening"; }
  std::string message(int code) const override {
    switch (static_cast<Awaited>(code - 1)) {
      case Awaited::opening_reply: return "Operation canceled while waiting for the upgrade reply";
      case Awaited::tls_handshake: return "Operation canceled while waiting for the TLS handshake";
      case Awaited::proxy_connection: return "Operation canceled while waiting for a connection to the proxy";
      case Awaited::proxy_reply: return "Operation canceled while waiting for the proxy's reply";
      case Awaited::connection: break;
    }
    return "Operation canceled while waiting for a connection";
  }
  // Makes each code compare equal to std::errc::operation_canceled, so is_aborted() is true for
  // cancelled_error() as well as for aborted().
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::operation_canceled);
  }
};

// Categories are compared by address, so all codes must share this one instance.
const std::error_category& cancelled_category() {
  static const CancelledCategory category;
  return category;
}

}  // namespace

Error cancelled_error(Awaited awaited) {
  const std::error_code code(static_cast<int>(awaited) + 1, cancelled_category());
  return Error::io(code, code.message());
}

std::optional<Awaited> cancelled_while_awaiting(const Error& error) {
  // The category is checked before the value is read: aborted() uses the generic category, so its
  // value is no Awaited and gives nullopt.
  if (error.kind() != Kind::io || error.io_code().category() != cancelled_category()) return std::nullopt;
  return static_cast<Awaited>(error.io_code().value() - 1);
}

Error aborted() { return Error::io(std::make_error_code(std::errc::operation_canceled)); }

bool is_aborted(const Error& error) {
  return error.kind() == Kind::io && error.io_code() == std::errc::operation_canceled;
}

}  // namespace tandrel::ws

/*
 * Builds errors as linked chains of shared, constant nodes and renders them for the user. Wrapping
 * makes a new outer node that points at the wrapped error, so copies can share nodes and none
 * changes afterwards. The report walks that chain from the outermost message inwards, and the
 * debug form embeds the report's text.
 */
#include "error.hpp"

#include <fmt/format.h>

#include <vector>

namespace tandrel::diag {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::make_shared<const Error>(std::move(cause))})) {}

Error Error::context(std::string phrase) const& { return Error(std::move(phrase), *this); }
Error Error::context(std::string phrase) && { return Error(std::move(phrase), std::move(*this)); }

namespace {

// Appends `text`, starting every line after the first with `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = message();
  // Borrowed pointers: this error's own nodes keep the whole chain alive.
  std::vector<const Error*> causes;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) causes.push_back(c);
  if (causes.empty()) return out;

  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes[0]->message(), "    ");
    return out;
  }
  // The index padded to five columns, plus colon and space, fills seven, hence the seven-space
  // indent for further lines.
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes[i]->message(), "       ");
  }
  return out;
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

Error os_error(const std::error_code& ec) { return Error(os_error_text(ec)); }

std::string debug_form(const Result<void>& r) {
  if (r) return "Ok(())";
  return "Err(" + r.error().report() + ")";
}

}  // namespace tandrel::diag

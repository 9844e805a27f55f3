#pragma once
// Making texts safe to show: bridge-controlled text must not drive the
// user's terminal, and a password in the bridge URL must not be printed.

#include "diag/escape.hpp"

#include <string>
#include <string_view>

namespace tandrel_wsbridge::shim {

// Bridge text is escaped as every shown text is.
using tandrel::diag::escape_control;

// The text of a bridge URL with its user information hidden, whether or
// not it parses: only a user name followed by a colon and a password
// survives.
//   ws://bob:secret@host:1/ -> ws://bob:***@host:1/
//   ws://TOKEN@host/        -> ws://***@host/
//   ws://TOKEN:@host/       -> ws://***@host/
//   bob:secret@host:9000    -> bob:***@host:9000
// The user information runs from after "scheme://" (or the start of the
// text) to the last '@'. A text without '@' comes back unchanged.
std::string redact_url(std::string_view url);

}  // namespace tandrel_wsbridge::shim

#pragma once
// Making texts safe to show: bridge-controlled text must not drive the
// user's terminal, and a password in the bridge URL must not be printed.

#include <string>
#include <string_view>

namespace tandrel_wsbridge::shim {

// Writes control characters (C0, DEL, C1) as \u{1b} and bytes that are not
// valid UTF-8 as \x{ff}; everything else is kept as it is.
std::string escape_control(std::string_view text);

// The URL with the password of its user information shown as "***":
// ws://bob:secret@host:1/ -> ws://bob:***@host:1/. A URL without a
// password comes back unchanged.
std::string redact_url(std::string_view url);

}  // namespace tandrel_wsbridge::shim

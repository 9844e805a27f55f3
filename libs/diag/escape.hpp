#pragma once
// Text that someone else chose (the bridge's words, a name from the
// environment), made safe to show: it must not drive the user's terminal.

#include <string>
#include <string_view>

namespace tandrel::diag {

// Writes control characters (C0, DEL, C1) and format characters (Unicode
// category Cf: bidirectional overrides, zero-width joiners, the byte-order
// mark, ...) as \u{1b} or \u{202e}, and bytes that are not valid UTF-8 as
// \x{ff}; everything else is kept as it is.
std::string escape_control(std::string_view text);

}  // namespace tandrel::diag

#include "shim/redact.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tandrel_wsbridge::shim {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(EscapeControl, EscapesControlCharactersOnly) {
  const std::vector<Case> cases = {
      {"plain text kept", "no such host: example.org", "no such host: example.org"},
      {"escape", "\x1b[2Jgone", "\\u{1b}[2Jgone"},
      {"C0 range ends", std::string("a\0b\x1f", 4), "a\\u{0}b\\u{1f}"},
      {"line breaks and tabs", "a\nb\r\tc", "a\\u{a}b\\u{d}\\u{9}c"},
      {"delete", "x\x7fy", "x\\u{7f}y"},
      {"C1 as UTF-8", "\xc2\x80 \xc2\x9b""31m \xc2\x9f", "\\u{80} \\u{9b}31m \\u{9f}"},
      {"printable non-ASCII kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"stray C1 byte", "a\x9b""b", "a\\x{9b}b"},
      {"overlong form of ESC", "\xc0\x9b", "\\x{c0}\\x{9b}"},
      {"cut sequence", "\xe2\x82", "\\x{e2}\\x{82}"},
      {"surrogate", "\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out) << c.name;
}

// A code point as UTF-8.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(EscapeControl, EscapesFormatCharacters) {
  struct Point {
    const char* name;
    char32_t code_point;
    bool escaped;
  };
  // Ends of the Cf ranges and their neighbours on either side.
  const std::vector<Point> points = {
      {"soft hyphen", 0xAD, true},
      {"no-break space", 0xA0, false},
      {"section sign", 0xA7, false},
      {"Arabic number sign", 0x600, true},
      {"Arabic number mark above", 0x605, true},
      {"Arabic-Indic cube root", 0x606, false},
      {"Arabic letter mark", 0x61C, true},
      {"Arabic pound mark above", 0x890, true},
      {"Arabic piastre mark above", 0x891, true},
      {"Mongolian vowel separator", 0x180E, true},
      {"hair space", 0x200A, false},
      {"zero width space", 0x200B, true},
      {"zero width joiner", 0x200D, true},
      {"right-to-left mark", 0x200F, true},
      {"hyphen", 0x2010, false},
      {"left-to-right embedding", 0x202A, true},
      {"right-to-left override", 0x202E, true},
      {"narrow no-break space", 0x202F, false},
      {"word joiner", 0x2060, true},
      {"invisible plus", 0x2064, true},
      {"unassigned between the two", 0x2065, false},
      {"left-to-right isolate", 0x2066, true},
      {"pop directional isolate", 0x2069, true},
      {"nominal digit shapes", 0x206F, true},
      {"superscript zero", 0x2070, false},
      {"byte-order mark", 0xFEFF, true},
      {"interlinear annotation anchor", 0xFFF9, true},
      {"interlinear annotation terminator", 0xFFFB, true},
      {"object replacement character", 0xFFFC, false},
      {"Kaithi number sign", 0x110BD, true},
      {"Egyptian hieroglyph vertical joiner", 0x13430, true},
      {"last Egyptian format control (Unicode 15)", 0x1343F, true},
      {"Egyptian hieroglyph mirror horizontally", 0x13440, false},
      {"shorthand format up step", 0x1BCA3, true},
      {"musical symbol end phrase", 0x1D17A, true},
      {"language tag", 0xE0001, true},
      {"tag space", 0xE0020, true},
      {"cancel tag", 0xE007F, true},
      {"variation selector 17", 0xE0100, false},
      {"last code point", 0x10FFFF, false},
  };
  for (const auto& p : points) {
    const std::string text = "a" + utf8(p.code_point) + "b";
    const std::string hex = [&] {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(p.code_point));
      return std::string(buffer);
    }();
    EXPECT_EQ(escape_control(text), p.escaped ? "a\\u{" + hex + "}b" : text) << p.name;
  }
}

TEST(RedactUrl, HidesAllOfTheUserInformationButTheUserName) {
  const std::vector<Case> cases = {
      {"password", "ws://bob:secret@host:1/", "ws://bob:***@host:1/"},
      {"password without path", "ws://bob:secret@host", "ws://bob:***@host"},
      {"'@' and ':' inside the password", "ws://bob:s:e@c@host:9/p", "ws://bob:***@host:9/p"},
      {"'@' inside the password, no port", "ws://alice:pa@ss@host/", "ws://alice:***@host/"},
      {"IPv6 host", "ws://u:p@[::1]:8080/x", "ws://u:***@[::1]:8080/x"},
      {"IPv6 host, short port", "ws://u:p@[::1]:80/", "ws://u:***@[::1]:80/"},
      // A user name alone may be a token.
      {"user without password", "ws://bob@host:1/", "ws://***@host:1/"},
      {"token as the user name", "ws://TOKEN@host/", "ws://***@host/"},
      {"token holding '/' and '+'", "wss://ab/c+d==@host/", "wss://***@host/"},
      // "TOKEN:" is how API keys usually go: the name is the secret.
      {"empty password", "ws://TOKEN:@host:1/", "ws://***@host:1/"},
      {"empty password, no scheme", "TOKEN:@host", "***@host"},
      {"colon only", "ws://:@host/", "ws://***@host/"},
      {"empty user name", "ws://:pw@host/", "ws://:***@host/"},
      // The URL would not parse; the password must not show in the error.
      {"'/' inside the password", "ws://bob:se/cret@host/", "ws://bob:***@host/"},
      {"'?' inside the password", "ws://bob:se?cret@host/p", "ws://bob:***@host/p"},
      {"'#' inside the password", "ws://bob:se#cret@host", "ws://bob:***@host"},
      {"port out of range", "ws://bob:secret@host:99999999/", "ws://bob:***@host:99999999/"},
      {"upper-case scheme", "WSS://bob:secret@host", "WSS://bob:***@host"},
      {"no scheme", "bob:secret@host:9000", "bob:***@host:9000"},
      {"no scheme, token", "TOKEN@host", "***@host"},
      {"scheme without '//'", "ws:bob:secret@host", "ws:***@host"},
      {"separator only in the path", "host/ws://a:b@c", "host/ws:***@c"},
      // An '@' further on cannot be told from one in a password, so what
      // comes before it is hidden too.
      {"'@' in the path", "ws://host:1/a:b@c", "ws://host:***@c"},
      {"'@' in the query", "ws://host:1?u=a:b@c", "ws://host:***@c"},
      {"'@' in the fragment", "ws://h#a:b@c", "ws://h#a:***@c"},
      {"'@' in the path after user information", "ws://u:p@host/a@b", "ws://u:***@b"},
      {"no user information", "ws://host:1/path", "ws://host:1/path"},
      {"IPv6 host without user", "ws://[::1]:1/", "ws://[::1]:1/"},
      {"no scheme, no user", "host:9000", "host:9000"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace tandrel_wsbridge::shim

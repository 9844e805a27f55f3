#include "shim/redact.hpp"

#include <gtest/gtest.h>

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

TEST(RedactUrl, HidesOnlyThePassword) {
  const std::vector<Case> cases = {
      {"password", "ws://bob:secret@host:1/", "ws://bob:***@host:1/"},
      {"password without path", "ws://bob:secret@host", "ws://bob:***@host"},
      {"'@' and ':' inside the password", "ws://bob:s:e@c@host:9/p", "ws://bob:***@host:9/p"},
      {"IPv6 host", "ws://u:p@[::1]:8080/x", "ws://u:***@[::1]:8080/x"},
      {"user without password", "ws://bob@host:1/", "ws://bob@host:1/"},
      {"empty password", "ws://bob:@host:1/", "ws://bob:@host:1/"},
      {"no user information", "ws://host:1/path", "ws://host:1/path"},
      {"IPv6 host without user", "ws://[::1]:1/", "ws://[::1]:1/"},
      {"'@' in the path only", "ws://host:1/a:b@c", "ws://host:1/a:b@c"},
      {"'@' in the query only", "ws://host:1?u=a:b@c", "ws://host:1?u=a:b@c"},
      {"'@' in the fragment only", "ws://h#a:b@c", "ws://h#a:b@c"},
      {"no scheme separator", "bob:secret@host", "bob:secret@host"},
      {"separator only in the path", "host/ws://a:b@c", "host/ws://a:b@c"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace tandrel_wsbridge::shim

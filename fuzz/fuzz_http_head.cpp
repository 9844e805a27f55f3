// The response-head parser is called again on the whole buffer after every
// read, so a prefix must never contradict the whole: it needs more, or it
// gives the very verdict the whole gives. The first two bytes pick where
// the head is cut; the rest is the reply.

#include "check.hpp"
#include "ws/http_head.hpp"
#include "ws/opening.hpp"

using namespace tandrel::ws;

namespace {

bool same_head(const ResponseHead& a, const ResponseHead& b) {
  if (a.minor_version != b.minor_version || a.status != b.status || a.reason != b.reason ||
      a.length != b.length || a.headers.size() != b.headers.size())
    return false;
  for (std::size_t i = 0; i < a.headers.size(); ++i)
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
  return true;
}

bool same_verdict(const Result<std::optional<ResponseHead>>& a, const Result<std::optional<ResponseHead>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().text() == b.error().text();
  if (a->has_value() != b->has_value()) return false;
  return !a->has_value() || same_head(**a, **b);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool no_line_break(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

void check_head(const ResponseHead& head, std::size_t available) {
  FUZZ_CHECK(head.length > 0 && head.length <= available);
  FUZZ_CHECK(head.status >= 100 && head.status <= 999);
  FUZZ_CHECK(head.minor_version >= 1 && head.minor_version <= 9);
  FUZZ_CHECK(head.headers.size() <= MAX_HEADERS);
  FUZZ_CHECK(no_line_break(head.reason));
  for (const Header& h : head.headers) {
    FUZZ_CHECK(!h.name.empty());
    FUZZ_CHECK(h.name.find_first_of(": \t\r\n") == std::string::npos);
    FUZZ_CHECK(no_line_break(h.value));
    FUZZ_CHECK(h.value.empty() || (!is_blank(h.value.front()) && !is_blank(h.value.back())));
    FUZZ_CHECK(head.find(h.name) != nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> reply(data + 2, size - 2);
  const std::size_t cut = static_cast<std::size_t>((data[0] << 8) | data[1]) % (reply.size() + 1);

  const auto whole = parse_response_head(reply);
  const auto prefix = parse_response_head(reply.first(cut));

  if (whole && *whole) {
    check_head(**whole, reply.size());
    // Before the head's end the prefix can only ask for more; from there on
    // it is the same head.
    if (cut < (*whole)->length) {
      FUZZ_CHECK(prefix && !*prefix);
    } else {
      FUZZ_CHECK(same_verdict(prefix, whole));
    }
    // The reply checks read any head without harm.
    (void)check_reply(**whole, "dGhlIHNhbXBsZSBub25jZQ==");
  } else {
    const bool prefix_needs_more = prefix && !*prefix;
    FUZZ_CHECK(prefix_needs_more || same_verdict(prefix, whole));
  }
  if (!whole) FUZZ_CHECK(!whole.error().text().empty());
  return 0;
}

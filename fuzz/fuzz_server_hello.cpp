// The ServerHello reader on any text: no exception gets out, every error
// names its position, and a hello it accepts is valid JSON, with nothing
// but blanks around it, whose fields hold what the reader returned: exactly,
// but for texts past MAX_SHOWN_HELLO_TEXT bytes, which come back cut short.

#include "check.hpp"
#include "handshake.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

using namespace tandrel_wsbridge::handshake;
using nlohmann::json;

namespace {

// "... at line {L} column {C}" with decimal numbers.
bool ends_with_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  if (at == std::string::npos) return false;
  std::size_t i = at + 9;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < message.size() && message[i] >= '0' && message[i] <= '9') ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (message.compare(i, 8, " column ") != 0) return false;
  i += 8;
  return digits() && i == message.size();
}

// The field in the document at `index` of the array form or under `name`.
const json* field(const json& doc, std::size_t index, const char* name) {
  if (doc.is_array()) return index < doc.size() ? &doc[index] : nullptr;
  const auto it = doc.find(name);
  return it == doc.end() ? nullptr : &*it;
}

template <class T>
void check_optional(const json& doc, std::size_t index, const char* name, const std::optional<T>& got) {
  const json* value = field(doc, index, name);
  if (value == nullptr || value->is_null()) {
    FUZZ_CHECK(!got.has_value());
  } else {
    FUZZ_CHECK(got.has_value());
    FUZZ_CHECK(value->get<T>() == *got);
  }
}

// A text whole up to the limit; past it, the start of the text, cut at a
// character no more than three bytes before the limit, and its length.
void check_text(const json& doc, std::size_t index, const char* name, const std::optional<std::string>& got) {
  const json* value = field(doc, index, name);
  if (value == nullptr || value->is_null()) {
    FUZZ_CHECK(!got.has_value());
    return;
  }
  FUZZ_CHECK(got.has_value());
  const auto whole = value->get<std::string>();
  if (whole.size() <= MAX_SHOWN_HELLO_TEXT) {
    FUZZ_CHECK(*got == whole);
    return;
  }
  const std::string mark = "... (" + std::to_string(whole.size()) + " bytes)";
  FUZZ_CHECK(got->ends_with(mark));
  const std::size_t kept = got->size() - mark.size();
  FUZZ_CHECK(kept <= MAX_SHOWN_HELLO_TEXT && kept + 3 >= MAX_SHOWN_HELLO_TEXT);
  FUZZ_CHECK(whole.compare(0, kept, *got, 0, kept) == 0);
  FUZZ_CHECK((static_cast<unsigned char>(whole[kept]) & 0xC0) != 0x80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hello = parse_server_hello(text);
  const bool valid_json = json::accept(text);
  if (!hello) {
    FUZZ_CHECK(ends_with_position(hello.error().message()));
    FUZZ_CHECK(hello.error().cause() == nullptr);
    return 0;
  }
  FUZZ_CHECK(valid_json);
  // Blanks, tabs and line breaks only around the document: no byte-order
  // mark, no NUL (both of which json::accept lets through).
  const auto first = text.find_first_not_of(" \t\n\r");
  const auto last = text.find_last_not_of(" \t\n\r");
  FUZZ_CHECK(first != std::string_view::npos && (text[first] == '{' || text[first] == '['));
  FUZZ_CHECK(text[last] == (text[first] == '{' ? '}' : ']'));
  const json doc = json::parse(text);
  FUZZ_CHECK(doc.is_object() || doc.is_array());
  if (doc.is_array()) FUZZ_CHECK(doc.size() >= 2 && doc.size() <= 6);
  FUZZ_CHECK(field(doc, 0, "v")->get<std::uint64_t>() == hello->v);
  FUZZ_CHECK(field(doc, 1, "ok")->get<bool>() == hello->ok);
  check_text(doc, 2, "ip", hello->ip);
  check_optional(doc, 3, "login_port", hello->login_port);
  check_optional(doc, 4, "world_port", hello->world_port);
  check_text(doc, 5, "error", hello->error);
  return 0;
}

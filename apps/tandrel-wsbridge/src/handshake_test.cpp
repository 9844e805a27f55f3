/*
 * Pins down the bytes of the hello that is sent and how the answer is read, down to the wording
 * and position of errors. to_json turns a ClientHello into compact JSON; parse_server_hello turns
 * text, in object or array form, into a ServerHello. Both give back either a value or an error, so
 * the tests assert which one it is before they read it. The larger tests are tables of named cases
 * run in a loop. No state is shared, so the tests can run in any order.
 */
#include "handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel_wsbridge::handshake {
namespace {

// The comparison is byte for byte: a changed key order, an added space or another spelling of an
// escape fails it.
TEST(ClientHelloJson, CompactWithKeysInOrder) {
  struct Case {
    const char* name;
    ClientHello hello;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"default config", {1, "127.0.0.1", 9000, 9001},
       R"({"v":1,"host":"127.0.0.1","login_port":9000,"world_port":9001})"},
      {"quote and backslash escaped", {1, R"(a"b\c)", 1, 2}, R"({"v":1,"host":"a\"b\\c","login_port":1,"world_port":2})"},
      {"control character escaped", {1, "a\x1b", 1, 2}, R"({"v":1,"host":"a\u001b","login_port":1,"world_port":2})"},
      {"no world port, no key", {1, "h", 65535, std::nullopt}, R"({"v":1,"host":"h","login_port":65535})"},
  };
  for (const auto& c : cases) {
    auto text = to_json(c.hello);
    // Fatal, because *text below needs a value. The streamed part is evaluated only when the
    // assertion fails, so error() is not called on a success.
    ASSERT_TRUE(text) << c.name << ": " << text.error().report();
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(ClientHelloJson, HostThatIsNotUtf8IsAnError) {
  // 0xFF cannot occur in UTF-8 at all. The index in the message counts bytes from 0, unlike the
  // columns in the reader's errors, where the first byte is column 1.
  auto text = to_json({1, "a\xff", 9000, 9001});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "invalid UTF-8 byte at index 1: 0xFF");
  EXPECT_EQ(text.error().cause(), nullptr);
}

struct Accepted {
  const char* name;
  std::string text;
  // Written by position as v, ok, ip, login_port, world_port, error. In the cases, {} in one of
  // the last four places means that the field was absent or null.
  ServerHello hello;
};

// An answer with ok false is well formed too: the reader hands a rejection back as data, not as an
// error.
TEST(ServerHelloReader, Accepts) {
  const std::vector<Accepted> cases = {
      {"full answer", R"({"v":1,"ok":true,"ip":"127.0.0.1","login_port":9000,"world_port":9001})",
       {1, true, "127.0.0.1", 9000, 9001, std::nullopt}},
      {"required keys only", R"({"v":1,"ok":true})", {1, true, {}, {}, {}, {}}},
      {"other version", R"({"v":2,"ok":true})", {2, true, {}, {}, {}, {}}},
      {"largest values", R"({"v":4294967295,"ok":true,"login_port":65535,"world_port":0})",
       {4294967295u, true, {}, 65535, 0, {}}},
      {"keys in any order", R"({"error":"busy","world_port":7,"ok":false,"v":1})", {1, false, {}, {}, 7, "busy"}},
      {"nulls mean none", R"({"v":1,"ok":false,"ip":null,"login_port":null,"world_port":null,"error":null})",
       {1, false, {}, {}, {}, {}}},
      {"rejection with reason", R"({"v":1,"ok":false,"error":"no such host"})", {1, false, {}, {}, {}, "no such host"}},
      // A known key inside a skipped value is not a duplicate.
      {"unknown keys skipped whatever they hold",
       R"({"x":{"ok":5,"a":[1,{"v":null}]},"v":1,"y":[[],{},"s"],"ok":true,"z":-1.5e3})",
       {1, true, {}, {}, {}, {}}},
      {"escapes decoded", R"({"v":1,"ok":false,"error":"a\"b\u00e9"})", {1, false, {}, {}, {}, "a\"b\xc3\xa9"}},
      {"whitespace around", " \t\r\n{ \"v\" : 1 , \"ok\" : true }\n \t\r", {1, true, {}, {}, {}, {}}},
      {"negative zero is zero", R"({"v":-0,"ok":true})", {0, true, {}, {}, {}, {}}},
      {"array, required only", "[1,true]", {1, true, {}, {}, {}, {}}},
      {"array, all six", R"([1,false,"10.0.0.1",9000,9001,"why"])", {1, false, "10.0.0.1", 9000, 9001, "why"}},
      {"array with nulls", "[3,true,null,null,5]", {3, true, {}, {}, 5, {}}},
      {"escaped key names", R"({"\u0076":1,"o\u006b":true,"error":"\ud83d\ude00\/"})",
       {1, true, {}, {}, {}, "\xf0\x9f\x98\x80/"}},
      // The ends of the surrogate ranges: U+10000 and U+10FFFF.
      {"lowest surrogate pair", R"({"v":1,"ok":false,"error":"\ud800\udc00"})",
       {1, false, {}, {}, {}, "\xf0\x90\x80\x80"}},
      {"highest surrogate pair", R"({"v":1,"ok":false,"error":"\udbff\udfff"})",
       {1, false, {}, {}, {}, "\xf4\x8f\xbf\xbf"}},
      // Only the first ten bytes of a key are kept to match it: one more
      // must still tell "login_portx" from "login_port".
      {"key longer than a field name", R"({"v":1,"ok":true,"login_portx":"","world_port":5})",
       {1, true, {}, {}, 5, {}}},
      {"byte-order mark inside a string is text", "{\"v\":1,\"ok\":true,\"error\":\"\xef\xbb\xbfx\"}",
       {1, true, {}, {}, {}, "\xef\xbb\xbfx"}},
      {"skipped number too small for a double", R"({"x":1e-999,"v":1,"ok":true})", {1, true, {}, {}, {}, {}}},
      {"skipped value nested to the limit",
       R"({"x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"v":1,"ok":true})", {1, true, {}, {}, {}, {}}},
      {"large skipped key and value, then a string field",
       R"({"v":1,"ok":false,")" + std::string(1 << 20, 'k') + R"(":")" + std::string(1 << 20, 's') +
           R"(","error":"why"})",
       {1, false, {}, {}, {}, "why"}},
  };
  for (const auto& c : cases) {
    auto hello = parse_server_hello(c.text);
    // Ends the whole test at the first text that does not parse; the field checks below carry on
    // and show which fields differ.
    ASSERT_TRUE(hello) << c.name << ": " << hello.error().report();
    EXPECT_EQ(hello->v, c.hello.v) << c.name;
    EXPECT_EQ(hello->ok, c.hello.ok) << c.name;
    EXPECT_EQ(hello->ip, c.hello.ip) << c.name;
    EXPECT_EQ(hello->login_port, c.hello.login_port) << c.name;
    EXPECT_EQ(hello->world_port, c.hello.world_port) << c.name;
    EXPECT_EQ(hello->error, c.hello.error) << c.name;
  }
}

struct Rejected {
  const char* name;
  // Keeps its own length, so the cases with a NUL byte hold it; made from a plain literal, the
  // text would end at the NUL.
  std::string text;
  std::string message;  // with the position
};

TEST(ServerHelloReader, Rejects) {
  // Columns count the bytes read on the current line. In {"v":4294967296, the value follows 5
  // bytes and has 10 digits, so the error is at column 15, its last digit. Number overflow is
  // reported one byte later: 1e999 ends at column 10, but the error says 11, as the byte after it
  // has been read. A line feed starts the next line at column 0. The end of the text is not a
  // byte, so empty text gives column 0. The 'last read' part reaches back to the last string or
  // number, hence '1,true] x'.
  const std::vector<Rejected> cases = {
      {"ok missing", R"({"v":1})", "missing field `ok` at line 1 column 7"},
      {"both missing names v", R"({"x":1})", "missing field `v` at line 1 column 7"},
      {"empty object", "{}", "missing field `v` at line 1 column 2"},
      {"duplicate ok", R"({"v":1,"ok":true,"ok":false})", "duplicate field `ok` at line 1 column 21"},
      {"duplicate optional key, even null", R"({"v":1,"ok":true,"ip":null,"ip":"x"})",
       "duplicate field `ip` at line 1 column 31"},
      {"port too large", R"({"v":1,"ok":true,"login_port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 35"},
      {"negative v", R"({"v":-1,"ok":true})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {"v too large", R"({"v":4294967296,"ok":true})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"v beyond 64 bits", R"({"v":18446744073709551616,"ok":true})",
       "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 25"},
      {"v as string", R"({"v":"1","ok":true})", "invalid type: string \"1\", expected u32 at line 1 column 8"},
      {"v fractional", R"({"v":1.5,"ok":true})", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {"v with exponent", R"({"v":1e2,"ok":true})", "invalid type: floating point `1e2`, expected u32 at line 1 column 8"},
      {"v null", R"({"v":null,"ok":true})", "invalid type: null, expected u32 at line 1 column 9"},
      {"ok as number", R"({"v":1,"ok":1})", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {"ok null", R"({"ok":null,"v":1})", "invalid type: null, expected a boolean at line 1 column 10"},
      {"ip as number", R"({"v":1,"ok":true,"ip":7})", "invalid type: integer `7`, expected a string at line 1 column 23"},
      {"error as object", R"({"v":1,"ok":false,"error":{}})",
       "invalid type: map, expected a string at line 1 column 27"},
      {"port as array", R"({"v":1,"ok":true,"world_port":[1]})",
       "invalid type: sequence, expected u16 at line 1 column 31"},
      {"port negative", R"({"v":1,"ok":true,"world_port":-2})",
       "invalid value: integer `-2`, expected u16 at line 1 column 32"},
      {"array of one", "[1]", "invalid length 1, expected struct ServerHello with at least 2 elements at line 1 column 3"},
      {"empty array", "[]", "invalid length 0, expected struct ServerHello with at least 2 elements at line 1 column 2"},
      {"array of seven", R"([1,true,null,null,null,null,{"a":[]}])",
       "invalid length 7, expected struct ServerHello with at most 6 elements at line 1 column 37"},
      {"array element of wrong type", R"([1,"yes"])", "invalid type: string \"yes\", expected a boolean at line 1 column 8"},
      {"string document", R"("x")", "invalid type: string \"x\", expected struct ServerHello at line 1 column 3"},
      {"number document", "5", "invalid type: integer `5`, expected struct ServerHello at line 1 column 1"},
      {"null document", " null", "invalid type: null, expected struct ServerHello at line 1 column 5"},
      {"second object", R"({"v":1,"ok":true}{})",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 18"},
      {"trailing garbage", "[1,true] x",
       "syntax error while parsing value - invalid literal; last read: '1,true] x'; expected end of input at line 1 "
       "column 10"},
      {"cut short", R"({"v":1,)",
       "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 7"},
      {"empty text", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"trailing comma", R"({"v":1,})",
       "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 8"},
      {"position on a later line", "{\n  \"v\": 1,\n  \"ok\": \"yes\"\n}",
       "invalid type: string \"yes\", expected a boolean at line 3 column 13"},
      {"position after a line break", "{\"v\":1,\"ok\":true}\n{",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 2 column 1"},
      // Only blanks, tabs and line breaks may surround the document.
      {"byte-order mark", "\xef\xbb\xbf{\"v\":1,\"ok\":true}",
       "syntax error while parsing value - invalid literal; last read: '\xef' at line 1 column 1"},
      {"NUL after the document", std::string("{\"v\":1,\"ok\":true}\0", 18),
       "syntax error while parsing value - invalid literal; last read: '\"ok\":true}<U+0000>'; expected end of input "
       "at line 1 column 18"},
      {"NUL document", std::string("\0", 1),
       "syntax error while parsing value - invalid literal; last read: '<U+0000>' at line 1 column 1"},
      {"raw line feed in a string", "{\"v\":1,\"ok\":true,\"error\":\"a\nb\"}",
       "syntax error while parsing value - invalid string: control character U+000A (LF) must be escaped to \\u000A "
       "or \\n; last read: '\"a<U+000A>' at line 2 column 0"},
      {"short unicode escape", R"({"v":1,"ok":true,"error":"\u12"})",
       "syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits; last read: "
       "'\"\\u12\"' at line 1 column 31"},
      {"lone high surrogate", R"({"v":1,"ok":true,"error":"\ud800x"})",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF; last read: '\"\\ud800x' at line 1 column 33"},
      {"lone high surrogate at the top of its range", R"({"v":1,"ok":true,"error":"\udbff"})",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF; last read: '\"\\udbff\"' at line 1 column 33"},
      {"lone low surrogate", R"({"v":1,"ok":true,"error":"\udc00"})",
       "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; "
       "last read: '\"\\udc00' at line 1 column 32"},
      {"high surrogate followed by a character past the low range", R"({"v":1,"ok":true,"error":"\udbff\ue000"})",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF; last read: '\"\\udbff\\ue000' at line 1 column 38"},
      {"array element that is an array", "[[1],true]", "invalid type: sequence, expected u32 at line 1 column 2"},
      // Skipped values are checked as closely as fields.
      {"skipped array closed as an object", R"({"x":[1},"v":1,"ok":true})",
       "syntax error while parsing array - unexpected '}'; expected ']' at line 1 column 8"},
      {"skipped object closed as an array", R"({"x":{"a":1],"v":1,"ok":true})",
       "syntax error while parsing object - unexpected ']'; expected '}' at line 1 column 12"},
      {"skipped number too large for a double", R"({"x":1e999,"v":1,"ok":true})",
       "number overflow parsing '1e999' at line 1 column 11"},
      {"skipped value nested past the limit", R"({"x":)" + std::string(128, '[') + std::string(128, ']') + "}",
       "recursion limit exceeded at line 1 column 133"},
      {"array form nested past the limit", "[1,true,null,null,null,null," + std::string(128, '['),
       "recursion limit exceeded at line 1 column 156"},
  };
  // The nesting columns follow from the limit: the outer object is level 1, so the 128th '[' is
  // level 129, and 5 + 128 gives column 133. The array form has 28 bytes before its brackets,
  // hence 156. Its brackets are not closed, yet the limit is what gets reported, not the missing
  // end.
  for (const auto& c : cases) {
    auto hello = parse_server_hello(c.text);
    ASSERT_FALSE(hello) << c.name;
    EXPECT_EQ(hello.error().message(), c.message) << c.name;
    EXPECT_EQ(hello.error().cause(), nullptr) << c.name;
  }
}

TEST(ServerHelloReader, BridgeTextInErrorsIsEscaped) {
  // The bridge chose these bytes; they must not come back raw.
  auto hello = parse_server_hello(R"({"v":"\u001b[2J","ok":true})");
  ASSERT_FALSE(hello);
  // The escape is decoded to the byte 0x1B and escaped anew for the message. Column 16 is the
  // closing quote: 5 bytes before the value, then a string token of 11.
  EXPECT_EQ(hello.error().message(), R"(invalid type: string "\u001b[2J", expected u32 at line 1 column 16)");

  auto long_text = parse_server_hello(R"({"v":")" + std::string(1000, 'a') + R"("})");
  ASSERT_FALSE(long_text);
  EXPECT_LT(long_text.error().message().size(), 200u);
}

// Both cuts keep 80 bytes, but from opposite ends: a syntax error keeps the end of the token, a
// type error the beginning of the value.
TEST(ServerHelloReader, LongTokensInErrorsAreCut) {
  // The text read is shown up to the fault, so its end is what is kept.
  auto long_string = parse_server_hello(R"({"x":")" + std::string(200, 'a') + "\x01\"}");
  ASSERT_FALSE(long_string);
  // The token has 202 bytes: a quote, 200 letters and the control byte. Its last 80 are 79 letters
  // and that byte, which is spelled out only after the cut.
  EXPECT_EQ(long_string.error().message(),
            "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
            "\\u0001; last read: '..." +
                std::string(79, 'a') + "<U+0001>' at line 1 column 207");

  // This number has 103 bytes, of which "0." and 78 zeros are shown. It is tiny but fits a double,
  // so the complaint is about its type, not its size.
  auto long_number = parse_server_hello(R"({"v":0.)" + std::string(100, '0') + R"(1,"ok":true})");
  ASSERT_FALSE(long_number);
  EXPECT_EQ(long_number.error().message(),
            "invalid type: floating point `0." + std::string(78, '0') + "...`, expected u32 at line 1 column 108");
}

// The result has unit.size() * times bytes, which the cases count on: repeated(e_acute, 128) is
// 256 bytes but 128 characters.
std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A long ip or error does not make the reader fail. It keeps what fits in the limit, steps back to
// a whole character and adds the length of the full decoded text. That marker comes on top of the
// limit, so a cut field can be longer than 256 bytes.
TEST(ServerHelloReader, LongBridgeTextsAreCutAtACharacterAndMarkedWithTheirLength) {
  // Stops the build when the limit changes, since the expected texts are written out for 256.
  static_assert(MAX_SHOWN_HELLO_TEXT == 256, "the cases below cut at 256 bytes");
  const std::string e_acute = "\xc3\xa9";        // 2 bytes
  const std::string euro = "\xe2\x82\xac";       // 3 bytes
  const std::string grin = "\xf0\x9f\x98\x80";  // 4 bytes
  struct Case {
    const char* name;
    // Pasted into the JSON unchanged, so quotes, backslashes and control characters must already
    // be escaped here.
    std::string json;  // the string's text between the quotes
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"at the limit, whole", std::string(256, 'a'), std::string(256, 'a')},
      {"two-byte characters at the limit, whole", repeated(e_acute, 128), repeated(e_acute, 128)},
      {"one byte over", std::string(257, 'a'), std::string(256, 'a') + "... (257 bytes)"},
      {"cut inside a two-byte character", "a" + repeated(e_acute, 128),
       "a" + repeated(e_acute, 127) + "... (257 bytes)"},
      {"cut after the first byte of three", "ab" + repeated(euro, 100), "ab" + repeated(euro, 84) + "... (302 bytes)"},
      {"cut three bytes into a four-byte character", "a" + repeated(grin, 100), "a" + repeated(grin, 63) + "... (401 bytes)"},
      {"cut before the last byte of four, written as escapes", "a" + repeated(R"(\ud83d\ude00)", 100),
       "a" + repeated(grin, 63) + "... (401 bytes)"},
      {"escapes counted as what they decode to", repeated(R"(\u0080)", 1000),
       repeated("\xc2\x80", 128) + "... (2000 bytes)"},
      {"short escapes", repeated(R"(\n)", 300), std::string(256, '\n') + "... (300 bytes)"},
      {"megabytes", std::string(3 << 20, 'e'), std::string(256, 'e') + "... (3145728 bytes)"},
  };
  for (const auto& c : cases) {
    // Both texts are kept the same way, in either form of the record.
    auto rejected = parse_server_hello(R"({"v":1,"ok":false,"error":")" + c.json + R"("})");
    ASSERT_TRUE(rejected) << c.name << ": " << rejected.error().report();
    EXPECT_EQ(rejected->error, c.kept) << c.name;
    // By position ip is the third element and error the sixth, with null for the two ports between
    // them. An ok of true does not keep error from being stored.
    auto accepted = parse_server_hello(R"([1,true,")" + c.json + R"(",null,null,")" + c.json + R"("])");
    ASSERT_TRUE(accepted) << c.name << ": " << accepted.error().report();
    EXPECT_EQ(accepted->ip, c.kept) << c.name;
    EXPECT_EQ(accepted->error, c.kept) << c.name;
  }
}

TEST(ServerHelloReader, MalformedUtf8IsAnError) {
  auto hello = parse_server_hello("{\"v\":1,\"ok\":true,\"ip\":\"\xff\"}");
  ASSERT_FALSE(hello);
  // Checks the kind of error and its position, not the full wording. The bad byte is the 24th: 22
  // bytes come before the value, then the quote, then 0xFF.
  EXPECT_NE(hello.error().message().find("invalid string"), std::string::npos) << hello.error().message();
  EXPECT_TRUE(hello.error().message().ends_with(" at line 1 column 24")) << hello.error().message();
}

}  // namespace
}  // namespace tandrel_wsbridge::handshake

/*
 * Turns the client's JSON hello into a checked host and two ports, and builds the two JSON
 * answers. parse_client_hello tests the fields in a fixed order and returns at the first fault,
 * with a text that can go straight into reject_text. The functions share no state, and the answers
 * use ordered_json so that keys come out in the order they are set.
 */
#include "hello.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace devbridge {
namespace {

using nlohmann::json;

// A port we can send datagrams to: 0 is refused along with anything that is
// not a whole number in range.
std::optional<std::uint16_t> port_value(const json& value) {
  // This holds only for integers written without a minus sign or fraction: 7000 passes, -1 and
  // 7000.0 do not. Reading 64 bits before the range test keeps 65536 from wrapping to 0.
  if (!value.is_number_unsigned()) return std::nullopt;
  auto number = value.get<std::uint64_t>();
  if (number == 0 || number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// Never throws: the texts we write are ours or came out of the JSON reader.
std::string compact(const nlohmann::ordered_json& doc) {
  // An indent of -1 puts everything on one line. The replace handler turns invalid UTF-8 into
  // U+FFFD, where the default handler would throw.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::expected<ClientHello, std::string> parse_client_hello(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("client hello is not valid json");
  if (!doc.is_object()) return std::unexpected("client hello is not a json object");

  auto version = doc.find("v");
  if (version == doc.end() || !version->is_number_unsigned())
    return std::unexpected("client hello: `v` must be an unsigned integer");
  if (version->get<std::uint64_t>() != 1)
    return std::unexpected(fmt::format("unsupported hello version {}", version->get<std::uint64_t>()));

  ClientHello hello;
  auto host = doc.find("host");
  if (host == doc.end() || !host->is_string() || host->get_ref<const std::string&>().empty())
    return std::unexpected("client hello: `host` must be a non-empty string");
  hello.host = host->get<std::string>();

  auto login = doc.find("login_port");
  // A missing login port ends in the same error as a bad one; only the world port has a default.
  auto login_port = login == doc.end() ? std::nullopt : port_value(*login);
  if (!login_port) return std::unexpected("client hello: `login_port` must be an integer from 1 to 65535");
  hello.login_port = *login_port;

  auto world = doc.find("world_port");
  if (world == doc.end() || world->is_null()) {
    if (hello.login_port == 65535) return std::unexpected("client hello: login_port + 1 overflows");
    // Missing and null both mean the port after the login port: 7000 gives 7001.
    hello.world_port = static_cast<std::uint16_t>(hello.login_port + 1);
  } else {
    auto world_port = port_value(*world);
    if (!world_port) return std::unexpected("client hello: `world_port` must be an integer from 1 to 65535");
    hello.world_port = *world_port;
  }
  // Datagrams are told apart by their source port, so the two must differ.
  if (hello.world_port == hello.login_port)
    return std::unexpected(fmt::format("client hello: login_port and world_port are both {}", hello.login_port));
  return hello;
}

std::string accept_text(std::string_view ip, std::uint16_t login_port, std::uint16_t world_port) {
  nlohmann::ordered_json doc;
  doc["v"] = 1;
  doc["ok"] = true;
  doc["ip"] = ip;
  doc["login_port"] = login_port;
  doc["world_port"] = world_port;
  return compact(doc);
}

std::string reject_text(std::string_view reason) {
  nlohmann::ordered_json doc;
  doc["v"] = 1;
  doc["ok"] = false;
  doc["error"] = reason;
  return compact(doc);
}

}  // namespace devbridge

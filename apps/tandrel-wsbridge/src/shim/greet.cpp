#include "shim/greet.hpp"

#include "diag/log.hpp"
#include "handshake.hpp"
#include "shim/log_target.hpp"
#include "shim/redact.hpp"
#include "ws/connection.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tandrel_wsbridge::shim {

namespace {

using tandrel::diag::Result;
using tandrel::ws::Message;
using tandrel::ws::MessageKind;

// A payload as a list of byte values, cut short: a binary reply may be
// megabytes long and this ends up in one error line. `size` counts what
// was read and not kept, too.
std::string byte_list(const std::vector<std::uint8_t>& data, std::size_t size) {
  constexpr std::size_t SHOWN = 64;
  std::string out = "[";
  for (std::size_t i = 0; i < data.size() && i < SHOWN; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(data[i]);
  }
  if (size > SHOWN) out += fmt::format(", ...] ({} bytes)", size);
  else out += "]";
  return out;
}

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// For "handshake reply was not text: {}": the kind, then the content.
std::string describe_non_text(const Message& reply) {
  switch (reply.kind) {
    case MessageKind::binary: return "Binary(" + byte_list(reply.data, reply.data.size() + reply.dropped) + ")";
    case MessageKind::ping: return "Ping(" + byte_list(reply.data, reply.data.size()) + ")";
    case MessageKind::pong: return "Pong(" + byte_list(reply.data, reply.data.size()) + ")";
    case MessageKind::close:
      if (!reply.close) return "Close(None)";
      return fmt::format("Close({} {})", reply.close->code, in_quotes(reply.close->reason));
    case MessageKind::text: break;
  }
  return "Text";
}

}  // namespace

std::string past_deadline(std::string_view what) {
  return fmt::format("{} within {} s", what, OPENING_DEADLINE.count());
}

Result<std::string> detail::client_hello_text(const Config& config) {
  const handshake::ClientHello hello{
      .v = handshake::VERSION,
      .host = config.upstream_host,
      .login_port = config.ace_login_port,
      .world_port = config.ace_world_port,
  };
  return tandrel::diag::with_context(handshake::to_json(hello), "serialize client hello");
}

// Texts that the bridge chose are escaped before they reach the terminal;
// the reader has already cut the long ones short.
Result<void> detail::accept_reply(const Message& reply, const Config& config) {
  if (reply.kind != MessageKind::text)
    return tandrel::diag::fail("handshake reply was not text: " + escape_control(describe_non_text(reply)));

  // Refused before it is parsed: more than this was never kept.
  if (reply.dropped > 0)
    return tandrel::diag::fail(fmt::format("handshake reply too long: {} bytes (at most {})",
                                           reply.data.size() + reply.dropped, handshake::MAX_SERVER_HELLO_BYTES));

  const std::string_view text(reinterpret_cast<const char*>(reply.data.data()), reply.data.size());
  auto hello = handshake::parse_server_hello(text);
  if (!hello) {
    return std::unexpected(
        tandrel::diag::Error(escape_control(hello.error().message())).context("parse handshake reply"));
  }
  if (!hello->ok)
    return tandrel::diag::fail("bridge rejected handshake: " + escape_control(hello->error.value_or("")));

  WSSHIM_LOG(info, LOG_TARGET, "bridge resolved {} → {} (login={}, world={})", config.upstream_host,
             escape_control(hello->ip.value_or("")), hello->login_port.value_or(0), hello->world_port.value_or(0));
  return {};
}

template boost::asio::awaitable<Result<void>> perform_handshake<tandrel::ws::Connection>(
    tandrel::ws::Connection& conn, const Config& config);

}  // namespace tandrel_wsbridge::shim

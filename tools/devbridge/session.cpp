/*
 * Serves one client connection from its WebSocket opening to its close. A session reads one text
 * hello, then rejects it, echoes frames back, or opens a UDP socket and relays both ways. In relay
 * mode two coroutines share one Relay, one for each direction, and whichever stops first closes
 * both transports so that the other stops too. A relayed frame starts with a 2-byte big-endian
 * port: the target on the way out, the source on the way back. The shared state has no lock, so
 * both directions must run on one thread.
 */
#include "session.hpp"

#include "hello.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#if WSSHIM_TLS
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#endif

#include <vector>

namespace devbridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using asio::ip::udp;
// Every step below is a template over the WebSocket stream type, so that
// plain and TLS connections run the same code.
using WsStream = websocket::stream<beast::tcp_stream>;
#if WSSHIM_TLS
using TlsWsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
#endif
using namespace asio::experimental::awaitable_operators;

// Operations awaited with this token hand back their error code as a value instead of throwing, so
// a dropped client is an ordinary branch.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Relay frames are at most 4098 bytes; anything far beyond that is not ours.
constexpr std::size_t MAX_WS_MESSAGE = 1 << 20;
// The UDP length field has 16 bits, so a buffer of this size takes an ordinary datagram whole.
constexpr std::size_t MAX_DATAGRAM = 65535;

// IPv6 addresses get brackets so that the port stays apart from the address, as in [::1]:7000.
std::string endpoint_text(const auto& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// What one connection relays to, and the state its two directions share.
template <class Ws>
struct Relay {
  unsigned id;
  // The options and the stream are borrowed. Both must outlive the relay; the stream lives in the
  // frame of the coroutine that runs the session.
  const BridgeOptions& options;
  Ws& ws;
  udp::socket socket;
  asio::ip::address ip;
  std::uint16_t login_port;
  std::uint16_t world_port;
  std::string end_reason;  // set by whichever direction ends first
  // The two counters go up only after a send or write has succeeded, so dropped frames are not in
  // them.
  std::uint64_t frames_to_udp = 0;
  std::uint64_t frames_to_client = 0;

  // The first reason wins. Closing the transports makes the other direction fail as well, and that
  // later error would otherwise hide the real cause.
  void end(std::string reason) {
    if (end_reason.empty()) end_reason = std::move(reason);
  }
  bool announced(std::uint16_t port) const { return port == login_port || port == world_port; }
  // Closing both transports wakes the other direction wherever it waits.
  void shut_down() {
    // Both directions call this as they finish, so the second call meets a closed socket. Taking
    // the error code keeps that from throwing.
    boost::system::error_code ignored;
    socket.close(ignored);
    // This drops the TCP connection without a close frame. A polite close has to be finished
    // before it, as close_ws does.
    beast::get_lowest_layer(ws).close();
  }
};

bool client_went_away(const boost::system::error_code& ec) {
#if WSSHIM_TLS
  // A TLS client that drops the connection without close_notify.
  if (ec == asio::ssl::error::stream_truncated) return true;
#endif
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == websocket::error::closed;
}

template <class Ws>
std::string read_end_text(const boost::system::error_code& ec, const Ws& ws) {
  // This test must come first: client_went_away also accepts error::closed, and the close code
  // would be lost from the log.
  if (ec == websocket::error::closed)
    return fmt::format("client sent a close frame, code {}", static_cast<unsigned>(ws.reason().code));
  if (client_went_away(ec)) return "client went away";
  return fmt::format("ws read failed: {}", ec.message());
}

template <class Ws>
asio::awaitable<void> close_ws(Relay<Ws>& relay) {
  // The reason is recorded before the wait, because the close also ends the read pending in
  // ws_to_udp, which would then record its own. With a limit of 3 the log says closed by devbridge
  // after 3 frames.
  relay.end(fmt::format("closed by devbridge after {} frames", relay.frames_to_client));
  // The close waits for the client's answering close frame, for no longer than the handshake
  // timeout set in configure.
  auto [ec] = co_await relay.ws.async_close(websocket::close_code::normal, use_tuple);
  (void)ec;  // the client may drop the connection instead of answering
}

template <class Ws>
asio::awaitable<void> ws_to_udp(Relay<Ws>& relay) {
  beast::flat_buffer message;
  for (;;) {
    // A read appends to the buffer. Without the clear, the next message would land behind the old
    // one and the old port prefix would be read again.
    message.clear();
    auto [ec, size] = co_await relay.ws.async_read(message, use_tuple);
    if (ec) {
      // An aborted read means the transports were closed from this side, so it is no reason of its
      // own.
      if (ec != asio::error::operation_aborted) relay.end(read_end_text(ec, relay.ws));
      break;
    }
    if (relay.ws.got_text()) {
      relay.end("text message after the hello");
      break;
    }
    // flat_buffer keeps the message in one contiguous block, so it can be indexed through a plain
    // pointer.
    const auto* bytes = static_cast<const unsigned char*>(message.data().data());
    if (size < 2) {
      note(relay.options, "conn {}: dropping {}-byte frame: shorter than the port prefix", relay.id, size);
      continue;
    }
    // The high byte comes first: 0x1B 0x58 gives 7000.
    const auto port = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    if (!relay.announced(port)) {
      note(relay.options, "conn {}: dropping frame for port {}: not login={} or world={}", relay.id, port,
           relay.login_port, relay.world_port);
      continue;
    }
    const udp::endpoint target(relay.ip, port);
    // The datagram leaves without the prefix, so a 102-byte frame sends 100 bytes and a 2-byte
    // frame an empty datagram. The buffer is not copied, and message stays untouched until the
    // send is done.
    auto [send_ec, sent] = co_await relay.socket.async_send_to(asio::buffer(bytes + 2, size - 2), target, use_tuple);
    if (send_ec == asio::error::operation_aborted) break;
    // A failed send is treated like a lost datagram: it is logged and the relay goes on.
    if (send_ec) {
      note(relay.options, "conn {}: udp send to {} failed: {}", relay.id, endpoint_text(target), send_ec.message());
      continue;
    }
    ++relay.frames_to_udp;
  }
  relay.shut_down();
}

template <class Ws>
asio::awaitable<void> udp_to_ws(Relay<Ws>& relay) {
  const auto close_after = relay.options.close_after;
  // A limit of 0 is handled before the loop, which tests the limit only after a frame has been
  // written and would first wait for a datagram.
  if (close_after && *close_after == 0) {
    co_await close_ws(relay);
    relay.shut_down();
    co_return;
  }
  // The frame is built in place: the datagram lands behind a 2-byte gap.
  std::vector<unsigned char> frame(2 + MAX_DATAGRAM);
  for (;;) {
    udp::endpoint source;
    auto [ec, size] =
        co_await relay.socket.async_receive_from(asio::buffer(frame.data() + 2, MAX_DATAGRAM), source, use_tuple);
    if (ec) {
      if (ec != asio::error::operation_aborted) relay.end(fmt::format("udp receive failed: {}", ec.message()));
      break;
    }
    // The socket is not connected, so datagrams from other senders can reach it. Both the address
    // and the port must match what the hello led to.
    if (source.address() != relay.ip || !relay.announced(source.port())) {
      note(relay.options, "conn {}: dropping {}-byte datagram from {}: not {} port {} or {}", relay.id, size,
           endpoint_text(source), relay.ip.to_string(), relay.login_port, relay.world_port);
      continue;
    }
    // The source port is split high byte first, the reverse of ws_to_udp: 7001 becomes 0x1B 0x59.
    frame[0] = static_cast<unsigned char>(source.port() >> 8);
    frame[1] = static_cast<unsigned char>(source.port() & 0xff);
    // The answer to the hello left the stream in text mode, so it has to be switched before
    // relayed frames are written.
    relay.ws.binary(true);
    // The next receive overwrites the buffer, so it starts only after this write has finished. The
    // 2 added bytes are the prefix.
    auto [write_ec, written] = co_await relay.ws.async_write(asio::buffer(frame.data(), size + 2), use_tuple);
    if (write_ec) {
      if (write_ec != asio::error::operation_aborted)
        relay.end(client_went_away(write_ec) ? "client went away"
                                             : fmt::format("ws write failed: {}", write_ec.message()));
      break;
    }
    ++relay.frames_to_client;
    // The frame that reaches the limit is still delivered: with 3, the close follows the third
    // successful write.
    if (close_after && relay.frames_to_client >= *close_after) {
      co_await close_ws(relay);
      break;
    }
  }
  relay.shut_down();
}

struct Target {
  asio::ip::address ip;
  ClientHello hello;
};

// Prefers an IPv4 address: the usual stand-in servers listen on 127.0.0.1,
// and "localhost" may list ::1 first.
std::expected<Target, std::string> pick_address(const udp::resolver::results_type& results, ClientHello hello) {
  std::optional<asio::ip::address> chosen;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (!chosen || (address.is_v4() && !chosen->is_v4())) chosen = address;
  }
  if (!chosen) return std::unexpected(fmt::format("resolve {}: no addresses", hello.host));
  return Target{*chosen, std::move(hello)};
}

asio::awaitable<std::expected<Target, std::string>> resolve_hello(std::string_view text) {
  auto hello = parse_client_hello(text);
  if (!hello) co_return std::unexpected(hello.error());
  udp::resolver resolver(co_await asio::this_coro::executor);
  // The service is left empty because only the addresses are used; the ports come from the hello.
  auto [ec, results] = co_await resolver.async_resolve(hello->host, "", use_tuple);
  if (ec) co_return std::unexpected(fmt::format("resolve {}: {}", hello->host, ec.message()));
  co_return pick_address(results, std::move(*hello));
}

// Port 0 lets the system pick a free local port, so each relayed connection has its own and
// replies to it belong to one client. Binding here also means the socket has a port before the
// first receive, which can start before anything was sent.
std::expected<udp::socket, std::string> open_udp(const asio::any_io_executor& executor,
                                                 const asio::ip::address& ip) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  const auto protocol = ip.is_v4() ? udp::v4() : udp::v6();
  socket.open(protocol, ec);
  if (!ec) socket.bind(udp::endpoint(protocol, 0), ec);
  if (ec) return std::unexpected(fmt::format("open udp socket: {}", ec.message()));
  return socket;
}

// Sends the rejecting answer and closes politely; the client usually drops
// the connection first, which is fine.
template <class Ws>
asio::awaitable<void> reject(Ws& ws, unsigned id, const BridgeOptions& options, const std::string& reason) {
  note(options, "conn {}: rejecting hello: {}", id, reason);
  // asio::buffer only points at the string, so it is kept in a local that lives until the write
  // has finished.
  const std::string answer = reject_text(reason);
  ws.text(true);
  auto [write_ec, written] = co_await ws.async_write(asio::buffer(answer), use_tuple);
  // After a failed write there is no one to close politely with, so only the TCP connection is
  // dropped.
  if (!write_ec) {
    auto [close_ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
    (void)close_ec;
  }
  beast::get_lowest_layer(ws).close();
}

// Reads the hello, waits --hello-delay and answers --reject. Returns the
// hello's text when it is still to be answered; otherwise the connection is
// already finished.
template <class Ws>
asio::awaitable<std::optional<std::string>> read_hello(Ws& ws, unsigned id, const BridgeOptions& options) {
  beast::flat_buffer message;
  auto [ec, size] = co_await ws.async_read(message, use_tuple);
  if (ec) {
    note(options, "conn {}: closed before hello: {}", id, read_end_text(ec, ws));
    co_return std::nullopt;
  }
  if (!ws.got_text()) {
    note(options, "conn {}: first message was binary ({} bytes), not a hello; closing", id, size);
    // No answer is sent here: the connection is closed at the TCP level, without a close frame.
    beast::get_lowest_layer(ws).close();
    co_return std::nullopt;
  }
  // The text is copied out because the buffer ends with this coroutine, while the hello is parsed
  // after it returns.
  const std::string text = beast::buffers_to_string(message.data());
  // A hello is short; cap what a misbehaving client can put in the log.
  constexpr std::size_t MAX_LOGGED = 300;
  note(options, "conn {}: hello {}{}", id, std::string_view(text).substr(0, MAX_LOGGED),
       text.size() > MAX_LOGGED ? "..." : "");
  // The wait comes before the --reject test, so a forced rejection is delayed just like an
  // acceptance.
  if (options.hello_delay.count() > 0) {
    asio::steady_timer delay(ws.get_executor(), options.hello_delay);
    co_await delay.async_wait(use_tuple);
  }
  if (options.reject_reason) {
    co_await reject(ws, id, options, *options.reject_reason);
    co_return std::nullopt;
  }
  co_return text;
}

template <class Ws>
asio::awaitable<bool> send_answer(Ws& ws, unsigned id, const BridgeOptions& options, const std::string& answer) {
  ws.text(true);
  auto [write_ec, written] = co_await ws.async_write(asio::buffer(answer), use_tuple);
  if (write_ec) note(options, "conn {}: sending the answer failed: {}", id, write_ec.message());
  co_return !write_ec;
}

// Answers the hello `text`. Returns the relay state on acceptance; on
// anything else the connection is already finished.
template <class Ws>
asio::awaitable<std::optional<Relay<Ws>>> greet(Ws& ws, unsigned id, const BridgeOptions& options,
                                                const std::string& text) {
  // Resolving and opening the socket both come before the acceptance, so a failure in either can
  // still be reported as a rejection. Once ok=true is sent, the UDP side is ready.
  auto target = co_await resolve_hello(text);
  if (!target) {
    co_await reject(ws, id, options, target.error());
    co_return std::nullopt;
  }
  auto socket = open_udp(ws.get_executor(), target->ip);
  if (!socket) {
    co_await reject(ws, id, options, socket.error());
    co_return std::nullopt;
  }

  const auto& hello = target->hello;
  if (!co_await send_answer(ws, id, options, accept_text(target->ip.to_string(), hello.login_port, hello.world_port)))
    co_return std::nullopt;
  note(options, "conn {}: relaying to {} (login={}, world={})", id, target->ip.to_string(), hello.login_port,
       hello.world_port);
  // The empty braces are end_reason; the counters after it take their default of 0. The UDP socket
  // moves in, so the relay owns it from here.
  co_return Relay<Ws>{id, options, ws, std::move(*socket), target->ip, hello.login_port, hello.world_port, {}};
}

// Echo mode: the bridge plays the game server itself. The hello is
// accepted without looking the host up (nothing is sent to it), and every
// binary message goes back unchanged, stamped with the port it came for.
template <class Ws>
asio::awaitable<void> echo(Ws& ws, unsigned id, const BridgeOptions& options, const std::string& text) {
  auto hello = parse_client_hello(text);
  if (!hello) {
    co_await reject(ws, id, options, hello.error());
    co_return;
  }
  // With no lookup there is no resolved address, so the host text from the hello goes out as ip.
  if (!co_await send_answer(ws, id, options, accept_text(hello->host, hello->login_port, hello->world_port)))
    co_return;
  note(options, "conn {}: echoing every frame (login={}, world={})", id, hello->login_port, hello->world_port);
  beast::flat_buffer message;
  std::uint64_t echoed = 0;
  std::string end_reason;
  for (;;) {
    message.clear();
    auto [ec, size] = co_await ws.async_read(message, use_tuple);
    if (ec) {
      end_reason = read_end_text(ec, ws);
      break;
    }
    if (ws.got_text()) {
      end_reason = "text message after the hello";
      break;
    }
    ws.binary(true);
    // The next read waits for this write, so message can be sent from where it lies. The port
    // prefix is neither checked nor changed, and a frame shorter than 2 bytes comes back too.
    auto [write_ec, written] = co_await ws.async_write(message.data(), use_tuple);
    if (write_ec) {
      end_reason = client_went_away(write_ec) ? "client went away" : fmt::format("ws write failed: {}", write_ec.message());
      break;
    }
    ++echoed;
    if (options.close_after && echoed >= *options.close_after) {
      end_reason = fmt::format("closed by devbridge after {} frames", echoed);
      auto [close_ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
      (void)close_ec;
      break;
    }
  }
  beast::get_lowest_layer(ws).close();
  note(options, "conn {}: closed: {} ({} frames echoed)", id, end_reason, echoed);
}

template <class Ws>
void configure(Ws& ws) {
  websocket::stream_base::timeout timeouts{};
  // This limit covers the WebSocket opening and the closing handshake. With no idle timeout and no
  // pings, a quiet connection is left open.
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // One frame per message, as the real bridge sends them.
  ws.auto_fragment(false);
  // A longer message makes the read fail, which ends the connection.
  ws.read_message_max(MAX_WS_MESSAGE);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(beast::http::field::server, "devbridge"); }));
}

// The WebSocket opening, the hello and the relay, on a connected stream.
template <class Ws>
asio::awaitable<void> serve(Ws& ws, unsigned id, const BridgeOptions& options) {
  // The settings must be in place before the accept, since the timeout and the Server header apply
  // to the opening itself.
  configure(ws);
  auto [accept_ec] = co_await ws.async_accept(use_tuple);
  if (accept_ec) {
    note(options, "conn {}: websocket opening failed: {}", id, accept_ec.message());
    co_return;
  }

  auto hello = co_await read_hello(ws, id, options);
  if (!hello) co_return;
  if (options.echo) {
    co_await echo(ws, id, options, *hello);
    co_return;
  }
  auto relay = co_await greet(ws, id, options, *hello);
  if (!relay) co_return;
  // This waits until both directions have returned. They hold references into relay, which stays
  // in this frame until then, so the counters are final when logged.
  co_await (ws_to_udp(*relay) && udp_to_ws(*relay));
  note(options, "conn {}: closed: {} ({} frames to udp, {} frames to client)", id,
       relay->end_reason.empty() ? "ended" : relay->end_reason, relay->frames_to_udp, relay->frames_to_client);
}

void note_accepted(const tcp::socket& socket, unsigned id, const BridgeOptions& options) {
  boost::system::error_code peer_ec;
  // A client may be gone already, and then its address cannot be read. The error code turns that
  // into a ? in the log instead of an exception.
  const auto peer = socket.remote_endpoint(peer_ec);
  note(options, "conn {}: accepted from {}", id, peer_ec ? "?" : endpoint_text(peer));
}

}  // namespace

// The socket is taken by value so that the coroutine owns it after the accept loop has moved on.
// Options is a reference and must outlive the session.
asio::awaitable<void> run_session(tcp::socket socket, unsigned id, const BridgeOptions& options) {
  note_accepted(socket, id, options);
  WsStream ws(std::move(socket));
  co_await serve(ws, id, options);
}

#if WSSHIM_TLS
asio::awaitable<void> run_tls_session(tcp::socket socket, unsigned id, const BridgeOptions& options,
                                      asio::ssl::context& tls) {
  note_accepted(socket, id, options);
  TlsWsStream ws(std::move(socket), tls);
  // The WebSocket layer keeps its own timeouts and wants the TCP stream's
  // timer off; the TLS handshake before it has none of its own.
  auto& tcp = beast::get_lowest_layer(ws);
  // A client that connects but does not finish the TLS handshake is cut off after 10 seconds.
  tcp.expires_after(std::chrono::seconds(10));
  // next_layer is the TLS stream under the WebSocket; its handshake has to finish before the
  // WebSocket opening can be read through it.
  auto [handshake_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
  tcp.expires_never();
  if (handshake_ec) {
    note(options, "conn {}: tls handshake failed: {}", id, handshake_ec.message());
    co_return;
  }
  co_await serve(ws, id, options);
}
#endif

}  // namespace devbridge

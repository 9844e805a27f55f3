#pragma once
// An open WebSocket client connection on its byte stream (the TCP socket,
// or a TLS session over it), and its split into a sending side and a
// receiving side that share it.

#include "ws/errors.hpp"
#include "ws/http_head.hpp"
#include "ws/protocol.hpp"
#include "ws/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace tandrel::ws {

namespace asio = boost::asio;

class Connection;

struct Connected;

// The connection's layers in turn: dial() reaches the bridge, or its proxy
// (looking up on `resolver_pool`'s threads unless the host is a literal),
// open_tunnel() goes through the proxy, secure() runs the TLS handshake for
// wss://, open_websocket() the WebSocket opening, whose reply head is
// handed back too. `resolver_pool` may be any executor that may block.
asio::awaitable<Result<Connected>> connect(const Request& request, asio::any_io_executor resolver_pool);

class SendSide;
class RecvSide;

// One item of the receiving side: a message, the end (std::nullopt), or an
// error (handed out once; every later call yields the end).
using Item = Result<std::optional<Message>>;

class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Sends one text or binary message and flushes it.
  asio::awaitable<Result<void>> send(MessageKind kind, std::span<const std::uint8_t> payload);
  // The next item.
  asio::awaitable<Item> next();

  // See Protocol::keep_at_most.
  void keep_at_most(MessageKind kind, std::size_t bytes);

  // Splits into the two sides; the connection closes when both are gone.
  std::pair<SendSide, RecvSide> split() &&;

  // The byte stream, the Protocol and the receiving side's end; both sides
  // hold it. Operations may be cancelled (per-operation cancellation):
  // a cancelled one ends with the I/O error "Operation canceled" and leaves
  // the connection as it was (unwritten bytes stay queued, unread ones
  // stay in the socket).
  struct Shared;

 private:
  friend asio::awaitable<Result<Connected>> connect(const Request&, asio::any_io_executor);
  explicit Connection(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

struct Connected {
  Connection connection;
  ResponseHead reply;
};

// The limits of the watch on a bridge behind a proxy (SendSide::watch_bridge):
// a ping once it has been silent for `idle`, and the end once it has been
// silent for `silence`. The product's are the kernel's own for a direct
// connection (dial.hpp: KEEPALIVE_IDLE, USER_TIMEOUT); tests may shorten
// them.
struct BridgeWatch {
  std::chrono::milliseconds idle{10'000};
  std::chrono::milliseconds silence{30'000};
};

class SendSide {
 public:
  asio::awaitable<Result<void>> send(MessageKind kind, std::span<const std::uint8_t> payload);
  asio::awaitable<Result<void>> send_binary(std::span<const std::uint8_t> payload) {
    return send(MessageKind::binary, payload);
  }
  // send_binary() without a coroutine as far as it needs no waiting: the
  // result, or std::nullopt when the socket could not take all of it, and
  // finish_send() writes the rest. For the relay's hot loop.
  std::optional<Result<void>> try_send_binary(std::span<const std::uint8_t> payload);
  asio::awaitable<Result<void>> finish_send();

  // Frames a binary message behind what waits and writes nothing yet, so
  // that messages ready together leave in one write (one record over TLS);
  // try_flush() then writes them all, or finish_send() once it could not.
  Result<void> queue_binary(std::span<const std::uint8_t> payload);
  // Bytes framed and not yet written.
  [[nodiscard]] std::size_t queued() const;
  std::optional<Result<void>> try_flush();

  // Whether the connection goes through a proxy.
  [[nodiscard]] bool through_proxy() const;
  // Through a proxy, watches the bridge end to end: a ping after each idle
  // period without a byte from it, and the error ProxyError::bridge_silent
  // once nothing at all has come for `limits.silence`. Runs until then or
  // until cancelled (aborted()). Direct connections need no watch: the
  // kernel's keep-alive and user timeout reach the bridge itself.
  asio::awaitable<Result<void>> watch_bridge(BridgeWatch limits = {});

 private:
  friend class Connection;
  explicit SendSide(std::shared_ptr<Connection::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Connection::Shared> shared_;
};

class RecvSide {
 public:
  asio::awaitable<Item> next();
  // The next item if it is there without waiting; std::nullopt when next()
  // has to wait for it. For the relay's hot loop.
  std::optional<Item> try_next();
  // See Protocol::keep_at_most.
  void keep_at_most(MessageKind kind, std::size_t bytes);

 private:
  friend class Connection;
  explicit RecvSide(std::shared_ptr<Connection::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Connection::Shared> shared_;
};

}  // namespace tandrel::ws

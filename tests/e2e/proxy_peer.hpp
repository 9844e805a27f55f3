#pragma once
// Proxies for the proxy tests. A proxy played by the test: a thread that
// answers its first connection as a script says, so that it can open a
// real tunnel or refuse, stall and misbehave; and the real tinyproxy and
// microsocks from Debian. Every proxy that opens a tunnel connects to the
// bridge from 127.0.0.2, so a bridge on 127.0.0.1 can tell the proxy's
// connection from the shim's.

#include "relay_fixture.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace wsshim_e2e {

// Where the proxies' connections to the bridge come from.
inline constexpr std::string_view kProxyOutgoingIp = "127.0.0.2";

// One accepted connection of a played proxy. Each wait ends at a few
// seconds or when the proxy stops.
class ProxyLine {
 public:
  ProxyLine(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  // Up to and with the empty line; at most 64 KiB.
  std::optional<std::string> read_head();
  std::optional<std::string> read_exact(std::size_t n);
  bool send(std::string_view bytes);
  // As a slow proxy or link: writes of `piece` bytes, `gap` apart, each
  // sent at once (no Nagle).
  bool send_in_pieces(std::string_view bytes, std::size_t piece, std::chrono::milliseconds gap);
  // Sends `line_start`, then filler without a line end until the peer
  // stops taking it or `limit` bytes have gone; returns the bytes sent.
  std::size_t send_endless(std::string_view line_start, std::size_t limit);
  // Waits, reading and dropping what comes, until the peer closes or the
  // proxy stops.
  void idle();
  // Connects to host:port from kProxyOutgoingIp (any name means 127.0.0.1)
  // and copies both ways until one side ends. False if it could not connect.
  // Once `cut` is set it copies nothing more but keeps both connections,
  // reading and dropping what the client sends (idle()).
  bool splice(std::string_view host, std::uint16_t port, const std::atomic<bool>* cut = nullptr);

 private:
  bool wait(short events);
  int fd_;
  const std::atomic<bool>& stop_;
};

class PlayedProxy {
 public:
  // What the proxy does with its first connection; what it returns is kept
  // for seen().
  using Script = std::function<std::string(ProxyLine&)>;
  explicit PlayedProxy(Script script);  // on 127.0.0.1, an ephemeral port
  ~PlayedProxy();
  PlayedProxy(const PlayedProxy&) = delete;
  PlayedProxy& operator=(const PlayedProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "scheme://[user_info@]127.0.0.1:port"
  [[nodiscard]] std::string url(std::string_view scheme, std::string_view user_info = "") const;
  // What the script returned; "" before it has ended.
  [[nodiscard]] std::string seen() const;

 private:
  void serve(const Script& script);
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string seen_;
  std::thread thread_;
};

// A CONNECT proxy: answers `status_line` and then, for a 2xx, splices to
// the request's target. Returns the request head.
PlayedProxy::Script connect_proxy(std::string status_line = "HTTP/1.1 200 Connection established");
// A CONNECT proxy that opens the tunnel and stops forwarding, both ways,
// once `cut` is set, its connections left open: a path cut beyond it.
PlayedProxy::Script cutting_connect_proxy(std::shared_ptr<const std::atomic<bool>> cut);
// A CONNECT proxy that answers `reply` (whole heads, any interim ones
// included) in pieces as send_in_pieces() sends them, then splices to the
// request's target. Returns the request head.
PlayedProxy::Script slow_connect_proxy(std::string reply, std::size_t piece, std::chrono::milliseconds gap);
// A SOCKS5 proxy that wants `user`:`password` when `user` is given (status
// 1 for a wrong one), then splices to the target. Returns
// "login user:password; connect host:port".
PlayedProxy::Script socks5_proxy(std::optional<std::string> user = std::nullopt, std::string password = "");

// A real proxy run by the test; killed with it.
struct RealProxy {
  Child child;
  std::uint16_t port = 0;
};
// tinyproxy with Basic authentication; microsocks with a login. An error
// text when they are not installed or did not start: the test skips.
std::expected<RealProxy, std::string> start_tinyproxy(const TempDir& dir, std::string_view user,
                                                      std::string_view password);
std::expected<RealProxy, std::string> start_microsocks(std::string_view user, std::string_view password);

}  // namespace wsshim_e2e

#pragma once
// One client connection of the dev bridge: the WebSocket opening, the hello
// exchange and the relay between the WebSocket and one UDP socket, or, in
// echo mode, each frame sent straight back.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#if WSSHIM_TLS
#include <boost/asio/ssl/context.hpp>
#endif
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace devbridge {

struct BridgeOptions {
  std::optional<std::string> reject_reason;  // answer every hello with ok=false
  std::optional<std::uint64_t> close_after;  // close after this many frames to the client
  std::chrono::milliseconds hello_delay{0};   // wait this long before answering a hello
  bool echo = false;                          // send each frame back instead of relaying it
  bool quiet = false;
};

// One line to stderr per connection event, unless --quiet.
template <class... Args>
void note(const BridgeOptions& options, fmt::format_string<Args...> format, Args&&... args) {
  if (options.quiet) return;
  std::string line = fmt::format("devbridge: {}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Serves one accepted connection until either side ends it. Never throws
// for network failures: they end the connection with a log line.
boost::asio::awaitable<void> run_session(boost::asio::ip::tcp::socket socket, unsigned id,
                                         const BridgeOptions& options);

#if WSSHIM_TLS
// The same, behind a TLS server handshake with `tls`; a failed handshake
// ends the connection with a log line.
boost::asio::awaitable<void> run_tls_session(boost::asio::ip::tcp::socket socket, unsigned id,
                                             const BridgeOptions& options, boost::asio::ssl::context& tls);
#endif

}  // namespace devbridge

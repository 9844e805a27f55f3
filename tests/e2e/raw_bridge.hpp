#pragma once
// A bridge played by the test thread itself over a plain TCP socket, for
// faults that need the test to decide, step by step, when the bridge
// answers, reads, stalls or dies while wsshim runs. Every wait ends at a
// timeout, so a misbehaving shim fails the test instead of hanging it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wsshim_e2e {

// One frame from the client, unmasked.
struct ClientFrame {
  unsigned opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string payload;
};

// The frame at the start of `bytes`, and its length on the wire; nullopt
// while it is incomplete.
std::optional<std::pair<ClientFrame, std::size_t>> parse_client_frame(std::string_view bytes);
// The Sec-WebSocket-Key of a request head, or "".
std::string request_key(std::string_view head);

// A frame as a server writes it: FIN set, not masked.
std::string server_frame(unsigned opcode, std::string_view payload);
// A relay frame from the bridge: the 2-byte big-endian port, then the datagram.
std::string relay_frame(std::uint16_t port, std::string_view datagram);
// The port and the datagram of a relay frame's payload.
std::optional<std::pair<std::uint16_t, std::string>> split_relay_frame(std::string_view payload);

// The shortest accepting hello reply.
inline constexpr std::string_view kHelloOk = R"({"v":1,"ok":true})";

class RawBridge {
 public:
  RawBridge();  // listening on 127.0.0.1, on an ephemeral port
  ~RawBridge();
  RawBridge(const RawBridge&) = delete;
  RawBridge& operator=(const RawBridge&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Accepts the connection and reads the opening request head.
  bool accept(std::chrono::milliseconds timeout);
  // The address the accepted connection came from ("127.0.0.1"), and the
  // request head accept() read.
  [[nodiscard]] const std::string& peer_ip() const { return peer_ip_; }
  [[nodiscard]] const std::string& request_head() const { return head_; }
  // The 101 reply to the head read by accept().
  bool open();
  // Reads the client's hello (a text frame) and accepts it with kHelloOk.
  bool answer_hello(std::chrono::milliseconds timeout);

  bool send(std::string_view bytes);
  std::optional<ClientFrame> read_frame(std::chrono::milliseconds timeout);

  // Writes what the socket takes now, without waiting: the bytes taken (0
  // when it is full), or nullopt when the connection failed.
  std::optional<std::size_t> send_now(std::string_view bytes);

  // For a peer that speaks no HTTP (a TLS server played byte by byte): the
  // connection only, then the bytes as they come, `n` at a time; nullopt
  // when they did not come in time.
  bool accept_connection(std::chrono::milliseconds timeout);
  std::optional<std::string> read_bytes(std::size_t n, std::chrono::milliseconds timeout);

  // A FIN, reading on; and a reset (SO_LINGER 0, then close).
  void end_writing();
  void reset();
  // Goes silent like a host that vanished: once everything it sent has been
  // acknowledged, a socket filter drops each segment from the client on
  // arrival, so that no ACK, FIN or reset ever goes back. Needs no
  // privileges. False if the acknowledgements did not come in time or the
  // filter could not be attached.
  bool vanish(std::chrono::milliseconds timeout);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int listen_fd_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string key_;
  std::string peer_ip_;
  std::string head_;
  std::string buffer_;
  std::size_t consumed_ = 0;  // bytes of buffer_ already parsed
};

}  // namespace wsshim_e2e

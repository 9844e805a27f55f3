#pragma once
// The bridge end of the bench: a minimal WebSocket server on loopback that
// answers the opening handshake and the hello, then takes the shim's binary
// frames many at a time per read and can send frames back. It is built for
// speed, not for conformance: it trusts its one client. In a WSSHIM_TLS
// build it can wrap the connection in TLS (wss://); the plain path stays
// the same system calls on the bare socket.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace relaybench {

using Status = std::expected<void, std::string>;

class Bridge {
 public:
  Bridge() = default;
  Bridge(Bridge&& other) noexcept;
  Bridge& operator=(Bridge&&) = delete;
  ~Bridge();

  // Listens on 127.0.0.1 with a port of the system's choice; with `tls`
  // (a server context, WSSHIM_TLS builds only) the connection speaks TLS.
  static std::expected<Bridge, std::string> listen(ssl_ctx_st* tls = nullptr);
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "ws://", or "wss://" with the protocol version and cipher agreed.
  [[nodiscard]] std::string transport() const;
  // From the TCP connection's accept to the hello's answer written
  // (the TLS handshake, the upgrade and the hello).
  [[nodiscard]] double open_ms() const { return open_ms_; }

  // Accepts one connection, answers the opening handshake, reads the client
  // hello and answers {"v":1,"ok":true}. `alive` is asked between waits so
  // that a shim that died is noticed before the time is up.
  template <class Alive>
  Status open(std::chrono::milliseconds timeout, Alive&& alive) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto step = open_step(std::chrono::milliseconds(100));
      if (!step) return step;
      if (connection_ready_) return {};
      if (!alive()) return std::unexpected("wsshim ended before the bridge was greeted");
      if (std::chrono::steady_clock::now() > deadline) return std::unexpected("wsshim did not open the bridge in time");
    }
  }

  [[nodiscard]] int fd() const { return conn_; }

  // Reads what the socket holds now (one read, without waiting) and calls
  // on_binary(payload) for every complete binary frame, payload unmasked.
  // Returns the number of frames handled, or an error (the shim closed the
  // connection, or sent something unexpected).
  template <class OnBinary>
  std::expected<std::size_t, std::string> pump(OnBinary&& on_binary) {
    std::string unexpected;
    auto frames = pump_frames([&](std::uint8_t opcode, std::span<const std::uint8_t> payload) {
      if (opcode == 0x2) {
        on_binary(payload);
      } else if (unexpected.empty()) {
        unexpected = "the shim sent a frame with opcode " + std::to_string(opcode);
      }
    });
    if (frames && !unexpected.empty()) return std::unexpected(unexpected);
    return frames;
  }

  // As pump(), for frames of every kind: on_frame(opcode, payload).
  template <class OnFrame>
  std::expected<std::size_t, std::string> pump_frames(OnFrame&& on_frame) {
    std::size_t frames = 0;
    for (;;) {
      auto got = read_more();
      if (!got) return std::unexpected(got.error());
      std::size_t pos = 0;
      for (;;) {
        Frame frame;
        const std::size_t used = parse(std::span(input_).subspan(pos, filled_ - pos), frame);
        if (used == 0) break;
        on_frame(frame.opcode, std::span<const std::uint8_t>(frame.payload, frame.length));
        pos += used;
        ++frames;
      }
      std::memmove(input_.data(), input_.data() + pos, filled_ - pos);
      filled_ -= pos;
#if RELAYBENCH_TLS
      // Decrypted input that did not fit stays in the session, where poll() cannot see it.
      if (ssl_ != nullptr && tls_buffered()) continue;
#endif
      return frames;
    }
  }

  // Queues one unmasked binary frame.
  void queue_binary(std::span<const std::uint8_t> payload);
  // Queues a ping whose payload (at most 125 bytes) the pong must echo.
  void queue_ping(std::span<const std::uint8_t> payload);
  // Queues a close frame with code 1000.
  void queue_close();
  // Queues one frame of a fragmented message: opcode 0x2 starts it, 0x0
  // continues it, `fin` ends it.
  void queue_fragment(std::uint8_t opcode, std::span<const std::uint8_t> payload, bool fin);
  // Queues `n` empty continuation frames without FIN (two zero bytes each).
  void queue_empty_continuations(std::size_t n);
  // wss:// only: up to `n` TLS key updates that ask for one back, each
  // written to the socket as it is made, until the socket is full. The
  // number written, or an error (also when the bridge speaks ws://).
  std::expected<std::size_t, std::string> send_key_updates(std::size_t n);
  // Writes what the socket takes now; true when nothing is left.
  std::expected<bool, std::string> flush();
  [[nodiscard]] bool output_pending() const { return output_pos_ < output_.size(); }
  // Asks for a send buffer of `bytes` (SO_SNDBUF, which the system doubles
  // and caps); the size granted, or -1.
  int set_send_buffer(int bytes) { return set_buffer(SO_SNDBUF, bytes); }
  // The same for the receive buffer (SO_RCVBUF).
  int set_receive_buffer(int bytes) { return set_buffer(SO_RCVBUF, bytes); }
  // Bytes written to the socket that the shim has not yet read: those still
  // in our send queue and those in its receive queue; -1 when unknown.
  [[nodiscard]] long unread_by_shim() const;

 private:
  struct Frame {
    std::uint8_t opcode = 0;
    std::uint8_t* payload = nullptr;
    std::size_t length = 0;
  };

  Status open_step(std::chrono::milliseconds wait);
  Status answer_upgrade();
  Status answer_hello();
  int set_buffer(int option, int bytes);
  std::expected<void, std::string> read_more();
#if RELAYBENCH_TLS
  Status tls_handshake_step(std::chrono::milliseconds wait);
  std::expected<void, std::string> tls_read_more();
  std::expected<bool, std::string> tls_flush();
  [[nodiscard]] bool tls_buffered() const;
#endif
  // Parses one whole frame at the front of `bytes` and unmasks its payload
  // in place; returns the bytes it took, or 0 when the frame is incomplete.
  static std::size_t parse(std::span<std::uint8_t> bytes, Frame& frame);
  void queue_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload, bool fin = true);

  int listener_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  bool upgraded_ = false;
  bool connection_ready_ = false;
  std::chrono::steady_clock::time_point accepted_at_{};
  double open_ms_ = 0;

  ssl_ctx_st* tls_ctx_ = nullptr;  // not owned
  ssl_st* ssl_ = nullptr;          // the connection's session, when TLS
  bool tls_open_ = false;          // its handshake is done
  std::size_t tls_write_len_ = 0;  // the length of a write to retry as it was

  std::vector<std::uint8_t> input_ = std::vector<std::uint8_t>(1 << 20);
  std::size_t filled_ = 0;
  std::vector<std::uint8_t> output_;
  std::size_t output_pos_ = 0;
};

}  // namespace relaybench

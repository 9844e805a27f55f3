#pragma once
// A wss:// bridge played by the test thread, like RawBridge but over TLS,
// and able to speak TLS as servers do when they are unusual or hostile:
// key updates with or without "update requested", session tickets at any
// moment and split over records, renegotiation requests (TLS 1.2), records
// written in pieces and apart, close_notify. OpenSSL runs the server side
// on memory buffers, so the test decides when each record reaches the
// socket. Every wait ends at a timeout.

#include "raw_bridge.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;

namespace wsshim_e2e {

struct TlsBridgeConfig {
  std::filesystem::path cert;
  std::filesystem::path key;
  int max_version = 0;  // such as TLS1_2_VERSION; 0 for OpenSSL's newest
  // Records of at most this many plaintext bytes (512 or more); 0 for 16 KiB.
  std::size_t max_fragment = 0;
  // Extra bytes carried in each session ticket, to make tickets long.
  std::size_t ticket_padding = 0;
  // Socket buffers of the bridge's end; 0 leaves the system's.
  int socket_buffer = 0;
  bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
};

class TlsBridge {
 public:
  explicit TlsBridge(TlsBridgeConfig config);  // listening on loopback
  ~TlsBridge();
  TlsBridge(const TlsBridge&) = delete;
  TlsBridge& operator=(const TlsBridge&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view host = "127.0.0.1") const;

  // Accepts, completes the TLS handshake and reads the opening request head.
  bool accept(std::chrono::milliseconds timeout);
  bool open();  // the 101 reply
  // Reads the client's hello and accepts it with kHelloOk.
  bool answer_hello(std::chrono::milliseconds timeout);

  // Plaintext, sealed and written whole.
  bool send(std::string_view plaintext);
  std::optional<ClientFrame> read_frame(std::chrono::milliseconds timeout);

  // Seals a KeyUpdate (asking for one back when `requested`), a session
  // ticket, or a renegotiation request (TLS 1.2), and holds its records
  // until flush() or flush_records().
  bool queue_key_update(bool requested);
  bool queue_ticket();
  bool queue_renegotiation();
  // Seals `plaintext` as records of at most `per_record` bytes each (0: one
  // empty record) and holds them.
  bool queue_records(std::string_view plaintext, std::size_t per_record);
  // Records held so far, whole.
  [[nodiscard]] std::size_t held_records() const;
  // Writes the first `records` held records (all: every one).
  bool flush_records(std::size_t records);
  bool flush() { return flush_records(SIZE_MAX); }
  // Writes the held bytes that the socket takes now; false once it is full
  // or failed. Reading (read_frame) also writes held bytes as it waits.
  bool flush_now();
  [[nodiscard]] std::size_t held_bytes() const { return held_.size(); }
  // close_notify, written at once.
  bool close_notify();
  // Ends the TCP connection without a word of TLS: a FIN, or a reset.
  void end_tcp(bool reset);

  // KeyUpdate messages received from the client so far.
  [[nodiscard]] std::size_t key_updates_received() const { return key_updates_received_; }
  // Records received from the client so far, each of any kind.
  [[nodiscard]] std::size_t records_received() const { return records_received_; }
  // Ciphertext bytes the client has sent that the bridge has not read.
  [[nodiscard]] std::size_t unread_by_bridge() const;

  // The SNI name the client sent; empty if none.
  [[nodiscard]] const std::string& server_name() const { return server_name_; }
  // The bridge's connected socket, once accepted.
  [[nodiscard]] int fd() const { return fd_; }

 private:
  bool pull(std::chrono::steady_clock::time_point deadline);
  bool write_out(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
  void collect();
  bool read_plain(std::chrono::steady_clock::time_point deadline);
  friend void tls_bridge_on_message(int, int, int, const void*, std::size_t, ssl_st*, void*);

  TlsBridgeConfig config_;
  ssl_ctx_st* context_ = nullptr;
  ssl_st* ssl_ = nullptr;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string held_;   // ciphertext sealed and not yet written
  std::string plain_;  // plaintext read from the client
  std::size_t consumed_ = 0;
  std::string key_;
  std::string server_name_;
  std::size_t key_updates_received_ = 0;
  std::size_t records_received_ = 0;
};

}  // namespace wsshim_e2e

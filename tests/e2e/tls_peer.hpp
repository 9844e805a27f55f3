#pragma once
// A TLS server for the client's side of the tests: it takes one connection
// on 127.0.0.1, does the server handshake on its own thread and records
// what the client did (the handshake's outcome, the SNI name, the bytes
// sent after it), then closes. Or it stays silent, to stand for a server
// that never answers a handshake. Every wait ends at a timeout.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace wsshim_e2e {

struct TlsPeerConfig {
  // PEM certificate (or chain) and key; both empty for a silent peer,
  // which accepts the connection and reads and discards without answering.
  std::filesystem::path cert;
  std::filesystem::path key;
  // The newest protocol version offered, such as TLS1_1_VERSION; 0 leaves
  // OpenSSL's range. Below TLS 1.2 the oldest is lowered to TLS 1.0 and the
  // security level to 0, so that OpenSSL 3 will offer it.
  int max_version = 0;
};

struct TlsPeerRecord {
  bool connected = false;     // a client connected
  bool handshake_ok = false;  // the server handshake completed
  std::string handshake_error;  // OpenSSL's reason when it did not
  int version = 0;              // the negotiated protocol version, as TLS1_3_VERSION
  std::string server_name;      // the SNI name the client sent; empty if none
  // Plaintext from the client after the handshake: read until the client
  // closes, a whole HTTP request head has come, or 10 s have passed.
  std::string received;
  bool done = false;  // the connection is over, the record final
};

class TlsPeer {
 public:
  // Listens on 127.0.0.1 on an ephemeral port; throws std::runtime_error
  // when it cannot, or cannot load the certificate and key.
  explicit TlsPeer(TlsPeerConfig config);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // wss://HOST:PORT/ for this peer; HOST names 127.0.0.1 as "localhost"
  // or the literal itself.
  [[nodiscard]] std::string url(std::string_view host = "127.0.0.1") const;

  // The record so far.
  [[nodiscard]] TlsPeerRecord record() const;
  // The record once `until` holds for it; nullopt after `timeout`.
  std::optional<TlsPeerRecord> wait(const std::function<bool(const TlsPeerRecord&)>& until,
                                    std::chrono::milliseconds timeout) const;
  // The final record once the connection is over.
  std::optional<TlsPeerRecord> wait_done(std::chrono::milliseconds timeout) const;

 private:
  void run();
  void serve_tls(int fd);
  void serve_silent(int fd);
  void update(const std::function<void(TlsPeerRecord&)>& change);
  void close_all();

  TlsPeerConfig config_;
  ssl_ctx_st* context_ = nullptr;  // none for a silent peer
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};  // a pipe: written to end the thread's waits
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TlsPeerRecord record_;
  std::thread thread_;
};

}  // namespace wsshim_e2e

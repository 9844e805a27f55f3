#pragma once
// The server side of TLS for the test bridge, on memory buffers: ciphertext
// from the socket goes in, plaintext comes out, and what the bridge seals
// (data, key updates, tickets, a renegotiation request, close_notify) waits
// in the bridge's hold until the test lets it go. OpenSSL plays the server,
// so the records are real; the test decides when each reaches the socket.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

struct ssl_ctx_st;
struct ssl_st;

namespace test_bridge {

struct TlsServerConfig {
  std::filesystem::path cert;  // PEM certificate (or chain)
  std::filesystem::path key;
  // The newest version offered, such as TLS1_2_VERSION; 0 for OpenSSL's
  // newest. Below TLS 1.2 the oldest is lowered to TLS 1.0 and the security
  // level to 0, so that OpenSSL 3 will offer it.
  int max_version = 0;
  // Records of at most this many plaintext bytes (512 or more); 0 for 16 KiB.
  std::size_t max_fragment = 0;
  // Extra bytes carried in each session ticket, to make tickets long.
  std::size_t ticket_padding = 0;
};

class TlsServer {
 public:
  // Throws std::runtime_error when the certificate and key cannot be used.
  explicit TlsServer(const TlsServerConfig& config);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  enum class Step { done, wants_input, failed };
  // Drives the server handshake with what came in so far.
  Step handshake();
  void put_input(std::string_view ciphertext);
  // Plaintext into `into`: the bytes read; 0 when more input is needed; -1
  // once the client's data has ended (close_notify, or a failure in error()).
  long read(char* into, std::size_t size);

  // Seals `plain` as records of at most `per_record` bytes (0: one empty
  // record).
  bool seal(std::string_view plain, std::size_t per_record);
  // A KeyUpdate, asking for one back when `requested`.
  bool key_update(bool requested);
  bool ticket();
  // A HelloRequest (TLS 1.2); the ClientHello it asks for never comes.
  bool renegotiation();
  void close_notify();
  // Appends what was sealed since the last call.
  void take_output(std::string& into);

  // When the connection failed under the session.
  void note_failure(std::string reason) { error_ = std::move(reason); }
  // OpenSSL's reasons for the last failure.
  [[nodiscard]] const std::string& error() const { return error_; }
  // The SNI name the client sent, known even when the handshake then failed.
  [[nodiscard]] const std::string& server_name() const { return server_name_; }
  [[nodiscard]] int version() const;  // such as TLS1_3_VERSION
  // What the client has sent: records of every kind, and its KeyUpdates.
  [[nodiscard]] std::size_t records_received() const { return records_received_; }
  [[nodiscard]] std::size_t key_updates_received() const { return key_updates_received_; }

 private:
  friend void tls_server_on_message(int, int, int, const void*, std::size_t, ssl_st*, void*);
  friend int tls_server_on_name(ssl_st*, int*, void*);
  void fail(int code);

  TlsServerConfig config_;
  ssl_ctx_st* context_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::string error_;
  std::string server_name_;
  std::size_t records_received_ = 0;
  std::size_t key_updates_received_ = 0;
};

}  // namespace test_bridge

#pragma once
// The client side of TLS without sockets (built with WSSHIM_TLS only):
// ciphertext read from the socket goes in, plaintext comes out; plaintext
// to send goes in, ciphertext to write comes out. The connection moves the
// bytes; the frames above never know which transport they ride.
//
// Verification is always on: the chain against the system's trust store
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR work), the
// host name or IP address against the certificate, TLS 1.2 or newer.

#include "ws/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tandrel::ws {

class TlsSession {
 public:
  // For the URL's host: a name (sent as SNI and checked against the
  // certificate) or an IP literal, bracketed or not (checked, no SNI).
  static Result<TlsSession> client(std::string_view host);

  TlsSession(TlsSession&&) noexcept;
  TlsSession& operator=(TlsSession&&) noexcept;
  ~TlsSession();

  // Drives the handshake with what came in so far: true once it is done,
  // false when it needs more input (after writing out what output() holds).
  Result<bool> handshake();

  // Ciphertext read from the socket.
  void put_input(std::span<const std::uint8_t> bytes);
  // Ciphertext put in and not yet taken apart by the session.
  [[nodiscard]] bool input_pending() const;

  // Plaintext into `into`: the bytes read, 0 when more input is needed, or
  // an error; the end of the peer's data (close_notify) reads as
  // std::nullopt.
  Result<std::optional<std::size_t>> read(std::span<std::uint8_t> into);

  // All of `plain` becomes ciphertext on the output, one record for up to
  // 16 KiB.
  Result<void> write(std::span<const std::uint8_t> plain);

  // Ciphertext waiting to be written; the writer consumes from the front.
  [[nodiscard]] std::span<const std::uint8_t> output() const;
  void consume_output(std::size_t n);

 private:
  struct State;
  explicit TlsSession(std::unique_ptr<State> state);
  // Moves what OpenSSL wrote into its output BIO onto output_.
  void collect_output();
  Error failure(int ssl_result, std::string_view during);

  std::unique_ptr<State> state_;
};

}  // namespace tandrel::ws

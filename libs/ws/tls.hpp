#pragma once
// The client side of TLS without sockets: ciphertext read from the socket
// goes in, plaintext comes out; plaintext to send goes in, ciphertext to
// write comes out. The byte stream moves the bytes; the frames above never
// know which transport they ride.
//
// Verification is always on: the chain against the system's trust store
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR work), the
// host name or IP address against the certificate, TLS 1.2 or newer.
// Renegotiation is refused, as modern clients do.
//
// tls.cpp is the TLS build's; tls_off.cpp stands in for it in the plain
// build, where no session is ever made.

#include "ws/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace tandrel::ws {

class TlsSession {
 public:
  // Whether this build speaks TLS at all.
  static bool available();

  // For the URL's host: a name (sent as SNI and checked against the
  // certificate, without a trailing dot) or an IP literal, bracketed or not
  // (checked, no SNI).
  static Result<TlsSession> client(std::string_view host);

  TlsSession(TlsSession&&) noexcept;
  TlsSession& operator=(TlsSession&&) noexcept;
  ~TlsSession();

  // Drives the TLS handshake with what came in so far: true once it is done,
  // false when it needs more input (after writing out what output() holds).
  Result<bool> tls_handshake();

  // Ciphertext read from the socket.
  void put_input(std::span<const std::uint8_t> bytes);
  // Ciphertext put in and not yet taken apart by the session.
  [[nodiscard]] bool input_pending() const;

  // Plaintext into `into`: the bytes read, 0 when more input is needed, or
  // an error; the end of the peer's data (close_notify) reads as
  // std::nullopt. Records of the session's own (tickets, key updates) are
  // taken in on the way and may leave an answer on the output.
  Result<std::optional<std::size_t>> read(std::span<std::uint8_t> into);

  // Seals `plain` onto the output, up to 16 KiB a record: all of it, or 0
  // when the session waits for input first (a post-handshake message of
  // the peer's is half in); write again once more input went in.
  Result<std::size_t> write(std::span<const std::uint8_t> plain);

  // Records whose heads have come in so far, of every kind.
  [[nodiscard]] std::size_t records_in() const;

  // The clear error for a connection that ended right after the bridge
  // asked to renegotiate, which the session refused, with no data from the
  // bridge since; std::nullopt otherwise.
  [[nodiscard]] std::optional<Error> ended_early() const;

  // Ciphertext waiting to be written; the writer consumes from the front.
  [[nodiscard]] std::span<const std::uint8_t> output() const;
  void consume_output(std::size_t n);

 private:
  struct State;
  explicit TlsSession(std::unique_ptr<State> state);
  // Moves what OpenSSL wrote into its output BIO onto the output.
  void collect_output();
  Error failure(int ssl_result, std::string_view during);

  std::unique_ptr<State> state_;
};

}  // namespace tandrel::ws

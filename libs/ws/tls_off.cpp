// The plain build's stand-in for tls.cpp: it links no TLS library, and no
// session is ever made, since dialling refuses wss:// before one would be.

#include "ws/tls.hpp"

namespace tandrel::ws {

struct TlsSession::State {};

bool TlsSession::available() { return false; }

Result<TlsSession> TlsSession::client(std::string_view) { return std::unexpected(Error::url(Url::tls_not_compiled)); }

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

Result<bool> TlsSession::tls_handshake() { return std::unexpected(Error::url(Url::tls_not_compiled)); }
void TlsSession::put_input(std::span<const std::uint8_t>) {}
bool TlsSession::input_pending() const { return false; }
Result<std::optional<std::size_t>> TlsSession::read(std::span<std::uint8_t>) {
  return std::unexpected(Error::url(Url::tls_not_compiled));
}
Result<std::size_t> TlsSession::write(std::span<const std::uint8_t>) {
  return std::unexpected(Error::url(Url::tls_not_compiled));
}
std::size_t TlsSession::records_in() const { return 0; }
std::optional<Error> TlsSession::ended_early() const { return std::nullopt; }
std::span<const std::uint8_t> TlsSession::output() const { return {}; }
void TlsSession::consume_output(std::size_t) {}

}  // namespace tandrel::ws

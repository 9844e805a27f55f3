#pragma once
// The ground floor of the connection's layers: what a step that its caller
// cancelled was waiting for, the one check for that cancellation, and the
// errors it ends with. Every layer includes this; it includes none of them.

#include "ws/errors.hpp"

#include <boost/asio/cancellation_state.hpp>

#include <optional>

namespace tandrel::ws {

// What an opening step was waiting for when its caller cancelled it (per
// operation, any cancellation type): dial() a connection (to the bridge, or
// to its proxy), open_tunnel() the proxy's reply, secure() the TLS
// handshake, open_websocket() the 101 reply. The cancelled step ends with an
// I/O error of its own, equal to std::errc::operation_canceled, and closes
// its socket.
enum class Awaited { connection, opening_reply, tls_handshake, proxy_connection, proxy_reply };

// The caller has cancelled the step. Checked before each wait: awaiting
// one after a cancellation could throw.
inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// The error of a step cancelled while it waited for `awaited`.
Error cancelled_error(Awaited awaited);
// The step behind an error that ended by cancellation (cancelled_error);
// std::nullopt for any other error.
std::optional<Awaited> cancelled_while_awaiting(const Error& error);

// A cancelled wait of the open connection, or of a step that says nothing
// of what it waited for: the I/O error "Operation canceled".
Error aborted();
bool is_aborted(const Error& error);

}  // namespace tandrel::ws

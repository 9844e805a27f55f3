#pragma once
// The opening's reads and writes through a TLS session (built with
// WSSHIM_TLS only). Slow path: the opening happens once a run.

#include "ws/errors.hpp"
#include "ws/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tandrel::ws {

namespace asio = boost::asio;

// All of `plain`, encrypted, onto the socket.
asio::awaitable<Result<void>> write_all_secure(asio::ip::tcp::socket& socket, TlsSession& tls,
                                               std::span<const std::uint8_t> plain);

// Plaintext for `into`: the bytes read, 0 at the end of the peer's data.
asio::awaitable<Result<std::size_t>> read_some_secure(asio::ip::tcp::socket& socket, TlsSession& tls,
                                                      std::span<std::uint8_t> into);

}  // namespace tandrel::ws

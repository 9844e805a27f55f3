#pragma once
// One complete run of the relay: bind, dial, greet, forward until one
// direction ends.

#include "diag/error.hpp"
#include "shim/config.hpp"
#include "shim/handles.hpp"
#include "ws/connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tandrel_wsbridge::shim {

// `blocking_pool` serves the blocking host-name lookup of the dial. Dial
// and greet together are held to OPENING_DEADLINE (shim/greet.hpp).
boost::asio::awaitable<tandrel::diag::Result<void>> run(Config config, boost::asio::any_io_executor blocking_pool);

// After the hello: splits the connection, runs both halves until the
// first one ends, tears the other down and returns the first one's result.
boost::asio::awaitable<tandrel::diag::Result<void>> run_with_sockets(tandrel::ws::Connection connection,
                                                                     const Config& config, SharedUdpSocket login,
                                                                     SharedUdpSocket world);

}  // namespace tandrel_wsbridge::shim

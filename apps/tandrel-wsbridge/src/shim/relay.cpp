#include "shim/relay.hpp"

namespace tandrel_wsbridge::shim {

boost::asio::awaitable<tandrel::diag::Result<void>> run(Config, boost::asio::any_io_executor) {
  co_return tandrel::diag::fail("the relay is not built yet");
}

}  // namespace tandrel_wsbridge::shim

/*
 * Starts wsshim and plays the bridge's part in order (accept, open, answer the hello), then waits
 * for the "bridge resolved" log line, so that callers get a running relay or an error text.
 */
#include "greeted_shim.hpp"

namespace wsshim_e2e {

using namespace std::chrono_literals;

std::expected<Child, std::string> start_greeted(RawBridge& bridge, const ShimOptions& options,
                                                const LogFilter& log_filter) {
  auto shim = start_wsshim(options, log_filter);
  if (!shim) return shim;
  if (!bridge.accept(10s) || !bridge.open() || !bridge.answer_hello(5s))
    return std::unexpected("the opening or the hello failed; shim: " + shim->wait(1s).err);
  if (!shim->wait_for_err("bridge resolved", 5s)) return std::unexpected("not resolved; shim: " + shim->err());
  return shim;
}

}  // namespace wsshim_e2e

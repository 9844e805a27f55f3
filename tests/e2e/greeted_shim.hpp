#pragma once
// The usual start of a test against a bridge played by the test (RawBridge,
// TlsBridge): wsshim started, the opening and the hello answered, the relay
// running.

#include "relay_fixture.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace wsshim_e2e {

// wsshim dialled into `bridge`, which has answered the opening and the hello.
template <class Bridge>
std::expected<Child, std::string> start_greeted(Bridge& bridge, const ShimOptions& options,
                                                const LogFilter& log_filter = "info") {
  using namespace std::chrono_literals;
  auto shim = start_wsshim(options, log_filter);
  if (!shim) return shim;
  if (!bridge.accept(10s) || !bridge.open() || !bridge.answer_hello(5s))
    return std::unexpected("the opening or the hello failed; shim: " + shim->wait(1s).err);
  if (!shim->wait_for_err("bridge resolved", 5s)) return std::unexpected("not resolved; shim: " + shim->err());
  return shim;
}

}  // namespace wsshim_e2e

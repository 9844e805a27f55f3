#pragma once
// The bridge played by the tests, under the names the end-to-end tests use,
// and the usual start of a test against it: wsshim started, the opening and
// the hello answered, the relay running.

#include "bridge/bridge.hpp"
#include "relay_fixture.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace wsshim_e2e {

using test_bridge::accept_value;
using test_bridge::Bridge;
using test_bridge::BridgeConfig;
using test_bridge::ClientFrame;
using test_bridge::kHelloOk;
using test_bridge::parse_client_frame;
using test_bridge::relay_frame;
using test_bridge::request_key;
using test_bridge::Script;
using test_bridge::server_frame;
using test_bridge::split_relay_frame;

// wsshim dialled into `bridge`, which has answered the opening and the hello.
inline std::expected<Child, std::string> start_greeted(Bridge& bridge, const ShimOptions& options,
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

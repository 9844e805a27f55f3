#pragma once
// The usual start of a test against a RawBridge: wsshim started, the
// opening and the hello answered, the relay running.

#include "raw_bridge.hpp"
#include "relay_fixture.hpp"

#include <expected>
#include <string>

namespace wsshim_e2e {

// wsshim dialled into `bridge`, which has answered the opening and the hello.
std::expected<Child, std::string> start_greeted(RawBridge& bridge, const ShimOptions& options,
                                                const LogFilter& log_filter = "info");

}  // namespace wsshim_e2e

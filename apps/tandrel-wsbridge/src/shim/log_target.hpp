#pragma once

namespace tandrel_wsbridge::shim {

// The target of every relay log line.
inline constexpr const char* LOG_TARGET = "tandrel_wsbridge::shim";

}  // namespace tandrel_wsbridge::shim

#pragma once
// Base64 (RFC 4648, with padding), by libcrypto's encoder: the opening's
// key and accept value, a proxy's Basic login.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tandrel::ws {

std::string base64(std::span<const std::uint8_t> bytes);

inline std::string base64(std::string_view text) {
  return base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tandrel::ws

#pragma once
// Bytes from the operating-system-seeded secure generator (OpenSSL),
// drawn in blocks so that a frame mask costs no call of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tandrel::ws {

void secure_random_bytes(std::span<std::uint8_t> out);

class MaskSource {
 public:
  std::array<std::uint8_t, 4> next();

 private:
  static constexpr std::size_t BLOCK = 4096;
  std::array<std::uint8_t, BLOCK> block_{};
  std::size_t used_ = BLOCK;
};

}  // namespace tandrel::ws

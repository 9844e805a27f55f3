#include "ws/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tandrel::ws {

void secure_random_bytes(std::span<std::uint8_t> out) {
  // Keys and masks from a broken generator would be predictable; there is
  // nothing sane to go on with.
  while (!out.empty()) {
    const std::size_t n = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      std::fputs("fatal: the secure random generator failed\n", stderr);
      std::abort();
    }
    out = out.subspan(n);
  }
}

std::array<std::uint8_t, 4> MaskSource::next() {
  if (used_ + 4 > BLOCK) {
    secure_random_bytes(block_);
    used_ = 0;
  }
  std::array<std::uint8_t, 4> mask{};
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = block_[used_ + i];
  used_ += 4;
  return mask;
}

}  // namespace tandrel::ws

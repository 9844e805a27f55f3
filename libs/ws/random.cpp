#include "ws/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tandrel::ws {

void secure_random_bytes(std::span<std::uint8_t> out) {
  // Straight from the kernel's generator: OpenSSL's would do the same after
  // setting up a provider, a DRBG and its locks, and touch megabytes of its
  // library doing so. Keys and masks from a broken generator would be
  // predictable; there is nothing sane to go on with.
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("fatal: the secure random generator failed\n", stderr);
      std::abort();
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
}

std::array<std::uint8_t, 4> MaskSource::next() {
  if (used_ + 4 > BLOCK) {
    secure_random_bytes(block_);
    used_ = 0;
  }
  std::array<std::uint8_t, 4> mask{};
  std::memcpy(mask.data(), block_.data() + used_, mask.size());
  used_ += 4;
  return mask;
}

}  // namespace tandrel::ws

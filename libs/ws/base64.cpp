#include "ws/base64.hpp"

#include <openssl/evp.h>

namespace tandrel::ws {

std::string base64(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock writes a NUL after the text.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tandrel::ws

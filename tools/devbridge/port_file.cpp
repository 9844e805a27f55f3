/*
 * Writes the port as one line of text to a sibling .tmp path, then renames that onto the wanted
 * path.
 */
#include "port_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devbridge {

std::expected<void, std::string> write_port_file(const std::string& path, unsigned port) {
  const std::string temp = path + ".tmp";
  std::FILE* file = std::fopen(temp.c_str(), "w");
  if (!file) return std::unexpected(fmt::format("open {}: {}", temp, std::strerror(errno)));
  const bool written = std::fprintf(file, "%u\n", port) > 0;
  // fclose flushes the buffer, so a full disk may show up only here; it also runs after a failed
  // write, to release the file.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return std::unexpected(fmt::format("write {}: {}", temp, std::strerror(errno)));
  if (std::rename(temp.c_str(), path.c_str()) != 0)
    return std::unexpected(fmt::format("rename {} to {}: {}", temp, path, std::strerror(errno)));
  return {};
}

}  // namespace devbridge

#pragma once
// Tells scripts which port was bound, so that they can ask for port 0.

#include <expected>
#include <string>

namespace devbridge {

// Writes "PORT\n" through a temporary file and a rename, so that a reader
// polling for the file never sees it half written.
std::expected<void, std::string> write_port_file(const std::string& path, unsigned port);

}  // namespace devbridge

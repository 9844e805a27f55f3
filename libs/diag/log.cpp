// Placeholder until the real logger lands: info and above, plain lines.
#include "log.hpp"

#include <unistd.h>

namespace tandrel::diag::log {

void init_from_env() { detail::current_max.store(Level::info); }

void detail::write(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  if (level > max_level()) return;
  auto line = fmt::format("[{}] {}\n", target, fmt::vformat(format, args));
  (void)!::write(2, line.data(), line.size());
}

}  // namespace tandrel::diag::log

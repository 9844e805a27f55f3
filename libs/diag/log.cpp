// The one process-wide logger: filter, colour decision and the lock that
// keeps lines from different threads whole.
#include "log.hpp"

#include "log_filter.hpp"
#include "log_format.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

namespace tandrel::diag::log {

namespace {

struct Settings {
  Filter filter;
  bool colours = false;
};

struct Logger {
  const Settings settings;
  std::mutex stderr_lock;
};

// Writes the whole text to stderr; a failure loses it, nothing more.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string_view> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

Settings settings_from_env() {
  Settings settings;
  auto parsed = parse_filter(filter_text_or_default(std::getenv("TANDREL_LOG")));
  // The logger is not there yet, so warnings go out in a form of their own.
  for (const auto& warning : parsed.warnings) write_stderr(fmt::format("warning: {}, ignoring it\n", warning));
  settings.filter = std::move(parsed.filter);

  const char* style = std::getenv("TANDREL_LOG_STYLE");
  settings.colours = colours_wanted(style ? style : "", env_value, ::isatty(STDERR_FILENO) == 1);
  return settings;
}

// Built on first use, which init_from_env() makes the first call: the
// environment is read and the warnings printed exactly once.
Logger& installed_logger() {
  static Logger logger{settings_from_env(), {}};
  return logger;
}

// Kept per thread so that a line costs no allocation once warmed up.
struct LineBuffers {
  std::string message;
  std::string line;

  void clear() {
    message.clear();
    line.clear();
  }
};

}  // namespace

void init_from_env() {
  const Logger& logger = installed_logger();
  detail::current_max.store(logger.settings.filter.max_level, std::memory_order_relaxed);
}

void detail::write(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  // Before init the maximum is off, so nothing touches the logger.
  if (level == Level::off || level > max_level()) return;
  Logger& logger = installed_logger();
  if (!logger.settings.filter.passes(level, target)) return;

  thread_local LineBuffers buffers;
  try {
    fmt::vformat_to(std::back_inserter(buffers.message), format, args);
  } catch (...) {
    // A formatting failure loses the line and nothing more.
    buffers.clear();
    return;
  }
  if (logger.settings.filter.message_matches(buffers.message)) {
    format_line(buffers.line, level, target, buffers.message, std::chrono::system_clock::now(), logger.settings.colours);
    std::lock_guard lock(logger.stderr_lock);
    write_stderr(buffers.line);
  }
  buffers.clear();
}

}  // namespace tandrel::diag::log

// Program entry: build the runtime, run the main sequence (logging, command
// line, configuration, one relay) on the main thread, and turn its outcome
// into the exit status and, on failure, the final report.

#include "diag/error.hpp"
#include "diag/log.hpp"
#include "shim/config.hpp"
#include "shim/relay.hpp"
#include "ws/dial.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tandrel::diag::Result;

constexpr int kExitRelayFailed = 1;
constexpr int kExitRuntimeFailed = 101;
constexpr const char* kWorkerThreadsVariable = "TANDREL_WORKER_THREADS";

// Worker threads for blocking work: the variable if set, else one per
// processor.
Result<std::size_t> worker_thread_count() {
  const char* text = std::getenv(kWorkerThreadsVariable);
  if (text == nullptr) return std::max(1u, std::thread::hardware_concurrency());
  const std::string_view value(text);
  std::size_t count = 0;
  const bool digits_only = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
  // from_chars catches what digits alone cannot: a count too large to hold.
  if (!digits_only || std::from_chars(value.data(), value.data() + value.size(), count).ec != std::errc{} ||
      count == 0)
    return tandrel::diag::fail(
        fmt::format("{} must be a positive decimal integer, got \"{}\"", kWorkerThreadsVariable, value));
  return count;
}

// The threads for blocking host-name lookups. They are our own threads
// attached to an Asio pool that starts none itself: asio::thread_pool(n)
// would hang joining its threads if starting one of them failed, and a
// failed start must end in the runtime report.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { shut_down(); }

  // Throws std::system_error when a thread cannot be started.
  void start(std::size_t count) {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { pool_.attach(); });
  }

  void shut_down() {
    pool_.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  asio::any_io_executor executor() { return pool_.get_executor(); }

 private:
  asio::thread_pool pool_{0};
  std::vector<std::thread> threads_;
};

// Best effort, in one write: there is nobody left to tell if it fails.
void write_stderr(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

[[noreturn]] void runtime_failed(std::string_view reason) {
  write_stderr(fmt::format("Failed building the Runtime: {}\n", reason));
  std::_Exit(kExitRuntimeFailed);
}

asio::awaitable<Result<void>> main_sequence(int argc, char** argv, asio::any_io_executor blocking_pool) {
  tandrel::diag::log::init_from_env();
  auto cli = tandrel_wsbridge::shim::Cli::parse(argc, argv);
  auto config = tandrel_wsbridge::shim::Config::from_cli(std::move(cli));
  if (!config) co_return std::unexpected(std::move(config.error()));
  co_return co_await tandrel_wsbridge::shim::run(std::move(*config), std::move(blocking_pool));
}

}  // namespace

int main(int argc, char** argv) {
  // A log reader that goes away (`wsshim 2>&1 | grep -m1 ...`) must cost
  // its lines, not the relay: writes then fail with EPIPE, which every
  // writer ignores. Interrupt and termination keep their default.
  std::signal(SIGPIPE, SIG_IGN);

  auto threads = worker_thread_count();
  if (!threads) runtime_failed(threads.error().message());

  std::optional<WorkerPool> pool;
  std::optional<asio::io_context> io;
  try {
    pool.emplace().start(*threads);
    // Driven by the main thread alone, which runs all relay code and is
    // the only one to touch its sockets: Asio may skip the locks around
    // each socket's operations. Handlers still come in from the worker
    // pool, so the queue of ready handlers keeps its lock.
    io.emplace(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  } catch (const std::system_error& e) {
    runtime_failed(tandrel::diag::os_error_text(e.code()));
  } catch (const std::exception& e) {
    runtime_failed(e.what());
  }

  Result<void> outcome = tandrel::diag::fail("the main sequence did not finish");
  asio::co_spawn(*io, main_sequence(argc, argv, pool->executor()),
                 [&outcome](std::exception_ptr thrown, Result<void> result) {
                   if (!thrown) {
                     outcome = std::move(result);
                     return;
                   }
                   // Nothing should throw this far; if something does, it is
                   // still reported like any other failed run.
                   try {
                     std::rethrow_exception(thrown);
                   } catch (const std::exception& e) {
                     outcome = tandrel::diag::fail(fmt::format("unexpected exception: {}", e.what()));
                   } catch (...) {
                     outcome = tandrel::diag::fail("unexpected exception");
                   }
                 });
  io->run();

  // A host-name lookup that the opening deadline abandoned may hold a
  // worker thread in the system resolver for many seconds more: then the
  // process ends without joining the pool (or running any destructor).
  const bool lookup_left_behind = tandrel::ws::lookups_running() > 0;
  if (!lookup_left_behind) pool->shut_down();

  int status = EXIT_SUCCESS;
  if (!outcome) {
    write_stderr("Error: " + outcome.error().report() + "\n");
    status = kExitRelayFailed;
  }
  if (lookup_left_behind) std::_Exit(status);
  return status;
}

#pragma once
// The handles the driver and the two halves share: the two bound UDP
// sockets, and the cell holding the game client's latest source address.
// Copies take another reference; the last one releases.

#include "shim/rw_lock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace tandrel_wsbridge::shim {

namespace asio = boost::asio;
using udp = asio::ip::udp;

class SharedUdpSocket {
 public:
  // Takes a bound socket; switches it to non-blocking mode so that the
  // halves can try a receive or a send before they wait.
  explicit SharedUdpSocket(udp::socket socket);

  [[nodiscard]] udp::socket& socket() const { return *socket_; }
  [[nodiscard]] long use_count() const { return socket_.use_count(); }

 private:
  std::shared_ptr<udp::socket> socket_;
};

class ClientAddrCell {
 public:
  using Value = std::optional<udp::endpoint>;

  struct State {
    mutable AsyncRwLock lock;
    Value value;
  };

  // Exclusive access, released when it goes.
  class Writer {
   public:
    void store(const udp::endpoint& addr) { cell_->value = addr; }
    Writer(Writer&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Writer& operator=(Writer&&) = delete;
    ~Writer() {
      if (cell_) cell_->lock.unlock();
    }

   private:
    friend class ClientAddrCell;
    explicit Writer(State* cell) : cell_(cell) {}
    State* cell_;
  };

  // Shared access, released when it goes.
  class Reader {
   public:
    [[nodiscard]] const Value& value() const { return cell_->value; }
    Reader(Reader&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Reader& operator=(Reader&&) = delete;
    ~Reader() {
      if (cell_) cell_->lock.unlock_shared();
    }

   private:
    friend class ClientAddrCell;
    explicit Reader(const State* cell) : cell_(cell) {}
    const State* cell_;
  };

  // An empty cell.
  ClientAddrCell();

  // Without waiting, when nobody holds the cell in a conflicting way.
  [[nodiscard]] std::optional<Writer> try_write() const;
  [[nodiscard]] std::optional<Reader> try_read() const;
  // Waits (suspending the coroutine) until access is granted; std::nullopt
  // when the wait was cancelled.
  [[nodiscard]] asio::awaitable<std::optional<Writer>> write() const;
  [[nodiscard]] asio::awaitable<std::optional<Reader>> read() const;

  [[nodiscard]] long use_count() const { return state_.use_count(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tandrel_wsbridge::shim

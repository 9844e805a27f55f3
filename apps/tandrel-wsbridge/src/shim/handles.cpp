#include "shim/handles.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandrel_wsbridge::shim {

SharedUdpSocket::SharedUdpSocket(udp::socket socket)
    : socket_(std::make_shared<udp::socket>(std::move(socket))) {
  boost::system::error_code ignored;
  socket_->non_blocking(true, ignored);
}

ClientAddrCell::ClientAddrCell() : state_(std::make_shared<State>()) {}

std::optional<ClientAddrCell::Writer> ClientAddrCell::try_write() const {
  if (!state_->lock.try_lock()) return std::nullopt;
  return Writer(state_.get());
}

std::optional<ClientAddrCell::Reader> ClientAddrCell::try_read() const {
  if (!state_->lock.try_lock_shared()) return std::nullopt;
  return Reader(state_.get());
}

asio::awaitable<std::optional<ClientAddrCell::Writer>> ClientAddrCell::write() const {
  auto [ec] = co_await state_->lock.async_lock(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return Writer(state_.get());
}

asio::awaitable<std::optional<ClientAddrCell::Reader>> ClientAddrCell::read() const {
  auto [ec] = co_await state_->lock.async_lock_shared(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return Reader(state_.get());
}

}  // namespace tandrel_wsbridge::shim

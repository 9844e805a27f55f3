#include "shim/udp_steps.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace tandrel_wsbridge::shim {
namespace {

constexpr std::uint16_t ACE_LOGIN = 9100;
constexpr std::uint16_t ACE_WORLD = 9101;
// Datagrams kept waiting on a socket that is fed: never runs dry.
constexpr int FED = 8;

// The inlets over two loopback sockets, with a client that feeds them and
// a stand-in for the other half that notes when it gets a turn.
class UdpInletsTest : public ::testing::Test {
 protected:
  asio::io_context io;
  SharedUdpSocket login{udp::socket(io, loopback())};
  SharedUdpSocket world{udp::socket(io, loopback())};
  udp::socket client{io, loopback()};
  Turn turn{asio::cancellation_state()};
  UdpInlets inlets{turn, {login, ACE_LOGIN, "udp recv login"}, {world, ACE_WORLD, "udp recv world"}};
  // Datagrams taken so far, as the other half saw it at each of its turns.
  std::vector<std::size_t> other_turns;

  static udp::endpoint loopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }

  void feed(const SharedUdpSocket& s, int count = 1) {
    for (int i = 0; i < count; ++i) client.send_to(asio::buffer("x", 1), s.socket().local_endpoint());
  }

  // Takes `count` datagrams the way the udp→ws half does, sending one more
  // to each socket in `fed` for every datagram taken from it, and stopping
  // early once `enough` says so. The ACE ports, in the order taken.
  std::vector<std::uint16_t> take(std::size_t count, bool feed_login, bool feed_world,
                                  std::function<bool(const std::vector<std::uint16_t>&)> enough = {}) {
    std::vector<std::uint16_t> ports;
    bool done = false;
    io.restart();
    auto half = [&]() -> asio::awaitable<void> {
      while (ports.size() < count && !(enough && enough(ports))) {
        const Datagram* got = inlets.take_ready();
        if (!got) got = co_await inlets.wait_and_take();
        ports.push_back(got->ace_port);
        if (got->ace_port == ACE_LOGIN && feed_login) feed(login);
        if (got->ace_port == ACE_WORLD && feed_world) feed(world);
      }
      done = true;
    };
    auto other = [&]() -> asio::awaitable<void> {
      while (!done) {
        other_turns.push_back(ports.size());
        co_await asio::post(asio::use_awaitable);
      }
    };
    asio::co_spawn(io, other(), asio::detached);
    auto finished = asio::co_spawn(io, half(), asio::use_future);
    io.run();
    finished.get();
    return ports;
  }
};

TEST_F(UdpInletsTest, ServesBothSocketsAboutEvenlyWhenBothKeepDelivering) {
  feed(login, FED);
  feed(world, FED);
  const auto ports = take(400, true, true);
  const auto from_login = std::count(ports.begin(), ports.end(), ACE_LOGIN);
  EXPECT_GT(from_login, 120);
  EXPECT_LT(from_login, 280);
}

TEST_F(UdpInletsTest, AsksASocketFoundEmptyAgainWhileTheOtherKeepsDelivering) {
  feed(login, FED);
  // By now the world socket has been found empty, and the login socket has
  // not run dry, so nothing has waited since.
  take(20, true, false);
  feed(world);
  const auto ports = take(400, true, false, [](const std::vector<std::uint16_t>& taken) {
    return !taken.empty() && taken.back() == ACE_WORLD;
  });
  EXPECT_EQ(ports.back(), ACE_WORLD) << "the world datagram waited until the login socket ran dry";
}

TEST_F(UdpInletsTest, GivesTheOtherHalfATurnWithinTheBudgetThoughDatagramsWait) {
  feed(login, FED);
  take(200, true, false);
  ASSERT_GE(other_turns.size(), 2u);
  for (std::size_t i = 1; i < other_turns.size(); ++i) {
    EXPECT_LE(other_turns[i] - other_turns[i - 1], TURN_BUDGET) << "turn " << i;
  }
}

}  // namespace
}  // namespace tandrel_wsbridge::shim

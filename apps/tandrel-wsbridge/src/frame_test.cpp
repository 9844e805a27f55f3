/*
 * Checks the frame codec against exact bytes and exact error texts. A table of valid frames drives
 * three parameterized tests: encoding and decoding are each compared with bytes assembled by the
 * test, then chained, so a byte-order mistake shared by both directions cannot cancel out. Plain
 * tests cover refused sizes and the in-place port write.
 */
#include "frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tandrel_wsbridge::frame {
namespace {

// Bytes 0, 1, 2, ... wrapping at 256, so that misplaced bytes show.
std::vector<std::uint8_t> counting_bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The port's two bytes are spelled out beside it, so the expected prefix does not come from the
// code under test.
struct ValidFrame {
  const char* name;
  std::uint16_t port;
  std::uint8_t high;
  std::uint8_t low;
  std::size_t payload_len;
};

// Covers both ends of the port range and of the payload length. For 9001, 0x23 * 256 + 0x29 is 35
// * 256 + 41.
const ValidFrame kValidFrames[] = {
    {"worked_example_9001", 9001, 0x23, 0x29, 5},
    {"empty_payload", 1, 0x00, 0x01, 0},
    {"port_zero", 0, 0x00, 0x00, 1},
    {"largest_payload_top_port", 65535, 0xff, 0xff, MAX_PACKET_BYTES},
};

class ValidFrames : public testing::TestWithParam<ValidFrame> {};

TEST_P(ValidFrames, EncodeWritesBigEndianPortThenPayloadInAnExactBuffer) {
  const ValidFrame& c = GetParam();
  // Counting from 1 makes the first payload byte differ from the zero prefix bytes of port 0.
  const auto payload = counting_bytes(c.payload_len, 1);

  auto frame = encode_frame(c.port, payload);

  ASSERT_TRUE(frame.has_value()) << frame.error().report();
  EXPECT_EQ(*frame, concat({c.high, c.low}, payload));
  // Equal contents would not reveal spare room left by a reallocation; the capacity does.
  EXPECT_EQ(frame->capacity(), c.payload_len + 2);
}

TEST_P(ValidFrames, DecodeReadsPortAndViewsPayloadInPlace) {
  const ValidFrame& c = GetParam();
  const auto wire = concat({c.high, c.low}, counting_bytes(c.payload_len, 1));

  auto decoded = decode_frame(wire);

  ASSERT_TRUE(decoded.has_value()) << decoded.error().report();
  EXPECT_EQ(decoded->port, c.port);
  // Pointer equality shows that the payload is a view into wire and not a copy; with an empty
  // payload it is the end of wire.
  EXPECT_EQ(decoded->payload.data(), wire.data() + 2);
  EXPECT_EQ(decoded->payload.size(), c.payload_len);
}

TEST_P(ValidFrames, DecodeThenEncodeGivesBackTheSameBytes) {
  const ValidFrame& c = GetParam();
  const auto wire = concat({c.high, c.low}, counting_bytes(c.payload_len, 7));

  auto decoded = decode_frame(wire);
  ASSERT_TRUE(decoded.has_value());
  auto again = encode_frame(decoded->port, decoded->payload);

  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, wire);
}

// GoogleTest lists each case with its printed value, and ctest names the
// case after that value only when the case's own name is its index: so the
// index, and the case's name as its value (not its bytes).
void PrintTo(const ValidFrame& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Frame, ValidFrames, testing::ValuesIn(kValidFrames));

TEST(EncodeFrame, RefusesPayloadAboveMaxPacketBytes) {
  // One byte past the limit; the table's largest payload covers the accepted side.
  const auto payload = counting_bytes(MAX_PACKET_BYTES + 1);

  auto frame = encode_frame(9000, payload);

  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message(), "udp datagram 4097 bytes exceeds MAX_PACKET_BYTES=4096");
  EXPECT_EQ(frame.error().cause(), nullptr);
}

TEST(DecodeFrame, RefusesFramesOutsideTheLimitsWithExactMessages) {
  struct Case {
    std::size_t frame_len;
    const char* message;
  };
  // The last two lengths exceed the limit: 4099 - 2 gives 4097, and 10000 - 2 gives 9998.
  const Case cases[] = {
      {0, "ws frame too short: 0 bytes (need at least 2 for port prefix)"},
      {1, "ws frame too short: 1 bytes (need at least 2 for port prefix)"},
      // The message counts payload bytes, not frame bytes.
      {MAX_FRAME_BYTES + 1, "ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
      {10000, "ws frame payload 9998 bytes exceeds MAX_PACKET_BYTES=4096"},
  };
  for (const Case& c : cases) {
    // Names the frame length in a failure, since the cases share these assertions; a failed
    // ASSERT_FALSE ends the whole test, not just this case.
    SCOPED_TRACE(c.frame_len);
    const auto wire = counting_bytes(c.frame_len);

    auto decoded = decode_frame(wire);

    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), c.message);
    EXPECT_EQ(decoded.error().cause(), nullptr);
  }
}

TEST(StampPort, WritesOnlyTheFirstTwoBytes) {
  // The last two bytes stand for a datagram already in place and must survive; the port's unequal
  // halves would expose a swap.
  std::vector<std::uint8_t> buffer{0, 0, 0xaa, 0xbb};

  stamp_port(buffer, 0x1234);

  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0x12, 0x34, 0xaa, 0xbb}));
}

}  // namespace
}  // namespace tandrel_wsbridge::frame

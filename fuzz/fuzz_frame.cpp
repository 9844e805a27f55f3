// The relay frame codec: any bytes either decode into a port and a view of
// at most MAX_PACKET_BYTES, which encodes back to the same bytes, or are
// refused for their length alone.

#include "check.hpp"
#include "frame.hpp"

#include <algorithm>

using namespace tandrel_wsbridge::frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto decoded = decode_frame(input);
  if (!decoded) {
    FUZZ_CHECK(size < PORT_PREFIX_BYTES || size > MAX_FRAME_BYTES);
    FUZZ_CHECK(!decoded.error().message().empty());
    // The encoder refuses the same oversized datagram.
    if (size > MAX_FRAME_BYTES) FUZZ_CHECK(!encode_frame(0, input.subspan(PORT_PREFIX_BYTES)));
    return 0;
  }
  FUZZ_CHECK(size >= PORT_PREFIX_BYTES && size <= MAX_FRAME_BYTES);
  FUZZ_CHECK(decoded->payload.size() <= MAX_PACKET_BYTES);
  FUZZ_CHECK(decoded->payload.size() == size - PORT_PREFIX_BYTES);
  FUZZ_CHECK(decoded->payload.data() == data + PORT_PREFIX_BYTES);  // a view, not a copy
  FUZZ_CHECK(decoded->port == ((data[0] << 8) | data[1]));

  const auto encoded = encode_frame(decoded->port, decoded->payload);
  FUZZ_CHECK(encoded.has_value());
  FUZZ_CHECK(encoded->size() == size);
  FUZZ_CHECK(std::equal(encoded->begin(), encoded->end(), input.begin()));

  // The hot path's in-place stamp writes the same two bytes.
  std::vector<std::uint8_t> stamped(input.begin(), input.end());
  stamp_port(stamped, decoded->port);
  FUZZ_CHECK(stamped == *encoded);
  return 0;
}

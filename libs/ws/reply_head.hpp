#pragma once
// Reading an HTTP reply head off the byte stream, for the two layers that
// wait for one: the proxy's reply to CONNECT and the bridge's 101. The
// reading is the same; what bounds it and how each fault is reported are
// the layer's own rules.

#include "ws/awaited.hpp"
#include "ws/byte_stream.hpp"
#include "ws/errors.hpp"
#include "ws/http_head.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tandrel::ws {

struct HeadRules {
  Awaited awaited;            // what a cancelled read was waiting for
  bool allow_http10 = false;  // see parse_response_head
  // Each read that brought bytes, against the layer's bound: an error
  // ends the reading.
  std::function<Result<void>(std::size_t)> on_read;
  // The report for the end of the stream before the end of the head.
  std::function<Error()> ended;
  // The report for a head that does not parse.
  std::function<Error(const Error&)> unparsable;
};

struct ReplyHead {
  ResponseHead head;
  std::vector<std::uint8_t> leftover;  // bytes read after the head
};

// Reads READ_CHUNK at a time until the head is whole. `already`: bytes
// read before and not yet parsed (what followed a proxy's interim reply),
// parsed first; rules.on_read has counted them.
boost::asio::awaitable<Result<ReplyHead>> read_reply_head(ByteStream& stream, const HeadRules& rules,
                                                          std::vector<std::uint8_t> already = {});

}  // namespace tandrel::ws

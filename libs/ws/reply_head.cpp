/*
 * Collects bytes from a stream until they hold a whole HTTP response head, then returns the head
 * apart from any bytes read after it. The caller's HeadRules set the limits and word the errors,
 * while the loop here handles buffering and cancellation.
 */
#include "ws/reply_head.hpp"

#include "ws/peer_wait.hpp"

#include <boost/asio/this_coro.hpp>

#include <span>
#include <utility>

namespace tandrel::ws {

namespace asio = boost::asio;

namespace {

// A 120-byte reply with a 100-byte head leaves 20 bytes over. The length is used before `head` is
// moved from.
ReplyHead split_head(ResponseHead head, const std::vector<std::uint8_t>& reply) {
  ReplyHead out;
  out.leftover.assign(reply.begin() + static_cast<std::ptrdiff_t>(head.length), reply.end());
  out.head = std::move(head);
  return out;
}

}  // namespace

asio::awaitable<Result<ReplyHead>> read_reply_head(ByteStream& stream, const HeadRules& rules,
                                                   std::vector<std::uint8_t> already) {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  std::vector<std::uint8_t> reply = std::move(already);
  // Bytes already read may hold the whole head.
  if (!reply.empty()) {
    auto head = parse_response_head(reply, rules.allow_http10);
    if (!head) co_return std::unexpected(rules.unparsable(head.error()));
    if (*head) co_return split_head(std::move(**head), reply);
  }
  // Bounded by rules.on_read, and by the caller's deadline.
  for (;;) {
    if (cancelled(cancel)) co_return std::unexpected(cancelled_error(rules.awaited));
    const std::size_t before = reply.size();
    reply.resize(before + READ_CHUNK);
    auto got = co_await read_some(stream, std::span(reply).subspan(before, READ_CHUNK));
    // A failed read counts as zero bytes, which removes the whole unfilled chunk.
    reply.resize(before + (got ? *got : 0));
    // Cancellation outranks the read's own error, which may merely be its effect.
    if (!got && cancelled(cancel)) co_return std::unexpected(cancelled_error(rules.awaited));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) co_return std::unexpected(rules.ended());
    // Counted before parsing, so a read that breaks the limit fails even if it completes the head.
    if (auto checked = rules.on_read(*got); !checked) co_return std::unexpected(std::move(checked.error()));

    auto head = parse_response_head(reply, rules.allow_http10);
    if (!head) co_return std::unexpected(rules.unparsable(head.error()));
    if (!*head) continue;
    co_return split_head(std::move(**head), reply);
  }
}

}  // namespace tandrel::ws

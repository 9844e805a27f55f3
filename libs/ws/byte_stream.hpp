#pragma once
// The bytes under the frames: the connected socket itself (ws://), or a TLS
// session over it (wss://). Which one is chosen once, when the stream is
// made; the frames, the turns, the output bound and the waits above it are
// the same code for both.
//
// Everything here is a try without waiting, on the socket, which the stream
// makes non-blocking; every wait on the peer is peer_wait.hpp's. Only this
// class knows which transport it has: what over TLS a write may wait for
// (the rest of a message of the peer's, within a deadline) and when reading
// stops (too many records of the session's own wait for the socket) is
// decided here and told in neutral terms.

#include "ws/errors.hpp"
#include "ws/tls.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tandrel::ws {

// One read from the socket, of the opening's replies and of frames alike.
inline constexpr std::size_t READ_CHUNK = 4096;

// How long a write may wait for the rest of a message the peer began (a
// TLS session ticket or key update half in): as long as the user timeout
// lets the peer leave our bytes untaken (USER_TIMEOUT, dial.hpp).
inline constexpr std::chrono::seconds INPUT_WAIT_LIMIT{30};

// Ciphertext the TLS session may hold for the socket, its own records (key
// update answers, alerts) and sealed messages together, before the
// receiving side stops taking records in until it drains. A bridge that
// asks for answers and never reads them so costs this much, and then the
// connection's user timeout ends it.
inline constexpr std::size_t MAX_TLS_BACKLOG = 64u << 10;  // 64 KiB

// Unsent bytes the kernel takes from a TLS connection before it refuses
// more (TCP_NOTSENT_LOWAT; it may go over by the segment it is filling).
// Without it the kernel's send buffer, grown to megabytes, would hold the
// answers to a key-update flood ahead of every datagram sealed after them;
// with it they wait in the session, where MAX_TLS_BACKLOG bounds them.
inline constexpr int MAX_KERNEL_UNSENT = 16u << 10;  // 16 KiB

// What one TLS record weighs in a turn, at the least: as much as a full
// read. So a turn ends after 32 records, however little they hold, as it
// ends after 32 datagrams over ws://: a record costs the session work
// (decrypting, maybe answering) whether or not it carries frames.
inline constexpr std::size_t RECORD_TURN_COST = 4096;

// One read without waiting.
struct StreamRead {
  ssize_t n = 0;         // plaintext bytes read; 0 at the end of the stream; -1 for none
  int error = 0;         // with n == -1: errno, EAGAIN when nothing (more) is there now
  bool drained = false;  // the socket has nothing more now
  // What a turn counts: the bytes taken from the socket, and over TLS
  // RECORD_TURN_COST for each record that began in them.
  std::size_t wire = 0;
  std::optional<Error> failure;  // the TLS session's own error
};

class ByteStream {
 public:
  explicit ByteStream(boost::asio::ip::tcp::socket socket);

  // For the waits of peer_wait.hpp, and the opening's.
  [[nodiscard]] boost::asio::ip::tcp::socket& socket() { return socket_; }
  // wss://: from here on every byte goes through a TLS session for `host`,
  // whose handshake tls_handshake() drives.
  Result<void> start_tls(std::string_view host);
  // One step of the TLS handshake with the input taken in so far (none for
  // ws://): true once it is done, false when it needs more input after its
  // output (flush()) has gone.
  Result<bool> tls_handshake();
  // One read of the peer's input into the TLS session, plaintext left in it
  // for read() (ws://: nothing to do, n = -1 and EAGAIN): for the TLS
  // handshake, and for a write of the opening that waits for the rest of a
  // message of the peer's.
  StreamRead take_in();

  // Plaintext into `into`. Over TLS it takes at most one read of
  // ciphertext from the socket, so that records which carry nothing for
  // the frames still come back to the caller, counted in `wire`; and none
  // while MAX_TLS_BACKLOG of the session's records wait for the socket
  // (n = -1, EAGAIN, drained: read_wait() then says to wait for room).
  StreamRead read(std::span<std::uint8_t> into);

  // What of `plain` the stream takes now: written to the socket, or sealed
  // into records (all of it). 0 when the socket is full, or when the
  // session waits for the peer's input first (waits_for_input()).
  Result<std::size_t> write(std::span<const std::uint8_t> plain);

  // Writes the stream's own output (records already sealed) as far as the
  // socket takes it; true once none is left.
  Result<bool> flush() { return tls_ ? flush_records() : Result<bool>(true); }
  // Output of the stream's own waits for the socket.
  [[nodiscard]] bool has_output() const { return tls_ && !tls_->output().empty(); }
  // Bytes of it.
  [[nodiscard]] std::size_t output_size() const { return tls_ ? tls_->output().size() : 0; }

  // What a reader that found nothing waits for: the peer's input, and room
  // as well while `output_due`; only room while the stream reads nothing
  // until its own output drains.
  enum class ReadWait { input, input_or_room, room };
  [[nodiscard]] ReadWait read_wait(bool output_due) const {
    if (tls_ && tls_->output().size() >= MAX_TLS_BACKLOG) return ReadWait::room;
    return output_due ? ReadWait::input_or_room : ReadWait::input;
  }

  // The last write was refused until more of the peer's input goes in;
  // cleared when some does.
  [[nodiscard]] bool waits_for_input() const { return waits_for_input_; }
  // Until when a refused write may wait for that input: INPUT_WAIT_LIMIT
  // from its first refusal until a write is taken again.
  [[nodiscard]] boost::asio::steady_timer::time_point input_deadline();
  // While a reader waits for the peer's input it takes the input in, and a
  // writer that waits for it sleeps on input_arrived() instead of reading.
  void set_reader_waiting(bool waiting);
  [[nodiscard]] bool reader_waiting() const { return reader_waiting_; }
  // Never expires: cancelled when a read has taken input in that a waiting
  // write needed, or when the reader stops waiting.
  [[nodiscard]] boost::asio::steady_timer& input_arrived() { return input_arrived_; }

 private:
  StreamRead read_secure(std::span<std::uint8_t> into);
  Result<bool> flush_records();
  // Input went into the session: a waiting write may go on.
  void input_came();

  boost::asio::ip::tcp::socket socket_;
  std::optional<TlsSession> tls_;
  bool waits_for_input_ = false;
  bool reader_waiting_ = false;
  std::optional<boost::asio::steady_timer::time_point> input_deadline_;
  boost::asio::steady_timer input_arrived_;
};

// One send of the front of `out` on a non-blocking socket: the bytes taken,
// 0 when it is full, or the error.
Result<std::size_t> send_some(int fd, std::span<const std::uint8_t> out);

}  // namespace tandrel::ws

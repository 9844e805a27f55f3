/*
 * Plays the bridge's end of a WebSocket connection by hand on one accepted socket. Bytes from the
 * client gather in buffer_, and consumed_ marks how far they are used up; accept(), read_bytes()
 * and read_frame() take from there and call fill() for more, so bytes that arrive early wait for
 * the next call. Writes go straight to the socket. The handshake runs as accept(), open(),
 * answer_hello(), since open() answers the key that accept() stored.
 */
#include "raw_bridge.hpp"

#include "ws/test/scripted_server.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace wsshim_e2e {

namespace {

using Clock = std::chrono::steady_clock;

// poll also returns above 0 for an error or hang-up, so true means only that the next call on fd
// has something to report. Less than one millisecond left rounds down to 0 and counts as expired.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd wait{fd, events, 0};
  return ::poll(&wait, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

// The Sec-WebSocket-Key of a request head, or "".
std::string request_key(std::string_view head) {
  // The search runs on a lower-case copy because header names ignore case; the value is cut from
  // the original at the same offsets, as the key's own case matters.
  std::string folded(head);
  std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string name = "\r\nsec-websocket-key:";
  const auto at = folded.find(name);
  if (at == std::string::npos) return {};
  auto begin = at + name.size();
  auto end = head.find("\r\n", begin);
  while (begin < end && head[begin] == ' ') ++begin;
  return std::string(head.substr(begin, end - begin));
}

// The frame at the start of `bytes`, and its length on the wire; nullopt
// while it is incomplete.
std::optional<std::pair<ClientFrame, std::size_t>> parse_client_frame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  ClientFrame frame;
  frame.fin = (byte(0) & 0x80) != 0;
  frame.opcode = byte(0) & 0x0F;
  frame.masked = (byte(1) & 0x80) != 0;
  std::size_t at = 2;
  std::uint64_t length = byte(1) & 0x7F;
  // Lengths up to 125 stand in the second byte itself; 126 and 127 announce 2 or 8 further bytes,
  // most significant first. The bytes 126, 1, 44 give 1 << 8 | 44 = 300.
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (bytes.size() < at + extended) return std::nullopt;
  if (extended > 0) {
    length = 0;
    for (std::size_t i = 0; i < extended; ++i) length = length << 8 | byte(at + i);
    at += extended;
  }
  const std::size_t mask_at = at;
  if (frame.masked) at += 4;
  if (bytes.size() < at + length) return std::nullopt;
  frame.payload.assign(bytes.substr(at, length));
  if (frame.masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ bytes[mask_at + i % 4]);
  }
  // A masked frame with 5 payload bytes gives 2 + 4 + 5 = 11, which is where the next frame
  // starts.
  return std::pair{std::move(frame), at + length};
}

// The length takes the shortest of three forms: 125 bytes fit in the second byte, 126 bytes need
// the 2-byte form (126, 0, 126), and 65536 bytes the 8-byte one.
std::string server_frame(unsigned opcode, std::string_view payload) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  if (payload.size() <= 125) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  out += payload;
  return out;
}

std::string relay_frame(std::uint16_t port, std::string_view datagram) {
  std::string payload{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  payload += datagram;
  return server_frame(0x2, payload);
}

std::optional<std::pair<std::uint16_t, std::string>> split_relay_frame(std::string_view payload) {
  if (payload.size() < 2) return std::nullopt;
  // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended into the other
  // half: 0x9C 0x40 gives 40000.
  const auto port = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                               static_cast<unsigned char>(payload[1]));
  return std::pair{port, std::string(payload.substr(2))};
}

RawBridge::RawBridge() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port; getsockname below writes it back into
  // address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error(std::string("raw bridge: cannot listen on 127.0.0.1: ") + std::strerror(errno));
  port_ = ntohs(address.sin_port);
}

RawBridge::~RawBridge() {
  for (int fd : {listen_fd_, fd_})
    if (fd >= 0) ::close(fd);
}

bool RawBridge::accept(std::chrono::milliseconds timeout) {
  // One deadline covers both the wait for a connection and the whole request head.
  const auto deadline = Clock::now() + timeout;
  if (!wait_for(listen_fd_, POLLIN, deadline)) return false;
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  fd_ = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &from_size, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) != nullptr) peer_ip_ = text;
  for (;;) {
    const auto end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      head_ = buffer_.substr(0, end + 4);
      key_ = request_key(std::string_view(buffer_).substr(0, end + 2));
      consumed_ = end + 4;
      return true;
    }
    if (!fill(deadline)) return false;
  }
}

bool RawBridge::accept_connection(std::chrono::milliseconds timeout) {
  if (!wait_for(listen_fd_, POLLIN, Clock::now() + timeout)) return false;
  fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return fd_ >= 0;
}

std::optional<std::string> RawBridge::read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (buffer_.size() - consumed_ < n) {
    if (!fill(deadline)) return std::nullopt;
  }
  // Cut out only after the loop, as fill() may have moved consumed_. On a timeout nothing is
  // consumed, and the bytes that did come stay for the next call.
  std::string bytes = buffer_.substr(consumed_, n);
  consumed_ += n;
  return bytes;
}

bool RawBridge::open() {
  return send(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      tandrel::ws::test::expected_accept(key_) + "\r\n\r\n");
}

bool RawBridge::answer_hello(std::chrono::milliseconds timeout) {
  auto hello = read_frame(timeout);
  return hello && hello->opcode == 0x1 && send(server_frame(0x1, kHelloOk));
}

bool RawBridge::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE, which would
    // end the test process by default.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<ClientFrame> RawBridge::read_frame(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto parsed = parse_client_frame(std::string_view(buffer_).substr(consumed_))) {
      consumed_ += parsed->second;
      return std::move(parsed->first);
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// The socket may take only part of a frame; the caller has to go on from the returned count, or
// the client loses the frame boundaries.
std::optional<std::size_t> RawBridge::send_now(std::string_view bytes) {
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return std::nullopt;
}

void RawBridge::end_writing() { ::shutdown(fd_, SHUT_WR); }

void RawBridge::reset() {
  // Linger switched on with a time of 0 makes close() drop unsent data and send a reset instead of
  // a FIN.
  const linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd_);
  fd_ = -1;
}

bool RawBridge::vanish(std::chrono::milliseconds timeout) {
  // Unacknowledged bytes would be sent again, and each copy that arrived
  // would tell the client that the bridge is still there.
  const auto deadline = Clock::now() + timeout;
  // Starts at 1 so that the queue is asked at least once; SIOCOUTQ then gives the bytes not yet
  // acknowledged.
  for (int unacknowledged = 1; unacknowledged > 0;) {
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 || Clock::now() > deadline) return false;
    if (unacknowledged > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A filter that returns 0 keeps no byte of a segment, so the kernel discards it whole.
  sock_filter drop_all = BPF_STMT(BPF_RET | BPF_K, 0);
  const sock_fprog program{1, &drop_all};
  return ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// True means "look at the buffer again", not that bytes came: an interrupted or empty recv also
// gives true, and the caller's loop comes back with the same deadline. False means a timeout, a
// failure or the client's end of stream.
bool RawBridge::fill(Clock::time_point deadline) {
  if (fd_ < 0 || !wait_for(fd_, POLLIN, deadline)) return false;
  // Parsed bytes are dropped in large steps, so that a long drain stays linear.
  if (consumed_ > (1u << 20)) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace wsshim_e2e

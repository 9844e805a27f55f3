#pragma once
// The bridge as every test plays it: one listening socket on loopback, one
// connection, over ws:// or wss:// (a certificate in the config turns TLS
// on; only the byte pipe underneath differs). The test says what the bridge
// sends, whole or dripped, as bytes or frames or TLS records, held or
// released when the test says; what the client sent is kept for the test
// to read. Every wait ends at a timeout and at stop(), so a misbehaving
// client fails the test instead of hanging it.
//
// Two ways to drive it:
//   - step by step from the test thread: accept(), open(), answer_hello(),
//     read_frame(), send(), reset(), ...;
//   - a Script played on a thread of its own while the test thread runs
//     the client:
//       Bridge server;
//       server.play(Script().open(frames).close());
//       ... dial server.url() and talk ...
//       server.finish();                        // joins; then read the record
//       EXPECT_EQ(server.after_head(), ...);

#include "bridge/tls_server.hpp"
#include "bridge/wire.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_bridge {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What is left until `deadline`, never below zero.
inline milliseconds time_left(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

struct BridgeConfig {
  // wss:// with this PEM certificate (or chain) and key; ws:// when empty.
  std::filesystem::path cert;
  std::filesystem::path key;
  // TLS only: the newest version offered (such as TLS1_2_VERSION; 0 for
  // OpenSSL's newest; below 1.2 the old versions are let in), records of at
  // most `max_fragment` plaintext bytes (0: 16 KiB), tickets made longer by
  // `ticket_padding` bytes.
  int max_version = 0;
  std::size_t max_fragment = 0;
  std::size_t ticket_padding = 0;
  // Socket buffers of the bridge's end; 0 leaves the system's.
  int socket_buffer = 0;
  bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
};

class Bridge;

// What the bridge does once a client has connected and, unless
// connection_only(), its TLS handshake and request head are in. Without a
// closing step the bridge then reads until the client closes or the
// deadline passes.
class Script {
 public:
  explicit Script(milliseconds deadline = std::chrono::seconds(10)) : deadline_(deadline) {}

  // The 101 reply, followed in the same write by `then`.
  Script& open(std::string then = {});
  // Writes `bytes`, where every "{accept}" becomes the accept value for the
  // request's key. With `chunk` > 0 they are dripped in writes of that size
  // with `pause` between them.
  Script& send(std::string bytes, std::size_t chunk = 0,
               std::chrono::microseconds pause = std::chrono::microseconds(300));
  // Waits until the client has written `count` bytes after its request
  // head in all, or has closed, or the deadline passed.
  Script& await_bytes(std::size_t count);
  Script& pause(milliseconds duration);
  Script& close_notify();
  // Endings: a FIN, reading on until the client closes too (so that unread
  // bytes never turn the FIN into a reset); a reset; or closing the socket
  // at once.
  Script& close();
  Script& reset();
  Script& hang_up();
  // The script starts at the connection: no TLS handshake, no request head.
  Script& connection_only();

 private:
  friend class Bridge;
  using Step = std::function<bool(Bridge&, Clock::time_point deadline)>;  // false: the connection is gone
  milliseconds deadline_;
  std::vector<Step> steps_;
  bool ends_ = false;
  bool connection_only_ = false;
};

class Bridge {
 public:
  // Listening on loopback on an ephemeral port. Throws std::runtime_error
  // when it cannot, or cannot use the certificate and key.
  explicit Bridge(BridgeConfig config = {});
  ~Bridge();  // stop(), then joins a script
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] bool secure() const { return tls_ != nullptr; }
  // ws:// or wss://HOST:PORT/; HOST defaults to the loopback address.
  [[nodiscard]] std::string url(std::string_view host = {}) const;

  // ---- steps
  // The connection, the TLS handshake when wss://, and the request head.
  bool accept(milliseconds timeout);
  // The connection only, for a peer that speaks no HTTP (or no TLS).
  bool accept_connection(milliseconds timeout);
  // The 101 reply to the head accept() read, and `then` in the same write.
  bool open(std::string_view then = {});
  // Reads the client's hello (a text frame) and accepts it with kHelloOk.
  bool answer_hello(milliseconds timeout);

  // Bytes (plaintext when wss://, sealed in one go), written whole after
  // whatever is held. Over ws://, with nothing held, one thread may send
  // while another reads.
  bool send(std::string_view bytes);
  std::optional<ClientFrame> read_frame(milliseconds timeout);
  // The next `n` bytes from the client, as they come.
  std::optional<std::string> read_bytes(std::size_t n, milliseconds timeout);
  // Reads until the client has sent `count` bytes after its request head,
  // or has closed; false when neither happened in time.
  bool await_bytes(std::size_t count, milliseconds timeout);
  // Reads until the client closes; false when it did not in time.
  bool read_until_closed(milliseconds timeout);
  // ws:// only: writes what the socket takes now, without waiting: the
  // bytes taken (0 when it is full), or nullopt once the connection failed.
  std::optional<std::size_t> send_now(std::string_view bytes);

  // ---- held output: sealed or queued now, written when the test says.
  // Reading (read_frame and the like) also writes held bytes as it waits,
  // so that a client waiting to write before it reads is never deadlocked.
  // `plaintext` in records of at most `per_record` bytes (wss://; 0: one
  // empty record); ws:// holds the bytes as they are.
  bool queue_records(std::string_view plaintext, std::size_t per_record);
  // wss:// only: a KeyUpdate (asking for one back when `requested`), a
  // session ticket, a renegotiation request (TLS 1.2).
  bool queue_key_update(bool requested);
  bool queue_ticket();
  bool queue_renegotiation();
  [[nodiscard]] std::size_t held_records() const;  // whole TLS records held
  [[nodiscard]] std::size_t held_bytes() const { return held_.size(); }
  // Writes the first `records` held records (SIZE_MAX: every held byte).
  bool flush_records(std::size_t records);
  bool flush() { return flush_records(SIZE_MAX); }
  // Writes the held bytes the socket takes now; false once it is full or
  // failed.
  bool flush_now();
  bool close_notify();  // written at once

  // ---- a cut, wss:// only, for a client that must fail wherever the bridge
  // stops: from then on each whole TLS record goes out in a write of its
  // own, the handshake's included, and once `records` of them have been
  // written the bridge ends the connection in place of the next: a FIN,
  // half of that record and then a FIN, or a reset. The write that meets
  // the cut fails, nothing the client sends after it is taken in, and a
  // script that it stops reads on until the client closes. Set before
  // accept() or play().
  enum class Cut { fin, half_record_then_fin, reset };
  void cut_after_records(std::size_t records, Cut ending);
  [[nodiscard]] bool cut_reached() const { return cut_reached_; }

  // ---- endings
  void end_writing();  // a FIN; reading goes on
  void reset();        // SO_LINGER 0, then close
  void hang_up();      // close
  // Goes silent like a host that vanished: once everything it sent has been
  // acknowledged, a socket filter drops each segment from the client on
  // arrival, so that no ACK, FIN or reset ever goes back. Needs no
  // privileges. False if the acknowledgements did not come in time or the
  // filter could not be attached.
  bool vanish(milliseconds timeout);

  // ---- what the client did
  [[nodiscard]] bool accepted() const { return accepted_; }
  [[nodiscard]] const std::string& peer_ip() const { return peer_ip_; }  // "127.0.0.1"
  [[nodiscard]] const std::string& request_head() const { return head_; }
  // Everything the client sent (plaintext when wss://), the head included;
  // once steps have taken more than kKeptWhole bytes, only what they have
  // not taken yet.
  static constexpr std::size_t kKeptWhole = std::size_t{64} << 20;
  [[nodiscard]] const std::string& received() const { return received_; }
  [[nodiscard]] std::string after_head() const { return received_.substr(trimmed_ > 0 ? 0 : head_.size()); }
  // The client closed its side (EOF or close_notify).
  [[nodiscard]] bool client_closed() const { return client_closed_; }
  // wss:// only: the handshake's outcome (OpenSSL's reasons when it
  // failed), the version, the SNI name, what the client has sent.
  [[nodiscard]] bool tls_done() const { return tls_done_; }
  [[nodiscard]] const std::string& tls_error() const;
  [[nodiscard]] int tls_version() const;
  [[nodiscard]] const std::string& server_name() const;
  [[nodiscard]] std::size_t key_updates_received() const;
  // Of those, the ones that came before the client's latest record of data:
  // counted in the stream's order, however late the bridge reads it.
  [[nodiscard]] std::size_t key_updates_before_data() const { return key_updates_before_data_; }
  [[nodiscard]] std::size_t records_received() const;
  // Bytes the client has sent that the bridge has not read from the socket.
  [[nodiscard]] std::size_t unread_by_bridge() const;
  [[nodiscard]] int fd() const { return fd_; }

  // ---- a script on a thread of its own. Read the record once it is done.
  void play(Script script);
  // True once the script has ended, false after `timeout`.
  bool wait_done(milliseconds timeout);
  // Gives up waiting for a client that has not connected, otherwise lets
  // the script run to its end; then joins. Safe to call twice.
  void finish();
  // Ends every wait at once.
  void stop();

 private:
  bool wait_for(int fd, short events, Clock::time_point deadline, bool for_client = false) const;
  bool pull(Clock::time_point deadline);
  bool take_plaintext();
  bool tls_handshake(Clock::time_point deadline);
  bool read_head(Clock::time_point deadline);
  bool write_out(std::string_view bytes, Clock::time_point deadline);
  bool write_all(std::string_view bytes, Clock::time_point deadline);
  bool read_until(const std::function<bool()>& done, Clock::time_point deadline);
  void run(Script script);
  [[nodiscard]] std::size_t unparsed() const { return received_.size() - consumed_; }

  BridgeConfig config_;
  std::unique_ptr<TlsServer> tls_;
  int listen_fd_ = -1;
  int fd_ = -1;
  int stop_fd_ = -1;       // an eventfd: every wait ends once it is written
  int no_client_fd_ = -1;  // an eventfd: the wait for a connection ends
  std::uint16_t port_ = 0;

  std::string held_;      // bytes for the client, not yet written
  std::string received_;  // everything the client sent
  std::size_t consumed_ = 0;  // of received_, taken by the steps
  std::size_t trimmed_ = 0;   // taken and dropped from the front of received_
  std::string head_;
  std::string key_;
  std::string peer_ip_;
  bool accepted_ = false;
  bool client_closed_ = false;
  bool tls_done_ = false;
  std::size_t cut_after_ = SIZE_MAX;  // records written before the cut; SIZE_MAX: none
  Cut cut_ = Cut::fin;
  std::size_t records_written_ = 0;
  bool cut_reached_ = false;
  std::size_t key_updates_before_data_ = 0;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
};

// The descriptor of this process's TCP socket whose peer is on loopback at
// `port`: the client's end of its connection to a bridge (or a peer) that
// listens there, which the client keeps to itself; -1 when there is none.
int client_socket_to(std::uint16_t port);

}  // namespace test_bridge

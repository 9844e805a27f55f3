#pragma once
// A raw TCP peer for fault tests: it accepts one client on 127.0.0.1,
// reads the client's request head, then plays a fixed script of bytes and
// TCP events, and records every byte the client wrote. It runs on a thread
// of its own with blocking sockets; every wait ends at a deadline, so a
// client that misbehaves makes the test fail, never hang.
//
//   ScriptedServer server;                    // listening on an ephemeral port
//   server.reply_101(frame_bytes).close();    // the script
//   server.start();
//   ... dial server.url() and talk ...
//   server.finish();                          // joins; then read the record
//   EXPECT_EQ(server.after_head(), ...);
//
// Without a closing step the server keeps reading until the client closes
// the connection (or the deadline passes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tandrel::ws::test {

class ScriptedServer {
 public:
  explicit ScriptedServer(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  ~ScriptedServer();  // finish()
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:{port}{path}".
  [[nodiscard]] std::string url(std::string_view path = "/") const;

  // ---- the script, played in order once the request head is in
  // Writes `bytes`, where every "{accept}" becomes the accept key for the
  // request's Sec-WebSocket-Key. With `chunk` > 0 the bytes are dripped in
  // writes of that size with `pause` between them.
  ScriptedServer& send(std::string bytes, std::size_t chunk = 0,
                       std::chrono::microseconds pause = std::chrono::microseconds(300));
  // A correct "101 Switching Protocols" reply followed, in the same write,
  // by `then` (frame bytes, say).
  ScriptedServer& reply_101(std::string then = {});
  // Waits until the client has written `count` bytes after its request
  // head in all, or has closed, or the deadline passed.
  ScriptedServer& await_bytes(std::size_t count);
  ScriptedServer& pause(std::chrono::milliseconds duration);
  // Ends the TCP connection with a FIN, then keeps reading until the client
  // closes too (so that unread bytes never turn the FIN into a reset).
  ScriptedServer& close();
  // Ends the TCP connection with a reset (SO_LINGER 0).
  ScriptedServer& reset();

  // Starts the thread: accept, read the head, play the script.
  void start();
  // Gives up waiting for a client that has not connected, otherwise lets
  // the script run to its end; then joins. Safe to call twice.
  void finish();

  // ---- the record (read after finish())
  [[nodiscard]] bool accepted() const { return accepted_; }
  // Everything the client wrote, the request head included.
  [[nodiscard]] const std::string& received() const { return received_; }
  [[nodiscard]] std::string request_head() const;
  [[nodiscard]] std::string after_head() const;
  // The client closed its side (EOF) before the server ended.
  [[nodiscard]] bool client_closed() const { return client_closed_; }

 private:
  using Step = std::function<bool(ScriptedServer&)>;  // false: the connection is gone

  void run();
  bool wait_readable(int fd, std::chrono::steady_clock::time_point until);
  // Reads what is there; false once the client closed or the read failed.
  bool read_available();
  bool read_until(const std::function<bool()>& done);
  bool write_all(std::string_view bytes);
  [[nodiscard]] std::size_t head_length() const;

  std::chrono::milliseconds deadline_;
  std::chrono::steady_clock::time_point until_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<Step> steps_;
  bool closes_ = false;
  std::thread thread_;

  bool accepted_ = false;
  bool client_closed_ = false;
  std::string received_;
};

// The Sec-WebSocket-Accept value for `key`, computed here on its own.
std::string expected_accept(std::string_view key);

}  // namespace tandrel::ws::test

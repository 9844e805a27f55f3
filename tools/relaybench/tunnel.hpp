#pragma once
// A CONNECT proxy played by the bench, for runs through a proxy
// (RELAYBENCH_PROXY=connect): it answers each CONNECT with 200 and copies
// bytes both ways on its own thread, so that the opening's extra steps and
// the tunnel's cost can be set beside a direct run.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace relaybench {

class ConnectTunnel {
 public:
  static std::expected<std::unique_ptr<ConnectTunnel>, std::string> start();
  ~ConnectTunnel();
  ConnectTunnel(const ConnectTunnel&) = delete;
  ConnectTunnel& operator=(const ConnectTunnel&) = delete;

  // "http://127.0.0.1:PORT", for http_proxy and https_proxy.
  [[nodiscard]] std::string url() const;

 private:
  ConnectTunnel(int listener, std::uint16_t port);
  void serve();
  void carry(int client);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether RELAYBENCH_PROXY asks for runs through the tunnel.
bool proxy_wanted();

}  // namespace relaybench

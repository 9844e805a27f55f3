#pragma once
// What the wss:// tests share: a test CA made for each test, wsshim told to
// trust it through SSL_CERT_FILE (as a user trusts a private CA), and the
// client introduced to a wss:// bridge.

#include "greeted_shim.hpp"
#include "relay_fixture.hpp"
#include "tls_pki.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wsshim_e2e {

struct Pki {
  TempDir dir;
  std::string file(std::string_view name) const { return dir.file(name); }
};

inline std::unique_ptr<Pki> make_pki() {
  auto pki = std::make_unique<Pki>();
  auto made = make_test_pki(pki->dir.file(""));
  if (!made) ADD_FAILURE() << made.error();
  return pki;
}

// An environment variable set in this process for as long as this lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// This process trusts the test CA alone, for the client library run inside
// the test, for as long as this lives.
class TrustCa {
 public:
  explicit TrustCa(const Pki& pki) : file_("SSL_CERT_FILE", pki.file("ca.pem")), dir_("SSL_CERT_DIR", "/nonexistent") {}

 private:
  ScopedEnv file_;
  ScopedEnv dir_;
};

inline ShimOptions tls_options(std::string url, const std::string& trusted) {
  ShimOptions options = shim_options(std::move(url));
  options.env.emplace_back("SSL_CERT_FILE", trusted);
  options.env.emplace_back("SSL_CERT_DIR", "/nonexistent");  // the test CA alone
  return options;
}

// A bridge config with the test CA's certificate for localhost.
inline BridgeConfig bridge_config(const Pki& pki) {
  return {.cert = pki.file("localhost.pem"), .key = pki.file("localhost.key")};
}

// The same with long tickets in small records: one ticket spans several,
// so that a test can hand the shim half of one.
inline BridgeConfig long_ticket_config(const Pki& pki) {
  BridgeConfig config = bridge_config(pki);
  config.max_fragment = 512;
  config.ticket_padding = 3000;
  return config;
}

// The game client's first datagram through the running relay, which tells
// the shim where to send frames.
inline testing::AssertionResult introduce(GameClient& client, Bridge& bridge, const ShimOptions& options) {
  using namespace std::chrono_literals;
  if (!client.send(options.listen_world_port, "hello")) return testing::AssertionFailure() << "cannot send";
  auto frame = bridge.read_frame(5s);
  if (!frame || split_relay_frame(frame->payload) != std::pair(options.ace_world_port, std::string("hello")))
    return testing::AssertionFailure() << "the first datagram did not reach the bridge";
  return testing::AssertionSuccess();
}

// The usual start: wsshim greeted by `bridge`, and the client introduced.
inline testing::AssertionResult start_introduced(Bridge& bridge, const ShimOptions& options,
                                                 std::optional<Child>& shim, GameClient& client) {
  auto started = start_greeted(bridge, options);
  if (!started) return testing::AssertionFailure() << started.error();
  shim.emplace(std::move(*started));
  return introduce(client, bridge, options);
}

}  // namespace wsshim_e2e

#pragma once
// What the wss:// tests share: a test CA made for each test, wsshim told to
// trust it through SSL_CERT_FILE (as a user trusts a private CA), and the
// usual start against a TlsBridge.

#include "relay_fixture.hpp"
#include "tls_bridge.hpp"
#include "tls_pki.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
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

inline ShimOptions tls_options(std::string url, const std::string& trusted) {
  ShimOptions options = shim_options(std::move(url));
  options.env.emplace_back("SSL_CERT_FILE", trusted);
  options.env.emplace_back("SSL_CERT_DIR", "/nonexistent");  // the test CA alone
  return options;
}

// A bridge config with the test CA's certificate for localhost.
inline TlsBridgeConfig bridge_config(const Pki& pki) {
  return {.cert = pki.file("localhost.pem"), .key = pki.file("localhost.key")};
}

// wsshim dialled into `bridge`, which has answered the opening and the hello.
inline std::expected<Child, std::string> start_greeted_tls(TlsBridge& bridge, const ShimOptions& options) {
  using namespace std::chrono_literals;
  auto shim = start_wsshim(options);
  if (!shim) return shim;
  if (!bridge.accept(10s) || !bridge.open() || !bridge.answer_hello(5s))
    return std::unexpected("the opening or the hello failed; shim: " + shim->wait(1s).err);
  if (!shim->wait_for_err("bridge resolved", 5s)) return std::unexpected("not resolved; shim: " + shim->err());
  return shim;
}

}  // namespace wsshim_e2e

#pragma once
// The bridge's TLS side (WSSHIM_TLS builds only): a throwaway CA and a leaf
// certificate for 127.0.0.1 and localhost, made at start-up in the work
// directory, and the server context the bridge wraps its connection in.
// wsshim is told to trust the CA through SSL_CERT_FILE, so it verifies the
// chain and the address as it would against a real bridge.

#include <expected>
#include <memory>
#include <string>

struct ssl_ctx_st;

namespace relaybench {

class TlsServer {
 public:
  // Makes the keys (EC P-256) and certificates, writes the CA's to
  // `work_dir`/ca.pem, and sets up a TLS 1.2+ server context.
  static std::expected<TlsServer, std::string> create(const std::string& work_dir);
  TlsServer(TlsServer&&) noexcept;
  TlsServer& operator=(TlsServer&&) noexcept;
  ~TlsServer();

  [[nodiscard]] ssl_ctx_st* context() const { return ctx_.get(); }
  // The PEM file that wsshim is to trust (its SSL_CERT_FILE).
  [[nodiscard]] const std::string& ca_path() const { return ca_path_; }

 private:
  struct CtxFree {
    void operator()(ssl_ctx_st* ctx) const;
  };
  TlsServer(std::unique_ptr<ssl_ctx_st, CtxFree> ctx, std::string ca_path)
      : ctx_(std::move(ctx)), ca_path_(std::move(ca_path)) {}
  std::unique_ptr<ssl_ctx_st, CtxFree> ctx_;
  std::string ca_path_;
};

}  // namespace relaybench

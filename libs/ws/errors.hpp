#pragma once
// Every error of the WebSocket client: one named kind per violation, its
// display text beside it in errors.cpp.

#include "diag/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tandrel::ws {

enum class Kind {
  normal_close,       // "Connection closed normally"
  use_after_close,    // "Trying to work with closed connection"
  io,                 // "IO error: {}"              cause: the I/O error
  capacity,           // "Space limit exceeded: {}"  cause: the capacity error
  protocol,           // "WebSocket protocol error: {}" cause: the protocol error
  write_buffer_full,  // "Write buffer is full"
  utf8,               // "UTF-8 encoding error"
  attack_attempt,     // "Attack attempt detected"
  url,                // "URL error: {}"             cause: the URL error
  http_status,        // "HTTP error: {}"            no cause
  http_format,        // "HTTP format error: {}"     cause: the HTTP-format error
  tls,                // "TLS error: {}"             cause: what failed (built with WSSHIM_TLS only)
  proxy,              // "{}"                        the proxy error, which names the proxy itself
};

enum class ProtocolError {
  wrong_http_version,          // "HTTP version must be 1.1 or higher"
  missing_connection_upgrade,  // "No \"Connection: upgrade\" header"
  missing_upgrade_websocket,   // "No \"Upgrade: websocket\" header"
  accept_key_mismatch,         // "Key mismatch in \"Sec-WebSocket-Accept\" header"
  server_sent_subprotocol,     // "SubProtocol error: Server sent a subprotocol but none was requested"
  opening_incomplete,          // "Handshake not finished"
  http_parse,                  // "HTTP head parser error: {reason}", cause: the reason
  send_after_closing,          // "Sending after closing is not allowed"
  received_after_closing,      // "Remote sent after having closed"
  reserved_bits,               // "Reserved bits are non-zero"
  masked_frame_from_server,    // "Received a masked frame from server"
  fragmented_control_frame,    // "Fragmented control frame"
  control_frame_too_big,       // "Control frame too big (payload must be 125 bytes or less)"
  unexpected_continue_frame,   // "Continue frame but nothing to continue"
  expected_fragment,           // "While waiting for more fragments received: {TEXT|BINARY}"
  reset_without_closing,       // "Connection reset without closing handshake"
  invalid_opcode,              // "Encountered invalid opcode: {n}"
  invalid_close_sequence,      // "Invalid close sequence"
};

enum class Url {
  no_host_name,        // "No host name in the URL"
  empty_host_name,     // "URL contains empty host name"
  unsupported_scheme,  // "URL scheme not supported"
  tls_not_compiled,    // "TLS support not compiled in"
};

// {0} is the proxy as shown ("http://127.0.0.1:3128", never its user
// information) or, for the first two, the variable that named it; {1} the
// detail.
enum class ProxyError {
  unsupported_scheme,  // "{0}: proxy scheme \"{1}\" not supported (http://, socks5:// and socks5h:// are)"
  invalid_url,         // "{0}: invalid proxy URL: {1}"
  refused,             // "proxy {0} refused CONNECT {1}"          {1}: "host:port: 403 Forbidden"
  reply_incomplete,    // "proxy {0} closed the connection before the end of its reply"
  reply_too_long,      // "proxy {0} sent a reply head longer than {1} bytes"
  too_many_interim,    // "proxy {0} sent more than {1} interim (1xx) replies"
  bad_reply,           // "proxy {0} sent a reply that is not HTTP: {1}"
  bytes_after_reply,   // "proxy {0} sent bytes after its reply, before the bridge could speak"
  not_socks5,          // "proxy {0} does not speak SOCKS5 (version {1} in its reply)"
  no_socks_method,     // "proxy {0} accepts none of the SOCKS5 authentication methods offered ({1})"
  socks_login_failed,  // "proxy {0}: SOCKS5 authentication failed"
  socks_refused,       // "proxy {0} could not connect to {1}"     {1}: "host:port: connection refused by destination host"
  socks_malformed,     // "proxy {0} sent a malformed SOCKS5 reply: {1}"
  bridge_silent,       // "no data from the bridge for {1} through proxy {0} (the bridge or the way beyond the proxy is gone)"
                       // {1}: "30 s"
};

class Error {
 public:
  static Error normal_close();
  static Error use_after_close();
  static Error write_buffer_full();
  static Error utf8();
  static Error attack_attempt();
  // An operating-system error: "{message} (os error {n})".
  static Error io(std::error_code code);
  // An I/O error with a fixed message ("could not resolve to any address",
  // "Connection reset while sending", a failed lookup); `code` says its kind.
  static Error io(std::error_code code, std::string message);
  static Error too_many_headers();
  static Error message_too_long(std::uint64_t size, std::uint64_t max);
  // `detail` fills the kinds that carry one: the parser's reason for
  // http_parse, "TEXT"/"BINARY" for expected_fragment, the opcode's number.
  static Error protocol(ProtocolError which, std::string detail = {});
  static Error url(Url which);
  // "{code} {reason phrase}" or "{code} <unknown status code>".
  static Error http_status(std::uint16_t code);
  // One of the URI parser's reasons ("invalid port", "empty string", ...)
  // or "invalid status code".
  static Error http_format(std::string reason);
  // What failed, e.g. "certificate verify failed", with OpenSSL's reason
  // ("certificate has expired") when there is one.
  static Error tls(std::string what, std::string reason = {});
  static Error proxy(ProxyError which, std::string_view subject, std::string_view detail = {});

  [[nodiscard]] Kind kind() const { return kind_; }
  // Set for Kind::protocol only.
  [[nodiscard]] std::optional<ProtocolError> protocol_kind() const { return protocol_; }
  // Set for Kind::url only.
  [[nodiscard]] std::optional<Url> url_kind() const { return url_; }
  // Set for Kind::io: the system error, or the kind of a fixed-message one.
  [[nodiscard]] std::error_code io_code() const { return io_code_; }

  // The display text, e.g. "WebSocket protocol error: Reserved bits are non-zero".
  [[nodiscard]] std::string text() const;
  // The inner error's text, e.g. "Reserved bits are non-zero"; empty for
  // the kinds without one.
  [[nodiscard]] const std::string& inner() const { return inner_; }
  // The error value for the report: the display text over the inner error
  // (for the kinds that expose it), which keeps its own cause.
  [[nodiscard]] diag::Error to_error() const;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string inner_;
  std::optional<std::string> inner_cause_;  // http_parse: the reason alone
  std::optional<ProtocolError> protocol_;
  std::optional<Url> url_;
  std::error_code io_code_;
};

template <class T>
using Result = std::expected<T, Error>;

// The standard reason phrase of an HTTP status code, or nullptr.
const char* reason_phrase(std::uint16_t code);

}  // namespace tandrel::ws

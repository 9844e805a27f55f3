/*
 * Builds the errors of the WebSocket layer and turns them into text. A factory fixes the kind and,
 * for kinds with details, composes the message right away into inner_, with a deeper reason in
 * inner_cause_ where one exists. Later text() only adds the prefix for the kind, and to_error()
 * turns the same parts into a diag::Error with its chain of causes. The wording comes from the
 * lookup functions, so a new enumerator needs an entry there as well as any special handling in
 * its factory.
 */
#include "ws/errors.hpp"

#include <fmt/format.h>

#include <utility>

namespace tandrel::ws {

namespace {

// The texts that end in ": " are unfinished: protocol() appends its detail to them. A new text of
// that form needs a case in the switch there too, or the detail is dropped.
const char* protocol_text(ProtocolError which) {
  switch (which) {
    case ProtocolError::wrong_http_version: return "HTTP version must be 1.1 or higher";
    case ProtocolError::missing_connection_upgrade: return "No \"Connection: upgrade\" header";
    case ProtocolError::missing_upgrade_websocket: return "No \"Upgrade: websocket\" header";
    case ProtocolError::accept_key_mismatch: return "Key mismatch in \"Sec-WebSocket-Accept\" header";
    case ProtocolError::server_sent_subprotocol:
      return "SubProtocol error: Server sent a subprotocol but none was requested";
    case ProtocolError::opening_incomplete: return "Handshake not finished";
    case ProtocolError::http_parse: return "HTTP head parser error: ";
    case ProtocolError::send_after_closing: return "Sending after closing is not allowed";
    case ProtocolError::received_after_closing: return "Remote sent after having closed";
    case ProtocolError::reserved_bits: return "Reserved bits are non-zero";
    case ProtocolError::masked_frame_from_server: return "Received a masked frame from server";
    case ProtocolError::fragmented_control_frame: return "Fragmented control frame";
    case ProtocolError::control_frame_too_big:
      return "Control frame too big (payload must be 125 bytes or less)";
    case ProtocolError::unexpected_continue_frame: return "Continue frame but nothing to continue";
    case ProtocolError::expected_fragment: return "While waiting for more fragments received: ";
    case ProtocolError::reset_without_closing: return "Connection reset without closing handshake";
    case ProtocolError::invalid_opcode: return "Encountered invalid opcode: ";
    case ProtocolError::invalid_close_sequence: return "Invalid close sequence";
  }
  // Reached only by a value that is no enumerator. An empty string rather than null, because the
  // result is assigned to a std::string.
  return "";
}

// Worded to follow the "URL error: " that text() puts in front, as in "URL error: URL scheme not
// supported".
const char* url_text(Url which) {
  switch (which) {
    case Url::no_host_name: return "No host name in the URL";
    case Url::empty_host_name: return "URL contains empty host name";
    case Url::unsupported_scheme: return "URL scheme not supported";
    case Url::tls_not_compiled: return "TLS support not compiled in";
  }
  return "";
}

// Format patterns for Error::proxy(): {0} is its subject and {1} its detail. The numbers let a
// pattern use them in any order, as bridge_silent does, or leave the detail out. A literal brace
// in a pattern would have to be doubled.
const char* proxy_text(ProxyError which) {
  switch (which) {
    case ProxyError::unsupported_scheme:
      return "{0}: proxy scheme \"{1}\" not supported (http://, socks5:// and socks5h:// are)";
    case ProxyError::invalid_url: return "{0}: invalid proxy URL: {1}";
    case ProxyError::refused: return "proxy {0} refused CONNECT {1}";
    case ProxyError::reply_incomplete: return "proxy {0} closed the connection before the end of its reply";
    case ProxyError::reply_too_long: return "proxy {0} sent a reply head longer than {1} bytes";
    case ProxyError::too_many_interim: return "proxy {0} sent more than {1} interim (1xx) replies";
    case ProxyError::bad_reply: return "proxy {0} sent a reply that is not HTTP: {1}";
    case ProxyError::bytes_after_reply: return "proxy {0} sent bytes after its reply, before the bridge could speak";
    case ProxyError::not_socks5: return "proxy {0} does not speak SOCKS5 (version {1} in its reply)";
    case ProxyError::no_socks_method:
      return "proxy {0} accepts none of the SOCKS5 authentication methods offered ({1})";
    case ProxyError::socks_login_failed: return "proxy {0}: SOCKS5 authentication failed";
    case ProxyError::socks_refused: return "proxy {0} could not connect to {1}";
    case ProxyError::socks_malformed: return "proxy {0} sent a malformed SOCKS5 reply: {1}";
    case ProxyError::bridge_silent:
      return "no data from the bridge for {1} through proxy {0} (the bridge or the way beyond the proxy is gone)";
  }
  return "";
}

}  // namespace

// These five carry no details: text() has a whole sentence for the kind, and to_error() gives them
// no cause.
Error Error::normal_close() { return Error(Kind::normal_close); }
Error Error::use_after_close() { return Error(Kind::use_after_close); }
Error Error::write_buffer_full() { return Error(Kind::write_buffer_full); }
Error Error::utf8() { return Error(Kind::utf8); }
Error Error::attack_attempt() { return Error(Kind::attack_attempt); }

// The message comes from the code itself, for example "Connection refused (os error 111)".
Error Error::io(std::error_code code) { return io(code, diag::os_error_text(code)); }

// For failures that the code's own text would not explain. The code is kept next to the message,
// so callers can still test for it whatever the wording.
Error Error::io(std::error_code code, std::string message) {
  Error e(Kind::io);
  e.io_code_ = code;
  e.inner_ = std::move(message);
  return e;
}

// Shares its kind with message_too_long(), so both read "Space limit exceeded: " first and only
// the text tells them apart.
Error Error::too_many_headers() {
  Error e(Kind::capacity);
  e.inner_ = "Too many headers";
  return e;
}

Error Error::message_too_long(std::uint64_t size, std::uint64_t max) {
  Error e(Kind::capacity);
  // A size of 70 with a maximum of 64 ends up in text() as "Space limit exceeded: Message too
  // long: 70 > 64".
  e.inner_ = fmt::format("Message too long: {} > {}", size, max);
  return e;
}

Error Error::protocol(ProtocolError which, std::string detail) {
  Error e(Kind::protocol);
  e.protocol_ = which;
  e.inner_ = protocol_text(which);
  switch (which) {
    case ProtocolError::http_parse:
      // Appended before the move below, which may leave `detail` empty. With the detail "x" the
      // message is "HTTP head parser error: x" and the deeper cause is "x" alone.
      e.inner_ += detail;
      e.inner_cause_ = std::move(detail);
      break;
    case ProtocolError::expected_fragment:
    case ProtocolError::invalid_opcode:
      // Here the detail only completes the sentence, so it is not recorded as a cause of its own.
      e.inner_ += detail;
      break;
    // The remaining texts are complete as they stand, and a detail passed with them is ignored.
    default:
      break;
  }
  return e;
}

Error Error::url(Url which) {
  Error e(Kind::url);
  e.url_ = which;
  e.inner_ = url_text(which);
  return e;
}

Error Error::http_status(std::uint16_t code) {
  Error e(Kind::http_status);
  const char* phrase = reason_phrase(code);
  // The null check matters because fmt does not accept a null C string. Code 299, which has no
  // phrase, gives "299 <unknown status code>".
  e.inner_ = fmt::format("{} {}", code, phrase != nullptr ? phrase : "<unknown status code>");
  return e;
}

Error Error::http_format(std::string reason) {
  Error e(Kind::http_format);
  e.inner_ = std::move(reason);
  return e;
}

Error Error::tls(std::string what, std::string reason) {
  Error e(Kind::tls);
  e.inner_ = std::move(what);
  // Without a reason there is neither a trailing colon nor a deeper cause. With one, it is
  // appended first and moved afterwards, since the move may empty it.
  if (!reason.empty()) {
    e.inner_ += ": " + reason;
    e.inner_cause_ = std::move(reason);
  }
  return e;
}

Error Error::proxy(ProxyError which, std::string_view subject, std::string_view detail) {
  Error e(Kind::proxy);
  // The pattern is chosen at run time, so fmt cannot check it while compiling, and a malformed one
  // throws when the error is made. The subject "p:3128" and the detail "b:443" with `refused` give
  // "proxy p:3128 refused CONNECT b:443". `which` is not stored and survives only in this wording.
  e.inner_ = fmt::format(fmt::runtime(proxy_text(which)), subject, detail);
  return e;
}

std::string Error::text() const {
  switch (kind_) {
    case Kind::normal_close: return "Connection closed normally";
    case Kind::use_after_close: return "Trying to work with closed connection";
    case Kind::io: return "IO error: " + inner_;
    case Kind::capacity: return "Space limit exceeded: " + inner_;
    case Kind::protocol: return "WebSocket protocol error: " + inner_;
    case Kind::write_buffer_full: return "Write buffer is full";
    case Kind::utf8: return "UTF-8 encoding error";
    case Kind::attack_attempt: return "Attack attempt detected";
    case Kind::url: return "URL error: " + inner_;
    case Kind::http_status: return "HTTP error: " + inner_;
    case Kind::http_format: return "HTTP format error: " + inner_;
    case Kind::tls: return "TLS error: " + inner_;
    // No prefix, because the proxy patterns are whole sentences already.
    case Kind::proxy: return inner_;
  }
  return {};
}

// The chain has up to three levels: text(), then inner_, then inner_cause_. A TLS error made from
// "w" and "r" reads "TLS error: w: r", caused by "w: r", caused by "r". The repetition comes from
// each level being a complete message.
diag::Error Error::to_error() const {
  switch (kind_) {
    case Kind::io:
    case Kind::capacity:
    case Kind::protocol:
    case Kind::url:
    case Kind::http_format:
    case Kind::tls: {
      diag::Error inner = inner_cause_ ? diag::Error(inner_, diag::Error(*inner_cause_))
                                       : diag::Error(inner_);
      return diag::Error(text(), std::move(inner));
    }
    // Either the kind has no inner message or, for http_status and proxy, text() already says it
    // all, so no cause is added.
    default:
      return diag::Error(text());
  }
}

// The IANA HTTP status code registry's phrases. Codes it marks unused
// (306, 418) have none.
const char* reason_phrase(std::uint16_t code) {
  // The phrases are string literals, so the returned pointer stays valid for the whole run of the
  // program.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Covers the gaps, such as 418, as well as numbers outside the range of status codes. Callers
    // have to check for null before using the result as a string.
    default: return nullptr;
  }
}

}  // namespace tandrel::ws

#include "shim/redact.hpp"

#include <algorithm>

namespace tandrel_wsbridge::shim {

namespace {

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text[0])) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string redact_url(std::string_view url) {
  // Past "scheme://" when the text starts with one; otherwise the text may
  // itself begin with user information ("bob:secret@host:9000").
  std::size_t start = 0;
  if (auto sep = url.find("://"); sep != url.npos && is_scheme(url.substr(0, sep))) start = sep + 3;
  // The user information ends at the last '@'. A password or token may
  // hold '/', '?', '#' or '@' unencoded, so no earlier delimiter can be
  // trusted to end it: an '@' in a path, query or fragment masks what comes
  // before it too, which hides more than needed but never a secret.
  auto at = url.rfind('@');
  if (at == url.npos) return std::string(url);
  auto user_info = url.substr(start, at - start);
  auto colon = user_info.find(':');
  std::string out(url.substr(0, start));
  // A user name survives when a colon parts it from a password. Alone, or
  // with an empty password ("TOKEN:", the usual form for an API key), it
  // may be the secret itself.
  if (colon != user_info.npos && colon + 1 < user_info.size()) out.append(user_info.substr(0, colon + 1));
  out += "***";
  out.append(url.substr(at));
  return out;
}

}  // namespace tandrel_wsbridge::shim

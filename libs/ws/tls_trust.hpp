#pragma once
// Whether the trust store that the environment names can be used at all.

#include <string>

namespace tandrel::ws {

// When SSL_CERT_FILE or SSL_CERT_DIR is set and names something that holds
// no certificate OpenSSL can read (missing, unreadable, a directory given
// as the file, no certificate in it), what is wrong, e.g.
// "SSL_CERT_FILE /etc/ca.pem: no certificate could be read"; else empty.
// A user who trusted a private CA that way learns why it was not trusted.
std::string trust_store_problem();

}  // namespace tandrel::ws

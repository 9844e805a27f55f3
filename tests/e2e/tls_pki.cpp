/*
 * Generates a CA and four server certificates in memory and writes each one with its key as a pair
 * of PEM files. The CA comes first, because its certificate and key sign most of the leaves; each
 * leaf then goes through make_key, make_cert and write_pair in turn. Errors travel as text in
 * std::expected: the first failure stops the run and reaches the caller, and pairs already written
 * stay on disk. The OpenSSL objects sit in unique_ptr aliases, which free them on the early
 * returns.
 */
#include "tls_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace wsshim_e2e {

namespace {

// The free function is part of the type, so the deleter has no state and the aliases below can be
// built from a bare pointer.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

constexpr long kDay = 24 * 60 * 60;

// What failed, with OpenSSL's reasons (its error queue, emptied).
std::string failure(const std::string& what) {
  std::string text = what;
  while (const unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += std::string(": ") + reason;
  }
  return text;
}

std::expected<Key, std::string> make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(failure("EC key generation"));
  return key;
}

// Filled by position in make_test_pki, so the order of the fields matters. Negative times lie in
// the past: -kDay is 86400 seconds ago.
struct Profile {
  std::string common_name;
  std::string alt_names;  // subjectAltName; empty for the CA
  long not_before;        // seconds from now
  long not_after;
  bool ca = false;
};

// The certificate for `key` as `profile`, signed by `issuer` (self-signed
// when there is none).
std::expected<Cert, std::string> make_cert(const Profile& profile, EVP_PKEY* key, X509* issuer,
                                           EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(failure("X509_new"));
  X509* x = cert.get();
  // A random serial: a client that caches certificates by issuer and serial
  // must not mix up ones from different runs.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return std::unexpected(failure("serial number"));
  // Clearing the top bit, 0xff to 0x7f for example, leaves at most 127 bits, so the encoded
  // integer needs no extra leading zero byte and stays within 16.
  serial_bytes[0] &= 0x7f;  // positive
  Bignum serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)))
    return std::unexpected(failure("serial number"));
  // Points into the certificate, not at a copy, so the CN added below lands in its subject. The
  // issuer has to be set after that, because a self-signed certificate takes its own finished
  // subject as issuer.
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_set_version(x, X509_VERSION_3) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(x), profile.not_before) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), profile.not_after) ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(profile.common_name.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) != 1 || X509_set_pubkey(x, key) != 1)
    return std::unexpected(failure("certificate fields of " + profile.common_name));

  X509V3_CTX context;
  // The "hash" and "keyid" values below are worked out from these two certificates. The public key
  // must therefore be set by now, and an issuer must already carry a subject key identifier, as
  // the CA does.
  X509V3_set_ctx(&context, issuer ? issuer : x, x, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions;
  if (profile.ca) {
    extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                  {NID_subject_key_identifier, "hash"}};
  } else {
    extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature"},
                  {NID_ext_key_usage, "serverAuth"},
                  {NID_subject_key_identifier, "hash"},
                  {NID_subject_alt_name, profile.alt_names}};
    if (issuer) extensions.emplace_back(NID_authority_key_identifier, "keyid:always");
  }
  for (const auto& [nid, value] : extensions) {
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    // X509_add_ext appends a copy (-1 means at the end), so `extension` still owns and frees the
    // original.
    if (!extension || X509_add_ext(x, extension.get(), -1) != 1)
      return std::unexpected(failure("extension " + value + " of " + profile.common_name));
  }
  // Comes last because the signature covers everything set above; a later change would invalidate
  // it. X509_sign returns the signature's length, and 0 when it fails.
  if (X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    return std::unexpected(failure("signing " + profile.common_name));
  return cert;
}

std::expected<void, std::string> write_pair(const std::filesystem::path& dir, const std::string& stem, X509* cert,
                                            EVP_PKEY* key) {
  const auto cert_path = (dir / (stem + ".pem")).string();
  const auto key_path = (dir / (stem + ".key")).string();
  // Mode "w" empties an existing file, so a second run over the same directory replaces the pair.
  Bio cert_file(BIO_new_file(cert_path.c_str(), "w"));
  if (!cert_file || PEM_write_bio_X509(cert_file.get(), cert) != 1) return std::unexpected(failure(cert_path));
  Bio key_file(BIO_new_file(key_path.c_str(), "w"));
  if (!key_file || PEM_write_bio_PrivateKey(key_file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(failure(key_path));
  return {};
}

}  // namespace

std::expected<void, std::string> make_test_pki(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A directory that already exists is not an error here: create_directories leaves `ec` clear.
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());

  auto ca_key = make_key();
  if (!ca_key) return std::unexpected(ca_key.error());
  // No issuer, so the CA signs itself. Starting a day back keeps it valid for a clock that runs a
  // little behind, and its two years outlast the leaves' one.
  auto ca = make_cert({"wsshim test CA", "", -kDay, 2 * 365 * kDay, true}, ca_key->get(), nullptr, nullptr);
  if (!ca) return std::unexpected(ca.error());
  if (auto written = write_pair(dir, "ca", ca->get(), ca_key->get()); !written) return written;

  const std::string local = "DNS:localhost,IP:127.0.0.1";
  struct Leaf {
    const char* stem;
    Profile profile;
    bool from_ca;
  };
  // The last three each give a client one reason to refuse "localhost": the wrong name, dates that
  // ran from 366 days ago to 1 day ago, or no signature from the CA.
  const Leaf leaves[] = {
      {"localhost", {"localhost", local + ",IP:::1", -kDay, 365 * kDay}, true},
      {"other", {"other.example", "DNS:other.example", -kDay, 365 * kDay}, true},
      {"expired", {"localhost", local, -366 * kDay, -kDay}, true},
      {"self", {"localhost", local, -kDay, 365 * kDay}, false},
  };
  for (const auto& leaf : leaves) {
    // A new key for each leaf, so no key file fits another leaf's certificate.
    auto key = make_key();
    if (!key) return std::unexpected(key.error());
    auto cert = leaf.from_ca ? make_cert(leaf.profile, key->get(), ca->get(), ca_key->get())
                             : make_cert(leaf.profile, key->get(), nullptr, nullptr);
    if (!cert) return std::unexpected(cert.error());
    if (auto written = write_pair(dir, leaf.stem, cert->get(), key->get()); !written) return written;
  }
  return {};
}

}  // namespace wsshim_e2e

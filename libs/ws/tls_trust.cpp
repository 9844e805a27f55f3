/*
 * Checks whether the certificate file and directories named in the environment offer anything
 * OpenSSL could load, and describes those that do not. A file is tried by loading it, a directory
 * only by the names of its entries.
 */
#include "ws/tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <dirent.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace tandrel::ws {

namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// Loads into a throwaway store. The error queue is cleared because entries left by a failed load
// could be mistaken for the failure of a later OpenSSL call on this thread.
bool file_has_certificates(const char* path) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  const bool loaded = store && X509_STORE_load_file(store.get(), path) == 1;
  ERR_clear_error();
  return loaded;
}

// OpenSSL looks certificates up in a directory by their subject's hash:
// "5ed36f99.0" and the like.
bool is_hash_name(std::string_view name) {
  const auto dot = name.find('.');
  // The dot must follow exactly eight characters, and a name of nine has no digit after it:
  // "5ed36f99.0" passes, "5ed36f99." does not.
  if (dot != 8 || name.size() == 9) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool dir_has_certificates(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get()))
    if (is_hash_name(entry->d_name)) return true;
  return false;
}

}  // namespace

std::string trust_store_problem() {
  std::string problems;
  const auto note = [&](const char* env, const char* value) {
    if (!problems.empty()) problems += "; ";
    problems += std::string(env) + " " + value + ": no certificate could be read";
  };
  const char* file_env = X509_get_default_cert_file_env();
  // An unset or empty variable is not a problem.
  if (const char* file = std::getenv(file_env); file != nullptr && *file != '\0' && !file_has_certificates(file))
    note(file_env, file);
  const char* dir_env = X509_get_default_cert_dir_env();
  if (const char* dirs = std::getenv(dir_env); dirs != nullptr && *dirs != '\0') {
    // A list, as OpenSSL reads it: directories separated by ':'.
    std::string_view rest(dirs);
    // One usable directory is enough for the whole list.
    bool any = false;
    while (!rest.empty() && !any) {
      const auto colon = rest.find(':');
      any = dir_has_certificates(std::string(rest.substr(0, colon)));
      // For "/a:/b" the first pass takes "/a" and leaves "/b"; the second finds no colon, takes
      // the rest and ends the loop.
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    if (!any) note(dir_env, dirs);
  }
  return problems;
}

}  // namespace tandrel::ws

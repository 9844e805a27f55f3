#pragma once
// A throwaway PKI for the TLS tests, made in-process with libcrypto so that
// no test depends on the openssl command or on files checked in to expire.
// All keys are EC P-256 (quick to make), written unencrypted as PEM.

#include <expected>
#include <filesystem>
#include <string>

namespace wsshim_e2e {

// Writes into `dir` (made if missing):
//   ca.pem, ca.key              the test CA
//   localhost.pem, .key         DNS:localhost, IP:127.0.0.1, IP:::1; valid from yesterday for a year
//   other.pem, .key             DNS:other.example only
//   expired.pem, .key           DNS:localhost, IP:127.0.0.1; validity ended yesterday
//   self.pem, .key              DNS:localhost, IP:127.0.0.1; self-signed, not from the CA
// Every leaf but self.pem is signed by the CA and is for server
// authentication. Returns what failed, as text.
std::expected<void, std::string> make_test_pki(const std::filesystem::path& dir);

}  // namespace wsshim_e2e

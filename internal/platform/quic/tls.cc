/*
 * Loads a listener's certificate and key into GnuTLS credentials, and brings certificate pins to
 * one comparable form. Normalizing a pin's text and hashing a DER certificate both yield
 * lower-case hex without colons, so plain string equality decides a match. A failed load comes
 * back as an error Result, a failed hash as an empty string.
 */
#include "internal/platform/quic/tls.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <cctype>

namespace qim::platform::quic {

ServerCredentials::~ServerCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<const ServerCredentials>> ServerCredentials::from_pem(
    std::string_view cert_pem, std::string_view key_pem) {
  gnutls_certificate_credentials_t cred = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) return fail(errorf("tls credentials: {}", gnutls_strerror(rc)));
  // Owned from here on, so a failed key load below frees the credentials when `out` goes away.
  auto out = std::make_shared<const ServerCredentials>(cred);
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())),
                   static_cast<unsigned>(cert_pem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                   static_cast<unsigned>(key_pem.size())};
  rc = gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM);
  if (rc < 0) return fail(errorf("tls credentials: {}", gnutls_strerror(rc)));
  return out;
}

std::string normalize_cert_sha256(std::string_view pin) {
  auto blank = [](unsigned char ch) { return std::isspace(ch) != 0; };
  while (!pin.empty() && blank(pin.front())) pin.remove_prefix(1);
  while (!pin.empty() && blank(pin.back())) pin.remove_suffix(1);
  std::string s(pin);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // Must run while the colons are still there, since the pattern includes one: "sha256:ab:cd"
  // becomes "ab:cd", then "abcd".
  for (size_t at; (at = s.find("sha256:")) != std::string::npos;) s.erase(at, 7);
  std::erase(s, ':');
  return s;
}

std::string cert_sha256_hex(const unsigned char* der, size_t len) {
  unsigned char digest[32];
  // An empty result cannot equal a non-empty pin, so a failed hash fails the pin check.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der, len, digest) < 0) return "";
  static const char* hex = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  return out;
}

}  // namespace qim::platform::quic

// TLS settings of QUIC dials and listeners (TLS 1.3 only, GnuTLS).
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace qim::platform::quic {

// A server certificate chain with its private key, ready for TLS sessions.
// Immutable once made; shared by every session of a listener.
class ServerCredentials {
 public:
  // Takes ownership of `cred`.
  explicit ServerCredentials(gnutls_certificate_credentials_t cred) : cred_(cred) {}
  ~ServerCredentials();
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;

  // From a PEM certificate (chain) and PEM private key.
  static Result<std::shared_ptr<const ServerCredentials>> from_pem(std::string_view cert_pem,
                                                                   std::string_view key_pem);

  gnutls_certificate_credentials_t native() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_;
};

// Listener TLS: the certificate and the ALPN protocols offered, in order of
// preference. ALPN is mandatory: a client that offers none of them is refused.
struct ServerTls {
  std::shared_ptr<const ServerCredentials> credentials;
  std::vector<std::string> alpn;
};

// Dial TLS.
struct ClientTls {
  // Protocols offered, kept as given; the dial fails unless the server selects one.
  std::vector<std::string> alpn;
  // Lower-case hex SHA-256 of the peer's leaf certificate DER (see
  // normalize_cert_sha256). When set, only the pin is checked (no chain, name
  // or validity check). When empty, the chain is verified against the system
  // roots and the host name or IP of the dialled address (or server_name).
  std::string pin_sha256;
  // Name sent as SNI and verified when unpinned; empty: the dialled host.
  std::string server_name;
};

// Trims blanks, lower-cases, and deletes every "sha256:" and ":", so
// "SHA256:AB:CD:..." and "abcd..." give the same pin.
std::string normalize_cert_sha256(std::string_view pin);

// Lower-case hex SHA-256 of `der`.
std::string cert_sha256_hex(const unsigned char* der, size_t len);

}  // namespace qim::platform::quic

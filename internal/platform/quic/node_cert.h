// The node's self-signed fabric certificate.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/quic/tls.h"

namespace qim::platform::quic {

// A freshly made certificate, kept only in memory.
struct NodeCertificate {
  std::vector<unsigned char> der;  // the certificate's DER encoding
  std::string sha256;              // lower-case hex SHA-256 of `der` (what peers pin)
  std::shared_ptr<const ServerCredentials> credentials;  // certificate + private key
};

// Makes an RSA-2048 key and a self-signed X.509 v3 certificate:
// subject and issuer CN = trimmed `node_id` ("qim-fabric-node" when blank);
// serial = creation time in ns since 1970; valid from creation - 1 minute to
// creation + 24 hours; key usage digital signature + key encipherment; extended
// key usage server authentication; no basic constraints; DNS names the CN and
// "localhost". Errors are GnuTLS failures of key generation or signing.
Result<NodeCertificate> make_node_certificate(std::string_view node_id);

// Listener TLS settings holding `cert` and the ALPN list.
ServerTls node_server_tls(const NodeCertificate& cert, std::vector<std::string> alpn);

}  // namespace qim::platform::quic

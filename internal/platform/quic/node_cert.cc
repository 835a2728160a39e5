/*
 * Builds a short-lived self-signed TLS server identity in memory. One pass generates a key, fills
 * in a certificate, signs it, exports and hashes the DER, then loads the pair into GnuTLS
 * credentials. The order matters: signing must come after each field is set, and the hash must
 * cover the signed bytes. The result can then be combined with an ALPN list to configure a
 * listener. A failing GnuTLS step ends the pass with an error naming that step.
 */
#include "internal/platform/quic/node_cert.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <chrono>

namespace qim::platform::quic {

namespace {

std::string trim(std::string_view s) {
  auto blank = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Error gnutls_error(const char* what, int rc) {
  return errorf("node certificate: {}: {}", what, gnutls_strerror(rc));
}

}  // namespace

Result<NodeCertificate> make_node_certificate(std::string_view node_id) {
  std::string cn = trim(node_id);
  // An empty name would leave the CN and the first DNS name blank, so "   " trims to "" and takes
  // the fallback.
  if (cn.empty()) cn = "qim-fabric-node";

  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Holds references, not copies, so it sees the handles the init calls store later. A handle
  // still null on an early return is skipped.
  struct Cleanup {
    gnutls_x509_privkey_t& key;
    gnutls_x509_crt_t& crt;
    ~Cleanup() {
      if (crt) gnutls_x509_crt_deinit(crt);
      if (key) gnutls_x509_privkey_deinit(key);
    }
  } cleanup{key, crt};

  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return fail(gnutls_error("key", rc));
  rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, 2048, 0);
  if (rc < 0) return fail(gnutls_error("generate key", rc));
  rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return fail(gnutls_error("certificate", rc));

  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Serial: the creation time in ns, big-endian, with a leading zero byte when
  // the top bit is set so the DER integer stays positive.
  unsigned char serial[9];
  size_t serial_len = 0;
  {
    unsigned char be[8];
    auto v = static_cast<uint64_t>(ns);
    for (int i = 7; i >= 0; --i, v >>= 8) be[i] = static_cast<unsigned char>(v & 0xff);
    // Stopping at 7 keeps at least one byte, so zero still encodes as 00. For example, v = 0x80
    // gives skip = 7 and the serial 00 80; eight bytes plus the sign byte is the most the array
    // must hold.
    size_t skip = 0;
    while (skip < 7 && be[skip] == 0) ++skip;
    if (be[skip] & 0x80) serial[serial_len++] = 0;
    for (size_t i = skip; i < 8; ++i) serial[serial_len++] = be[i];
  }
  time_t t = std::chrono::system_clock::to_time_t(now);

  // The chain stops at the first failure, leaving its code in rc. Backdating by 60 seconds
  // tolerates a peer whose clock runs slightly behind.
  if ((rc = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(crt, serial, serial_len)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt, t - 60)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt, t + 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) < 0 ||
      (rc = gnutls_x509_crt_set_key(crt, key)) < 0 ||
      (rc = gnutls_x509_crt_set_key_usage(
           crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT)) < 0 ||
      (rc = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0 ||
      (rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, cn.data(),
                                                 static_cast<unsigned>(cn.size()),
                                                 GNUTLS_FSAN_APPEND)) < 0 ||
      (rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                                 GNUTLS_FSAN_APPEND)) < 0) {
    return fail(gnutls_error("fill certificate", rc));
  }
  // The certificate is passed as its own issuer, so the issuer name comes from the subject set
  // above.
  rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return fail(gnutls_error("sign certificate", rc));

  gnutls_datum_t der{};
  rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  if (rc < 0) return fail(gnutls_error("export certificate", rc));
  NodeCertificate out;
  // GnuTLS allocated this buffer, so the bytes are copied out before gnutls_free releases it.
  out.der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);
  out.sha256 = cert_sha256_hex(out.der.data(), out.der.size());

  gnutls_certificate_credentials_t cred = nullptr;
  rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) return fail(gnutls_error("credentials", rc));
  out.credentials = std::make_shared<const ServerCredentials>(cred);
  // GnuTLS keeps its own copy of the pair, so Cleanup can release crt and key on return.
  rc = gnutls_certificate_set_x509_key(cred, &crt, 1, key);
  if (rc < 0) return fail(gnutls_error("credentials", rc));
  return out;
}

ServerTls node_server_tls(const NodeCertificate& cert, std::vector<std::string> alpn) {
  // Shares ownership of the credentials, so the settings remain usable after `cert` is destroyed.
  return ServerTls{cert.credentials, std::move(alpn)};
}

}  // namespace qim::platform::quic

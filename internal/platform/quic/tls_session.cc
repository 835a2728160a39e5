// GnuTLS sessions of QUIC connections: TLS 1.3 only, ALPN mandatory, and the
// peer-certificate check (pin or chain) run from the verify callback so the
// dial can report why the handshake failed.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <mutex>

#include "internal/platform/quic/core.h"

namespace qim::platform::quic::detail {

namespace {

// QUIC carries TLS 1.3 only, without middlebox compatibility mode, with the
// AEADs QUIC defines.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Lets ngtcp2's GnuTLS callbacks get from a session to its connection; common_setup puts the
// ConnCore into user_data.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

// Process-wide client credentials: one without trust anchors (pinned dials),
// one with the system roots (unpinned dials). Read-only once made.
gnutls_certificate_credentials_t client_creds(bool system_roots) {
  static std::once_flag once;
  static gnutls_certificate_credentials_t empty = nullptr, roots = nullptr;
  // Concurrent first dials wait here until both are built, so the system roots are loaded once per
  // process, not once per dial.
  std::call_once(once, [] {
    gnutls_certificate_allocate_credentials(&empty);
    gnutls_certificate_allocate_credentials(&roots);
    gnutls_certificate_set_x509_system_trust(roots);
  });
  return system_roots ? roots : empty;
}

// Runs inside the client handshake: 0 accepts the peer, an error aborts. Each refusal first
// records its cause in the ConnCore, because GnuTLS passes on only a generic certificate error;
// tls_failure_text turns the record into text. A pin, when set, decides alone and returns before
// the chain check.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnCore*>(ref->user_data);
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!c->pin.empty()) {
    if (certs == nullptr || n == 0) {
      c->verify_missing_cert = true;
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // Entry 0 is the peer's own certificate. The comparison is exact, so the pin must already be
    // normalized: "AB:CD..." would not match "abcd...".
    if (cert_sha256_hex(certs[0].data, certs[0].size) != c->pin) {
      c->verify_failed_pin = true;
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
  }
  if (certs == nullptr || n == 0) {
    c->verify_missing_cert = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Chain against the system roots, the dialled name or IP, server auth purpose.
  gnutls_typed_vdata_st data[2];
  unsigned elements = 0;
  unsigned char ip[16];
  if (inet_pton(AF_INET, c->verify_name.c_str(), ip) == 1) {
    data[elements++] = {GNUTLS_DT_IP_ADDRESS, ip, 4};
  } else if (inet_pton(AF_INET6, c->verify_name.c_str(), ip) == 1) {
    data[elements++] = {GNUTLS_DT_IP_ADDRESS, ip, 16};
  } else {
    data[elements++] = {GNUTLS_DT_DNS_HOSTNAME,
                        reinterpret_cast<unsigned char*>(const_cast<char*>(c->verify_name.c_str())),
                        0};
  }
  // Refuses a certificate whose extended key usage rules out server authentication, even if its
  // chain and name are right.
  data[elements++] = {GNUTLS_DT_KEY_PURPOSE_OID,
                      reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)),
                      0};
  unsigned status = 0;
  int rc = gnutls_certificate_verify_peers(session, data, elements, &status);
  // A negative rc means the check itself could not be completed; a certificate that was checked
  // and rejected gives rc 0 with bits set in `status`.
  if (rc < 0) {
    c->verify_failure = fmt::format("certificate verification failed: {}", gnutls_strerror(rc));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (status != 0) {
    gnutls_datum_t out{};
    std::string text = "certificate not trusted";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      // GnuTLS allocated this text, so it is copied before being freed.
      text.assign(reinterpret_cast<char*>(out.data), out.size);
      gnutls_free(out.data);
    }
    c->verify_failure = "certificate verification failed: " + text;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// Last step of both setups. Needs `c.tls` initialized and `c.conn` already created. The session
// keeps pointers into `c`, so the ConnCore must stay at one address while the session is in use.
Status common_setup(ConnCore& c, const std::vector<std::string>& alpn, unsigned alpn_flags) {
  // Parsed on first use and then shared by the sessions of both roles; a failed parse stays null,
  // so every later setup fails too.
  static gnutls_priority_t prio = [] {
    gnutls_priority_t p = nullptr;
    gnutls_priority_init2(&p, kPriority, nullptr, 0);
    return p;
  }();
  if (prio == nullptr) return fail("tls: priority setup failed");
  int rc = gnutls_priority_set(c.tls, prio);
  if (rc < 0) return fail(errorf("tls: {}", gnutls_strerror(rc)));
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  // verify_peer and get_conn both find the connection through this pointer, so it must be set
  // before the handshake starts.
  gnutls_session_set_ptr(c.tls, &c.ref);
  // These entries only point into the strings of `alpn`, which outlive the call below.
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : alpn)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                      static_cast<unsigned>(p.size())});
  if (!protos.empty()) {
    rc = gnutls_alpn_set_protocols(c.tls, protos.data(), static_cast<unsigned>(protos.size()),
                                   alpn_flags);
    if (rc < 0) return fail(errorf("tls alpn: {}", gnutls_strerror(rc)));
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return ok();
}

}  // namespace

Status setup_server_tls(ConnCore& c, const ServerTls& tls) {
  // QUIC does not use TLS's EndOfEarlyData message, hence the flag here and on the client. Session
  // tickets are not sent automatically either.
  int rc =
      gnutls_init(&c.tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET);
  if (rc < 0) return fail(errorf("tls: {}", gnutls_strerror(rc)));
  if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0)
    return fail("tls: quic setup failed");
  // GnuTLS keeps the pointer rather than a copy, so the credentials must outlive the session.
  rc = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, tls.credentials->native());
  if (rc < 0) return fail(errorf("tls: {}", gnutls_strerror(rc)));
  // The server's order wins: with "a", "b" here and a client offering "b", "a", the result is "a".
  return common_setup(c, tls.alpn, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
}

Status setup_client_tls(ConnCore& c, const ClientTls& tls, const std::string& host) {
  int rc = gnutls_init(&c.tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return fail(errorf("tls: {}", gnutls_strerror(rc)));
  if (ngtcp2_crypto_gnutls_configure_client_session(c.tls) != 0)
    return fail("tls: quic setup failed");
  // Kept in the ConnCore because verify_peer runs later, during the handshake, and sees only the
  // session.
  c.pin = tls.pin_sha256;
  c.verify_name = tls.server_name.empty() ? host : tls.server_name;
  // No pin selects the credentials with the system roots; a pinned dial needs no trust anchors.
  rc = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, client_creds(c.pin.empty()));
  if (rc < 0) return fail(errorf("tls: {}", gnutls_strerror(rc)));
  gnutls_session_set_verify_function(c.tls, verify_peer);
  unsigned char ip[16];
  // The same literal test as in verify_peer, so a name sent as SNI is also the one verified as a
  // DNS name.
  bool literal = inet_pton(AF_INET, c.verify_name.c_str(), ip) == 1 ||
                 inet_pton(AF_INET6, c.verify_name.c_str(), ip) == 1;
  if (!literal && !c.verify_name.empty())  // SNI carries names only
    gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, c.verify_name.data(), c.verify_name.size());
  return common_setup(c, tls.alpn, GNUTLS_ALPN_MANDATORY);
}

// Gives the recorded cause of a failed handshake, certificate problems before ALPN. An empty
// string means none of these causes was recorded.
std::string tls_failure_text(ConnCore& c) {
  if (c.verify_missing_cert) return ErrPeerCertMissing.message();
  if (c.verify_failed_pin) return ErrPeerCertMismatch.message();
  if (!c.verify_failure.empty()) return c.verify_failure;
  if (c.alpn_failed) return "no application protocol negotiated";
  return "";
}

}  // namespace qim::platform::quic::detail

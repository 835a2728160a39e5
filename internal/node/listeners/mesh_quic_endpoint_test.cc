/*
 * Exercises the endpoint over real loopback connections as well as its certificate, logging and
 * error-text helpers. Most endpoints are started on port 0, and the tests then dial the effective
 * address they report, pinning the fingerprint returned by the same start. The certificate is also
 * parsed directly with GnuTLS, so its fields are checked independently of the code that made it.
 * Log lines are compared through a stderr capture, which has to exist before the call that writes
 * them.
 */
#include "internal/node/listeners/mesh_quic_endpoint.h"

#include <gmock/gmock.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/quic_stream_io.h"
#include "internal/fabricproto/frame.h"
#include "internal/meshproto/envelope_test_util.h"
#include "internal/node/spine/log_capture_test_util.h"
#include "internal/platform/quic/errors.h"
#include "internal/platform/quic/quic.h"

namespace qim::node_agent {
namespace {

namespace quic = platform::quic;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Callers mostly pass port 0, so the system picks a free port and tests do not collide on a fixed
// one.
config::Config quicConfig(std::string addr) {
  config::Config cfg;
  cfg.MeshQUICFabricEnabled = true;
  cfg.MeshQUICFabricListenAddr = std::move(addr);
  return cfg;
}

// The cluster id is fixed because the expected start line in the log spells it out.
state::Identity identity(std::string node_id) {
  state::Identity id;
  id.NodeID = std::move(node_id);
  id.ClusterID = "cluster-1";
  return id;
}

// The certificate the endpoint's TLS settings present, parsed by GnuTLS.
class ParsedCertificate {
 public:
  // Uses EXPECT because gtest's fatal ASSERT macros return from the function, which a constructor
  // does not permit. The two zeros select the first certificate of the first key pair.
  explicit ParsedCertificate(const quic::ServerTls& tls) {
    gnutls_datum_t der{};
    EXPECT_EQ(gnutls_certificate_get_crt_raw(tls.credentials->native(), 0, 0, &der), 0);
    der_.assign(der.data, der.data + der.size);  // owned by the credentials
    EXPECT_EQ(gnutls_x509_crt_init(&crt_), 0);
    EXPECT_EQ(gnutls_x509_crt_import(crt_, &der, GNUTLS_X509_FMT_DER), 0);
  }
  ~ParsedCertificate() { gnutls_x509_crt_deinit(crt_); }

  // Hashes the DER bytes taken from the credentials, so comparing the result with CertSHA256
  // proves that the advertised pin belongs to the certificate actually presented.
  std::string sha256() const { return quic::cert_sha256_hex(der_.data(), der_.size()); }
  std::string commonName() const {
    char buf[256];
    // Goes in as the buffer's capacity and comes back as the name's length, so the string is built
    // from pointer and length.
    size_t n = sizeof buf;
    if (gnutls_x509_crt_get_dn_by_oid(crt_, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &n) < 0)
      return "";
    return std::string(buf, n);
  }
  std::vector<std::string> dnsNames() const {
    std::vector<std::string> out;
    // The loop has no bound of its own: GnuTLS returns a negative code once the index passes the
    // last name. Names of other types are skipped but still advance the index.
    for (unsigned i = 0;; ++i) {
      char buf[256];
      size_t n = sizeof buf;
      int type = gnutls_x509_crt_get_subject_alt_name(crt_, i, buf, &n, nullptr);
      if (type < 0) break;
      if (type == GNUTLS_SAN_DNSNAME) out.emplace_back(buf, n);
    }
    return out;
  }
  time_t notBefore() const { return gnutls_x509_crt_get_activation_time(crt_); }
  time_t notAfter() const { return gnutls_x509_crt_get_expiration_time(crt_); }
  // Returns the GnuTLS status, not the CA flag, because the test wants to see that the extension
  // is absent, which shows as a negative code.
  int basicConstraints() const {
    unsigned critical = 0, ca = 0;
    int path = 0;
    return gnutls_x509_crt_get_basic_constraints(crt_, &critical, &ca, &path);
  }
  bool selfSigned() const { return gnutls_x509_crt_check_issuer(crt_, crt_) == 1; }

 private:
  std::vector<unsigned char> der_;
  gnutls_x509_crt_t crt_ = nullptr;
};

// Dials with the fabric ALPN and the given fingerprint, leaving the server name empty. The
// ten-second limit keeps a handshake that never completes from hanging the test.
Result<quic::Connection> dialPinned(quic::Endpoint& client, const std::string& addr,
                                    const std::string& pin) {
  auto [ctx, cancel] = with_timeout(Context::background(), 10s);
  return client.dial(
      ctx, addr,
      quic::ClientTls{.alpn = {mesh::FabricQUICALPN}, .pin_sha256 = pin, .server_name = {}});
}

TEST(QUICFabricTLSConfig, CertificateIsTheNodesOwnShortLivedServerCertificate) {
  struct Case {
    std::string name, node_id, common_name;
  };
  for (const Case& c :
       {Case{"node id", "node-a", "node-a"}, Case{"node id with blanks", "  node-a \t", "node-a"},
        Case{"no node id", "", "qim-fabric-node"},
        Case{"blank node id", "   ", "qim-fabric-node"}}) {
    SCOPED_TRACE(c.name);
    // The clock is read on both sides of the call, since the exact second of creation is unknown;
    // the start of validity must lie between the two readings, each less 60 seconds.
    time_t before = std::time(nullptr);
    auto tls = quicFabricTLSConfig(identity(c.node_id));
    time_t after = std::time(nullptr);
    ASSERT_TRUE(tls.has_value()) << tls.error().message();
    // The protocol name is written out instead of using the constant, so a change to the constant
    // fails here.
    EXPECT_THAT(tls->TLS.alpn, ElementsAre("qim-fabric-data-session-v1"));
    ParsedCertificate cert(tls->TLS);
    EXPECT_EQ(cert.sha256(), tls->CertSHA256);
    // SHA-256 gives 32 bytes, hence 64 hex digits.
    EXPECT_EQ(tls->CertSHA256.size(), 64u);
    EXPECT_EQ(cert.commonName(), c.common_name);
    EXPECT_THAT(cert.dnsNames(), ElementsAre(c.common_name, "localhost"));
    EXPECT_GE(cert.notBefore(), before - 60);
    EXPECT_LE(cert.notBefore(), after - 60);
    // Created at second 1,000,000, a certificate runs from 999,940 to 1,086,400, a span of 86,460
    // seconds: 24 hours plus the minute of backdating.
    EXPECT_EQ(cert.notAfter() - cert.notBefore(), 24 * 3600 + 60);
    EXPECT_EQ(cert.basicConstraints(), GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
    EXPECT_TRUE(cert.selfSigned());
  }
}

TEST(StartQUICFabricEndpoint, PinningPeerConnectsWithTheFabricALPNAndAWrongPinFails) {
  testutil::StderrCapture log;
  auto ep = startQUICFabricEndpoint(Context::background(), quicConfig("127.0.0.1:0"),
                                    identity("node-a"), {}, {});
  ASSERT_TRUE(ep.has_value()) << ep.error().message();
  ASSERT_TRUE(ep->Server);
  EXPECT_THAT(ep->EffectiveAddr, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(ep->EffectiveAddr, "127.0.0.1:0");
  EXPECT_THAT(log.linesStartingWith("quic fabric endpoint enabled:"),
              ElementsAre("quic fabric endpoint enabled: listen_addr=127.0.0.1:0 effective_addr=" +
                          ep->EffectiveAddr + " node_id=node-a cluster_id=cluster-1"));

  auto client = quic::Endpoint::client();
  ASSERT_TRUE(client.has_value());
  auto conn = dialPinned(*client, ep->EffectiveAddr, ep->CertSHA256);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(conn->alpn(), "qim-fabric-data-session-v1");
  conn->close(0, "done");

  std::string wrong = ep->CertSHA256;
  // Changes one digit to a different one, '0' to '1' and anything else to '0', so the pin stays
  // well-formed with 64 hex digits but can never match.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  auto refused = dialPinned(*client, ep->EffectiveAddr, wrong);
  ASSERT_FALSE(refused.has_value());
  // Checks the kind of error, so a timeout or a refused connection would not pass for a pin
  // mismatch.
  EXPECT_TRUE(is(refused.error(), quic::ErrPeerCertMismatch)) << refused.error().message();
  ep->Server->Close();
}

// Both starts use the same node id and settings, so differing fingerprints can come only from a
// new certificate per start. Each endpoint is then dialled with its own pin and with the other's.
TEST(StartQUICFabricEndpoint, EveryStartMakesANewCertificateThatItsPeersPin) {
  auto first = startQUICFabricEndpoint(Context::background(), quicConfig("127.0.0.1:0"),
                                       identity("node-a"), {}, {});
  auto second = startQUICFabricEndpoint(Context::background(), quicConfig("127.0.0.1:0"),
                                        identity("node-a"), {}, {});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->CertSHA256, second->CertSHA256);
  auto client = quic::Endpoint::client();
  ASSERT_TRUE(client.has_value());
  for (auto* ep : {&*first, &*second}) {
    auto conn = dialPinned(*client, ep->EffectiveAddr, ep->CertSHA256);
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    // The other start's pin does not fit this endpoint.
    auto* other = ep == &*first ? &*second : &*first;
    EXPECT_FALSE(dialPinned(*client, ep->EffectiveAddr, other->CertSHA256).has_value());
  }
}

TEST(StartQUICFabricEndpoint, OffBlankAndTakenAddresses) {
  // Stays alive to the end of the test, because the last part needs its port to be occupied.
  auto running = startQUICFabricEndpoint(Context::background(), quicConfig("127.0.0.1:0"),
                                         identity("node-a"), {}, {});
  ASSERT_TRUE(running.has_value());

  // The address is valid here, so the switch alone accounts for the empty endpoint.
  config::Config off = quicConfig("127.0.0.1:0");
  off.MeshQUICFabricEnabled = false;
  auto none = startQUICFabricEndpoint(Context::background(), off, identity("node-a"), {}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Server);
  EXPECT_EQ(none->EffectiveAddr, "");
  EXPECT_EQ(none->CertSHA256, "");

  for (std::string blank : {"", "   ", "\t \n"}) {
    testutil::StderrCapture log;
    auto err = startQUICFabricEndpoint(Context::background(), quicConfig(blank), identity("node-a"),
                                       {}, {});
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message(), "quic fabric enabled but listen addr is empty");
    // An empty capture shows that the refusal came before the start line would be logged.
    EXPECT_EQ(log.text(), "");
  }

  // The effective address carries the port already chosen, so this second bind asks for exactly
  // the one in use; the configured port 0 would simply get another.
  auto taken = startQUICFabricEndpoint(Context::background(), quicConfig(running->EffectiveAddr),
                                       identity("node-a"), {}, {});
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error().message(), HasSubstr("address already in use"));
  EXPECT_TRUE(isAddressInUse(taken.error()));
}

TEST(StartQUICFabricEndpoint, ForwardRequestsReachTheGivenHandler) {
  // Atomic because the handler may run on a thread other than the test's.
  std::atomic<int> calls{0};
  auto ep = startQUICFabricEndpoint(
      Context::background(), quicConfig("127.0.0.1:0"), identity("node-b"),
      [&](const Context&,
          const mesh::ProductionEnvelope& env) -> Result<mesh::ProductionForwardResult> {
        ++calls;
        // Echoes the envelope's ids and accepts, giving the reply a field the client can look for.
        return mesh::ProductionForwardResult{
            .Accepted = true, .MessageID = env.MessageID, .RouteID = env.RouteID};
      },
      {});
  ASSERT_TRUE(ep.has_value());
  auto client = quic::Endpoint::client();
  ASSERT_TRUE(client.has_value());
  auto conn = dialPinned(*client, ep->EffectiveAddr, ep->CertSHA256);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto [ctx, cancel] = with_timeout(Context::background(), 10s);
  auto stream = conn->open_stream(ctx);
  ASSERT_TRUE(stream.has_value());
  // Without a deadline, a server that never replies would leave ReadFrame waiting.
  stream->set_read_deadline(quic::Clock::now() + 10s);
  std::string body = json::marshal(mesh::testing::validEnvelope("{}")).value();
  mesh::QUICStreamIO io(*stream);
  ASSERT_TRUE(fabricproto::WriteFrame(
                  io, fabricproto::Frame{.Type = fabricproto::FrameData,
                                         .TrafficClass = fabricproto::TrafficClassControl,
                                         .StreamID = mesh::ProductionForwardQUICStreamID,
                                         .Sequence = 7,
                                         .Payload = {body.begin(), body.end()}})
                  .has_value());
  auto reply = fabricproto::ReadFrame(io, 0);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_THAT(std::string(reply->Payload.begin(), reply->Payload.end()),
              HasSubstr(R"("accepted":true)"));
  // Read after the reply has arrived, by which time the handler has counted the call; a second
  // delivery of the same frame would show as 2.
  EXPECT_EQ(calls.load(), 1);
}

TEST(IsAddressInUse, Texts) {
  struct Case {
    std::optional<Error> err;
    bool want;
  };
  for (const Case& c : {
           // Covers no error at all as well as, in the last case, an error with empty text; both
           // must give false.
           Case{std::nullopt, false},
           Case{Error("listen tcp 127.0.0.1:80: bind: address already in use"), true},
           Case{Error("listen udp :9: bind: Address Already In Use"), true},
           Case{Error("bind: Only one usage of each socket address (protocol/network address/port) "
                      "is normally permitted."),
                true},
           Case{Error("listen tcp 127.0.0.1:80: bind: permission denied"), false},
           Case{Error(""), false},
       }) {
    // The message is read only when an error is present, since the first case holds none.
    EXPECT_EQ(isAddressInUse(c.err), c.want) << (c.err ? c.err->message() : "no error");
  }
}

TEST(LogQUICFabricEvent, OneLinePerEvent) {
  testutil::StderrCapture log;
  mesh::FabricSessionEventLogEntry e;
  e.Event = "fabric_session_quic_stream_refused";
  e.AcceptedBy = "quic";
  e.RemoteAddr = "127.0.0.1:5000";
  e.Error = "busy";
  // 1700000000 is 2023-11-14T22:13:20 UTC, the time expected in the JSON below.
  e.ObservedAt = Time::from_unix(1700000000);
  logQUICFabricEvent(e);
  // Matching the whole list of lines fixes the field order and also fails if the event is logged
  // twice or split over lines.
  EXPECT_THAT(log.lines(), ElementsAre("fabric_quic_event={\"event\":\"fabric_session_quic_stream_"
                                       "refused\",\"accepted_by\":\"quic\","
                                       "\"remote_addr\":\"127.0.0.1:5000\",\"error\":\"busy\","
                                       "\"observed_at\":\"2023-11-14T22:13:20Z\"}"));
}

}  // namespace
}  // namespace qim::node_agent

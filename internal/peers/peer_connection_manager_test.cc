/*
 * Drives the peer probe cycle end to end, mostly over real QUIC on loopback, and checks the
 * outcome in the returned cycle, the tracker and the carrier. Peer is a live server, SilentUDPPort
 * a port that never replies, and endpoints with an https or otherwise non-QUIC target fail before
 * any dial, so those cases need no network. Fixture wires one cache, tracker, carrier and manager
 * together; a test calls ProbeOnce one or more times and reads what each cycle recorded. State
 * carries over between cycles through the tracker, so the number and order of ProbeOnce calls
 * matter in the backoff and recycling tests. Tests that depend on elapsed time or exact stamps
 * inject their own clock instead of sleeping.
 */
#include "internal/peers/peer_connection_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/fabric/fabric_quic_server.h"
#include "internal/platform/quic/node_cert.h"
#include "internal/platform/quic/quic.h"
#include "internal/platform/sanitizer_test_util.h"

namespace qim::mesh {
namespace {

namespace quic = platform::quic;
using namespace std::chrono_literals;
using sanitizer::kSanitizerSlowdown;

// The default probe time-out, lengthened in a sanitizer build, where a first
// handshake on loopback alone can outlast 2 s.
constexpr std::chrono::nanoseconds kHandshakeTimeout =
    DefaultPeerConnectionProbeTimeout * kSanitizerSlowdown;

// Made once per process, because the servers present this certificate and the tests pin its
// sha256: both sides have to read the same object. A test that wants a failed handshake passes
// another pin rather than another certificate.
const quic::NodeCertificate& cert() {
  static const quic::NodeCertificate c = quic::make_node_certificate("node-b").value();
  return c;
}

// A real fabric server on loopback that answers pings.
struct Peer {
  std::shared_ptr<QUICFabricServer> server;
  std::string addr;

  // `quicConfig`: the listener's bounds, the QUIC layer's defaults unless given.
  explicit Peer(std::optional<quic::Config> quicConfig = std::nullopt) {
    // Port 0 lets the kernel pick a free port, so several peers can run at once without clashing;
    // the real address is known only after the start and is read back through Addr below.
    auto s = StartQUICFabricServer(Context::background(),
                                   {.ListenAddr = "127.0.0.1:0",
                                    .TLSConfig = quic::node_server_tls(cert(), {}),
                                    .QUICConfig = std::move(quicConfig)});
    EXPECT_TRUE(s) << s.error().message();
    server = *s;
    addr = server->Addr().value_or("");
  }
  std::string endpoint() const { return "quic://" + addr; }
};

// A loopback UDP port that takes datagrams and never answers, for as long as
// it lives: a dial to it waits out its time-out (a closed port would draw
// ICMP port unreachable and fail the dial at once).
struct SilentUDPPort {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::string endpoint;
  SilentUDPPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero from the value initialisation above, so bind picks a free one;
    // getsockname then reads it back in network byte order, hence the ntohs.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    endpoint = "quic://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentUDPPort() { ::close(fd); }
  // Not copyable, because a copy would hold the same descriptor and the two destructors would
  // close it twice.
  SilentUDPPort(const SilentUDPPort&) = delete;
  SilentUDPPort& operator=(const SilentUDPPort&) = delete;
};

// Wraps a pin as candidate or lease metadata: "p" becomes {"tls_cert_sha256":"p"}. The text is
// joined without JSON escaping, so a pin must hold no quotes or backslashes.
json::Raw pinMetadata(std::string_view pin) {
  return json::Raw(std::string(R"({"tls_cert_sha256":")") + std::string(pin) + "\"}");
}

// A public, direct candidate that belongs to peer "b", the only peer Fixture::direct sets up. The
// pin travels in the metadata, so two candidates with one address can differ in whether their
// handshake succeeds.
PeerEndpointCandidate candidate(std::string id, std::string address, std::string_view pin,
                                std::int64_t priority = 1, std::string transport = "direct_quic") {
  return {.EndpointID = std::move(id),
          .NodeID = "b",
          .Transport = std::move(transport),
          .Address = std::move(address),
          .Reachability = "public",
          .ConnectivityMode = "direct",
          .Priority = priority,
          .Metadata = pinMetadata(pin)};
}

// A peer's only way in: through a relay.
PeerEndpointCandidate relayOnly() {
  return {.EndpointID = "r",
          .NodeID = "relay-only",
          .Transport = "relay_quic",
          .Address = "quic://10.0.0.9:1",
          .Reachability = "relay",
          .ConnectivityMode = "relay_required"};
}

// The parts are built in dependency order: the tracker is seeded from the cache's snapshot, and
// the manager takes both. The members stay public so that a test can look at the tracker and
// carrier behind the manager, or swap in another manager over the same parts.
struct Fixture {
  std::shared_ptr<PeerCache> cache;
  std::shared_ptr<PeerConnectionTracker> tracker;
  std::shared_ptr<QUICFabricTransport> carrier = std::make_shared<QUICFabricTransport>();
  std::shared_ptr<PeerConnectionManager> manager;

  explicit Fixture(PeerCacheConfig cfg, std::chrono::nanoseconds timeout = 0ns) {
    // 0 means the manager's own default, which is too short for a sanitizer build, so only there
    // is it replaced. A time-out that a test gives explicitly passes through unchanged and has to
    // include the slowdown itself.
    if (timeout == 0ns && kSanitizerSlowdown > 1) timeout = kHandshakeTimeout;
    // The local node is "a" whatever the caller set, so "b" and the other names used in the tests
    // are remote peers.
    cfg.Local = {.ClusterID = "c1", .NodeID = "a"};
    // The leases go to both the cache and the manager, which takes its own list, so the two start
    // from the same set.
    std::vector<PeerRendezvousLease> leases = cfg.RendezvousLeases;
    cache = NewPeerCache(cfg);
    tracker = NewPeerConnectionTracker(cache->Snapshot(), Time());
    manager = NewPeerConnectionManager({.PeerCache = cache,
                                        .Tracker = tracker,
                                        .RendezvousLeases = leases,
                                        .QUICTransport = carrier,
                                        .ProbeTimeout = timeout});
  }
  static Fixture direct(std::vector<PeerEndpointCandidate> list,
                        std::chrono::nanoseconds timeout = 0ns) {
    PeerCacheConfig cfg;
    cfg.PeerEndpointCandidates = {{"b", std::move(list)}};
    return Fixture(std::move(cfg), timeout);
  }
};

TEST(PeerConnectionManager, RightPinIsReady) {
  Peer b;
  Fixture f = Fixture::direct({candidate("b-quic", b.endpoint(), cert().sha256)});
  PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(Context::background());
  // The fixture passes 0 in a plain build, so this also checks that the default of 2 s is applied
  // and reported as 2000 ms.
  EXPECT_EQ(cycle.ProbeTimeoutMs, 2000 * kSanitizerSlowdown);
  EXPECT_EQ(cycle.Mode, "recovery");
  ASSERT_EQ(cycle.Results.size(), 1u);
  const PeerConnectionProbeResult& r = cycle.Results[0];
  EXPECT_EQ(r.LinkStatus, "reachable") << r.FailureReason;
  EXPECT_EQ(r.SelectedCandidateID, "b-quic");
  EXPECT_EQ(r.SelectedEndpoint, b.endpoint());
  // A probe slower than the degraded threshold (a first handshake on a
  // loaded machine can be) reads degraded; the tracker is tested on it alone.
  const bool slow = r.LatencyMs >= 500;
  EXPECT_EQ(r.ConnectionState.State, slow ? "degraded" : "ready") << r.LatencyMs << " ms";
  EXPECT_EQ(r.ConnectionState.WarmReason, "recover_warm");
  ASSERT_EQ(r.CandidateResults.size(), 1u);
  EXPECT_EQ(r.CandidateResults[0].LinkStatus, "reachable");
  EXPECT_EQ(cycle.Attempted, 1);
  EXPECT_EQ(cycle.Succeeded, 1);
  // ProbeOnce returns the stored cycle, so the copy taken above and the snapshot have to agree in
  // every field.
  EXPECT_EQ(f.manager->Snapshot().LastCycle, cycle);
  EXPECT_EQ(f.tracker->Snapshot().Ready, slow ? 0 : 1);
}

// A peer that stopped after a good probe reads unreachable on the next cycle.
// (The time-out leaves a loaded machine room for the first handshake.)
TEST(PeerConnectionManager, StoppedPeerIsUnreachableNextCycle) {
  auto b = std::make_unique<Peer>();
  Fixture f =
      Fixture::direct({candidate("b-quic", b->endpoint(), cert().sha256)}, 3s * kSanitizerSlowdown);
  // The first cycle has to succeed, otherwise the failure below could come from a bad setup
  // instead of from the closed server. It also leaves the carrier having talked to this peer, so
  // the second cycle checks that an earlier success is not taken as proof that the peer still
  // answers.
  ASSERT_EQ(f.manager->ProbeOnce(Context::background())->Results.at(0).LinkStatus, "reachable");
  b->server->Close();
  PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(Context::background());
  ASSERT_EQ(cycle.Results.size(), 1u);
  EXPECT_EQ(cycle.Results[0].LinkStatus, "unreachable");
  // One failure only degrades the peer; ThreeFailuresBackOffAndLeaveThePlan shows that "backoff"
  // is reached at the third in a row.
  EXPECT_EQ(cycle.Results[0].ConnectionState.State, "degraded");
}

TEST(PeerConnectionManager, WrongPinIsAFingerprintMismatch) {
  Peer b;
  // 64 hex digits, the length of a SHA-256 digest, so the pin is well formed and the failure comes
  // from comparing it with the server's certificate.
  Fixture f = Fixture::direct({candidate("b-quic", b.endpoint(), std::string(64, 'a'))});
  PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(Context::background());
  ASSERT_EQ(cycle.Results.size(), 1u);
  EXPECT_EQ(cycle.Results[0].LinkStatus, "unreachable");
  EXPECT_NE(cycle.Results[0].FailureReason.find("quic peer certificate fingerprint mismatch"),
            std::string::npos)
      << cycle.Results[0].FailureReason;
  EXPECT_EQ(cycle.Failed, 1);
  EXPECT_EQ(cycle.Results[0].ConnectionState.LastFailureReason, cycle.Results[0].FailureReason);
}

TEST(PeerConnectionManager, SilentPortFailsAtTheProbeTimeout) {
  SilentUDPPort silent;
  Fixture f = Fixture::direct({candidate("b-quic", silent.endpoint, cert().sha256)});
  PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(Context::background());
  ASSERT_EQ(cycle.Results.size(), 1u);
  const PeerConnectionProbeResult& r = cycle.Results[0];
  EXPECT_EQ(r.LinkStatus, "unreachable");
  EXPECT_FALSE(r.FailureReason.empty());
  ASSERT_EQ(r.CandidateResults.size(), 1u);
  // Both stamps come from the manager's clock. With the 2 s time-out, a dial that failed at once
  // would show almost nothing here and miss the lower bound; the upper bound is loose because
  // sanitizer builds use a longer time-out.
  const auto took = r.CandidateResults[0].CompletedAt - r.CandidateResults[0].StartedAt;
  EXPECT_GE(took, 1500ms) << r.FailureReason;  // the dial waited for its time-out
  EXPECT_LT(took, 30s);
}

TEST(PeerConnectionManager, NonQUICTargetsAreRejectedWithoutTraffic) {
  // The two cases fail for different reasons: the first has a QUIC label but a legacy scheme, the
  // second a bare address under a label that is not QUIC. The second is not usable as a ranked
  // direct candidate either, so its target is the intent's own endpoint.
  for (auto [address, transport] :
       {std::pair<std::string, std::string>{"https://h:443", "quic"}, {"127.0.0.1:9", "tcp"}}) {
    PeerEndpointCandidate c = candidate("b-x", address, "", 1, transport);
    c.Transport = transport;
    PeerCacheConfig cfg;
    cfg.PeerEndpointCandidates = {{"b", {c}}};
    Fixture f(cfg);
    // A "tcp" label ranks as direct by its connectivity; https keeps "quic".
    PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(Context::background());
    ASSERT_EQ(cycle.Results.size(), 1u) << address;
    EXPECT_EQ(cycle.Results[0].LinkStatus, "unreachable");
    EXPECT_EQ(cycle.Results[0].FailureReason, "non_quic_probe_rejected");
    EXPECT_EQ(cycle.Failed, 1);
    const QUICFabricTransportStats stats = f.carrier->Stats();
    // The sum covers opened, failed and reused sessions, so zero shows that the carrier was not
    // even asked. A rejected target still counts as a failed probe, as the checks above show.
    EXPECT_EQ(stats.Opens + stats.OpenFailures + stats.Reuses, 0u) << address;
  }
}

TEST(PeerConnectionManager, SecondOfThreeCandidatesAnswers) {
  Peer b;
  // All three candidates lead to the same server, so only the pin makes the first one fail. The
  // third would answer as well, but the expected two candidate results show that dialling stops at
  // the first success. Priorities 1, 2 and 3 fix the order in which they are tried.
  Fixture f = Fixture::direct({candidate("b-1", b.endpoint(), std::string(64, 'b'), 1),
                               candidate("b-2", b.endpoint() + "/", cert().sha256, 2),
                               candidate("b-3", b.endpoint(), cert().sha256, 3)});
  PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(Context::background());
  ASSERT_EQ(cycle.Results.size(), 1u);
  const PeerConnectionProbeResult& r = cycle.Results[0];
  EXPECT_EQ(r.LinkStatus, "reachable") << r.FailureReason;
  ASSERT_EQ(r.CandidateResults.size(), 2u);
  EXPECT_EQ(r.CandidateResults[0].CandidateID, "b-1");
  EXPECT_EQ(r.CandidateResults[0].LinkStatus, "unreachable");
  EXPECT_EQ(r.CandidateResults[1].CandidateID, "b-2");
  EXPECT_EQ(r.CandidateResults[1].LinkStatus, "reachable");
  EXPECT_EQ(r.SelectedCandidateID, "b-2");
  // The candidate's address ends in a slash; the tracker has to hold the cleaned endpoint without
  // it.
  EXPECT_EQ(r.ConnectionState.Endpoint, b.endpoint());
  EXPECT_EQ(r.ConnectionState.BestCandidateID, "b-2");
}

TEST(PeerConnectionManager, TargetsAreCappedAndEndWithTheIntentEndpoint) {
  PeerCacheEntry entry;
  // Twelve usable candidates are more than the cap of 8 lets through: c0 to c6 take seven places
  // and the last is kept for the intent's own endpoint, so c7 to c11 are left out.
  for (int i = 0; i < 12; ++i) {
    entry.EndpointCandidates.push_back(
        candidate("c" + std::to_string(i), "quic://10.0.0." + std::to_string(i) + ":7443", "p"));
  }
  entry.EndpointCandidates.push_back(candidate("relay", "relay://r:1", "p"));
  // The intent's own endpoint has no candidate metadata to read a pin from, so its target is
  // expected to carry this entry pin, while the candidates carry "p".
  entry.BestPeerCertSHA256 = "entry-pin";
  PeerConnectionIntent intent{
      .Endpoint = "quic://own:7443/", .Transport = "quic", .BestCandidateID = "own"};
  auto targets = peerConnectionProbeTargets(entry, intent);
  ASSERT_EQ(targets.size(), kMaxPeerProbeTargets);
  EXPECT_EQ(targets[6].CandidateID, "c6");
  EXPECT_EQ(targets[7], (peerConnectionProbeTarget{.CandidateID = "own",
                                                   .Endpoint = "quic://own:7443",
                                                   .Transport = "quic",
                                                   .PeerCertSHA256 = "entry-pin"}));
  // The intent's own endpoint is dialled once even when a candidate is the same.
  intent = {.Endpoint = "quic://10.0.0.0:7443", .BestCandidateID = "c0"};
  // The own endpoint repeats c0 and is dropped, and its reserved place is not handed to c7: seven
  // candidates plus nothing makes 7.
  EXPECT_EQ(peerConnectionProbeTargets(entry, intent).size(), 7u);
}

TEST(PeerConnectionManager, RepeatedTargetsAreTheSameJoinedIdAndEndpoint) {
  // "a" with "b|quic://h:1" joins to the same text as "a|b" with "quic://h:1",
  // so the second is a repeat; "a" with another endpoint is not.
  PeerCacheEntry entry;
  entry.EndpointCandidates.push_back(candidate("a", "b|quic://h:1", "p"));
  entry.EndpointCandidates.push_back(candidate("a|b", "quic://h:1", "p"));
  entry.EndpointCandidates.push_back(candidate("a", "quic://h:2", "p"));
  PeerConnectionIntent intent{.Endpoint = "quic://h:2/", .BestCandidateID = "a"};
  auto targets = peerConnectionProbeTargets(entry, intent);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].Endpoint, "b|quic://h:1");
  EXPECT_EQ(targets[1].Endpoint, "quic://h:2");
}

TEST(PeerConnectionManager, DirectProbeUsability) {
  struct Case {
    const char* address;
    const char* transport;
    const char* mode;
    const char* reach;
    bool usable;
  };
  const Case cases[] = {
      {"quic://h:1", "direct_quic", "direct", "public", true},
      {"h:1", "", "direct", "public", true},
      {"h:1", "lan_quic", "", "", true},
      {"h:1", "relay_quic", "direct", "public", false},
      {"quic://h:1", "udp_quic", "direct", "public", true},
      {"h:1", "udp_quic", "direct", "public", false},
      {"relay://h:1", "quic", "", "", false},
      {"outbound://h:1", "quic", "", "", false},
      {"h:1", "quic", "relay_required", "", false},
      {"h:1", "quic", "", "outbound_only", false},
      {"  ", "quic", "", "", false},
  };
  for (const Case& c : cases) {
    PeerEndpointCandidate pc{.Transport = c.transport,
                             .Address = c.address,
                             .Reachability = c.reach,
                             .ConnectivityMode = c.mode};
    EXPECT_EQ(candidateUsableForDirectProbe(pc), c.usable) << c.address << " " << c.transport;
  }
}

TEST(PeerConnectionManager, DeferralsSkipsAndEmptyTargets) {
  // Three peers, each stopped at a different step, and none of them dialled. The address "//" of
  // "empty" cleans to nothing, so that peer passes as a direct candidate but yields no target.
  PeerCacheConfig cfg;
  // "relay-only": needs a relay and has no lease. "unknown": neither direct nor relay.
  cfg.PeerEndpointCandidates = {
      {"relay-only", {relayOnly()}},
      {"empty",
       {{.EndpointID = "e",
         .NodeID = "empty",
         .Transport = "direct_quic",
         .Address = "//",
         .Reachability = "public",
         .ConnectivityMode = "direct"}}},
  };
  cfg.PeerEndpoints = {{"unknown", "gateway-7:7443"}};
  Fixture f(cfg);
  PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(Context::background());
  // Keyed by node so that the comparison does not depend on the plan order of the results.
  std::map<std::string, std::string> got;
  for (const auto& r : cycle.Results) got[r.NodeID] = r.LinkStatus + " " + r.FailureReason;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"relay-only", "deferred rendezvous_required"},
                     {"unknown", "deferred direct_candidate_unavailable"},
                     {"empty", "unreachable no_probe_endpoint_available"}}));
  EXPECT_EQ(cycle.Deferred, 2);
  // Only "empty" counts as attempted: a peer without a target is a failed probe, although nothing
  // was sent, whereas the two deferred peers are left out of the count.
  EXPECT_EQ(cycle.Attempted, 1);
  EXPECT_EQ(f.tracker->Lookup("relay-only")->State, "waiting_rendezvous");
  for (const auto& r : cycle.Results) {
    if (r.NodeID == "empty") {
      EXPECT_TRUE(r.CandidateResults.empty());
    }
  }
}

TEST(PeerConnectionManager, ThreeFailuresBackOffAndLeaveThePlan) {
  // An https endpoint is rejected before any dial, so three failures in a row take no time-outs
  // and the fourth cycle comes well inside the backoff.
  Fixture f = Fixture::direct({candidate("b-quic", "https://h:443", "")});
  for (int i = 0; i < 3; ++i) {
    // Each of these cycles must still hold one result, which shows that the first and second
    // failures do not take the peer out of the plan.
    EXPECT_EQ(f.manager->ProbeOnce(Context::background())->Results.size(), 1u);
  }
  EXPECT_EQ(f.tracker->Lookup("b")->State, "backoff");
  PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(Context::background());
  EXPECT_TRUE(cycle.Results.empty());  // not in the recovery plan inside its backoff
  EXPECT_EQ(cycle.RecoveryPlan.BackoffPeerCount, 1);
}

// A peer whose listener is full refuses the probe's handshake for capacity:
// it is up and busy, so the probe is deferred, not failed; the peer reads
// "degraded" with no failure counted and leaves the plan until its backoff
// runs out. Once there is room again it is probed and ready.
TEST(PeerConnectionManager, ACapacityRefusalDefersAndBacksOffWithoutAFailure) {
  quic::Config full;
  // With room for a single connection, the holder dialled below fills the server. It has to stay
  // open until the first cycles are done, or the probe would be let in.
  full.max_connections = 1;
  Peer b(full);
  auto holder = quic::Dial(with_timeout(Context::background(), 20s).first, b.addr,
                           {.alpn = {FabricQUICALPN}, .pin_sha256 = cert().sha256, .server_name = ""});
  ASSERT_TRUE(holder) << holder.error().message();
  // The manager reads this variable by reference through its Now function, so the test moves past
  // the backoff by assigning to it. It is declared before the fixture, so it outlives the manager
  // that reads it.
  Time clock = Time::now();
  PeerCacheConfig cfg;
  cfg.PeerEndpointCandidates = {{"b", {candidate("b-quic", b.endpoint(), cert().sha256)}}};
  Fixture f(cfg);
  // Replaces the fixture's manager with one that runs on the test's clock, over the same cache,
  // tracker and carrier.
  f.manager = NewPeerConnectionManager({.PeerCache = f.cache,
                                        .Tracker = f.tracker,
                                        .QUICTransport = f.carrier,
                                        .ProbeTimeout = kHandshakeTimeout,
                                        .Now = [&] { return clock; }});

  PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(Context::background());
  ASSERT_EQ(cycle.Results.size(), 1u);
  const PeerConnectionProbeResult& r = cycle.Results[0];
  EXPECT_EQ(r.LinkStatus, "deferred");
  EXPECT_EQ(r.FailureReason, "capacity_refused");
  ASSERT_EQ(r.CandidateResults.size(), 1u);
  EXPECT_TRUE(r.CandidateResults[0].FailureReason.contains("capacity"))
      << r.CandidateResults[0].FailureReason;
  EXPECT_EQ(cycle.Deferred, 1);
  EXPECT_EQ(cycle.Failed, 0);
  // Attempted is succeeded plus failed, so a deferred peer leaves it at 0.
  EXPECT_EQ(cycle.Attempted, 0);
  EXPECT_EQ(r.ConnectionState.State, "degraded");
  EXPECT_EQ(r.ConnectionState.ConsecutiveFailures, 0);
  // Together the two checks accept a backoff end from 2.5 s to 5 s after the clock, both ends
  // included, so the test does not depend on the exact length chosen.
  EXPECT_FALSE(r.ConnectionState.BackoffUntil.before(clock + 2500ms));
  EXPECT_FALSE(r.ConnectionState.BackoffUntil.after(clock + 5s));
  EXPECT_FALSE(f.tracker->ShouldProbe("b", clock));

  // Inside its backoff the peer is not probed.
  EXPECT_TRUE(f.manager->ProbeOnce(Context::background())->Results.empty());

  holder->close(0, "done");
  // 5 s is the latest backoff end accepted above, so the peer is due again whatever length was
  // chosen. Both steps are needed: the close frees the server's only place, and the clock lets the
  // peer back into the plan.
  clock = clock + 5s;
  // This assignment overwrites the results that r refers to, so r must not be read from here on;
  // the checks below index the cycle again.
  cycle = *f.manager->ProbeOnce(Context::background());
  ASSERT_EQ(cycle.Results.size(), 1u);
  EXPECT_EQ(cycle.Results[0].LinkStatus, "reachable") << cycle.Results[0].FailureReason;
  EXPECT_TRUE(cycle.Results[0].ConnectionState.BackoffUntil.is_zero());
}

TEST(PeerConnectionManager, RelayCandidateIsRelayReady) {
  Peer relay;
  PeerCacheConfig cfg;
  // Peer "c" has no endpoint of its own and is known only through this lease, so the endpoint and
  // the pin both come from the lease. The expiry lies an hour ahead to keep the lease valid for
  // the whole test.
  PeerRendezvousLease l{.LeaseID = "l1",
                        .PeerNodeID = "c",
                        .RelayNodeID = "relay-1",
                        .RelayEndpoint = relay.endpoint() + "/",
                        .Transport = "relay_quic",
                        .ControlPlaneOnly = true,
                        .ExpiresAt = Time::now() + 1h,
                        .Metadata = pinMetadata(cert().sha256)};
  cfg.RendezvousLeases = {l};
  Fixture f(cfg);
  PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(Context::background());
  ASSERT_EQ(cycle.Results.size(), 1u);
  const PeerConnectionProbeResult& r = cycle.Results[0];
  EXPECT_EQ(r.LinkStatus, "reachable") << r.FailureReason;
  EXPECT_EQ(r.TransportMode, "relay_control");
  EXPECT_EQ(r.ConnectionState.State, "relay_ready");
  EXPECT_EQ(cycle.RelayControlCount, 1);
  // Dialled under the relay's id.
  auto pool = f.carrier->Snapshot();
  // The session is closed once the pong is in, but its connection stays in the carrier's pool,
  // which is how the test can read the id it was dialled under: the relay's, not "c".
  ASSERT_EQ(pool.Connections.size(), 1u);
  EXPECT_EQ(pool.Connections[0].PeerID, "relay-1");
}

// A direct peer that a lease also names is dialled directly, but under the
// relay's id, and recorded as relay-ready.
TEST(PeerConnectionManager, DirectPeerWithALeaseDialsUnderTheRelayID) {
  Peer b;
  PeerCacheConfig cfg;
  cfg.PeerEndpointCandidates = {{"b", {candidate("b-quic", b.endpoint(), cert().sha256)}}};
  // The relay endpoint is an address reserved for documentation, where nothing answers, so a
  // reachable result can only come from the peer's direct endpoint.
  cfg.RendezvousLeases = {{.LeaseID = "l1",
                           .PeerNodeID = "b",
                           .RelayNodeID = "relay-1",
                           .RelayEndpoint = "quic://198.51.100.9:7443",
                           .ControlPlaneOnly = true,
                           .ExpiresAt = Time::now() + 1h}};
  Fixture f(cfg);
  PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(Context::background());
  ASSERT_EQ(cycle.Results.size(), 1u);
  const PeerConnectionProbeResult& r = cycle.Results[0];
  EXPECT_EQ(r.LinkStatus, "reachable") << r.FailureReason;
  EXPECT_TRUE(r.DirectCandidate);
  EXPECT_TRUE(r.RelayCandidate);
  EXPECT_EQ(r.SelectedEndpoint, b.endpoint());
  EXPECT_EQ(r.ConnectionState.State, "relay_ready");
  auto pool = f.carrier->Snapshot();
  ASSERT_EQ(pool.Connections.size(), 1u);
  EXPECT_EQ(pool.Connections[0].PeerID, "relay-1");
}

TEST(PeerConnectionManager, CancelledContextStillCompletesTheCycle) {
  Peer b;
  Fixture f = Fixture::direct({candidate("b-quic", b.endpoint(), cert().sha256)});
  auto [ctx, cancel] = with_cancel(Context::background());
  // Cancelled before the cycle starts. The server is up and the pin is right, so the context is
  // the only thing that can fail this dial.
  cancel();
  PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(ctx);
  ASSERT_EQ(cycle.Results.size(), 1u);
  EXPECT_EQ(cycle.Results[0].LinkStatus, "unreachable");
  EXPECT_NE(cycle.Results[0].FailureReason.find("context canceled"), std::string::npos)
      << cycle.Results[0].FailureReason;
  EXPECT_EQ(f.manager->Snapshot().LastCycle, cycle);
}

TEST(PeerConnectionManager, EmptyCacheAndAbsentParts) {
  Fixture f{PeerCacheConfig{}};
  PeerConnectionManagerCycle cycle = *f.manager->ProbeOnce(Context::background());
  // An empty cache leaves nothing to recover, which reads as "steady". This is still a complete
  // cycle with a completion time and is stored, unlike the zero cycle of the bare manager below.
  EXPECT_EQ(cycle.Mode, "steady");
  EXPECT_TRUE(cycle.Results.empty());
  EXPECT_FALSE(cycle.CompletedAt.is_zero());
  EXPECT_EQ(f.manager->Snapshot().LastCycle, cycle);

  auto bare = NewPeerConnectionManager({});
  EXPECT_EQ(*bare->ProbeOnce(Context::background()), PeerConnectionManagerCycle{});
  // The default time-out is applied even when the manager has neither a cache nor a tracker.
  EXPECT_EQ(bare->ProbeTimeout(), std::chrono::nanoseconds(2s));
}

// Nothing holds the manager's lock across a dial: the report and the refresh
// get through while a probe waits out its time-out.
TEST(PeerConnectionManager, SnapshotAndUpdatesDuringADial) {
  SilentUDPPort silent;
  Fixture f = Fixture::direct({candidate("b-quic", silent.endpoint, cert().sha256)});
  std::atomic<bool> done{false};
  // A jthread joins when it goes out of scope. It is declared after the fixture and the flag, so a
  // failed ASSERT that returns early still waits for the cycle before either is destroyed.
  std::jthread cycle([&] {
    f.manager->ProbeOnce(Context::background());
    done = true;
  });
  // Wait until the dial is under way.
  for (int i = 0; i < 500; ++i) {
    auto s = f.tracker->Lookup("b");
    if (s && s->State == "connecting") break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(f.tracker->Lookup("b")->State, "connecting");
  for (int i = 0; i < 20; ++i) {
    (void)f.manager->Snapshot();
    f.manager->UpdatePeerConfig(f.cache, {});
    f.manager->UpdateQUICTransport(f.carrier);
    (void)f.tracker->Snapshot();
  }
  EXPECT_FALSE(done.load());  // all of the above finished inside the 2 s dial
  cycle.join();
  EXPECT_TRUE(done.load());
  // The failure is recorded although the leases and the carrier were replaced during the dial.
  EXPECT_EQ(f.manager->Snapshot().LastCycle.Failed, 1);
}

// Latency is the clock's elapsed time in whole milliseconds, truncated.
// A manager writes a new cycle over one nobody holds any more. Two managers
// run the same cycles on the same clock; one lets its old cycles go, the
// other keeps them, so its cycles are all new: the two must read the same
// whether the recycled cycle had more results and dialled targets than the
// new one or fewer. No traffic: every target is rejected before any dial.
TEST(PeerConnectionManager, RecycledCyclesReadAsNewOnes) {
  // With https under a "quic" label the candidate becomes a target and gets a candidate result,
  // yet is rejected before any dial. This fills the lists that recycling has to clear.
  auto rejected = [](std::string id) {
    PeerEndpointCandidate c = candidate(std::move(id), "https://h:443", "", 1, "quic");
    c.Transport = "quic";
    return c;
  };
  PeerCacheConfig rich;
  rich.Local = {.ClusterID = "c1", .NodeID = "a"};
  rich.PeerEndpointCandidates = {
      {"b", {rejected("b-1"), rejected("b-2"), rejected("b-3")}},
      {"relay-only", {relayOnly()}},
  };
  PeerCacheConfig small;
  small.Local = rich.Local;
  small.PeerEndpoints = {{"unknown", "gateway-7:7443"}};
  auto richCache = NewPeerCache(rich);
  auto smallCache = NewPeerCache(small);
  const Time at = Time::now();
  // Each manager gets its own tracker, so that one manager's failures do not change the other's
  // states, and both read the same fixed time, so that their stamps can be compared for equality.
  auto make = [&] {
    return NewPeerConnectionManager({.PeerCache = richCache,
                                     .Tracker = std::make_shared<PeerConnectionTracker>(),
                                     .Now = [at] { return at; }});
  };
  auto letsGo = make();
  auto keeps = make();
  std::vector<std::shared_ptr<const PeerConnectionManagerCycle>> kept;
  // The cycle configs in turn: rich, small (over a rich one), rich (over a small one).
  std::shared_ptr<const PeerConnectionManagerCycle> first =
      letsGo->ProbeOnce(Context::background());
  kept.push_back(keeps->ProbeOnce(Context::background()));
  ASSERT_EQ(first->Results.size(), 2u);
  // The three rejected targets all belong to "b"; the relay-only peer is deferred without any.
  // Adding the two sizes keeps the check free of the result order.
  ASSERT_EQ(first->Results[0].CandidateResults.size() + first->Results[1].CandidateResults.size(),
            3u);
  for (auto m : {letsGo, keeps}) m->UpdatePeerConfig(smallCache, {});
  std::shared_ptr<const PeerConnectionManagerCycle> second =
      letsGo->ProbeOnce(Context::background());
  kept.push_back(keeps->ProbeOnce(Context::background()));
  // Kept only to compare addresses after the reset and not to be read through. The next check on
  // it shows that storage was really reused; without it, equal cycles would prove nothing about
  // recycling.
  const PeerConnectionManagerCycle* firstStorage = first.get();
  first.reset();  // the last holder: LastCycle holds the second
  std::shared_ptr<const PeerConnectionManagerCycle> third =
      letsGo->ProbeOnce(Context::background());
  kept.push_back(keeps->ProbeOnce(Context::background()));
  EXPECT_EQ(third.get(), firstStorage);
  EXPECT_EQ(*third, *kept[2]);
  ASSERT_EQ(third->Results.size(), 1u);
  EXPECT_EQ(third->Results[0].FailureReason, "direct_candidate_unavailable");
  // The storage now in use held three candidate results in the first cycle; any left over would
  // show here.
  EXPECT_TRUE(third->Results[0].CandidateResults.empty());

  // The opposite direction: a rich cycle written over a small one. Peer "b" has failed only once
  // so far, below the three failures that start a backoff, so it is planned again and both results
  // return.
  for (auto m : {letsGo, keeps}) m->UpdatePeerConfig(richCache, {});
  const PeerConnectionManagerCycle* secondStorage = second.get();
  second.reset();
  std::shared_ptr<const PeerConnectionManagerCycle> fourth =
      letsGo->ProbeOnce(Context::background());
  kept.push_back(keeps->ProbeOnce(Context::background()));
  EXPECT_EQ(fourth.get(), secondStorage);
  EXPECT_EQ(*fourth, *kept[3]);
  EXPECT_EQ(fourth->Results.size(), 2u);
  // A cycle still held is never written over.
  EXPECT_EQ(*third, *kept[2]);
}

TEST(PeerConnectionManager, LatencyIsTruncatedToWholeMilliseconds) {
  Peer b;
  PeerCacheConfig cfg;
  cfg.Local = {.ClusterID = "c1", .NodeID = "a"};
  cfg.PeerEndpointCandidates = {{"b", {candidate("b-quic", b.endpoint(), cert().sha256)}}};
  auto cache = NewPeerCache(cfg);
  auto tracker = NewPeerConnectionTracker(cache->Snapshot(), Time());
  Time clock = Time::from_civil(2026, 12, 15, 10, 0, 0);
  // Built without the fixture, which has no way to pass a clock. No carrier is given either, and
  // the probe is still expected to reach the peer.
  auto manager = NewPeerConnectionManager({.PeerCache = cache,
                                           .Tracker = tracker,
                                           .ProbeTimeout = kHandshakeTimeout,
                                           .Now = [&clock] {
                                             // Two readings in a row lie 1.9 ms apart, which
                                             // truncates to 1 where rounding would give 2. The
                                             // expected value also fixes how often the clock is
                                             // read: one more reading between start and end would
                                             // make 3.8 ms and so 3.
                                             clock = clock + 1900us;  // each reading 1.9 ms on
                                             return clock;
                                           }});
  PeerConnectionManagerCycle cycle = *manager->ProbeOnce(Context::background());
  ASSERT_EQ(cycle.Results.size(), 1u);
  EXPECT_EQ(cycle.Results[0].LinkStatus, "reachable") << cycle.Results[0].FailureReason;
  EXPECT_EQ(cycle.Results[0].LatencyMs, 1);
  EXPECT_EQ(cycle.Results[0].CandidateResults.at(0).LatencyMs, 1);
  // Ready whatever the real handshake took, because the latency comes from the injected clock and
  // stays far below the degraded threshold.
  EXPECT_EQ(tracker->Lookup("b")->State, "ready");
  EXPECT_EQ(tracker->Lookup("b")->LastLatencyMs, 1);
}

TEST(PeerConnectionManager, CycleJSON) {
  PeerConnectionManagerCycle c{.Mode = "steady", .ProbeTimeoutMs = 2000};
  std::string text = json::marshal(c).value();
  // Compares the start of the text literally, so the order of the fields is checked along with
  // their names; a zero time is written as year 1 instead of being left out.
  EXPECT_TRUE(text.starts_with(
      R"({"mode":"steady","started_at":"0001-01-01T00:00:00Z","completed_at":"0001-01-01T00:00:00Z",)"
      R"("probe_timeout_ms":2000,"intent_count":0,"attempted":0,)"))
      << text;
  EXPECT_EQ(text.find("\"results\""), std::string::npos);
  // The nested plan is written even when it is zero. Its mode is empty because only the cycle's
  // own mode was set above.
  EXPECT_NE(text.find(R"("recovery_plan":{"mode":"")"), std::string::npos);
}

}  // namespace
}  // namespace qim::mesh

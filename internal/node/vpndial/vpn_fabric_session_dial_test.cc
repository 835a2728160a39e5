// The fabric-session dialer: targets and their ranking inputs, the stream
// set, the token and pin, and whole dials against real QUIC fabric servers
// on loopback (a capacity-limited first candidate, then a reachable one).
#include "internal/node/vpndial/vpn_fabric_session_dial.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "internal/fabric/fabric_quic_server.h"
#include "internal/meshproto/errors.h"
#include "internal/node/spine/log_capture_test_util.h"
#include "internal/platform/quic/errors.h"
#include "internal/platform/quic/node_cert.h"
#include "internal/platform/quic/quic.h"
#include "internal/vpngateway/fabric_session_delivery.h"
#include "tests/support/udp_black_hole.h"
#include "tests/support/udp_slow_relay.h"

namespace qim::node_agent {
namespace {

namespace quic = platform::quic;
using namespace std::chrono_literals;

// One certificate is made on first use and kept for the whole process, so the servers' TLS setup
// and the pins the tests write into candidates refer to the same sha256.
const quic::NodeCertificate& cert() {
  static const quic::NodeCertificate c = quic::make_node_certificate("node-b").value();
  return c;
}

// Every candidate gets the same node, reachability and connectivity mode, so two of them rank
// apart only by what a test then changes on them.
mesh::PeerEndpointCandidate candidate(std::string id, std::string address,
                                      std::string transport = "quic") {
  return {.EndpointID = std::move(id),
          .NodeID = "node-b",
          .Transport = std::move(transport),
          .Address = std::move(address),
          .Reachability = "public",
          .ConnectivityMode = "direct"};
}

// The expected token joins a fixed prefix, the local node, the next hop and the connection id in
// that order, with each "-" turned into "_": "node-a-1" becomes "node_a_1".
TEST(VPNFabricSessionDialTest, TokenPinAndFailureReason) {
  state::Identity id;
  id.NodeID = "node-a-1";
  client::NodeVPNAssignment a{.VPNConnectionID = "vpn-7-x"};
  EXPECT_EQ(fabricSessionGatewayToken(id, a, "node-b"), "qim_fsn_vpn_node_a_1_node_b_vpn_7_x");

  struct Case {
    std::string metadata, pin;
  };
  // Only a string under tls_cert_sha256 in a JSON object is a pin; it is trimmed but its letter
  // case is kept. Missing metadata, another key, an array, a number and broken JSON all read as no
  // pin, not as an error.
  for (const Case& c : {Case{"", ""}, Case{R"({"tls_cert_sha256":"  AB:cd "})", "AB:cd"},
                        Case{R"({"peer_cert_sha256":"x"})", ""}, Case{R"([1])", ""},
                        Case{R"({"tls_cert_sha256":7})", ""}, Case{"{bad", ""}}) {
    auto cand = candidate("e", "h:1");
    cand.Metadata = json::Raw(c.metadata);
    EXPECT_EQ(endpointCandidateTLSCertSHA256(cand), c.pin) << c.metadata;
  }
  // The reason is found by looking through the wrapping, so context added on the way up does not
  // hide a stream-limit error.
  EXPECT_EQ(fabricSessionOpenFailureReason(wrap("connect", mesh::errQUICFabricStreamLimitReached)),
            "capacity_limited");
  // The peer's listener refusing the handshake for capacity is capacity too.
  EXPECT_EQ(fabricSessionOpenFailureReason(
                wrap("quic dial 127.0.0.1:1",
                     Error("quic handshake failed: refused", {platform::quic::ErrHandshake,
                                                              platform::quic::ErrCapacityRefused}))),
            "capacity_limited");
  // A handshake error alone is an ordinary failure. The case above counts as capacity only because
  // it carries ErrCapacityRefused as well.
  EXPECT_EQ(fabricSessionOpenFailureReason(platform::quic::ErrHandshake.wrap("timed out")),
            "session_open_failed");
  EXPECT_EQ(fabricSessionOpenFailureReason(Error("dial failed")), "session_open_failed");
}

TEST(VPNFabricSessionDialTest, TargetsKeepQUICCandidatesOncePerAddress) {
  vpnFabricSessionMeshState mesh;
  // A null state and a state without this peer both give an empty list, so a caller needs only the
  // one emptiness test.
  EXPECT_TRUE(vpnFabricSessionTargets(nullptr, "node-b").empty());
  EXPECT_TRUE(vpnFabricSessionTargets(&mesh, "node-b").empty());
  // Once trimmed and without its trailing slash this address equals e2's. The earlier e1 is kept
  // and e2 is dropped as its duplicate.
  auto pinned = candidate("e1", " 10.0.0.1:19443/ ");
  pinned.Metadata = json::Raw(R"({"tls_cert_sha256":"abc"})");
  // Of the five, e2 repeats an address, e4 has another transport and e5 has a blank address, which
  // leaves e1 and e3.
  mesh.PeerEndpointCandidates["node-b"] = {
      pinned, candidate("e2", "10.0.0.1:19443"), candidate("e3", "10.0.0.3:19443", " QUIC "),
      candidate("e4", "10.0.0.4:80", "https"), candidate("e5", "  ", "quic")};
  auto targets = vpnFabricSessionTargets(&mesh, "node-b");
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].EndpointID, "e1");
  EXPECT_EQ(targets[0].Endpoint, "10.0.0.1:19443");
  EXPECT_EQ(targets[0].PeerCertSHA256, "abc");
  EXPECT_EQ(targets[0].PeerID, "node-b");
  // These are the values a target gets when nothing else sets them. The 3 s is the full time of
  // one candidate.
  EXPECT_EQ(targets[0].Timeout, 3s);
  EXPECT_EQ(targets[0].OutboundBuffer, 256);
  EXPECT_EQ(targets[0].InboundBuffer, 256);
  EXPECT_EQ(targets[0].ErrorBuffer, 16);
  EXPECT_EQ(targets[1].EndpointID, "e3");
  // The transport is matched trimmed and without regard to case, but the target carries it as the
  // candidate spelled it.
  EXPECT_EQ(targets[1].Transport, " QUIC ");
}

TEST(VPNFabricSessionDialTest, CapacityPressureFromTheCarrierAndItsMerge) {
  const Time now = Time::from_unix(1781510400, 0);
  mesh::QUICFabricTransportSnapshot snap;
  auto conn = [](std::string peer, std::string endpoint, std::int64_t percent) {
    mesh::QUICFabricConnSnapshot c;
    c.PeerID = std::move(peer);
    c.Endpoint = std::move(endpoint);
    c.CapacityPressurePercent = percent;
    return c;
  };
  // x and y name one endpoint in two spellings, at 40 and 55 percent. The expected count of 6 is
  // 55 in tens, rounded up; adding the two would give 95 and so 10. The connection at 0 percent
  // must leave e2 without an entry.
  snap.Connections = {conn("x", "quic://10.0.0.1:19443", 40), conn("y", "10.0.0.1:19443/", 55),
                      conn("z", "10.0.0.2:19443", 0)};
  // Only the lower-case "quic://" prefix is removed.
  EXPECT_EQ(normalizeQUICCapacityEndpoint(" quic://Host:1/ "), "host:1");
  // The prefix is looked for before the text is lower-cased, so an upper-case scheme stays in the
  // result, in lower case.
  EXPECT_EQ(normalizeQUICCapacityEndpoint("QUIC://h:1"), "quic://h:1");
  // The first id has spaces to show that the result is keyed by the trimmed id. The last candidate
  // matches a busy endpoint too, but with a blank id it has no key to be stored under.
  const std::vector<mesh::PeerEndpointCandidate> cands = {
      candidate(" e1 ", "quic://10.0.0.1:19443"), candidate("e2", "10.0.0.2:19443"),
      candidate("", "10.0.0.1:19443")};
  auto p = quicEndpointCapacityPressureForScoringFromSnapshot(cands, snap, now);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ(p->at("e1"), (mesh::EndpointCandidateCapacityPressure{
                             .EndpointID = "e1", .Count = 6, .LastSeenUnixSec = 1781510400}));
  // No candidates or no carrier gives no value at all, which is different from an empty map.
  EXPECT_FALSE(quicEndpointCapacityPressureForScoringFromSnapshot({}, snap, now));
  EXPECT_FALSE(quicEndpointCapacityPressureForScoring(cands, nullptr, now));
  // The percentage is counted in started tens: 1 to 10 give 1, 11 gives 2, and 91 to 100 give 10.
  // Any pressure above zero therefore shows up as at least 1.
  for (auto [percent, count] : {std::pair{1, 1}, {10, 1}, {11, 2}, {91, 10}, {100, 10}}) {
    mesh::QUICFabricTransportSnapshot one;
    one.Connections = {conn("", "10.0.0.2:19443", percent)};
    EXPECT_EQ(quicEndpointCapacityPressureForScoringFromSnapshot(cands, one, now)->at("e2").Count,
              count);
  }

  struct Case {
    std::int64_t count, seen;
    bool kept;
  };
  // The other side of the merge is p, with count 6 seen at 1781510400. A count of 7 wins although
  // it is older, 5 loses at the same time, and on equal counts the older sighting gives way.
  for (const Case c : {Case{7, 1781510000, true}, Case{6, 1781510400, true},
                       Case{6, 1781510399, false}, Case{5, 1781510400, false}}) {
    mesh::EndpointCandidateCapacityPressures primary{
        {"e1", {.EndpointID = "e1", .Count = c.count, .LastSeenUnixSec = c.seen}}};
    auto merged = mergeEndpointCapacityPressure(primary, p);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->at("e1").Count == c.count && merged->at("e1").LastSeenUnixSec == c.seen,
              c.kept)
        << c.count << " " << c.seen;
  }
  // Two absent sides stay absent. If one side is absent or empty, the other comes back unchanged.
  EXPECT_FALSE(mergeEndpointCapacityPressure(std::nullopt, std::nullopt));
  EXPECT_EQ(mergeEndpointCapacityPressure(std::nullopt, p), p);
  EXPECT_EQ(mergeEndpointCapacityPressure(p, mesh::EndpointCandidateCapacityPressures{}), p);
}

TEST(VPNFabricSessionDialTest, MergedObservationsPreferTheLaterRemoteOnly) {
  const Time t = Time::from_unix(1781510400, 0);
  // The success count only marks where an observation came from: 1 for the remote side, 2 for the
  // local one.
  auto at = [](const Time& when, std::uint64_t successes) {
    return mesh::EndpointCandidateHealthObservation{
        .EndpointID = "e", .SuccessCount = successes, .ObservedAt = when};
  };
  EXPECT_FALSE(mergedEndpointCandidateObservations({}, {}));
  struct Case {
    Time remote, local;
    std::uint64_t want;
  };
  const Time later = Time::from_unix(1781510401, 0);
  // The remote observation wins only when it is strictly later than a local one that has a time. A
  // tie keeps the local one, and so does a local observation with a zero time, even against a
  // dated remote one.
  for (const Case& c : {Case{later, t, 1}, Case{t, t, 2}, Case{t, later, 2}, Case{later, Time{}, 2},
                        Case{Time{}, t, 2}}) {
    auto m = mergedEndpointCandidateObservations({{"e", at(c.remote, 1)}}, {{"e", at(c.local, 2)}});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("e").SuccessCount, c.want);
  }
}

// Records frames; fails the write of one stream id.
class RecordingSender final : public vpnruntime::FabricSessionFrameSender {
 public:
  // failAt counts the frames already recorded, so 2 lets two through and refuses the third. The
  // default can't be reached, which makes a sender that accepts everything.
  explicit RecordingSender(std::size_t failAt = SIZE_MAX) : failAt_(failAt) {}
  Status Send(const Context&, const fabricproto::Frame& f) override {
    // A refused frame is not recorded, so the size stays at failAt and every later send on this
    // sender fails as well.
    if (sent.size() == failAt_) return fail(Error("stream write failed"));
    sent.push_back(f);
    return ok();
  }
  std::vector<fabricproto::Frame> sent;

 private:
  std::size_t failAt_;
};

TEST(VPNFabricSessionDialTest, StreamSetShardsAndFailures) {
  // A missing sender is reported as an error value, and no stream id is needed to find that out.
  EXPECT_TRUE(is(openVPNFabricSessionStreams(Context::background(), nullptr, 4).error(),
                 mesh::ErrForwardRuntimeUnavailable));
  // A configured 0 falls back to 4 shards and 100 is cut to 64, while 4 and 1 are taken as they
  // are.
  for (auto [configured, shards] :
       {std::pair<std::int64_t, std::size_t>{0, 4}, {100, 64}, {4, 4}, {1, 1}}) {
    RecordingSender s;
    auto set = openVPNFabricSessionStreams(Context::background(), &s, configured);
    ASSERT_TRUE(set);
    // Each shard has one interactive and one bulk stream, so 4 shards mean 8 open frames.
    ASSERT_EQ(s.sent.size(), 2 * shards);
    // The base is read from the first frame instead of being assumed. What is checked is that the
    // ids run on from it without a gap.
    const std::uint64_t base = s.sent[0].StreamID;
    EXPECT_EQ(set->First, base);
    for (std::size_t i = 0; i < s.sent.size(); ++i) {
      EXPECT_EQ(s.sent[i].Type, fabricproto::FrameOpenStream);
      EXPECT_EQ(s.sent[i].StreamID, base + i);
      // The interactive ids come first. With 4 shards, base to base+3 are interactive and base+4
      // to base+7 are bulk.
      EXPECT_EQ(s.sent[i].TrafficClass,
                i < shards ? fabricproto::TrafficClassInteractive : fabricproto::TrafficClassBulk);
      EXPECT_TRUE(s.sent[i].Payload.empty());
    }
    EXPECT_EQ(set->ByClass["interactive"].size(), shards);
    EXPECT_EQ(set->ByClass["bulk"].front(), base + shards);
  }
  // The third of eight opens fails. The caller gets no partial set, and the sender's error arrives
  // with its text unchanged; the two recorded frames are those sent before the failure.
  RecordingSender third(2);
  auto failed = openVPNFabricSessionStreams(Context::background(), &third, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stream write failed");
  EXPECT_EQ(third.sent.size(), 2u);
}

// Port 0 has the system pick a free port, so tests must read the address back with Addr(). The
// address and TLS settings are overwritten here, whatever the caller put in cfg.
std::shared_ptr<mesh::QUICFabricServer> startServer(mesh::QUICFabricServerConfig cfg) {
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.TLSConfig = quic::node_server_tls(cert(), {});
  auto s = mesh::StartQUICFabricServer(Context::background(), std::move(cfg));
  // A fatal assertion can't be used in a function that returns a value. The failure is recorded,
  // null is returned, and the caller's ASSERT_TRUE stops the test.
  EXPECT_TRUE(s) << s.error().message();
  return s.value_or(nullptr);
}

TEST(VPNFabricSessionDialTest, NoTargetsLogsAndCountsNothing) {
  vpnFabricSessionMeshState mesh{.VPNFabricInbox = vpnruntime::NewFabricPacketInbox(8)};
  config::Config cfg;
  client::NodeVPNAssignment a{.VPNConnectionID = "vpn-1"};
  // A null state and, in the next call, an assignment without a connection id both yield no
  // transport. They run before the capture starts, so the two lines counted below come from the
  // later calls alone.
  EXPECT_FALSE(fabricSessionGatewayTransportForAssignment(Context::background(), cfg, {}, a,
                                                          nullptr, "node-b"));
  EXPECT_FALSE(fabricSessionGatewayTransportForAssignment(Context::background(), cfg, {}, {}, &mesh,
                                                          "node-b"));
  testutil::StderrCapture log;
  EXPECT_FALSE(fabricSessionGatewayTransportForAssignment(Context::background(), cfg, {}, a, &mesh,
                                                          "node-b"));
  // A candidate of another transport leaves no target, so this dial logs the same line as the one
  // that had no candidates.
  mesh.PeerEndpointCandidates["node-b"] = {candidate("e1", "10.0.0.1:443", "https")};
  EXPECT_FALSE(fabricSessionGatewayTransportForAssignment(Context::background(), cfg, {}, a, &mesh,
                                                          "node-b"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>(
                             2,
                             "vpn fabric session transport skipped: vpn_connection_id=vpn-1 "
                             "next_hop=node-b reason=peer_endpoint_missing")));
  // The statistics object is still absent: a dial that has nothing to try does not create it and
  // is not counted as an attempt.
  EXPECT_FALSE(mesh.VPNFabricSessionDialStats);
}

TEST(VPNFabricSessionDialTest, ACapacityLimitedFirstCandidateFallsBackToTheSecond) {
  // The server's logger fills openedByClass while the test waits on it, hence the lock. These
  // locals are declared before the server, so they are destroyed after its handle and the
  // references held by the callback stay valid until then.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint8_t, int> openedByClass;
  auto inboxB = vpnruntime::NewFabricPacketInbox(8);
  auto delivery = vpnruntime::NewFabricVPNSessionDelivery(inboxB);
  auto a = startServer({});
  auto b = startServer({.Logger =
                            [&](const mesh::FabricSessionEventLogEntry& e) {
                              if (e.SessionEvent != "stream_opened") return;
                              std::lock_guard lk(mu);
                              ++openedByClass[e.TrafficClass];
                              cv.notify_all();
                            },
                        .SessionDataHandler = delivery->Handler()});
  ASSERT_TRUE(a && b);

  auto carrier = std::make_shared<mesh::QUICFabricTransport>();
  // The limit applies per connection and the carrier is shared with the dial below, so one held
  // session is enough to make ep-a refuse a second. The eight fabric streams opened on ep-b later
  // fit under the same limit, so they are not what it counts.
  carrier->SetMaxStreamsPerConn(1);
  // A session held on the first endpoint uses its connection's one slot.
  auto [hctx, hcancel] = with_timeout(Context::background(), 5s);
  // This uses the peer, endpoint and pin that the dial will use for ep-a, so that both meet on one
  // connection. It has to stay open until the dial is over.
  auto held = carrier->Connect(hctx, {.PeerID = "node-b",
                                      .Endpoint = *a->Addr(),
                                      .PeerCertSHA256 = cert().sha256,
                                      .Timeout = 30s});
  ASSERT_TRUE(held) << held.error().message();

  auto first = candidate("ep-a", *a->Addr());
  first.Metadata = json::Raw(fmt::format(R"({{"tls_cert_sha256":"{}"}})", cert().sha256));
  // Ranked second despite the first one's capacity pressure.
  auto second = candidate("ep-b", *b->Addr());
  // These two fields lower its rank. Priority is left alone, so reachability and NAT type have to
  // outweigh the pressure on ep-a.
  second.Reachability = "private";
  second.NATType = "symmetric";
  second.Metadata = first.Metadata;
  // The candidates are listed in reverse, so ep-a can be candidate 0 in the log only if ranking
  // put it there.
  vpnFabricSessionMeshState mesh{.VPNFabricInbox = vpnruntime::NewFabricPacketInbox(8),
                                 .PeerEndpointCandidates = {{"node-b", {second, first}}},
                                 .VPNFabricQUICTransport = carrier};
  config::Config cfg;
  cfg.VPNFabricSessionStreamShards = 4;
  state::Identity id;
  // The spaces are deliberate: the observation store has to report the trimmed "node-a" further
  // down.
  id.NodeID = " node-a ";
  client::NodeVPNAssignment assignment{.VPNConnectionID = "vpn-1"};

  testutil::StderrCapture log;
  auto t = fabricSessionGatewayTransportForAssignment(Context::background(), cfg, id, assignment,
                                                      &mesh, "node-b");
  ASSERT_TRUE(t);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  // Only the start of the line is compared, because free error text follows "error=".
  EXPECT_TRUE(lines[0].starts_with(
      "vpn fabric session candidate skipped: vpn_connection_id=vpn-1 next_hop=node-b candidate=0 "
      "endpoint=" +
      *a->Addr() + " transport=quic reason=capacity_limited error="))
      << lines[0];
  // Candidate 1 is the last of two, so no fallbacks remain behind it: 2 - 1 - 1 = 0.
  EXPECT_EQ(lines[1],
            "vpn fabric session transport selected: vpn_connection_id=vpn-1 "
            "next_hop=node-b candidate=1 endpoint=" +
                *b->Addr() + " transport=quic pinned_cert=true fallback_candidates=0");

  // Attempts count whole dials, not candidates, so two tried candidates are one attempt. The
  // refusal of ep-a is counted both as a candidate failure and as capacity limited.
  auto report = *vpnFabricSessionDialStats::Report(mesh.VPNFabricSessionDialStats.get(), Time{});
  EXPECT_EQ(report["attempts"].json(), "1");
  EXPECT_EQ(report["selected"].json(), "1");
  EXPECT_EQ(report["candidate_failures"].json(), "1");
  EXPECT_EQ(report["capacity_limited"].json(), "1");
  EXPECT_EQ(report["pinned_cert_selected"].json(), "1");
  auto observed = mesh.VPNFabricEndpointObservations->Snapshot();
  // Both outcomes are stored under the endpoint id, where a later dial's ranking can use them.
  EXPECT_EQ(observed.at("ep-a").LastFailureReason, "capacity_limited");
  EXPECT_EQ(observed.at("ep-b").SuccessCount, 1u);
  EXPECT_EQ(mesh.VPNFabricEndpointObservations->ReporterNodeID(), "node-a");
  EXPECT_TRUE(mesh.VPNFabricSessionPeers);

  // The stream set: four interactive, four bulk streams at the far side; a
  // batch sent on them reaches that node's inbox.
  {
    std::unique_lock lk(mu);
    // The dial may return before the far side has logged all its streams, so the test waits for
    // both classes to reach 4 instead of reading the counts at once.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] {
      return openedByClass[fabricproto::TrafficClassInteractive] == 4 &&
             openedByClass[fabricproto::TrafficClassBulk] == 4;
    }));
  }
  const auto& cfgT = t->Config();
  // The transport's single default stream is the first interactive shard. Bulk starts four ids
  // later, one for each interactive shard.
  EXPECT_EQ(cfgT.StreamID, cfgT.StreamIDsByTrafficClass.at("interactive").front());
  EXPECT_EQ(cfgT.StreamIDsByTrafficClass.at("bulk").front(), cfgT.StreamID + 4);
  ASSERT_TRUE(t->SendGatewayPacketBatch(Context::background(),
                                        std::vector<vpnruntime::Packet>{{0x45, 0, 0, 1}}));
  // The inbox is read by connection id and direction. Getting the packet here shows that it
  // crossed the connection to ep-b and went through the delivery handler.
  auto got = inboxB->Receive(Context::background(), "vpn-1", "gateway_to_client", 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(vpnruntime::transportName(t.get()), "fabric_session");
  EXPECT_TRUE(t->Close());
  // The held session is closed only now, because freeing the slot earlier would let ep-a accept
  // the dial.
  EXPECT_TRUE((*held)->Close());
}

// A dial state for node-b's two candidates, both pinned to the test
// certificate, `first` ranked before `second`.
vpnFabricSessionMeshState twoCandidates(mesh::PeerEndpointCandidate first,
                                        mesh::PeerEndpointCandidate second) {
  // The doubled braces are how fmt writes a literal brace, so the result is a plain JSON object
  // with one key.
  const json::Raw pin(fmt::format(R"({{"tls_cert_sha256":"{}"}})", cert().sha256));
  first.Metadata = pin;
  second.Metadata = pin;
  second.Priority = 20;  // ranked after the first
  // The state gets a carrier of its own, so a dial starts without connections left from another
  // test. The list is reversed so that order comes from ranking.
  return {.VPNFabricInbox = vpnruntime::NewFabricPacketInbox(8),
          .PeerEndpointCandidates = {{"node-b", {second, first}}},
          .VPNFabricQUICTransport = std::make_shared<mesh::QUICFabricTransport>()};
}

// One dial of the vpn-1 gateway transport toward node-b, timed, with what
// it logged.
struct TimedDial {
  std::shared_ptr<vpnruntime::FabricSessionPacketTransport> transport;
  // Covers the dial call alone, without the setup before it or the reading of the log after it.
  std::chrono::steady_clock::duration took;
  std::string log;
};
// The state is passed by mutable reference because a dial writes its statistics and observations
// back into it.
TimedDial timedDial(vpnFabricSessionMeshState& mesh) {
  config::Config cfg;
  client::NodeVPNAssignment assignment{.VPNConnectionID = "vpn-1"};
  testutil::StderrCapture log;
  const auto start = std::chrono::steady_clock::now();
  auto t = fabricSessionGatewayTransportForAssignment(Context::background(), cfg, {}, assignment,
                                                      &mesh, "node-b");
  const auto took = std::chrono::steady_clock::now() - start;
  return {std::move(t), took, log.text()};
}

// A first-ranked candidate nothing answers costs the dial about a second,
// not the 3 s a candidate gets when it is the last one left.
TEST(VPNFabricSessionDialTest, ADeadFirstCandidateCostsTheDialAboutASecond) {
  auto live = startServer({});
  ASSERT_TRUE(live);
  test_support::UDPBlackHole dead("127.0.0.2");
  vpnFabricSessionMeshState mesh =
      twoCandidates(candidate("ep-dead", dead.endpoint()), candidate("ep-live", *live->Addr()));
  // If ep-dead were not ranked first the dial would never wait on it, and the time limit below
  // would prove nothing.
  ASSERT_EQ(vpnFabricSessionTargets(&mesh, "node-b").front().EndpointID, "ep-dead");
  auto [t, took, log] = timedDial(mesh);
  ASSERT_TRUE(t) << log;
  // Shows that the dial really sent packets to the dead endpoint and did not skip it unseen.
  EXPECT_GT(dead.swallowed(), 0);
  // About 1 s; the bound leaves a loaded sanitizer build room, below the 3 s of before.
  EXPECT_LT(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
  EXPECT_NE(log.find("candidate=1 endpoint=" + *live->Addr()), std::string::npos) << log;
  EXPECT_TRUE(t->Close());
}

// Every candidate failed (the only one a closed port, as a restarted peer's
// old endpoint is): the state's NextHopFailed hears of it, once, with the
// failure, so the node can fetch the peer's new endpoint. A candidate whose
// listener is at its bound refuses the handshake for capacity: the carrier
// retries within the dial's time, the candidate is recorded capacity-limited
// and the next hop, busy but not failed, is not told.
TEST(VPNFabricSessionDialTest, AllCandidatesFailedIsToldToNextHopFailed) {
  quic::Config full;
  // The listener takes a single connection, and holder keeps that one to the end of the test, so
  // any further handshake is refused.
  full.max_connections = 1;
  auto busy = startServer({.QUICConfig = full});
  ASSERT_TRUE(busy);
  auto holder = quic::Dial(with_timeout(Context::background(), 20s).first, *busy->Addr(),
                           {.alpn = {mesh::FabricQUICALPN}, .pin_sha256 = cert().sha256,
                            .server_name = ""});
  ASSERT_TRUE(holder) << holder.error().message();
  struct Case {
    const char* name;
    std::string endpoint;
    // How often NextHopFailed must be called: once for a real failure, not at all for a busy peer.
    std::size_t told;
    std::string reason;
  } cases[] = {
      {"a closed port", test_support::closedUDPEndpoint(), 1, "session_open_failed"},
      {"a listener at its bound", *busy->Addr(), 0, "capacity_limited"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // With a single candidate there is no fallback, so its failure is the failure of the whole
    // dial.
    auto only = candidate("ep-only", tc.endpoint);
    only.Metadata = json::Raw(fmt::format(R"({{"tls_cert_sha256":"{}"}})", cert().sha256));
    std::vector<std::string> told;
    // Each case gets a new state and carrier, so the observations and connections of one can't
    // affect the other.
    vpnFabricSessionMeshState mesh{
        .VPNFabricInbox = vpnruntime::NewFabricPacketInbox(8),
        .PeerEndpointCandidates = {{"node-b", {only}}},
        .VPNFabricQUICTransport = std::make_shared<mesh::QUICFabricTransport>(),
        .NextHopFailed = [&](std::string_view hop, const Error& err) {
          told.push_back(std::string(hop) + " " + err.message());
        }};
    config::Config cfg;
    client::NodeVPNAssignment assignment{.VPNConnectionID = "vpn-1"};
    testutil::StderrCapture log;
    EXPECT_FALSE(fabricSessionGatewayTransportForAssignment(Context::background(), cfg, {},
                                                            assignment, &mesh, "node-b"));
    ASSERT_EQ(told.size(), tc.told) << log.text();
    for (const std::string& t : told) EXPECT_TRUE(t.starts_with("node-b ")) << t;
    EXPECT_NE(log.text().find("reason=" + tc.reason), std::string::npos) << log.text();
    // The observation is stored in both cases, also where the next hop is not told.
    EXPECT_EQ(mesh.VPNFabricEndpointObservations->Snapshot().at("ep-only").LastFailureReason,
              tc.reason);
  }
}

// A first-ranked candidate this node has dialled before, now behind a slow
// path (its first Initial lost, 250 ms each way): the dial takes longer than
// the 1 s share, and the candidate is still the one selected, not passed
// over for the next.
TEST(VPNFabricSessionDialTest, ACandidateThatWorkedBeforeGetsTheWholeDialTime) {
  auto slowServer = startServer({});
  auto other = startServer({});
  ASSERT_TRUE(slowServer && other);
  // The relay stands in front of slowServer, so the handshake finishes in the end, but only after
  // a lost packet and 250 ms in each direction.
  test_support::UDPSlowRelay slow("127.0.0.3", *slowServer->Addr(), 250ms);
  vpnFabricSessionMeshState mesh = twoCandidates(candidate("ep-slow", slow.endpoint()),
                                                 candidate("ep-other", *other->Addr()));
  mesh.VPNFabricEndpointObservations = newVPNFabricEndpointObservationStore({"node-a"});
  // This earlier success is what sets the test apart: without it a first candidate with another
  // behind it gets only the 1 s share and would be given up.
  mesh.VPNFabricEndpointObservations->ObserveSuccess("ep-slow", 5ms);  // an earlier dial
  ASSERT_EQ(vpnFabricSessionTargets(&mesh, "node-b").front().EndpointID, "ep-slow");
  auto [t, took, log] = timedDial(mesh);
  ASSERT_TRUE(t) << log;
  // Confirms that the first packet was lost, which is what pushes the handshake past the share.
  EXPECT_EQ(slow.dropped(), 1);
  // A lower bound, unlike in the dead-candidate test: a dial that finished within the share would
  // not show that the candidate was given more time.
  EXPECT_GT(took, vpnFabricSessionDialShare)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_NE(log.find("candidate=0 endpoint=" + slow.endpoint()), std::string::npos) << log;
  EXPECT_EQ(log.find("candidate skipped"), std::string::npos) << log;
  EXPECT_TRUE(t->Close());
}

}  // namespace
}  // namespace qim::node_agent

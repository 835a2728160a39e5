// Three nodes on loopback, each with its own QUIC fabric server, carrier,
// forward transports (route sets from the route planner), production server
// record and synthetic runtime: messages travel a -> b -> c hop by hop.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/fabric/loopback_relay_test_util.h"
#include "internal/mesh/forward_test_peer.h"
#include "internal/mesh/forwarding_test_mesh.h"
#include "internal/meshproto/errors.h"
#include "tests/support/hold_gate.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
namespace quic = platform::quic;
using testing::ForwardTestPeer;

const std::string& kCluster = testing::kMeshCluster;
using testing::meshCandidate;
using testing::MeshTestNode;

Context testCtx() { return with_timeout(Context::background(), 60s).first; }

const std::vector<std::string> kPath = {"node-a", "node-b", "node-c"};

SyntheticRoute productionRoute() { return testing::meshRoute("r1", kPath, "vpn_packet"); }
// Synthetic routes never expire unless told.
SyntheticRoute syntheticRoute() {
  return testing::meshRoute("s1", kPath, "fabric_control", Time());
}

// a knows b, b knows a and c, c knows b: each node dials only its neighbours.
struct Mesh {
  MeshTestNode a{"node-a", {syntheticRoute()}}, b{"node-b", {syntheticRoute()}},
      c{"node-c", {syntheticRoute()}};
  Mesh() {
    EXPECT_FALSE(a.error() || b.error() || c.error());
    a.connect({{"node-b", {b.candidate()}}}, {productionRoute()});
    b.connect({{"node-a", {a.candidate()}}, {"node-c", {c.candidate()}}}, {productionRoute()});
    c.connect({{"node-b", {b.candidate()}}}, {productionRoute()});
  }
};

// The envelope a sends toward c through b.
ProductionEnvelope fromA(std::string payload = R"({"packets":["RQAAFAAAQAA="],"count":1})") {
  return testing::meshEnvelope(kPath, "r1", std::move(payload), "msg-abc");
}

TEST(ThreeNodeForwarding, ProductionEnvelopeReachesCThroughB) {
  Mesh m;
  // White space inside the payload is part of its bytes and must survive both hops.
  const std::string payload = R"({"packets": ["RQAAFAAAQAA="], "count": 1})";
  auto r = m.a.production()->SendProduction(testCtx(), "node-b", fromA(payload));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (ProductionForwardResult{.Accepted = true,
                                         .Delivered = true,
                                         .Forwarded = true,
                                         .By = {.ClusterID = kCluster, .NodeID = "node-b"},
                                         .MessageID = "msg-abc",
                                         .RouteID = "r1",
                                         .NextNodeID = "node-c"}));
  auto got = m.c.deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Payload.bytes, payload);
  EXPECT_EQ(got[0].PayloadHash, productionPayloadHash(payload));
  EXPECT_EQ(got[0].CurrentHopNodeID, "node-c");
  EXPECT_EQ(got[0].VisitedNodeIDs, (std::vector<std::string>{"node-a", "node-b"}));
  EXPECT_EQ(got[0].TTL, 3);
  EXPECT_TRUE(m.b.deliveries().empty());
}

TEST(ThreeNodeForwarding, RefusalTwoHopsAwayCarriesBothPrefixes) {
  Mesh m;
  Server expired = *m.c.record();
  expired.ProductionRoutes[0].ExpiresAt = Time::now() - 1s;
  m.c.install(expired);
  auto r = m.a.production()->SendProduction(testCtx(), "node-b", fromA());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrForwardPeerUnavailable));
  EXPECT_EQ(r.error().message(),
            "production mesh next peer is unavailable: production mesh next peer is unavailable: "
            "mesh synthetic route is expired");
  EXPECT_TRUE(m.c.deliveries().empty());
  // Error replies are answers: no route was quarantined on the way.
  EXPECT_TRUE(m.a.production()->Snapshot().RouteHealth.Quarantined.empty());
  EXPECT_TRUE(m.b.production()->Snapshot().RouteHealth.Quarantined.empty());
}

TEST(ThreeNodeForwarding, RouteHealthProbeIsAnsweredWithThePath) {
  Mesh m;
  auto r =
      m.a.runtime()->SendRouteHealthProbe(testCtx(), "s1", "fabric_control", "route-health-s1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Ack.MessageType, "fabric.route_health_ack");
  EXPECT_EQ(r->Ack.From.NodeID, "node-c");
  EXPECT_EQ(r->Ack.To, (PeerIdentity{.ClusterID = kCluster, .NodeID = "node-a"}));
  EXPECT_EQ(r->Ack.Sequence, 1u);  // the origin's first probe
  EXPECT_EQ(r->Ack.Visited, (std::vector<std::string>{"node-a", "node-b", "node-c"}));
  SyntheticProbeAckPayload answer;
  ASSERT_TRUE(json::unmarshal(r->Ack.Payload.bytes, answer));
  EXPECT_EQ(answer.ProbeID, "route-health-s1");
  EXPECT_EQ(answer.Path, (std::vector<std::string>{"node-a", "node-b", "node-c"}));
  EXPECT_EQ(r->Observation.State, "healthy");
}

TEST(ThreeNodeForwarding, SyntheticRefusalAtCCarriesBothPrefixes) {
  Mesh m;
  m.c.runtime()->UpdateConfig({}, nullptr);  // c no longer knows the route
  auto r =
      m.a.runtime()->SendRouteHealthProbe(testCtx(), "s1", "fabric_control", "route-health-s1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "mesh synthetic next peer is unavailable: mesh synthetic next peer is unavailable: "
            "mesh synthetic route not found");
  EXPECT_EQ(m.a.runtime()->RouteObservation("s1")->State, "failed");
}

SyntheticEnvelope testServiceFromA(std::size_t bytes) {
  SyntheticEnvelope e{.ProtocolVersion = "mesh-control-v1",
                      .RouteID = "s1",
                      .ClusterID = kCluster,
                      .From = {.ClusterID = kCluster, .NodeID = "node-a"},
                      .To = {.ClusterID = kCluster, .NodeID = "node-b"},
                      .Channel = "fabric_control",
                      .MessageType = "fabric.test_service",
                      .TTL = 8,
                      .HopCount = 1,
                      .Visited = {"node-a"},
                      .Sequence = 5,
                      .SentAt = Time::now()};
  e.Payload.bytes = json::marshal(SyntheticTestServiceRequest{.RequestID = "req-1",
                                                              .OrganizationID = "org-test",
                                                              .ServiceType = "synthetic.echo",
                                                              .Payload = std::string(bytes, 'e'),
                                                              .SentAt = Time::now()})
                        .value();
  return e;
}

TEST(ThreeNodeForwarding, TestServiceEchoesUpToTheLimit) {
  Mesh m;
  auto r = m.a.synthetic()->SendSynthetic(testCtx(), "node-b", testServiceFromA(4096));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MessageType, "fabric.test_service_ack");
  EXPECT_EQ(r->Sequence, 5u);
  SyntheticTestServiceResponse answer;
  ASSERT_TRUE(json::unmarshal(r->Payload.bytes, answer));
  EXPECT_EQ(answer.EchoPayload, std::string(4096, 'e'));
  EXPECT_EQ(answer.Path, (std::vector<std::string>{"node-a", "node-b", "node-c"}));

  // One byte more is refused by the first node that receives it: one prefix only.
  r = m.a.synthetic()->SendSynthetic(testCtx(), "node-b", testServiceFromA(4097));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "mesh synthetic next peer is unavailable: mesh synthetic payload is too large");
}

TEST(ThreeNodeForwarding, DeadPrimaryWithLiveStandbyStillDelivers) {
  Mesh m;
  // A second plan for a's routes toward b: a preferred endpoint nobody serves.
  MeshTestNode& b = m.b;
  std::string dead;
  {
    ForwardTestPeer gone("node-b");
    dead = gone.endpoint();
  }
  auto sets = FabricRouteSetsForPeerEndpointCandidates(
      {{"node-b",
        {meshCandidate("ep-b-dead", "node-b", dead, b.pin(), 1),
         meshCandidate("ep-b", "node-b", b.address(), b.pin(), 50)}}},
      {.ClusterID = kCluster, .LocalNodeID = "node-a"});
  ASSERT_EQ(sets["node-b"].Primary.RouteID, "ep-b-dead");
  ASSERT_EQ(sets["node-b"].WarmStandby.size(), 1u);
  platform::quic::Config quick;
  quick.handshake_timeout = 500ms;
  auto transport = NewQUICProductionForwardTransportFromRouteSets(
      sets, std::make_shared<QUICFabricTransport>(quick), "node-a");
  auto r = transport->SendProduction(testCtx(), "node-b", fromA());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Delivered);
  EXPECT_EQ(m.c.deliveries().size(), 1u);
  auto snap = transport->Snapshot();
  EXPECT_EQ(snap.RouteHealth.Quarantined.count("ep-b-dead"), 1u);
  EXPECT_EQ(snap.RouteHealth.Quarantined.count("ep-b"), 0u);
  EXPECT_EQ(snap.RoutePressure.AcquiredTotal, 2u);
  EXPECT_EQ(snap.RoutePressure.ActiveTotal, 0);
}

// When a gives up on a request, b's forward to a silent c ends with it: b
// does not keep waiting (30 s) or retrying for a caller that is gone.
TEST(ThreeNodeForwarding, IntermediateStopsWhenThePreviousHopGivesUp) {
  MeshTestNode a("node-a", {}), b("node-b", {});
  ForwardTestPeer silentC("node-c");
  a.connect({{"node-b", {b.candidate()}}}, {productionRoute()});
  b.connect({{"node-a", {a.candidate()}},
             {"node-c", {meshCandidate("ep-node-c", "node-c", silentC.endpoint(), silentC.pin())}}},
            {productionRoute()});
  // a gives up once c holds the request.
  auto [ctx, cancel] = with_cancel(testCtx());
  std::jthread giveUp([&, cancel = cancel] {
    for (int i = 0; i < 2000 && silentC.received().empty(); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto r = a.production()->SendProduction(ctx, "node-b", fromA());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
  ASSERT_EQ(silentC.received().size(), 1u);
  for (int i = 0; i < 1000 && silentC.streamsEnded() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(silentC.streamsEnded(), 1);  // b closed its stream to c well before its own 30 s wait
  EXPECT_EQ(silentC.streams(), 1);       // and tried no other route
  EXPECT_TRUE(b.production()->Snapshot().RouteHealth.Quarantined.empty());
}

constexpr const char* kPackets = R"({"packets":["RQAAFAAAQAA="],"count":1})";

// c answers a forward whose id begins "held-" only when the gate opens:
// the upstream that sends them holds b's sessions toward c meanwhile.
void holdAt(MeshTestNode& node, test_support::HoldGate& gate) {
  Server s = *node.record();
  s.ProductionEnvelopeDelivery = [&gate](const Context& ctx, const ProductionEnvelope& e) {
    if (e.MessageID.starts_with("held-")) gate.pass(ctx, 60s);
    return Status(ok());
  };
  node.install(std::move(s));
}

// b's sessions toward c are shared by the upstream addresses they are sent
// for: one upstream (a, from 127.0.0.1) holding forwards to c through b
// does not keep another upstream (from 127.0.0.2) from being served, below
// b's per-connection bound nor at it; at the bound the one holding the most
// gives way, and what it gives up is a refusal for capacity, not a dead c.
TEST(ThreeNodeForwarding, AnUpstreamHoldingTheNextHopsSessionsDoesNotStarveAnother) {
  constexpr int kHealthy = 10;
  struct Case {
    int held;  // forwards a holds through b
    bool atBound;
  };
  for (const Case tc : {Case{defaultQUICFabricMaxStreamsPerConn / 2, false},
                        Case{defaultQUICFabricMaxStreamsPerConn, true}}) {
    SCOPED_TRACE(fmt::format("{} held", tc.held));
    Mesh m;
    test_support::HoldGate c;
    holdAt(m.c, c);
    std::vector<Result<ProductionForwardResult>> heldResults(tc.held, fail("not sent"));
    std::vector<std::jthread> holders;
    for (int i = 0; i < tc.held; ++i) {
      holders.emplace_back([&, i] {
        heldResults[i] = m.a.production()->SendProduction(
            testCtx(), "node-b",
            testing::meshEnvelope(kPath, "r1", kPackets, fmt::format("held-{}", i)));
      });
    }
    // Not an ASSERT: the gate must open below before the holders are joined.
    EXPECT_TRUE(c.waitHeld(tc.held, 60s));

    // The other upstream reaches b from another address.
    testing::LoopbackRelay otherAddress(m.b.address(), "127.0.0.2");
    auto sets = FabricRouteSetsForPeerEndpointCandidates(
        {{"node-b", {meshCandidate("ep-node-b", "node-b", otherAddress.addr(), m.b.pin())}}},
        {.ClusterID = kCluster, .LocalNodeID = "node-a"});
    auto other = NewQUICProductionForwardTransportFromRouteSets(
        sets, std::make_shared<QUICFabricTransport>(), "node-a");
    int served = 0;
    for (int i = 0; i < kHealthy; ++i) {
      auto r = other->SendProduction(
          testCtx(), "node-b",
          testing::meshEnvelope(kPath, "r1", kPackets, fmt::format("other-{}", i)));
      if (r && r->Delivered) {
        ++served;
      } else {
        ADD_FAILURE() << (r ? "not delivered" : r.error().message());
      }
    }
    std::printf("fan-in: %d held through b, the other upstream served %d of %d\n", tc.held, served,
                kHealthy);
    EXPECT_EQ(served, kHealthy);

    c.open();
    holders.clear();
    int gaveWay = 0;
    for (const auto& r : heldResults) {
      if (r) continue;
      ++gaveWay;
      // b's answer: its pool's refusal, through a's prefix.
      EXPECT_TRUE(r.error().message().ends_with(errQUICFabricStreamLimitReached.message()))
          << r.error().message();
    }
    // Below the bound nothing gives way; at it, at most a place per send.
    EXPECT_EQ(gaveWay > 0, tc.atBound);
    EXPECT_LE(gaveWay, kHealthy);
    // A place given up is capacity: c is not taken for dead.
    EXPECT_TRUE(m.b.production()->Snapshot().RouteHealth.Quarantined.empty());
    EXPECT_TRUE(m.a.production()->Snapshot().RouteHealth.Quarantined.empty());
    std::printf("fan-in: %d of the %d held gave way\n", gaveWay, tc.held);
  }
}

}  // namespace
}  // namespace qim::mesh

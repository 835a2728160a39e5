// The client packet ingress with real parts: three mesh nodes on loopback
// QUIC (a, the entry, b and c, the exit), a's mesh HTTP server with the
// ingress, c's packet inbox fed by production forwarding, and HTTP and
// WebSocket clients of a.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "internal/mesh/forwarding_test_mesh.h"
#include "internal/mesh/http_surface_test_util.h"
#include "internal/mesh/vpn_packet_websocket.h"
#include "internal/mesh/vpn_packet_websocket_test_util.h"
#include "internal/meshproto/errors.h"
#include "internal/vpngateway/inbox_transport.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"
#include "internal/vpningress/ingress_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;
using mesh::testing::call;
using mesh::testing::kMeshCluster;
using mesh::testing::Loopback;
using mesh::testing::MeshTestNode;
using mesh::testing::WsClient;

// The upload path runs from the entry to the exit, and kDown is the same path reversed. Each route
// names node-b as its middle hop, so traffic in both directions is relayed there.
const std::vector<std::string> kUp = {"node-a", "node-b", "node-c"};
const std::vector<std::string> kDown = {"node-c", "node-b", "node-a"};
// The connection id in this path is v1. sendFromC and drainC use the same id, because the inboxes
// are read by connection and direction and another id would look in another queue.
const std::string kDirect = "/api/v1/clusters/cluster-1/vpn-connections/v1/tunnel/client/packets";

// Each call starts a new 30 second deadline, so a hung send or receive ends as an error instead of
// blocking the test run.
Context testCtx() { return with_timeout(Context::background(), 30s).first; }

// a's real transport, but the send numbered `failAt` (from 0) fails once as
// an unavailable next peer would.
class FailOnceForward final : public mesh::ProductionForwardTransport {
 public:
  FailOnceForward(std::shared_ptr<mesh::ProductionForwardTransport> inner, int failAt)
      : inner_(std::move(inner)), failAt_(failAt) {}
  Result<mesh::ProductionForwardResult> SendProduction(const Context& ctx, std::string_view next,
                                                       const mesh::ProductionEnvelope& e) override {
    // The counter moves on before the comparison, so a refused send counts as a call but never
    // reaches the inner transport. With failAt 1, call 0 passes, call 1 fails and call 2 passes
    // again.
    if (calls_++ == failAt_) return fail(mesh::ErrForwardPeerUnavailable);
    return inner_->SendProduction(ctx, next, e);
  }
  int calls() const { return calls_; }

 private:
  std::shared_ptr<mesh::ProductionForwardTransport> inner_;
  int failAt_;
  // Atomic because the ingress may send from several pool threads at once.
  std::atomic<int> calls_{0};
};

// The whole mesh for one test. The delivery hooks capture this, so a Mesh has to stay where it was
// built. Members are destroyed in reverse order, which takes the HTTP server down before the
// ingress it serves.
struct Mesh {
  std::vector<mesh::SyntheticRoute> routes = {mesh::testing::meshRoute("r1", kUp, "vpn_packet"),
                                              mesh::testing::meshRoute("r2", kDown, "vpn_packet")};
  MeshTestNode a{"node-a", {}}, b{"node-b", {}}, c{"node-c", {}};
  // No age bound: these cases are about what arrives, and a loaded machine
  // may take longer than the age between a delivery and the test's receive.
  FabricPacketInboxPtr inboxA = NewFabricPacketInbox({.Capacity = 64, .Queue = vpnqueue::limitsOnly}),
                       inboxC = NewFabricPacketInbox({.Capacity = 64, .Queue = vpnqueue::limitsOnly});
  // Counts envelopes, not packets or flows, so a test can see how many parts an upload was cut
  // into.
  std::atomic<int> envelopesAtC{0};
  FabricClientPacketIngressPtr ingress;
  std::unique_ptr<Loopback> http;

  // The wrap function receives a's real transport and returns the one the ingress will use, which
  // lets a test inject failures. When it is empty the real transport is used as it is.
  explicit Mesh(std::int64_t maxParallel = 4,
                std::function<std::shared_ptr<mesh::ProductionForwardTransport>(
                    std::shared_ptr<mesh::ProductionForwardTransport>)>
                    wrap = {}) {
    // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in a
    // constructor. A node that failed to start is reported here and construction goes on.
    EXPECT_FALSE(a.error() || b.error() || c.error());
    // Nodes a and c are given candidates for node-b alone, so neither has a direct peer entry for
    // the other.
    a.connect({{"node-b", {b.candidate()}}}, routes);
    b.connect({{"node-a", {a.candidate()}}, {"node-c", {c.candidate()}}}, routes);
    c.connect({{"node-b", {b.candidate()}}}, routes);
    // Envelopes addressed to a node go into its inbox.
    mesh::Server ra = *a.record();
    // The record is copied, the delivery hook alone is replaced, and install puts the copy in
    // place, so the node's other settings carry over.
    ra.ProductionEnvelopeDelivery = [this](const Context& ctx, const mesh::ProductionEnvelope& e) {
      return inboxA->DeliverProductionEnvelope(ctx, e);
    };
    a.install(ra);
    mesh::Server rc = *c.record();
    rc.ProductionEnvelopeDelivery = [this](const Context& ctx, const mesh::ProductionEnvelope& e) {
      // Counted before the inbox sees the envelope, so one the inbox refuses is included too.
      ++envelopesAtC;
      return inboxC->DeliverProductionEnvelope(ctx, e);
    };
    c.install(rc);

    std::shared_ptr<mesh::ProductionForwardTransport> forward = a.production();
    if (wrap) forward = wrap(std::move(forward));
    // The inbox here is the one a's delivery hook fills. That shared object is how a batch sent by
    // c becomes readable for a's HTTP and WebSocket clients.
    ingress = NewFabricClientPacketIngress({.ForwardTransport = forward,
                                            .Inbox = inboxA,
                                            .Routes = fixedFabricClientRoutes(routes),
                                            .FlowScheduler = NewFabricFlowScheduler(0, 0),
                                            .MaxParallelFlowSends = maxParallel,
                                            .ClusterID = kMeshCluster,
                                            .LocalNodeID = "node-a"});
    http = std::make_unique<Loopback>(
        mesh::Server{.Local = {.ClusterID = kMeshCluster, .NodeID = "node-a"},
                     .VPNPacketIngress = ingress,
                     .VPNPacketDownloadBacklog = std::make_shared<mesh::VPNPacketDownloadBacklog>()}
            .Handler());
  }

  // c's gateway side: batches toward the client along r2.
  Status sendFromC(const std::vector<Packet>& packets) {
    // The fields have to agree with kDown: node-c is its first hop, node-b the second and node-a
    // the last. The transport is built anew for each call, so nothing carries over between
    // batches.
    FabricPacketTransport t;
    t.ForwardTransport = c.production();
    t.Inbox = inboxC;
    t.ClusterID = kMeshCluster;
    t.VPNConnectionID = "v1";
    t.RouteID = "r2";
    t.LocalNodeID = "node-c";
    t.RemoteNodeID = "node-a";
    t.NextHopNodeID = "node-b";
    t.RoutePath = kDown;
    return t.SendGatewayPacketBatch(testCtx(), packets);
  }

  // The batches queued at c toward the gateway, oldest first.
  std::vector<std::vector<Packet>> drainC() {
    std::vector<std::vector<Packet>> out;
    while (true) {
      // An error and an empty batch both end the loop, so 100 ms without a batch is taken as the
      // end of the queue. One successful receive adds one entry, which lets callers count batches
      // by the outer size.
      auto got = inboxC->Receive(testCtx(), "v1", "client_to_gateway", 100ms);
      if (!got || got->empty()) return out;
      out.push_back(std::move(*got));
    }
  }
};

TEST(IngressMeshTest, ThreeFlowUploadReachesTheExitInFlowOrder) {
  // With a window of 1 the flow batches travel one after another in the
  // scheduler's order (fresh channels: by channel id, that is by shard).
  Mesh m(1);
  // Three ports that fall into different flows. byShard pairs the shard of each port, out of 8,
  // with the packets expected in that flow's batch.
  const auto ports = testing::distinctFlowPorts(3);
  std::vector<std::pair<std::uint32_t, std::vector<Packet>>> byShard;
  for (auto port : ports)
    byShard.push_back({classifyPacketFlow(testing::udpFlowPacket(port), 8).Shard, {}});
  std::vector<Packet> upload;
  for (int round = 0; round < 2; ++round) {
    // The ports are walked backwards in two rounds, so the upload reads p2, p1, p0, p2, p1, p0.
    // Neither the flows nor their packets arrive grouped. The sizes 10 and 11 tell the rounds
    // apart and so show the order inside a flow.
    for (std::size_t i = ports.size(); i-- > 0;) {
      Packet p = testing::udpFlowPacket(ports[i], 10 + static_cast<std::size_t>(round));
      byShard[i].second.push_back(p);
      upload.push_back(std::move(p));
    }
  }
  // Sorting has to wait until the packets are filled in, because the loop above finds its entry by
  // port index. Pairs compare by shard first, which gives the order in which the batches should
  // arrive.
  std::sort(byShard.begin(), byShard.end());

  auto r = call("POST", m.http->url(kDirect + "?batch=true"), {},
                mesh::encodeVPNIngressPacketBatch(upload));
  EXPECT_EQ(r.status, 202) << r.body;
  auto batches = m.drainC();
  ASSERT_EQ(batches.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(batches[i], byShard[i].second) << i;
  auto s = m.ingress->Snapshot(kMeshCluster);
  EXPECT_EQ(s.SendFlowBatches, 3u);
  EXPECT_EQ(s.SendRouteFailures, 0u);
  EXPECT_EQ(s.LastSelectedRouteID, "r1");
  EXPECT_EQ(s.LastSelectedNextHop, "node-b");
}

// Six flows with one packet each go through a window of 4. Batches may overtake one another, so
// both sides are sorted and the test checks the packets that arrived, not their order.
TEST(IngressMeshTest, ParallelUploadDeliversEveryFlow) {
  Mesh m;
  std::vector<Packet> upload;
  for (auto port : testing::distinctFlowPorts(6)) upload.push_back(testing::udpFlowPacket(port));
  auto r = call("POST", m.http->url(kDirect + "?batch=true"), {},
                mesh::encodeVPNIngressPacketBatch(upload));
  EXPECT_EQ(r.status, 202) << r.body;
  auto batches = m.drainC();
  ASSERT_EQ(batches.size(), 6u);
  std::vector<Packet> got;
  for (auto& b : batches) got.insert(got.end(), b.begin(), b.end());
  std::sort(got.begin(), got.end());
  std::sort(upload.begin(), upload.end());
  EXPECT_EQ(got, upload);
  // This counts uploads that took the parallel path, not batches: six batches from one upload give
  // 1.
  EXPECT_EQ(m.ingress->Snapshot(kMeshCluster).SendFlowParallel, 1u);
}

TEST(IngressMeshTest, ExitBatchAnswersTheLongPollAndTheWebSocket) {
  Mesh m;
  const std::vector<Packet> first = {testing::udpFlowPacket(1), testing::udpFlowPacket(2)};
  mesh::testing::hc::Response polled;
  // The thread is declared after the response it writes, so on an early return it is joined before
  // the response is destroyed.
  std::jthread poll(
      [&] { polled = call("GET", m.http->url(kDirect + "?batch=true&timeout_ms=10000")); });
  std::this_thread::sleep_for(100ms);  // lets the poll wait first; either order works
  ASSERT_TRUE(m.sendFromC(first));
  // The join comes before the response is read, as the poll thread writes it. It also ends the
  // poll before the WebSocket opens, so the two readers do not compete for the second batch.
  poll.join();
  EXPECT_EQ(polled.status, 200);
  EXPECT_EQ(polled.body, mesh::encodeVPNIngressPacketBatch(first));

  WsClient ws(m.http->addr(), kDirect + "/ws");
  ASSERT_TRUE(ws.ok()) << ws.handshake_error();
  const std::vector<Packet> second = {testing::udpFlowPacket(3)};
  ASSERT_TRUE(m.sendFromC(second));
  auto msg = ws.read(10s);
  ASSERT_TRUE(msg) << ws.last_error();
  EXPECT_EQ(*msg, mesh::encodeVPNIngressPacketBatch(second));
  auto s = m.ingress->Snapshot(kMeshCluster);
  EXPECT_GE(s.ReceiveBatches, 2u);
  // Two packets came through the poll and one through the WebSocket.
  EXPECT_EQ(s.ReceivePackets, 3u);
}

TEST(IngressMeshTest, WebSocketUploadReachesTheExit) {
  Mesh m;
  WsClient ws(m.http->addr(), kDirect + "/ws", {{"X-QIM-Traffic-Class", "reliable"}});
  ASSERT_TRUE(ws.ok()) << ws.handshake_error();
  const std::vector<Packet> upload = {testing::udpFlowPacket(7), testing::udpFlowPacket(7, 30)};
  // A false result means the send succeeded.
  ASSERT_FALSE(ws.send(mesh::encodeVPNIngressPacketBatch(upload)));
  // The client's send can return before the packets reach c, so this waits up to 10 seconds. Both
  // packets belong to one flow and therefore arrive as one batch.
  auto got = m.inboxC->Receive(testCtx(), "v1", "client_to_gateway", 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, upload);
  auto s = m.ingress->Snapshot(kMeshCluster);
  ASSERT_EQ(s.FlowScheduler.ChannelStats.size(), 1u);
  // The channel id holds the connection id and the traffic class, which shows that the header
  // given at the handshake reached the scheduler.
  EXPECT_TRUE(s.FlowScheduler.ChannelStats.begin()->first.starts_with("vpn:v1:reliable:flow-"));
}

TEST(IngressMeshTest, LargeOneFlowUploadGoesAsTwoEnvelopes) {
  Mesh m;
  std::vector<Packet> upload;
  // Five packets from one port form one flow, so there is a single batch. It takes the sequential
  // path whatever the window is, and the cut into parts comes from size alone.
  for (int i = 0; i < 5; ++i) upload.push_back(testing::udpFlowPacket(40000, 52420 - 28));
  const std::string body = mesh::encodeVPNIngressPacketBatch(upload);
  // The body must fit the HTTP limit and still be too large for one envelope, otherwise the test
  // would check a rejection or an uncut send.
  ASSERT_LE(body.size(), mesh::maxVPNIngressBodyBytes);
  ASSERT_GT(body.size(), 256000u);
  auto r = call("POST", m.http->url(kDirect + "?batch=true"), {}, body);
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(m.envelopesAtC.load(), 2);
  std::vector<Packet> got;
  for (auto& b : m.drainC()) got.insert(got.end(), b.begin(), b.end());
  // The parts joined in arrival order must equal the upload, so the cut neither loses nor reorders
  // packets.
  EXPECT_EQ(got, upload);
  auto s = m.ingress->Snapshot(kMeshCluster);
  // Attempts are counted per envelope and route candidate: two envelopes, each accepted by the
  // first candidate, make 2.
  EXPECT_EQ(s.SendRouteAttempts, 2u);
  EXPECT_EQ(s.SendRouteFailures, 0u);
  EXPECT_EQ(s.LastError, "");
  ASSERT_EQ(s.FlowScheduler.ChannelStats.size(), 1u);
  EXPECT_FALSE(s.FlowScheduler.ChannelStats.begin()->second.RouteRebuildRecommended);
}

// A WebSocket upload whose second envelope fails once with a retryable
// error is retried with that part alone: the exit gets every packet once.
TEST(IngressMeshTest, RetriedUploadSendsOnlyThePartThatFailed) {
  // Kept outside the lambda so that the call count can be read after the Mesh has taken its own
  // share of the transport.
  std::shared_ptr<FailOnceForward> forward;
  Mesh m(4, [&](std::shared_ptr<mesh::ProductionForwardTransport> real) {
    forward = std::make_shared<FailOnceForward>(std::move(real), 1);
    return forward;
  });
  std::vector<Packet> upload;
  for (int i = 0; i < 5; ++i) upload.push_back(testing::udpFlowPacket(40000, 52420 - 28));
  // This server record does not listen. It only hands the ingress to the WebSocket batch function,
  // which the test calls directly.
  const mesh::Server entry{.Local = {.ClusterID = kMeshCluster, .NodeID = "node-a"},
                           .VPNPacketIngress = m.ingress};
  // Retries on, as for a service channel whose policy blocks the fallback.
  ASSERT_TRUE(mesh::sendVPNPacketWebSocketBatch(entry, testCtx(), kMeshCluster, "v1", "bulk",
                                                upload, true));
  EXPECT_EQ(forward->calls(), 3);  // part one, part two refused, part two again
  // The refused send never left a, so c sees two envelopes for three calls.
  EXPECT_EQ(m.envelopesAtC.load(), 2);
  std::vector<Packet> got;
  for (auto& b : m.drainC()) got.insert(got.end(), b.begin(), b.end());
  // A wrong count stops the test here. The comparison below is a plain boolean, so a mismatch does
  // not print the large packets.
  ASSERT_EQ(got.size(), upload.size());
  EXPECT_TRUE(got == upload);
}

}  // namespace
}  // namespace qim::vpnruntime

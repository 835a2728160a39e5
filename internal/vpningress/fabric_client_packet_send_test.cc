// The ingress's send path: scheduling, sequential and parallel sends, route
// attempts and their records, envelopes, splitting of large flow batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/meshproto/errors.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"
#include "internal/vpningress/ingress_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;
using testing::ingressRoute;
using testing::kIngressCluster;
using testing::kIngressNode;
using testing::RecordingForwardTransport;
using testing::udpFlowPacket;

const Context& ctx() {
  static const Context c = Context::background();
  return c;
}

// One packet in each of `n` distinct flow channels.
std::vector<Packet> flows(std::size_t n, std::size_t bytes = 8) {
  // Equal calls must give equal packets: several tests compare what was sent with a fresh
  // flows(n), so the ports and the payload may not vary between calls.
  std::vector<Packet> out;
  for (auto port : testing::distinctFlowPorts(n)) out.push_back(udpFlowPacket(port, bytes));
  return out;
}

// An ingress wired to a recording transport, with the scheduler kept at hand so that a test can
// read its totals directly. The inbox is reachable only through the ingress.
struct Fixture {
  std::shared_ptr<RecordingForwardTransport> forward;
  FabricClientPacketIngressPtr ingress;
  FabricFlowSchedulerPtr scheduler = NewFabricFlowScheduler(0, 0);

  // A null transport is allowed and is itself a test case. With the defaults there is one route,
  // so a refused send has no second candidate, and up to four flows go in parallel.
  explicit Fixture(std::shared_ptr<RecordingForwardTransport> f,
                   std::vector<mesh::SyntheticRoute> routes = {ingressRoute(
                       "r1", {kIngressNode, "node-b", "node-c"})},
                   std::int64_t maxParallel = 4)
      : forward(std::move(f)) {
    // Built in the body because scheduler is declared after ingress: in the initialiser list of
    // ingress it would not have been constructed yet.
    ingress = NewFabricClientPacketIngress({.ForwardTransport = forward,
                                            .Inbox = NewFabricPacketInbox(16),
                                            .Routes = fixedFabricClientRoutes(std::move(routes)),
                                            .FlowScheduler = scheduler,
                                            .MaxParallelFlowSends = maxParallel,
                                            .ClusterID = kIngressCluster,
                                            .LocalNodeID = kIngressNode});
  }
  FabricClientPacketIngressSnapshot snap() { return ingress->Snapshot(kIngressCluster); }
};

Status failWith(std::string_view text) { return fail(Error(std::string(text))); }

// 5 packets of one flow, 52420 bytes each: 262120 bytes of body, about 350 KB
// encoded, so the flow batch goes as two envelopes (3 and 2 packets).
std::vector<Packet> largeFlow() {
  std::vector<Packet> out;
  // The size passed is the payload, 28 bytes short of the packet, so each packet comes to 52420
  // bytes. The one shared port keeps all five in a single flow channel; different ports could
  // spread them over several batches and nothing would need splitting.
  for (int i = 0; i < 5; ++i) out.push_back(udpFlowPacket(40000, 52420 - 28));
  return out;
}

TEST(IngressSendTest, OnlyEmptyPacketsSucceedWithoutCounting) {
  Fixture f(std::make_shared<RecordingForwardTransport>());
  // Two packets that hold no bytes, not an empty list. They are discarded before the scheduler
  // sees them, so the call succeeds and even SendBatches stays at zero.
  EXPECT_TRUE(f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v1", {{}, {}}));
  auto s = f.snap();
  EXPECT_EQ(s.SendBatches, 0u);
  EXPECT_EQ(s.SendPackets, 0u);
  EXPECT_EQ(s.SendFlowBatches, 0u);
  EXPECT_EQ(f.forward->started(), 0u);
  EXPECT_EQ(f.scheduler->totals().Enqueued, 0u);
}

TEST(IngressSendTest, WindowOfOneStopsAtTheFailedBatchAndRestoresDepths) {
  // The rule receives the zero-based number of the send, so i == 1 refuses the second one. With a
  // window of 1 the sends run one after another, which ties that number to the second scheduled
  // batch.
  Fixture f(std::make_shared<RecordingForwardTransport>([](std::size_t i, auto, const auto&) {
              return i == 1 ? failWith("second refused") : ok();
            }),
            {ingressRoute("r1", {kIngressNode, "node-b"})}, 1);
  auto st = f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v1", flows(3));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "second refused");
  EXPECT_EQ(f.forward->started(), 2u);  // the third is never sent
  // All three packets are queued before the first send, so the batch that is never sent must leave
  // the queue too. 3 enqueued less 3 dequeued gives depth 0; a forgotten batch would leave 1
  // behind and take up channel capacity from then on.
  auto t = f.scheduler->totals();
  EXPECT_EQ(t.Enqueued, 3u);
  EXPECT_EQ(t.Dequeued, 3u);
  EXPECT_EQ(t.DepthSum, 0);
  auto s = f.snap();
  // Counts batches that were attempted, the refused one included and the unsent third left out.
  EXPECT_EQ(s.SendFlowBatches, 2u);
  EXPECT_EQ(s.SendFlowParallel, 0u);
  EXPECT_EQ(s.LastError, "second refused");
  for (const auto& [id, c] : s.FlowScheduler.ChannelStats) EXPECT_EQ(c.Depth, 0) << id;
}

TEST(IngressSendTest, WindowOfFourRunsAtMostFourAndAttemptsEveryBatch) {
  // Unlike the sequential case, a failure here does not stop the rest: the first send is refused,
  // the other five still go, and the caller gets the one error.
  Fixture f(std::make_shared<RecordingForwardTransport>(
      [](std::size_t i, auto, const auto&) { return i == 0 ? failWith("first refused") : ok(); },
      4));
  auto st = f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v1", flows(6));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "first refused");
  EXPECT_EQ(f.forward->started(), 6u);
  EXPECT_EQ(f.forward->maxConcurrent(), 4u);
  auto s = f.snap();
  // Rises once for the whole parallel call, while SendFlowBatches rises for each of the six flows.
  EXPECT_EQ(s.SendFlowParallel, 1u);
  EXPECT_EQ(s.SendFlowBatches, 6u);
  // With a single route each batch makes one attempt, so six batches give six attempts, and the
  // refused one has nowhere else to go.
  EXPECT_EQ(s.SendRouteAttempts, 6u);
  EXPECT_EQ(s.SendRouteFailures, 1u);
  EXPECT_EQ(f.scheduler->totals().DepthSum, 0);
  EXPECT_EQ(s.FlowScheduler.InFlight, 0);
}

// The packets of an envelope the ingress sent.
std::vector<Packet> packetsOf(const mesh::ProductionEnvelope& e) {
  // An envelope that does not decode yields no packets, so a comparison with the expected ones
  // fails instead of reading a result that is not there.
  auto b = mesh::DecodeProductionVPNPacketBatch(e);
  return b ? b->Packets : std::vector<Packet>{};
}

// Window 4, six one-packet flows, the fourth batch's send stalled: the fifth
// and sixth start while it waits. It is released only once they were seen
// to start (or after 5 s, which then fails the test), so the order of
// starts is what is checked, not how long anything took.
TEST(IngressSendTest, AStalledSendHoldsBackNoLaterBatch) {
  // Declared ahead of its own construction because the rule below reads it by reference. That
  // works since the rule runs only during a send, when the pointer is already set.
  std::shared_ptr<RecordingForwardTransport> forward;
  std::vector<Packet> stalled;
  std::atomic<bool> othersStartedMeanwhile{false};
  forward = std::make_shared<RecordingForwardTransport>(
      [&](std::size_t, std::string_view, const mesh::ProductionEnvelope& e) {
        // Several sending threads run this at once. They may read the stalled packets without a
        // lock because the vector is filled before the sends begin and not changed afterwards.
        if (packetsOf(e) != stalled) return ok();
        // The stalled send is itself among the six started. Batches one to three finish and free
        // their places, so five and six can start; a sender that worked in fixed groups of four
        // would stay at 4 until the 500 waits of 10 ms run out.
        for (int i = 0; i < 500 && forward->started() < 6; ++i) std::this_thread::sleep_for(10ms);
        othersStartedMeanwhile = forward->started() == 6;
        return ok();
      });
  Fixture f(forward, {ingressRoute("r1", {kIngressNode, "node-b"})});
  // Scheduled by hand because the test has to know which batch comes fourth, and the scheduler
  // decides that order. The batches then go straight to the parallel sender, as the public send
  // would schedule the packets a second time.
  auto batches = f.scheduler->scheduleClientPackets("v1", "", flows(6)).Batches;
  ASSERT_EQ(batches.size(), 6u);
  stalled = batches[3].Packets;
  ASSERT_TRUE(f.ingress->sendScheduledClientPacketBatchesParallel(ctx(), kIngressCluster, "v1",
                                                                  batches, 4));
  EXPECT_TRUE(othersStartedMeanwhile) << "a later batch waited for the stalled one";
  EXPECT_EQ(forward->started(), 6u);
  // An upper bound only: nothing here makes four sends overlap, so fewer at a time is also
  // correct.
  EXPECT_LE(forward->maxConcurrent(), 4u);
  EXPECT_EQ(f.scheduler->totals().DepthSum, 0);
}

// What an upload hands back as not sent: the failed batch from its failed
// part on, and the batches never sent; never a part that went.
TEST(IngressSendTest, KeepingUnsentHandsBackOnlyWhatDidNotGo) {
  const auto ports = testing::distinctFlowPorts(6);
  const std::vector<Packet> large = largeFlow();  // two parts: 3 and 2 packets
  // Builds a transport that refuses by what an envelope contains rather than by its number, which
  // matters where parallel sends start in no fixed order.
  auto failing = [](std::function<bool(const std::vector<Packet>&)> refuse) {
    return std::make_shared<RecordingForwardTransport>(
        [refuse](std::size_t, std::string_view, const mesh::ProductionEnvelope& e) {
          return refuse(packetsOf(e)) ? fail(mesh::ErrForwardPeerUnavailable) : ok();
        });
  };
  {
    SCOPED_TRACE("the second part of a split batch fails");
    // A plain counter is enough because the packets form one flow batch whose parts go one after
    // the other. The single default route matters as well: with a second one, the refused part
    // would be tried again as call 3 and get through.
    int parts = 0;
    Fixture f(failing([&](const auto&) { return ++parts == 2; }));
    std::vector<Packet> packets = large;
    auto st =
        f.ingress->SendClientPacketBatchKeepingUnsent(ctx(), kIngressCluster, "v1", "", packets);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), mesh::ErrForwardPeerUnavailable));
    // The first envelope took packets 0 to 2, so packets 3 and 4 come back in their original
    // order. Handing back all five would make a retry send the first three twice.
    EXPECT_EQ(packets, std::vector<Packet>(large.begin() + 3, large.end()));
    EXPECT_EQ(f.scheduler->totals().DepthSum, 0);
  }
  {
    SCOPED_TRACE("one flow of six fails in parallel");
    const Packet refused = udpFlowPacket(ports[2]);
    // The refused flow is a one-packet batch, so comparing the whole decoded list picks out
    // exactly that envelope, whenever it happens to start.
    Fixture f(failing([&](const auto& p) { return p == std::vector<Packet>{refused}; }));
    std::vector<Packet> packets;
    for (auto port : ports) packets.push_back(udpFlowPacket(port));
    ASSERT_FALSE(
        f.ingress->SendClientPacketBatchKeepingUnsent(ctx(), kIngressCluster, "v1", "", packets));
    // The five flows that got through are not handed back, even those that started after the
    // refused one.
    EXPECT_EQ(packets, std::vector<Packet>{refused});
    EXPECT_EQ(f.forward->started(), 6u);
  }
  {
    SCOPED_TRACE("window 1: the failed flow and those after it");
    Fixture f(std::make_shared<RecordingForwardTransport>([](std::size_t i, auto, const auto&) {
                return i == 1 ? fail(mesh::ErrForwardPeerUnavailable) : ok();
              }),
              {ingressRoute("r1", {kIngressNode, "node-b"})}, 1);
    std::vector<Packet> packets = flows(3);
    ASSERT_FALSE(
        f.ingress->SendClientPacketBatchKeepingUnsent(ctx(), kIngressCluster, "v1", "", packets));
    auto calls = f.forward->calls();
    ASSERT_EQ(calls.size(), 2u);
    // Which flow goes first is the scheduler's choice, so the expected remainder is worked out
    // from the envelope that did go: three flows less that one leaves two.
    const std::vector<Packet> first = packetsOf(calls[0].Envelope);
    std::vector<Packet> all = flows(3);
    std::erase(all, first.front());
    // The unsent packets need not come back in the order they were given, so both sides are sorted
    // and only the contents are compared.
    std::sort(packets.begin(), packets.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(packets, all);
  }
  {
    SCOPED_TRACE("success leaves nothing");
    Fixture f(std::make_shared<RecordingForwardTransport>());
    std::vector<Packet> packets = large;
    ASSERT_TRUE(
        f.ingress->SendClientPacketBatchKeepingUnsent(ctx(), kIngressCluster, "v1", "", packets));
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(f.forward->started(), 2u);
  }
}

// No route is preferred before the first send, so the candidates keep their configured order: r1
// through node-b is refused, then r2 through node-c takes the packet.
TEST(IngressSendTest, SecondCandidateAfterAFailedFirst) {
  Fixture f(
      std::make_shared<RecordingForwardTransport>([](auto, std::string_view next, const auto&) {
        return next == "node-b" ? failWith("b is down") : ok();
      }),
      {ingressRoute("r1", {kIngressNode, "node-b", "node-d"}),
       ingressRoute("r2", {kIngressNode, "node-c", "node-d"})});
  ASSERT_TRUE(f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v1", flows(1)));
  auto s = f.snap();
  EXPECT_EQ(s.SendRouteAttempts, 2u);
  EXPECT_EQ(s.SendRouteFailures, 1u);
  // The failed attempt is counted, but the send as a whole succeeded, so its error is not left
  // behind as the last one.
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.LastSelectedRouteID, "r2");
  EXPECT_EQ(s.LastSelectedNextHop, "node-c");
}

TEST(IngressSendTest, WithoutForwardTransportEveryBatchStillBeginsCompletesAndEnds) {
  Fixture f(nullptr);
  auto st = f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v1", flows(3));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), mesh::ErrForwardRuntimeUnavailable));
  auto s = f.snap();
  EXPECT_EQ(s.LastError,
            "production mesh forwarding runtime is unavailable for this route or stage");
  // One channel per flow, so the checks below show that each of the three batches went through the
  // full cycle and not just the first.
  ASSERT_EQ(s.FlowScheduler.ChannelStats.size(), 3u);
  for (const auto& [id, c] : s.FlowScheduler.ChannelStats) {
    EXPECT_EQ(c.MaxInFlight, 1) << id;  // BeginSend
    EXPECT_EQ(c.InFlight, 0) << id;     // EndSend
    EXPECT_EQ(c.Served, 1u) << id;      // Complete
    EXPECT_EQ(c.Depth, 0) << id;
  }
  // Without a transport there is nothing to hand an envelope to, so the failure is not booked as a
  // route attempt.
  EXPECT_EQ(s.SendRouteAttempts, 0u);
}

TEST(IngressSendTest, RefusalsAndMissingRoutes) {
  {
    // A channel of capacity 1 already holding a packet refuses the next.
    auto scheduler = NewFabricFlowScheduler(8, 1);
    auto forward = std::make_shared<RecordingForwardTransport>();
    auto in = NewFabricClientPacketIngress(
        {.ForwardTransport = forward,
         .Routes = fixedFabricClientRoutes({ingressRoute("r1", {kIngressNode, "node-b"})}),
         .FlowScheduler = scheduler,
         .ClusterID = kIngressCluster,
         .LocalNodeID = kIngressNode});
    (void)scheduler->scheduleClientPackets("v1", "", flows(1));
    auto st = in->SendClientPacketBatch(ctx(), kIngressCluster, "v1", flows(1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "mesh synthetic relay queue is full");
    auto s = in->Snapshot(kIngressCluster);
    // The refused packet counts as dropped, yet the upload still counts as a batch, since it did
    // hold a packet to send.
    EXPECT_EQ(s.SendFlowDropped, 1u);
    EXPECT_EQ(s.SendBatches, 1u);
    EXPECT_EQ(s.LastError, "mesh synthetic relay queue is full");
  }
  {
    // An empty route list, not a missing supplier: the lookup runs and finds no candidate.
    Fixture f(std::make_shared<RecordingForwardTransport>(), {});
    auto st = f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v1", flows(1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "mesh synthetic route not found");
    EXPECT_EQ(f.snap().LastError, "mesh synthetic route not found");
  }
}

TEST(IngressSendTest, EnvelopeCarriesTheRouteWithDefaults) {
  Fixture f(std::make_shared<RecordingForwardTransport>(),
            {ingressRoute("r1", {kIngressNode, "node-b", "node-c"})});
  const Time before = Time::now();
  ASSERT_TRUE(f.ingress->SendClientPacketBatchWithTrafficClass(ctx(), kIngressCluster, "v1",
                                                               "interactive", flows(1)));
  auto calls = f.forward->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& e = calls[0].Envelope;
  EXPECT_EQ(calls[0].NextNodeID, "node-b");
  EXPECT_EQ(e.RouteID, "r1");
  EXPECT_EQ(e.ClusterID, kIngressCluster);
  EXPECT_EQ(e.SourceNodeID, kIngressNode);
  EXPECT_EQ(e.DestinationNodeID, "node-c");
  // The envelope is addressed from the receiver's side: the current hop is the node it is handed
  // to, node-b, and the next hop is the one after that, node-c.
  EXPECT_EQ(e.CurrentHopNodeID, "node-b");
  EXPECT_EQ(e.NextHopNodeID, "node-c");
  EXPECT_EQ(e.RoutePath, (std::vector<std::string>{kIngressNode, "node-b", "node-c"}));
  EXPECT_EQ(e.TTL, 8);
  EXPECT_EQ(e.ExpiresAt.sub(e.CreatedAt), 15s);
  // Allows a second of difference between the two clock readings, so only a creation time clearly
  // before the send fails.
  EXPECT_FALSE(e.CreatedAt < before.add(-1s));
  auto batch = mesh::DecodeProductionVPNPacketBatch(e);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->Direction, "client_to_gateway");
  EXPECT_EQ(batch->VPNConnectionID, "v1");
  EXPECT_EQ(batch->Packets, flows(1));
  auto s = f.snap();
  ASSERT_EQ(s.FlowScheduler.ChannelStats.size(), 1u);
  // The connection and the traffic class are both part of the channel name, so the same flow sent
  // under another class is queued apart from this one.
  EXPECT_TRUE(s.FlowScheduler.ChannelStats.begin()->first.starts_with("vpn:v1:interactive:flow-"));
}

TEST(IngressSendTest, PreferClientRoute) {
  Fixture f(std::make_shared<RecordingForwardTransport>());
  ASSERT_TRUE(f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v1", flows(1)));
  EXPECT_EQ(f.ingress->lastNextHop(), "node-b");
  // A blank id is ignored rather than clearing the choice, so the route and hop of the last send
  // stay.
  f.ingress->PreferClientRoute("  ");
  EXPECT_EQ(f.ingress->lastRouteID(), "r1");
  EXPECT_EQ(f.ingress->lastNextHop(), "node-b");
  // The id is trimmed and taken over although no such route is configured. The old next hop
  // belonged to r1, so it must be emptied along with the change.
  f.ingress->PreferClientRoute(" r9 ");
  EXPECT_EQ(f.ingress->lastRouteID(), "r9");
  EXPECT_EQ(f.ingress->lastNextHop(), "");
}

TEST(IngressSendTest, FlowBatchOverOneEnvelopeGoesAsParts) {
  Fixture f(std::make_shared<RecordingForwardTransport>());
  const auto packets = largeFlow();
  ASSERT_TRUE(f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v1", packets));
  auto calls = f.forward->calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<Packet> got;
  for (const auto& c : calls) {
    EXPECT_LE(c.Envelope.Payload.bytes.size(), mesh::MaxProductionVPNPacketPayloadBytes);
    auto b = mesh::DecodeProductionVPNPacketBatch(c.Envelope);
    ASSERT_TRUE(b);
    got.insert(got.end(), b->Packets.begin(), b->Packets.end());
  }
  // Joined in the order sent, the parts must give back the exact input: the split falls between
  // packets and may not reorder, lose or repeat one.
  EXPECT_EQ(got, packets);
  auto s = f.snap();
  // Attempts are counted per envelope, so the one flow batch makes two, while SendFlowBatches
  // stays at one.
  EXPECT_EQ(s.SendRouteAttempts, 2u);
  EXPECT_EQ(s.SendRouteFailures, 0u);
  EXPECT_EQ(s.SendFlowBatches, 1u);
  ASSERT_EQ(s.FlowScheduler.ChannelStats.size(), 1u);
  const auto& c = s.FlowScheduler.ChannelStats.begin()->second;
  EXPECT_EQ(c.Served, 1u);  // one Complete for the whole batch
  EXPECT_EQ(c.Depth, 0);
  // Counted in packets, unlike Served: three from the first part and two from the second.
  EXPECT_EQ(c.Dequeued, 5u);
  EXPECT_FALSE(c.RouteRebuildRecommended);
}

TEST(IngressSendTest, FirstPartRefusedEverywhereEndsTheBatch) {
  Fixture f(std::make_shared<RecordingForwardTransport>(
                [](auto, auto, const auto&) { return failWith("refused"); }),
            {ingressRoute("r1", {kIngressNode, "node-b", "node-d"}),
             ingressRoute("r2", {kIngressNode, "node-c", "node-d"})});
  auto st = f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v1", largeFlow());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused");
  EXPECT_EQ(f.forward->started(), 2u);  // the first part on both routes, never the second
  // All five packets leave the queue, including the two of the second part that were never tried.
  EXPECT_EQ(f.scheduler->totals().DepthSum, 0);
}

// Many uploads at once keep the scheduler's books: everything enqueued was
// dequeued or is still queued.
TEST(IngressSendTest, SixteenThreadsKeepTheBooks) {
  Fixture f(std::make_shared<RecordingForwardTransport>(
      [](std::size_t i, auto, const auto&) { return i % 7 == 0 ? failWith("lost") : ok(); }, 0,
      false));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 16; ++t) {
    // Sixteen threads share four connection ids, so four threads at a time meet on the same
    // channels. The ports mix flows common to those threads with one that belongs to a single
    // thread.
    threads.emplace_back([&, t] {
      for (int n = 0; n < 100; ++n) {
        std::vector<Packet> p{udpFlowPacket(static_cast<std::uint16_t>(n)),
                              udpFlowPacket(static_cast<std::uint16_t>(1000 + t)),
                              udpFlowPacket(static_cast<std::uint16_t>(2000 + n % 5))};
        (void)f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v" + std::to_string(t % 4),
                                               std::move(p));
        // Takes four snapshots per thread, at n = 0, 25, 50 and 75, so that reading the state also
        // runs against the sends.
        if (n % 25 == 0) (void)f.snap();
      }
    });
  }
  // Destroying a jthread joins it, so all sends have ended here. The totals below add up reliably
  // only after that.
  threads.clear();
  auto t = f.scheduler->totals();
  EXPECT_EQ(t.Enqueued, t.Dequeued + static_cast<std::uint64_t>(t.DepthSum));
  // A packet is either accepted by the scheduler or dropped, so the two counts together give all
  // 4800 packets. SendPackets gives the same number because a failed send does not take its
  // packets back.
  EXPECT_EQ(t.Enqueued + t.Dropped, 16u * 100u * 3u);
  EXPECT_EQ(f.snap().SendPackets, 16u * 100u * 3u);
}

TEST(IngressSendTest, AppliedRebuildMovesTheNextSendToTheReplacement) {
  Fixture f(std::make_shared<RecordingForwardTransport>(),
            {ingressRoute("R1", {kIngressNode, "node-b", "node-d"}),
             ingressRoute("R2", {kIngressNode, "node-c", "node-d"})});
  ASSERT_TRUE(f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v1", flows(1)));
  EXPECT_EQ(f.ingress->lastRouteID(), "R1");
  // The applied decision withdraws R1 and names R2 in its place, so the selection left by the
  // first send may no longer steer the next one.
  f.ingress->UpdateRouteManager(
      {{.RouteID = "R1", .ReplacementRouteID = "R2", .RebuildStatus = "applied"}}, "cfg-2",
      Time::now());
  ASSERT_TRUE(f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v1", flows(1)));
  auto calls = f.forward->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Envelope.RouteID, "R2");
  auto s = f.snap();
  EXPECT_EQ(s.LastSelectedRouteID, "R2");
  // The update records which selection it dropped, here the route that the first send had chosen.
  EXPECT_EQ(s.RouteManagerTransition.ClearedSelectedRouteID, "R1");
}

// With every route withdrawn, the ingress has no candidate until the first
// applied refresh switches on the last-route guard: uploads and downloads
// then use the withdrawn routes, in configured order.
TEST(IngressSendTest, EveryRouteWithdrawnIsUsedOnlyAfterTheFirstRefresh) {
  struct Case {
    std::string name;
    bool refreshed;
    std::int64_t candidates;
    std::string sentOn;  // empty: the send fails with ErrRouteNotFound
  };
  const std::vector<Case> cases = {
      {"before the first refresh", false, 0, ""},
      {"after the first refresh", true, 2, "r1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(std::make_shared<RecordingForwardTransport>(),
              {ingressRoute("r1", {kIngressNode, "node-b", "node-c"}),
               ingressRoute("r2", {kIngressNode, "node-c"})});
    // A download must be waiting before the routes go, otherwise an empty result could come from
    // an empty inbox instead of the missing route.
    ASSERT_TRUE(f.ingress->inbox()->DeliverLocalPacketBatch("v1", "gateway_to_client",
                                                            std::vector<Packet>{flows(1)}));
    // Both statuses withdraw a route. The decisions name r2 first on purpose: the expected r1
    // shows that the configured order counts, not the order of the decisions.
    f.ingress->UpdateRouteManager({{.RouteID = "r2", .RebuildStatus = "applied"},
                                   {.RouteID = "r1", .RebuildStatus = "pending_degraded_fallback"}},
                                  "cfg-1", Time::now());
    f.ingress->SetPreventLastRouteWithdrawal(c.refreshed);

    auto sent = f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v1", flows(1));
    auto received = f.ingress->ReceiveClientPacketBatch(ctx(), kIngressCluster, "v1", 10ms);
    const auto s = f.snap();
    EXPECT_EQ(s.RouteCandidateCount, c.candidates);
    if (c.sentOn.empty()) {
      ASSERT_FALSE(sent);
      EXPECT_TRUE(is(sent.error(), mesh::ErrRouteNotFound));
      EXPECT_TRUE(f.forward->calls().empty());
      // The waiting download stays queued: no route, nothing served.
      ASSERT_FALSE(received);
      EXPECT_TRUE(is(received.error(), mesh::ErrRouteNotFound));
      // A receive without a route is booked as an empty one, although the inbox holds a packet.
      EXPECT_EQ(s.ReceiveEmpty, 1u);
      EXPECT_EQ(s.ReceiveBatches, 0u);
      EXPECT_EQ(s.LastSelectedRouteID, "");
    } else {
      ASSERT_TRUE(sent) << sent.error().message();
      ASSERT_EQ(f.forward->calls().size(), 1u);
      EXPECT_EQ(f.forward->calls()[0].Envelope.RouteID, c.sentOn);
      ASSERT_TRUE(received) << received.error().message();
      EXPECT_EQ(received->size(), 1u);
      EXPECT_EQ(s.ReceiveBatches, 1u);
      EXPECT_EQ(s.LastSelectedRouteID, c.sentOn);
    }
  }
}

// Connection ids come from clients: however many there are, the channel
// records stay within the scheduler's bound.
TEST(IngressSendTest, ManyConnectionIDsKeepTheChannelsBounded) {
  Fixture f(
      std::make_shared<RecordingForwardTransport>(RecordingForwardTransport::Rule{}, 0, false));
  // Every id opens a channel of its own, and each send finishes before the next begins, so the
  // older channels are idle when room is needed for a new one.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(f.ingress->SendClientPacketBatch(ctx(), kIngressCluster, "v" + std::to_string(i),
                                                 {udpFlowPacket(1)}));
  }
  EXPECT_EQ(f.scheduler->channelCount(), defaultFabricFlowMaxChannels);
  auto s = f.snap();
  EXPECT_LE(s.FlowScheduler.ChannelCount, 16384);
  // Staying within the bound must not cost traffic: old channel records give way, and none of the
  // 20000 packets is refused.
  EXPECT_EQ(s.SendFlowDropped, 0u);
  EXPECT_EQ(s.SendRouteAttempts, 20000u);
}

}  // namespace
}  // namespace qim::vpnruntime

// Route candidates and their order, and the download path that needs one.
#include <gtest/gtest.h>

#include "internal/meshproto/errors.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"
#include "internal/vpningress/ingress_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;
using testing::ingressRoute;
using testing::kIngressCluster;
using testing::kIngressNode;

// Builds ingresses over small route lists with the clock held at one instant, and compares the
// candidates they return as compact strings, so one equality covers which routes remain, their
// order and their next hops. The ordering cases feed in what can shift that order: route manager
// decisions, quality scores, a preferred or avoided route, and a channel's recorded failure. The
// download case runs two ingresses over one shared inbox, so its steps depend on their order: the
// second ingress takes what the first left queued.
const Time kNow = Time::from_unix(1800000000);

// Cases about routes leave the inbox null. The download case also uses that null on purpose, to
// make a receive fail although a route exists.
FabricClientPacketIngressPtr ingressWith(std::vector<mesh::SyntheticRoute> routes,
                                         FabricPacketInboxPtr inbox = nullptr) {
  return NewFabricClientPacketIngress({.Inbox = std::move(inbox),
                                       .Routes = fixedFabricClientRoutes(std::move(routes)),
                                       .ClusterID = kIngressCluster,
                                       .LocalNodeID = kIngressNode,
                                       .Now = [] { return kNow; }});
}

// "route>next" per candidate.
std::vector<std::string> order(const fabricClientRouteCandidates& c) {
  std::vector<std::string> out;
  for (const auto& x : c) out.push_back(x.Route->RouteID + ">" + x.NextHop);
  return out;
}
using Order = std::vector<std::string>;

FabricServiceChannelRouteQualityPreference pref(std::string route, std::int64_t score) {
  return {.RouteID = std::move(route), .ScoreAdjustment = score};
}

TEST(RouteChoiceTest, CandidatesInConfiguredOrderWithTheirNextHops) {
  auto in = ingressWith({ingressRoute("A", {kIngressNode, "node-b", "node-d"}),
                         ingressRoute("C", {kIngressNode, "node-d"})});
  // The next hop is the entry after this node in Hops: node-b for A, and for C the destination
  // itself. An empty cluster id still finds the routes of c1.
  EXPECT_EQ(order(in->routeCandidates("")), (Order{"A>node-b", "C>node-d"}));
  auto first = in->selectRoute(kIngressCluster);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Route->RouteID, "A");
}

// A supplier that hands out a new list on every call, as one reading the
// configuration in force does after a refresh: the selected candidate is
// the only holder of the list it came from.
TEST(RouteChoiceTest, SelectedCandidateOutlivesTheListItCameFrom) {
  auto in = NewFabricClientPacketIngress(
      {.Routes =
           [] {
             return std::make_shared<const std::vector<mesh::SyntheticRoute>>(
                 std::vector{ingressRoute("A", {kIngressNode, "node-b", "node-d"})});
           },
       .ClusterID = kIngressCluster,
       .LocalNodeID = kIngressNode,
       .Now = [] { return kNow; }});
  auto first = in->selectRoute(kIngressCluster);
  ASSERT_TRUE(first);
  // Route is followed only after selectRoute has returned and the supplier's list has no other
  // holder. A candidate that kept a bare pointer into the list would read freed memory here.
  EXPECT_EQ(first->Route->RouteID, "A");
  EXPECT_EQ(first->Route->Hops, (std::vector<std::string>{kIngressNode, "node-b", "node-d"}));
  EXPECT_EQ(first->NextHop, "node-b");
}

TEST(RouteChoiceTest, RoutesThatAreNoCandidates) {
  // ingressRoute takes the source from the first hop, so it is built with kIngressNode in front
  // and the hops are replaced afterwards. The route then still starts at this node by SourceNodeID
  // while its Hops may leave the node out. dest is copied before it is moved from.
  auto route = [](std::string id, std::vector<std::string> hops, std::string dest) {
    auto r = ingressRoute(std::move(id), {kIngressNode, dest});
    r.Hops = std::move(hops);
    r.DestinationNodeID = std::move(dest);
    return r;
  };
  auto expired = ingressRoute("expired", {kIngressNode, "node-b"});
  // One second to either side of the fixed clock decides: this route is past its expiry, the one
  // below is not.
  expired.ExpiresAt = kNow.add(-1s);
  auto live = ingressRoute("live", {kIngressNode, "node-b"});
  live.ExpiresAt = kNow.add(1s);
  auto otherCluster = ingressRoute("other-cluster", {kIngressNode, "node-b"});
  otherCluster.ClusterID = "c2";
  auto otherSource = ingressRoute("other-source", {kIngressNode, "node-b"});
  otherSource.SourceNodeID = "node-x";
  auto in = ingressWith({
      route("outside", {"node-x", "node-y"}, "node-d"),  // not on its hops: the destination
      route("to-self", {"node-x", "node-y"}, kIngressNode),
      route("ends-here", {"node-x", kIngressNode}, "node-d"),
      expired,
      otherCluster,
      otherSource,
      ingressRoute("no-vpn", {kIngressNode, "node-b"}, {"fabric_control", "vpn_packets"}),
      ingressRoute("zero-expiry", {kIngressNode, "node-b"}),
      live,
  });
  // "to-self" falls back on its destination as "outside" does, but that is this node, and
  // "ends-here" has no hop after this node. "no-vpn" fails because channel names must match
  // exactly: "vpn_packets" is not "vpn_packet". A route whose ExpiresAt was never set does not
  // expire.
  EXPECT_EQ(order(in->routeCandidates(kIngressCluster)),
            (Order{"outside>node-d", "zero-expiry>node-b", "live>node-b"}));
  // The call's cluster id, when given, is the one compared.
  EXPECT_EQ(order(in->routeCandidates("c2")), (Order{"other-cluster>node-b"}));
}

TEST(RouteChoiceTest, WithdrawnPreferredRouteGivesWayToItsReplacement) {
  // The routes share the destination node-z, since a preferred route limits the candidates to its
  // own destination.
  auto in = ingressWith({ingressRoute("R0", {kIngressNode, "node-b", "node-z"}),
                         ingressRoute("R1", {kIngressNode, "node-c", "node-z"}),
                         ingressRoute("R2", {kIngressNode, "node-d", "node-z"})});
  in->UpdateRouteManager(
      {{.RouteID = "R1", .ReplacementRouteID = "R2", .RebuildStatus = "applied"}}, "g1", kNow);
  // R1 is withdrawn and its replacement R2 inherits the preferred place, ahead of R0 which is
  // configured first.
  EXPECT_EQ(order(in->routeCandidatesWithPreference("", "R1", "")),
            (Order{"R2>node-d", "R0>node-b"}));
  in->UpdateRouteManager({{.RouteID = "R1", .RebuildStatus = "pending_degraded_fallback"}}, "g2",
                         kNow);
  // This status withdraws R1 as well, but names no replacement, so the rest keep their configured
  // order. R2 no longer leads: the second update took the place of the first decision for R1.
  EXPECT_EQ(order(in->routeCandidatesWithPreference("", "R1", "")),
            (Order{"R0>node-b", "R2>node-d"}));
}

TEST(RouteChoiceTest, EveryCandidateWithdrawn) {
  auto in = ingressWith(
      {ingressRoute("R1", {kIngressNode, "node-b"}), ingressRoute("R2", {kIngressNode, "node-c"})});
  in->UpdateRouteManager({{.RouteID = "R2", .RebuildStatus = "applied"},
                          {.RouteID = "R1", .RebuildStatus = "pending_degraded_fallback"}},
                         "g1", kNow);
  EXPECT_TRUE(in->routeCandidates("").empty());
  in->SetPreventLastRouteWithdrawal(true);
  // The flag acts on the next call without a new route manager update. Both routes return in
  // configured order, not in the order of the decisions, which named R2 first.
  EXPECT_EQ(order(in->routeCandidates("")), (Order{"R1>node-b", "R2>node-c"}));
}

TEST(RouteChoiceTest, QualityFeedbackMovesAClearlyBetterRouteToTheFront) {
  struct Case {
    std::string name;
    std::string preferred;
    std::vector<FabricServiceChannelRouteQualityPreference> prefs;
    Order want;
  };
  // The lead needed is 30 points over the preferred route: 40 - 10 moves Y to the front, 39 - 10 =
  // 29 changes nothing. Without a preferred route or a score for P, 30 is enough and 29 is not. On
  // a tie the route configured first wins, so X moves although Y's score is listed first, and Y
  // stays last despite its 50.
  const std::vector<Case> cases = {
      {"better by 30", "P", {pref("P", 10), pref("Y", 40)}, {"Y>node-y", "P>node-p", "X>node-x"}},
      {"better by 29", "P", {pref("P", 10), pref("Y", 39)}, {"P>node-p", "X>node-x", "Y>node-y"}},
      {"no preferred route", "", {pref("Y", 30)}, {"Y>node-y", "P>node-p", "X>node-x"}},
      {"no preferred route, 29", "", {pref("Y", 29)}, {"P>node-p", "X>node-x", "Y>node-y"}},
      {"equal best scores",
       "",
       {pref("Y", 50), pref("X", 50)},
       {"X>node-x", "P>node-p", "Y>node-y"}},
  };
  for (const auto& c : cases) {
    // A new ingress for each case keeps the scores of one from reaching the next.
    auto in = ingressWith({ingressRoute("P", {kIngressNode, "node-p", "node-z"}),
                           ingressRoute("X", {kIngressNode, "node-x", "node-z"}),
                           ingressRoute("Y", {kIngressNode, "node-y", "node-z"})});
    in->UpdateRouteQualityPreferences(c.prefs, kNow);
    EXPECT_EQ(order(in->routeCandidatesWithPreference("", c.preferred, "")), c.want) << c.name;
  }
}

TEST(RouteChoiceTest, PreferredRouteNarrowsToItsDestinationAndAvoidedGoesLast) {
  auto in = ingressWith({ingressRoute("F", {kIngressNode, "node-b"}),
                         ingressRoute("A", {kIngressNode, "node-x", "node-d"}),
                         ingressRoute("B", {kIngressNode, "node-y", "node-d"}),
                         ingressRoute("Other", {kIngressNode, "node-e"})});
  // With no preferred route every destination stays in, and the avoided route is moved to the end
  // rather than removed.
  EXPECT_EQ(order(in->routeCandidatesWithPreference("", "", "A")),
            (Order{"F>node-b", "B>node-y", "Other>node-e", "A>node-x"}));
  // Preferring B keeps only routes to node-d, which removes F and Other. A is still offered after
  // B, so avoiding a route does not take away the last alternative.
  EXPECT_EQ(order(in->routeCandidatesWithPreference("", "B", "A")),
            (Order{"B>node-y", "A>node-x"}));
}

TEST(RouteChoiceTest, AChannelsFailedRouteComesLast) {
  auto in = ingressWith({ingressRoute("R1", {kIngressNode, "node-b", "node-z"}),
                         ingressRoute("R2", {kIngressNode, "node-c", "node-z"}),
                         ingressRoute("R3", {kIngressNode, "node-d", "node-z"})});
  auto s = in->flowScheduler();
  // The failure is written straight into the ingress's own scheduler, under channel "ch". It only
  // moves R1 back; the route remains a candidate.
  s->RecordRouteFailureWithProvenance("ch", "R1", "node-b", Error("down"), 1ms, {});
  EXPECT_EQ(order(in->routeCandidatesForChannel("", "ch")),
            (Order{"R2>node-c", "R3>node-d", "R1>node-b"}));
  // A channel without memory follows the ingress's last selected route.
  in->PreferClientRoute("R3");
  // R1 is ahead of R2 again here, because the failure is remembered for "ch" alone.
  EXPECT_EQ(order(in->routeCandidatesForChannel("", "fresh")),
            (Order{"R3>node-d", "R1>node-b", "R2>node-c"}));
}

TEST(RouteChoiceTest, DownloadNeedsARouteCandidate) {
  auto inbox = NewFabricPacketInbox(16);
  const Packet normal = testing::udpFlowPacket(1);
  const Packet control =
      testing::ipv4({.proto = 6, .payload = testing::tcpSegment(0x10 /* ACK */)});
  // The ordinary packet is queued first, in a batch of its own, so that receiving the control
  // packet first below can only come from priority and not from arrival order.
  ASSERT_TRUE(
      inbox->DeliverLocalPacketBatch("v1", "gateway_to_client", std::vector<Packet>{normal}));
  ASSERT_TRUE(
      inbox->DeliverLocalPacketBatch("v1", "gateway_to_client", std::vector<Packet>{control}));
  const Context ctx = Context::background();

  auto none = ingressWith({}, inbox);
  auto r = none->ReceiveClientPacketBatch(ctx, kIngressCluster, "v1", 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mesh synthetic route not found");
  auto s = none->Snapshot(kIngressCluster);
  // A receive without a route returns an error, yet it is counted as an empty receive and leaves
  // LastError blank. The two queued packets stay in the inbox.
  EXPECT_EQ(s.ReceiveEmpty, 1u);
  EXPECT_EQ(s.LastError, "");

  auto routed = ingressWith({ingressRoute("R1", {kIngressNode, "node-b"})}, inbox);
  auto first = routed->ReceiveClientPacketBatch(ctx, kIngressCluster, "v1", 50ms);
  ASSERT_TRUE(first);
  // The bare TCP ACK overtakes the UDP packet, and the two kinds leave in separate batches, so a
  // second receive is needed for the other.
  EXPECT_EQ(*first, std::vector<Packet>{control});
  auto second = routed->ReceiveClientPacketBatch(ctx, kIngressCluster, "v1", 50ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<Packet>{normal});
  auto empty = routed->ReceiveClientPacketBatch(ctx, kIngressCluster, "v1", 10ms);
  // Running out of wait time with nothing queued is a success with an empty batch, not an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  s = routed->Snapshot(kIngressCluster);
  // The counters belong to one ingress: the empty receive counted here is the 10 ms one above, not
  // the failed one of the ingress without routes.
  EXPECT_EQ(s.ReceiveBatches, 2u);
  EXPECT_EQ(s.ReceivePackets, 2u);
  EXPECT_EQ(s.ReceiveEmpty, 1u);

  auto noInbox = ingressWith({ingressRoute("R1", {kIngressNode, "node-b"})});
  auto u = noInbox->ReceiveClientPacketBatch(ctx, kIngressCluster, "v1", 10ms);
  ASSERT_FALSE(u);
  EXPECT_TRUE(is(u.error(), mesh::ErrForwardRuntimeUnavailable));
  // Lacking an inbox is a failure of the runtime, so unlike a missing route it does not count as
  // an empty receive.
  EXPECT_EQ(noInbox->Snapshot(kIngressCluster).ReceiveEmpty, 0u);

  auto bad = routed->ReceiveClientPacketBatch(ctx, kIngressCluster, "", 10ms);
  ASSERT_FALSE(bad);
  // A rejected argument is kept as the last error, in contrast to the missing route above.
  EXPECT_EQ(routed->lastError(), bad.error().message());
}

TEST(RouteChoiceTest, TextHelpers) {
  EXPECT_TRUE(containsString({"vpn_packet"}, "vpn_packet"));
  // The comparison is exact, with no trimming and no folding of case.
  EXPECT_FALSE(containsString({" vpn_packet "}, "vpn_packet"));
  EXPECT_FALSE(containsString({"VPN_PACKET"}, "vpn_packet"));
  // Entries of blanks alone are skipped, and the chosen one is returned trimmed.
  EXPECT_EQ(firstNonEmpty({" ", "", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  // Entries are trimmed before they are compared, so " a" and "a " are one. Blank ones are
  // dropped, and the first occurrence sets the order.
  EXPECT_EQ(dedupeStrings({" a", "b", "", "a ", " ", "c", "b"}),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(dedupeStrings({}).empty());
}

}  // namespace
}  // namespace qim::vpnruntime

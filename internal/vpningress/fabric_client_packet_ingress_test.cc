// Runtime, route manager and quality preference updates of the ingress, and
// its report.
#include "internal/vpningress/fabric_client_packet_ingress.h"

#include <gtest/gtest.h>

#include "internal/vpningress/ingress_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;
using testing::ingressRoute;
using testing::kIngressCluster;
using testing::kIngressNode;
using testing::RecordingForwardTransport;

// This is 2027-01-15T08:00:00Z, the form in which it appears in the expected JSON below.
const Time kNow = Time::from_unix(1800000000);

std::string jsonOf(const FabricClientPacketIngressSnapshot& s) {
  json::Writer w;
  write_json(w, s);
  return w.finish().value();
}

// An ingress without a transport or an inbox, for tests that never send. The parallel cap is left
// out, so the default of 4 applies.
FabricClientPacketIngressPtr startupIngress(std::vector<mesh::SyntheticRoute> routes = {}) {
  return NewFabricClientPacketIngress({.Routes = fixedFabricClientRoutes(std::move(routes)),
                                       .ClusterID = kIngressCluster,
                                       .LocalNodeID = kIngressNode});
}

// Applies a runtime update with no transport, a new inbox and no routes, leaving policies and
// fingerprint as the inputs that vary. The update has no parameter for the parallel cap, which is
// why the cap test can use it.
void refresh(FabricClientPacketIngress& in,
             std::vector<FabricServiceChannelAdaptivePolicy> policies,
             std::string fingerprint = "") {
  in.UpdateRuntime(nullptr, NewFabricPacketInbox(8), kIngressCluster, kIngressNode,
                   fixedFabricClientRoutes({}), fingerprint, policies);
}

// A startup cap of 4 survives the update. A cap of 0 is reported as 1 before the update and
// becomes 8 with it. The second ingress also starts without cluster and node ids, and the update
// supplies them.
TEST(IngressUpdateTest, RuntimeUpdateSetsTheCapOnlyWhenBelowOne) {
  auto startup = startupIngress();
  refresh(*startup, {{}});
  EXPECT_EQ(startup->Snapshot("").MaxParallelFlowSends, 4);
  auto fresh = NewFabricClientPacketIngress({.MaxParallelFlowSends = 0});
  EXPECT_EQ(fresh->Snapshot("").MaxParallelFlowSends, 1);
  refresh(*fresh, {{}});
  auto s = fresh->Snapshot("");
  EXPECT_EQ(s.MaxParallelFlowSends, 8);
  EXPECT_NE(jsonOf(s).find(R"("max_parallel_flow_sends":8,)"), std::string::npos);
  EXPECT_EQ(s.ClusterID, kIngressCluster);
  EXPECT_EQ(s.LocalNodeID, kIngressNode);
}

TEST(IngressUpdateTest, RuntimeUpdateConfiguresTheAdaptivePolicy) {
  const auto defaults = defaultFabricServiceChannelAdaptivePolicy();
  // An empty list and a list holding one blank policy must both give the defaults, so a blank
  // policy does not set the limits to zero.
  for (const auto& policies : std::vector<std::vector<FabricServiceChannelAdaptivePolicy>>{
           {}, {FabricServiceChannelAdaptivePolicy{}}}) {
    auto in = startupIngress();
    refresh(*in, policies);
    EXPECT_EQ(in->flowScheduler()->adaptivePolicy(), defaults) << policies.size();
  }
  auto in = startupIngress();
  // With two policies the first one counts, so the window is 2 and not 6. The recovery fingerprint
  // is a separate argument, stored without its outer blanks, and is not taken from the policy's
  // own fp-2.
  refresh(*in, {{.Fingerprint = "fp-2", .MaxParallelWindow = 2}, {.MaxParallelWindow = 6}},
          "  recovery-fp ");
  EXPECT_EQ(in->flowScheduler()->adaptivePolicy().MaxParallelWindow, 2);
  EXPECT_EQ(in->recoveryPolicyFingerprint(), "recovery-fp");
}

TEST(IngressUpdateTest, WithdrawnLastSelectedRoute) {
  auto in = startupIngress();
  // Makes R1 the last selected route without sending, so there is a selection for the withdrawal
  // to clear.
  in->PreferClientRoute("R1");
  // R1 is withdrawn and R2 named in its place, so the last selected route moves to R2 while the
  // next hop is left blank. The transition keeps R1 as the route that was cleared.
  in->UpdateRouteManager(
      {{.RouteID = "R1", .ReplacementRouteID = "R2", .RebuildStatus = "applied"}}, "g1", kNow);
  EXPECT_EQ(in->lastRouteID(), "R2");
  EXPECT_EQ(in->lastNextHop(), "");
  auto s = in->Snapshot("");
  EXPECT_EQ(s.RouteManagerTransition.ClearedSelectedRouteID, "R1");
  EXPECT_EQ(s.RouteManagerTransition.Status, "applied_rebuild");

  auto bare = startupIngress();
  bare->PreferClientRoute("R1");
  // Without a replacement the last selected route becomes empty, and the transition still names
  // R1.
  bare->UpdateRouteManager({{.RouteID = "R1", .RebuildStatus = "pending_degraded_fallback"}}, "g1",
                           kNow);
  EXPECT_EQ(bare->lastRouteID(), "");
  EXPECT_EQ(bare->Snapshot("").RouteManagerTransition.ClearedSelectedRouteID, "R1");
}

// Repeating an update must be harmless. The second transition has the same generation and status,
// now with cfg-1 as the previous generation as well. R1 is withdrawn both times, so no route
// counts as restored.
TEST(IngressUpdateTest, SameDecisionsTwice) {
  auto in = startupIngress();
  const std::vector<FabricServiceChannelRouteManagerDecision> d = {
      {.RouteID = "R1", .RebuildStatus = "pending_degraded_fallback"}};
  in->UpdateRouteManager(d, "cfg-1", kNow);
  const auto first = in->Snapshot("").RouteManagerTransition;
  EXPECT_EQ(first.PreviousGeneration, "");
  in->UpdateRouteManager(d, "cfg-1", kNow);
  const auto second = in->Snapshot("").RouteManagerTransition;
  EXPECT_EQ(second.PreviousGeneration, "cfg-1");
  EXPECT_EQ(second.Generation, "cfg-1");
  EXPECT_EQ(second.RestoredRouteCount, 0);
  EXPECT_EQ(second.Status, first.Status);
}

TEST(IngressUpdateTest, WithdrawalClearsTheSchedulersPreferenceForThatRoute) {
  auto in = startupIngress();
  auto s = in->flowScheduler();
  const FabricServiceChannelRouteQualityPreference p{.RouteID = "R1", .ScoreAdjustment = 40};
  // Recording a success together with a preference is what puts the preference on the channel. The
  // span is a view of the single local p, so p has to live through the call.
  s->RecordRouteSuccessWithProvenance("ch", "R1", "node-b", 1ms, {}, std::span(&p, 1));
  // Proves that the preference was set. Without this check the last expectation would also pass if
  // it had never been recorded.
  ASSERT_EQ(s->Snapshot().ChannelStats.at("ch").QualityPreferenceRouteID, "R1");
  // The decision names no replacement, yet the withdrawal of R1 must still reach the scheduler and
  // clear the preference there.
  in->UpdateRouteManager({{.RouteID = "R1", .RebuildStatus = "applied"}}, "g", kNow);
  EXPECT_EQ(s->Snapshot().ChannelStats.at("ch").QualityPreferenceRouteID, "");
}

TEST(IngressUpdateTest, QualityPreferencesKeptAndDropped) {
  // One preference and whether the ingress should keep it. The name labels the case when it fails.
  struct Case {
    std::string name;
    FabricServiceChannelRouteQualityPreference in;
    bool kept;
  };
  // A preference needs a route id that is not blank and a score other than 0. A status, if given,
  // must be healthy: outer blanks are ignored but case is not, so Healthy is dropped. Expiry equal
  // to the observation time already counts as expired. The later expiry is 07:00:00.5Z on 15
  // March, after kNow, and covers a fraction and an offset. An unparsable expiry or the zero time
  // does not drop the preference.
  const std::vector<Case> cases = {
      {"score 0", {.RouteID = "r", .ScoreAdjustment = 0}, false},
      {"status degraded",
       {.RouteID = "r", .FeedbackStatus = "degraded", .ScoreAdjustment = 5},
       false},
      {"status Healthy",
       {.RouteID = "r", .FeedbackStatus = "Healthy", .ScoreAdjustment = 5},
       false},
      {"status healthy",
       {.RouteID = "r", .FeedbackStatus = " healthy ", .ScoreAdjustment = 5},
       true},
      {"blank route", {.RouteID = "  ", .ScoreAdjustment = 5}, false},
      {"expired a second ago",
       {.RouteID = "r", .ScoreAdjustment = 5, .ExpiresAt = kNow.add(-1s).format_rfc3339()},
       false},
      {"expiring at the observation",
       {.RouteID = "r", .ScoreAdjustment = 5, .ExpiresAt = kNow.format_rfc3339()},
       false},
      {"expiring later",
       {.RouteID = "r", .ScoreAdjustment = 5, .ExpiresAt = "2027-03-15T08:00:00.5+01:00"},
       true},
      {"unparsable expiry", {.RouteID = "r", .ScoreAdjustment = 5, .ExpiresAt = "soon"}, true},
      {"zero time",
       {.RouteID = "r", .ScoreAdjustment = 5, .ExpiresAt = "0001-01-01T00:00:00Z"},
       true},
  };
  for (const auto& c : cases) {
    // A new ingress for each case, so the size is 1 or 0 for this preference alone.
    auto in = startupIngress();
    in->UpdateRouteQualityPreferences({c.in}, kNow);
    EXPECT_EQ(in->routeQualityPreferences().size(), c.kept ? 1u : 0u) << c.name;
  }
  auto in = startupIngress();
  // Kept preferences are normalized. The id of r1 is trimmed, its missing raw score is filled from
  // the score of 7, and its reasons lose blanks and repeats: a, a with a leading blank, empty and
  // b become a and b.
  in->UpdateRouteQualityPreferences(
      {{.RouteID = " r1 ", .ScoreAdjustment = 7, .Reasons = {"a", " a", "", "b"}},
       {.RouteID = "r2", .ScoreAdjustment = 3, .RawScoreAdjustment = 9},
       {.RouteID = "r2", .ScoreAdjustment = 4}},
      kNow);
  auto got = in->routeQualityPreferences();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("r1").RawScoreAdjustment, 7);
  EXPECT_EQ(got.at("r1").Reasons, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.at("r2").ScoreAdjustment, 4);  // the later one
  // The later r2 replaces the earlier one whole. The raw score of 9 is not carried over, and the
  // new one is filled from the score of 4.
  EXPECT_EQ(got.at("r2").RawScoreAdjustment, 4);
}

// Higher scores come first and equal scores are ordered by route id. B with 40, C with 10 and A
// with 40 are therefore reported as A, B, C, whatever order they came in.
TEST(IngressUpdateTest, SnapshotOrdersPreferencesByScoreThenRoute) {
  auto in = startupIngress();
  in->UpdateRouteQualityPreferences({{.RouteID = "B", .ScoreAdjustment = 40},
                                     {.RouteID = "C", .ScoreAdjustment = 10},
                                     {.RouteID = "A", .ScoreAdjustment = 40}},
                                    kNow);
  auto s = in->Snapshot("");
  EXPECT_EQ(s.RouteQualityPreferenceCount, 3);
  std::vector<std::string> ids;
  for (const auto& p : s.RouteQualityPreferences) ids.push_back(p.RouteID);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C"}));
}

TEST(IngressUpdateTest, ChannelsCarryTheirRoutesProvenance) {
  // The policy version is blank and the route version padded. The policy version falls back to the
  // route version, and the trimmed rv-3 also serves as the generation, so both fields of the
  // channel read rv-3.
  auto route = ingressRoute("R1", {kIngressNode, "node-b"});
  route.PolicyVersion = "  ";
  route.RouteVersion = " rv-3 ";
  auto forward = std::make_shared<RecordingForwardTransport>();
  auto in = NewFabricClientPacketIngress({.ForwardTransport = forward,
                                          .Routes = fixedFabricClientRoutes({route}),
                                          .ClusterID = kIngressCluster,
                                          .LocalNodeID = kIngressNode});
  // The recovery fingerprint comes in with this update, so it has to run before the snapshot. The
  // transport and the route are passed again because the send below needs both.
  in->UpdateRuntime(forward, nullptr, kIngressCluster, kIngressNode,
                    fixedFabricClientRoutes({route}), "rp-fp", {});
  // One packet makes one flow and so one channel, which is why the checks below can read the first
  // entry of the map.
  ASSERT_TRUE(in->SendClientPacketBatch(Context::background(), kIngressCluster, "v1",
                                        {testing::udpFlowPacket(1)}));
  auto s = in->Snapshot(kIngressCluster);
  ASSERT_EQ(s.FlowScheduler.ChannelStats.size(), 1u);
  const auto& c = s.FlowScheduler.ChannelStats.begin()->second;
  EXPECT_EQ(c.RoutePolicyVersion, "rv-3");
  EXPECT_EQ(c.RouteGeneration, "rv-3");
  EXPECT_EQ(c.RecoveryPolicyFingerprint, "rp-fp");
  EXPECT_EQ(in->routeProvenance(kIngressCluster),
            (std::map<std::string, fabricRouteProvenance>{{"R1", {"rv-3", "rv-3"}}}));
  // Provenance is looked up per cluster, so a cluster without routes gets an empty map.
  EXPECT_TRUE(in->routeProvenance("c2").empty());
}

TEST(IngressUpdateTest, ProvenanceOfALastFailedRouteFillsTheEmptyRouteFields) {
  FabricFlowSchedulerSnapshot snap;
  // Channel a has only a failed route, while b has a last route and a failed one. The route fields
  // of a are filled from R2 as p2 and g2. Those of b come from R1, and R2 goes into its failed
  // route fields alone.
  snap.ChannelStats["a"] = FabricFlowStat{.LastFailedRouteID = "R2"};
  snap.ChannelStats["b"] = FabricFlowStat{.LastRouteID = "R1", .LastFailedRouteID = "R2"};
  annotateFabricFlowSchedulerProvenance(snap, {{"R1", {"p1", "g1"}}, {"R2", {"p2", "g2"}}}, "");
  EXPECT_EQ(snap.ChannelStats["a"].RoutePolicyVersion, "p2");
  EXPECT_EQ(snap.ChannelStats["a"].RouteGeneration, "g2");
  EXPECT_EQ(snap.ChannelStats["b"].RoutePolicyVersion, "p1");
  EXPECT_EQ(snap.ChannelStats["b"].LastFailedRouteGeneration, "g2");
  EXPECT_EQ(snap.ChannelStats["b"].RecoveryPolicyFingerprint, "");
}

// The clock is fixed so that two schedulers made at different moments produce the same JSON. The
// next test compares the report of one with the snapshot of another.
FabricFlowSchedulerPtr fixedClockScheduler() {
  return NewFabricFlowScheduler({.WallNow = [] { return kNow; }});
}

TEST(IngressUpdateTest, SnapshotWithoutRoutesStillCarriesInboxAndScheduler) {
  auto in = NewFabricClientPacketIngress({.Inbox = NewFabricPacketInbox(16),
                                          .Routes = fixedFabricClientRoutes({}),
                                          .FlowScheduler = fixedClockScheduler(),
                                          .ClusterID = kIngressCluster,
                                          .LocalNodeID = kIngressNode});
  // The whole text is compared, so the order of fields is part of the check. Counters appear even
  // at zero, while an empty generation, status or last selected route is left out. The scheduler's
  // section is written from a second idle scheduler, so its own layout is not repeated here.
  EXPECT_EQ(
      jsonOf(in->Snapshot("")),
      R"({"schema_version":"qim.fabric_service_channel_route_manager.v1","cluster_id":"c1",)"
      R"("local_node_id":"node-a","route_candidate_count":0,"send_batches":0,"send_packets":0,)"
      R"("send_route_attempts":0,"send_route_failures":0,"send_fallback_local":0,)"
      R"("send_flow_batches":0,"send_flow_packets":0,"send_flow_dropped":0,)"
      R"("send_queue_dropped":0,"send_queue_expired":0,"send_queue_standing_drops":0,)"
      R"("send_queue_stalled_drops":0,"send_queue_full_drops":0,)"
      R"("send_flow_parallel_batches":0,"max_parallel_flow_sends":4,)"
      R"("recommended_parallel_flow_sends":4,"receive_batches":0,"receive_packets":0,)"
      R"("receive_empty":0,"inbox":{"schema_version":"qim.fabric_packet_inbox.v1","capacity":16,)"
      R"("dropped":0,"queue_depths":{},"queue_count":0,"expired":0,"standing_drops":0,"stalled_drops":0,"full_drops":0},"flow_scheduler":)" +
          [] {
            json::Writer w;
            write_json(w, fixedClockScheduler()->Snapshot());
            return w.finish().value();
          }() +
          R"(,"route_manager":{"schema_version":"qim.fabric_service_channel_route_manager_rebuild.v1",)"
          R"("rebuild_request_count":0,"rebuild_applied_count":0,"withdrawn_route_count":0,)"
          R"("pending_degraded_fallback_count":0},"route_manager_transition":{)"
          R"("schema_version":"qim.fabric_service_channel_route_manager_transition.v1",)"
          R"("decision_count":0,"withdrawn_route_count":0,"restored_route_count":0,)"
          R"("pending_degraded_fallback_count":0,"rebuild_applied_count":0},)"
          R"("route_quality_preference_count":0})");
}

// What a client's WebSocket dropped before its send, told through the mesh
// server's extension, adds up in the report, each drop under its cause: the
// totals as before, the waited ones as expired.
TEST(IngressUpdateTest, UploadsAWebSocketDroppedAreCounted) {
  auto in = NewFabricClientPacketIngress({.Inbox = NewFabricPacketInbox(16)});
  // The mesh server's extension is a separate interface, found by a cast at run time. A null
  // result would mean that the ingress does not offer it, and the calls below would have nothing
  // to act on.
  auto* drops = dynamic_cast<mesh::VPNPacketIngressUploadDrops*>(in.get());
  ASSERT_NE(drops, nullptr);
  drops->RecordClientUploadDropped({.standing = 1});
  drops->RecordClientUploadDropped({.stalled = 2, .full = 2});
  drops->RecordClientUploadDropped({.full = 2});
  auto s = in->Snapshot("");
  // Standing drops are 1, stalled 2 and full 2 + 2 = 4, so the total is 7. Expired takes in
  // standing and stalled, 1 + 2 = 3, and leaves out the full ones.
  EXPECT_EQ(s.SendQueueDropped, 7u);
  EXPECT_EQ(s.SendQueueExpired, 3u);
  EXPECT_EQ(s.SendQueueStandingDrops, 1u);
  EXPECT_EQ(s.SendQueueStalledDrops, 2u);
  EXPECT_EQ(s.SendQueueFullDrops, 4u);
  EXPECT_NE(jsonOf(s).find(R"("send_queue_dropped":7,"send_queue_expired":3,)"
                           R"("send_queue_standing_drops":1,"send_queue_stalled_drops":2,)"
                           R"("send_queue_full_drops":4,)"),
            std::string::npos)
      << jsonOf(s);
}

TEST(IngressUpdateTest, AbsentIngressReportsOnlyItsSchema) {
  // The static form accepts a null ingress. The requested c1 is not echoed, and the cap stays at 0
  // instead of the 1 that a real ingress reports at least.
  auto s = FabricClientPacketIngress::Snapshot(nullptr, "c1");
  EXPECT_EQ(s.SchemaVersion, "qim.fabric_service_channel_route_manager.v1");
  EXPECT_EQ(s.ClusterID, "");
  EXPECT_EQ(s.MaxParallelFlowSends, 0);
}

TEST(IngressUpdateTest, SnapshotReportsSelectionErrorsAndTheManager) {
  auto forward = std::make_shared<RecordingForwardTransport>();
  auto in = NewFabricClientPacketIngress(
      {.ForwardTransport = forward,
       .Routes = fixedFabricClientRoutes({ingressRoute("R1", {kIngressNode, "node-b", "node-c"}),
                                          ingressRoute("R2", {kIngressNode, "node-c"})}),
       .ClusterID = kIngressCluster,
       .LocalNodeID = kIngressNode});
  // The empty cluster id stands for the configured one. Both packets come from the same port, so
  // they count as one flow batch of two packets. The send comes before the manager update so that
  // R1 is already selected when it is withdrawn.
  ASSERT_TRUE(in->SendClientPacketBatch(Context::background(), "", "v1",
                                        {testing::udpFlowPacket(1), testing::udpFlowPacket(1)}));
  // The status is padded on purpose: it must still count as applied, and the report below shows it
  // trimmed.
  in->UpdateRouteManager(
      {{.RouteID = "R1", .ReplacementRouteID = "R2", .RebuildStatus = " applied "}}, "cfg-2", kNow);
  // A cluster id of blanks also falls back to the configured one.
  auto s = in->Snapshot(" ");
  EXPECT_EQ(s.ClusterID, kIngressCluster);
  // Two routes were configured and R1 is withdrawn, so R2 is the one candidate left.
  EXPECT_EQ(s.RouteCandidateCount, 1);
  EXPECT_EQ(s.LastSelectedRouteID, "R2");
  EXPECT_EQ(s.SendBatches, 1u);
  EXPECT_EQ(s.SendPackets, 2u);
  EXPECT_EQ(s.SendFlowBatches, 1u);
  EXPECT_EQ(s.SendFlowPackets, 2u);
  const std::string j = jsonOf(s);
  EXPECT_NE(j.find(R"("last_selected_route_id":"R2","send_batches":1,)"), std::string::npos) << j;
  // One decision shows up in two sections. The manager section holds the current state, with the
  // decision itself, and the transition section holds what the update changed, including R1 as the
  // cleared selection. Both carry kNow as their time.
  EXPECT_NE(
      j.find(
          R"("route_manager":{"schema_version":"qim.fabric_service_channel_route_manager_rebuild.v1",)"
          R"("generation":"cfg-2","rebuild_request_count":1,"rebuild_applied_count":1,)"
          R"("withdrawn_route_count":1,"pending_degraded_fallback_count":0,)"
          R"("last_applied_at":"2027-01-15T08:00:00Z","decisions":[{"route_id":"R1",)"
          R"("replacement_route_id":"R2","rebuild_status":"applied"}]},)"
          R"("route_manager_transition":{)"
          R"("schema_version":"qim.fabric_service_channel_route_manager_transition.v1",)"
          R"("generation":"cfg-2","status":"applied_rebuild",)"
          R"("observed_at":"2027-01-15T08:00:00Z","decision_count":1,)"
          R"("withdrawn_route_count":1,"restored_route_count":0,)"
          R"("cleared_selected_route_id":"R1","pending_degraded_fallback_count":0,)"
          R"("rebuild_applied_count":1},"route_quality_preference_count":0})"),
      std::string::npos)
      << j;
}

}  // namespace
}  // namespace qim::vpnruntime

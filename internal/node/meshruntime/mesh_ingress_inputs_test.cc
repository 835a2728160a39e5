// The control plane's inputs to the client packet ingress: the conversions,
// and the reconfiguration over a recording stand-in of the ingress.
#include "internal/node/meshruntime/mesh_ingress_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qim::node_agent {
namespace {

using Decision = vpnruntime::FabricServiceChannelRouteManagerDecision;

// The id, action and route ids carry stray blanks, so each case built on this command also checks
// that they are trimmed. Guard status and expiry stay unset, which lets the command through for
// either of the two supported actions.
client::FabricServiceChannelRemediationCommand command(std::string action) {
  client::FabricServiceChannelRemediationCommand c;
  c.CommandID = " cmd-1 ";
  c.Action = " " + action + " ";
  c.PrimaryRouteID = " r1 ";
  c.ReplacementRouteID = " r2 ";
  return c;
}

client::RoutePathDecisionReport pathReport(std::vector<client::RoutePathDecision> ds) {
  client::RoutePathDecisionReport r;
  r.Decisions = std::move(ds);
  return r;
}

// Path decisions are copied with their blanks, unlike remediation commands, whose ids come out
// trimmed. Trimming serves here only to decide whether the rebuild status is blank.
TEST(IngressInputs, PathDecisionsWithARebuildStatusAreCopiedAsTheyStand) {
  client::RoutePathDecision applied;
  applied.RouteID = " r1 ";
  applied.ReplacementRouteID = " r2";
  applied.RebuildRequestID = "req-1 ";
  applied.RebuildStatus = " applied";
  applied.RebuildReason = "stale";
  applied.RebuildAttempt = 3;
  applied.DecisionSource = "src";
  applied.Generation = " g1";
  applied.EffectiveHops = std::vector<std::string>{"a", " b"};
  // Only the status differs from the accepted decision, so nothing else can explain why this one
  // is left out.
  auto blank = applied;
  blank.RebuildStatus = "  ";

  // The blank decision comes first, which shows that it is skipped and does not end the
  // conversion.
  auto got = routeManagerDecisionsFromPathDecisions(pathReport({blank, applied}));
  ASSERT_EQ(got.size(), 1u);
  // The whole struct is compared, so the padded texts such as " r1 " and "req-1 " must survive,
  // and the hop " b" as well.
  EXPECT_EQ(got[0], (Decision{.RouteID = " r1 ",
                              .ReplacementRouteID = " r2",
                              .RebuildRequestID = "req-1 ",
                              .RebuildStatus = " applied",
                              .RebuildReason = "stale",
                              .RebuildAttempt = 3,
                              .DecisionSource = "src",
                              .Generation = " g1",
                              .EffectiveHops = {"a", " b"}}));
  EXPECT_TRUE(routeManagerDecisionsFromPathDecisions(std::nullopt).empty());
  // With no commands the combined conversion must add nothing and change nothing in the path
  // decisions.
  EXPECT_EQ(routeManagerDecisionsFromControlPlane(pathReport({applied}), {}), got);
}

// The decision a qualifying command " cmd-1 " on route " r1 " gives.
Decision fromCommand(std::string replacement, std::string status, std::string reason) {
  // The command id serves twice, as request id and as generation. Attempt and hops are not named,
  // so they must keep their defaults for the comparison to hold. Designated initializers have to
  // follow the order in which the struct declares its fields.
  return {.RouteID = "r1",
          .ReplacementRouteID = std::move(replacement),
          .RebuildRequestID = "cmd-1",
          .RebuildStatus = std::move(status),
          .RebuildReason = std::move(reason),
          .DecisionSource = "service_channel_remediation_command",
          .Generation = "cmd-1"};
}

// Each row starts from a command that qualifies and changes at most the fields its rule looks at,
// so a failure points to one rule.
TEST(IngressInputs, RemediationCommands) {
  using Cmd = client::FabricServiceChannelRemediationCommand;
  // Shared by the rows in which the guard or the expiry lets an otherwise unchanged rebuild
  // through. The command has no reason of its own, so the expected one is made from the action.
  const Decision rebuilt =
      fromCommand("r2", "pending_degraded_fallback", "service_channel_remediation_rebuild_route");
  struct Case {
    const char* name;
    const char* action;
    // A lambda without captures converts to this plain function pointer, so the table needs no
    // std::function.
    void (*change)(Cmd&);
    // An absent value means that the command must give no decision at all.
    std::optional<Decision> want;
  } cases[] = {
      {"prefer alternate", "prefer_alternate_route", [](Cmd&) {},
       fromCommand("r2", "applied", "service_channel_remediation_prefer_alternate_route")},
      {"prefer alternate onto itself", "prefer_alternate_route",
       [](Cmd& c) { c.ReplacementRouteID = "r1"; }, std::nullopt},
      {"prefer alternate without replacement", "prefer_alternate_route",
       [](Cmd& c) { c.ReplacementRouteID = " "; }, std::nullopt},
      {"rebuild onto itself, reason kept", "rebuild_route",
       [](Cmd& c) {
         // A rebuild may go without a replacement, while the other action is dropped without one.
         // The empty id is passed on, and the reason given below takes the place of the generated
         // one.
         c.ReplacementRouteID = "";
         c.Reason = "operator";
       },
       fromCommand("", "pending_degraded_fallback", "operator")},
      {"other action", "fence_route", [](Cmd&) {}, std::nullopt},
      {"guard denied", "rebuild_route", [](Cmd& c) { c.GuardStatus = "denied"; }, std::nullopt},
      {"guard allowed", "rebuild_route", [](Cmd& c) { c.GuardStatus = " allowed "; }, rebuilt},
      {"no primary", "rebuild_route", [](Cmd& c) { c.PrimaryRouteID = "  "; }, std::nullopt},
      {"expired a second ago", "rebuild_route",
       [](Cmd& c) { c.ExpiresAt = Time::now() - std::chrono::seconds(1); }, std::nullopt},
      {"expires later", "rebuild_route",
       [](Cmd& c) { c.ExpiresAt = Time::now() + std::chrono::hours(1); }, rebuilt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a fresh command, so a change made for one row cannot leak into the next.
    Cmd cmd = command(c.action);
    c.change(cmd);
    // No time is passed in, so expiry is judged by the clock at the call. That is why the expiry
    // rows keep their distance from now, one second back and one hour ahead.
    auto got = routeManagerDecisionsFromControlPlane(std::nullopt, {cmd});
    if (!c.want) {
      EXPECT_TRUE(got.empty());
    } else {
      // ASSERT leaves the test here, so got[0] is not read from an empty list.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], *c.want);
    }
  }
}

// Covers how the two sources are merged: path decisions first, then the commands in their order,
// less those whose id a path decision already uses as its request id.
TEST(IngressInputs, CommandsAfterPathDecisionsAndTheirRequestIDs) {
  client::RoutePathDecision d;
  d.RouteID = "r0";
  d.RebuildStatus = "applied";
  // The blank sits only in front here and on both sides in the command, so the two ids match only
  // once both are trimmed.
  d.RebuildRequestID = " cmd-1";
  auto same = command("rebuild_route");  // id "cmd-1": already a path decision's request
  auto other = command("rebuild_route");
  other.CommandID = "cmd-2";
  auto twin = other;  // the same command id twice still gives two decisions
  // Four inputs give three decisions: the path decision for "r0", then one each for `other` and
  // `twin`, while `same` is dropped because of its id.
  auto got = routeManagerDecisionsFromControlPlane(pathReport({d}), {same, other, twin});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].RouteID, "r0");
  EXPECT_EQ(got[1].RebuildRequestID, "cmd-2");
  EXPECT_EQ(got[2].RebuildRequestID, "cmd-2");
}

// One good observation is copied and then spoiled in one field at a time, so each rejected copy
// breaks exactly one rule.
TEST(IngressInputs, QualityPreferences) {
  // This is 2027-01-15T08:00:00Z. The observation is ten seconds older, hence the 07:59:50Z
  // expected below.
  const Time now = Time::from_unix(1'800'000'000);
  client::FabricServiceChannelFeedbackObservation healthy;
  healthy.RouteID = "r1";
  healthy.FeedbackStatus = " healthy ";
  healthy.ScoreAdjustment = 5;
  healthy.Reasons = {"fast", "fast"};
  healthy.LastSendDurationMs = 12;
  // The same instant seen from one hour east, where the clock reads 08:59:50. The expected text
  // has 07:59:50Z, so the conversion must go to UTC before formatting.
  healthy.ObservedAt = Time::from_unix(1'799'999'990).in_offset(3600);

  auto effective = healthy;
  effective.RouteID = "r2";
  // An effective adjustment above zero wins over the plain one, so the score becomes 9 while the
  // raw score stays 5.
  effective.EffectiveScoreAdjustment = 9;
  // One second of validity left is enough to be kept. The `expired` copy below ends exactly at
  // `now` and is dropped, so the two mark both sides of the limit.
  effective.ExpiresAt = now + std::chrono::seconds(1);
  auto degraded = healthy;
  degraded.FeedbackStatus = "degraded";
  auto noScore = healthy;
  noScore.ScoreAdjustment = 0;
  auto expired = healthy;
  expired.ExpiresAt = now;
  auto noRoute = healthy;
  noRoute.RouteID = " ";

  client::FabricServiceChannelFeedbackReport report;
  // The second good observation stands behind four rejected ones, so finding it at index 1 shows
  // that they are skipped and the order is kept.
  report.Observations = {healthy, degraded, noScore, expired, noRoute, effective};
  auto got = routeQualityPreferencesFromServiceChannelFeedback(report, now);
  ASSERT_EQ(got.size(), 2u);
  // The padded status passes the check but is copied as it stands, and the repeated reason is not
  // merged. An unset expiry is written as the zero time's text, not as an empty string.
  EXPECT_EQ(got[0], (vpnruntime::FabricServiceChannelRouteQualityPreference{
                        .RouteID = "r1",
                        .FeedbackStatus = " healthy ",
                        .ScoreAdjustment = 5,
                        .RawScoreAdjustment = 5,
                        .Reasons = {"fast", "fast"},
                        .LastSendDurationMs = 12,
                        .ObservedAt = "2027-01-15T07:59:50Z",
                        .ExpiresAt = "0001-01-01T00:00:00Z"}));
  EXPECT_EQ(got[1].ScoreAdjustment, 9);
  EXPECT_EQ(got[1].RawScoreAdjustment, 5);
  EXPECT_TRUE(routeQualityPreferencesFromServiceChannelFeedback(std::nullopt, now).empty());
}

TEST(IngressInputs, FingerprintAndAdaptivePolicy) {
  client::FabricServiceChannelFeedbackReport report;
  EXPECT_EQ(serviceChannelRecoveryPolicyFingerprint(std::nullopt), "");
  // A report without a recovery policy must read the same as no report.
  EXPECT_EQ(serviceChannelRecoveryPolicyFingerprint(report), "");
  report.RecoveryPolicy.emplace().Fingerprint = " fp-1 ";
  EXPECT_EQ(serviceChannelRecoveryPolicyFingerprint(report), "fp-1");

  EXPECT_EQ(vpnruntimeAdaptivePolicy(std::nullopt),
            vpnruntime::FabricServiceChannelAdaptivePolicy{});
  client::FabricServiceChannelAdaptivePolicy p;
  p.SchemaVersion = "s";
  p.Fingerprint = "f";
  // Each number differs from the others, so two fields swapped in the copy would fail the
  // comparison.
  p.MaxParallelWindow = 6;
  p.BulkPressureChannelThreshold = 7;
  p.QueuePressureHighWatermark = 8;
  p.QueuePressureMaxInFlight = 9;
  p.ClassWindows = std::map<std::string, std::int64_t>{{"bulk", 2}};
  EXPECT_EQ(vpnruntimeAdaptivePolicy(p),
            (vpnruntime::FabricServiceChannelAdaptivePolicy{.SchemaVersion = "s",
                                                            .Fingerprint = "f",
                                                            .MaxParallelWindow = 6,
                                                            .BulkPressureChannelThreshold = 7,
                                                            .QueuePressureHighWatermark = 8,
                                                            .QueuePressureMaxInFlight = 9,
                                                            .ClassWindows = {{"bulk", 2}}}));
}

TEST(IngressInputs, RouteSupplierReturnsTheCapturedRoutes) {
  mesh::SyntheticRoute r;
  r.RouteID = "r1";
  std::vector<mesh::SyntheticRoute> routes{r};
  auto supplier = configuredIngressRoutes(routes);
  // Emptying the caller's list after the capture shows that the supplier holds routes of its own.
  routes.clear();
  ASSERT_EQ(supplier()->size(), 1u);
  EXPECT_EQ((*supplier())[0].RouteID, "r1");
  EXPECT_EQ(supplier(), supplier());  // one shared list, not a copy per call
}

// The candidate's node id is padded while its map key is not, and the route set must be found
// under the plain "b".
TEST(IngressInputs, ProductionRouteSetsByTargetNode) {
  mesh::PeerEndpointCandidate c;
  c.EndpointID = "ep-b";
  c.NodeID = " b ";
  c.Transport = "direct_quic";
  c.Address = "127.0.0.1:4433";
  c.Reachability = "public";
  auto sets = productionForwardRouteSetsFromCandidates({{"b", {c}}}, {}, "c1", "a");
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_TRUE(sets.contains("b"));
  // The primary route starts at the local node, so its first hop is "a" and not the target.
  EXPECT_EQ(sets.at("b").Primary.Hops.front().NodeID, "a");
  EXPECT_TRUE(productionForwardRouteSetsFromCandidates({}, {}, "c1", "a").empty());
}

// Records every call with its arguments, in order.
struct RecordingIngress {
  // The two addresses are kept only to compare identity and own nothing. The routes are a copy, so
  // they can be checked after the call.
  struct Runtime {
    const void* forward;
    const void* inbox;
    std::string cluster, node, fingerprint;
    std::vector<mesh::SyntheticRoute> routes;
    std::vector<vpnruntime::FabricServiceChannelAdaptivePolicy> policies;
  };
  std::vector<std::string> calls;
  // Stays absent until UpdateRuntime runs, which lets a test tell a missing call from one with
  // empty arguments.
  std::optional<Runtime> runtime;
  std::vector<Decision> decisions;
  std::string generation;
  Time managerAt, preferencesAt;
  std::vector<vpnruntime::FabricServiceChannelRouteQualityPreference> preferences;

  void SetPreventLastRouteWithdrawal(bool on) {
    calls.push_back(on ? "prevent_last_route_withdrawal=true"
                       : "prevent_last_route_withdrawal=false");
  }
  // Plain ints can stand in for transport and inbox because newVPNFabricIngress only tests the
  // inbox for null and hands both pointers on.
  void UpdateRuntime(const std::shared_ptr<int>& forward, const std::shared_ptr<int>& inbox,
                     std::string cluster, std::string node,
                     vpnruntime::FabricClientRouteSupplier routes, std::string fingerprint,
                     std::vector<vpnruntime::FabricServiceChannelAdaptivePolicy> policies) {
    calls.push_back("runtime");
    // The supplier is called at once and its list copied, so what is recorded are the routes as
    // they stood at this update.
    runtime = Runtime{forward.get(),          inbox.get(), std::move(cluster), std::move(node),
                      std::move(fingerprint), *routes(),   std::move(policies)};
  }
  void UpdateRouteManager(std::vector<Decision> ds, std::string gen, Time at) {
    calls.push_back("route_manager");
    decisions = std::move(ds);
    generation = std::move(gen);
    managerAt = at;
  }
  void UpdateRouteQualityPreferences(
      std::vector<vpnruntime::FabricServiceChannelRouteQualityPreference> prefs, Time at) {
    calls.push_back("quality_preferences");
    preferences = std::move(prefs);
    preferencesAt = at;
  }
};

// Three calls in a row: an existing ingress is reconfigured, a missing one is made, and a missing
// inbox stops everything.
TEST(IngressInputs, ReconfigurationOrderAndArguments) {
  auto inbox = std::make_shared<int>(1);
  auto forward = std::make_shared<int>(2);
  state::Identity id;
  id.ClusterID = "c1";
  id.NodeID = "n1";
  mesh::SyntheticRoute route;
  route.RouteID = "r1";
  client::RoutePathDecision d;
  d.RouteID = "r1";
  d.RebuildStatus = "applied";
  client::FabricServiceChannelFeedbackReport feedback;
  feedback.RecoveryPolicy.emplace().Fingerprint = " fp ";
  auto& o = feedback.Observations.emplace_back();
  o.RouteID = "r1";
  o.FeedbackStatus = "healthy";
  o.ScoreAdjustment = 3;

  auto existing = std::make_shared<RecordingIngress>();
  auto got = newVPNFabricIngress(existing, inbox, forward, id, {route}, pathReport({d}),
                                 {command("rebuild_route")}, feedback, std::nullopt, "cfg-7");
  ASSERT_EQ(got, existing);  // the same ingress, reconfigured
  // The exact list fixes the order as well as the number of calls, so an added or moved update
  // fails here.
  EXPECT_EQ(got->calls, (std::vector<std::string>{"prevent_last_route_withdrawal=true", "runtime",
                                                  "route_manager", "quality_preferences"}));
  ASSERT_TRUE(got->runtime);
  EXPECT_EQ(got->runtime->forward, forward.get());
  EXPECT_EQ(got->runtime->inbox, inbox.get());
  EXPECT_EQ(got->runtime->cluster, "c1");
  EXPECT_EQ(got->runtime->node, "n1");
  EXPECT_EQ(got->runtime->fingerprint, "fp");
  ASSERT_EQ(got->runtime->routes.size(), 1u);
  EXPECT_EQ(got->runtime->routes[0].RouteID, "r1");
  // No adaptive policy in the configuration: exactly one zero policy, not the default one.
  ASSERT_EQ(got->runtime->policies.size(), 1u);
  EXPECT_EQ(got->runtime->policies[0], vpnruntime::FabricServiceChannelAdaptivePolicy{});
  // The path decision comes first and the command's second. The path decision has no request id,
  // so it does not shut out "cmd-1".
  ASSERT_EQ(got->decisions.size(), 2u);
  EXPECT_EQ(got->decisions[1].DecisionSource, "service_channel_remediation_command");
  EXPECT_EQ(got->generation, "cfg-7");
  EXPECT_FALSE(got->managerAt.is_zero());
  // Both updates must get the same reading of the clock, so that decisions and preferences are
  // judged at one moment.
  EXPECT_EQ(got->managerAt, got->preferencesAt);
  ASSERT_EQ(got->preferences.size(), 1u);

  // Without an ingress a new one is made; without forwarding it gets none.
  auto fresh =
      newVPNFabricIngress(std::shared_ptr<RecordingIngress>(), inbox, std::shared_ptr<int>(), id,
                          {}, std::nullopt, {}, std::nullopt, std::nullopt, "cfg-8");
  ASSERT_TRUE(fresh);
  // A null transport is passed through to the runtime; only a null inbox ends the call early.
  EXPECT_EQ(fresh->runtime->forward, nullptr);
  EXPECT_EQ(fresh->runtime->policies.size(), 1u);

  // Without an inbox: no ingress, nothing called.
  auto none = newVPNFabricIngress(existing, std::shared_ptr<int>(), forward, id, {}, std::nullopt,
                                  {}, std::nullopt, std::nullopt, "cfg-9");
  EXPECT_EQ(none, nullptr);
  // Still the four calls of the first reconfiguration, so the early return comes before the first
  // setter.
  EXPECT_EQ(existing->calls.size(), 4u);
}

// The real ingress: made when missing, then reconfigured in place.
TEST(IngressInputs, ReconfiguresTheClientPacketIngress) {
  auto inbox = vpnruntime::NewFabricPacketInbox(16);
  state::Identity id;
  id.ClusterID = "c1";
  id.NodeID = "n1";
  mesh::SyntheticRoute route;
  route.RouteID = "r1";
  client::RoutePathDecision d;
  d.RouteID = "r1";
  // This replacement goes with the applied status below, and the test expects the route manager to
  // treat "r1" as withdrawn because of the decision.
  d.ReplacementRouteID = "r2";
  d.RebuildStatus = "applied";
  client::FabricServiceChannelFeedbackReport feedback;
  feedback.RecoveryPolicy.emplace().Fingerprint = " fp ";
  client::FabricServiceChannelAdaptivePolicy policy;
  policy.MaxParallelWindow = 3;

  std::shared_ptr<vpnruntime::FabricClientPacketIngress> none;
  auto in = newVPNFabricIngress(none, inbox, std::shared_ptr<mesh::ProductionForwardTransport>(),
                                id, {route}, pathReport({d}), {}, feedback, policy, "cfg-1");
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->preventLastRouteWithdrawal());
  EXPECT_EQ(in->inbox(), inbox);
  EXPECT_EQ(in->forwardTransport(), nullptr);
  EXPECT_EQ(in->clusterID(), "c1");
  EXPECT_EQ(in->localNodeID(), "n1");
  EXPECT_EQ(in->recoveryPolicyFingerprint(), "fp");
  EXPECT_EQ(in->maxParallelFlowSends(), 8);  // a fresh ingress gets the refresh default
  EXPECT_EQ(in->routesFunc()()->size(), 1u);
  EXPECT_TRUE(in->routeManager().isWithdrawn("r1"));
  EXPECT_EQ(in->routeManager().Generation, "cfg-1");
  // The adaptive policy has to get past the ingress into its flow scheduler, where it takes
  // effect.
  EXPECT_EQ(in->flowScheduler()->adaptivePolicy().MaxParallelWindow, 3);

  auto again = newVPNFabricIngress(in, inbox, std::shared_ptr<mesh::ProductionForwardTransport>(),
                                   id, {}, std::nullopt, {}, std::nullopt, std::nullopt, "cfg-2");
  EXPECT_EQ(again, in);
  // The second configuration has no decisions, so "r1" is no longer withdrawn: the route manager
  // is replaced and not merged with the earlier one.
  EXPECT_FALSE(in->routeManager().isWithdrawn("r1"));
  EXPECT_EQ(in->recoveryPolicyFingerprint(), "");
  // The supplier is replaced too. It still returns a list, now an empty one, where the first
  // configuration gave one route.
  EXPECT_TRUE(in->routesFunc()()->empty());
}

}  // namespace
}  // namespace qim::node_agent

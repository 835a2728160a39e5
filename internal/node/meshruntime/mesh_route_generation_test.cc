// The route generation tracker over successive decision reports, and its
// heartbeat report.
#include "internal/node/meshruntime/mesh_route_generation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qim::node_agent {
namespace {

// The three times lie one minute apart. t1 is 2027-01-15T08:00:00Z, which the golden test below
// spells out, so moving it means editing that text too.
const Time t1 = Time::from_unix(1'800'000'000);
const Time t2 = Time::from_unix(1'800'000'060);
const Time t3 = Time::from_unix(1'800'000'120);

// Builds the baseline decision. Two calls with the same arguments give decisions the tracker holds
// to be the same, so a test changes just the field it is about. The relay, score and role stay at
// their defaults.
client::RoutePathDecision decision(std::string id, std::string route, std::string next = "n2") {
  client::RoutePathDecision d;
  d.DecisionID = std::move(id);
  d.RouteID = std::move(route);
  d.LocalNodeID = "n1";
  d.NextHopID = std::move(next);
  d.DecisionSource = "control_plane";
  d.Generation = "g1";
  d.EffectiveHops = std::vector<std::string>{"n1", "n2", "n3"};
  d.ControlPlaneOnly = true;
  return d;
}

client::RoutePathDecisionReport report(std::string generation,
                                       std::vector<client::RoutePathDecision> ds) {
  client::RoutePathDecisionReport r;
  r.Generation = std::move(generation);
  r.Decisions = std::move(ds);
  return r;
}

// Goes through the serialized text, so the assertions see the values as they are encoded and not
// the in-memory objects.
nlohmann::json parse(const json::Object& o) {
  return nlohmann::json::parse(json::Any::of(o).json());
}

// "c1" and "n1" reappear as cluster_id and node_id in the golden texts.
state::Identity identity() {
  state::Identity id;
  id.ClusterID = "c1";
  id.NodeID = "n1";
  return id;
}

TEST(RouteGenerationTracker, ApplyingTheSameReportTwiceLeavesDecisionsUnchanged) {
  // The padded generation checks trimming: the tracker must hold "g1". Creating the tracker
  // already applies the report, so the counts start at 2 and not at 0.
  auto r = report(" g1 ", {decision("d1", "r1"), decision("d2", "r2")});
  auto t = newMeshRouteGenerationTracker(&r, t1);
  EXPECT_EQ(t->Generation, "g1");
  EXPECT_EQ(t->LastAppliedCount, 2);
  EXPECT_EQ(t->LastChangedAt, t1);
  for (const auto& s : t->activeList()) {
    EXPECT_EQ(s.ApplyStatus, "applied");
    EXPECT_EQ(s.Status, "active");
    EXPECT_EQ(s.WithdrawStatus, "not_withdrawn");
  }
  // The flag describes the latest apply, not the moment of observation: the golden test observes a
  // minute after its apply and still gets true.
  EXPECT_EQ(parse(meshRouteGenerationReport(t.get(), "control_plane", "v1", identity(),
                                            t1))["generation_changed"],
            true);

  // The Last counts cover a single apply, while the totals add up: 2 applied at t1 plus 0 at t2
  // leaves 2. LastAppliedAt moves with an apply that changes nothing, but LastChangedAt stays at
  // t1.
  t->Apply(&r, t2);
  EXPECT_EQ(t->LastAppliedCount, 0);
  EXPECT_EQ(t->LastUnchangedCount, 2);
  EXPECT_EQ(t->TotalAppliedCount, 2);
  EXPECT_EQ(t->LastAppliedAt, t2);
  EXPECT_EQ(t->LastChangedAt, t1);
  for (const auto& s : t->activeList()) {
    EXPECT_EQ(s.ApplyStatus, "unchanged");
    // An unchanged decision keeps the time it was first applied, so its age survives repeated
    // reports.
    EXPECT_EQ(s.AppliedAt, t1);
  }
  EXPECT_EQ(parse(meshRouteGenerationReport(t.get(), "control_plane", "v1", identity(),
                                            t2))["generation_changed"],
            false);
}

// Each field of the sameness test, changed alone, makes the decision applied
// again at the new time; the others leave it unchanged.
TEST(RouteGenerationTracker, SamenessCoversItsSixFieldsOnly) {
  // Each row edits one field of a fresh baseline decision and says whether that must count as a
  // change. Adding a field to the tracker's comparison needs a row here with true.
  struct Case {
    const char* name;
    void (*change)(client::RoutePathDecision&);
    bool applied;
  } cases[] = {
      {"next hop", [](client::RoutePathDecision& d) { d.NextHopID = "n9"; }, true},
      {"generation", [](client::RoutePathDecision& d) { d.Generation = "g2"; }, true},
      {"source", [](client::RoutePathDecision& d) { d.DecisionSource = "other"; }, true},
      {"relay", [](client::RoutePathDecision& d) { d.SelectedRelayID = "x"; }, true},
      {"hops", [](client::RoutePathDecision& d) { d.EffectiveHops->push_back("n4"); }, true},
      {"hops split",
       [](client::RoutePathDecision& d) {
         d.EffectiveHops = {{"n1", "n2n3"}};
       },
       true},
      {"path score", [](client::RoutePathDecision& d) { d.PathScore = 7; }, false},
      {"local role", [](client::RoutePathDecision& d) { d.LocalRole = "relay"; }, false},
      {"untrimmed id", [](client::RoutePathDecision& d) { d.DecisionID = " d1 "; }, false},
  };
  // A new tracker per row keeps the totals independent of row order, and the trace names the row
  // that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = report("g1", {decision("d1", "r1")});
    auto t = newMeshRouteGenerationTracker(&first, t1);
    auto d = decision("d1", "r1");
    c.change(d);
    // The report's generation stays "g1" in each row, so the "generation" row shows that the
    // decision's own generation is compared, not the report's.
    auto second = report("g1", {d});
    t->Apply(&second, t2);
    // Active is keyed by the trimmed decision id, so the row with " d1 " is still found under "d1"
    // and counts as the same decision.
    const auto& s = t->Active.at("d1");
    EXPECT_EQ(s.ApplyStatus, c.applied ? "applied" : "unchanged");
    EXPECT_EQ(s.AppliedAt, c.applied ? t2 : t1);
    EXPECT_EQ(t->LastChangedAt, c.applied ? t2 : t1);
    // One apply comes from creating the tracker, and a changed decision adds the second.
    EXPECT_EQ(t->TotalAppliedCount, c.applied ? 2 : 1);
  }
}

TEST(RouteGenerationTracker, AbsentDecisionsAreWithdrawn) {
  auto first = report("g1", {decision("d1", "r1"), decision("d2", "r2")});
  auto t = newMeshRouteGenerationTracker(&first, t1);
  // d1 is left out here and d2 repeated, so just one withdrawal may result.
  auto second = report("g1", {decision("d2", "r2")});
  t->Apply(&second, t2);
  ASSERT_EQ(t->Withdrawn.size(), 1u);
  EXPECT_EQ(t->Withdrawn[0].DecisionID, "d1");
  EXPECT_EQ(t->Withdrawn[0].Status, "withdrawn");
  EXPECT_EQ(t->Withdrawn[0].ApplyStatus, "not_active");
  EXPECT_EQ(t->Withdrawn[0].WithdrawStatus, "withdrawn");
  // A decision withdrawn by absence keeps its own source. The stale relay case further down gets a
  // source of its own instead.
  EXPECT_EQ(t->Withdrawn[0].DecisionSource, "control_plane");
  EXPECT_EQ(t->Withdrawn[0].WithdrawnAt, t2);
  // The record carries both ends of the decision's life: applied at t1, withdrawn at t2.
  EXPECT_EQ(t->Withdrawn[0].AppliedAt, t1);
  EXPECT_EQ(t->LastWithdrawnCount, 1);
  EXPECT_EQ(t->LastChangedAt, t2);

  // An absent report withdraws everything and empties the generation.
  t->Apply(nullptr, t3);
  EXPECT_TRUE(t->Active.empty());
  EXPECT_EQ(t->Generation, "");
  EXPECT_EQ(t->PreviousGeneration, "g1");
  ASSERT_EQ(t->Withdrawn.size(), 2u);
  // The newest withdrawal comes first, so d2 takes index 0 ahead of d1. The total is 1 from the
  // second report plus 1 from the absent one.
  EXPECT_EQ(t->Withdrawn[0].DecisionID, "d2");
  EXPECT_EQ(t->TotalWithdrawnCount, 2);
}

// A non-blank decision id is the key by itself. Otherwise the key is the route id, a NUL byte and
// the local node id, each trimmed, and a blank route id gives an empty key even though the node id
// is set.
TEST(RouteGenerationTracker, DecisionKeys) {
  auto noKey = decision("  ", " ");
  auto byRouteN1 = decision("", " r1 ");
  auto byRouteN2 = decision("", "r1");
  byRouteN2.LocalNodeID = " n2 ";
  EXPECT_EQ(routeGenerationDecisionKey(noKey), "");
  // The explicit length is needed because the literal holds a NUL: without it the string would end
  // after "r1". Two characters, the NUL and two more make 5.
  EXPECT_EQ(routeGenerationDecisionKey(byRouteN1), std::string("r1\0n1", 5));
  EXPECT_EQ(routeGenerationDecisionKey(byRouteN2), std::string("r1\0n2", 5));
  EXPECT_EQ(routeGenerationDecisionKey(decision(" d1 ", "r1")), "d1");
  // The relay key has the same form, and a blank relay makes the whole key empty.
  EXPECT_EQ(routeGenerationRouteRelayKey(" r1", "x "), std::string("r1\0x", 4));
  EXPECT_EQ(routeGenerationRouteRelayKey("r1", " "), "");

  // Two decisions share route r1 but differ in local node. Without the node in the key they would
  // collapse into one active entry.
  auto r = report("g1", {noKey, byRouteN1, byRouteN2});
  auto t = newMeshRouteGenerationTracker(&r, t1);
  EXPECT_EQ(t->Active.size(), 2u);
  EXPECT_EQ(t->LastAppliedCount, 2);  // the keyless decision is counted nowhere
  EXPECT_EQ(t->LastUnchangedCount, 0);
}

// A replacement decision does two things in one apply: it becomes active itself and leaves a
// withdrawal record for the path through the stale relay.
TEST(RouteGenerationTracker, StaleRelayReplacementWithdrawsTheOldPathOnce) {
  auto repl = decision("d1", " r1 ", "n5");
  repl.DecisionSource = "stale_relay_replacement";
  repl.StaleRelayNodeID = " n4 ";
  repl.OriginalHops = std::vector<std::string>{"n1", "n4", "n3"};
  auto first = report("g1", {repl});
  auto t = newMeshRouteGenerationTracker(&first, t1);
  ASSERT_EQ(t->Withdrawn.size(), 1u);
  const auto& w = t->Withdrawn[0];
  // The record's id is built from the trimmed route id and stale relay id, " r1 " and " n4 " here,
  // while NextHopID below keeps the relay id untrimmed.
  EXPECT_EQ(w.DecisionID, "r1-path-withdrawn-stale-relay-n4");
  EXPECT_EQ(w.DecisionSource, "stale_relay_withdrawn");
  EXPECT_EQ(w.WithdrawStatus, "withdrawn_by_replacement");
  EXPECT_EQ(w.NextHopID, " n4 ");
  EXPECT_EQ(w.EffectiveHops, (std::vector<std::string>{"n1", "n4", "n3"}));
  // The old path was never applied by this tracker, so its applied time stays zero.
  EXPECT_TRUE(w.AppliedAt.is_zero());
  EXPECT_EQ(w.WithdrawnAt, t1);
  EXPECT_EQ(t->LastWithdrawnCount, 1);
  EXPECT_EQ(t->LastAppliedCount, 1);

  // A changed version of the replacement is applied again but adds no
  // second withdrawal record while the first is kept.
  repl.NextHopID = "n6";
  // The new next hop makes the decision count as changed, but route and stale relay are the same,
  // so the withdrawal record would get the same id as the one already held.
  auto second = report("g1", {repl});
  t->Apply(&second, t2);
  EXPECT_EQ(t->Active.at("d1").ApplyStatus, "applied");
  EXPECT_EQ(t->Withdrawn.size(), 1u);
  EXPECT_EQ(t->LastWithdrawnCount, 0);

  // Without original hops the withdrawn path is the effective one.
  auto bare = decision("d9", "r9");
  bare.DecisionSource = "stale_relay_replacement";
  bare.StaleRelayNodeID = "n4";
  auto s = routeGenerationReplacementWithdrawnDecisionState(bare, t1);
  EXPECT_EQ(s.EffectiveHops, (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_TRUE(s.OriginalHops.empty());
}

// Each report holds one new decision and so withdraws the one before it: reports 1 to 24 withdraw
// d0 to d23, and the final absent report withdraws d24. Of these 25 the list keeps d24 down to d5,
// while the total still counts the dropped ones.
TEST(RouteGenerationTracker, KeepsTheTwentyNewestWithdrawals) {
  auto t = newMeshRouteGenerationTracker(nullptr, t1);
  for (int i = 0; i < 25; ++i) {
    auto r = report("g1", {decision("d" + std::to_string(i), "r" + std::to_string(i))});
    t->Apply(&r, t1 + std::chrono::seconds(i));
  }
  t->Apply(nullptr, t3 + std::chrono::hours(1));
  ASSERT_EQ(t->Withdrawn.size(), 20u);
  EXPECT_EQ(t->Withdrawn.front().DecisionID, "d24");
  EXPECT_EQ(t->Withdrawn.back().DecisionID, "d5");
  EXPECT_EQ(t->TotalWithdrawnCount, 25);
}

// Without a tracker the source and version passed in are not echoed but left empty, and the keys
// last_applied_at, last_changed_at and truncated are missing altogether. A zero observation time
// is still written, as year 1.
TEST(RouteGenerationReport, WithoutTracker) {
  std::string got(
      json::Any::of(meshRouteGenerationReport(nullptr, "control_plane", "v1", identity(), Time{}))
          .json());
  EXPECT_EQ(
      got,
      R"({"active_decision_count":0,"active_decisions":[],"applied_decision_count":0,)"
      R"("cluster_id":"c1","config_source":"","config_version":"","control_plane_only":true,)"
      R"("generation":"","generation_changed":false,"node_id":"n1",)"
      R"("observed_at":"0001-01-01T00:00:00Z","previous_generation":"",)"
      R"("production_payload_forwarding":false,"route_path_forwarding_runtime":false,)"
      R"("schema_version":"c17z18.mesh_route_generation_report.v1",)"
      R"("service_workload_traffic":false,"total_applied_decision_count":0,)"
      R"("total_withdrawn_decision_count":0,)"
      R"("tracker_contract":"node_side_route_generation_apply_withdraw",)"
      R"("unchanged_decision_count":0,"withdrawn_decision_count":0,"withdrawn_decisions":[]})");
}

// Fixes the whole text, key order included. Missing original hops become an empty list, an unset
// withdrawal time becomes an empty text, and the half second is written as ".5" with no trailing
// zeros.
TEST(RouteGenerationReport, WithTrackerGolden) {
  auto d = decision("d1", "r1");
  d.OriginalHops = std::nullopt;
  auto r = report("g1", {d});
  auto t = newMeshRouteGenerationTracker(&r, t1.add(std::chrono::milliseconds(500)));
  std::string got(
      json::Any::of(meshRouteGenerationReport(t.get(), "control_plane", "v1", identity(), t2))
          .json());
  EXPECT_EQ(
      got,
      R"({"active_decision_count":1,"active_decisions":[{"applied_at":"2027-01-15T08:00:00.5Z",)"
      R"("apply_status":"applied","control_plane_only":true,"decision_id":"d1",)"
      R"("decision_source":"control_plane","effective_hops":["n1","n2","n3"],)"
      R"("generation":"g1","local_role":"","next_hop_id":"n2","original_hops":[],)"
      R"("path_score":0,"previous_hop_id":"","production_forwarding":false,)"
      R"("rendezvous_lease_id":"","route_id":"r1","selected_relay_id":"",)"
      R"("stale_relay_node_id":"","status":"active","withdraw_status":"not_withdrawn",)"
      R"("withdrawn_at":""}],"applied_decision_count":1,"cluster_id":"c1",)"
      R"("config_source":"control_plane","config_version":"v1","control_plane_only":true,)"
      R"("generation":"g1","generation_changed":true,)"
      R"("last_applied_at":"2027-01-15T08:00:00.5Z","last_changed_at":"2027-01-15T08:00:00.5Z",)"
      R"("node_id":"n1","observed_at":"2027-01-15T08:01:00Z","previous_generation":"",)"
      R"("production_payload_forwarding":false,"route_path_forwarding_runtime":false,)"
      R"("schema_version":"c17z18.mesh_route_generation_report.v1",)"
      R"("service_workload_traffic":false,"total_applied_decision_count":1,)"
      R"("total_withdrawn_decision_count":0,)"
      R"("tracker_contract":"node_side_route_generation_apply_withdraw","truncated":false,)"
      R"("unchanged_decision_count":0,"withdrawn_decision_count":0,"withdrawn_decisions":[]})");
}

TEST(RouteGenerationReport, ListsTwentyOfTwentyOneSorted) {
  std::vector<client::RoutePathDecision> ds;
  // Counts down so that the report order differs from the sorted order. The ids run from d80 to
  // d100 over the seven routes r00 to r06, so routes repeat and the decision id has to break ties.
  for (int i = 20; i >= 0; --i) {
    char route[8];
    std::snprintf(route, sizeof route, "r%02d", i % 7);
    ds.push_back(decision("d" + std::to_string(100 - i), route));
  }
  auto r = report("g1", ds);
  auto t = newMeshRouteGenerationTracker(&r, t1);
  auto got = parse(meshRouteGenerationReport(t.get(), "control_plane", "v1", identity(), t1));
  // The count covers all 21 active decisions, although the list stops at 20.
  EXPECT_EQ(got["active_decision_count"], 21);
  EXPECT_EQ(got["truncated"], true);
  ASSERT_EQ(got["active_decisions"].size(), 20u);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& e : got["active_decisions"]) order.emplace_back(e["route_id"], e["decision_id"]);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // Ids compare as text, so on route r00 "d100" comes before "d86" and "d93". It is also the last
  // decision of the report, so cutting in report order before sorting would have lost it.
  EXPECT_EQ(order.front(), (std::pair<std::string, std::string>{"r00", "d100"}));
}

}  // namespace
}  // namespace qim::node_agent

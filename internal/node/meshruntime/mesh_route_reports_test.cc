// The route-health configuration, feedback refresh and path-decision
// reports over mesh states built field by field.
#include "internal/node/meshruntime/mesh_route_reports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/node/meshruntime/mesh_route_health.h"
#include "internal/node/meshruntime/mesh_state.h"

namespace qim::node_agent {
namespace {

using Hops = std::vector<std::string>;

// This instant is 2027-01-15T08:00:00Z, the text the golden strings expect; changing it means
// changing them.
const Time kNow = Time::from_unix(1'800'000'000);

// The two fields the reports read from an identity. "n1" is also the node that the local path
// count looks for.
state::Identity identity() {
  state::Identity id;
  id.ClusterID = "c1";
  id.NodeID = "n1";
  return id;
}

// The hops must not be empty, since front() and back() need an element. Both ends are copied
// before the vector is moved away.
mesh::SyntheticRoute route(std::string id, Hops hops) {
  mesh::SyntheticRoute r;
  r.RouteID = std::move(id);
  r.SourceNodeID = hops.front();
  r.DestinationNodeID = hops.back();
  r.Hops = std::move(hops);
  return r;
}

// The decision ID is built before the route string is moved; in the other order it would lose the
// route's name. Fields not set here keep their defaults, which the tests rely on to see empty
// values.
client::RoutePathDecision decision(std::string route, Hops hops) {
  client::RoutePathDecision d;
  d.DecisionID = "d-" + route;
  d.RouteID = std::move(route);
  d.EffectiveHops = std::move(hops);
  return d;
}

// Serialises the whole object, so a golden comparison catches an added, missing or renamed key as
// well as a changed value.
std::string text(const json::Object& o) { return std::string(json::Any::of(o).json()); }
// For tests that look at single keys and should not break when an unrelated one is added.
nlohmann::json parse(const json::Object& o) { return nlohmann::json::parse(text(o)); }

// The configured route is direct and the route-health route passes through n3. The expected hops
// show that the latter is listed, and since the decision names the same hops the drift count stays
// 0 while applied and replacement are both 1.
TEST(RouteHealthConfigReport, Golden) {
  syntheticMeshState st;
  st.Source = "control_plane";
  st.ConfigVersion = "v1";
  st.Routes = {route("r1", {"n1", "n2"})};
  st.RouteHealthRoutes = {route("r1", {"n1", "n3", "n2"})};
  auto d = decision("r1", {"n1", "n3", "n2"});
  d.DecisionSource = "stale_relay_replacement";
  // The report is optional, so emplace() creates it before the decisions are assigned.
  st.RoutePathDecisions.emplace().Decisions = {d};
  st.RouteHealthRefreshAttempts = 3;
  // Successes and failures stay unset, so a mix-up between the four counters would show as a wrong
  // number in the golden string.
  st.RouteHealthRefreshSuppressed = 2;
  EXPECT_EQ(
      text(meshRouteHealthConfigReport(st, identity(), kNow)),
      R"({"base_route_count":1,"cluster_id":"c1","config_refresh_interval_ms":20000,)"
      R"("config_source":"control_plane","config_version":"v1","control_plane_only":true,)"
      R"("feedback_refresh_attempt_count":3,"feedback_refresh_backoff_ms":5000,)"
      R"("feedback_refresh_failure_count":0,"feedback_refresh_success_count":0,)"
      R"("feedback_refresh_suppressed_count":2,"node_id":"n1",)"
      R"("observed_at":"2027-01-15T08:00:00Z","production_payload_forwarding":false,)"
      R"("production_route_path_forwarding_runtime":false,)"
      R"("replacement_route_health_route_count":1,)"
      R"("route_health_config_contract":"control_plane_route_path_decisions_to_synthetic_route_health",)"
      R"("route_health_decision_drift_candidate_count":0,"route_health_only":true,)"
      R"("route_health_route_count":1,"route_path_decision_applied_count":1,)"
      R"("routes":[{"destination_node_id":"n2","effective_hops":["n1","n3","n2"],)"
      R"("next_hop_id":"","original_hops":[],"peer_directory_version":"",)"
      R"("policy_version":"","route_id":"r1","route_path_decision_applied":true,)"
      R"("route_path_decision_generation":"","route_path_decision_id":"d-r1",)"
      R"("route_path_decision_source":"stale_relay_replacement","route_version":"",)"
      R"("selected_relay_id":"","source_node_id":"n1","stale_relay_node_id":""}],)"
      R"("schema_version":"c17z20.mesh_route_health_config_report.v1",)"
      R"("service_workload_traffic":false,"synthetic_route_health_route_path_runtime":true,)"
      R"("test_service_route_config_changed":false,"truncated":false})");
  // The golden string above has no such key because the time was still zero; setting it is what
  // makes the key appear.
  st.LastConfigRefreshAt = kNow;
  EXPECT_EQ(parse(meshRouteHealthConfigReport(st, identity(), kNow))["last_config_refresh_at"],
            "2027-01-15T08:00:00Z");
}

// RouteHealthRoutes stays empty, so this also covers the fallback to the configured routes.
TEST(RouteHealthConfigReport, ListsTwentyCountsAllAndFindsDrift) {
  syntheticMeshState st;
  std::vector<client::RoutePathDecision> ds;
  // Twenty-five routes are five more than the list holds. The decision for r24 lies beyond the
  // twentieth entry, so it is counted only if counting goes on after the list is full.
  for (int i = 0; i < 25; ++i) {
    std::string id = "r" + std::to_string(i);
    st.Routes.push_back(route(id, {"n1", "n2", "n3"}));
    if (i == 0) ds.push_back(decision(id, {" n1", "n2 ", "n3"}));       // blanks only
    if (i == 24) ds.push_back(decision(id, {"n1", "n2", "n4", "n3"}));  // one hop more
  }
  st.RoutePathDecisions.emplace().Decisions = ds;
  auto r = parse(meshRouteHealthConfigReport(st, identity(), kNow));
  EXPECT_EQ(r["routes"].size(), 20u);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["route_health_route_count"], 25);  // the configured routes serve
  // Both r0 and r24 have a decision, but only r24 differs: four hops against three. The blanks
  // around the hops of r0 are trimmed before comparing.
  EXPECT_EQ(r["route_path_decision_applied_count"], 2);
  EXPECT_EQ(r["route_health_decision_drift_candidate_count"], 1);
}

TEST(RouteHealthFeedbackRefreshReport, BeforeAndAfterTheFirstAttempt) {
  syntheticMeshState st;
  st.Source = "scoped_config";
  st.ConfigVersion = "v1";
  // With no attempt recorded, the full text proves that the six basic keys are empty strings and
  // that the detail keys are absent.
  EXPECT_EQ(text(meshRouteHealthFeedbackRefreshReport(st, identity(), kNow)),
            R"({"cluster_id":"c1","config_source":"scoped_config","config_version":"v1",)"
            R"("control_plane_only":true,"feedback_refresh_attempt_count":0,)"
            R"("feedback_refresh_backoff_ms":5000,"feedback_refresh_failure_count":0,)"
            R"("feedback_refresh_success_count":0,"feedback_refresh_supported":false,)"
            R"("feedback_refresh_suppressed_count":0,"last_feedback_refresh_error":"",)"
            R"("last_feedback_refresh_peer_node_id":"","last_feedback_refresh_reason":"",)"
            R"("last_feedback_refresh_route_id":"","last_feedback_refresh_selected_relay":"",)"
            R"("last_feedback_refresh_status":"","node_id":"n1",)"
            R"("observed_at":"2027-01-15T08:00:00Z","production_payload_forwarding":false,)"
            R"("refresh_contract":"route_health_feedback_to_node_scoped_synthetic_config_get",)"
            R"("route_health_only":true,)"
            R"("schema_version":"c17z20.mesh_route_health_feedback_refresh_report.v1",)"
            R"("service_workload_traffic":false})");

  st.Source = "control_plane";
  // Designated initialisers must follow the order in which the struct declares its members.
  // LinkStatus, FailureReason and CompletedAt are left out on purpose and checked below as empty
  // strings.
  st.LastRouteHealthRefresh = std::make_shared<meshRouteHealthFeedbackRefreshState>(
      meshRouteHealthFeedbackRefreshState{.Status = "succeeded",
                                          .Reason = "synthetic_route_health_drift",
                                          .AttemptedAt = kNow,
                                          .RouteID = "r1",
                                          .SelectedRelayID = "relay",
                                          .DriftDetected = true,
                                          .PreviousConfigVersion = "v1",
                                          .RefreshedConfigVersion = "v2",
                                          .PreviousRouteHealthRouteCount = 2,
                                          .RefreshedRouteHealthRouteCount = 3});
  // The same state object is reported again after the change, so a report cached from the first
  // call would fail here.
  auto r = parse(meshRouteHealthFeedbackRefreshReport(st, identity(), kNow));
  EXPECT_EQ(r["feedback_refresh_supported"], true);
  EXPECT_EQ(r["last_feedback_refresh_selected_relay"], "relay");
  EXPECT_EQ(r["last_feedback_refresh_drift_detected"], true);
  EXPECT_EQ(r["last_feedback_refresh_attempted_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(r["last_feedback_refresh_completed_at"], "");
  EXPECT_EQ(r["last_feedback_refresh_refreshed_config_version"], "v2");
  EXPECT_EQ(r["last_feedback_refresh_previous_route_health_route_count"], 2);
  EXPECT_EQ(r["last_feedback_refresh_refreshed_route_health_route_count"], 3);
  EXPECT_EQ(r["last_feedback_refresh_link_status"], "");
  EXPECT_EQ(r["last_feedback_refresh_failure_reason"], "");
  EXPECT_EQ(r["last_feedback_refresh_previous_config_version"], "v1");
}

// RoutePathDecisions is never created. The text therefore lacks the control plane's own keys and
// "truncated", but still has zero counts and an empty decision list.
TEST(RoutePathDecisionReport, WithoutADecisionReport) {
  syntheticMeshState st;
  st.Source = "control_plane";
  EXPECT_EQ(
      text(meshRoutePathDecisionReport(st, identity(), kNow)),
      R"({"cluster_id":"c1","config_source":"control_plane","config_version":"",)"
      R"("control_plane_only":true,"decision_contract":"control_plane_route_path_decisions",)"
      R"("decision_count":0,"decisions":[],"local_effective_path_count":0,"next_hop_available_count":0,)"
      R"("node_id":"n1","observed_at":"2027-01-15T08:00:00Z",)"
      R"("production_payload_forwarding":false,"replacement_decision_count":0,)"
      R"("route_path_forwarding_runtime":false,"schema_version":"c17z18.mesh_route_path_decision_report.v1",)"
      R"("selected_local_relay_count":0,"service_workload_traffic":false,)"
      R"("withdrawn_local_relay_count":0})");
}

TEST(RoutePathDecisionReport, CountsAllListsTwentyWithEveryField) {
  syntheticMeshState st;
  auto& report = st.RoutePathDecisions.emplace();
  report.SchemaVersion = "cp.v1";
  report.DecisionMode = "mode";
  report.Generation = "g7";
  report.DecisionCount = 99;  // the control plane's own count, repeated
  report.ReplacementDecisionCount = 4;
  report.ControlPlaneOnly = true;
  // Twenty-one decisions are the smallest number that truncates the list.
  for (int i = 0; i < 21; ++i) {
    // Odd indices pass through the local node, written with blanks to exercise the trimming. From
    // 0 to 20 there are ten of them, hence the local path count of 10.
    auto d = decision("r" + std::to_string(i), {"n0", i % 2 ? " n1 " : "n2", "n3"});
    // Indices 0 to 2 are withdrawn and 3 to 4 selected, giving 3 and 2. The remaining sixteen
    // differ only in the capital letter and must not be counted.
    d.LocalRole = i < 3 ? "withdrawn_relay" : (i < 5 ? "selected_relay" : "Selected_relay");
    // Indices 0 to 6 have a next hop, giving 7; the single blank of the others must count as none.
    d.NextHopID = i < 7 ? "n3" : " ";
    report.Decisions.push_back(d);
  }
  auto r = parse(meshRoutePathDecisionReport(st, identity(), kNow));
  EXPECT_EQ(r["decision_count"], 99);
  EXPECT_EQ(r["replacement_decision_count"], 4);
  EXPECT_EQ(r["decisions"].size(), 20u);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["generation"], "g7");
  EXPECT_EQ(r["decision_mode"], "mode");
  EXPECT_EQ(r["control_plane_schema_version"], "cp.v1");
  EXPECT_EQ(r["control_plane_report_only"], true);
  EXPECT_EQ(r["control_plane_report_production_forwarding"], false);
  EXPECT_EQ(r["local_effective_path_count"], 10);
  EXPECT_EQ(r["withdrawn_local_relay_count"], 3);
  EXPECT_EQ(r["selected_local_relay_count"], 2);
  EXPECT_EQ(r["next_hop_available_count"], 7);
  const auto& e = r["decisions"][0];
  // Guards the fixed shape of an entry: a key dropped or added in decisionEntry changes this
  // number.
  EXPECT_EQ(e.size(), 27u);
  EXPECT_EQ(e["expires_at"], "");
  EXPECT_EQ(e["original_hops"], nlohmann::json::array());
  EXPECT_EQ(e["score_reasons"], nlohmann::json::array());
  EXPECT_EQ(e["rebuild_attempt"], 0);
}

}  // namespace
}  // namespace qim::node_agent

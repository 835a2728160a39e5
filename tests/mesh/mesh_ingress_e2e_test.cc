// The client packet ingress of three real agents under the control plane's
// route path decisions: a refresh that applies a replacement of A's route
// moves A's next send to the replacement, and with every route withdrawn A
// still sends over the withdrawn routes once a refresh has been applied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/mesh/mesh_agents.h"

namespace qim::mesh_e2e {
namespace {

using njson = nlohmann::json;

constexpr std::string_view kAlternate = "r-alt";  // A straight to C

std::string packet(char fill, size_t n = 64) {
  std::string p(n, fill);
  p[0] = 0x45;
  return p;
}

client::RoutePathDecision decision(std::string route, std::string status,
                                   std::string replacement = "") {
  return client::RoutePathDecision{.DecisionID = "decision-" + route,
                                   .RouteID = std::move(route),
                                   .ReplacementRouteID = std::move(replacement),
                                   .RebuildStatus = std::move(status),
                                   .DecisionSource = "dev_control_plane_test",
                                   .Generation = "gen-1",
                                   .ControlPlaneOnly = true,
                                   .ExpiresAt = Time::now() + std::chrono::hours(1)};
}

devcp::MeshNodeExtras decisions(std::vector<client::RoutePathDecision> list) {
  client::RoutePathDecisionReport report{.SchemaVersion = "qim.route_path_decisions.v1",
                                         .DecisionMode = "control_plane",
                                         .Generation = "gen-1",
                                         .DecisionCount = static_cast<std::int64_t>(list.size()),
                                         .ControlPlaneOnly = true,
                                         .Decisions = std::move(list)};
  return {.path_decisions = std::move(report)};
}

// The "ingress" parts of the agent's heartbeats so far, oldest first.
std::vector<njson> ingress_reports(MeshAgents& mesh, const std::string& name) {
  const std::string path = "/nodes/" + mesh.node_id(name) + "/heartbeats";
  std::vector<njson> out;
  for (const auto& call : mesh.control_plane().calls("heartbeat")) {
    if (call.path.find(path) == std::string::npos) continue;
    auto body = njson::parse(call.body, nullptr, false);
    if (body.is_discarded()) continue;
    auto report = body["metadata"]["fabric_service_channel_runtime_report"];
    if (report.is_object() && report.contains("ingress")) out.push_back(report["ingress"]);
  }
  return out;
}

// Waits for a heartbeat of `name` whose ingress part satisfies `done` and
// returns the first such part; every heartbeat counts, not only the newest,
// since a later refresh may already have changed what one reported.
template <typename F>
njson wait_ingress(MeshAgents& mesh, const std::string& name, F done) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    for (njson& in : ingress_reports(mesh, name))
      if (done(in)) return std::move(in);
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

// Posts a batch at A and returns the route C delivered it on ("" when it
// was not delivered).
std::string send_and_route(MeshAgents& mesh, char fill) {
  const size_t delivered = mesh.agent("c").forward_events("production_forward_delivered").size();
  auto r = mesh.post_batch("a", {packet(fill)});
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return "";
  EXPECT_EQ(r->status, 202) << r->body;
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    auto events = mesh.agent("c").forward_events("production_forward_delivered");
    if (events.size() > delivered) return events[delivered].route_id;
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

TEST(MeshIngressE2ETest, AppliedReplacementAtARefreshMovesTheNextSendToTheReplacement) {
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  ASSERT_TRUE(mesh.mesh().add_route(std::string(kAlternate), {"a", "c"}));
  ASSERT_TRUE(mesh.start_chain()) << mesh.logs();

  // Without decisions A sends on the first configured route, across B.
  EXPECT_EQ(send_and_route(mesh, 'x'), devcp::MeshRouteUp) << mesh.logs();
  ASSERT_FALSE(wait_ingress(mesh, "a",
                            [](const njson& in) {
                              return in.value("last_selected_route_id", "") == devcp::MeshRouteUp;
                            })
                   .is_null())
      << mesh.logs();

  // The control plane applies a rebuild of "r-up" with "r-alt" as its
  // replacement; A's next refresh installs it.
  ASSERT_TRUE(mesh.mesh().set_extras(
      "a",
      decisions({decision(std::string(devcp::MeshRouteUp), "applied", std::string(kAlternate))})));
  const njson in = wait_ingress(mesh, "a", [](const njson& in) {
    return in["route_manager_transition"].value("cleared_selected_route_id", "") ==
           devcp::MeshRouteUp;
  });
  ASSERT_FALSE(in.is_null()) << mesh.logs();
  EXPECT_EQ(in.value("last_selected_route_id", ""), kAlternate) << in.dump();
  EXPECT_EQ(in["route_manager_transition"].value("status", ""), "applied_rebuild");
  EXPECT_EQ(in["route_manager"].value("rebuild_applied_count", -1), 1);

  // The next send goes on the replacement, straight to C.
  EXPECT_EQ(send_and_route(mesh, 'y'), kAlternate) << mesh.logs();
  const njson after =
      wait_ingress(mesh, "a", [](const njson& in) { return in.value("send_batches", 0) >= 2; });
  ASSERT_FALSE(after.is_null()) << mesh.logs();
  EXPECT_EQ(after.value("last_selected_route_id", ""), kAlternate) << after.dump();
}

TEST(MeshIngressE2ETest, WithEveryRouteWithdrawnSendsUseTheWithdrawnRoutesAfterARefresh) {
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  ASSERT_TRUE(mesh.mesh().add_route(std::string(kAlternate), {"a", "c"}));
  ASSERT_TRUE(mesh.mesh().set_extras(
      "a", decisions({decision(std::string(devcp::MeshRouteUp), "pending_degraded_fallback"),
                      decision(std::string(kAlternate), "pending_degraded_fallback")})));
  ASSERT_TRUE(mesh.start_chain()) << mesh.logs();

  // Once a refresh has been applied, the withdrawn routes are offered again
  // (before it the ingress has none).
  const njson in = wait_ingress(mesh, "a", [](const njson& in) {
    return in["route_manager"].value("withdrawn_route_count", 0) == 2 &&
           in.value("route_candidate_count", 0) == 2;
  });
  ASSERT_FALSE(in.is_null()) << mesh.logs();
  EXPECT_EQ(in["route_manager_transition"].value("status", ""), "pending_degraded_fallback");

  // Sent on the first withdrawn route in configured order, not handed to the
  // control plane.
  EXPECT_EQ(send_and_route(mesh, 'z'), devcp::MeshRouteUp) << mesh.logs();
  EXPECT_TRUE(mesh.control_plane().calls("client_packets_send").empty());
  // Each refresh clears a selected route that is withdrawn, so the route
  // the send selected shows in a heartbeat before the next refresh, or as
  // the one that refresh cleared.
  const auto selected = [](const njson& in) {
    std::string route = in.value("last_selected_route_id", "");
    if (auto t = in.find("route_manager_transition"); route.empty() && t != in.end() &&
                                                      t->is_object())
      route = t->value("cleared_selected_route_id", "");
    return route;
  };
  const njson after = wait_ingress(mesh, "a", [&](const njson& in) {
    return in.value("send_batches", 0) >= 1 && !selected(in).empty();
  });
  ASSERT_FALSE(after.is_null()) << mesh.logs();
  EXPECT_EQ(selected(after), devcp::MeshRouteUp) << after.dump();
}

}  // namespace
}  // namespace qim::mesh_e2e

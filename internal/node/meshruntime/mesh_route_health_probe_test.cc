// Route-health probing: the score, the answer path, the link report's
// metadata and triggers, the feedback refresh against the dev control
// plane, and whole passes over real QUIC on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/mesh/forwarding_test_mesh.h"
#include "internal/node/authority/mesh_config_load.h"
#include "internal/node/authority/mesh_control_plane_test_util.h"
#include "internal/node/meshruntime/mesh_route_health.h"
#include "internal/node/meshruntime/mesh_state.h"
#include "internal/peers/peer_cache.h"

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;
using Hops = std::vector<std::string>;

// With empty hops the ends fall back to n1 and n3, so a test can have a route with known endpoints
// but no expected path. Both ends are copied out before the hops are moved into the route.
mesh::SyntheticRoute route(std::string id, Hops hops) {
  mesh::SyntheticRoute r;
  r.RouteID = std::move(id);
  r.ClusterID = "c1";
  r.SourceNodeID = hops.empty() ? "n1" : hops.front();
  r.DestinationNodeID = hops.empty() ? "n3" : hops.back();
  r.Hops = std::move(hops);
  return r;
}

// Encodes the object with the node's own encoder and reads it back with a second library, so the
// checks look at the encoded JSON and not at the in-memory values.
nlohmann::json parse(const json::Object& o) {
  return nlohmann::json::parse(json::Any::of(o).json());
}

// Up to 10 the score stays at 100. Above that the expected values fit 100 minus a tenth of the
// latency, cut to a whole number, with a floor of 1: 11 gives 100 - 1 = 99, 150 gives 85, 999
// gives 100 - 99 = 1, and 1000 would give 0 but is held at 1.
TEST(RouteHealthProbe, QualityScore) {
  struct {
    std::int64_t latency, score;
  } cases[] = {{0, 100}, {10, 100}, {11, 99}, {150, 85}, {999, 1}, {1000, 1}, {5000, 1}};
  for (auto c : cases) EXPECT_EQ(syntheticQualityScore(c.latency), c.score) << c.latency;
}

// No answer path is a separate result from a path with hops. Both an envelope without a payload
// and a payload that is valid JSON but an array give no path instead of an error.
TEST(RouteHealthProbe, AckPath) {
  mesh::SyntheticEnvelope ack;
  EXPECT_FALSE(routeHealthAckPath(ack));
  ack.Payload = json::Raw(R"({"probe_id":"p","path":["a","b"]})");
  EXPECT_EQ(routeHealthAckPath(ack), (Hops{"a", "b"}));
  ack.Payload = json::Raw(R"(["not", "an", "ack"])");
  EXPECT_FALSE(routeHealthAckPath(ack));
}

// The first half compares the whole text, so a new, missing or renamed key fails here, and so does
// a flag that flips. The second half reads single keys of an object built with a decision.
TEST(RouteHealthProbe, MetadataGolden) {
  syntheticMeshState st;
  st.Source = "control_plane";
  // The false passed along with this empty decision is what counts: the output then has
  // route_path_decision_applied as false and none of the decision's detail keys.
  client::RoutePathDecision none;
  std::string plain(
      json::Any::of(routeHealthObservationMetadata(st, route("r1", {"n1", "n2"}), none, false, {}))
          .json());
  // The observed path is empty here and drift is still false, because a probe without an answer
  // says nothing about the path taken.
  EXPECT_EQ(
      plain,
      R"({"config_source":"control_plane","control_plane_only":true,)"
      R"("expected_effective_hops":["n1","n2"],"observation_type":"synthetic_route_health",)"
      R"("observed_ack_path":[],"production_forwarding":false,)"
      R"("production_payload_forwarding":false,"production_route_path_forwarding_runtime":false,)"
      R"("route_health_only":true,"route_health_production_payload_forwarding":false,)"
      R"("route_health_route_config_contract":"control_plane_route_path_decisions_to_synthetic_route_health",)"
      R"("route_health_service_payload_forwarding":false,"route_id":"r1",)"
      R"("route_path_decision_applied":false,"route_path_drift_detected":false,)"
      R"("service_workload_traffic":false,"stage":"c17z20",)"
      R"("synthetic_route_health_route_path_runtime":true,"traffic_forwarding":false})");

  // The original hops and the lease reason are left unset on purpose. They must still appear, as
  // an empty array and an empty string, so that a reader of the metadata finds the keys whenever a
  // decision applies.
  client::RoutePathDecision d;
  d.DecisionID = "d1";
  d.EffectiveHops = Hops{"n1", "n2"};
  auto withDecision = parse(routeHealthObservationMetadata(st, route("r1", {}), d, true, {"n1"}));
  EXPECT_EQ(withDecision["route_path_decision_id"], "d1");
  EXPECT_EQ(withDecision["route_path_decision_effective_hops"], nlohmann::json({"n1", "n2"}));
  EXPECT_EQ(withDecision["route_path_decision_original_hops"], nlohmann::json::array());
  EXPECT_EQ(withDecision["route_path_decision_rendezvous_lease_reason"], "");
  // The expected hops come from the route, which has none here, and not from the decision's
  // effective hops n1 and n2.
  EXPECT_EQ(withDecision["expected_effective_hops"], nlohmann::json::array());
  // Without configured hops any answer path is drift.
  EXPECT_EQ(withDecision["route_path_drift_detected"], true);
}

// Runs metadata and trigger together, because the trigger takes no answer path of its own: whether
// the path drifted reaches it through the metadata object.
TEST(RouteHealthProbe, DriftAndTriggers) {
  syntheticMeshState st;
  // The blank before n2 is deliberate. Hops are trimmed on both sides before they are compared, so
  // it must not count as drift.
  const auto r = route("r1", {"n1", " n2", "n3"});
  client::RoutePathDecision none;
  client::RoutePathDecision d;
  d.RendezvousPeerNodeID = "peer-9";
  d.SelectedRelayID = "relay-1";
  // An offset of one hour makes the later check on offset_seconds meaningful: the trigger has to
  // carry the observation time in UTC, whatever offset the caller used.
  const Time at = Time::from_unix(1'800'000'000).in_offset(3600);

  // A failure reason outranks the other two causes: the "failure first" row is unreachable and off
  // its path as well, yet reports the failure. Values of blanks count as absent, so a failure
  // reason of two spaces raises nothing, and neither does an empty status.
  struct Case {
    const char* name;
    Hops ack;
    const char* status;
    const char* failure;
    const char* reason;  // "" : no trigger
  } cases[] = {
      {"same path after trimming", {"n1", "n2", " n3 "}, "reachable", nullptr, ""},
      {"different path", {"n1", "n4", "n3"}, "reachable", nullptr, "synthetic_route_health_drift"},
      {"shorter path", {"n1", "n3"}, "reachable", nullptr, "synthetic_route_health_drift"},
      {"unreachable", {}, " unreachable ", nullptr, "synthetic_route_health_unreachable"},
      {"failure first", {"n1", "n4"}, "unreachable", "boom", "synthetic_route_health_failure"},
      {"blank failure", {}, "reachable", "  ", ""},
      {"empty status", {}, "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = routeHealthObservationMetadata(st, r, none, false, c.ack);
    // The failure reason is added after the metadata is built, since the builder has no argument
    // for it. The trigger looks it up under this key.
    if (c.failure) m["failure_reason"] = json::Any::of(std::string(c.failure));
    auto t = routeHealthFeedbackTriggerFromObservation(r, none, false, c.status, m, at);
    if (std::string(c.reason).empty()) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Reason, c.reason);
    // No decision applies in this loop, so the peer is the route's destination, n3.
    EXPECT_EQ(t->PeerNodeID, "n3");
    EXPECT_EQ(t->LinkStatus, strings::TrimSpace(c.status));
    EXPECT_EQ(t->ObservedAt.offset_seconds(), 0);
  }

  // The same route, now with a decision applied. The peer to refresh for becomes the decision's
  // rendezvous peer instead of the destination n3, and the path n1, x differs from the configured
  // hops, which sets the drift flag.
  auto m = routeHealthObservationMetadata(st, r, d, true, {"n1", "x"});
  auto t = routeHealthFeedbackTriggerFromObservation(r, d, true, "reachable", m, at);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->PeerNodeID, "peer-9");
  EXPECT_EQ(t->SelectedRelayID, "relay-1");
  EXPECT_TRUE(t->DriftDetected);
  // A blank route id suppresses the trigger even though the status is unreachable and the metadata
  // reports drift.
  EXPECT_FALSE(
      routeHealthFeedbackTriggerFromObservation(route(" ", {"n1"}), d, true, "unreachable", m, at));
}

// The dev control plane with a signed configuration for node "a" of
// cluster-1, and a mesh state of that node.
class RouteHealthFeedbackTest : public ::testing::Test {
 protected:
  // The control plane serves cfg-2 while the state still holds cfg-1, so the first refresh of a
  // test finds a changed version. The peer cache is required too: without one a refresh returns
  // early and records nothing.
  void SetUp() override {
    ASSERT_TRUE(dev_.ok());
    cp_ = &dev_.cp();
    client_ = dev_.client();
    id_ = dev_.identity(mesh::testing::kMeshCluster, "a");
    serve("cfg-2");
    st_.Source = "control_plane";
    st_.ConfigVersion = "cfg-1";
    st_.PeerCache = mesh::NewPeerCache({});
  }

  // Can be called again in the middle of a test to publish another version. The route stays the
  // same apart from its expiry, so a later refresh differs from the one before by its version. The
  // expiry lies an hour ahead, well past the seconds that the tests add to the clock.
  void serve(std::string version) {
    client::SyntheticMeshConfig c;
    c.Enabled = true;
    c.SchemaVersion = "qim.synthetic_mesh_config.v1";
    c.ClusterID = id_.ClusterID;
    c.LocalNodeID = id_.NodeID;
    c.ConfigVersion = std::move(version);
    c.Routes = std::vector<client::SyntheticMeshRouteConfig>{
        {.RouteID = "r-up",
         .ClusterID = id_.ClusterID,
         .SourceNodeID = "a",
         .DestinationNodeID = "c",
         .Hops = Hops{"a", "b", "c"},
         .AllowedChannels = Hops{"fabric_control"},
         .ExpiresAt = Time::now() + std::chrono::hours(1)}};
    dev_.serve(id_, c);
  }

  // Stores the loaded routes as the re-application would.
  meshConfigApplyFunc recordingApply() {
    // The version written into the state matters to the next refresh, which reports it as the
    // previous one and compares the loaded version with it. Setting the route-health routes is
    // what moves the refreshed route count from 0 to 1. The lambda holds the fixture by pointer,
    // so it must not outlive the test.
    return [this](const Context&, const config::Config&, const state::Identity&,
                  syntheticMeshState& st, const loadedSyntheticMeshConfig& loaded,
                  const mesh::PeerIdentity& local, std::string_view region, const Time& at) {
      applied_.push_back(loaded.ConfigVersion);
      EXPECT_EQ(local.NodeID, "a");
      EXPECT_EQ(region, cfg_.MeshRegion);
      EXPECT_FALSE(at.is_zero());
      st.ConfigVersion = loaded.ConfigVersion;
      st.Routes = loaded.Routes;
      st.RouteHealthRoutes = loaded.Routes;
    };
  }

  meshRouteHealthFeedbackTrigger trigger() const {
    return {.Reason = "synthetic_route_health_failure", .RouteID = "r-up", .PeerNodeID = "c"};
  }

  // Counts the fetches that reached the control plane. A suppressed refresh also returns success,
  // so this count is how the tests tell it from one that really loaded something.
  size_t configRequests() const { return dev_.configRequests(); }

  // Declared first because the control-plane pointer below refers into it and the client is
  // obtained from it.
  testutil::DevMeshControlPlane dev_;
  devcp::ControlPlane* cp_ = nullptr;
  const client::Client* client_ = nullptr;
  state::Identity id_;
  config::Config cfg_;
  syntheticMeshState st_;
  std::vector<std::string> applied_;
};

TEST_F(RouteHealthFeedbackTest, SucceedsThenSuppressesWithinTheBackoff) {
  cfg_.MeshRegion = "eu-1";
  // The time is an argument of the refresh, so the tests step through the backoff with offsets
  // from t0 and never sleep.
  const Time t0 = Time::now();
  ASSERT_TRUE(refreshSyntheticMeshConfigForRouteHealthFeedback(
      Context::background(), cfg_, id_, client_, &st_, trigger(), t0, recordingApply()));
  ASSERT_TRUE(st_.LastRouteHealthRefresh);
  // A reference to the live record, not a copy, so it has to be read before the next refresh call
  // changes the state.
  const auto& s = *st_.LastRouteHealthRefresh;
  EXPECT_EQ(s.Status, "succeeded");
  EXPECT_EQ(s.Reason, "synthetic_route_health_failure");
  EXPECT_EQ(s.PreviousConfigVersion, "cfg-1");
  EXPECT_EQ(s.RefreshedConfigVersion, "cfg-2");
  EXPECT_EQ(s.PreviousRouteHealthRouteCount, 0);
  EXPECT_EQ(s.RefreshedRouteHealthRouteCount, 1);
  // The attempt time is exactly the time passed in, and the backoff is measured from it. The
  // completion time is checked with a lower bound because a real fetch lies in between.
  EXPECT_EQ(s.AttemptedAt, t0);
  EXPECT_FALSE(s.CompletedAt.before(t0));
  EXPECT_EQ(applied_, Hops{"cfg-2"});
  EXPECT_EQ(st_.RouteHealthRefreshAttempts, 1);
  EXPECT_EQ(st_.RouteHealthRefreshSuccesses, 1);

  // 4.999 s later: suppressed, nothing loaded; exactly 5 s later: goes ahead.
  ASSERT_TRUE(refreshSyntheticMeshConfigForRouteHealthFeedback(
      Context::background(), cfg_, id_, client_, &st_, trigger(), t0 + 4999ms, recordingApply()));
  // Suppression is not an error: the call succeeded, the counter went up and the number of fetches
  // stayed at one.
  EXPECT_EQ(st_.RouteHealthRefreshSuppressed, 1);
  EXPECT_EQ(configRequests(), 1u);
  ASSERT_TRUE(refreshSyntheticMeshConfigForRouteHealthFeedback(
      Context::background(), cfg_, id_, client_, &st_, trigger(), t0 + 5s, recordingApply()));
  EXPECT_EQ(st_.RouteHealthRefreshAttempts, 2);
  EXPECT_EQ(configRequests(), 2u);
}

// A refresh that loaded the version already held holds the next one off
// for under a second only: while the route fails and the control plane has
// not caught up (a restarted peer's endpoint not yet in), the node keeps
// asking each one-second round (even one that comes a hair early), and takes
// the new version as soon as it is there.
TEST_F(RouteHealthFeedbackTest, AnUnchangedVersionIsAskedForAgainAfterASecond) {
  const Time t0 = Time::now();
  ASSERT_TRUE(refreshSyntheticMeshConfigForRouteHealthFeedback(
      Context::background(), cfg_, id_, client_, &st_, trigger(), t0, recordingApply()));
  // Loads cfg-2 a second time. The previous and the refreshed version are now equal, and that
  // shortens the hold-off for the next attempt.
  ASSERT_TRUE(refreshSyntheticMeshConfigForRouteHealthFeedback(
      Context::background(), cfg_, id_, client_, &st_, trigger(), t0 + 5s, recordingApply()));
  EXPECT_EQ(st_.LastRouteHealthRefresh->RefreshedConfigVersion, "cfg-2");
  EXPECT_EQ(st_.LastRouteHealthRefresh->PreviousConfigVersion, "cfg-2");
  EXPECT_EQ(configRequests(), 2u);

  ASSERT_TRUE(refreshSyntheticMeshConfigForRouteHealthFeedback(
      Context::background(), cfg_, id_, client_, &st_, trigger(), t0 + 5500ms, recordingApply()));
  // 500 ms after the attempt at 5 s is still too early, even with the shortened hold-off.
  EXPECT_EQ(st_.RouteHealthRefreshSuppressed, 1);
  EXPECT_EQ(configRequests(), 2u);
  serve("cfg-3");
  // The next round, a millisecond short of a second after the last attempt.
  ASSERT_TRUE(refreshSyntheticMeshConfigForRouteHealthFeedback(
      Context::background(), cfg_, id_, client_, &st_, trigger(), t0 + 5999ms, recordingApply()));
  // 5999 ms is 999 ms after the attempt at 5 s, so the refresh goes ahead and picks up cfg-3.
  EXPECT_EQ(configRequests(), 3u);
  // cfg-2 appears twice: a loaded configuration is applied even when its version has not changed.
  EXPECT_EQ(applied_, (Hops{"cfg-2", "cfg-2", "cfg-3"}));
  // A changed version brings the whole backoff back.
  ASSERT_TRUE(refreshSyntheticMeshConfigForRouteHealthFeedback(
      Context::background(), cfg_, id_, client_, &st_, trigger(), t0 + 7s, recordingApply()));
  // 7 s is 1001 ms after the last attempt. That would have been enough after an unchanged version,
  // but the last attempt brought cfg-3, so the full 5 s apply again.
  EXPECT_EQ(st_.RouteHealthRefreshSuppressed, 2);
  EXPECT_EQ(configRequests(), 3u);
}

// A peer down for good: every round's probe fails and the control plane
// has nothing new. After the one quick re-ask the node asks every 5 s, not
// every round.
TEST_F(RouteHealthFeedbackTest, OnlyOneQuickReAskFollowsAnUnchangedVersion) {
  const Time t0 = Time::now();
  // A failed ASSERT inside this lambda leaves the lambda and not the test, so the later steps
  // still run and the request counts show the consequences.
  auto ask = [&](std::chrono::milliseconds at) {
    ASSERT_TRUE(refreshSyntheticMeshConfigForRouteHealthFeedback(
        Context::background(), cfg_, id_, client_, &st_, trigger(), t0 + at, recordingApply()));
  };
  ask(0ms);     // cfg-2: changed
  ask(5000ms);  // unchanged
  ask(5900ms);  // the quick re-ask: unchanged again
  EXPECT_EQ(configRequests(), 3u);
  // These fall 900, 1800 and 4999 ms after the attempt at 5900. The quick re-ask has been used up,
  // so the full 5 s apply.
  for (auto at : {6800ms, 7700ms, 10899ms}) ask(at);  // each round: held off
  EXPECT_EQ(configRequests(), 3u);
  EXPECT_EQ(st_.RouteHealthRefreshSuppressed, 3);
  // Exactly 5 s after the attempt at 5900. Suppressed calls do not restart the wait: the one a
  // millisecond earlier would otherwise have pushed this one back.
  ask(10900ms);  // 5 s on
  EXPECT_EQ(configRequests(), 4u);
  ask(11800ms);  // still no quick re-ask
  EXPECT_EQ(configRequests(), 4u);
  // Something new at last: taken at the 5 s, and the next unchanged answer
  // gets its quick re-ask again.
  serve("cfg-3");
  // 5 s after the attempt at 10900, and the version changes to cfg-3. The call at 20900 then finds
  // cfg-3 unchanged, which allows the quick re-ask at 21800. With the four fetches before, that
  // makes seven.
  ask(15900ms);
  ask(20900ms);
  ask(21800ms);
  EXPECT_EQ(configRequests(), 7u);
  EXPECT_EQ(applied_.back(), "cfg-3");
}

// A refresh that cannot be done is recorded as unsupported and counted as a failure, yet the call
// itself returns success, so a node set up this way can go on with its pass.
TEST_F(RouteHealthFeedbackTest, UnsupportedWithoutTheControlPlanesConfiguration) {
  // The rows vary the source, the client, the scoped path and the node id. An empty node id has
  // its own error, while the other rows share one. The row "scoped path set" shows that a
  // configured path rules out the refresh even when the source is the control plane.
  struct Case {
    const char* name;
    std::string source;
    bool client;
    std::string scopedPath;
    std::string nodeID;
    const char* error;
  } cases[] = {
      {"scoped file", "scoped_config", true, "/etc/mesh.json", "a",
       "control_plane_synthetic_config_required"},
      {"debug settings", "debug_json", true, "", "a", "control_plane_synthetic_config_required"},
      {"no client", "control_plane", false, "", "a", "control_plane_synthetic_config_required"},
      {"scoped path set", "control_plane", true, "/etc/mesh.json", "a",
       "control_plane_synthetic_config_required"},
      {"not approved", "control_plane", true, "", "", "approved_identity_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each row keeps the failure count at 1 and leaves no earlier attempt whose
    // backoff could hide the result.
    syntheticMeshState st;
    st.Source = c.source;
    st.PeerCache = mesh::NewPeerCache({});
    config::Config cfg;
    cfg.MeshSyntheticConfigPath = c.scopedPath;
    state::Identity id = id_;
    id.NodeID = c.nodeID;
    const Time at = Time::now();
    ASSERT_TRUE(refreshSyntheticMeshConfigForRouteHealthFeedback(Context::background(), cfg, id,
                                                                 c.client ? client_ : nullptr, &st,
                                                                 trigger(), at, recordingApply()));
    ASSERT_TRUE(st.LastRouteHealthRefresh);
    EXPECT_EQ(st.LastRouteHealthRefresh->Status, "unsupported");
    EXPECT_EQ(st.LastRouteHealthRefresh->Error, c.error);
    // Nothing is fetched, so the completion time equals the time passed in.
    EXPECT_EQ(st.LastRouteHealthRefresh->CompletedAt, at);
    EXPECT_EQ(st.RouteHealthRefreshFailures, 1);
  }
  EXPECT_EQ(configRequests(), 0u);
  EXPECT_TRUE(applied_.empty());

  // Without a peer cache or a route id nothing is recorded.
  syntheticMeshState bare;
  // Source, client and identity are all acceptable here. The peer cache alone is absent, and not
  // even an unsupported record is left.
  bare.Source = "control_plane";
  ASSERT_TRUE(refreshSyntheticMeshConfigForRouteHealthFeedback(
      Context::background(), cfg_, id_, client_, &bare, trigger(), Time::now(), recordingApply()));
  EXPECT_FALSE(bare.LastRouteHealthRefresh);
}

// Unlike the unsupported cases, a failed fetch is returned to the caller as an error. The record
// carries the same message, and the state keeps cfg-1 because the apply function is never reached.
TEST_F(RouteHealthFeedbackTest, AFailedFetchIsRecordedAndKeepsTheConfiguration) {
  cp_->set_answer(std::string(devcp::MeshConfigRoute), {.status = 503});
  auto st = refreshSyntheticMeshConfigForRouteHealthFeedback(
      Context::background(), cfg_, id_, client_, &st_, trigger(), Time::now(), recordingApply());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "control-plane synthetic mesh config unavailable: backend returned status 503");
  EXPECT_EQ(st_.LastRouteHealthRefresh->Status, "failed");
  EXPECT_EQ(st_.LastRouteHealthRefresh->Error, st.error().message());
  EXPECT_EQ(st_.RouteHealthRefreshFailures, 1);
  EXPECT_EQ(st_.ConfigVersion, "cfg-1");
  EXPECT_TRUE(applied_.empty());
}

// Three nodes a -> b -> c on loopback QUIC; node a's mesh state probes.
class RouteHealthPassTest : public RouteHealthFeedbackTest {
 protected:
  // The base set-up runs first, since it fills the identity, the client and the state that this
  // one extends.
  void SetUp() override {
    RouteHealthFeedbackTest::SetUp();
    using mesh::testing::meshRoute;
    // The second route starts at b. It is there to show that a pass on node a leaves alone the
    // routes that start elsewhere.
    routes_ = {meshRoute("r-up", {"a", "b", "c"}, "fabric_control"),
               meshRoute("r-other", {"b", "c"}, "fabric_control")};
    // All three nodes must exist before any of them connects, because each connect call needs the
    // candidate address of its neighbours.
    for (const char* n : {"a", "b", "c"}) {
      nodes_[n] = std::make_unique<mesh::testing::MeshTestNode>(n, routes_);
      ASSERT_FALSE(nodes_[n]->error()) << nodes_[n]->error()->message();
    }
    auto& a = *nodes_["a"];
    auto& b = *nodes_["b"];
    auto& c = *nodes_["c"];
    // Node a is given an address for b only, and c likewise, so a probe from a to c has to pass
    // through b.
    a.connect({{"b", {b.candidate()}}}, routes_);
    b.connect({{"a", {a.candidate()}}, {"c", {c.candidate()}}}, routes_);
    c.connect({{"b", {b.candidate()}}}, routes_);
    st_.Runtime = a.runtime();
    st_.Routes = routes_;
    st_.RouteHealthRoutes = routes_;
  }

  // Returns the reports since the calls were last cleared, so the expected number depends on where
  // a test clears them.
  std::vector<nlohmann::json> linkReports() const {
    std::vector<nlohmann::json> out;
    for (const auto& call : cp_->calls("mesh_links"))
      out.push_back(nlohmann::json::parse(call.body));
    return out;
  }

  std::vector<mesh::SyntheticRoute> routes_;
  // Owned by pointer so that a test can stop one node by resetting its entry while the others keep
  // running.
  std::map<std::string, std::unique_ptr<mesh::testing::MeshTestNode>> nodes_;
};

TEST_F(RouteHealthPassTest, ReachableThenUnreachableWithOneRefresh) {
  ASSERT_TRUE(reportSyntheticRouteHealth(Context::background(), cfg_, client_, id_, &st_,
                                         recordingApply()));
  auto reports = linkReports();
  ASSERT_EQ(reports.size(), 1u);  // the route from b is not probed here
  const auto& up = reports[0];
  EXPECT_EQ(up["source_node_id"], "a");
  EXPECT_EQ(up["target_node_id"], "c");
  EXPECT_EQ(up["link_status"], "reachable");
  ASSERT_TRUE(up.contains("latency_ms"));
  // The measured latency differs from run to run, so the expected score is worked out from the
  // reported latency instead of being a fixed number.
  EXPECT_EQ(up["quality_score"], syntheticQualityScore(up["latency_ms"].get<std::int64_t>()));
  EXPECT_EQ(up["metadata"]["observed_ack_path"], nlohmann::json({"a", "b", "c"}));
  EXPECT_EQ(up["metadata"]["route_path_drift_detected"], false);
  EXPECT_EQ(up["metadata"]["selected_route_id"], "r-up");
  EXPECT_EQ(up["metadata"]["synthetic_message_type"], "fabric.route_health_ack");
  EXPECT_EQ(configRequests(), 0u);  // a healthy pass asks for nothing

  nodes_["c"].reset();  // c stops
  cp_->clear_calls();
  ASSERT_TRUE(reportSyntheticRouteHealth(Context::background(), cfg_, client_, id_, &st_,
                                         recordingApply()));
  reports = linkReports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& down = reports[0];
  EXPECT_EQ(down["link_status"], "unreachable");
  // Without an answer there is no measurement, and both keys are left out instead of being sent as
  // zero, which would read as a perfect latency.
  EXPECT_FALSE(down.contains("latency_ms"));
  EXPECT_FALSE(down.contains("quality_score"));
  EXPECT_FALSE(down["metadata"]["failure_reason"].get<std::string>().empty());
  EXPECT_EQ(down["metadata"]["observed_ack_path"], nlohmann::json::array());
  // The empty answer path is not drift, so the refresh below is caused by the failed probe alone.
  EXPECT_EQ(down["metadata"]["route_path_drift_detected"], false);
  EXPECT_EQ(configRequests(), 1u);
  EXPECT_EQ(st_.LastRouteHealthRefresh->Status, "succeeded");
  // The route is unreachable as well, but the failure reason takes precedence.
  EXPECT_EQ(st_.LastRouteHealthRefresh->Reason, "synthetic_route_health_failure");

  // A trigger within 5 s of the last attempt only counts a suppressed
  // refresh. The probe of the dead route takes up to its 5 s deadline, so
  // the last attempt is moved to 3 s from now: the next trigger falls 2 to 5 s
  // after it.
  st_.LastRouteHealthRefresh->AttemptedAt = Time::now() + 3s;
  ASSERT_TRUE(reportSyntheticRouteHealth(Context::background(), cfg_, client_, id_, &st_,
                                         recordingApply()));
  EXPECT_EQ(configRequests(), 1u);
  EXPECT_EQ(st_.RouteHealthRefreshSuppressed, 1);
  // The calls were last cleared before the second pass, so this counts the second and the third. A
  // suppressed refresh does not hold back the link report.
  EXPECT_EQ(linkReports().size(), 2u);
}

// The link report goes out before the refresh is considered. With c stopped the probe would call
// for a refresh, but the rejected report ends the pass with an error first, so no configuration is
// asked for and no refresh is recorded.
TEST_F(RouteHealthPassTest, AFailedLinkReportEndsThePass) {
  cp_->set_answer("mesh_links", {.status = 500});
  nodes_["c"].reset();
  auto st =
      reportSyntheticRouteHealth(Context::background(), cfg_, client_, id_, &st_, recordingApply());
  ASSERT_FALSE(st);
  EXPECT_EQ(configRequests(), 0u);
  EXPECT_FALSE(st_.LastRouteHealthRefresh);

  // Without a runtime or a client the pass does nothing.
  st_.Runtime = nullptr;
  // The control plane still answers link reports with 500, so success here also shows that no
  // report was attempted.
  EXPECT_TRUE(reportSyntheticRouteHealth(Context::background(), cfg_, client_, id_, &st_,
                                         recordingApply()));
}

}  // namespace
}  // namespace qim::node_agent

#include "internal/node/meshruntime/mesh_warm_peer_probe.h"

#include <gtest/gtest.h>

#include "internal/fabric/fabric_quic_server.h"
#include "internal/node/meshruntime/mesh_route_health.h"
#include "internal/platform/quic/node_cert.h"
#include "internal/platform/sanitizer_test_util.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;
namespace quic = platform::quic;

// The dev control plane, a mesh view of node "a" and its identity.
class WarmPeerProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cp = devcp::ControlPlane::start({});
    ASSERT_TRUE(cp.has_value()) << cp.error().message();
    cp_ = std::move(*cp);
    ASSERT_TRUE(devcp::register_core_routes(*cp_).has_value());
    api_ = std::make_unique<client::Client>(cp_->base_url());
    id_.ClusterID = "c1";
    id_.NodeID = "a";
  }

  void useCache(mesh::PeerCacheConfig cfg) {
    cfg.Local = {.ClusterID = "c1", .NodeID = "a"};
    view_.PeerCache = mesh::NewPeerCache(cfg);
    view_.PeerConnections = mesh::NewPeerConnectionTracker(view_.PeerCache->Snapshot(), Time());
    // A first handshake under a sanitizer can outlast the default 2 s.
    view_.PeerConnectionManager = mesh::NewPeerConnectionManager(
        {.PeerCache = view_.PeerCache,
         .Tracker = view_.PeerConnections,
         .ProbeTimeout = mesh::DefaultPeerConnectionProbeTimeout * sanitizer::kSanitizerSlowdown});
    view_.Source = "control_plane";
    view_.StorePlans = [this](const mesh::PeerRecoveryPlan& r,
                              const mesh::PeerConnectionIntentPlan& i) {
      recovery_ = r;
      intents_ = i;
      ++stores_;
    };
  }

  // Peers that need a relay and have no lease: deferred, no traffic.
  static mesh::PeerCacheConfig relayOnly(int n) {
    mesh::PeerCacheConfig cfg;
    for (int i = 0; i < n; ++i) {
      const std::string id = "p" + std::to_string(i);
      cfg.PeerEndpointCandidates[id] = {{.EndpointID = id + "-r",
                                         .NodeID = id,
                                         .Transport = "relay_quic",
                                         .Address = "quic://10.0.0.9:1",
                                         .Reachability = "relay",
                                         .ConnectivityMode = "relay_required"}};
    }
    return cfg;
  }

  std::unique_ptr<devcp::ControlPlane> cp_;
  std::unique_ptr<client::Client> api_;
  state::Identity id_;
  PeerReportMeshView view_;
  mesh::PeerRecoveryPlan recovery_;
  mesh::PeerConnectionIntentPlan intents_;
  int stores_ = 0;
};

TEST_F(WarmPeerProbeTest, NothingWithoutACache) {
  EXPECT_TRUE(probeWarmPeerHealth(Context::background(), *api_, nullptr, id_));
  EXPECT_TRUE(probeWarmPeerHealth(Context::background(), *api_, &view_, id_));
  EXPECT_TRUE(cp_->calls("mesh_links").empty());
}

TEST_F(WarmPeerProbeTest, ReachablePeerIsPostedWithLatencyAndQuality) {
  auto cert = quic::make_node_certificate("node-b").value();
  auto server = mesh::StartQUICFabricServer(
                    Context::background(),
                    {.ListenAddr = "127.0.0.1:0", .TLSConfig = quic::node_server_tls(cert, {})})
                    .value();
  mesh::PeerCacheConfig cfg;
  cfg.PeerEndpointCandidates = {
      {"b",
       {{.EndpointID = "b-quic",
         .NodeID = "b",
         .Transport = "direct_quic",
         .Address = "quic://" + server->Addr().value(),
         .Reachability = "public",
         .ConnectivityMode = "direct",
         .Metadata = json::Raw(R"({"tls_cert_sha256":")" + cert.sha256 + "\"}")}}}};
  useCache(cfg);
  ASSERT_TRUE(probeWarmPeerHealth(Context::background(), *api_, &view_, id_));
  EXPECT_EQ(stores_, 1);
  EXPECT_EQ(intents_.IntentCount, 1);
  auto calls = cp_->calls("mesh_links");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/v1/clusters/c1/mesh/links");
  client::MeshLinkObservationRequest got;
  ASSERT_TRUE(json::unmarshal(calls[0].body, got));
  EXPECT_EQ(got.SourceNodeID, "a");
  EXPECT_EQ(got.TargetNodeID, "b");
  EXPECT_EQ(got.LinkStatus, "reachable");
  ASSERT_TRUE(got.LatencyMs && got.QualityScore);
  EXPECT_EQ(*got.QualityScore, syntheticQualityScore(*got.LatencyMs));
  const json::Object& m = *got.Metadata;
  EXPECT_EQ(m.at("stage").json(), "\"c17z20\"");
  // 500 ms or more (a first handshake on a loaded machine) reads degraded.
  EXPECT_EQ(m.at("connection_state").json(),
            *got.LatencyMs >= 500 ? "\"degraded\"" : "\"ready\"");
  EXPECT_EQ(m.at("backoff_until").json(), "\"0001-01-01T00:00:00Z\"");
  EXPECT_EQ(m.at("manager_succeeded").json(), "1");
  EXPECT_EQ(m.count("failure_reason"), 0u);
  EXPECT_EQ(view_.PeerConnectionManager->Snapshot().LastCycle.Succeeded, 1);
}

TEST_F(WarmPeerProbeTest, DeferredIsDegradedAndAFailedPostEndsTheStep) {
  useCache(relayOnly(3));
  cp_->push_answer("mesh_links", {.status = 202, .body = "{}"});
  cp_->push_answer("mesh_links", {.status = 500, .body = "{}"});
  Status st = probeWarmPeerHealth(Context::background(), *api_, &view_, id_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("backend returned status 500"), std::string::npos)
      << st.error().message();
  auto calls = cp_->calls("mesh_links");
  ASSERT_EQ(calls.size(), 2u);
  client::MeshLinkObservationRequest got;
  ASSERT_TRUE(json::unmarshal(calls[0].body, got));
  EXPECT_EQ(got.LinkStatus, "degraded");
  EXPECT_FALSE(got.LatencyMs);
  EXPECT_FALSE(got.QualityScore);
  EXPECT_EQ(got.Metadata->at("manager_probe_status").json(), "\"deferred\"");
  EXPECT_EQ(got.Metadata->at("failure_reason").json(), "\"rendezvous_required\"");
  EXPECT_EQ(got.Metadata->at("connection_state").json(), "\"waiting_rendezvous\"");
  EXPECT_EQ(stores_, 1);  // the plans are already replaced
}

TEST(WarmPeerObservation, QualityFromLatency) {
  mesh::PeerConnectionManagerCycle cycle{.Mode = "recovery"};
  for (auto [latency, quality] : {std::pair<int, int>{0, 100}, {250, 75}, {1500, 1}}) {
    mesh::PeerConnectionProbeResult r{
        .NodeID = "b", .LinkStatus = "reachable", .LatencyMs = latency};
    auto obs = meshPeerLinkObservation(cycle, r, "control_plane", "a");
    EXPECT_EQ(obs.LatencyMs, latency);
    EXPECT_EQ(obs.QualityScore, quality);
  }
  mesh::PeerConnectionProbeResult skipped{
      .NodeID = "b", .LinkStatus = "skipped", .FailureReason = "backoff_active"};
  auto obs = meshPeerLinkObservation(cycle, skipped, "control_plane", "a");
  EXPECT_EQ(obs.LinkStatus, "unknown");
  EXPECT_EQ(json::marshal(obs).value().find("latency_ms"), std::string::npos);
}

}  // namespace
}  // namespace qim::node_agent

// The heartbeat request's mesh section over a fake mesh state: when it is
// added, what it holds, the health it reports and the order its builders run.
#include "internal/node/heartbeat/heartbeat.h"
#include "internal/node/heartbeat/heartbeat_mesh.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/payload.h"

namespace qim::node_agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Copies the view into an owned string before wrapping it, so the JSON value does not depend on
// how long the caller's text lives.
json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }

// A mesh state whose components are switched on field by field; every report
// is a small object naming itself, and each builder call is recorded.
class FakeMesh : public HeartbeatMeshState {
 public:
  // Left unset, the heartbeat works from the test's own cfg_. Once set with a non-empty
  // BackendURL, it replaces cfg_ in the whole heartbeat, so its switches matter as well as its
  // address.
  std::optional<config::Config> runtime_cfg;
  std::optional<ListenerReport> listener;
  // With all of these off, a fresh fake gives the heartbeat no reason to add the mesh section, so
  // a test turns on just the components it is about.
  bool peer_cache = false, load_error = false, forwarding = false, access = false;
  bool service_runtime = false, ingress = false, quic_transport = false;
  // The endpoint counts as running by default, yet it reaches a report only when the configuration
  // also enables the QUIC fabric.
  QUICFabricEndpoint quic{.running = true,
                          .effective_listen_addr = "127.0.0.1:19443",
                          .tls_cert_sha256 = "abc",
                          .error = ""};
  // Mutable because the report builders are const. Only calls that go through report() land here;
  // plain queries such as hasPeerCache() or listenerReport() leave no trace.
  mutable std::vector<std::string> calls;

  // Records the name first and then returns it as the report body, so one string serves both the
  // checks on call order and the checks on content.
  json::Any report(std::string name) const {
    calls.push_back(name);
    return json::Any::of(json::Object{{"report", text(name)}});
  }

  std::optional<config::Config> listenerRuntimeConfig() const override { return runtime_cfg; }
  std::optional<ListenerReport> listenerReport() const override { return listener; }
  bool hasPeerCache() const override { return peer_cache; }
  bool hasConfigLoadError() const override { return load_error; }
  bool productionForwardingEnabled() const override { return forwarding; }
  json::Any outboundSessionReport(const config::Config& cfg, const state::Identity&,
                                  const Time&) const override {
    // The address becomes part of the name, which lets a test see whether cfg_ or the listener
    // runtime configuration was passed in.
    return report("outbound:" + cfg.BackendURL);
  }
  std::optional<json::Any> accessReport(const Time&) const override {
    if (!access) return std::nullopt;
    return report("access");
  }
  json::Any fabricRuntimeReport(const config::Config&, const state::Identity&,
                                const Time&) const override {
    return report("fabric_runtime");
  }
  QUICFabricEndpoint quicFabricEndpoint() const override { return quic; }
  std::optional<json::Any> fabricSessionPeersSnapshot() const override { return std::nullopt; }
  // The limit is written into the pressure entry, so a caller passing 16 produces "pressure/16".
  // The idle time of 90900 ms is deliberately not a whole number of seconds, which makes the
  // rounding visible.
  std::optional<VPNQUICTransport> vpnQUICTransport(size_t limit) const override {
    if (!quic_transport) return std::nullopt;
    return VPNQUICTransport{.snapshot = report("quic_snapshot"),
                            .capacity_pressure = report("pressure/" + std::to_string(limit)),
                            .max_streams_per_conn = 64,
                            .idle_ttl = std::chrono::milliseconds(90900)};
  }
  std::optional<json::Any> dialStatsReport(const Time&) const override { return std::nullopt; }
  std::optional<json::Any> flowPressureReport(std::string_view cluster) const override {
    if (!ingress) return std::nullopt;
    return report("flow:" + std::string(cluster));
  }
  // Absent for every test here, so an expected health report comes from the heartbeat's own empty
  // store and equals kEmptyEndpointHealth.
  std::optional<json::Any> endpointHealthReport(const Time&, size_t) const override {
    return std::nullopt;
  }
  // peerReports() is not overridden, so its default body calls this builder and the next three one
  // by one, and each of them is recorded.
  json::Any peerRecoveryReport(const Time&) const override { return report("recovery"); }
  json::Any peerConnectionIntentReport(const Time&) const override { return report("intent"); }
  json::Any peerConnectionManagerReport(const Time&) const override { return report("manager"); }
  json::Any rendezvousLeaseReport(const Time&, const state::Identity&) const override {
    return report("leases");
  }
  json::Any routePathDecisionReport(const Time&) const override { return report("decisions"); }
  json::Any routeGenerationReport(const Time&) const override { return report("generation"); }
  json::Any routeHealthConfigReport(const Time&) const override { return report("health_cfg"); }
  json::Any routeHealthFeedbackRefreshReport(const Time&) const override {
    return report("feedback");
  }
  bool hasServiceChannelRuntime() const override { return service_runtime; }
  json::Any serviceChannelRuntimeReport(const config::Config&, const state::Identity&,
                                        const Time&) const override {
    return report("service_runtime");
  }
  std::optional<json::Any> remoteWorkspaceSinkReport(const Time&) const override {
    return std::nullopt;
  }
};

// Without a client packet ingress and an observation store the heartbeat
// reports an empty, nominal scheduler snapshot and a new empty store of this
// node.
const std::string kNominalFlowPressure =
    R"({"adaptive_backpressure_active":false,"adaptive_backpressure_reason":"",)"
    R"("adaptive_policy_fingerprint":"","backpressure_active":false,"bulk_pressure_active":false,)"
    R"("bulk_pressure_channel_count":0,"interactive_or_control_channels":0,)"
    R"("pressure_history":[],"pressure_level":"nominal","pressure_reasons":[],"pressure_score":0,)"
    R"("quality_window_drop_count":0,"quality_window_failure_count":0,)"
    R"("quality_window_slow_count":0,"recommended_action":"observe",)"
    R"("recommended_parallel_windows":{},"route_recovered_channel_count":0,)"
    R"("route_recovery_avg_ms":0,"route_recovery_max_ms":0,"route_switch_count":0,)"
    R"("route_switch_reason_counts":{},"schema_version":"qim.vpn_fabric_flow_pressure.v1"})";
// Compared as exact text, so key order counts: the keys stand alphabetically although the builder
// lists schema_version first. The node id and the time must match id_ and now_ of the fixture.
const std::string kEmptyEndpointHealth =
    R"({"dropped":0,"observations":[],"observed_at":"2026-06-15T08:00:00.5Z","reported":0,)"
    R"("reporter_node_id":"node-1","schema_version":"qim.vpn_fabric_endpoint_health_report.v1",)"
    R"("total":0})";

// Holds the inputs of one heartbeat. Tests change cfg_ and hooks_ first and then call build(),
// which reads them at that moment.
class HeartbeatPayloadTest : public ::testing::Test {
 protected:
  HeartbeatPayloadTest() {
    id_.NodeID = "node-1";
    id_.ClusterID = "cluster-1";
    cfg_.BackendURL = "http://127.0.0.1:1/api/v1";
    cfg_.MeshConnectivityMode = "direct";
    cfg_.VPNFabricSessionStreamShards = 4;
    // Reports only the number of candidates, enough to show that the advertised list reached this
    // hook. The candidate hook itself stays empty until advertise() or a test fills it, which
    // means no candidates.
    hooks_.endpoint_report = [](const HeartbeatMeshState*,
                                const HeartbeatReportHooks::Candidates& c, const Time&,
                                const config::Config&, const state::Identity&) {
      return json::Any::of(json::Object{{"candidates", json::Any::of(int64_t(c.size()))}});
    };
  }

  // Installs a hook that succeeds with n default-constructed candidates. n is captured by value
  // because the hook runs later, after this function has returned.
  void advertise(size_t n) {
    hooks_.advertised_endpoint_candidates = [n](const HeartbeatMeshState*, const Time&,
                                                const config::Config&, const state::Identity&) {
      return Result<HeartbeatReportHooks::Candidates>(HeartbeatReportHooks::Candidates(n));
    };
  }

  // Log lines are appended to lines_ and not cleared between builds, so a test that counts them
  // should build once.
  client::HeartbeatRequest build(const HeartbeatMeshState* mesh) {
    return heartbeatPayload(cfg_, id_, mesh, now_, hooks_,
                            [this](std::string_view l) { lines_.emplace_back(l); });
  }

  // Returns the raw JSON text, so a string value keeps its quotes: the stage reads as "c17z20"
  // with the quotes included. A missing key gives <absent>, which cannot be mistaken for JSON.
  static std::string meta(const client::HeartbeatRequest& r, const std::string& key) {
    auto it = r.Metadata->find(key);
    return it == r.Metadata->end() ? "<absent>" : std::string(it->second.json());
  }
  // A missing capability and one set to false both give false, so a negative check does not tell
  // the two apart.
  static bool capability(const client::HeartbeatRequest& r, const std::string& key) {
    auto it = r.Capabilities->find(key);
    return it != r.Capabilities->end() && it->second.json() == "true";
  }

  config::Config cfg_;
  state::Identity id_;
  HeartbeatReportHooks hooks_;
  // 1781510400 seconds is 2026-06-15T08:00:00Z, and the 500000000 ns add the half second, hence
  // the "08:00:00.5Z" in the expected reports.
  Time now_ = Time::from_unix(1781510400, 500000000);
  std::vector<std::string> lines_;
};

// Three ways to have nothing to report: no mesh state at all, a mesh state without peer cache or
// listener report, and a listener report whose schema version is empty. Each must give exactly the
// base heartbeat.
TEST_F(HeartbeatPayloadTest, NothingToReportGivesTheBaseHeartbeat) {
  EXPECT_EQ(build(nullptr), agent::HeartbeatPayload());
  // The hook is now plugged in but returns an empty list, which has to count the same as having no
  // hook.
  advertise(0);
  FakeMesh mesh;  // neither peer cache nor listener report
  EXPECT_EQ(build(&mesh), agent::HeartbeatPayload());
  mesh.listener = HeartbeatMeshState::ListenerReport{};  // a report without schema version
  EXPECT_EQ(build(&mesh), agent::HeartbeatPayload());
}

TEST_F(HeartbeatPayloadTest, AdvertisedEndpointWithoutMeshAddsOnlyTheEndpointReport) {
  advertise(1);
  auto req = build(nullptr);
  auto base = agent::HeartbeatPayload();
  EXPECT_EQ(meta(req, "stage"), R"("c17z20")");
  EXPECT_EQ(meta(req, "mesh_endpoint_report"), R"({"candidates":1})");
  // Only one key is new although two are checked above: the base heartbeat already has a stage,
  // which the mesh section overwrites.
  EXPECT_EQ(req.Metadata->size(), base.Metadata->size() + 1);
  EXPECT_TRUE(capability(req, "mesh_dynamic_endpoint_reporting"));
  EXPECT_EQ(req.Capabilities->size(), base.Capabilities->size() + 1);
  EXPECT_EQ(req.HealthStatus, "healthy");
}

// Without a mesh state the VPN transport report still carries the nominal
// flow pressure, and the endpoint health report is that of a new empty store.
TEST_F(HeartbeatPayloadTest, VPNReportsWithoutMeshStateFallBackToEmptyFigures) {
  // With a null mesh state the advertised candidate is what gives the heartbeat something to
  // report, as in the test before this one.
  advertise(1);
  cfg_.MeshSyntheticRuntimeEnabled = true;
  cfg_.VPNFabricSessionTransportEnabled = true;
  auto req = build(nullptr);
  const std::string transport = meta(req, "vpn_fabric_session_transport_report");
  // The flow pressure object is embedded whole, so a substring check covers all its fields without
  // fixing the rest of the transport report.
  EXPECT_THAT(transport, HasSubstr(R"("flow_pressure":)" + kNominalFlowPressure));
  EXPECT_EQ(meta(req, "vpn_fabric_endpoint_health_report"), kEmptyEndpointHealth);
  EXPECT_TRUE(capability(req, "vpn_fabric_endpoint_health_feedback"));
  EXPECT_TRUE(capability(req, "vpn_fabric_flow_pressure"));
}

TEST_F(HeartbeatPayloadTest, CandidateFailureDropsTheMeshSection) {
  // A failing hook differs from an empty list: the peer cache below would be reason enough for the
  // mesh section, but the error drops the section as a whole.
  hooks_.advertised_endpoint_candidates = [](const HeartbeatMeshState*, const Time&,
                                             const config::Config&, const state::Identity&)
      -> Result<HeartbeatReportHooks::Candidates> {
    return fail(Error::sentinel("advertised mesh endpoint candidate \"x\" must use a QUIC endpoint"));
  };
  cfg_.MeshSyntheticRuntimeEnabled = true;
  FakeMesh mesh;
  mesh.peer_cache = true;
  EXPECT_EQ(build(&mesh), agent::HeartbeatPayload());
  // The candidates must be fetched before any report builder runs. The recovery and intent
  // builders store plans in the mesh state, so calling them for a section that is then dropped
  // would leave side effects.
  EXPECT_TRUE(mesh.calls.empty());
  // The failure is not silent: one line is logged, and it carries the hook's own error text after
  // the "skipped" prefix.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("mesh endpoint report skipped: advertised mesh endpoint"));
}

// A failed listener gives a warning only when the node is expected to accept connections, so
// outbound_only stays healthy. A configuration load error gives a warning whatever the listener
// status or the mode, as the last row shows.
TEST_F(HeartbeatPayloadTest, HealthWarnings) {
  struct Case {
    std::string status, mode;
    bool load_error;
    std::string want;
  } cases[] = {
      {"listen_failed", "direct", false, "warning"},
      {"listen_failed", "outbound_only", false, "healthy"},
      {"listening", "direct", false, "healthy"},
      {"listening", "outbound_only", true, "warning"},
  };
  cfg_.MeshSyntheticRuntimeEnabled = true;
  for (const auto& c : cases) {
    FakeMesh mesh;
    // The status is given twice because the heartbeat judges health by the struct's field and
    // sends the JSON object. The one-way flag follows the mode so that the listener report and
    // cfg_ agree.
    mesh.listener = HeartbeatMeshState::ListenerReport{
        .report = {{"status", text(c.status)}, {"observed_at", text("old")}},
        .schema_version = "qim.mesh_listener_report.v1",
        .status = c.status,
        .one_way_connectivity = c.mode == "outbound_only"};
    mesh.load_error = c.load_error;
    cfg_.MeshConnectivityMode = c.mode;
    auto req = build(&mesh);
    EXPECT_EQ(req.HealthStatus, c.want) << c.status << " " << c.mode;
    // The "old" time put into the report must come back as the heartbeat's time: observed_at is
    // overwritten, while the status passes through unchanged.
    EXPECT_EQ(meta(req, "mesh_listener_report"),
              R"({"observed_at":"2026-06-15T08:00:00.5Z","status":")" + c.status + R"("})");
    EXPECT_TRUE(capability(req, "mesh_listener_diagnostics"));
    // Comparing for equality checks both directions: the capability is present for outbound_only
    // and must not be claimed in direct mode.
    EXPECT_EQ(capability(req, "mesh_one_way_connectivity"), c.mode == "outbound_only");
  }
}

TEST_F(HeartbeatPayloadTest, MeshRuntimeReportsAndTheConfigurationInForce) {
  advertise(2);
  cfg_.MeshSyntheticRuntimeEnabled = true;
  cfg_.MeshFabricSessionEnabled = true;
  cfg_.MeshQUICFabricEnabled = true;
  cfg_.MeshQUICFabricListenAddr = "0.0.0.0:19443";
  cfg_.VPNFabricSessionTransportEnabled = true;
  FakeMesh mesh;
  // Copied only after all switches are set, because this copy and not cfg_ drives the heartbeat. A
  // switch turned on in cfg_ after this line would have no effect.
  mesh.runtime_cfg = cfg_;
  mesh.runtime_cfg->BackendURL = "http://listener-runtime/api/v1";
  mesh.access = true;
  mesh.forwarding = true;
  mesh.quic_transport = true;
  mesh.service_runtime = true;

  auto req = build(&mesh);
  // The address in the result is the one from the runtime configuration, which proves that the
  // replacement took place.
  EXPECT_EQ(meta(req, "mesh_outbound_session_report"),
            R"({"report":"outbound:http://listener-runtime/api/v1"})");
  EXPECT_EQ(meta(req, "fabric_service_channel_access_report"), R"({"report":"access"})");
  EXPECT_EQ(meta(req, "fabric_runtime_report"), R"({"report":"fabric_runtime"})");
  // listen_addr is the configured address, whereas effective_listen_addr and the certificate hash
  // come from the mesh state's endpoint. The error key is written even when it is empty.
  EXPECT_EQ(meta(req, "fabric_session_endpoint_report"),
            R"({"auth":"qim_fsn_token_with_optional_signed_authority","enabled":true,)"
            R"("observed_at":"2026-06-15T08:00:00.5Z","protocol":"qim.fabric_data_session.v1",)"
            R"("quic":{"effective_listen_addr":"127.0.0.1:19443","enabled":true,"error":"",)"
            R"("listen_addr":"0.0.0.0:19443","tls_cert_sha256":"abc"},"schema_version":)"
            R"("qim.fabric_session_endpoint_report.v1","service_neutral":true,)"
            R"("traffic_isolation":"logical_streams","transport":"quic"})");
  // Traces each source: 4 shards from the fixture's cfg_, 64 streams and the snapshot from the
  // fake, "pressure/16" from QUICCapacityPressureLimit, and 90900 ms cut down to 90 whole seconds.
  // The fake has no ingress, so flow_pressure is the nominal one. The exact match also shows that
  // absent peer and dial statistics add no keys.
  EXPECT_EQ(meta(req, "vpn_fabric_session_transport_report"),
            R"({"carriers":["quic"],"enabled":true,"flow_pressure":)" + kNominalFlowPressure +
                R"(,)"
                R"("gated":true,"observed_at":"2026-06-15T08:00:00.5Z",)"
                R"("packet_payload":"qim.vpn_packet_batch.fabric.v1",)"
                R"("quic_capacity_pressure":{"report":"pressure/16"},"quic_idle_ttl_seconds":90,)"
                R"("quic_max_streams_per_conn":64,"quic_sessions":{"report":"quic_snapshot"},)"
                R"("schema_version":"qim.vpn_fabric_session_transport_report.v1",)"
                R"("stream_classes":["interactive","bulk"],"stream_shards_per_class":4,)"
                R"("transport":"fabric_session_binary_frames"})");
  EXPECT_EQ(meta(req, "vpn_fabric_endpoint_health_report"), kEmptyEndpointHealth);
  EXPECT_EQ(meta(req, "mesh_endpoint_report"), R"({"candidates":2})");
  EXPECT_EQ(meta(req, "fabric_service_channel_runtime_report"), R"({"report":"service_runtime"})");
  for (const char* c :
       {"mesh_outbound_control_session", "mesh_reverse_control_channel_contract",
        "fabric_service_channel_access_telemetry", "mesh_production_forwarding",
        "fabric_runtime_telemetry", "fabric_data_session_v1", "fabric_quic_endpoint",
        "vpn_fabric_session_transport", "vpn_packet_batch_binary_frames",
        "vpn_fabric_session_stream_shards", "vpn_fabric_flow_pressure",
        "vpn_fabric_endpoint_health_feedback", "mesh_dynamic_endpoint_reporting",
        "fabric_service_channel_runtime", "fabric_service_channel_route_manager"}) {
    EXPECT_TRUE(capability(req, c)) << c;
  }
  // The peer cache is off in this fake, so the peer reports stay out even though every runtime
  // report is present.
  EXPECT_EQ(meta(req, "mesh_peer_recovery_report"), "<absent>");
  EXPECT_EQ(req.HealthStatus, "healthy");
}

TEST_F(HeartbeatPayloadTest, MeshRuntimeOffLeavesRuntimeReportsOut) {
  // Both feature switches are on but MeshSyntheticRuntimeEnabled is not set, so the test shows
  // that it gates them. The peer cache alone still brings in the mesh section, as the stage
  // confirms.
  cfg_.MeshFabricSessionEnabled = true;
  cfg_.VPNFabricSessionTransportEnabled = true;
  FakeMesh mesh;
  mesh.peer_cache = true;
  auto req = build(&mesh);
  EXPECT_EQ(meta(req, "stage"), R"("c17z20")");
  EXPECT_EQ(meta(req, "fabric_runtime_report"), "<absent>");
  EXPECT_EQ(meta(req, "fabric_session_endpoint_report"), "<absent>");
  EXPECT_EQ(meta(req, "vpn_fabric_session_transport_report"), "<absent>");
  EXPECT_FALSE(capability(req, "vpn_fabric_session_transport"));
}

TEST_F(HeartbeatPayloadTest, PeerReportsRunInOrderWithTheirCapabilities) {
  FakeMesh mesh;
  mesh.peer_cache = true;
  // Having an ingress is not enough for a flow pressure report: the exact call list below has no
  // "flow:cluster-1" entry.
  mesh.ingress = true;
  auto req = build(&mesh);
  // The match is exact, so an extra, missing or repeated call fails too. Recovery has to come
  // before intent because both store the plans they compute in the mesh state.
  EXPECT_THAT(mesh.calls, ElementsAre("recovery", "intent", "manager", "leases", "decisions",
                                      "generation", "health_cfg", "feedback"));
  EXPECT_EQ(meta(req, "mesh_rendezvous_lease_report"), R"({"report":"leases"})");
  EXPECT_EQ(meta(req, "mesh_route_health_feedback_refresh_report"), R"({"report":"feedback"})");
  for (const char* c : {"mesh_peer_cache_endpoint_health_ranking", "mesh_peer_recovery_planning",
                        "mesh_route_health_feedback_refresh_contract",
                        "mesh_rendezvous_relay_replacement_contract"}) {
    EXPECT_TRUE(capability(req, c)) << c;
  }
}

// The scopes are optional in the client record but a plain list in PassFlags, so an unset value
// has to become an empty list. A flag that is not set stays false.
TEST(PassFlagsTest, MissingScopesAreEmpty) {
  client::EffectiveTestingFlags f{.Enabled = true, .TelemetryEnabled = true};
  PassFlags p = ToPassFlags(f);
  EXPECT_TRUE(p.enabled && p.telemetry_enabled && !p.synthetic_links_enabled);
  EXPECT_TRUE(p.applied_scopes.empty());
  f.AppliedScopes = std::vector<std::string>{"a", "b"};
  EXPECT_THAT(ToPassFlags(f).applied_scopes, ElementsAre("a", "b"));
}

}  // namespace
}  // namespace qim::node_agent

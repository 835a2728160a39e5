// The mesh state as the heartbeat and telemetry read it. The runtime,
// route-health and path-decision reports carry their fixed entries and what
// the record itself holds; the peer reports their schema and time.
#include <algorithm>
#include <chrono>

#include "cmd/qim-node-agent/heartbeat_vpn_reports.h"
#include "cmd/qim-node-agent/mesh_config_load.h"
#include "cmd/qim-node-agent/mesh_route_generation.h"
#include "internal/mesh/peer_connection_state.h"
#include "internal/vpnruntime/fabric_client_packet_ingress.h"
#include "cmd/qim-node-agent/mesh_state.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

namespace {

// Copies the view into an owned string, so the JSON value stays valid after the caller's buffer is
// gone.
json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }

json::Object schemaAndTime(std::string_view schema, const Time& now) {
  return json::Object{{"schema_version", text(schema)}, {"observed_at", json::Any::of(now)}};
}

// Common head of the three route reports that name the node. The ids come from the identity passed
// in and the config entries from the mesh state; the callers then add their own entries to the
// returned object.
json::Object identityEntries(std::string_view schema, const state::Identity& id,
                             const syntheticMeshState& st, const Time& now) {
  json::Object r = schemaAndTime(schema, now);
  r["cluster_id"] = text(id.ClusterID);
  r["node_id"] = text(id.NodeID);
  r["config_source"] = text(st.Source);
  r["config_version"] = text(st.ConfigVersion);
  return r;
}

// Ends the writer and wraps its text as a JSON value. A writer that yields no text gives a default
// json::Any, so the caller gets an empty value and no sign of the error.
json::Any writtenAny(json::Writer& w) {
  auto text = w.finish();
  if (!text) return json::Any{};
  return json::Any::from_normalized(std::move(*text));
}

// Assigns by key, so a key already in the object is overwritten; a call placed after an individual
// assignment would win over it.
void setAll(json::Object& r, std::initializer_list<std::string_view> keys, json::Any value) {
  for (std::string_view k : keys) r[std::string(k)] = value;
}

// Capacity pressure entries of the carrier's connections: those with
// pressure, active streams or saturation, highest pressure first, then most
// active streams, then by peer id and endpoint; at most `limit`.
json::Any vpnFabricQUICPressureReport(size_t limit, const mesh::QUICFabricTransportSnapshot& s) {
  // The snapshot is const and sorting reorders, so the chosen connections are copied first.
  std::vector<mesh::QUICFabricConnSnapshot> conns;
  for (const auto& c : s.Connections) {
    // One sign of use is enough. A connection at 0 percent with 2 active streams is kept; one with
    // no pressure, no streams and no saturation is left out.
    if (c.CapacityPressurePercent > 0 || c.ActiveStreams > 0 || c.Saturated) conns.push_back(c);
  }
  // The order must be strict: entries equal in these four fields compare false both ways, as
  // std::sort requires. For example, 80 percent with 1 stream comes before 50 percent with 9, and
  // 50 percent with 9 streams before 50 percent with 3. Peer id and endpoint break ties, so the
  // list does not depend on the order within the snapshot.
  std::sort(conns.begin(), conns.end(), [](const auto& a, const auto& b) {
    if (a.CapacityPressurePercent != b.CapacityPressurePercent)
      return a.CapacityPressurePercent > b.CapacityPressurePercent;
    if (a.ActiveStreams != b.ActiveStreams) return a.ActiveStreams > b.ActiveStreams;
    if (a.PeerID != b.PeerID) return a.PeerID < b.PeerID;
    return a.Endpoint < b.Endpoint;
  });
  // Cutting has to follow the sort, otherwise busy connections could be dropped in favour of
  // quieter ones. With 5 entries and a limit of 3 the first 3 stay; a limit of 0 gives an empty
  // array.
  if (conns.size() > limit) conns.resize(limit);
  json::Writer w;
  w.begin_array();
  for (const auto& c : conns) {
    w.begin_object();
    w.key("peer_id"); w.string(c.PeerID);
    w.key("endpoint"); w.string(c.Endpoint);
    w.key("active_streams"); w.int64(c.ActiveStreams);
    w.key("max_streams"); w.int64(c.MaxStreams);
    w.key("capacity_pressure_percent"); w.int64(c.CapacityPressurePercent);
    w.key("saturated"); w.boolean(c.Saturated);
    w.key("last_used_unix_sec"); w.int64(c.LastUsedUnixSec);
    w.end_object();
  }
  w.end_array();
  return writtenAny(w);
}

}  // namespace

std::optional<config::Config> syntheticMeshState::listenerRuntimeConfig() const {
  return ListenerRuntimeConfig;
}

// Turns the listener record into generic JSON by marshalling it and reading the text back.
// Failures of either step are ignored and a report is still returned. The three typed fields are
// copied straight from the record, so they are filled in even when the JSON conversion fails.
std::optional<HeartbeatMeshState::ListenerReport> syntheticMeshState::listenerReport() const {
  HeartbeatMeshState::ListenerReport out;
  if (auto text = json::marshal(ListenerReport); text) (void)json::unmarshal(*text, out.report);
  out.schema_version = ListenerReport.SchemaVersion;
  out.status = ListenerReport.Status;
  out.one_way_connectivity = ListenerReport.OneWayConnectivity;
  return out;
}

bool syntheticMeshState::hasPeerCache() const { return PeerCache != nullptr; }
bool syntheticMeshState::hasConfigLoadError() const { return !ConfigLoadError.empty(); }
bool syntheticMeshState::productionForwardingEnabled() const {
  return ProductionForwardingEnabled;
}

// Describes the session the node opens towards the control plane. Optional keys are left out when
// their value is empty or false, so a reader must treat a missing key as nothing to report. The
// identity argument is not used.
json::Any syntheticMeshState::outboundSessionReport(const config::Config& cfg,
                                                    const state::Identity&,
                                                    const Time& now) const {
  const meshListenerReport& l = ListenerReport;
  // A mode that is empty or only blanks is reported as "direct".
  std::string mode(strings::TrimSpace(cfg.MeshConnectivityMode));
  if (mode.empty()) mode = "direct";
  std::string failureReason = l.FailureReason;
  // The listener's own reason has priority; the load error fills in just when that reason is
  // blank. With the reason "port in use" and a load error, the report keeps "port in use" and
  // carries the load error under its own key.
  if (!ConfigLoadError.empty() && strings::TrimSpace(failureReason).empty())
    failureReason = "mesh_config_load_failed";
  // Any one condition suffices. Even "listen_failed" counts, because the session runs from the
  // node to the control plane and the report declares that no inbound listener is required.
  const bool usable = l.Status == "listening" || l.Status == "auto_rebound" ||
                      l.Status == "listen_failed" || l.OneWayConnectivity ||
                      cfg.MeshConnectivityMode == "outbound_only";
  json::Writer w;
  w.begin_object();
  w.key("schema_version"); w.string("c17z22.mesh_outbound_session_report.v1");
  // The status follows the config load alone: a listener failure without a load error still
  // reports "ready".
  w.key("status"); w.string(ConfigLoadError.empty() ? "ready" : "degraded");
  w.key("direction"); w.string("node_to_control_plane");
  w.key("transport"); w.string("heartbeat_keepalive");
  if (!cfg.BackendURL.empty()) { w.key("control_plane_url"); w.string(cfg.BackendURL); }
  w.key("connectivity_mode"); w.string(mode);
  w.key("inbound_listener_required"); w.boolean(false);
  w.key("usable_for_inbound_control"); w.boolean(usable);
  if (!l.Status.empty()) { w.key("listener_status"); w.string(l.Status); }
  if (!failureReason.empty()) { w.key("listener_failure_reason"); w.string(failureReason); }
  if (l.PortConflict) { w.key("listener_port_conflict"); w.boolean(true); }
  if (!ConfigLoadError.empty()) { w.key("config_load_error"); w.string(ConfigLoadError); }
  // One snapshot of the connection tracker; zeros without one.
  mesh::PeerConnectionSnapshot peers;
  if (PeerConnections) peers = PeerConnections->Snapshot();
  w.key("peer_connection_ready"); w.int64(peers.Ready);
  w.key("peer_connection_relay_ready"); w.int64(peers.RelayReady);
  w.key("peer_connection_waiting"); w.int64(peers.Waiting);
  // The writer takes a signed 64-bit number, while size() is unsigned.
  w.key("rendezvous_lease_count"); w.int64(static_cast<std::int64_t>(RendezvousLeases.size()));
  w.key("production_forwarding"); w.boolean(false);
  w.key("service_workload_traffic"); w.boolean(false);
  w.key("observed_at"); w.time(now);
  w.end_object();
  return writtenAny(w);
}

// Without a statistics object the result is nullopt, which lets the caller tell "not collected"
// from a report whose counts are zero.
std::optional<json::Any> syntheticMeshState::accessReport(const Time& now) const {
  if (!ServiceChannelAccessStats) return std::nullopt;
  return json::Any::of(ServiceChannelAccessStats->Report(now));
}

// Mixes constants with live state: the forwarding flag, the listener entries and the QUIC sessions
// are read from the mesh state, the other entries apart from the time are fixed.
json::Any syntheticMeshState::fabricRuntimeReport(const config::Config&, const state::Identity&,
                                                  const Time& now) const {
  json::Object r = schemaAndTime("qim.fabric_runtime_report.v1", now);
  r["quic_only"] = json::Any::of(true);
  r["transport"] = text("quic");
  // This 1 and the zeros set next are constants, not measurements, so they do not change with load
  // or with the number of peers.
  setAll(r, {"goroutines"}, json::Any::of(std::int64_t{1}));
  setAll(r,
         {"heap_alloc_bytes", "heap_inuse_bytes", "heap_objects", "gc_count",
          "peer_candidate_nodes", "peer_candidate_total", "peer_candidate_quic_total",
          "peer_candidate_rejected_total", "route_set_nodes", "route_set_total",
          "route_pressure_active", "route_pressure_max"},
         json::Any::of(std::int64_t{0}));
  r["http_data_plane_disabled"] = json::Any::of(true);
  r["acceptance_soak_ready"] = json::Any::of(true);
  r["recommended_next_gate"] = text("30-120m-real-public-nat-lan-relay-soak");
  r["production_forwarding"] = json::Any::of(ProductionForwardingEnabled);
  // Enabled means that a listen address is set or a server exists; ready needs the server itself.
  // An address with no server therefore gives enabled true and ready false, with the error entry
  // below as the place for the cause.
  r["listener_quic_enabled"] =
      json::Any::of(!QUICFabricListenAddr.empty() || QUICFabricServer != nullptr);
  r["listener_quic_ready"] = json::Any::of(QUICFabricServer != nullptr);
  r["listener_quic_addr"] = text(QUICFabricListenAddr);
  r["listener_quic_cert_sha256"] = text(QUICFabricCertSHA256);
  r["listener_quic_error"] = text(QUICFabricError);
  // The key is absent, not empty, while there is no carrier.
  if (VPNFabricQUICTransport) {
    r["quic_sessions"] = json::Any::from_normalized(
        mesh::QUICFabricTransportSnapshotJSON(VPNFabricQUICTransport->Snapshot()));
  }
  return json::Any::of(r);
}

HeartbeatMeshState::QUICFabricEndpoint syntheticMeshState::quicFabricEndpoint() const {
  return QUICFabricEndpoint{.running = QUICFabricServer != nullptr,
                            .effective_listen_addr = QUICFabricListenAddr,
                            .tls_cert_sha256 = QUICFabricCertSHA256,
                            .error = QUICFabricError};
}

std::optional<json::Any> syntheticMeshState::fabricSessionPeersSnapshot() const {
  if (!VPNFabricSessionPeers) return std::nullopt;
  return json::Any::from_normalized(
      mesh::FabricSessionPeerManagerSnapshotJSON(VPNFabricSessionPeers->Snapshot()));
}

std::optional<HeartbeatMeshState::VPNQUICTransport> syntheticMeshState::vpnQUICTransport(
    size_t max_pressure_entries) const {
  if (!VPNFabricQUICTransport) return std::nullopt;
  // One snapshot feeds both the full JSON and the pressure list, so the two describe the same
  // moment. Taking a second one could list a connection that the first does not have.
  const mesh::QUICFabricTransportSnapshot snap = VPNFabricQUICTransport->Snapshot();
  return VPNQUICTransport{
      .snapshot = json::Any::from_normalized(mesh::QUICFabricTransportSnapshotJSON(snap)),
      .capacity_pressure = vpnFabricQUICPressureReport(max_pressure_entries, snap),
      .max_streams_per_conn = VPNFabricQUICTransport->MaxStreamsPerConn(),
      .idle_ttl = VPNFabricQUICTransport->IdleTTL()};
}

// Dial statistics and endpoint observations come with the fabric-session
// dialer; until then the heartbeat reports without them.
std::optional<json::Any> syntheticMeshState::dialStatsReport(const Time&) const {
  return std::nullopt;
}
std::optional<json::Any> syntheticMeshState::flowPressureReport(
    std::string_view cluster_id) const {
  // The ingress snapshot is taken for the given cluster and only its flow scheduler part goes into
  // the report. The temporary snapshot lives until the whole expression ends, so passing one of
  // its members is valid.
  if (!VPNFabricIngress) return std::nullopt;
  return json::Any::of(
      vpnFabricFlowPressureReport(VPNFabricIngress->Snapshot(cluster_id).FlowScheduler));
}
std::optional<json::Any> syntheticMeshState::endpointHealthReport(const Time& now,
                                                                  size_t limit) const {
  if (!VPNFabricEndpointObservations) return std::nullopt;
  return json::Any::of(VPNFabricEndpointObservations->Report(now, limit));
}

json::Any syntheticMeshState::peerRecoveryReport(const Time& now) const {
  return json::Any::of(schemaAndTime("c17z9.mesh_peer_recovery_report.v1", now));
}
json::Any syntheticMeshState::peerConnectionIntentReport(const Time& now) const {
  return json::Any::of(schemaAndTime("c17z12.mesh_peer_connection_intent_report.v1", now));
}
json::Any syntheticMeshState::peerConnectionManagerReport(const Time& now) const {
  return json::Any::of(schemaAndTime("c17z25.mesh_peer_connection_manager_report.v1", now));
}
json::Any syntheticMeshState::rendezvousLeaseReport(const Time& now,
                                                    const state::Identity&) const {
  return json::Any::of(schemaAndTime("c17z18.mesh_rendezvous_lease_report.v1", now));
}

// The call takes no identity, so cluster and node come from the one kept in the mesh state.
json::Any syntheticMeshState::routePathDecisionReport(const Time& now) const {
  json::Object r =
      identityEntries("c17z18.mesh_route_path_decision_report.v1", NodeIdentity, *this, now);
  r["decision_contract"] = text("control_plane_route_path_decisions");
  r["control_plane_only"] = json::Any::of(true);
  setAll(r,
         {"production_payload_forwarding", "service_workload_traffic",
          "route_path_forwarding_runtime"},
         json::Any::of(false));
  return json::Any::of(r);
}

json::Any syntheticMeshState::routeGenerationReport(const Time& now) const {
  // There is no null check here, unlike in accessReport: with no tracker,
  // meshRouteGenerationReport receives a null pointer.
  return json::Any::of(meshRouteGenerationReport(RouteGenerationTracker.get(), Source,
                                                 ConfigVersion, NodeIdentity, now));
}

json::Any syntheticMeshState::routeHealthConfigReport(const Time& now) const {
  json::Object r =
      identityEntries("c17z20.mesh_route_health_config_report.v1", NodeIdentity, *this, now);
  // A zero time means no refresh has been recorded; the entry is then left out so that no
  // meaningless date is sent.
  if (!LastConfigRefreshAt.is_zero())
    r["last_config_refresh_at"] = json::Any::of(LastConfigRefreshAt);
  r["route_health_config_contract"] =
      text("control_plane_route_path_decisions_to_synthetic_route_health");
  setAll(r, {"control_plane_only", "route_health_only", "synthetic_route_health_route_path_runtime"},
         json::Any::of(true));
  setAll(r,
         {"production_route_path_forwarding_runtime", "production_payload_forwarding",
          "service_workload_traffic", "test_service_route_config_changed"},
         json::Any::of(false));
  // Both intervals are literals in milliseconds, 20 s and 5 s. The feedback refresh report repeats
  // the 5000, so a change to one needs the same change in the other for the reports to agree.
  r["config_refresh_interval_ms"] = json::Any::of(std::int64_t{20000});
  r["feedback_refresh_backoff_ms"] = json::Any::of(std::int64_t{5000});
  return json::Any::of(r);
}

json::Any syntheticMeshState::routeHealthFeedbackRefreshReport(const Time& now) const {
  json::Object r = identityEntries("c17z20.mesh_route_health_feedback_refresh_report.v1",
                                   NodeIdentity, *this, now);
  r["refresh_contract"] = text("route_health_feedback_to_node_scoped_synthetic_config_get");
  setAll(r, {"control_plane_only", "route_health_only"}, json::Any::of(true));
  setAll(r, {"production_payload_forwarding", "service_workload_traffic"}, json::Any::of(false));
  r["feedback_refresh_backoff_ms"] = json::Any::of(std::int64_t{5000});
  // Feedback refresh is announced just for a config that came from the control plane; with any
  // other source the entry is false.
  r["feedback_refresh_supported"] = json::Any::of(Source == MeshConfigSourceControlPlane);
  return json::Any::of(r);
}

// Either object is enough here, while the "enabled" entry of the report needs the ingress. With an
// inbox alone this returns true and the report shows enabled false, an "inbox" entry and no
// "ingress" entry.
bool syntheticMeshState::hasServiceChannelRuntime() const {
  return VPNFabricIngress != nullptr || VPNFabricInbox != nullptr;
}

// Takes cluster and node from the caller's identity, not from the one kept in the state as the
// route reports do. The same cluster id selects the ingress snapshot, so the entries of the report
// belong together.
json::Any syntheticMeshState::serviceChannelRuntimeReport(const config::Config&,
                                                          const state::Identity& id,
                                                          const Time& now) const {
  json::Object r = schemaAndTime("c18l.fabric_service_channel_runtime_report.v1", now);
  r["cluster_id"] = text(id.ClusterID);
  r["node_id"] = text(id.NodeID);
  r["service_class"] = text("vpn_packets");
  r["channel_class"] = text("vpn_packet");
  r["route_manager"] = text("primary_sticky_with_alternate_route_failover");
  r["backend_relay_fallback"] = json::Any::of(false);
  r["backend_relay_fallback_position"] = text("disabled_farm_owned_dataplane");
  r["route_authority"] = text("fabric_farm");
  r["application_protocol_agnostic"] = json::Any::of(true);
  r["enabled"] = json::Any::of(VPNFabricIngress != nullptr);
  r["production_payload_forwarding"] = json::Any::of(ProductionForwardingEnabled);
  r["config_source"] = text(Source);
  r["config_version"] = text(ConfigVersion);
  if (VPNFabricIngress) r["ingress"] = json::Any::of(VPNFabricIngress->Snapshot(id.ClusterID));
  if (VPNFabricInbox) r["inbox"] = json::Any::of(VPNFabricInbox->Snapshot());
  return json::Any::of(r);
}

// The adapter probe sink comes with the remote-workspace adapter.
std::optional<json::Any> syntheticMeshState::remoteWorkspaceSinkReport(const Time&) const {
  return std::nullopt;
}

}  // namespace qim::node_agent

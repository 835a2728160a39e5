// The mesh state as the heartbeat and telemetry read it: each operation
// hands over to the report of the component it names.
#include <algorithm>
#include <chrono>

#include "internal/node/heartbeat/heartbeat_vpn_reports.h"
#include "internal/node/meshruntime/mesh_peer_reports.h"
#include "internal/node/meshruntime/mesh_route_generation.h"
#include "internal/node/meshruntime/mesh_route_reports.h"
#include "internal/node/meshruntime/mesh_runtime_reports.h"
#include "internal/node/meshruntime/mesh_state.h"
#include "internal/node/vpndial/vpn_fabric_dial_stats.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"
#include "internal/workspace/remote_workspace_probe_sink.h"

namespace qim::node_agent {

namespace {

// Takes the writer's finished text as a JSON value. If finish yields nothing, the caller gets a
// default json::Any and no error, so a failed report shows up as an empty value.
json::Any writtenAny(json::Writer& w) {
  auto text = w.finish();
  if (!text) return json::Any{};
  return json::Any::from_normalized(std::move(*text));
}

}  // namespace

// Works on one snapshot passed in, so the transport may move on meanwhile without affecting the
// list. The steps must stay in this order: filter, sort, cut, write.
json::Any vpnFabricQUICPressureReport(size_t limit, const mesh::QUICFabricTransportSnapshot& s) {
  std::vector<mesh::QUICFabricConnSnapshot> conns;
  for (const auto& c : s.Connections) {
    // Any one of the three signs is enough: a connection at 0 percent with one active stream is
    // kept, while one at 0 percent with no streams and not saturated is left out.
    if (c.CapacityPressurePercent > 0 || c.ActiveStreams > 0 || c.Saturated) conns.push_back(c);
  }
  // Each key decides only when the ones before it are equal. With (80 percent, 2 streams, peer
  // "b"), (80, 1, "a") and (90, 0, "c"), the order is c, b, a. Peer id and endpoint are there to
  // make the order repeatable between reports, since std::sort does not keep the input order of
  // equal elements.
  std::sort(conns.begin(), conns.end(), [](const auto& a, const auto& b) {
    if (a.CapacityPressurePercent != b.CapacityPressurePercent)
      return a.CapacityPressurePercent > b.CapacityPressurePercent;
    if (a.ActiveStreams != b.ActiveStreams) return a.ActiveStreams > b.ActiveStreams;
    if (a.PeerID != b.PeerID) return a.PeerID < b.PeerID;
    return a.Endpoint < b.Endpoint;
  });
  // Cutting after the sort drops the least loaded entries; cutting earlier would drop arbitrary
  // ones. A limit of 0 leaves an empty array, and a limit above the size changes nothing, because
  // resize would otherwise append blank entries.
  if (conns.size() > limit) conns.resize(limit);
  json::Writer w;
  w.begin_array();
  for (const auto& c : conns) {
    w.begin_object();
    w.key("peer_id");
    w.string(c.PeerID);
    w.key("endpoint");
    w.string(c.Endpoint);
    w.key("active_streams");
    w.int64(c.ActiveStreams);
    w.key("max_streams");
    w.int64(c.MaxStreams);
    w.key("capacity_pressure_percent");
    w.int64(c.CapacityPressurePercent);
    w.key("saturated");
    w.boolean(c.Saturated);
    w.key("last_used_unix_sec");
    w.int64(c.LastUsedUnixSec);
    w.end_object();
  }
  w.end_array();
  return writtenAny(w);
}

// Returns a copy and is never nullopt: a record whose config was not filled in yet gives a default
// one.
std::optional<config::Config> syntheticMeshState::listenerRuntimeConfig() const {
  return ListenerRuntimeConfig;
}

// The stored report describes the listener as started, so the current one is worked out first from
// it and the serving object, which may be null. All output fields come from that one result and
// therefore agree with each other.
std::optional<HeartbeatMeshState::ListenerReport> syntheticMeshState::listenerReport() const {
  HeartbeatMeshState::ListenerReport out;
  const meshListenerReport now = currentMeshListenerReport(ListenerReport, ListenerServing.get());
  // Turns the typed report into the generic form by way of its JSON text. If marshalling fails,
  // out.report keeps its default, while the three fields below are still filled from the struct.
  if (auto text = json::marshal(now); text) (void)json::unmarshal(*text, out.report);
  out.schema_version = now.SchemaVersion;
  out.status = now.Status;
  out.one_way_connectivity = now.OneWayConnectivity;
  return out;
}

bool syntheticMeshState::hasPeerCache() const { return PeerCache != nullptr; }
bool syntheticMeshState::hasConfigLoadError() const { return !ConfigLoadError.empty(); }
// Reads the record's own flag, not the published forwarding view. The two can differ between a
// change of the flag and the next publishMeshForwardingView.
bool syntheticMeshState::productionForwardingEnabled() const { return ProductionForwardingEnabled; }

json::Any syntheticMeshState::outboundSessionReport(const config::Config& cfg,
                                                    const state::Identity&, const Time& now) const {
  // Without user information: the report is kept by the control plane, and
  // the URL's credentials have no business in it.
  config::Config named = cfg;
  // Only the local copy is changed; the caller's config keeps its full URL for making connections.
  named.BackendURL = strings::WithoutUserInfo(cfg.BackendURL);
  return meshOutboundSessionReportFromState(named, this, now);
}

std::optional<json::Any> syntheticMeshState::accessReport(const Time& now) const {
  if (!ServiceChannelAccessStats) return std::nullopt;
  return json::Any::of(ServiceChannelAccessStats->Report(now));
}

json::Any syntheticMeshState::fabricRuntimeReport(const config::Config&, const state::Identity& id,
                                                  const Time& now) const {
  // The namespace qualifier is needed: inside the class the plain name finds this member, which
  // hides the free function of the same name.
  return json::Any::of(node_agent::fabricRuntimeReport(this, id, now));
}

HeartbeatMeshState::QUICFabricEndpoint syntheticMeshState::quicFabricEndpoint() const {
  // "Running" means that the record holds a server object; nothing is probed here. The error text
  // is passed on whatever that flag says.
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
  // One snapshot feeds both the full JSON and the pressure list, so the two cannot disagree about
  // a connection. The entry limit cuts only the pressure list.
  const mesh::QUICFabricTransportSnapshot snap = VPNFabricQUICTransport->Snapshot();
  return VPNQUICTransport{
      .snapshot = json::Any::from_normalized(mesh::QUICFabricTransportSnapshotJSON(snap)),
      .capacity_pressure = vpnFabricQUICPressureReport(max_pressure_entries, snap),
      .max_streams_per_conn = VPNFabricQUICTransport->MaxStreamsPerConn(),
      .idle_ttl = VPNFabricQUICTransport->IdleTTL()};
}

std::optional<json::Any> syntheticMeshState::dialStatsReport(const Time& now) const {
  // Report is called on the class with a pointer that may be null, so no check is made here; an
  // empty result means there is nothing to report.
  auto report = vpnFabricSessionDialStats::Report(VPNFabricSessionDialStats.get(), now);
  if (!report) return std::nullopt;
  return json::Any::of(*report);
}
std::optional<json::Any> syntheticMeshState::flowPressureReport(std::string_view cluster_id) const {
  if (!VPNFabricIngress) return std::nullopt;
  return json::Any::of(
      vpnFabricFlowPressureReport(VPNFabricIngress->Snapshot(cluster_id).FlowScheduler));
}
std::optional<json::Any> syntheticMeshState::endpointHealthReport(const Time& now,
                                                                  size_t limit) const {
  if (!VPNFabricEndpointObservations) return std::nullopt;
  return json::Any::of(VPNFabricEndpointObservations->Report(now, limit));
}

// Gathers the record's fields for the peer reports. The leases are passed as a pointer into the
// record and StorePlans captures the record by reference, which is why the view must not outlive
// it.
PeerReportMeshView peerReportViewOf(const syntheticMeshState& st) {
  PeerReportMeshView v{.PeerCache = st.PeerCache,
                       .PeerConnections = st.PeerConnections,
                       .PeerConnectionManager = st.PeerConnectionManager,
                       .RendezvousLeases = &st.RendezvousLeases,
                       .PreferredRegion = st.ListenerRuntimeConfig.MeshRegion,
                       .Source = st.Source,
                       .ConfigVersion = st.ConfigVersion,
                       .PeerDirectoryVersion = st.PeerDirectoryVersion,
                       .PolicyVersion = st.PolicyVersion,
                       .LeaseRefreshAttempts = st.LeaseRefreshAttempts,
                       .LeaseRefreshSuccesses = st.LeaseRefreshSuccesses,
                       .LeaseRefreshFailures = st.LeaseRefreshFailures};
  // Without a recorded attempt the view's LastLeaseRefresh keeps its default. The counts of leases
  // needing refresh, needing renewal, expired or on a stale relay are not carried over.
  if (st.LastLeaseRefresh) {
    const meshRendezvousLeaseRefreshState& l = *st.LastLeaseRefresh;
    v.LastLeaseRefresh = PeerReportLeaseRefresh{.Status = l.Status,
                                                .Reason = l.Reason,
                                                .Error = l.Error,
                                                .AttemptedAt = l.AttemptedAt,
                                                .CompletedAt = l.CompletedAt,
                                                .PreviousLeaseCount = l.PreviousLeaseCount,
                                                .RefreshedLeaseCount = l.RefreshedLeaseCount,
                                                .ConfigVersion = l.ConfigVersion};
  }
  // New plan objects: whoever still holds the old ones keeps them unchanged.
  v.StorePlans = [&st](const mesh::PeerRecoveryPlan& recovery,
                       const mesh::PeerConnectionIntentPlan& intent) {
    // These are plain pointer assignments without a lock, so a report that stores plans must run
    // on the main thread, even though it is reached through a const method.
    st.LastPeerRecoveryPlan = std::make_shared<mesh::PeerRecoveryPlan>(recovery);
    st.LastPeerConnectionIntent = std::make_shared<mesh::PeerConnectionIntentPlan>(intent);
  };
  return v;
}

json::Any syntheticMeshState::peerRecoveryReport(const Time& now) const {
  // The temporary view lives until the end of this statement, long enough for the report to be
  // built from it.
  return json::Any::of(meshPeerRecoveryReport(peerReportViewOf(*this), now));
}
json::Any syntheticMeshState::peerConnectionIntentReport(const Time& now) const {
  return json::Any::of(meshPeerConnectionIntentReport(peerReportViewOf(*this), now));
}
json::Any syntheticMeshState::peerConnectionManagerReport(const Time& now) const {
  // This report takes the view by pointer, so the view needs a name that outlives the call.
  const PeerReportMeshView v = peerReportViewOf(*this);
  return json::Any::of(meshPeerConnectionManagerReport(&v, now));
}
json::Any syntheticMeshState::rendezvousLeaseReport(const Time& now,
                                                    const state::Identity& id) const {
  return json::Any::of(meshRendezvousLeaseReport(peerReportViewOf(*this), id, now));
}

HeartbeatMeshState::PeerReports syntheticMeshState::peerReports(const Time& now,
                                                                const state::Identity& id) const {
  // All four reports come from one call over one view, so they describe the same state. The result
  // is local, which lets its parts be moved out below.
  node_agent::PeerReports r = meshPeerReports(peerReportViewOf(*this), id, now);
  return {.recovery = std::move(r.Recovery),
          .intent = std::move(r.ConnectionIntent),
          .manager = std::move(r.ConnectionManager),
          .lease = std::move(r.RendezvousLease)};
}

json::Any syntheticMeshState::routePathDecisionReport(const Time& now) const {
  // The caller passes no identity here, so the report names the one the state was assembled for.
  return json::Any::of(meshRoutePathDecisionReport(*this, NodeIdentity, now));
}

json::Any syntheticMeshState::routeGenerationReport(const Time& now) const {
  // The tracker is handed over as a raw pointer and may be null; it stays owned by the record.
  return json::Any::of(meshRouteGenerationReport(RouteGenerationTracker.get(), Source,
                                                 ConfigVersion, NodeIdentity, now));
}

json::Any syntheticMeshState::routeHealthConfigReport(const Time& now) const {
  return json::Any::of(meshRouteHealthConfigReport(*this, NodeIdentity, now));
}

json::Any syntheticMeshState::routeHealthFeedbackRefreshReport(const Time& now) const {
  return json::Any::of(meshRouteHealthFeedbackRefreshReport(*this, NodeIdentity, now));
}

bool syntheticMeshState::hasServiceChannelRuntime() const {
  // Either half is enough: a node with only an inbox, or only an ingress, counts as having the
  // runtime.
  return VPNFabricIngress != nullptr || VPNFabricInbox != nullptr;
}

json::Any syntheticMeshState::serviceChannelRuntimeReport(const config::Config&,
                                                          const state::Identity& id,
                                                          const Time& now) const {
  return json::Any::of(fabricServiceChannelRuntimeReport(this, id, now));
}

std::optional<json::Any> syntheticMeshState::remoteWorkspaceSinkReport(const Time& now) const {
  if (!RemoteWorkspaceFrameSink) return std::nullopt;
  return json::Any::of(RemoteWorkspaceFrameSink->Report(now));
}

}  // namespace qim::node_agent

/*
 * Builds the outbound session, fabric runtime and service channel reports from the mesh state, the
 * configuration and process figures. The session report is streamed through a json::Writer, while
 * the other two fill maps. Each accepts a null state and then still returns a report made of
 * constants and defaults. The public helpers here reduce candidates and routes to the numbers
 * shown, and transport, ingress and inbox details are taken as snapshots at the time of the call.
 */
#include "internal/node/meshruntime/mesh_runtime_reports.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer allocator's statistics (its runtime library exports them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#endif

#include "internal/agent/telemetry.h"
#include "internal/node/authority/mesh_config_load.h"
#include "internal/node/meshruntime/mesh_ingress_inputs.h"
#include "internal/node/meshruntime/mesh_refresh.h"
#include "internal/node/meshruntime/mesh_state.h"
#include "internal/peers/peer_connection_state.h"
#include "internal/platform/strings.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"
#include "internal/vpngateway/inbox_transport.h"

namespace qim::node_agent {

namespace {

json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }
json::Any flag(bool b) { return json::Any::of(b); }
json::Any number(std::int64_t n) { return json::Any::of(n); }
json::Any time(const Time& t) { return text(t.utc().format_rfc3339()); }

// Call this only after the object writer is gone, since it finishes the document. If finishing
// fails the result is an empty Any, so the caller gets no error to handle.
json::Any written(json::Writer& w) {
  auto out = w.finish();
  if (!out) return json::Any{};
  return json::Any::from_normalized(std::move(*out));
}

// Bytes of heap allocated and still held, and bytes of heap in in-use spans
// (glibc: its arenas, used and free chunks, plus the chunks it mapped
// directly). Under AddressSanitizer or ThreadSanitizer glibc's allocator is
// not the one in use and reports nothing, so the sanitizer's figures stand in.
struct heapFigures {
  std::int64_t allocated = 0;
  std::int64_t inUseSpans = 0;
};
// The allocated figure comes from the caller, which has already read it; only the span figure is
// read here. For example, 1000 bytes of arenas and 200 bytes mapped directly give 1200.
heapFigures readHeapFigures(std::int64_t glibcAllocated) {
  struct mallinfo2 mi = mallinfo2();
  heapFigures h{glibcAllocated, static_cast<std::int64_t>(mi.arena + mi.hblkhd)};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Both figures are replaced together so that they describe the same allocator. A nonzero glibc
  // figure is kept even in a sanitizer build.
  if (h.allocated == 0) {
    h.allocated = static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
    h.inUseSpans = static_cast<std::int64_t>(__sanitizer_get_heap_size());
  }
#endif
  return h;
}

// The prefix keeps two transports apart in one map: "production" gives production_route_pressure
// and production_route_health.
void addTransportSnapshot(json::Object& r, std::string_view prefix,
                          const mesh::forwardTransportSnapshot& s) {
  r[std::string(prefix) + "_route_pressure"] = json::Any::of(s.RoutePressure);
  r[std::string(prefix) + "_route_health"] = json::Any::of(s.RouteHealth);
}

}  // namespace

json::Any meshOutboundSessionReportFromState(const config::Config& cfg,
                                             const syntheticMeshState* state, const Time& now) {
  // A blank mode is reported as "direct", so connectivity_mode, which is omitted when empty, is in
  // fact always written.
  std::string mode(strings::TrimSpace(cfg.MeshConnectivityMode));
  if (mode.empty()) mode = "direct";
  bool usable = cfg.MeshConnectivityMode == "outbound_only";
  std::string status = "ready", listenerStatus, failureReason, loadError;
  bool portConflict = false;
  mesh::PeerConnectionSnapshot peers;
  std::int64_t leases = 0;
  // Without a state the status stays "ready", listener details are omitted as empty, and the lease
  // count is 0.
  if (state) {
    // Derived from the stored listener report together with the serving object, which is only lent
    // here and stays owned by the state.
    const meshListenerReport l =
        currentMeshListenerReport(state->ListenerReport, state->ListenerServing.get());
    listenerStatus = l.Status;
    failureReason = l.FailureReason;
    portConflict = l.PortConflict;
    loadError = state->ConfigLoadError;
    // Only a configuration load error degrades the status; a listener failure alone leaves it
    // "ready". The listener's own failure reason wins, and the general one fills in only when that
    // is blank.
    if (!loadError.empty()) {
      status = "degraded";
      if (strings::TrimSpace(failureReason).empty()) failureReason = "mesh_config_load_failed";
    }
    // Even "listen_failed" counts as usable, in line with inbound_listener_required being false
    // below: the session runs from the node to the control plane and needs no listener.
    usable = usable || l.Status == "listening" || l.Status == "auto_rebound" ||
             l.Status == "listen_failed" || l.OneWayConnectivity;
    // Without a connection tracker the default snapshot declared above is reported.
    if (state->PeerConnections) peers = state->PeerConnections->Snapshot();
    leases = static_cast<std::int64_t>(state->RendezvousLeases.size());
  }

  json::Writer w;
  {
    // The inner block ends this object writer's life before written() finishes the underlying
    // writer; moving the return inside would finish the document while the object is still open.
    json::ObjectWriter o(w);
    // Entries added with field_omitempty vanish when empty or false, so a missing
    // listener_port_conflict means no conflict. The backend URL passes through WithoutUserInfo
    // first, which keeps credentials embedded in it out of the report.
    o.field("schema_version", MeshOutboundSessionReportSchemaVersion)
        .field("status", status)
        .field("direction", "node_to_control_plane")
        .field("transport", "heartbeat_keepalive")
        .field_omitempty("control_plane_url", strings::WithoutUserInfo(cfg.BackendURL))
        .field_omitempty("connectivity_mode", mode)
        .field("inbound_listener_required", false)
        .field("usable_for_inbound_control", usable)
        .field_omitempty("listener_status", listenerStatus)
        .field_omitempty("listener_failure_reason", failureReason)
        .field_omitempty("listener_port_conflict", portConflict)
        .field_omitempty("config_load_error", loadError)
        .field("peer_connection_ready", peers.Ready)
        .field("peer_connection_relay_ready", peers.RelayReady)
        .field("peer_connection_waiting", peers.Waiting)
        .field("rendezvous_lease_count", leases)
        .field("production_forwarding", false)
        .field("service_workload_traffic", false)
        .field("observed_at", now.utc());
  }
  return written(w);
}

// Total equals QUIC plus Rejected, as each candidate lands in exactly one of the two. A node with
// an empty list adds nothing, not even to Nodes.
fabricCandidateTransportStats fabricCandidateTransportPolicyStats(
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& candidates) {
  fabricCandidateTransportStats s;
  for (const auto& [node, list] : candidates) {
    if (!list.empty()) ++s.Nodes;
    s.Total += static_cast<std::int64_t>(list.size());
    for (const auto& c : list) {
      // Trimmed and lowercased before it serves as a key, so rejected "TCP" and " tcp " share one
      // counter.
      std::string label = strings::TrimLower(c.Transport);
      // A blank transport gets a readable key instead of an empty one in the rejection map.
      if (label.empty()) label = "empty";
      if (fabricTransportLabelIsQUIC(label)) {
        ++s.QUIC;
      } else {
        ++s.Rejected;
        ++s.RejectedByTransport[label];
      }
    }
  }
  return s;
}

// Keeps the order primary, warm standby, cold fallback. A primary with a blank route ID means
// there is none and is skipped; the other two groups are taken unfiltered. One primary, two
// standbys and one fallback give four routes.
std::vector<mesh::FabricRoute> flattenFabricRouteSetForReport(const mesh::FabricRouteSet& set) {
  std::vector<mesh::FabricRoute> out;
  if (!strings::TrimSpace(set.Primary.RouteID).empty()) out.push_back(set.Primary);
  out.insert(out.end(), set.WarmStandby.begin(), set.WarmStandby.end());
  out.insert(out.end(), set.ColdFallbacks.begin(), set.ColdFallbacks.end());
  return out;
}

std::int64_t countVPNPacketRoutes(const std::vector<mesh::SyntheticRoute>& routes,
                                  std::string_view clusterID, std::string_view localNodeID) {
  // Read once, so that every route is judged against the same moment. This is the current time and
  // not the report's observed time.
  const Time now = Time::now();
  std::int64_t n = 0;
  for (const auto& r : routes) {
    // Only routes that start at this node in this cluster count; routes merely passing through it
    // do not.
    if (r.ClusterID != clusterID || r.SourceNodeID != localNodeID) continue;
    if (!containsString(r.AllowedChannels, "vpn_packet")) continue;
    // A zero expiry means the route does not expire. One that expires exactly now is already out,
    // because after() is strict.
    if (!r.ExpiresAt.is_zero() && !r.ExpiresAt.after(now)) continue;
    // A route counts only if it leads on to another node; an empty next hop or the node itself
    // offers nowhere to send packets.
    std::string next = vpnruntime::nextHopAfter(r.Hops, localNodeID, r.DestinationNodeID);
    if (!next.empty() && next != localNodeID) ++n;
  }
  return n;
}

json::Object fabricRuntimeReport(const syntheticMeshState* state, const state::Identity& id,
                                 const Time& now) {
  const agent::ProcessFigures figures = agent::ReadProcessFigures();
  json::Object r;
  r["schema_version"] = text(FabricRuntimeReportSchemaVersion);
  r["observed_at"] = time(now);
  r["quic_only"] = flag(true);
  r["transport"] = text("quic");
  // The process's thread count is reported under this key, and at least 1 even when the figure
  // could not be read.
  r["goroutines"] = number(std::max<std::int64_t>(figures.thread_count, 1));
  const heapFigures heap = readHeapFigures(figures.heap_in_use_bytes);
  r["heap_alloc_bytes"] = number(heap.allocated);
  r["heap_inuse_bytes"] = number(heap.inUseSpans);
  r["heap_objects"] = number(0);  // no per-object count in glibc's allocator
  r["gc_count"] = number(0);      // no collector
  // Set to zero up front so that these keys exist even when there is no state or no matching
  // transport; later assignments overwrite them.
  for (const char* key :
       {"peer_candidate_nodes", "peer_candidate_total", "peer_candidate_quic_total",
        "peer_candidate_rejected_total", "route_set_nodes", "route_set_total",
        "route_pressure_active", "route_pressure_max"}) {
    r[key] = number(0);
  }
  r["production_forwarding"] = flag(false);
  r["listener_quic_enabled"] = flag(false);
  r["listener_quic_ready"] = flag(false);
  r["listener_quic_error"] = text("");
  r["http_data_plane_disabled"] = flag(true);
  r["acceptance_soak_ready"] = flag(true);
  r["recommended_next_gate"] = text("30-120m-real-public-nat-lan-relay-soak");
  // Everything below reads the state, so with a null one the defaults above are the whole report.
  if (!state) return r;

  r["production_forwarding"] = flag(state->ProductionForwardingEnabled);
  // Enabled means an address is configured or a server exists, ready means the server exists. An
  // address without a server therefore gives enabled true and ready false, with any stored error
  // text shown beside it.
  r["listener_quic_enabled"] =
      flag(!state->QUICFabricListenAddr.empty() || state->QUICFabricServer != nullptr);
  r["listener_quic_ready"] = flag(state->QUICFabricServer != nullptr);
  r["listener_quic_addr"] = text(state->QUICFabricListenAddr);
  r["listener_quic_cert_sha256"] = text(state->QUICFabricCertSHA256);
  r["listener_quic_error"] = text(state->QUICFabricError);

  const auto stats = fabricCandidateTransportPolicyStats(state->PeerEndpointCandidates);
  r["peer_candidate_nodes"] = number(stats.Nodes);
  r["peer_candidate_total"] = number(stats.Total);
  r["peer_candidate_quic_total"] = number(stats.QUIC);
  r["peer_candidate_rejected_total"] = number(stats.Rejected);
  // The breakdown appears only when something was rejected, so its absence matches a rejected
  // total of 0.
  if (stats.Rejected > 0)
    r["peer_candidate_rejected_by_transport"] = json::Any::of(stats.RejectedByTransport);

  // The route sets are computed afresh from the current candidates and observations for this
  // report, so its cost grows with the number of candidates.
  const auto sets = productionForwardRouteSetsFromCandidates(
      state->PeerEndpointCandidates, state->PeerEndpointObservations, id.ClusterID, id.NodeID);
  std::int64_t routeTotal = 0;
  for (const auto& [node, set] : sets) {
    // Flattening applies the blank-primary rule, so such a placeholder does not raise the total.
    routeTotal += static_cast<std::int64_t>(flattenFabricRouteSetForReport(set).size());
  }
  r["route_set_nodes"] = number(static_cast<std::int64_t>(sets.size()));
  r["route_set_total"] = number(routeTotal);

  // The cast gives null both for a missing transport and for one of another type; the pressure
  // figures then stay at zero and route_health_quarantined is absent.
  if (auto quic = std::dynamic_pointer_cast<mesh::QUICProductionForwardTransport>(
          state->ProductionForwardTransport)) {
    // One snapshot feeds all the entries below, so the totals agree with the details next to them.
    const auto snap = quic->Snapshot();
    addTransportSnapshot(r, "production", snap);
    r["route_health_quarantined"] =
        number(static_cast<std::int64_t>(snap.RouteHealth.Quarantined.size()));
    r["route_pressure_active"] = number(snap.RoutePressure.ActiveTotal);
    r["route_pressure_max"] = number(snap.RoutePressure.MaxActiveTotal);
  }
  if (state->SyntheticForwardTransport) {
    addTransportSnapshot(r, "synthetic", state->SyntheticForwardTransport->Snapshot());
  }
  if (state->VPNFabricQUICTransport) {
    r["quic_sessions"] = json::Any::from_normalized(
        mesh::QUICFabricTransportSnapshotJSON(state->VPNFabricQUICTransport->Snapshot()));
  }
  return r;
}

json::Object fabricServiceChannelRuntimeReport(const syntheticMeshState* state,
                                               const state::Identity& id, const Time& now) {
  json::Object r;
  r["schema_version"] = text(FabricServiceChannelRuntimeReportSchemaVersion);
  r["cluster_id"] = text(id.ClusterID);
  r["node_id"] = text(id.NodeID);
  r["service_class"] = text("vpn_packets");
  r["channel_class"] = text("vpn_packet");
  r["route_manager"] = text("primary_sticky_with_alternate_route_failover");
  r["backend_relay_fallback"] = flag(false);
  r["backend_relay_fallback_position"] = text("disabled_farm_owned_dataplane");
  r["route_authority"] = text("fabric_farm");
  r["application_protocol_agnostic"] = flag(true);
  r["observed_at"] = time(now);
  // The null check comes first, so a missing state gives false and is never dereferenced.
  r["enabled"] = flag(state && state->VPNFabricIngress);
  // Unlike the fabric runtime report, the keys below are absent and not zero when there is no
  // state.
  if (!state) return r;
  r["production_payload_forwarding"] = flag(state->ProductionForwardingEnabled);
  r["route_candidate_total"] = number(countVPNPacketRoutes(state->Routes, id.ClusterID, id.NodeID));
  r["config_source"] = text(state->Source);
  r["config_version"] = text(state->ConfigVersion);
  // The snapshot is taken for this node's cluster ID. A missing "ingress" key goes together with
  // enabled being false.
  if (state->VPNFabricIngress) {
    r["ingress"] = json::Any::of(state->VPNFabricIngress->Snapshot(id.ClusterID));
  }
  if (state->VPNFabricInbox) r["inbox"] = json::Any::of(state->VPNFabricInbox->Snapshot());
  // What downloads received but could not answer at once, and how much of
  // it was lost to the bounds, by cause.
  if (state->VPNPacketDownloadBacklog) {
    // Bound by reference, so nothing is copied. The cause counters are loaded one after another
    // and are not a single consistent picture if drops are being recorded meanwhile.
    const auto& backlog = *state->VPNPacketDownloadBacklog;
    r["download_backlog"] = json::Any::of(json::Object{
        {"dropped", json::Any::of(backlog.dropped())},
        {"expired", json::Any::of(backlog.expired())},
        {"standing_drops", json::Any::of(backlog.drops().standing.load())},
        {"stalled_drops", json::Any::of(backlog.drops().stalled.load())},
        {"full_drops", json::Any::of(backlog.drops().full.load())},
    });
  }
  return r;
}

}  // namespace qim::node_agent

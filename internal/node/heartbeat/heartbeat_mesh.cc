/*
 * Fills the mesh part of a heartbeat: reports go into the request's metadata, and matching
 * capability names are set to true beside them. addMeshSection drives it, taking configuration
 * flags and what the mesh state can offer as its conditions, and calls the two session report
 * builders for the larger objects. All reports of one call share the same `now`, so they carry one
 * observation time. The mesh pointer may be null throughout; some reports then vanish, while
 * others fall back to an empty form.
 */
#include "internal/node/heartbeat/heartbeat_mesh.h"

#include <chrono>
#include <string>
#include <vector>

#include "internal/node/heartbeat/heartbeat_vpn_reports.h"

namespace qim::node_agent {

namespace {

json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }

// Dereferences the map unchecked, so the base heartbeat must already hold Capabilities. Setting a
// name twice is harmless, and a name that does not apply is left out here, not set to false.
void set_capability(client::HeartbeatRequest& req, std::string_view name) {
  (*req.Capabilities)[std::string(name)] = json::Any::of(true);
}

// Needs Metadata to be present in the request already. A second put under the same key replaces
// the first value.
void put(client::HeartbeatRequest& req, std::string_view key, json::Any value) {
  (*req.Metadata)[std::string(key)] = std::move(value);
}

}  // namespace

// Describes the session endpoint with fixed protocol fields and adds live QUIC details only when
// there is a mesh and QUIC is switched on. With a null mesh the report is still valid, just
// without the "quic" entry.
json::Object fabricSessionEndpointReport(const config::Config& cfg,
                                         const HeartbeatMeshState* mesh, const Time& now) {
  json::Object r{
      {"schema_version", text("qim.fabric_session_endpoint_report.v1")},
      {"enabled", json::Any::of(true)},
      {"transport", text("quic")},
      {"auth", text(std::string(FabricSessionTokenPrefix) + "token_with_optional_signed_authority")},
      {"protocol", text("qim.fabric_data_session.v1")},
      {"service_neutral", json::Any::of(true)},
      {"traffic_isolation", text("logical_streams")},
      {"observed_at", json::Any::of(now)},
  };
  if (mesh && cfg.MeshQUICFabricEnabled) {
    const auto q = mesh->quicFabricEndpoint();
    // Here "enabled" tells whether the endpoint is running, not whether it is configured: an
    // endpoint that is configured but not running gives false. The configured address and the
    // effective one are sent side by side so that a difference between them shows.
    r["quic"] = json::Any::of(json::Object{
        {"enabled", json::Any::of(q.running)},
        {"listen_addr", json::Any::of(cfg.MeshQUICFabricListenAddr)},
        {"effective_listen_addr", json::Any::of(q.effective_listen_addr)},
        {"tls_cert_sha256", json::Any::of(q.tls_cert_sha256)},
        {"error", json::Any::of(q.error)},
    });
  }
  return r;
}

// Starts from fields that depend only on the configuration, then overlays what the mesh can
// supply. Each optional snapshot that is absent leaves its key out, except flow pressure, which
// has a fallback.
json::Object vpnFabricSessionTransportReport(const config::Config& cfg, const state::Identity& id,
                                             const HeartbeatMeshState* mesh, const Time& now) {
  json::Object r{
      {"schema_version", text("qim.vpn_fabric_session_transport_report.v1")},
      {"enabled", json::Any::of(true)},
      {"transport", text("fabric_session_binary_frames")},
      {"carriers", json::Any::of(std::vector<std::string>{"quic"})},
      {"packet_payload", text("qim.vpn_packet_batch.fabric.v1")},
      {"gated", json::Any::of(true)},
      {"stream_shards_per_class", json::Any::of(cfg.VPNFabricSessionStreamShards)},
      {"stream_classes", json::Any::of(std::vector<std::string>{"interactive", "bulk"})},
      {"observed_at", json::Any::of(now)},
  };
  std::optional<json::Any> flow;
  if (mesh) {
    if (auto peers = mesh->fabricSessionPeersSnapshot()) r["peer_sessions"] = std::move(*peers);
    if (auto quic = mesh->vpnQUICTransport(QUICCapacityPressureLimit)) {
      r["quic_sessions"] = std::move(quic->snapshot);
      r["quic_capacity_pressure"] = std::move(quic->capacity_pressure);
      r["quic_max_streams_per_conn"] = json::Any::of(quic->max_streams_per_conn);
      // The cast drops any fraction of a second, so 90.5 seconds would be reported as 90.
      r["quic_idle_ttl_seconds"] = json::Any::of(
          std::chrono::duration_cast<std::chrono::seconds>(quic->idle_ttl).count());
    }
    if (auto dial = mesh->dialStatsReport(now)) r["dial_stats"] = std::move(*dial);
    // Stays empty both for a null mesh and for a mesh that has no flow report, so one fallback
    // below serves both cases.
    flow = mesh->flowPressureReport(id.ClusterID);
  }
  // Always present: without an ingress, the report of an empty, nominal
  // scheduler snapshot.
  if (!flow) {
    flow = json::Any::of(
        vpnFabricFlowPressureReport(FabricFlowSchedulerSnapshot{.PressureLevel = "nominal"}));
  }
  r["flow_pressure"] = std::move(*flow);
  return r;
}

// Expects a request that already has its metadata and capability maps. The blocks are independent
// conditions, not alternatives, so one heartbeat can carry several of them. Health is only ever
// changed to "warning" here; no later block resets it.
void addMeshSection(client::HeartbeatRequest& req, const config::Config& cfg,
                    const state::Identity& id, const HeartbeatMeshState* mesh,
                    const std::optional<HeartbeatMeshState::ListenerReport>& listener,
                    const HeartbeatReportHooks::Candidates& candidates, const Time& now,
                    const HeartbeatReportHooks& hooks) {
  put(req, "stage", text("c17z20"));

  if (listener) {
    // The listener is const, so the report is copied before it is stamped. The assignment
    // overwrites any "observed_at" the report already had with this heartbeat's time.
    json::Object copy = listener->report;
    copy["observed_at"] = json::Any::of(now);
    put(req, "mesh_listener_report", json::Any::of(copy));
    set_capability(req, "mesh_listener_diagnostics");
    if (listener->one_way_connectivity) set_capability(req, "mesh_one_way_connectivity");
    // A failed listen matters only to a node that should accept connections: with "listen_failed"
    // the status becomes "warning", but under "outbound_only" it stays as it was.
    if (listener->status == "listen_failed" && cfg.MeshConnectivityMode != "outbound_only") {
      req.HealthStatus = "warning";
    }
  }

  // This flag gates everything in the block, including the session and VPN reports, whatever their
  // own flags say. The candidate, peer cache and service channel sections further down do not
  // depend on it.
  if (cfg.MeshSyntheticRuntimeEnabled) {
    if (mesh) {
      put(req, "mesh_outbound_session_report", mesh->outboundSessionReport(cfg, id, now));
      set_capability(req, "mesh_outbound_control_session");
      set_capability(req, "mesh_reverse_control_channel_contract");
      if (auto access = mesh->accessReport(now)) {
        put(req, "fabric_service_channel_access_report", std::move(*access));
        set_capability(req, "fabric_service_channel_access_telemetry");
      }
    }
    // Either source is enough: the configuration flag announces forwarding even with a null mesh,
    // and a mesh that reports it enabled does so even when the flag is off.
    if (cfg.MeshProductionForwardingEnabled || (mesh && mesh->productionForwardingEnabled())) {
      set_capability(req, "mesh_production_forwarding");
    }
    if (mesh) {
      put(req, "fabric_runtime_report", mesh->fabricRuntimeReport(cfg, id, now));
      set_capability(req, "fabric_runtime_telemetry");
    }
    if (cfg.MeshFabricSessionEnabled) {
      put(req, "fabric_session_endpoint_report",
          json::Any::of(fabricSessionEndpointReport(cfg, mesh, now)));
      set_capability(req, "fabric_data_session_v1");
      // Follows the configuration alone, so it can be announced while the endpoint report has no
      // "quic" entry or shows it as not running.
      if (cfg.MeshQUICFabricEnabled) set_capability(req, "fabric_quic_endpoint");
    }
    if (cfg.VPNFabricSessionTransportEnabled) {
      put(req, "vpn_fabric_session_transport_report",
          json::Any::of(vpnFabricSessionTransportReport(cfg, id, mesh, now)));
      for (std::string_view c : {"vpn_fabric_session_transport", "vpn_packet_batch_binary_frames",
                                 "vpn_fabric_session_stream_shards", "vpn_fabric_flow_pressure"}) {
        set_capability(req, c);
      }
      // With a null mesh, or one that returns no health report, a new observation store made for
      // this node id supplies the report. The metadata key is therefore present whenever the
      // transport is enabled, and both paths use the same limit.
      std::optional<json::Any> health;
      if (mesh) health = mesh->endpointHealthReport(now, EndpointHealthReportLimit);
      if (!health) {
        health = json::Any::of(newVPNFabricEndpointObservationStore({id.NodeID})
                                   ->Report(now, EndpointHealthReportLimit));
      }
      put(req, "vpn_fabric_endpoint_health_report", std::move(*health));
      set_capability(req, "vpn_fabric_endpoint_health_feedback");
    }
    // Checked only while the synthetic runtime is enabled; otherwise a configuration load error
    // leaves the health status unchanged.
    if (mesh && mesh->hasConfigLoadError()) req.HealthStatus = "warning";
  }

  // Candidates alone are not enough, as the hook is what turns them into a report. The hook may be
  // handed a null mesh.
  if (!candidates.empty() && hooks.endpoint_report) {
    put(req, "mesh_endpoint_report", hooks.endpoint_report(mesh, candidates, now, cfg, id));
    set_capability(req, "mesh_dynamic_endpoint_reporting");
  }

  if (mesh && mesh->hasPeerCache()) {
    // One call yields the recovery, intent, manager and lease reports together. Each is moved out
    // below, so `peers` must not be read again after its fields are put.
    HeartbeatMeshState::PeerReports peers = mesh->peerReports(now, id);
    put(req, "mesh_peer_recovery_report", std::move(peers.recovery));
    put(req, "mesh_peer_connection_intent_report", std::move(peers.intent));
    put(req, "mesh_peer_connection_manager_report", std::move(peers.manager));
    set_capability(req, "mesh_peer_cache_endpoint_health_ranking");
    put(req, "mesh_rendezvous_lease_report", std::move(peers.lease));
    put(req, "mesh_route_path_decision_report", mesh->routePathDecisionReport(now));
    put(req, "mesh_route_generation_report", mesh->routeGenerationReport(now));
    put(req, "mesh_route_health_config_report", mesh->routeHealthConfigReport(now));
    put(req, "mesh_route_health_feedback_refresh_report",
        mesh->routeHealthFeedbackRefreshReport(now));
    // These names are announced as a group once the peer cache exists, without looking at what the
    // individual reports contain.
    for (std::string_view c :
         {"mesh_peer_recovery_planning", "mesh_peer_connection_intent_planning",
          "mesh_peer_connection_manager", "mesh_per_peer_endpoint_probe_fallback",
          "mesh_rendezvous_relay_control_contract", "mesh_rendezvous_lease_telemetry",
          "mesh_rendezvous_lease_refresh_contract", "mesh_rendezvous_relay_replacement_contract",
          "mesh_route_path_decision_contract", "mesh_route_generation_tracker",
          "mesh_route_health_config_from_path_decisions",
          "mesh_route_health_feedback_refresh_contract"}) {
      set_capability(req, c);
    }
  }

  // Needs only a mesh with a service channel runtime; neither the synthetic runtime flag nor a
  // peer cache is required.
  if (mesh && mesh->hasServiceChannelRuntime()) {
    put(req, "fabric_service_channel_runtime_report",
        mesh->serviceChannelRuntimeReport(cfg, id, now));
    set_capability(req, "fabric_service_channel_runtime");
    set_capability(req, "fabric_service_channel_route_manager");
  }
}

}  // namespace qim::node_agent

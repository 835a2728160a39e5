#include "internal/node/meshruntime/mesh_warm_peer_probe.h"

#include "internal/node/meshruntime/mesh_route_health.h"

namespace qim::node_agent {

client::MeshLinkObservationRequest meshPeerLinkObservation(
    const mesh::PeerConnectionManagerCycle& cycle, const mesh::PeerConnectionProbeResult& r,
    std::string_view configSource, std::string_view localNodeID) {
  auto of = [](const auto& v) { return json::Any::of(v); };
  auto text = [](std::string_view s) { return json::Any::of(std::string(s)); };
  const mesh::PeerConnectionState& s = r.ConnectionState;
  json::Object meta{
      {"stage", text("c17z20")},
      {"traffic_forwarding", of(false)},
      {"observation_type", text("peer_connection_manager")},
      {"config_source", text(configSource)},
      {"manager_probe_status", of(r.LinkStatus)},
      {"manager_mode", of(cycle.Mode)},
      {"manager_attempted", of(cycle.Attempted)},
      {"manager_succeeded", of(cycle.Succeeded)},
      {"manager_failed", of(cycle.Failed)},
      {"manager_deferred", of(cycle.Deferred)},
      {"manager_rendezvous_required", of(cycle.RendezvousRequiredCount)},
      {"manager_rendezvous_resolved", of(cycle.RendezvousResolvedCount)},
      {"manager_relay_control", of(cycle.RelayControlCount)},
      {"connection_intent_action", of(r.Action)},
      {"connection_intent_reason", of(r.Reason)},
      {"transport_mode", of(r.TransportMode)},
      {"requires_rendezvous", of(r.RequiresRendezvous)},
      {"rendezvous_resolved", of(r.RendezvousResolved)},
      {"direct_candidate", of(r.DirectCandidate)},
      {"relay_candidate", of(r.RelayCandidate)},
      {"rendezvous_lease_id", of(r.RendezvousLeaseID)},
      {"relay_node_id", of(r.RelayNodeID)},
      {"relay_endpoint", of(r.RelayEndpoint)},
      {"connection_state", of(s.State)},
      {"consecutive_successes", of(s.ConsecutiveSuccesses)},
      {"consecutive_failures", of(s.ConsecutiveFailures)},
      {"backoff_until", text(s.BackoffUntil.utc().format_rfc3339())},
      {"service_workload_traffic", of(false)},
      {"persistent_connection_manager", of(true)},
      {"persistent_connection_kind", text("quic_control_health_or_relay_control_health")},
  };
  if (!r.FailureReason.empty()) meta["failure_reason"] = of(r.FailureReason);
  client::MeshLinkObservationRequest req{.SourceNodeID = std::string(localNodeID),
                                         .TargetNodeID = r.NodeID,
                                         .LinkStatus = meshLinkStatusFromPeerProbe(r.LinkStatus),
                                         .LatencyMs = std::nullopt,
                                         .QualityScore = std::nullopt,
                                         .Metadata = std::move(meta)};
  if (r.LinkStatus == "reachable") {
    req.LatencyMs = r.LatencyMs;
    req.QualityScore = syntheticQualityScore(r.LatencyMs);
  }
  return req;
}

Status probeWarmPeerHealth(const Context& ctx, const client::Client& api,
                           const PeerReportMeshView* mesh, const state::Identity& identity) {
  if (!mesh || !mesh->PeerCache || !mesh->PeerConnectionManager) return ok();
  const std::shared_ptr<const mesh::PeerConnectionManagerCycle> last =
      mesh->PeerConnectionManager->ProbeOnce(ctx);
  const mesh::PeerConnectionManagerCycle& cycle = *last;
  if (mesh->StorePlans) mesh->StorePlans(cycle.RecoveryPlan, cycle.IntentPlan);
  for (const mesh::PeerConnectionProbeResult& r : cycle.Results) {
    Status st = api.ReportMeshLink(
        ctx, identity.ClusterID, meshPeerLinkObservation(cycle, r, mesh->Source, identity.NodeID));
    if (!st) return st;
  }
  return ok();
}

}  // namespace qim::node_agent

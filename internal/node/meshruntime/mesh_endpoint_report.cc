/*
 * Fills one flat JSON object in stages: identity and endpoint first, then the peer cache's counts,
 * the connection tracker's figures, and last the plans computed from both. The later stages run
 * only when their source exists, so a reader of the report sees missing keys, not zeros, for an
 * absent cache or tracker. Besides returning the object, the call leaves the two new plans in the
 * state it was given.
 */
#include "internal/node/meshruntime/mesh_endpoint_report.h"

#include "internal/node/meshruntime/mesh_assembly.h"
#include "internal/node/meshruntime/mesh_state.h"
#include "internal/peers/peer_cache.h"
#include "internal/peers/peer_connection_state.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

namespace {

json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }
json::Any number(std::int64_t n) { return json::Any::of(n); }

}  // namespace

json::Object meshEndpointReport(const config::Config& cfg, const state::Identity& id,
                                syntheticMeshState* state, const Time& now,
                                const std::vector<client::PeerEndpointCandidate>& candidates) {
  json::Object r;
  r["schema_version"] = text(MeshEndpointReportSchemaVersion);
  r["cluster_id"] = text(id.ClusterID);
  r["node_id"] = text(id.NodeID);
  // With no candidates a default record stands in, so the address and transport reads below need
  // no test of their own.
  const client::PeerEndpointCandidate first =
      candidates.empty() ? client::PeerEndpointCandidate{} : candidates.front();
  r["peer_endpoint"] = text(first.Address);
  std::string transport(strings::TrimSpace(first.Transport));
  // Each fallback is tried only while the trimmed result is still empty: a transport of "  " with
  // an advertised " tcp " reports "tcp", and two blank values report "quic".
  if (transport.empty()) transport = strings::TrimSpace(cfg.MeshAdvertiseTransport);
  if (transport.empty()) transport = "quic";
  r["transport"] = text(transport);
  r["connectivity_mode"] =
      text(cfg.MeshConnectivityMode.empty() ? "direct" : cfg.MeshConnectivityMode);
  r["nat_type"] = text(cfg.MeshNATType.empty() ? "unknown" : cfg.MeshNATType);
  r["observed_at"] = text(now.utc().format_rfc3339());
  r["endpoint_candidates"] = json::Any::of(candidates);

  // The cache is immutable: read in place, as a copy of every entry per
  // heartbeat would cost more than the report.
  const std::shared_ptr<mesh::PeerCache> peerCache = state ? state->PeerCache : nullptr;
  if (peerCache) {
    // The local shared pointer keeps the cache alive for as long as this reference is used.
    const mesh::PeerCacheSnapshot& cache = peerCache->View();
    r["peer_cache_peers"] = number(cache.PeerCount);
    r["warm_peers"] = number(cache.WarmPeerCount);
    r["recovery_seeds"] = number(cache.RecoverySeedCount);
    r["rendezvous_leases"] = number(cache.RendezvousLeaseCount);
  }
  // Declared outside the branch because the planner below takes it too: without a tracker it gets
  // a default snapshot, and with one it plans from the same figures that were reported.
  mesh::PeerConnectionSnapshot connections;
  if (state && state->PeerConnections) {
    connections = state->PeerConnections->Snapshot();
    r["peer_connection_total"] = number(connections.Total);
    r["peer_connection_ready"] = number(connections.Ready);
    r["peer_connection_relay_ready"] = number(connections.RelayReady);
    r["peer_connection_degraded"] = number(connections.Degraded);
    r["peer_connection_backoff"] = number(connections.Backoff);
    r["peer_connection_waiting_rendezvous"] = number(connections.Waiting);
    r["peer_connection_connecting"] = number(connections.Connecting);
    r["peer_connection_disconnected"] = number(connections.Disconnected);
  }
  if (peerCache) {
    // A cache can only have come from a non-null state, so state is dereferenced here without
    // another test.
    meshPeerPlans plans =
        planMeshPeers(*peerCache, connections, state->RendezvousLeases, cfg.MeshRegion, now);
    // Both plans are dereferenced unchecked, so planMeshPeers must fill both.
    const auto& rp = *plans.Recovery;
    r["peer_recovery_mode"] = text(rp.Mode);
    r["peer_recovery_healthy"] = json::Any::of(rp.Healthy);
    r["peer_recovery_target_ready"] = number(rp.TargetReadyPeers);
    r["peer_recovery_ready"] = number(rp.ReadyPeerCount);
    r["peer_recovery_deficit"] = number(rp.Deficit);
    r["peer_recovery_probe_candidates"] = number(rp.ProbeCandidateCount);
    r["peer_recovery_seed_candidates"] = number(rp.RecoverySeedCandidateCount);
    const auto& ip = *plans.Intent;
    r["peer_connection_intents"] = number(ip.IntentCount);
    r["peer_connection_intent_direct"] = number(ip.DirectCount);
    r["peer_connection_intent_private_lan"] = number(ip.PrivateLANCount);
    r["peer_connection_intent_corp_lan"] = number(ip.CorporateLANCount);
    r["peer_connection_intent_outbound_only"] = number(ip.OutboundOnlyCount);
    r["peer_connection_intent_relay_required"] = number(ip.RelayRequiredCount);
    r["peer_connection_intent_relay_control"] = number(ip.RelayControlCount);
    r["peer_connection_intent_rendezvous_required"] = number(ip.RendezvousRequiredCount);
    r["peer_connection_intent_rendezvous_resolved"] = number(ip.RendezvousResolvedCount);
    r["rendezvous_lease_count"] = number(ip.RendezvousLeaseCount);
    // Handed over only after the last field is read. Without a peer cache this branch is skipped
    // and the state keeps the plans it already had.
    state->LastPeerRecoveryPlan = std::move(plans.Recovery);
    state->LastPeerConnectionIntent = std::move(plans.Intent);
  }
  if (!cfg.MeshRegion.empty()) r["region"] = text(cfg.MeshRegion);
  return r;
}

}  // namespace qim::node_agent

// JSON of the peer records of the cache, the tracker and the plans.
#include "internal/meshproto/record_fields.h"
#include "internal/peers/peer_cache.h"
#include "internal/peers/peer_connection_intent.h"
#include "internal/peers/peer_connection_manager.h"
#include "internal/peers/peer_connection_state.h"
#include "internal/peers/peer_recovery_plan.h"

namespace qim::mesh {

// Turns the peer cache, connection state, recovery plan, intent and probe records into JSON. Each
// record type has one field list, a `fields` template held to that type by its `RecordOf`
// constraint, and one `write_json` overload that hands the writer and the record to
// `detail::writeFields`. The lists only name keys and members; the visitor `v` does the work, with
// a plain call for a key that is always written and `omitempty` for one that may be left out. The
// order of calls in a list is the order of the keys in the output, so moving a line changes the
// JSON.
template <detail::RecordOf<PeerCacheEntry> R, class V>
static void fields(R& r, V& v) {
  v("node_id", r.NodeID);
  v.omitempty("route_ids", r.RouteIDs);
  v.omitempty("endpoint", r.Endpoint);
  // Both counts are written even at 0. An entry that holds nothing but its node id still yields
  // six keys: node_id, endpoint_count, candidate_count, recovery_seed, warm and relay_control.
  v("endpoint_count", r.EndpointCount);
  v("candidate_count", r.CandidateCount);
  v.omitempty("connectivity_modes", r.ConnectivityModes);
  v("recovery_seed", r.RecoverySeed);
  v("warm", r.Warm);
  v.omitempty("warm_reason", r.WarmReason);
  v.omitempty("best_candidate_id", r.BestCandidateID);
  v.omitempty("best_candidate_addr", r.BestCandidateAddr);
  v.omitempty("best_transport", r.BestTransport);
  v.omitempty("best_reachability", r.BestReachability);
  v.omitempty("best_connectivity", r.BestConnectivity);
  v.omitempty("best_nat_type", r.BestNATType);
  v.omitempty("best_region", r.BestRegion);
  v.omitempty("best_policy_tags", r.BestPolicyTags);
  // The score is signed and only 0 drops the key: -5 is written, 0 is not. A reader must take a
  // missing score as 0 and cannot tell it from a peer that was never scored.
  v.omitempty("best_candidate_score", r.BestCandidateScore);
  v.omitempty("best_score_reasons", r.BestScoreReasons);
  v.omitempty("best_peer_cert_sha256", r.BestPeerCertSHA256);
  v.omitempty("endpoint_candidates", r.EndpointCandidates);
  v.omitempty("rendezvous_lease_id", r.RendezvousLeaseID);
  v.omitempty("relay_node_id", r.RelayNodeID);
  v.omitempty("relay_endpoint", r.RelayEndpoint);
  // Unlike the three relay keys above, this one is written when false too, so a reader can test it
  // directly instead of inferring the answer from a missing lease id.
  v("relay_control", r.RelayControl);
}

// No key of the snapshot is ever left out. The counts come from the stored members and are not
// recounted from the entries here, so whoever fills a snapshot must keep the two in step.
template <detail::RecordOf<PeerCacheSnapshot> R, class V>
static void fields(R& r, V& v) {
  v("cluster_id", r.ClusterID);
  v("local_node_id", r.LocalNodeID);
  v("peer_count", r.PeerCount);
  v("warm_peer_count", r.WarmPeerCount);
  v("recovery_seed_count", r.RecoverySeedCount);
  v("rendezvous_lease_count", r.RendezvousLeaseCount);
  v("built_at", r.BuiltAt);
  // Written for an empty cache as well, unlike the lists of the plans and cycles below, which lose
  // their key when empty.
  v("entries", r.Entries);
}

template <detail::RecordOf<PeerConnectionState> R, class V>
static void fields(R& r, V& v) {
  v("node_id", r.NodeID);
  v("state", r.State);
  v("warm", r.Warm);
  v.omitempty("warm_reason", r.WarmReason);
  v.omitempty("endpoint", r.Endpoint);
  v.omitempty("best_candidate_id", r.BestCandidateID);
  v.omitempty("rendezvous_lease_id", r.RendezvousLeaseID);
  v.omitempty("relay_node_id", r.RelayNodeID);
  v.omitempty("relay_endpoint", r.RelayEndpoint);
  v("relay_control", r.RelayControl);
  // Both streak counters are written at 0, so a reset streak shows up as an explicit 0.
  v("consecutive_successes", r.ConsecutiveSuccesses);
  v("consecutive_failures", r.ConsecutiveFailures);
  // A latency of 0 drops the key, which makes it look the same as having no latency at all.
  v.omitempty("last_latency_ms", r.LastLatencyMs);
  v.omitempty("last_failure_reason", r.LastFailureReason);
  // The three times are written unconditionally, so a reader must expect the keys even where the
  // member was never set.
  v("last_transition_at", r.LastTransitionAt);
  v("last_probe_at", r.LastProbeAt);
  v("backoff_until", r.BackoffUntil);
}

template <detail::RecordOf<PeerRecoveryCandidate> R, class V>
static void fields(R& r, V& v) {
  v("node_id", r.NodeID);
  v.omitempty("endpoint", r.Endpoint);
  v("warm", r.Warm);
  v.omitempty("warm_reason", r.WarmReason);
  v("recovery_seed", r.RecoverySeed);
  v.omitempty("best_candidate_id", r.BestCandidateID);
  v.omitempty("best_transport", r.BestTransport);
  v("connection_state", r.ConnectionState);
  // Left out at 0 here, while the connection state record always writes the same key. Code reading
  // both records has to default it to 0 for this one.
  v.omitempty("consecutive_failures", r.ConsecutiveFailures);
  v.omitempty("last_latency_ms", r.LastLatencyMs);
  v("backoff_until", r.BackoffUntil);
  v("reason", r.Reason);
  // Written at 0 as well, so every candidate in the output carries a value to compare by, unlike
  // the entry's best_candidate_score.
  v("priority", r.Priority);
}

template <detail::RecordOf<PeerRecoveryPlan> R, class V>
static void fields(R& r, V& v) {
  v("mode", r.Mode);
  v("healthy", r.Healthy);
  v("target_ready_peers", r.TargetReadyPeers);
  v("ready_peer_count", r.ReadyPeerCount);
  v("degraded_peer_count", r.DegradedPeerCount);
  v("backoff_peer_count", r.BackoffPeerCount);
  v("connectable_peer_count", r.ConnectablePeerCount);
  v("deficit", r.Deficit);
  v("probe_candidate_count", r.ProbeCandidateCount);
  v("recovery_seed_candidate_count", r.RecoverySeedCandidateCount);
  v("generated_at", r.GeneratedAt);
  // With no candidates the key vanishes, but the counts above stay, so a plan that has nothing to
  // do still reports its numbers.
  v.omitempty("candidates", r.Candidates);
}

template <detail::RecordOf<PeerConnectionIntent> R, class V>
static void fields(R& r, V& v) {
  v("node_id", r.NodeID);
  v("action", r.Action);
  v("reason", r.Reason);
  v.omitempty("endpoint", r.Endpoint);
  v("connection_state", r.ConnectionState);
  // Transport, reachability, NAT type, region and policy tags have no "best_" prefix here, though
  // the cache entry writes its own with one. The candidate id and certificate pin below do keep
  // the prefix, so the keys of one record cannot be reused for the other.
  v.omitempty("transport", r.Transport);
  v("transport_mode", r.TransportMode);
  v.omitempty("reachability", r.Reachability);
  v.omitempty("connectivity_mode", r.ConnectivityMode);
  v.omitempty("nat_type", r.NATType);
  v.omitempty("region", r.Region);
  v.omitempty("policy_tags", r.PolicyTags);
  // These four flags are written when false, so a reader can tell a negative answer from output
  // that lacks the key.
  v("requires_rendezvous", r.RequiresRendezvous);
  v("rendezvous_resolved", r.RendezvousResolved);
  v("direct_candidate", r.DirectCandidate);
  v("relay_candidate", r.RelayCandidate);
  v.omitempty("best_candidate_id", r.BestCandidateID);
  v.omitempty("best_peer_cert_sha256", r.BestPeerCertSHA256);
  v.omitempty("rendezvous_lease_id", r.RendezvousLeaseID);
  v.omitempty("relay_node_id", r.RelayNodeID);
  v.omitempty("relay_endpoint", r.RelayEndpoint);
  v("control_plane_only", r.ControlPlaneOnly);
  v("recovery_seed", r.RecoverySeed);
  v("priority", r.Priority);
  v("generated_at", r.GeneratedAt);
}

template <detail::RecordOf<PeerConnectionIntentPlan> R, class V>
static void fields(R& r, V& v) {
  v("mode", r.Mode);
  // All counts are written at 0 and taken from the plan's members, not derived from the intents
  // list, so they remain even when that list is omitted as empty.
  v("intent_count", r.IntentCount);
  v("maintain_count", r.MaintainCount);
  v("probe_count", r.ProbeCount);
  v("recover_count", r.RecoverCount);
  v("direct_count", r.DirectCount);
  v("private_lan_count", r.PrivateLANCount);
  v("corporate_lan_count", r.CorporateLANCount);
  v("outbound_only_count", r.OutboundOnlyCount);
  v("relay_required_count", r.RelayRequiredCount);
  v("relay_control_count", r.RelayControlCount);
  v("rendezvous_required_count", r.RendezvousRequiredCount);
  v("rendezvous_resolved_count", r.RendezvousResolvedCount);
  v("rendezvous_lease_count", r.RendezvousLeaseCount);
  v("generated_at", r.GeneratedAt);
  v.omitempty("intents", r.Intents);
}

template <detail::RecordOf<PeerConnectionCandidateProbeResult> R, class V>
static void fields(R& r, V& v) {
  v.omitempty("candidate_id", r.CandidateID);
  // Always written, even when blank, whereas the peer-level probe result below omits an empty
  // endpoint.
  v("endpoint", r.Endpoint);
  v.omitempty("transport", r.Transport);
  v("link_status", r.LinkStatus);
  v.omitempty("latency_ms", r.LatencyMs);
  v.omitempty("failure_reason", r.FailureReason);
  v("started_at", r.StartedAt);
  v("completed_at", r.CompletedAt);
}

template <detail::RecordOf<PeerConnectionProbeResult> R, class V>
static void fields(R& r, V& v) {
  v("node_id", r.NodeID);
  v("link_status", r.LinkStatus);
  v("action", r.Action);
  v("reason", r.Reason);
  v.omitempty("endpoint", r.Endpoint);
  // The selected id and endpoint are omitted independently of each other and of the endpoint
  // above, so a reader must check each key for itself.
  v.omitempty("selected_candidate_id", r.SelectedCandidateID);
  v.omitempty("selected_endpoint", r.SelectedEndpoint);
  v("connection_state", r.ConnectionState);
  v("transport_mode", r.TransportMode);
  v("requires_rendezvous", r.RequiresRendezvous);
  v("rendezvous_resolved", r.RendezvousResolved);
  v("direct_candidate", r.DirectCandidate);
  v("relay_candidate", r.RelayCandidate);
  v.omitempty("rendezvous_lease_id", r.RendezvousLeaseID);
  v.omitempty("relay_node_id", r.RelayNodeID);
  v.omitempty("relay_endpoint", r.RelayEndpoint);
  // Neither key is tied to the link status: each depends only on its own value. A latency of 0 is
  // dropped on a success too, so success has to be read from link_status and not from the presence
  // of latency_ms.
  v.omitempty("latency_ms", r.LatencyMs);
  v.omitempty("failure_reason", r.FailureReason);
  v.omitempty("candidate_results", r.CandidateResults);
  v("started_at", r.StartedAt);
  v("completed_at", r.CompletedAt);
}

template <detail::RecordOf<PeerConnectionManagerCycle> R, class V>
static void fields(R& r, V& v) {
  v("mode", r.Mode);
  v("started_at", r.StartedAt);
  v("completed_at", r.CompletedAt);
  v("probe_timeout_ms", r.ProbeTimeoutMs);
  v("intent_count", r.IntentCount);
  v("attempted", r.Attempted);
  v("succeeded", r.Succeeded);
  v("failed", r.Failed);
  v("deferred", r.Deferred);
  v("skipped", r.Skipped);
  v("rendezvous_required_count", r.RendezvousRequiredCount);
  v("rendezvous_resolved_count", r.RendezvousResolvedCount);
  v("relay_control_count", r.RelayControlCount);
  // Both plans are written in full with every cycle, whether or not it has results, which makes
  // them the part of the output that grows with the plans' own lists.
  v("recovery_plan", r.RecoveryPlan);
  v("intent_plan", r.IntentPlan);
  v.omitempty("results", r.Results);
}

// These overloads are the way in for other source files, because the field lists are static and
// visible only here. A new record needs both a `fields` list and an overload, and a new member
// appears in the JSON only once it is added to its list.
void write_json(json::Writer& w, const PeerCacheEntry& r) { detail::writeFields(w, r); }
void write_json(json::Writer& w, const PeerCacheSnapshot& r) { detail::writeFields(w, r); }
void write_json(json::Writer& w, const PeerConnectionState& r) { detail::writeFields(w, r); }
void write_json(json::Writer& w, const PeerRecoveryCandidate& r) { detail::writeFields(w, r); }
void write_json(json::Writer& w, const PeerRecoveryPlan& r) { detail::writeFields(w, r); }
void write_json(json::Writer& w, const PeerConnectionIntent& r) { detail::writeFields(w, r); }
void write_json(json::Writer& w, const PeerConnectionIntentPlan& r) { detail::writeFields(w, r); }
void write_json(json::Writer& w, const PeerConnectionCandidateProbeResult& r) {
  detail::writeFields(w, r);
}
void write_json(json::Writer& w, const PeerConnectionProbeResult& r) { detail::writeFields(w, r); }
void write_json(json::Writer& w, const PeerConnectionManagerCycle& r) { detail::writeFields(w, r); }

}  // namespace qim::mesh

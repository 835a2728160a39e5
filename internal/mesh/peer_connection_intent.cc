/*
 * Starts a connection intent plan from a config, taking over the recovery plan's mode and stamping
 * the plan with a time.
 */
#include "internal/mesh/peer_connection_intent.h"

namespace qim::mesh {

PeerConnectionIntentPlan PlanPeerConnectionIntents(const PeerConnectionIntentPlanConfig& config) {
  PeerConnectionIntentPlan plan;
  plan.Mode = config.RecoveryPlan.Mode;
  // normalizedNow swaps a zero time for the current one and converts to UTC, so the plan has a
  // real timestamp even when config.Now was left unset.
  plan.GeneratedAt = normalizedNow(config.Now);
  return plan;
}
PeerTransportClass classifyPeerTransport(const PeerConnectionIntent&, std::string_view) {
  return {.Mode = "unknown"};
}
std::optional<PeerRendezvousLease> rendezvousLeaseForPeer(const std::vector<PeerRendezvousLease>&,
                                                          std::string_view, const Time&) {
  return std::nullopt;
}
void applyRendezvousLease(PeerConnectionIntent&, const PeerRendezvousLease&) {}
bool endpointHasPrivateHost(std::string_view) { return false; }
std::set<std::string> lowerStringSet(const std::vector<std::string>&) { return {}; }
std::string connectionIntentAction(const PeerRecoveryCandidate&) { return "probe"; }

}  // namespace qim::mesh

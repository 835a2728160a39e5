#include "internal/mesh/peer_recovery_plan.h"

namespace qim::mesh {

PeerRecoveryPlan PlanPeerRecovery(const PeerRecoveryPlanConfig& config) {
  PeerRecoveryPlan plan;
  plan.Mode = "steady";
  plan.Healthy = true;
  plan.TargetReadyPeers = config.TargetReadyPeers < 1 ? DefaultStablePeerTarget : config.TargetReadyPeers;
  plan.GeneratedAt = normalizedNow(config.Now);
  return plan;
}
std::int64_t connectablePeerCount(const PeerCacheSnapshot&) { return 0; }
std::int64_t peerRecoveryCandidatePriority(const PeerCacheEntry&, const PeerConnectionState&,
                                           std::string_view) {
  return 0;
}
std::string peerRecoveryCandidateReason(const PeerCacheEntry&, std::string_view, bool) { return {}; }

}  // namespace qim::mesh

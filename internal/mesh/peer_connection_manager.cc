#include "internal/mesh/peer_connection_manager.h"

#include "internal/platform/strings.h"

namespace qim::mesh {

PeerConnectionManager::PeerConnectionManager(PeerConnectionManagerConfig config)
    : cache_(std::move(config.PeerCache)),
      tracker_(std::move(config.Tracker)),
      leases_(std::move(config.RendezvousLeases)),
      quic_(std::move(config.QUICTransport)),
      preferredRegion_(strings::TrimSpace(config.PreferredRegion)),
      probeTimeout_(config.ProbeTimeout > std::chrono::nanoseconds::zero()
                        ? config.ProbeTimeout
                        : std::chrono::nanoseconds(DefaultPeerConnectionProbeTimeout)),
      clock_(config.Now ? std::move(config.Now) : std::function<Time()>(&Time::now)) {}

std::shared_ptr<PeerConnectionManager> NewPeerConnectionManager(PeerConnectionManagerConfig config) {
  return std::make_shared<PeerConnectionManager>(std::move(config));
}

Time PeerConnectionManager::now() const { return normalizedNow(clock_()); }

PeerConnectionManagerCycle PeerConnectionManager::ProbeOnce(const Context&) { return {}; }

PeerConnectionManagerSnapshot PeerConnectionManager::Snapshot() const {
  std::lock_guard lock(mu_);
  return {.LastCycle = lastCycle_};
}

void PeerConnectionManager::UpdatePeerConfig(std::shared_ptr<PeerCache> cache,
                                             std::vector<PeerRendezvousLease> leases) {
  std::lock_guard lock(mu_);
  cache_ = std::move(cache);
  leases_ = std::move(leases);
}

void PeerConnectionManager::UpdateQUICTransport(std::shared_ptr<QUICFabricTransport> transport) {
  std::lock_guard lock(mu_);
  quic_ = std::move(transport);
}

PeerConnectionProbeResult PeerConnectionManager::probeIntent(const Context&,
                                                             const PeerConnectionIntent& intent,
                                                             const PeerCacheEntry&) {
  return {.NodeID = intent.NodeID};
}

std::vector<peerConnectionProbeTarget> peerConnectionProbeTargets(const PeerCacheEntry&,
                                                                  const PeerConnectionIntent&) {
  return {};
}
bool candidateUsableForDirectProbe(const PeerEndpointCandidate&) { return false; }
bool peerConnectionTargetIsQUIC(const peerConnectionProbeTarget&) { return false; }
Status probePeerTarget(const Context&, const std::shared_ptr<QUICFabricTransport>&,
                       const peerConnectionProbeTarget&, std::string_view, std::chrono::nanoseconds) {
  return fail(Error("non_quic_probe_rejected"));
}

}  // namespace qim::mesh

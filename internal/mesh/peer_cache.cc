/*
 * Builds a peer cache whose snapshot starts with just the local identity and a build time, and
 * hands out snapshots without requiring a cache to exist.
 */
#include "internal/mesh/peer_cache.h"

namespace qim::mesh {

std::shared_ptr<PeerCache> NewPeerCache(const PeerCacheConfig& config) {
  PeerCacheSnapshot snap;
  snap.ClusterID = config.Local.ClusterID;
  snap.LocalNodeID = config.Local.NodeID;
  // A zero Now means the caller gave no time, so the current time is used; both cases are stored
  // in UTC.
  snap.BuiltAt = (config.Now.is_zero() ? Time::now() : config.Now).utc();
  return std::make_shared<PeerCache>(std::move(snap));
}

// A null cache yields a default snapshot, so callers need no check of their own.
PeerCacheSnapshot SnapshotOf(const PeerCache* cache) {
  return cache ? cache->Snapshot() : PeerCacheSnapshot{};
}

void mergeStrings(std::vector<std::string>&, const std::vector<std::string>&) {}
std::vector<std::string> mergeStrings(const std::vector<std::string>& a,
                                      const std::vector<std::string>&) {
  return a;
}
bool leaseUsableForPeerCache(const PeerRendezvousLease&, std::string_view, const Time&) {
  return false;
}
bool shouldUseRendezvousEndpoint(const PeerCacheEntry&) { return false; }
std::string rendezvousLeasePeerCertSHA256(const PeerRendezvousLease&) { return {}; }
std::int64_t warmPeerPriority(const peerCacheBuildEntry&) { return 0; }
std::string warmPeerReason(const peerCacheBuildEntry&) { return "scoped_peer"; }

}  // namespace qim::mesh

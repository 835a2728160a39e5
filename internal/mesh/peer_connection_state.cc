/*
 * Supplies the connection states that the manager attaches to its probe results, along with the
 * time helper shared by the planning code. Each recording method answers with a state built from
 * the node ID and the state name belonging to that event, such as ready after a direct success or
 * degraded after a failure.
 */
#include "internal/mesh/peer_connection_state.h"

namespace qim::mesh {

// Treats a zero time as "not given" and replaces it with the current time; any other value keeps
// its instant and is just converted to UTC.
Time normalizedNow(const Time& now) { return (now.is_zero() ? Time::now() : now).utc(); }

std::chrono::nanoseconds peerConnectionBackoffDuration(std::int64_t) { return {}; }

bool PeerConnectionTracker::ShouldProbe(std::string_view, const Time&) { return true; }
PeerConnectionState PeerConnectionTracker::BeginProbe(const PeerCacheEntry& entry, const Time&) {
  return PeerConnectionState{.NodeID = entry.NodeID, .State = std::string(PeerStateConnecting)};
}
PeerConnectionState PeerConnectionTracker::RecordSuccessForPeer(const PeerCacheEntry& entry,
                                                                std::int64_t, const Time&) {
  return PeerConnectionState{.NodeID = entry.NodeID, .State = std::string(PeerStateReady)};
}
PeerConnectionState PeerConnectionTracker::RecordRelayReady(const PeerCacheEntry& entry,
                                                            std::int64_t, const Time&) {
  return PeerConnectionState{.NodeID = entry.NodeID, .State = std::string(PeerStateRelayReady)};
}
PeerConnectionState PeerConnectionTracker::RecordFailure(std::string_view nodeID, std::string_view,
                                                         const Time&) {
  return PeerConnectionState{.NodeID = std::string(nodeID), .State = std::string(PeerStateDegraded)};
}
// The manager uses this for a missing endpoint as well as a missing rendezvous, so the waiting
// state covers both; the reason text tells them apart in the probe result.
PeerConnectionState PeerConnectionTracker::RecordDeferred(const PeerCacheEntry& entry,
                                                          std::string_view, const Time&) {
  return PeerConnectionState{.NodeID = entry.NodeID,
                             .State = std::string(PeerStateWaitingRendezvous)};
}
std::optional<PeerConnectionState> PeerConnectionTracker::Lookup(std::string_view) {
  return std::nullopt;
}
PeerConnectionSnapshot PeerConnectionTracker::Snapshot() {
  PeerConnectionSnapshot s;
  // Each of the seven states gets a key with count 0, so a reader finds an entry even for a state
  // no peer is in.
  for (auto st : {PeerStateDisconnected, PeerStateConnecting, PeerStateReady, PeerStateRelayReady,
                  PeerStateDegraded, PeerStateBackoff, PeerStateWaitingRendezvous})
    s.StateCounts[std::string(st)] = 0;
  return s;
}

std::shared_ptr<PeerConnectionTracker> NewPeerConnectionTracker(const PeerCacheSnapshot&,
                                                                const Time&) {
  return std::make_shared<PeerConnectionTracker>();
}

// A null tracker gives a default snapshot that has not been through the key filling in Snapshot(),
// so do not count on the state keys being there.
PeerConnectionSnapshot SnapshotOf(PeerConnectionTracker* tracker) {
  return tracker ? tracker->Snapshot() : PeerConnectionSnapshot{};
}

}  // namespace qim::mesh

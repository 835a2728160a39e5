// The peer recovery plan: whether the node has enough working peer
// connections, and which peers to maintain, re-check or recover next.
//
// A node aims to keep TargetReadyPeers peers ready (3 by default). When that
// many are ready the plan is "steady" and lists only the ready peers;
// otherwise it is "recovery" and lists, by priority, up to
// MaxProbeCandidates peers (6 by default) that are not in an active backoff.
//
//   PeerRecoveryPlan plan = PlanPeerRecovery({.PeerCache = cacheSnap,
//                                             .Connections = tracker->Snapshot(),
//                                             .TargetReadyPeers = 3,
//                                             .MaxProbeCandidates = 6, .Now = now});
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/peers/peer_cache.h"
#include "internal/peers/peer_connection_state.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

inline constexpr std::int64_t DefaultStablePeerTarget = 3;
inline constexpr std::int64_t DefaultRecoveryProbeLimit = 6;

// The input of PlanPeerRecovery.
struct PeerRecoveryPlanConfig {
  PeerCacheSnapshot PeerCache = {};
  PeerConnectionSnapshot Connections = {};
  std::int64_t TargetReadyPeers = 0;    // below 1: DefaultStablePeerTarget
  std::int64_t MaxProbeCandidates = 0;  // below 1: DefaultRecoveryProbeLimit
  Time Now = {};                        // zero: now; used in UTC
};

// One peer to work on.
struct PeerRecoveryCandidate {
  std::string NodeID = {};               // "node_id"
  std::string Endpoint = {};             // "endpoint", omitted when empty; trimmed
  bool Warm = false;                     // "warm"
  std::string WarmReason = {};           // "warm_reason", omitted when empty
  bool RecoverySeed = false;             // "recovery_seed"
  std::string BestCandidateID = {};      // "best_candidate_id", omitted when empty
  std::string BestTransport = {};        // "best_transport", omitted when empty
  std::string ConnectionState = {};      // "connection_state"; "disconnected" without a state
  std::int64_t ConsecutiveFailures = 0;  // "consecutive_failures", omitted when 0
  std::int64_t LastLatencyMs = 0;        // "last_latency_ms", omitted when 0
  Time BackoffUntil = {};                // "backoff_until", always written
  // "reason": "maintain_ready", "recover_degraded", "recover_warm",
  // "recover_seed" or "recover_peer".
  std::string Reason = {};
  std::int64_t Priority = 0;  // "priority", never below 0

  bool operator==(const PeerRecoveryCandidate&) const = default;
};

struct PeerRecoveryPlan {
  std::string Mode = {};                        // "mode": "steady" or "recovery"
  bool Healthy = false;                         // "healthy"
  std::int64_t TargetReadyPeers = 0;            // "target_ready_peers": limited to connectable
  std::int64_t ReadyPeerCount = 0;              // "ready_peer_count"
  std::int64_t DegradedPeerCount = 0;           // "degraded_peer_count"
  std::int64_t BackoffPeerCount = 0;            // "backoff_peer_count"
  std::int64_t ConnectablePeerCount = 0;        // "connectable_peer_count"
  std::int64_t Deficit = 0;                     // "deficit": never below 0
  std::int64_t ProbeCandidateCount = 0;         // "probe_candidate_count"
  std::int64_t RecoverySeedCandidateCount = 0;  // "recovery_seed_candidate_count"
  Time GeneratedAt = {};                        // "generated_at"
  std::vector<PeerRecoveryCandidate> Candidates = {};  // "candidates", omitted when empty

  bool operator==(const PeerRecoveryPlan&) const = default;
};

void write_json(json::Writer& w, const PeerRecoveryCandidate& r);
void write_json(json::Writer& w, const PeerRecoveryPlan& r);

// Cannot fail.
PeerRecoveryPlan PlanPeerRecovery(const PeerRecoveryPlanConfig& config);
// The same plan over borrowed inputs, so a cycle plans over the immutable
// cache without copying it.
PeerRecoveryPlan PlanPeerRecovery(const PeerCacheSnapshot& cache,
                                  const PeerConnectionSnapshot& connections,
                                  std::int64_t targetReadyPeers, std::int64_t maxProbeCandidates,
                                  const Time& now);
// The same plan over a built cache: the peers with a state are ranked and the
// peers without one are taken from the front of the cache's own ranking, so
// the plan reads no other peer; the states find their entries by the cache's
// node id index.
PeerRecoveryPlan PlanPeerRecovery(const PeerCache& cache, const PeerConnectionSnapshot& connections,
                                  std::int64_t targetReadyPeers, std::int64_t maxProbeCandidates,
                                  const Time& now);
// The same over the tracker's states alone (PeerConnectionTracker::States):
// all a plan reads of a snapshot.
PeerRecoveryPlan PlanPeerRecovery(const PeerCache& cache,
                                  const std::vector<PeerConnectionState>& connections,
                                  std::int64_t targetReadyPeers, std::int64_t maxProbeCandidates,
                                  const Time& now);
// The same plan written over `plan`, whose texts and list keep their storage.
void PlanPeerRecovery(const PeerCache& cache, const std::vector<PeerConnectionState>& connections,
                      std::int64_t targetReadyPeers, std::int64_t maxProbeCandidates,
                      const Time& now, PeerRecoveryPlan& plan);

// Entries whose trimmed node id and trimmed endpoint are both not blank.
std::int64_t connectablePeerCount(const PeerCacheSnapshot& snapshot);

// The candidate's priority (warmth, warm reason, seed, candidate id and
// score, state, reason, latency); never below 0.
std::int64_t peerRecoveryCandidatePriority(const PeerCacheEntry& entry,
                                           const PeerConnectionState& state,
                                           std::string_view reason);

// The reason for a peer in `state` ("" when the peer is left out: in steady
// mode every peer that is not ready).
std::string peerRecoveryCandidateReason(const PeerCacheEntry& entry, std::string_view state,
                                        bool steady);

}  // namespace qim::mesh

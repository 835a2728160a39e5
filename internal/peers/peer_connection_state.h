// The peer connection state tracker: one small state machine per peer,
// driven by the probe cycle, with consecutive success and failure counts,
// the last latency and a backoff that grows linearly with failures.
//
//   auto tracker = NewPeerConnectionTracker(cache->Snapshot(), Time::now());
//   if (tracker->ShouldProbe(id, now)) {
//     tracker->BeginProbe(entry, now);
//     ... dial ...
//     tracker->RecordSuccessForPeer(entry, latencyMs, Time::now());  // or RecordFailure
//   }
//
// States: "disconnected", "connecting", "ready", "relay_ready", "degraded",
// "backoff", "waiting_rendezvous". Failures 1 and 2 give "degraded"; the 3rd
// and later give "backoff" for (n - 2) × 5 s, at most 60 s. A refusal for
// capacity is no failure: "degraded", with a backoff of its own.
//
// The tracker holds at most kMaxPeerConnectionStates states: a new peer
// beyond that replaces the state touched longest ago (latest transition or
// probe; ties: the smaller node id), so peers named by configurations over
// time cannot grow it without bound.
//
// Every operation applies normalizedNow to its time and returns a copy.
//
// Thread-safety: every operation takes the tracker's mutex for its whole run;
// it is never held across a network call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/peers/peer_cache.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

inline constexpr std::chrono::seconds peerConnectionBackoffBase{5};
inline constexpr std::chrono::seconds peerConnectionBackoffMax{60};
inline constexpr std::size_t kMaxPeerConnectionStates = 4096;

// The seven states.
inline constexpr std::string_view PeerStateDisconnected = "disconnected";
inline constexpr std::string_view PeerStateConnecting = "connecting";
inline constexpr std::string_view PeerStateReady = "ready";
inline constexpr std::string_view PeerStateRelayReady = "relay_ready";
inline constexpr std::string_view PeerStateDegraded = "degraded";
inline constexpr std::string_view PeerStateBackoff = "backoff";
inline constexpr std::string_view PeerStateWaitingRendezvous = "waiting_rendezvous";

// `now`, or the current wall-clock time when `now` is the zero time; in UTC.
Time normalizedNow(const Time& now);

// One peer's connection state.
struct PeerConnectionState {
  std::string NodeID = {};                // "node_id"
  std::string State = {};                 // "state"
  bool Warm = false;                      // "warm"
  std::string WarmReason = {};            // "warm_reason", omitted when empty
  std::string Endpoint = {};              // "endpoint", omitted when empty
  std::string BestCandidateID = {};       // "best_candidate_id", omitted when empty
  std::string RendezvousLeaseID = {};     // "rendezvous_lease_id", omitted when empty
  std::string RelayNodeID = {};           // "relay_node_id", omitted when empty
  std::string RelayEndpoint = {};         // "relay_endpoint", omitted when empty
  bool RelayControl = false;              // "relay_control"
  std::int64_t ConsecutiveSuccesses = 0;  // "consecutive_successes"
  std::int64_t ConsecutiveFailures = 0;   // "consecutive_failures"
  std::int64_t LastLatencyMs = 0;         // "last_latency_ms", omitted when 0
  std::string LastFailureReason = {};     // "last_failure_reason", omitted when empty
  Time LastTransitionAt = {};             // "last_transition_at", always written
  Time LastProbeAt = {};                  // "last_probe_at", always written
  Time BackoffUntil = {};                 // "backoff_until", always written; zero: none

  bool operator==(const PeerConnectionState&) const = default;
};

void write_json(json::Writer& w, const PeerConnectionState& r);

// A copy of the whole tracker (never serialised).
struct PeerConnectionSnapshot {
  std::int64_t Total = 0;
  std::int64_t Ready = 0;
  std::int64_t RelayReady = 0;
  std::int64_t Degraded = 0;
  std::int64_t Backoff = 0;
  std::int64_t Waiting = 0;
  std::int64_t Connecting = 0;
  std::int64_t Disconnected = 0;
  // The seven states always present (0 when none); empty only for an absent tracker.
  std::map<std::string, std::int64_t> StateCounts = {};
  std::vector<PeerConnectionState> Entries = {};  // by node id byte-wise ascending
  Time LastTransitionAt = {};                     // latest among the entries; zero when none
};

// What the tracker's updates copy of a peer into its state, as views: the
// fields of a cache entry they read, so a caller with the values at hand
// need not build an entry.
struct PeerConnectionSubject {
  std::string_view NodeID = {};
  bool Warm = false;
  std::string_view WarmReason = {};
  std::string_view Endpoint = {};
  std::string_view BestCandidateID = {};
  std::string_view RendezvousLeaseID = {};
  std::string_view RelayNodeID = {};
  std::string_view RelayEndpoint = {};
  bool RelayControl = false;
};
// The subject of `entry` (views into it).
PeerConnectionSubject peerConnectionSubject(const PeerCacheEntry& entry);

// (n - 2) × 5 s for n consecutive failures from 3, at most 60 s; 0 below 3.
std::chrono::nanoseconds peerConnectionBackoffDuration(std::int64_t consecutiveFailures);

class PeerConnectionTracker {
 public:
  PeerConnectionTracker() = default;
  PeerConnectionTracker(const PeerConnectionTracker&) = delete;
  PeerConnectionTracker& operator=(const PeerConnectionTracker&) = delete;

  // False while the peer's BackoffUntil is after now: in "backoff", or
  // "degraded" after a refusal for capacity.
  bool ShouldProbe(std::string_view nodeID, const Time& now);
  // "connecting" unless "ready" or "degraded"; LastProbeAt now.
  PeerConnectionState BeginProbe(const PeerCacheEntry& entry, const Time& now);
  // BeginProbe for a caller that does not look at the state: no copy made.
  void MarkProbing(const PeerConnectionSubject& peer, const Time& now);
  // "ready" under 500 ms, else "degraded"; clears failures and backoff.
  PeerConnectionState RecordSuccessForPeer(const PeerCacheEntry& entry, std::int64_t latencyMs,
                                           const Time& now);
  PeerConnectionState RecordSuccessForPeer(const PeerConnectionSubject& peer,
                                           std::int64_t latencyMs, const Time& now);
  // As RecordSuccessForPeer, but "relay_ready" whatever the latency.
  PeerConnectionState RecordRelayReady(const PeerCacheEntry& entry, std::int64_t latencyMs,
                                       const Time& now);
  PeerConnectionState RecordRelayReady(const PeerConnectionSubject& peer, std::int64_t latencyMs,
                                       const Time& now);
  // "degraded" for the 1st and 2nd failure in a row, then "backoff".
  PeerConnectionState RecordFailure(std::string_view nodeID, std::string_view reason,
                                    const Time& now);
  // "waiting_rendezvous"; keeps the counts, clears LastProbeAt and the backoff.
  PeerConnectionState RecordDeferred(const PeerCacheEntry& entry, std::string_view reason,
                                     const Time& now);
  PeerConnectionState RecordDeferred(const PeerConnectionSubject& peer, std::string_view reason,
                                     const Time& now);
  // The peer answered but refused the probe for capacity: it is up and
  // busy, so no failure is counted. "degraded"; the counts and latency kept;
  // LastFailureReason the reason; BackoffUntil now plus 5 s doubling with
  // each refusal in a row up to 60 s, jittered (the next success, failure
  // or deferral starts the doubling over).
  void RecordCapacityRefused(const PeerConnectionSubject& peer, std::string_view reason,
                             const Time& now, PeerConnectionState& out);
  // The peer's state when it has one.
  std::optional<PeerConnectionState> Lookup(std::string_view nodeID);

  // The same updates and look-up, copying the state into `out` rather than
  // returning a new copy, so a caller that keeps states assigns into their
  // storage. Lookup's form leaves `out` alone and returns false without a state.
  void RecordSuccessForPeer(const PeerConnectionSubject& peer, std::int64_t latencyMs,
                            const Time& now, PeerConnectionState& out);
  void RecordRelayReady(const PeerConnectionSubject& peer, std::int64_t latencyMs, const Time& now,
                        PeerConnectionState& out);
  void RecordFailure(std::string_view nodeID, std::string_view reason, const Time& now,
                     PeerConnectionState& out);
  void RecordDeferred(const PeerConnectionSubject& peer, std::string_view reason, const Time& now,
                      PeerConnectionState& out);
  bool Lookup(std::string_view nodeID, PeerConnectionState& out);
  PeerConnectionSnapshot Snapshot();
  // The same, written over `out`: its states keep their texts' storage and
  // its counts their keys, so a caller that snapshots again and again (a
  // heartbeat's reports) reuses them.
  void Snapshot(PeerConnectionSnapshot& out);
  // A copy of the states alone (Snapshot's Entries, without its counts), by
  // node id byte-wise ascending: what a plan reads.
  std::vector<PeerConnectionState> States();
  // The same, written over `out`, whose states keep their texts' storage.
  void States(std::vector<PeerConnectionState>& out);

 private:
  friend std::shared_ptr<PeerConnectionTracker> NewPeerConnectionTracker(
      const PeerCacheSnapshot& snapshot, const Time& now);

  struct Slot {
    PeerConnectionState state;
    Time touched;  // latest of the transition and probe times, for eviction
    std::int64_t capacityRefusals = 0;  // in a row, for the capacity backoff
  };
  // Looked up by any string view without making a key string.
  struct idHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Slot& stateFor(const PeerConnectionSubject& peer, const Time& now);
  // The peer's slot, made when missing; `made` tells which.
  Slot& slotFor(std::string_view nodeID, const Time& now, bool* made = nullptr);
  // BeginProbe's change; the caller holds mu_.
  PeerConnectionState& beginProbe(const PeerConnectionSubject& peer, const Time& now);
  void evictOldest();
  void recordSuccess(const PeerConnectionSubject& peer, std::int64_t latencyMs, const Time& now,
                     bool relay, PeerConnectionState& out);

  std::mutex mu_;
  std::unordered_map<std::string, Slot, idHash, std::equal_to<>> states_;
};

// A tracker with one "disconnected" state for every warm entry with a node id.
std::shared_ptr<PeerConnectionTracker> NewPeerConnectionTracker(const PeerCacheSnapshot& snapshot,
                                                                const Time& now);

// The snapshot of `tracker`; a zero snapshot with empty StateCounts for an
// absent tracker.
PeerConnectionSnapshot SnapshotOf(PeerConnectionTracker* tracker);

}  // namespace qim::mesh

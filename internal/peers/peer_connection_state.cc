/*
 * Keeps one record per node id in a hash map and turns probe outcomes into a state, run counts and
 * a time before which ShouldProbe answers false. An update fetches or makes the peer's slot, edits
 * it in place, refreshes its eviction time and copies the state out before the lock is released.
 * slotFor, stateFor, evictOldest and beginProbe expect the caller to hold mu_, while recordSuccess
 * takes it itself; the mutex is not recursive, so a method holding it must not call one that
 * locks. No order of calls is enforced: an outcome for an unknown peer makes its slot. Snapshots
 * are counted from a copy, so the mutex is not held while counting.
 */
#include "internal/peers/peer_connection_state.h"

#include <algorithm>

#include "internal/platform/backoff.h"

namespace qim::mesh {
namespace {

// The first latency that counts as degraded: a direct success at 499 ms gives "ready", one at 500
// ms "degraded".
constexpr std::int64_t kDegradedLatencyMs = 500;

// "Change the state to S": the transition time moves only on a real change.
void changeState(PeerConnectionState& s, std::string_view to, const Time& now) {
  if (s.State == to) return;
  s.State.assign(to);
  s.LastTransitionAt = now;
}

// Guards against callers whose times run backwards: a transition recorded at a later time than
// this probe still decides the slot's age.
Time latest(const Time& a, const Time& b) { return a < b ? b : a; }

}  // namespace

Time normalizedNow(const Time& now) { return (now.is_zero() ? Time::now() : now).utc(); }

// Dividing the two durations gives a plain step count, 60 s / 5 s = 12. So 3 failures give 1 step
// or 5 s, 13 give 11 steps or 55 s, and 14 reach the cap of 60 s. The cap is tested before the
// multiplication, so even a count of INT64_MAX cannot overflow.
std::chrono::nanoseconds peerConnectionBackoffDuration(std::int64_t consecutiveFailures) {
  if (consecutiveFailures < 3) return std::chrono::nanoseconds(0);
  const std::int64_t steps = consecutiveFailures - 2;
  const std::int64_t maxSteps = peerConnectionBackoffMax / peerConnectionBackoffBase;
  if (steps >= maxSteps) return peerConnectionBackoffMax;
  return peerConnectionBackoffBase * steps;
}

// The text fields are views, so the result must be used while the entry lives and its strings are
// unchanged. The callers here pass it straight into a call that copies the texts.
PeerConnectionSubject peerConnectionSubject(const PeerCacheEntry& entry) {
  return {.NodeID = entry.NodeID,
          .Warm = entry.Warm,
          .WarmReason = entry.WarmReason,
          .Endpoint = entry.Endpoint,
          .BestCandidateID = entry.BestCandidateID,
          .RendezvousLeaseID = entry.RendezvousLeaseID,
          .RelayNodeID = entry.RelayNodeID,
          .RelayEndpoint = entry.RelayEndpoint,
          .RelayControl = entry.RelayControl};
}

// The caller holds mu_, and the reference is good only while it does, since a later eviction may
// erase the slot. A new slot has an empty State, which the caller must set before unlocking.
PeerConnectionTracker::Slot& PeerConnectionTracker::slotFor(std::string_view nodeID,
                                                            const Time& now, bool* made) {
  if (made) *made = false;
  auto it = states_.find(nodeID);
  if (it != states_.end()) return it->second;
  // Evicting before inserting keeps the size at the limit (4096 to 4095 and back to 4096) and
  // means the new slot cannot be the one chosen.
  if (states_.size() >= kMaxPeerConnectionStates) evictOldest();
  Slot& slot = states_.try_emplace(std::string(nodeID)).first->second;
  slot.state.NodeID = std::string(nodeID);
  // Gives the slot an age at once, since a zero time would make it the first to be evicted.
  slot.touched = now;
  if (made) *made = true;
  return slot;
}

// Overwrites the descriptive fields on every call, so an empty value in the subject clears what
// was stored. The counts, latency, failure reason and times of a known peer are left to the
// caller.
PeerConnectionTracker::Slot& PeerConnectionTracker::stateFor(const PeerConnectionSubject& peer,
                                                             const Time& now) {
  bool made = false;
  Slot& slot = slotFor(peer.NodeID, now, &made);
  PeerConnectionState& s = slot.state;
  if (made) {
    s.State = std::string(PeerStateDisconnected);
    // Set together with the first state, so that a later change to "connecting" at the same time
    // still leaves a valid transition time.
    s.LastTransitionAt = now;
  }
  // Assigned in place: a known peer's texts reuse their storage.
  s.Warm = peer.Warm;
  s.WarmReason.assign(peer.WarmReason);
  s.Endpoint.assign(peer.Endpoint);
  s.BestCandidateID.assign(peer.BestCandidateID);
  s.RendezvousLeaseID.assign(peer.RendezvousLeaseID);
  s.RelayNodeID.assign(peer.RelayNodeID);
  s.RelayEndpoint.assign(peer.RelayEndpoint);
  s.RelayControl = peer.RelayControl;
  return slot;
}

// A scan over the whole map, run only when a new peer arrives at a full tracker. The tie on node
// id makes the choice independent of the hash order.
void PeerConnectionTracker::evictOldest() {
  auto oldest = states_.end();
  for (auto it = states_.begin(); it != states_.end(); ++it) {
    // The test against end() must come first: it takes the first element and keeps the later tests
    // from dereferencing end().
    if (oldest == states_.end() || it->second.touched < oldest->second.touched ||
        (it->second.touched == oldest->second.touched && it->first < oldest->first)) {
      oldest = it;
    }
  }
  if (oldest != states_.end()) states_.erase(oldest);
}

bool PeerConnectionTracker::ShouldProbe(std::string_view nodeID, const Time& now) {
  const Time t = normalizedNow(now);
  std::lock_guard lock(mu_);
  auto it = states_.find(nodeID);
  // An unknown peer may be probed at once, and asking does not make a slot for it.
  if (it == states_.end()) return true;
  const PeerConnectionState& s = it->second.state;
  // The comparison is strict, so a probe is allowed at exactly BackoffUntil. Expiry changes
  // nothing stored: the state stays "backoff" until the next update.
  return !(!s.BackoffUntil.is_zero() && s.BackoffUntil.after(t));
}

PeerConnectionState& PeerConnectionTracker::beginProbe(const PeerConnectionSubject& peer,
                                                       const Time& now) {
  const Time t = normalizedNow(now);
  Slot& slot = stateFor(peer, t);
  PeerConnectionState& s = slot.state;
  // A peer that is "ready" or "degraded" keeps that state during a routine probe. The other
  // states, "relay_ready" among them, go to "connecting", which moves their transition time. The
  // failure count and BackoffUntil stay, so a 4th failure after an expired backoff gives 10 s
  // rather than starting over.
  if (s.State != PeerStateReady && s.State != PeerStateDegraded) {
    changeState(s, PeerStateConnecting, t);
  }
  s.LastProbeAt = t;
  slot.touched = latest(s.LastTransitionAt, s.LastProbeAt);
  return s;
}

PeerConnectionState PeerConnectionTracker::BeginProbe(const PeerCacheEntry& entry,
                                                      const Time& now) {
  std::lock_guard lock(mu_);
  // The returned copy is made from the reference before the lock guard is destroyed, so no other
  // thread can change the state midway.
  return beginProbe(peerConnectionSubject(entry), now);
}

void PeerConnectionTracker::MarkProbing(const PeerConnectionSubject& peer, const Time& now) {
  std::lock_guard lock(mu_);
  beginProbe(peer, now);
}

// Shared by the direct and relay forms, and takes mu_ itself. A second success in the same state
// moves LastProbeAt but not LastTransitionAt, which keeps telling since when the peer has been in
// that state.
void PeerConnectionTracker::recordSuccess(const PeerConnectionSubject& peer, std::int64_t latencyMs,
                                          const Time& now, bool relay, PeerConnectionState& out) {
  const Time t = normalizedNow(now);
  std::lock_guard lock(mu_);
  Slot& slot = stateFor(peer, t);
  // Ends the run of refusals, so the next refusal for capacity starts again from the shortest
  // backoff.
  slot.capacityRefusals = 0;
  PeerConnectionState& s = slot.state;
  ++s.ConsecutiveSuccesses;
  s.ConsecutiveFailures = 0;
  s.LastLatencyMs = latencyMs;
  s.LastFailureReason.clear();
  s.LastProbeAt = t;
  s.BackoffUntil = Time();
  if (relay) {
    changeState(s, PeerStateRelayReady, t);
  } else {
    changeState(s, latencyMs < kDegradedLatencyMs ? PeerStateReady : PeerStateDegraded, t);
  }
  slot.touched = latest(s.LastTransitionAt, s.LastProbeAt);
  out = s;
}

PeerConnectionState PeerConnectionTracker::RecordSuccessForPeer(const PeerCacheEntry& entry,
                                                                std::int64_t latencyMs,
                                                                const Time& now) {
  return RecordSuccessForPeer(peerConnectionSubject(entry), latencyMs, now);
}

PeerConnectionState PeerConnectionTracker::RecordSuccessForPeer(const PeerConnectionSubject& peer,
                                                                std::int64_t latencyMs,
                                                                const Time& now) {
  PeerConnectionState out;
  recordSuccess(peer, latencyMs, now, false, out);
  return out;
}

void PeerConnectionTracker::RecordSuccessForPeer(const PeerConnectionSubject& peer,
                                                 std::int64_t latencyMs, const Time& now,
                                                 PeerConnectionState& out) {
  recordSuccess(peer, latencyMs, now, false, out);
}

PeerConnectionState PeerConnectionTracker::RecordRelayReady(const PeerCacheEntry& entry,
                                                            std::int64_t latencyMs,
                                                            const Time& now) {
  return RecordRelayReady(peerConnectionSubject(entry), latencyMs, now);
}

PeerConnectionState PeerConnectionTracker::RecordRelayReady(const PeerConnectionSubject& peer,
                                                            std::int64_t latencyMs,
                                                            const Time& now) {
  PeerConnectionState out;
  recordSuccess(peer, latencyMs, now, true, out);
  return out;
}

void PeerConnectionTracker::RecordRelayReady(const PeerConnectionSubject& peer,
                                             std::int64_t latencyMs, const Time& now,
                                             PeerConnectionState& out) {
  recordSuccess(peer, latencyMs, now, true, out);
}

PeerConnectionState PeerConnectionTracker::RecordFailure(std::string_view nodeID,
                                                         std::string_view reason, const Time& now) {
  PeerConnectionState out;
  RecordFailure(nodeID, reason, now, out);
  return out;
}

// Knows the peer only by its id, so it goes through slotFor and leaves the endpoint, relay and
// warm fields as they were; for a new peer they stay empty or false. A new slot's empty State
// differs from both outcomes, so changeState also sets its transition time.
void PeerConnectionTracker::RecordFailure(std::string_view nodeID, std::string_view reason,
                                          const Time& now, PeerConnectionState& out) {
  const Time t = normalizedNow(now);
  std::lock_guard lock(mu_);
  Slot& slot = slotFor(nodeID, t);
  slot.capacityRefusals = 0;
  PeerConnectionState& s = slot.state;
  // Stops at the largest value, as signed overflow would be undefined behaviour.
  if (s.ConsecutiveFailures < INT64_MAX) ++s.ConsecutiveFailures;
  const std::int64_t n = s.ConsecutiveFailures;
  s.ConsecutiveSuccesses = 0;
  s.LastFailureReason.assign(reason);
  s.LastProbeAt = t;
  // The 3rd failure in a row at time t backs off until t + 5 s, the 5th until t + 15 s. Failures 1
  // and 2 do not touch BackoffUntil.
  if (n >= 3) {
    s.BackoffUntil = t + peerConnectionBackoffDuration(n);
    changeState(s, PeerStateBackoff, t);
  } else {
    changeState(s, PeerStateDegraded, t);
  }
  slot.touched = latest(s.LastTransitionAt, s.LastProbeAt);
  out = s;
}

PeerConnectionState PeerConnectionTracker::RecordDeferred(const PeerCacheEntry& entry,
                                                          std::string_view reason,
                                                          const Time& now) {
  return RecordDeferred(peerConnectionSubject(entry), reason, now);
}

PeerConnectionState PeerConnectionTracker::RecordDeferred(const PeerConnectionSubject& peer,
                                                          std::string_view reason,
                                                          const Time& now) {
  PeerConnectionState out;
  RecordDeferred(peer, reason, now, out);
  return out;
}

void PeerConnectionTracker::RecordDeferred(const PeerConnectionSubject& peer,
                                           std::string_view reason, const Time& now,
                                           PeerConnectionState& out) {
  const Time t = normalizedNow(now);
  std::lock_guard lock(mu_);
  Slot& slot = stateFor(peer, t);
  slot.capacityRefusals = 0;
  PeerConnectionState& s = slot.state;
  // Bypasses changeState on purpose of effect: a repeated deferral also moves LastTransitionAt,
  // which then tells the latest deferral rather than the first.
  s.State.assign(PeerStateWaitingRendezvous);
  s.LastTransitionAt = t;
  s.LastFailureReason.assign(reason);
  s.LastProbeAt = Time();
  s.BackoffUntil = Time();
  // LastProbeAt has just been cleared, so the transition time t alone gives the slot's age.
  slot.touched = t;
  out = s;
}

// ConsecutiveFailures is not touched, so two failures, a refusal and another failure still reach
// the 3rd failure and "backoff". beginProbe does not reset capacityRefusals either, so the run
// survives the probe started between two refusals.
void PeerConnectionTracker::RecordCapacityRefused(const PeerConnectionSubject& peer,
                                                  std::string_view reason, const Time& now,
                                                  PeerConnectionState& out) {
  const Time t = normalizedNow(now);
  std::lock_guard lock(mu_);
  Slot& slot = stateFor(peer, t);
  PeerConnectionState& s = slot.state;
  s.LastFailureReason.assign(reason);
  s.LastProbeAt = t;
  // Uses the number of earlier refusals, 0 for the first, so the count must be raised only
  // afterwards.
  s.BackoffUntil =
      t + jitteredBackoff(peerConnectionBackoffBase, peerConnectionBackoffMax, slot.capacityRefusals);
  if (slot.capacityRefusals < INT64_MAX) ++slot.capacityRefusals;
  changeState(s, PeerStateDegraded, t);
  slot.touched = latest(s.LastTransitionAt, s.LastProbeAt);
  out = s;
}

// Reading does not refresh the slot's age, so looking a peer up does not protect it from eviction.
bool PeerConnectionTracker::Lookup(std::string_view nodeID, PeerConnectionState& out) {
  std::lock_guard lock(mu_);
  auto it = states_.find(nodeID);
  if (it == states_.end()) return false;
  out = it->second.state;
  return true;
}

std::optional<PeerConnectionState> PeerConnectionTracker::Lookup(std::string_view nodeID) {
  std::lock_guard lock(mu_);
  auto it = states_.find(nodeID);
  if (it == states_.end()) return std::nullopt;
  return it->second.state;
}

std::vector<PeerConnectionState> PeerConnectionTracker::States() {
  std::vector<PeerConnectionState> out;
  States(out);
  return out;
}

void PeerConnectionTracker::States(std::vector<PeerConnectionState>& out) {
  // Held until the copying ends, because the pointers collected below point into the map's slots.
  std::lock_guard lock(mu_);
  // Sorted as pointers, so each state is copied once and never moved.
  std::vector<const PeerConnectionState*> order;
  order.reserve(states_.size());
  for (const auto& [id, slot] : states_) order.push_back(&slot.state);
  std::sort(order.begin(), order.end(),
            [](const PeerConnectionState* a, const PeerConnectionState* b) {
              return a->NodeID < b->NodeID;
            });
  // Resizing rather than clearing keeps the existing elements, whose strings the assignments below
  // can reuse.
  out.resize(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) out[i] = *order[i];
}

PeerConnectionSnapshot PeerConnectionTracker::Snapshot() {
  PeerConnectionSnapshot snap;
  Snapshot(snap);
  return snap;
}

void PeerConnectionTracker::Snapshot(PeerConnectionSnapshot& out) {
  // The order is tied to the counts[0] to counts[6] assignments at the end of the method; changing
  // one without the other would put counts under the wrong fields.
  static constexpr std::string_view kStates[] = {
      PeerStateDisconnected,     PeerStateConnecting, PeerStateReady,
      PeerStateRelayReady,       PeerStateDegraded,   PeerStateBackoff,
      PeerStateWaitingRendezvous};
  constexpr std::size_t kCount = std::size(kStates);
  // Gives kCount for a state outside the list, which the loops below use as the mark for unknown.
  auto indexOf = [](std::string_view state) {
    return static_cast<std::size_t>(std::find(std::begin(kStates), std::end(kStates), state) -
                                    std::begin(kStates));
  };
  // Locks and unlocks by itself, so the rest works on the copy and the counts match Entries even
  // if the tracker changes meanwhile. With two "ready" entries and one "degraded", counts[2] is 2,
  // counts[4] is 1 and Total is 3.
  States(out.Entries);
  // Counted by position: the map's nodes of the seven states are kept from
  // the last snapshot and only their counts set.
  std::int64_t counts[kCount] = {};
  bool unknown = false;
  // Reset first, since `out` may hold the time of an earlier snapshot and latest would keep it.
  out.LastTransitionAt = Time();
  for (const PeerConnectionState& s : out.Entries) {
    const std::size_t i = indexOf(s.State);
    if (i < kCount) {
      ++counts[i];
    } else {
      unknown = true;
    }
    out.LastTransitionAt = latest(out.LastTransitionAt, s.LastTransitionAt);
  }
  bool present[kCount] = {};
  for (auto it = out.StateCounts.begin(); it != out.StateCounts.end();) {
    const std::size_t i = indexOf(it->first);
    if (i == kCount) {
      // Drops keys outside the seven left from an earlier use of `out`. This must come before the
      // unknown states are counted below, which increments and so relies on starting from 0.
      it = out.StateCounts.erase(it);
      continue;
    }
    it->second = counts[i];
    present[i] = true;
    ++it;
  }
  // Adds whichever of the seven keys are not there yet, which is all of them for a fresh snapshot.
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!present[i]) out.StateCounts.emplace(std::string(kStates[i]), counts[i]);
  }
  if (unknown) {
    for (const PeerConnectionState& s : out.Entries) {
      if (indexOf(s.State) == kCount) ++out.StateCounts[s.State];
    }
  }
  out.Total = static_cast<std::int64_t>(out.Entries.size());
  out.Disconnected = counts[0];
  out.Connecting = counts[1];
  out.Ready = counts[2];
  out.RelayReady = counts[3];
  out.Degraded = counts[4];
  out.Backoff = counts[5];
  out.Waiting = counts[6];
}

std::shared_ptr<PeerConnectionTracker> NewPeerConnectionTracker(const PeerCacheSnapshot& snapshot,
                                                                const Time& now) {
  const Time t = normalizedNow(now);
  auto tracker = std::make_shared<PeerConnectionTracker>();
  // slotFor expects mu_ to be held. The guard is declared after the tracker, so it unlocks before
  // the local pointer goes.
  std::lock_guard lock(tracker->mu_);
  for (const PeerCacheEntry& e : snapshot.Entries) {
    if (!e.Warm || e.NodeID.empty()) continue;
    // A repeated node id reuses its slot and the later entry wins. Beyond 4096 warm peers each new
    // one evicts another; all have the same age t, so the smallest node id present goes.
    auto& slot = tracker->slotFor(e.NodeID, t);
    PeerConnectionState& s = slot.state;
    s.State = std::string(PeerStateDisconnected);
    s.Warm = true;
    s.WarmReason = e.WarmReason;
    s.Endpoint = e.Endpoint;
    // The lease and relay fields are not taken from the entry here; they stay at their defaults
    // until an update that goes through stateFor fills them.
    s.BestCandidateID = e.BestCandidateID;
    s.LastTransitionAt = t;
  }
  return tracker;
}

PeerConnectionSnapshot SnapshotOf(PeerConnectionTracker* tracker) {
  return tracker ? tracker->Snapshot() : PeerConnectionSnapshot{};
}

}  // namespace qim::mesh

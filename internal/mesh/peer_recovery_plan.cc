/*
 * Ranks cached peers by how useful it is to connect to or keep them, and turns one cache snapshot
 * and one connection snapshot into a bounded list of candidates. Planning joins the tracked states
 * to the cache by node id, counts the ready peers against a target, and so settles on steady or
 * recovery mode. That mode decides which peers get a reason, the reason feeds the priority, and
 * the best priorities fill the plan. Map keys, picks and reasons are views or pointers into the
 * snapshots, so both must stay unchanged until the plan has copied its strings.
 */
#include "internal/mesh/peer_recovery_plan.h"

#include <algorithm>
#include <unordered_map>

#include "internal/platform/strings.h"

namespace qim::mesh {
namespace {

using strings::TrimSpace;

// Counting, scoring and the choice of reason share this test, so a state added here counts toward
// the target and is kept in steady mode too.
bool readyState(std::string_view s) { return s == PeerStateReady || s == PeerStateRelayReady; }

std::int64_t warmReasonPoints(std::string_view reason) {
  if (reason == "route_adjacent") return 500;
  if (reason == "recovery_seed") return 350;
  if (reason == "endpoint_candidate") return 200;
  if (reason == "peer_endpoint") return 100;
  return 0;
}

std::int64_t statePoints(std::string_view state) {
  if (readyState(state)) return 600;
  if (state == PeerStateDegraded) return 350;
  if (state == PeerStateConnecting) return 200;
  if (state == PeerStateDisconnected) return 100;
  return 0;
}

// These strings must match what candidateReason returns; recover_peer has no row and adds 0. A
// ready peer that is not warm gets 600 + 500 = 1100 from state and reason, while a warm
// disconnected one gets 1000 + 100 + 150 = 1250 and ranks higher.
std::int64_t reasonPoints(std::string_view reason) {
  if (reason == "maintain_ready") return 500;
  if (reason == "recover_degraded") return 300;
  if (reason == "recover_seed") return 250;
  if (reason == "recover_warm") return 150;
  return 0;
}

// Floor division, as "divided by 10, rounded down" asks for negatives too.
std::int64_t floorDiv10(std::int64_t v) { return v >= 0 ? v / 10 : -((-(v + 1)) / 10) - 1; }

}  // namespace

// Counts entries rather than distinct ids, so an id cached twice with an endpoint counts twice.
std::int64_t connectablePeerCount(const PeerCacheSnapshot& snapshot) {
  std::int64_t n = 0;
  for (const PeerCacheEntry& e : snapshot.Entries) {
    if (!TrimSpace(e.NodeID).empty() && !TrimSpace(e.Endpoint).empty()) ++n;
  }
  return n;
}

// Adds up independent bonuses and subtracts a tenth of the latency. A warm, route_adjacent peer
// that is ready, kept as maintain_ready and measured at 25 ms scores 1000 + 500 + 600 + 500 - 2 =
// 2598, if it has no seed flag or best candidate.
std::int64_t peerRecoveryCandidatePriority(const PeerCacheEntry& entry,
                                           const PeerConnectionState& state,
                                           std::string_view reason) {
  // Scores and latencies come from outside; sum wide and clamp.
  __int128 p = 0;
  if (entry.Warm) p += 1000;
  p += warmReasonPoints(entry.WarmReason);
  if (entry.RecoverySeed) p += 250;
  if (!entry.BestCandidateID.empty()) p += 150;
  p += entry.BestCandidateScore / 10;  // rounded toward zero
  p += statePoints(state.State.empty() ? PeerStateDisconnected : std::string_view(state.State));
  p += reasonPoints(reason);
  if (state.LastLatencyMs > 0) p -= floorDiv10(state.LastLatencyMs);
  // A very large latency or a negative score can outweigh the bonuses; such a peer stays in the
  // list at priority 0.
  if (p < 0) return 0;
  if (p > INT64_MAX) return INT64_MAX;
  return static_cast<std::int64_t>(p);
}

namespace {

// The reason as a view of a literal, so choosing it allocates nothing; empty
// when the peer is left out.
std::string_view candidateReason(const PeerCacheEntry& entry, std::string_view state, bool steady) {
  // Ready is tested before steady, so ready peers remain candidates in both modes and steady mode
  // drops the rest. Warm is tested before the seed flag: a peer with both gets recover_warm.
  if (readyState(state)) return "maintain_ready";
  if (steady) return {};
  if (state == PeerStateDegraded) return "recover_degraded";
  if (entry.Warm) return "recover_warm";
  if (entry.RecoverySeed) return "recover_seed";
  return "recover_peer";
}

// A peer's state and the cache entry of the same id (the last one wins).
struct StateSlot {
  // Set as soon as the slot is created, so a slot found in the map has a state; entry stays null
  // when the cache lacks that id.
  const PeerConnectionState* state = nullptr;
  const PeerCacheEntry* entry = nullptr;
};

}  // namespace

std::string peerRecoveryCandidateReason(const PeerCacheEntry& entry, std::string_view state,
                                        bool steady) {
  return std::string(candidateReason(entry, state, steady));
}

PeerRecoveryPlan PlanPeerRecovery(const PeerRecoveryPlanConfig& config) {
  return PlanPeerRecovery(config.PeerCache, config.Connections, config.TargetReadyPeers,
                          config.MaxProbeCandidates, config.Now);
}

PeerRecoveryPlan PlanPeerRecovery(const PeerCacheSnapshot& cache,
                                  const PeerConnectionSnapshot& connections,
                                  std::int64_t targetReadyPeers, std::int64_t maxProbeCandidates,
                                  const Time& planTime) {
  const Time now = normalizedNow(planTime);
  const std::int64_t connectable = connectablePeerCount(cache);

  std::int64_t target = targetReadyPeers < 1 ? DefaultStablePeerTarget : targetReadyPeers;
  // The target cannot exceed what the cache can reach: asking for 5 with 3 connectable peers gives
  // 3, and an empty cache gives 0, which counts as steady.
  target = std::min(target, connectable);
  std::int64_t cap = maxProbeCandidates < 1 ? DefaultRecoveryProbeLimit : maxProbeCandidates;
  // The probe limit must leave room for the whole target: a limit of 2 with a target of 3 becomes
  // 3.
  cap = std::max(cap, target);

  // The tracker holds few states and the cache may hold many peers: index the
  // states and walk the cache, so a plan costs no allocation per cached peer.
  std::unordered_map<std::string_view, StateSlot> states;
  states.reserve(connections.Entries.size());
  for (const PeerConnectionState& s : connections.Entries) {
    if (TrimSpace(s.NodeID).empty()) continue;
    // Trimming only detects blank ids. The key is the id as stored, so ids that differ in spaces
    // are different peers, and a repeated id keeps its last state.
    states[s.NodeID].state = &s;
  }
  if (!states.empty()) {
    for (const PeerCacheEntry& e : cache.Entries) {
      if (TrimSpace(e.NodeID).empty()) continue;
      if (auto it = states.find(e.NodeID); it != states.end()) it->second.entry = &e;
    }
  }

  PeerRecoveryPlan plan;
  for (const auto& [id, slot] : states) {
    // A connection counts toward the target only if its peer is cached with an endpoint, the same
    // condition that makes an entry connectable.
    if (!slot.entry || TrimSpace(slot.entry->Endpoint).empty()) continue;
    const std::string& st = slot.state->State;
    if (readyState(st)) ++plan.ReadyPeerCount;
    if (st == PeerStateDegraded) ++plan.DegradedPeerCount;
    if (st == PeerStateBackoff) ++plan.BackoffPeerCount;
  }

  // With target 3, one ready peer leaves a deficit of 2 and means recovery; five give -2, which is
  // steady with deficit 0.
  const std::int64_t difference = target - plan.ReadyPeerCount;
  const bool steady = difference <= 0;
  plan.Mode = steady ? "steady" : "recovery";
  plan.Healthy = steady;
  plan.Deficit = std::max<std::int64_t>(difference, 0);
  if (steady) cap = target;

  struct Pick {
    std::int64_t priority;
    std::size_t order;  // position in the snapshot, so the selection is stable
    const PeerCacheEntry* entry;
    const PeerConnectionState* state;
    std::string_view stateText;
    std::string_view reason;
  };
  static const PeerConnectionState none{};
  std::vector<Pick> picks;
  picks.reserve(cache.Entries.size());
  for (std::size_t i = 0; i < cache.Entries.size(); ++i) {
    const PeerCacheEntry& e = cache.Entries[i];
    if (TrimSpace(e.NodeID).empty() || TrimSpace(e.Endpoint).empty()) continue;
    auto it = states.find(e.NodeID);
    const PeerConnectionState& s = it == states.end() ? none : *it->second.state;
    const std::string_view state =
        s.State.empty() ? PeerStateDisconnected : std::string_view(s.State);
    // A peer whose backoff ends exactly now is eligible again.
    if (state == PeerStateBackoff && s.BackoffUntil.after(now)) continue;
    const std::string_view reason = candidateReason(e, state, steady);
    if (reason.empty()) continue;
    picks.push_back({peerRecoveryCandidatePriority(e, s, reason), i, &e, &s, state, reason});
  }
  // Priority descending, node id ascending, then snapshot order: the first
  // `cap` of the stable order, without sorting the rest.
  auto before = [](const Pick& a, const Pick& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.entry->NodeID != b.entry->NodeID) return a.entry->NodeID < b.entry->NodeID;
    // partial_sort does not preserve the order of equal elements, so entries with the same
    // priority and id need this last comparison.
    return a.order < b.order;
  };
  const std::size_t keep =
      std::min(picks.size(), static_cast<std::size_t>(std::max<std::int64_t>(cap, 0)));
  std::partial_sort(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(keep), picks.end(),
                    before);
  plan.Candidates.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const Pick& p = picks[i];
    const PeerCacheEntry& e = *p.entry;
    // From here on the plan owns its strings. The endpoint is stored trimmed, the node id as
    // cached.
    plan.Candidates.push_back({
        .NodeID = e.NodeID,
        .Endpoint = std::string(TrimSpace(e.Endpoint)),
        .Warm = e.Warm,
        .WarmReason = e.WarmReason,
        .RecoverySeed = e.RecoverySeed,
        .BestCandidateID = e.BestCandidateID,
        .BestTransport = e.BestTransport,
        .ConnectionState = std::string(p.stateText),
        .ConsecutiveFailures = p.state->ConsecutiveFailures,
        .LastLatencyMs = p.state->LastLatencyMs,
        .BackoffUntil = p.state->BackoffUntil,
        .Reason = std::string(p.reason),
        .Priority = p.priority,
    });
    // Counts seeds among the selected candidates, not among all cached peers.
    if (e.RecoverySeed) ++plan.RecoverySeedCandidateCount;
  }
  plan.ProbeCandidateCount = static_cast<std::int64_t>(plan.Candidates.size());
  plan.TargetReadyPeers = target;
  plan.ConnectablePeerCount = connectable;
  plan.GeneratedAt = now;
  return plan;
}

}  // namespace qim::mesh

#include "internal/peers/peer_recovery_plan.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "internal/platform/strings.h"

namespace qim::mesh {
namespace {

using strings::TrimSpace;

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

std::int64_t connectablePeerCount(const PeerCacheSnapshot& snapshot) {
  std::int64_t n = 0;
  for (const PeerCacheEntry& e : snapshot.Entries) {
    if (!TrimSpace(e.NodeID).empty() && !TrimSpace(e.Endpoint).empty()) ++n;
  }
  return n;
}

namespace {

// The entry's share of the priority: at most 1,900 beside a tenth of the
// score, so it fits 64 bits whatever the score.
std::int64_t entryPoints(const PeerCacheEntry& entry) {
  std::int64_t p = 0;
  if (entry.Warm) p += 1000;
  p += warmReasonPoints(entry.WarmReason);
  if (entry.RecoverySeed) p += 250;
  if (!entry.BestCandidateID.empty()) p += 150;
  p += entry.BestCandidateScore / 10;  // rounded toward zero
  return p;
}

// The state's and the reason's share; a tenth of a latency from outside at
// most, so it fits 64 bits.
std::int64_t stateShare(const PeerConnectionState& state, std::string_view reason) {
  std::int64_t p =
      statePoints(state.State.empty() ? PeerStateDisconnected : std::string_view(state.State));
  p += reasonPoints(reason);
  if (state.LastLatencyMs > 0) p -= floorDiv10(state.LastLatencyMs);
  return p;
}

// Summed wide and clamped to [0, INT64_MAX].
std::int64_t priorityOf(std::int64_t entryShare, std::int64_t share) {
  const __int128 p = static_cast<__int128>(entryShare) + share;
  if (p < 0) return 0;
  if (p > INT64_MAX) return INT64_MAX;
  return static_cast<std::int64_t>(p);
}

std::int64_t priorityFrom(std::int64_t entryShare, const PeerConnectionState& state,
                          std::string_view reason) {
  return priorityOf(entryShare, stateShare(state, reason));
}

}  // namespace

std::int64_t peerRecoveryCandidatePriority(const PeerCacheEntry& entry,
                                           const PeerConnectionState& state,
                                           std::string_view reason) {
  return priorityFrom(entryPoints(entry), state, reason);
}

namespace {

// The reason as a view of a literal, so choosing it allocates nothing; empty
// when the peer is left out.
std::string_view candidateReason(bool warm, bool recoverySeed, std::string_view state,
                                 bool steady) {
  if (readyState(state)) return "maintain_ready";
  if (steady) return {};
  if (state == PeerStateDegraded) return "recover_degraded";
  if (warm) return "recover_warm";
  if (recoverySeed) return "recover_seed";
  return "recover_peer";
}

// The priority of a peer without a state in recovery mode.
std::int64_t statelessPriority(std::int64_t entryShare, bool warm, bool recoverySeed) {
  static const PeerConnectionState none{};
  return priorityOf(entryShare, stateShare(none, candidateReason(warm, recoverySeed,
                                                                 PeerStateDisconnected, false)));
}

}  // namespace

PeerPlanRow peerPlanRow(const PeerCacheEntry& entry) {
  const std::int64_t points = entryPoints(entry);
  return {.EntryPoints = points,
          .StatelessPriority = statelessPriority(points, entry.Warm, entry.RecoverySeed),
          .Connectable = !TrimSpace(entry.NodeID).empty() && !TrimSpace(entry.Endpoint).empty(),
          .Warm = entry.Warm,
          .RecoverySeed = entry.RecoverySeed};
}

namespace {

// A peer's state and the cache entry of the same id (the last one wins).
struct StateSlot {
  const PeerConnectionState* state = nullptr;
  const PeerCacheEntry* entry = nullptr;
};

struct Pick {
  std::int64_t priority;
  std::size_t order;  // position in the snapshot, so the selection is stable
  const PeerConnectionState* state;
  std::string_view stateText;
  std::string_view reason;
};

// Ready, degraded and backoff states of connectable peers.
struct StateCounts {
  std::int64_t ready = 0, degraded = 0, backoff = 0;
  void add(std::string_view st) {
    if (readyState(st)) ++ready;
    if (st == PeerStateDegraded) ++degraded;
    if (st == PeerStateBackoff) ++backoff;
  }
};

// The best `keep` picks offered, in a bounded heap whose front is the worst
// kept, so the other peers are neither stored nor sorted; `before` orders two
// picks, best first.
template <class Before>
class TopPicks {
 public:
  TopPicks(std::size_t keep, const Before& before) : keep_(keep), before_(before) {
    kept_.reserve(keep);
  }
  void offer(const Pick& pick) {
    if (kept_.size() < keep_) {
      kept_.push_back(pick);
      std::push_heap(kept_.begin(), kept_.end(), before_);
    } else if (keep_ > 0 && before_(pick, kept_.front())) {
      std::pop_heap(kept_.begin(), kept_.end(), before_);
      kept_.back() = pick;
      std::push_heap(kept_.begin(), kept_.end(), before_);
    }
  }
  // Best first.
  std::vector<Pick> take() && {
    std::sort_heap(kept_.begin(), kept_.end(), before_);
    return std::move(kept_);
  }

 private:
  std::size_t keep_;
  const Before& before_;
  std::vector<Pick> kept_;
};

const PeerConnectionState kNoState{};

// The pick of a connectable peer in state `s`; none for a peer left out.
std::optional<Pick> statePick(const PeerPlanRow& row, std::size_t at, const PeerConnectionState& s,
                              bool steady, const Time& now) {
  const std::string_view state =
      s.State.empty() ? PeerStateDisconnected : std::string_view(s.State);
  // In backoff, or degraded after a refusal for capacity, until its time.
  if (!s.BackoffUntil.is_zero() && s.BackoffUntil.after(now)) return std::nullopt;
  const std::string_view reason = candidateReason(row.Warm, row.RecoverySeed, state, steady);
  if (reason.empty()) return std::nullopt;
  return Pick{priorityFrom(row.EntryPoints, s, reason), at, &s, state, reason};
}

// The plan over `entries`, given the counts of connectable peers and their
// states, written over `plan` (every field; texts assigned, so a plan
// written over keeps its storage). `select(steady, keep)` returns the first
// `keep` picks, best first.
template <class Select>
void planWith(PeerRecoveryPlan& plan, const std::vector<PeerCacheEntry>& entries,
              std::int64_t connectable, const StateCounts& counts, std::int64_t targetReadyPeers,
              std::int64_t maxProbeCandidates, const Time& now, Select&& select) {
  std::int64_t target = targetReadyPeers < 1 ? DefaultStablePeerTarget : targetReadyPeers;
  target = std::min(target, connectable);
  std::int64_t cap = maxProbeCandidates < 1 ? DefaultRecoveryProbeLimit : maxProbeCandidates;
  cap = std::max(cap, target);

  plan.ReadyPeerCount = counts.ready;
  plan.DegradedPeerCount = counts.degraded;
  plan.BackoffPeerCount = counts.backoff;
  const std::int64_t difference = target - plan.ReadyPeerCount;
  const bool steady = difference <= 0;
  plan.Mode.assign(steady ? "steady" : "recovery");
  plan.Healthy = steady;
  plan.Deficit = std::max<std::int64_t>(difference, 0);
  if (steady) cap = target;

  const std::size_t keep =
      std::min(entries.size(), static_cast<std::size_t>(std::max<std::int64_t>(cap, 0)));
  const std::vector<Pick> kept = select(steady, keep);

  plan.RecoverySeedCandidateCount = 0;
  plan.Candidates.resize(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Pick& p = kept[i];
    const PeerCacheEntry& e = entries[p.order];
    PeerRecoveryCandidate& c = plan.Candidates[i];
    c.NodeID.assign(e.NodeID);
    c.Endpoint.assign(TrimSpace(e.Endpoint));
    c.Warm = e.Warm;
    c.WarmReason.assign(e.WarmReason);
    c.RecoverySeed = e.RecoverySeed;
    c.BestCandidateID.assign(e.BestCandidateID);
    c.BestTransport.assign(e.BestTransport);
    c.ConnectionState.assign(p.stateText);
    c.ConsecutiveFailures = p.state->ConsecutiveFailures;
    c.LastLatencyMs = p.state->LastLatencyMs;
    c.BackoffUntil = p.state->BackoffUntil;
    c.Reason.assign(p.reason);
    c.Priority = p.priority;
    if (e.RecoverySeed) ++plan.RecoverySeedCandidateCount;
  }
  plan.ProbeCandidateCount = static_cast<std::int64_t>(plan.Candidates.size());
  plan.TargetReadyPeers = target;
  plan.ConnectablePeerCount = connectable;
  plan.GeneratedAt = now;
}

// The plan over one row per entry, every row looked at. `stateOf(i)` is the
// state of entry i (null for none), asked in ascending i.
template <class StateOf, class Before>
PeerRecoveryPlan planOver(const std::vector<PeerCacheEntry>& entries, const PeerPlanRow* rows,
                          std::int64_t connectable, const StateCounts& counts, StateOf&& stateOf,
                          const Before& before, std::int64_t targetReadyPeers,
                          std::int64_t maxProbeCandidates, const Time& now) {
  PeerRecoveryPlan plan;
  planWith(
      plan, entries, connectable, counts, targetReadyPeers, maxProbeCandidates, now,
      [&](bool steady, std::size_t keep) {
        TopPicks<Before> top(keep, before);
        for (std::size_t i = 0; i < entries.size(); ++i) {
          const PeerPlanRow& row = rows[i];
          if (!row.Connectable) continue;
          if (const PeerConnectionState* found = stateOf(i)) {
            if (std::optional<Pick> pick = statePick(row, i, *found, steady, now)) top.offer(*pick);
          } else if (!steady) {
            // In steady mode a peer without a state is not ready: left out.
            top.offer({row.StatelessPriority, i, &kNoState, PeerStateDisconnected,
                       candidateReason(row.Warm, row.RecoverySeed, PeerStateDisconnected, false)});
          }
        }
        return std::move(top).take();
      });
  return plan;
}

}  // namespace

std::string peerRecoveryCandidateReason(const PeerCacheEntry& entry, std::string_view state,
                                        bool steady) {
  return std::string(candidateReason(entry.Warm, entry.RecoverySeed, state, steady));
}

PeerRecoveryPlan PlanPeerRecovery(const PeerRecoveryPlanConfig& config) {
  return PlanPeerRecovery(config.PeerCache, config.Connections, config.TargetReadyPeers,
                          config.MaxProbeCandidates, config.Now);
}

namespace {

PeerRecoveryPlan planOverSnapshot(const PeerCacheSnapshot& cache,
                                  const std::vector<PeerConnectionState>& connections,
                                  std::int64_t targetReadyPeers, std::int64_t maxProbeCandidates,
                                  const Time& planTime) {
  // The tracker holds few states and the cache may hold many peers: index the
  // states and walk the cache.
  std::unordered_map<std::string_view, StateSlot> states;
  states.reserve(connections.size());
  for (const PeerConnectionState& s : connections) {
    if (TrimSpace(s.NodeID).empty()) continue;
    states[s.NodeID].state = &s;
  }
  if (!states.empty()) {
    for (const PeerCacheEntry& e : cache.Entries) {
      if (TrimSpace(e.NodeID).empty()) continue;
      if (auto it = states.find(e.NodeID); it != states.end()) it->second.entry = &e;
    }
  }
  StateCounts counts;
  for (const auto& [id, slot] : states) {
    if (slot.entry && !TrimSpace(slot.entry->Endpoint).empty()) counts.add(slot.state->State);
  }

  std::vector<PeerPlanRow> rows;
  rows.reserve(cache.Entries.size());
  for (const PeerCacheEntry& e : cache.Entries) rows.push_back(peerPlanRow(e));
  auto stateOf = [&](std::size_t i) -> const PeerConnectionState* {
    auto it = states.find(cache.Entries[i].NodeID);
    return it == states.end() ? nullptr : it->second.state;
  };
  // Priority descending, node id ascending, then snapshot order.
  auto before = [&](const Pick& a, const Pick& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    const std::string& x = cache.Entries[a.order].NodeID;
    const std::string& y = cache.Entries[b.order].NodeID;
    if (x != y) return x < y;
    return a.order < b.order;
  };
  return planOver(cache.Entries, rows.data(), connectablePeerCount(cache), counts, stateOf, before,
                  targetReadyPeers, maxProbeCandidates, normalizedNow(planTime));
}

}  // namespace

PeerRecoveryPlan PlanPeerRecovery(const PeerCacheSnapshot& cache,
                                  const PeerConnectionSnapshot& connections,
                                  std::int64_t targetReadyPeers, std::int64_t maxProbeCandidates,
                                  const Time& planTime) {
  return planOverSnapshot(cache, connections.Entries, targetReadyPeers, maxProbeCandidates,
                          planTime);
}

PeerRecoveryPlan PlanPeerRecovery(const PeerCache& cache, const PeerConnectionSnapshot& connections,
                                  std::int64_t targetReadyPeers, std::int64_t maxProbeCandidates,
                                  const Time& planTime) {
  return PlanPeerRecovery(cache, connections.Entries, targetReadyPeers, maxProbeCandidates,
                          planTime);
}

PeerRecoveryPlan PlanPeerRecovery(const PeerCache& cache,
                                  const std::vector<PeerConnectionState>& connections,
                                  std::int64_t targetReadyPeers, std::int64_t maxProbeCandidates,
                                  const Time& planTime) {
  PeerRecoveryPlan plan;
  PlanPeerRecovery(cache, connections, targetReadyPeers, maxProbeCandidates, planTime, plan);
  return plan;
}

void PlanPeerRecovery(const PeerCache& cache, const std::vector<PeerConnectionState>& connections,
                      std::int64_t targetReadyPeers, std::int64_t maxProbeCandidates,
                      const Time& planTime, PeerRecoveryPlan& plan) {
  if (!cache.Ordered()) {
    plan =
        planOverSnapshot(cache.View(), connections, targetReadyPeers, maxProbeCandidates, planTime);
    return;
  }
  const std::vector<PeerCacheEntry>& entries = cache.View().Entries;
  const std::vector<PeerPlanRow>& rows = cache.PlanRows();

  // Each state beside its entry's position; of states with one id the last wins.
  std::vector<std::pair<std::size_t, const PeerConnectionState*>> matched;
  matched.reserve(connections.size());
  for (const PeerConnectionState& s : connections) {
    if (TrimSpace(s.NodeID).empty()) continue;
    if (const PeerCacheEntry* e = cache.Find(s.NodeID)) {
      matched.emplace_back(static_cast<std::size_t>(e - entries.data()), &s);
    }
  }
  std::stable_sort(matched.begin(), matched.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t unique = 0;
  for (std::size_t i = 0; i < matched.size(); ++i) {
    if (unique > 0 && matched[unique - 1].first == matched[i].first) {
      matched[unique - 1] = matched[i];
    } else {
      matched[unique++] = matched[i];
    }
  }
  matched.resize(unique);

  StateCounts counts;
  for (const auto& [at, s] : matched) {
    if (rows[at].Connectable) counts.add(s->State);
  }
  const Time now = normalizedNow(planTime);
  // Entry order is node id order here, and ids are unique.
  auto before = [](const Pick& a, const Pick& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.order < b.order;
  };
  // The peers with a state are ranked here; those without come ranked with
  // the cache, so only the first `keep` of them not holding a state are read:
  // no other peer can make the plan.
  planWith(
      plan, entries, cache.ConnectableCount(), counts, targetReadyPeers, maxProbeCandidates, now,
      [&](bool steady, std::size_t keep) {
        TopPicks<decltype(before)> top(keep, before);
        for (const auto& [at, s] : matched) {
          if (!rows[at].Connectable) continue;
          if (std::optional<Pick> pick = statePick(rows[at], at, *s, steady, now)) top.offer(*pick);
        }
        if (steady) return std::move(top).take();  // a peer without a state is not ready
        auto hasState = [&](std::size_t at) {
          auto it = std::lower_bound(matched.begin(), matched.end(), at,
                                     [](const auto& m, std::size_t i) { return m.first < i; });
          return it != matched.end() && it->first == at;
        };
        std::size_t taken = 0;
        for (const std::uint32_t at : cache.StatelessOrder()) {
          if (taken == keep) break;
          if (!matched.empty() && hasState(at)) continue;
          const PeerPlanRow& row = rows[at];
          top.offer({row.StatelessPriority, at, &kNoState, PeerStateDisconnected,
                     candidateReason(row.Warm, row.RecoverySeed, PeerStateDisconnected, false)});
          ++taken;
        }
        return std::move(top).take();
      });
}

}  // namespace qim::mesh

#include "internal/mesh/peer_recovery_plan.h"

#include <algorithm>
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
  if (p < 0) return 0;
  if (p > INT64_MAX) return INT64_MAX;
  return static_cast<std::int64_t>(p);
}

std::string peerRecoveryCandidateReason(const PeerCacheEntry& entry, std::string_view state,
                                        bool steady) {
  if (readyState(state)) return "maintain_ready";
  if (steady) return {};
  if (state == PeerStateDegraded) return "recover_degraded";
  if (entry.Warm) return "recover_warm";
  if (entry.RecoverySeed) return "recover_seed";
  return "recover_peer";
}

PeerRecoveryPlan PlanPeerRecovery(const PeerRecoveryPlanConfig& config) {
  const Time now = normalizedNow(config.Now);
  const PeerCacheSnapshot& cache = config.PeerCache;
  const std::int64_t connectable = connectablePeerCount(cache);

  std::int64_t target =
      config.TargetReadyPeers < 1 ? DefaultStablePeerTarget : config.TargetReadyPeers;
  target = std::min(target, connectable);
  std::int64_t cap =
      config.MaxProbeCandidates < 1 ? DefaultRecoveryProbeLimit : config.MaxProbeCandidates;
  cap = std::max(cap, target);

  std::unordered_map<std::string_view, const PeerConnectionState*> states;
  states.reserve(config.Connections.Entries.size());
  for (const PeerConnectionState& s : config.Connections.Entries) {
    if (TrimSpace(s.NodeID).empty()) continue;
    states[s.NodeID] = &s;
  }
  std::unordered_map<std::string_view, const PeerCacheEntry*> entries;
  entries.reserve(cache.Entries.size());
  for (const PeerCacheEntry& e : cache.Entries) {
    if (TrimSpace(e.NodeID).empty()) continue;
    entries[e.NodeID] = &e;
  }

  PeerRecoveryPlan plan;
  for (const auto& [id, s] : states) {
    auto it = entries.find(id);
    if (it == entries.end() || TrimSpace(it->second->Endpoint).empty()) continue;
    if (readyState(s->State)) ++plan.ReadyPeerCount;
    if (s->State == PeerStateDegraded) ++plan.DegradedPeerCount;
    if (s->State == PeerStateBackoff) ++plan.BackoffPeerCount;
  }

  const std::int64_t difference = target - plan.ReadyPeerCount;
  const bool steady = difference <= 0;
  plan.Mode = steady ? "steady" : "recovery";
  plan.Healthy = steady;
  plan.Deficit = std::max<std::int64_t>(difference, 0);
  if (steady) cap = target;

  const PeerConnectionState none{};
  for (const PeerCacheEntry& e : cache.Entries) {
    if (TrimSpace(e.NodeID).empty() || TrimSpace(e.Endpoint).empty()) continue;
    auto it = states.find(e.NodeID);
    const PeerConnectionState& s = it == states.end() ? none : *it->second;
    const std::string_view state =
        s.State.empty() ? PeerStateDisconnected : std::string_view(s.State);
    if (state == PeerStateBackoff && s.BackoffUntil.after(now)) continue;
    std::string reason = peerRecoveryCandidateReason(e, state, steady);
    if (reason.empty()) continue;
    PeerRecoveryCandidate c{
        .NodeID = e.NodeID,
        .Endpoint = std::string(TrimSpace(e.Endpoint)),
        .Warm = e.Warm,
        .WarmReason = e.WarmReason,
        .RecoverySeed = e.RecoverySeed,
        .BestCandidateID = e.BestCandidateID,
        .BestTransport = e.BestTransport,
        .ConnectionState = std::string(state),
        .ConsecutiveFailures = s.ConsecutiveFailures,
        .LastLatencyMs = s.LastLatencyMs,
        .BackoffUntil = s.BackoffUntil,
        .Reason = std::move(reason),
        .Priority = 0,
    };
    c.Priority = peerRecoveryCandidatePriority(e, s, c.Reason);
    plan.Candidates.push_back(std::move(c));
  }
  std::stable_sort(plan.Candidates.begin(), plan.Candidates.end(),
                   [](const PeerRecoveryCandidate& a, const PeerRecoveryCandidate& b) {
                     if (a.Priority != b.Priority) return a.Priority > b.Priority;
                     return a.NodeID < b.NodeID;
                   });
  if (static_cast<std::int64_t>(plan.Candidates.size()) > cap) {
    plan.Candidates.resize(static_cast<std::size_t>(std::max<std::int64_t>(cap, 0)));
  }
  plan.ProbeCandidateCount = static_cast<std::int64_t>(plan.Candidates.size());
  for (const PeerRecoveryCandidate& c : plan.Candidates) {
    if (c.RecoverySeed) ++plan.RecoverySeedCandidateCount;
  }
  plan.TargetReadyPeers = target;
  plan.ConnectablePeerCount = connectable;
  plan.GeneratedAt = now;
  return plan;
}

}  // namespace qim::mesh

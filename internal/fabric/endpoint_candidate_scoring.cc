/*
 * Turns endpoint candidates into integer scores with reason labels and sorts them best first. The
 * ranking scores each candidate once and then orders the finished results. Scoring runs a fixed
 * sequence of steps that write through one Tally, so the order of the calls is also the order of
 * the labels. The observation and pressure steps are shared: the full score adds them to its
 * running sum, while two small wrappers start them from 0 to give their share alone.
 */
#include "internal/fabric/endpoint_candidate_scoring.h"

#include <algorithm>
#include <limits>

#include "internal/fabric/saturating.h"
#include "internal/platform/strings.h"

namespace qim::mesh {
namespace {

// Accumulates one candidate's score and reasons; every addition saturates.
struct Tally {
  // Both members refer into the caller's result, so a Tally must not outlive that result.
  std::int64_t& score;
  std::vector<std::string>& reasons;

  void add(std::int64_t delta, std::string_view reason) {
    // A score at a limit is not frozen: a later bonus moves it away again, so with extreme
    // priorities the order of the steps can change the sum.
    score = satAdd(score, delta);
    reasons.emplace_back(reason);
  }
};

struct TransportScore {
  std::string_view label;
  std::int64_t score;
  std::string_view reason;
};

constexpr TransportScore kTransportScores[] = {
    {"quic", 145, "transport:quic"},
    {"quic_udp", 145, "transport:quic"},
    {"udp_quic", 145, "transport:quic"},
    {"direct_quic", 145, "transport:quic"},
    {"lan_quic", 142, "transport:lan_quic"},
    {"ice_quic", 138, "transport:ice_quic"},
    {"reverse_quic", 115, "transport:reverse_quic"},
    {"relay_quic", 105, "transport:relay_quic"},
};

void scoreTransport(std::string_view transport, Tally& t) {
  // The comparison is exact, so the caller must pass the label already trimmed and lower-cased.
  for (const TransportScore& s : kTransportScores) {
    if (transport == s.label) {
      t.add(s.score, s.reason);
      return;
    }
  }
  // Legacy labels such as "wss" end here too, because scoring does not map them to their QUIC
  // forms first.
  t.add(0, "transport:non_quic_rejected");
}

// Reachability, connectivity mode and NAT type are compared as stored:
// the control plane writes them in canonical form, and anything else is
// "unknown" on purpose.
void scoreReachability(const std::string& r, Tally& t) {
  if (r == "public") return t.add(30, "reachability:public");
  if (r == "private") return t.add(15, "reachability:private");
  if (r == "relay") return t.add(5, "reachability:relay");
  if (r == "outbound_only") return t.add(-5, "reachability:outbound_only");
  t.add(-15, "reachability:unknown");
}

void scoreConnectivity(const std::string& c, Tally& t) {
  if (c == "direct") return t.add(30, "connectivity:direct");
  if (c == "outbound_only") return t.add(5, "connectivity:outbound_only");
  if (c == "relay_required") return t.add(-5, "connectivity:relay_required");
  t.add(-10, "connectivity:unknown");
}

void scoreNAT(const std::string& n, Tally& t) {
  // An empty type counts as no NAT and earns 15, whereas an empty reachability or connectivity
  // mode falls through to the penalty for unknown values.
  if (n.empty() || n == "none") return t.add(15, "nat:none");
  if (n == "full_cone") return t.add(10, "nat:full_cone");
  if (n == "restricted" || n == "port_restricted") return t.add(3, "nat:restricted");
  if (n == "symmetric") return t.add(-20, "nat:symmetric");
  if (n == "blocked") return t.add(-60, "nat:blocked");
  t.add(-8, "nat:unknown");
}

// True when `at` lies in the future of `now` or more than `maxAge` before it.
bool outsideAge(const Time& now, const Time& at, std::chrono::nanoseconds maxAge) {
  std::chrono::nanoseconds age = now - at;  // saturating
  // The limit itself is still inside: with 30 s allowed, an age of 30 s passes and one nanosecond
  // more does not.
  return age < std::chrono::nanoseconds::zero() || age > maxAge;
}

void addObservation(const EndpointCandidateHealthObservation& o,
                    const EndpointCandidateScoreOptions& opts, Tally& t) {
  // The age test needs a current time, an observation time and a positive limit. If one is
  // missing, the figures still count, but neither the stale penalty nor the fresh bonus applies.
  const bool ageTest =
      !opts.Now.is_zero() && !o.ObservedAt.is_zero() && opts.MaxObservationAge.count() > 0;
  if (ageTest && outsideAge(opts.Now, o.ObservedAt, opts.MaxObservationAge)) {
    // A stale observation counts against the candidate on its own; its
    // figures are no longer believed.
    t.add(-12, "observation:stale");
    return;
  }
  t.reasons.emplace_back("observation:present");
  if (ageTest) t.add(6, "observation:fresh");

  // A latency of 0 or less matches no branch and leaves neither points nor a label.
  if (o.LastLatencyMs >= 1 && o.LastLatencyMs <= 50) {
    t.add(18, "latency:low");
  } else if (o.LastLatencyMs >= 51 && o.LastLatencyMs <= 150) {
    t.add(8, "latency:moderate");
  } else if (o.LastLatencyMs > 150) {
    t.add(-10, "latency:high");
  }

  if (o.ReliabilityScore > 0) {
    if (o.ReliabilityScore >= 90) {
      t.add(15, "reliability:high");
    } else if (o.ReliabilityScore >= 70) {
      t.add(5, "reliability:moderate");
    } else {
      t.add(-12, "reliability:low");
    }
  }

  // Counts are clamped before multiplying, so no count can overflow.
  if (o.SuccessCount != 0) {
    t.add(static_cast<std::int64_t>(std::min<std::uint64_t>(o.SuccessCount, 10)),
          "history:success");
  }
  if (o.FailureCount != 0) {
    // The two branches meet at the clamp: 4 failures cost 24, 5 cost 30, and larger counts stay at
    // 30.
    t.add(-(o.FailureCount >= 5 ? 30 : 6 * static_cast<std::int64_t>(o.FailureCount)),
          "history:failure");
  }

  std::string_view reason = strings::TrimSpace(o.LastFailureReason);
  if (!reason.empty()) {
    // Letter case matters here although blanks do not: "Capacity_Limited" costs 8 like other
    // failures, not 4.
    if (reason == "capacity_limited") {
      t.add(-4, "capacity:limited");
    } else {
      t.add(-8, "failure:recent");
    }
  }
}

void addPressure(const EndpointCandidateCapacityPressure& p,
                 const EndpointCandidateScoreOptions& opts, Tally& t) {
  if (p.Count <= 0) return;
  // A sighting time of 0 or less is taken as unknown; it skips the age test, so the pressure
  // counts in full.
  if (!opts.Now.is_zero() && p.LastSeenUnixSec > 0 && opts.MaxCapacityPressureAge.count() > 0) {
    // A sighting beyond the range of Time is in the far future: stale.
    bool stale =
        p.LastSeenUnixSec > std::numeric_limits<std::int64_t>::max() - Time::kUnixToInternal ||
        outsideAge(opts.Now, Time::from_unix(p.LastSeenUnixSec), opts.MaxCapacityPressureAge);
    // The range check stands first in the "or", so an extreme second count never reaches
    // from_unix.
    if (stale) {
      // Outdated pressure leaves the score alone, unlike a stale observation, which costs 12.
      t.reasons.emplace_back("capacity:pressure-stale");
      return;
    }
  }
  // The cost grows by 3 up to a count of 8, where 3 × 8 gives the cap of 24. Larger counts are not
  // multiplied, so they cannot overflow.
  t.add(-(p.Count >= 8 ? 24 : 3 * p.Count), "capacity:pressure");
}

}  // namespace

bool hasPolicyTag(const std::vector<std::string>& tags, std::string_view needle) {
  // The needle is compared as passed, so callers must give it without surrounding blanks.
  for (const std::string& tag : tags) {
    if (strings::EqualFoldASCII(strings::TrimSpace(tag), needle)) return true;
  }
  return false;
}

std::pair<std::int64_t, std::vector<std::string>> scoreEndpointCandidateObservation(
    const EndpointCandidateHealthObservation& observation,
    const EndpointCandidateScoreOptions& opts) {
  std::pair<std::int64_t, std::vector<std::string>> out{0, {}};
  Tally t{out.first, out.second};
  addObservation(observation, opts, t);
  return out;
}

std::pair<std::int64_t, std::vector<std::string>> scoreEndpointCandidateCapacityPressure(
    const EndpointCandidateCapacityPressure& pressure, const EndpointCandidateScoreOptions& opts) {
  std::pair<std::int64_t, std::vector<std::string>> out{0, {}};
  Tally t{out.first, out.second};
  addPressure(pressure, opts, t);
  return out;
}

ScoredPeerEndpointCandidate scorePeerEndpointCandidate(const PeerEndpointCandidate& candidate,
                                                       const EndpointCandidateScoreOptions& opts) {
  ScoredPeerEndpointCandidate out{.Candidate = candidate, .Score = 0, .Reasons = {}};
  out.Reasons.reserve(12);
  out.Reasons.emplace_back("base");
  Tally t{out.Score, out.Reasons};

  // Normalised once for two uses: the table lookup here and the relay penalty on control channels
  // further down.
  const std::string transport = strings::TrimLower(candidate.Transport);
  scoreTransport(transport, t);
  scoreReachability(candidate.Reachability, t);
  scoreConnectivity(candidate.ConnectivityMode, t);
  scoreNAT(candidate.NATType, t);

  // The check keeps a negative priority from turning into a bonus, and keeps the negation from
  // overflowing at the lowest int64. A negative priority still helps in the ranking when scores
  // tie.
  if (candidate.Priority > 0) t.add(-candidate.Priority, "priority");

  if (!opts.PreferredRegion.empty() && !candidate.Region.empty()) {
    if (strings::EqualFoldASCII(opts.PreferredRegion, candidate.Region)) {
      t.add(12, "region:preferred");
    } else {
      t.add(-4, "region:remote");
    }
  }

  const std::vector<std::string>& tags = candidate.PolicyTags;
  if (hasPolicyTag(tags, "fast-path")) t.add(10, "policy:fast-path");
  // One condition covers the three tags, so carrying several of them earns the 18 points once.
  if (hasPolicyTag(tags, "private-lan") || hasPolicyTag(tags, "corp-lan") ||
      hasPolicyTag(tags, "same-site")) {
    t.add(18, "policy:private-lan");
  }
  if (hasPolicyTag(tags, "costly")) t.add(-10, "policy:costly");

  if (opts.ChannelClass == "fabric_control" || opts.ChannelClass == "route_control") {
    if (candidate.ConnectivityMode == "direct") t.add(8, "channel:control-direct");
    // This is independent of the bonus above, so a direct candidate over a relay gets both and
    // they cancel. A bare "relay" is penalised too, although it scored 0 as a transport.
    if (transport == "relay" || transport == "relay_quic")
      t.add(-8, "channel:control-relay-penalty");
  }

  // A candidate that was never verified gets neither label, which leaves it 12 points above the
  // same candidate with a stale verification.
  if (!opts.Now.is_zero() && candidate.LastVerifiedAt.has_value() &&
      opts.MaxVerificationAge.count() > 0) {
    if (outsideAge(opts.Now, *candidate.LastVerifiedAt, opts.MaxVerificationAge)) {
      t.add(-12, "verified:stale");
    } else {
      t.add(8, "verified:fresh");
    }
  }

  if (opts.Observations != nullptr) {
    if (auto it = opts.Observations->find(candidate.EndpointID); it != opts.Observations->end()) {
      addObservation(it->second, opts, t);
    }
  }
  if (opts.CapacityPressure != nullptr) {
    if (auto it = opts.CapacityPressure->find(candidate.EndpointID);
        it != opts.CapacityPressure->end()) {
      addPressure(it->second, opts, t);
    }
  }
  return out;
}

std::vector<ScoredPeerEndpointCandidate> RankPeerEndpointCandidates(
    const std::vector<PeerEndpointCandidate>& candidates,
    const EndpointCandidateScoreOptions& opts) {
  std::vector<ScoredPeerEndpointCandidate> ranked;
  ranked.reserve(candidates.size());
  for (const PeerEndpointCandidate& c : candidates)
    ranked.push_back(scorePeerEndpointCandidate(c, opts));
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const ScoredPeerEndpointCandidate& a, const ScoredPeerEndpointCandidate& b) {
                     // Scores are compared rather than subtracted, since a difference between
                     // saturated values could overflow.
                     if (a.Score != b.Score) return a.Score > b.Score;
                     if (a.Candidate.Priority != b.Candidate.Priority) {
                       return a.Candidate.Priority < b.Candidate.Priority;
                     }
                     if (a.Candidate.NodeID != b.Candidate.NodeID)
                       return a.Candidate.NodeID < b.Candidate.NodeID;
                     // For a full tie this is false both ways round, and the stable sort then
                     // keeps the input order.
                     return a.Candidate.EndpointID < b.Candidate.EndpointID;
                   });
  return ranked;
}

}  // namespace qim::mesh

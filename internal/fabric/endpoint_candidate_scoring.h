// Endpoint candidate scoring: ranks the ways of reaching one peer node, best
// first.
//
// Every candidate gets an integer score from fixed contributions (transport,
// reachability, connectivity mode, NAT type, priority, region, policy tags,
// the channel class it is wanted for, verification freshness, a recent health
// observation, capacity pressure) and the reason labels that explain it,
// starting with "base". No candidate is ever dropped, whatever its score;
// a non-QUIC transport only scores 0 for its transport.
//
//   EndpointCandidateScoreOptions opts{.Now = Time::now(), .Observations = &observations,
//                                      .MaxObservationAge = 30s};
//   std::vector<ScoredPeerEndpointCandidate> ranked = RankPeerEndpointCandidates(candidates, opts);
//
// Which fields are compared exactly and which trimmed or lower-cased first
// is deliberate and part of the behaviour peers rely on: transports are
// trimmed and lower-cased; reachability, connectivity mode and NAT type are
// compared exactly as stored; regions and policy tags without regard to case.
//
// Scores are summed with saturating arithmetic, so a huge priority or count
// from the control plane ranks a candidate last instead of wrapping around.
//
// Thread-safety: pure functions; they hold no state and no lock and never
// change the candidates, observations or maps they read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/meshproto/peer_records.h"
#include "internal/platform/time.h"

namespace qim::mesh {

// How to score. The maps are borrowed (nullptr: absent) and must outlive the
// call; they are only read.
struct EndpointCandidateScoreOptions {
  // "fabric_control" and "route_control" (exactly) reward direct connectivity
  // and penalise relays.
  std::string ChannelClass = {};
  std::string PreferredRegion = {};                // empty: no region preference
  Time Now = {};                                   // the zero time switches every age test off
  std::chrono::nanoseconds MaxVerificationAge{0};  // 0 or less: verification test off
  const EndpointCandidateHealthObservations* Observations = nullptr;
  std::chrono::nanoseconds MaxObservationAge{0};  // 0 or less: observation age test off
  const EndpointCandidateCapacityPressures* CapacityPressure = nullptr;
  std::chrono::nanoseconds MaxCapacityPressureAge{0};  // 0 or less: pressure age test off
};

// One scored entry per candidate, sorted by a stable sort: higher Score
// first, then lower Priority, then the byte-wise smaller NodeID, then the
// smaller EndpointID (all as stored). An empty input gives an empty result.
std::vector<ScoredPeerEndpointCandidate> RankPeerEndpointCandidates(
    const std::vector<PeerEndpointCandidate>& candidates,
    const EndpointCandidateScoreOptions& opts);

// The score and reasons of one candidate. Observations and pressure are
// looked up under the candidate's EndpointID exactly as stored.
ScoredPeerEndpointCandidate scorePeerEndpointCandidate(const PeerEndpointCandidate& candidate,
                                                       const EndpointCandidateScoreOptions& opts);

// The contribution of one health observation: -12 with the single reason
// "observation:stale" when it is older than MaxObservationAge or lies in the
// future (age tests on); otherwise "observation:present", then freshness,
// latency, reliability, success and failure history and the last failure.
std::pair<std::int64_t, std::vector<std::string>> scoreEndpointCandidateObservation(
    const EndpointCandidateHealthObservation& observation,
    const EndpointCandidateScoreOptions& opts);

// The contribution of one capacity pressure entry: nothing for a Count of 0
// or less; 0 with "capacity:pressure-stale" when the last sighting is too old
// or in the future (age tests on); else -(3 × Count clamped to 3..24).
std::pair<std::int64_t, std::vector<std::string>> scoreEndpointCandidateCapacityPressure(
    const EndpointCandidateCapacityPressure& pressure, const EndpointCandidateScoreOptions& opts);

// True when some tag, trimmed, equals `needle` without regard to ASCII case.
bool hasPolicyTag(const std::vector<std::string>& tags, std::string_view needle);

}  // namespace qim::mesh

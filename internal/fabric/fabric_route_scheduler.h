// The route scheduler: picks the best usable route of a route set for a
// channel by a weighted score (lower is better).
//
//   score = latency × LatencyWeight + jitter × JitterWeight + loss × LossWeight
//         + pressure-after-admission × PressureWeight + hops × HopPenalty
//         + relays × RelayPenalty (+ DegradedPenalty when degraded)
//
// computed with saturating arithmetic, so huge figures rank last instead of
// wrapping around. Ties go to the lower pressure after admission, then the
// lower base latency, then the byte-wise smaller route id.
//
// Thread-safety: a plain value without state; copy it freely and use it from
// any task. It never changes the route set it is given.
#pragma once

#include <cstdint>

#include "internal/fabric/fabric_route.h"

namespace qim::mesh {

// Weights of the score. Each value of 0 or less is replaced by its default
// (given in brackets); a negative HardMaxRoutePressure becomes 0 (off).
struct FabricRouteSchedulerConfig {
  std::int64_t LatencyWeight = 0;         // [10] × BaseLatencyMs
  std::int64_t JitterWeight = 0;          // [4] × JitterMs
  std::int64_t LossWeight = 0;            // [8] × LossPermille
  std::int64_t PressureWeight = 0;        // [12] × pressure % after admission
  std::int64_t HopPenalty = 0;            // [5] per hop
  std::int64_t RelayPenalty = 0;          // [25] per relayed hop
  std::int64_t DegradedPenalty = 0;       // [500] once for a degraded route
  std::int64_t ProjectedChannelCost = 0;  // [1] channels the new channel adds
  // Routes whose pressure after admission would exceed it are never chosen; 0: off.
  std::int64_t HardMaxRoutePressure = 0;

  bool operator==(const FabricRouteSchedulerConfig&) const = default;
};

// The configuration with defaults in place of values of 0 or less.
FabricRouteSchedulerConfig normalizeFabricRouteSchedulerConfig(FabricRouteSchedulerConfig cfg);

struct FabricRouteScheduler {
  FabricRouteSchedulerConfig Config = {};  // normalised by NewFabricRouteScheduler

  // The best usable route (see fabricRouteUsable) of the set in flattened
  // order, skipping routes whose pressure after admission exceeds a
  // HardMaxRoutePressure above 0. `now` is the caller's clock; the choice does
  // not depend on it. Errors: ErrFabricChannelInvalid for an invalid spec;
  // ErrFabricRouteNotFound for an empty set or when no route qualifies.
  Result<FabricRouteChoice> ChooseRoute(const FabricChannelSpec& spec, const FabricRouteSet& routeSet,
                                        const Time& now) const;

  // Score, reason and pressures of one route (the choice carries no route).
  // The configuration is normalised again here, so a zero-valued scheduler
  // scores with the defaults. Reason: "relay_fallback_available" when
  // relayed, else "latency_load_score" below 90 % pressure after admission,
  // else "capacity_pressure_avoidance".
  FabricRouteChoice scoreRoute(const FabricRoute& route) const;
};

FabricRouteScheduler NewFabricRouteScheduler(FabricRouteSchedulerConfig cfg);

}  // namespace qim::mesh

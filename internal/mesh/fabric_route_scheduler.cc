/*
 * Picks the cheapest usable route from a route set for one channel. Each route gets a weighted
 * cost, where lower is better, and routes that are unusable or over the pressure limit are dropped
 * before sorting. The position in the set carries no cost, so a cold fallback can beat the
 * primary.
 */
#include "internal/mesh/fabric_route_scheduler.h"

#include <algorithm>

#include "internal/mesh/errors.h"
#include "internal/mesh/saturating.h"

namespace qim::mesh {

// Zero counts as unset, so a weight cannot be switched off: a `LatencyWeight` of 0 becomes 10.
// Only `HardMaxRoutePressure` keeps zero, which means no limit.
FabricRouteSchedulerConfig normalizeFabricRouteSchedulerConfig(FabricRouteSchedulerConfig cfg) {
  auto def = [](std::int64_t& v, std::int64_t d) {
    if (v <= 0) v = d;
  };
  def(cfg.LatencyWeight, 10);
  def(cfg.JitterWeight, 4);
  def(cfg.LossWeight, 8);
  def(cfg.PressureWeight, 12);
  def(cfg.HopPenalty, 5);
  def(cfg.RelayPenalty, 25);
  def(cfg.DegradedPenalty, 500);
  def(cfg.ProjectedChannelCost, 1);
  if (cfg.HardMaxRoutePressure < 0) cfg.HardMaxRoutePressure = 0;
  return cfg;
}

FabricRouteScheduler NewFabricRouteScheduler(FabricRouteSchedulerConfig cfg) {
  return FabricRouteScheduler{.Config = normalizeFabricRouteSchedulerConfig(cfg)};
}

FabricRouteChoice FabricRouteScheduler::scoreRoute(const FabricRoute& route) const {
  // Normalised again because `Config` can be filled without going through
  // `NewFabricRouteScheduler`.
  const FabricRouteSchedulerConfig cfg = normalizeFabricRouteSchedulerConfig(Config);
  FabricRouteChoice c;
  c.PressureBefore = fabricRoutePressurePercent(route, 0);
  c.PressureAfter = fabricRoutePressurePercent(route, cfg.ProjectedChannelCost);
  std::int64_t hops = static_cast<std::int64_t>(route.Hops.size());
  // With default weights, 20 ms latency, 5 ms jitter, 3 permille loss, pressure 50, two hops and
  // one relay give 200 + 20 + 24 + 600 + 10 + 25 = 879; a degraded route would get 1379.
  // Saturating arithmetic keeps huge inputs from wrapping to a low, winning score.
  std::int64_t score = satMul(route.BaseLatencyMs, cfg.LatencyWeight);
  score = satAdd(score, satMul(route.JitterMs, cfg.JitterWeight));
  score = satAdd(score, satMul(route.LossPermille, cfg.LossWeight));
  score = satAdd(score, satMul(c.PressureAfter, cfg.PressureWeight));
  score = satAdd(score, satMul(hops, cfg.HopPenalty));
  score = satAdd(score, satMul(route.RelayCount, cfg.RelayPenalty));
  if (route.Degraded) score = satAdd(score, cfg.DegradedPenalty);
  c.Score = score;
  // The reason does not affect the score. A relay decides it first; otherwise pressure 89 gives
  // the latency reason and 90 the capacity one.
  if (route.RelayCount > 0) {
    c.Reason = "relay_fallback_available";
  } else if (c.PressureAfter < 90) {
    c.Reason = "latency_load_score";
  } else {
    c.Reason = "capacity_pressure_avoidance";
  }
  return c;
}

Result<FabricRouteChoice> FabricRouteScheduler::ChooseRoute(const FabricChannelSpec& spec,
                                                            const FabricRouteSet& routeSet,
                                                            const Time& now) const {
  if (auto st = ValidateFabricChannelSpec(spec); !st) return fail(st.error());
  // Walk the set in flattened order by reference: only the winner is copied.
  std::vector<const FabricRoute*> routes;
  routes.reserve(1 + routeSet.WarmStandby.size() + routeSet.ColdFallbacks.size());
  // A blank id marks the primary as absent.
  if (!trimSpace(routeSet.Primary.RouteID).empty()) routes.push_back(&routeSet.Primary);
  for (const FabricRoute& r : routeSet.WarmStandby) routes.push_back(&r);
  for (const FabricRoute& r : routeSet.ColdFallbacks) routes.push_back(&r);
  if (routes.empty()) return fail(ErrFabricRouteNotFound);
  const std::set<std::string> forbidden = stringSet(spec.ForbiddenHops);

  struct Candidate {
    FabricRouteChoice choice;  // without its route
    // Points into `routeSet`, which must stay unchanged during the call.
    const FabricRoute* route;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(routes.size());
  for (const FabricRoute* route : routes) {
    if (!fabricRouteUsable(spec, *route, forbidden, now)) continue;
    FabricRouteChoice c = scoreRoute(*route);
    // A route exactly at the limit stays: with 80, pressure 80 passes and 81 is dropped.
    if (Config.HardMaxRoutePressure > 0 && c.PressureAfter > Config.HardMaxRoutePressure) continue;
    candidates.push_back({std::move(c), route});
  }
  if (candidates.empty()) return fail(ErrFabricRouteNotFound);

  // Ties fall to lower pressure, then lower latency, then the smaller id. Routes equal in all four
  // keep their flattened order, primary first.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.choice.Score != b.choice.Score) return a.choice.Score < b.choice.Score;
    if (a.choice.PressureAfter != b.choice.PressureAfter) {
      return a.choice.PressureAfter < b.choice.PressureAfter;
    }
    if (a.route->BaseLatencyMs != b.route->BaseLatencyMs) {
      return a.route->BaseLatencyMs < b.route->BaseLatencyMs;
    }
    return a.route->RouteID < b.route->RouteID;
  });
  FabricRouteChoice best = std::move(candidates.front().choice);
  best.Route = *candidates.front().route;
  return best;
}

}  // namespace qim::mesh

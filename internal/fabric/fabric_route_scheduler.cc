/*
 * Scores the routes of a set and picks the one with the lowest score. ChooseRoute validates the
 * channel spec, drops unusable or overloaded routes, scores the rest through scoreOf and sorts
 * them; scoreRoute runs the same scoring on a single route without any filtering. Both normalise
 * the configuration on each call, and neither keeps state between calls.
 */
#include "internal/fabric/fabric_route_scheduler.h"

#include <algorithm>

#include "internal/fabric/saturating.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {

FabricRouteSchedulerConfig normalizeFabricRouteSchedulerConfig(FabricRouteSchedulerConfig cfg) {
  // A weight of 0 counts as unset, so a term can't be switched off this way; the smallest weight
  // that takes effect is 1. Normalising twice gives the same result as once.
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

namespace {

// A route's figures without its copy or reason text, so a choice allocates
// only its candidate list and the winner's copy.
struct Scored {
  std::int64_t score;
  std::int64_t pressureBefore;
  std::int64_t pressureAfter;
  const char* reason;
};

Scored scoreOf(const FabricRoute& route, const FabricRouteSchedulerConfig& cfg) {
  Scored s;
  s.pressureBefore = fabricRoutePressurePercent(route, 0);
  s.pressureAfter = fabricRoutePressurePercent(route, cfg.ProjectedChannelCost);
  std::int64_t hops = static_cast<std::int64_t>(route.Hops.size());
  // With the default weights, latency 20, jitter 5, no loss, 50 % pressure after admission, 2 hops
  // and no relays give 200 + 20 + 0 + 600 + 10 + 0 = 830; a degraded route with the same figures
  // gets 1330.
  std::int64_t score = satMul(route.BaseLatencyMs, cfg.LatencyWeight);
  score = satAdd(score, satMul(route.JitterMs, cfg.JitterWeight));
  score = satAdd(score, satMul(route.LossPermille, cfg.LossWeight));
  score = satAdd(score, satMul(s.pressureAfter, cfg.PressureWeight));
  score = satAdd(score, satMul(hops, cfg.HopPenalty));
  score = satAdd(score, satMul(route.RelayCount, cfg.RelayPenalty));
  if (route.Degraded) score = satAdd(score, cfg.DegradedPenalty);
  s.score = score;
  // The 90 % threshold is fixed, whatever the configured limits.
  if (route.RelayCount > 0) {
    s.reason = "relay_fallback_available";
  } else if (s.pressureAfter < 90) {
    s.reason = "latency_load_score";
  } else {
    s.reason = "capacity_pressure_avoidance";
  }
  return s;
}

FabricRouteChoice choiceOf(const Scored& s) {
  return FabricRouteChoice{.Score = s.score,
                           .Reason = s.reason,
                           .PressureBefore = s.pressureBefore,
                           .PressureAfter = s.pressureAfter};
}

}  // namespace

FabricRouteChoice FabricRouteScheduler::scoreRoute(const FabricRoute& route) const {
  return choiceOf(scoreOf(route, normalizeFabricRouteSchedulerConfig(Config)));
}

Result<FabricRouteChoice> FabricRouteScheduler::ChooseRoute(const FabricChannelSpec& spec,
                                                            const FabricRouteSet& routeSet,
                                                            const Time& now) const {
  if (auto st = ValidateFabricChannelSpec(spec); !st) return fail(st.error());
  // A primary with a blank id counts as absent. Standby and fallback routes are counted whatever
  // their id.
  const bool primary = !trimSpace(routeSet.Primary.RouteID).empty();
  const std::size_t total = (primary ? 1 : 0) + routeSet.WarmStandby.size() + routeSet.ColdFallbacks.size();
  if (total == 0) return fail(ErrFabricRouteNotFound);
  const std::set<std::string> forbidden = stringSet(spec.ForbiddenHops);
  const FabricRouteSchedulerConfig cfg = normalizeFabricRouteSchedulerConfig(Config);

  // The set is walked in flattened order by reference; only the winner is copied.
  struct Candidate {
    Scored scored;
    // Points into the caller's routeSet, so it is valid only during this call; the winner is
    // copied out before returning.
    const FabricRoute* route;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(total);
  auto consider = [&](const FabricRoute& route) {
    if (!fabricRouteUsable(spec, route, forbidden, now)) return;
    Scored s = scoreOf(route, cfg);
    // The limit itself is still allowed: with a limit of 80, a route at 80 stays and one at 81 is
    // dropped.
    if (Config.HardMaxRoutePressure > 0 && s.pressureAfter > Config.HardMaxRoutePressure) return;
    candidates.push_back({s, &route});
  };
  if (primary) consider(routeSet.Primary);
  for (const FabricRoute& r : routeSet.WarmStandby) consider(r);
  for (const FabricRoute& r : routeSet.ColdFallbacks) consider(r);
  // The set had routes but none passed the filters; the caller gets the same error as for an empty
  // set.
  if (candidates.empty()) return fail(ErrFabricRouteNotFound);

  // Being primary earns no bonus in the score. Position matters only when all four keys are equal,
  // where the stable sort keeps primary before standby before fallback.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.scored.score != b.scored.score) return a.scored.score < b.scored.score;
    if (a.scored.pressureAfter != b.scored.pressureAfter) {
      return a.scored.pressureAfter < b.scored.pressureAfter;
    }
    if (a.route->BaseLatencyMs != b.route->BaseLatencyMs) {
      return a.route->BaseLatencyMs < b.route->BaseLatencyMs;
    }
    return a.route->RouteID < b.route->RouteID;
  });
  FabricRouteChoice best = choiceOf(candidates.front().scored);
  best.Route = *candidates.front().route;
  return best;
}

}  // namespace qim::mesh

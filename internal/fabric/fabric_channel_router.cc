/*
 * Ties a channel to one route at open time and decides, observation by observation, whether it
 * should move. Both entry points take the channel or its spec plus a route set and hand back a new
 * channel with an event; the router stores nothing about channels, so the caller must pass the
 * returned channel into the next call. An observation first updates the counters, then goes
 * through the reroute decision, then through a scheduler choice over the set without the current
 * route. The same thresholds decide the move and name its reason, so the two must stay in step.
 */
#include "internal/fabric/fabric_channel_router.h"

#include "internal/fabric/saturating.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {
namespace {

Time orNow(const Time& t) { return t.is_zero() ? Time::now() : t; }

// The comparison is strict: with a limit of 2000, a latency of 2000 stays and 2001 moves.
bool latencyExceeded(const FabricChannelRouterConfig& cfg, const FabricChannelObservation& obs) {
  return cfg.MaxAckLatencyMs > 0 && obs.AckLatencyMs > cfg.MaxAckLatencyMs;
}

// Also strict, so a route exactly at the limit keeps its channel.
bool pressureExceeded(const FabricChannelRouterConfig& cfg, const FabricRoute& route) {
  return fabricRoutePressurePercent(route, cfg.ProjectedChannelCost) > cfg.MaxRoutePressure;
}

}  // namespace

FabricChannelRouterConfig normalizeFabricChannelRouterConfig(FabricChannelRouterConfig cfg) {
  if (cfg.ProjectedChannelCost <= 0) cfg.ProjectedChannelCost = 1;
  // Runs after the router's own cost has been defaulted, so the scheduler never inherits 0 or
  // less. With a router cost of 3 and a scheduler cost of 0 both end at 3; with both 0 they end at
  // 1.
  if (cfg.SchedulerConfig.ProjectedChannelCost <= 0) {
    cfg.SchedulerConfig.ProjectedChannelCost = cfg.ProjectedChannelCost;
  }
  if (cfg.MaxRoutePressure <= 0) cfg.MaxRoutePressure = 90;
  return cfg;
}

FabricChannelRouter NewFabricChannelRouter(FabricChannelRouterConfig cfg) {
  FabricChannelRouter r;
  r.Config = normalizeFabricChannelRouterConfig(cfg);
  // Built from the normalised config, otherwise the scheduler would miss the inherited channel
  // cost.
  r.Scheduler = NewFabricRouteScheduler(r.Config.SchedulerConfig);
  return r;
}

FabricChannelOutcome FabricChannelRouter::OpenChannel(const FabricChannelSpec& spec,
                                                      const FabricRouteSet& routeSet, Time now) const {
  now = orNow(now);
  Result<FabricRouteChoice> choice = Scheduler.ChooseRoute(spec, routeSet, now);
  if (!choice) return {.Err = fail(choice.error())};
  FabricChannelOutcome out;
  out.Channel.Spec = spec;
  out.Channel.State = FabricChannelStateOpen;
  out.Channel.RouteID = choice->Route.RouteID;
  out.Channel.TargetNode = choice->Route.DestinationNodeID;
  out.Channel.OpenedAt = now;
  out.Event.Type = FabricChannelRouteEventOpened;
  out.Event.Reason = choice->Reason;
  out.Event.NextRoute = choice->Route;
  // Moves the choice away, so every read of its route and reason has to come before this line.
  out.Event.Choice = std::move(*choice);
  // Copied once all channel fields are set, so the event and the outcome show the same channel.
  out.Event.Channel = out.Channel;
  out.Event.OccurredAt = now;
  return out;
}

bool FabricChannelRouter::shouldReroute(const FabricChannel& channel,
                                        const FabricChannelObservation& observation,
                                        const FabricRouteSet& routeSet, const Time& now) const {
  // Config is a public field and may not have gone through NewFabricChannelRouter. Without
  // defaults here, a pressure limit of 0 would count any positive pressure as too much.
  const FabricChannelRouterConfig cfg = normalizeFabricChannelRouterConfig(Config);
  // Comes before the failure check, so even a failed exchange does not move the channel during the
  // hold-down. A zero LastReroute means it has never moved, and the wait does not apply.
  if (cfg.MinRerouteInterval.count() > 0 && !channel.LastReroute.is_zero() &&
      now - channel.LastReroute < cfg.MinRerouteInterval) {
    return false;
  }
  if (observation.Failed) return true;
  if (latencyExceeded(cfg, observation)) return true;
  std::optional<FabricRoute> current = findFabricRoute(routeSet, channel.RouteID);
  return current.has_value() && pressureExceeded(cfg, *current);
}

std::string rerouteReason(FabricChannelRouterConfig cfg, const FabricChannelObservation& observation,
                          const FabricRoute& route) {
  cfg = normalizeFabricChannelRouterConfig(cfg);
  // Keeps the order of shouldReroute. When the channel's route has left the set, `route` is an
  // empty one, but the move was then caused by failure or latency, and both return before pressure
  // is computed.
  if (observation.Failed) return "route_failure";
  if (latencyExceeded(cfg, observation)) return "ack_latency_threshold";
  if (pressureExceeded(cfg, route)) return "route_capacity_pressure";
  return {};
}

Result<FabricRouteChoice> FabricChannelRouter::chooseAlternativeRoute(const FabricChannelSpec& spec,
                                                                      const FabricRouteSet& routeSet,
                                                                      std::string_view currentRouteID,
                                                                      const Time& now) const {
  std::vector<FabricRoute> others;
  for (FabricRoute& r : flattenFabricRouteSet(routeSet)) {
    if (r.RouteID != currentRouteID) others.push_back(std::move(r));
  }
  // Stops before the scheduler is asked when the current route was the only one.
  if (others.empty()) return fail(ErrFabricRouteNotFound);
  return Scheduler.ChooseRoute(spec, routeSetFromRoutes(routeSet, others), now);
}

FabricChannelOutcome FabricChannelRouter::ObserveChannel(FabricChannel channel,
                                                         const FabricRouteSet& routeSet,
                                                         FabricChannelObservation observation,
                                                         Time now) const {
  now = orNow(now);
  if (observation.ObservedAt.is_zero()) observation.ObservedAt = now;
  // Traffic is counted before any decision, so it is kept whether the channel stays, moves or
  // fails to move.
  channel.BytesSent = satAdd(channel.BytesSent, observation.BytesSent);
  channel.BytesRecv = satAdd(channel.BytesRecv, observation.BytesRecv);
  channel.FramesSent = satAdd(channel.FramesSent, observation.FramesSent);
  channel.FramesRecv = satAdd(channel.FramesRecv, observation.FramesRecv);
  if (channel.State.empty()) channel.State = FabricChannelStateOpen;

  FabricChannelOutcome out;
  if (!shouldReroute(channel, observation, routeSet, now)) {
    out.Event.Observation = std::move(observation);
    out.Event.Channel = channel;
    out.Event.OccurredAt = now;
    out.Channel = std::move(channel);
    return out;
  }

  // Looked up while RouteID still names the old route; it is overwritten below.
  FabricRoute previous = findFabricRoute(routeSet, channel.RouteID).value_or(FabricRoute{});
  Result<FabricRouteChoice> choice = chooseAlternativeRoute(channel.Spec, routeSet, channel.RouteID, now);
  if (!choice) {
    // LastReroute and RerouteCount are untouched here, so a failed attempt starts no hold-down and
    // the next observation may try again.
    out.Channel = std::move(channel);
    out.Err = fail(choice.error());
    return out;
  }
  channel.RouteID = choice->Route.RouteID;
  channel.TargetNode = choice->Route.DestinationNodeID;
  channel.LastReroute = now;
  channel.RerouteCount = satAdd(channel.RerouteCount, std::uint64_t{1});

  out.Event.Type = FabricChannelRouteEventReroute;
  // Trimming only tests for blankness; the caller's text is passed on with its spaces. This must
  // run before the observation is moved into the event.
  out.Event.Reason = trimSpace(observation.Reason).empty() ? rerouteReason(Config, observation, previous)
                                                            : observation.Reason;
  out.Event.PreviousRoute = std::move(previous);
  out.Event.NextRoute = choice->Route;
  out.Event.Choice = std::move(*choice);
  out.Event.Observation = std::move(observation);
  out.Event.Channel = channel;
  out.Event.OccurredAt = now;
  out.Channel = std::move(channel);
  return out;
}

}  // namespace qim::mesh

// The fabric channel router: binds a channel to the best route of a route set
// and moves it to another route when its route fails, answers too slowly or
// is too loaded.
//
//   FabricChannelRouter router = NewFabricChannelRouter({.MaxAckLatencyMs = 2000,
//                                                        .MinRerouteInterval = 50ms});
//   FabricChannelOutcome o = router.OpenChannel(spec, adjustedSet, {});
//   ... exchange on o.Channel's route ...
//   o = router.ObserveChannel(o.Channel, adjustedSet, observation, {});
//   if (o.Event.Type == "reroute") ... the channel now runs on o.Channel.RouteID
//
// A reroute never picks the channel's current route again, and none happens
// within MinRerouteInterval of the last one. After a failed reroute the
// returned channel keeps the observed counters and its old route.
//
// Thread-safety: the router is a value without mutable state or lock; one
// router serves any number of channels on any number of tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/fabric/fabric_route.h"
#include "internal/fabric/fabric_route_scheduler.h"

namespace qim::mesh {

struct FabricChannelRouterConfig {
  FabricRouteSchedulerConfig SchedulerConfig = {};
  std::int64_t MaxAckLatencyMs = 0;    // latency above this reroutes; 0 or less: off
  std::int64_t MaxRoutePressure = 0;   // pressure % above this reroutes; 0 or less: 90
  std::chrono::nanoseconds MinRerouteInterval{0};  // hold-down after a reroute; 0 or less: off
  std::int64_t ProjectedChannelCost = 0;  // channels assumed added when judging pressure; 0 or less: 1

  bool operator==(const FabricChannelRouterConfig&) const = default;
};

// Defaults: ProjectedChannelCost 1; then a SchedulerConfig.ProjectedChannelCost
// of 0 or less takes the router's; MaxRoutePressure 90. The latency limit and
// the hold-down keep values of 0 or less (off).
FabricChannelRouterConfig normalizeFabricChannelRouterConfig(FabricChannelRouterConfig cfg);

// What the caller saw during one exchange on a channel.
struct FabricChannelObservation {
  std::string ChannelID = {};
  std::string RouteID = {};             // route the exchange used
  std::int64_t AckLatencyMs = 0;   // time until the reply or acknowledgement
  bool Failed = false;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesRecv = 0;
  std::uint64_t FramesSent = 0;
  std::uint64_t FramesRecv = 0;
  std::string Reason = {};  // the caller's failure reason; when not blank, the reroute reason
  Time ObservedAt = {};  // zero: now

  bool operator==(const FabricChannelObservation&) const = default;
};

// "opened", "reroute", or empty when a channel stayed on its route.
using FabricChannelRouteEventType = std::string;
inline constexpr std::string_view FabricChannelRouteEventOpened = "opened";
inline constexpr std::string_view FabricChannelRouteEventReroute = "reroute";

// Returned to the caller, who logs or counts it.
struct FabricChannelRouteEvent {
  FabricChannelRouteEventType Type = {};
  std::string Reason = {};
  FabricRoute PreviousRoute = {};
  FabricRoute NextRoute = {};
  FabricRouteChoice Choice = {};
  FabricChannelObservation Observation = {};
  FabricChannel Channel = {};  // after the change
  Time OccurredAt = {};

  bool operator==(const FabricChannelRouteEvent&) const = default;
};

// The channel, the event and the error of one router call. On error the
// event is zero; the channel is zero after a failed open and, after a failed
// reroute, the observed channel on its old route.
struct FabricChannelOutcome {
  FabricChannel Channel = {};
  FabricChannelRouteEvent Event = {};
  Status Err = {};
};

struct FabricChannelRouter {
  FabricChannelRouterConfig Config = {};    // defaulted; scheduler weights as given
  FabricRouteScheduler Scheduler = {};      // fully normalised

  // Chooses the best route and returns the open channel with an "opened"
  // event. A zero `now` means the current time. Errors:
  // ErrFabricChannelInvalid, ErrFabricRouteNotFound.
  FabricChannelOutcome OpenChannel(const FabricChannelSpec& spec, const FabricRouteSet& routeSet,
                                   Time now) const;

  // Adds the observed traffic to the channel's counters (saturating) and,
  // when shouldReroute holds, moves it to the best other route with a
  // "reroute" event; otherwise the event type is empty. Error:
  // ErrFabricRouteNotFound when no other route is usable.
  FabricChannelOutcome ObserveChannel(FabricChannel channel, const FabricRouteSet& routeSet,
                                      FabricChannelObservation observation, Time now) const;

  // False within the hold-down; else true on failure, on latency above the
  // limit, or when the current route (found in the set) would exceed the
  // pressure limit with the projected channels.
  bool shouldReroute(const FabricChannel& channel, const FabricChannelObservation& observation,
                     const FabricRouteSet& routeSet, const Time& now) const;

  // The best route whose id differs (exactly) from `currentRouteID`.
  Result<FabricRouteChoice> chooseAlternativeRoute(const FabricChannelSpec& spec,
                                                   const FabricRouteSet& routeSet,
                                                   std::string_view currentRouteID, const Time& now) const;
};

FabricChannelRouter NewFabricChannelRouter(FabricChannelRouterConfig cfg);

// "route_failure", "ack_latency_threshold" or "route_capacity_pressure" (the
// first that holds for the observation and `route`); empty when none does.
std::string rerouteReason(FabricChannelRouterConfig cfg, const FabricChannelObservation& observation,
                          const FabricRoute& route);

}  // namespace qim::mesh

// The route model: how this node reaches another node (or a pool of nodes).
//
// A route is an ordered list of hops with latency, jitter, loss and capacity
// figures and two health flags. The routes toward one target form a route
// set: a primary route, warm standby routes and cold fallback routes, walked
// in that "flattened" order (a primary with a blank id is left out). A fabric
// channel is one logical conversation bound to one route of a set.
//
// Everything here is a plain value; route sets are built by the planner, kept
// per next node by the forwarding transports, adjusted in copies by the
// health and pressure trackers, and never changed by the scheduler or router.
// The functions hold no state and may run on any task at the same time.
//
//   FabricRouteSet set{.TargetKind = FabricChannelTargetKindNode, .TargetID = "node-b",
//                      .Primary = route};
//   Result<FabricTransportTarget> dial = FabricTransportTargetForRoute(route);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fabric/fabric_transport.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace qim::mesh {

// How a hop is reached: "direct_quic", "lan_quic", "ice_quic", "relay_quic",
// "reverse_quic"; empty is dialled with the transport label "quic".
using FabricRouteMode = std::string;
inline constexpr std::string_view FabricRouteModeDirectQUIC = "direct_quic";
inline constexpr std::string_view FabricRouteModeLANQUIC = "lan_quic";
inline constexpr std::string_view FabricRouteModeICEQUIC = "ice_quic";
inline constexpr std::string_view FabricRouteModeRelayQUIC = "relay_quic";
inline constexpr std::string_view FabricRouteModeReverseQUIC = "reverse_quic";

// What a channel or route set targets: "node" (a node id) or "pool" (a pool id).
using FabricChannelTargetKind = std::string;
inline constexpr std::string_view FabricChannelTargetKindNode = "node";
inline constexpr std::string_view FabricChannelTargetKindPool = "pool";

// A channel's lifecycle state; the one state produced is "open".
using FabricChannelLifecycleState = std::string;
inline constexpr std::string_view FabricChannelStateOpen = "open";

// One step of a route.
struct FabricRouteHop {
  std::string NodeID = {};          // node reached by this hop
  FabricRouteMode Mode = {};        // how it is reached
  std::string EndpointID = {};      // endpoint candidate dialled (may be empty)
  std::string Address = {};         // host:port, optionally "quic://"; empty: not dialled (local node)
  std::string PeerCertSHA256 = {};  // certificate pin of the hop's node (may be empty)

  bool operator==(const FabricRouteHop&) const = default;
};

struct FabricRoute {
  std::string RouteID = {};            // unique within its set; a blank id is never used
  std::string ClusterID = {};          // empty: any
  std::string SourceNodeID = {};       // empty: any
  std::string DestinationNodeID = {};  // empty: any
  std::string PoolID = {};             // empty: any
  std::vector<FabricRouteHop> Hops = {};  // travel order; the local node may come first
  std::int64_t BaseLatencyMs = 0;
  std::int64_t JitterMs = 0;
  std::int64_t LossPermille = 0;
  std::int64_t Capacity = 0;        // channels at 100 % pressure; 0 or less: no capacity
  std::int64_t ActiveChannels = 0;  // channels open on the route now
  std::int64_t RelayCount = 0;      // relayed hops
  Time LastUpdatedAt = {};
  bool Healthy = false;   // false: never chosen
  bool Degraded = false;  // chosen with a penalty

  bool operator==(const FabricRoute&) const = default;
};

struct FabricRouteSet {
  FabricChannelTargetKind TargetKind = {};
  std::string TargetID = {};
  FabricRoute Primary = {};
  std::vector<FabricRoute> WarmStandby = {};
  std::vector<FabricRoute> ColdFallbacks = {};

  bool operator==(const FabricRouteSet&) const = default;
};

// The request for a channel.
struct FabricChannelSpec {
  std::string ChannelID = {};               // required
  std::string ClusterID = {};               // required
  std::string SourceNodeID = {};            // required
  FabricChannelTargetKind TargetKind = {};  // exactly "node" or "pool"
  std::string TargetID = {};                // required
  std::string TrafficClass = {};            // traffic class name of the channel's frames
  std::int64_t MinBandwidth = 0;       // carried, not used for the choice
  std::string StickyKey = {};               // carried, not used for the choice
  Time CreatedAt = {};
  std::vector<std::string> ForbiddenHops = {};  // node ids the route must not pass through

  bool operator==(const FabricChannelSpec&) const = default;
};

// A channel bound to a route; created and moved by the channel router.
struct FabricChannel {
  FabricChannelSpec Spec = {};
  FabricChannelLifecycleState State = {};
  std::string RouteID = {};     // route it runs on
  std::string TargetNode = {};  // that route's DestinationNodeID
  Time OpenedAt = {};
  Time LastReroute = {};  // zero until the first reroute
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesRecv = 0;
  std::uint64_t FramesSent = 0;
  std::uint64_t FramesRecv = 0;
  std::uint64_t RerouteCount = 0;

  bool operator==(const FabricChannel&) const = default;
};

// The scheduler's answer: a copy of the chosen route, its score (lower is
// better), the reason and the pressures (0 to 100) before and after admission.
struct FabricRouteChoice {
  FabricRoute Route = {};
  std::int64_t Score = 0;
  std::string Reason = {};
  std::int64_t PressureBefore = 0;
  std::int64_t PressureAfter = 0;

  bool operator==(const FabricRouteChoice&) const = default;
};

// ErrFabricChannelInvalid unless ChannelID, ClusterID, SourceNodeID and
// TargetID are non-blank after trimming and TargetKind is exactly "node" or
// "pool" (untrimmed, case-sensitive).
Status ValidateFabricChannelSpec(const FabricChannelSpec& spec);

// The primary (when its trimmed id is not blank), then the warm standby
// routes, then the cold fallbacks, as a new list.
std::vector<FabricRoute> flattenFabricRouteSet(const FabricRouteSet& routeSet);

// The trimmed, non-blank values as a set.
std::set<std::string> stringSet(const std::vector<std::string>& values);

// Pressure percentage with `projected` more channels: 100 when Capacity is 0
// or less or the channels reach the capacity; 0 when there are none;
// otherwise channels × 100 / Capacity, truncated. Never overflows.
std::int64_t fabricRoutePressurePercent(const FabricRoute& route, std::int64_t projected);

// Usable for the spec: non-blank trimmed id and Healthy; cluster equal when
// both are set; source equal when the route's is set; destination (kind
// "node") or pool (kind "pool") equal to the target when the route's is set;
// no hop in `forbidden`. Comparisons are exact. `now` is the caller's clock
// (unused by the rule).
bool fabricRouteUsable(const FabricChannelSpec& spec, const FabricRoute& route,
                       const std::set<std::string>& forbidden, const Time& now);

// The first route in flattened order whose RouteID equals the trimmed `routeID`
// exactly; a blank id is not found.
std::optional<FabricRoute> findFabricRoute(const FabricRouteSet& routeSet, std::string_view routeID);

// A set with the template's target, the first route as primary and the others,
// in order, as warm standby; an empty list gives the target only.
FabricRouteSet routeSetFromRoutes(const FabricRouteSet& tmpl, const std::vector<FabricRoute>& routes);

// The set with `fn` applied to the primary (only when its trimmed id is not
// blank), every warm standby and every cold fallback route; `routeSet` itself
// is not changed.
FabricRouteSet mapFabricRouteSet(const FabricRouteSet& routeSet,
                                 const std::function<FabricRoute(const FabricRoute&)>& fn);

// The dial target of a chosen route: the LAST hop with a non-blank address
// (so a route ending at its destination is dialled at the destination):
// EndpointID as stored, PeerID, Endpoint and PeerCertSHA256 trimmed,
// Transport the hop's Mode or "quic" when empty; every other field zero.
// Errors: ErrFabricRouteNotFound for a blank route id; "fabric route not
// found: route <id> has no transport endpoint" (wrapping it) when no hop has
// an address.
Result<FabricTransportTarget> FabricTransportTargetForRoute(const FabricRoute& route);

// Blanks trimmed as the route rules do (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);

}  // namespace qim::mesh

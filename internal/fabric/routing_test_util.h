// Builders shared by the routing tests.
#pragma once

#include <string>

#include "internal/fabric/fabric_route.h"

namespace qim::mesh::testing {

// Builds routing inputs that agree with each other: every route runs from node-a to node-b, the
// pair that the channel spec and route set also name. Routes from here differ only in id and base
// latency, so a test that needs another difference sets the field on the returned value.
inline FabricRoute route(std::string id, std::int64_t latency = 10) {
  return FabricRoute{.RouteID = std::move(id),
                     .DestinationNodeID = "node-b",
                     .Hops = {{.NodeID = "node-a"},
                              {.NodeID = "node-b", .Address = "10.0.0.2:19443"}},
                     .BaseLatencyMs = latency,
                     .Capacity = 10,
                     .Healthy = true};
}

inline FabricChannelSpec spec() {
  return FabricChannelSpec{.ChannelID = "ch-1",
                           .ClusterID = "cluster-1",
                           .SourceNodeID = "node-a",
                           .TargetKind = "node",
                           .TargetID = "node-b"};
}

// Target kind and id must stay equal to those in spec(), or the set no longer describes that
// channel's target.
inline FabricRouteSet set(FabricRoute primary, std::vector<FabricRoute> warm = {},
                          std::vector<FabricRoute> cold = {}) {
  return FabricRouteSet{.TargetKind = "node",
                        .TargetID = "node-b",
                        .Primary = std::move(primary),
                        .WarmStandby = std::move(warm),
                        .ColdFallbacks = std::move(cold)};
}

// 2026-12-15T07:00:00Z plus `seconds`.
inline Time at(double seconds) {
  // Fractions work down to nanoseconds, the cast dropping the rest: at(0.5) is 500000000 ns past
  // the base.
  return Time::from_unix(1797318000, 0) + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace qim::mesh::testing

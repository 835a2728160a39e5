// Route health: the routes this node probes, derived from the configured
// routes and the control plane's route path decisions, and the decision that
// applies to each route.
//
//   auto routes = routeHealthRoutesFromPathDecisions(loaded.Routes, loaded.RoutePathDecisions);
//   auto byRoute = routePathDecisionsByRoute(loaded.RoutePathDecisions);
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/mesh_policy_records.h"
#include "internal/mesh/mesh_route.h"

namespace qim::node_agent {

// The configured routes with a route id, in order, then for every
// control-plane-only, non-production decision with a route id and at least
// two non-blank effective hops a route along those hops: it takes over the
// configured route of the same id (its channels, policy and peer-directory
// versions kept, its TTL and hop limits raised to fit the path) or is
// appended with the channels "fabric_control" and "route_control". Later
// decisions for one route id work on the result of earlier ones.
std::vector<mesh::SyntheticRoute> routeHealthRoutesFromPathDecisions(
    const std::vector<mesh::SyntheticRoute>& routes,
    const std::optional<client::RoutePathDecisionReport>& report);

// Each item trimmed, blank ones dropped, order kept.
std::vector<std::string> cleanNodePath(const std::vector<std::string>& items);

// The decision that applies to each route id (exact key; blank ids skipped):
// the first one, unless a later "stale_relay_replacement" replaces a first
// one of another source. No report: an empty map.
std::map<std::string, client::RoutePathDecision> routePathDecisionsByRoute(
    const std::optional<client::RoutePathDecisionReport>& report);

}  // namespace qim::node_agent

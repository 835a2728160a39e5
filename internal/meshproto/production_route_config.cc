/*
 * Looks up the configured route an envelope names and holds the envelope against it. The checks
 * run in a fixed order and the first failure is returned, so later steps build on earlier ones:
 * the next hop is worked out only after the path and the local node's place on it are settled.
 * Nothing is stored or changed.
 */
#include "internal/meshproto/production_route_config.h"

#include <algorithm>

#include "internal/meshproto/errors.h"

namespace qim::mesh {

// The result points into `routes`, so it is valid only while that vector lives and is not
// modified. Null means no match.
const SyntheticRoute* productionRouteByID(const std::vector<SyntheticRoute>& routes, std::string_view routeID) {
  for (const SyntheticRoute& r : routes) {
    if (r.RouteID == routeID) return &r;
  }
  return nullptr;
}

Status ValidateProductionEnvelopeRouteConfig(const PeerIdentity& local, const ProductionEnvelope& e,
                                             const std::vector<SyntheticRoute>& routes, const Time& now) {
  if (routes.empty()) return ok();
  const SyntheticRoute* route = productionRouteByID(routes, e.RouteID);
  if (route == nullptr) return fail(ErrRouteNotFound);
  if (route->ClusterID != e.ClusterID || route->ClusterID != local.ClusterID) return fail(ErrClusterMismatch);
  if (route->SourceNodeID != e.SourceNodeID || route->DestinationNodeID != e.DestinationNodeID) {
    return fail(ErrInvalidRoutePath);
  }
  // A route without an expiry admits no envelope.
  if (route->ExpiresAt.is_zero() || !route->ExpiresAt.after(now) || e.ExpiresAt.after(route->ExpiresAt)) {
    return fail(ErrRouteExpired);
  }
  const auto& allowed = route->AllowedChannels;
  if (std::find(allowed.begin(), allowed.end(), e.ChannelClass) == allowed.end()) {
    return fail(ErrUnauthorizedChannel);
  }
  const std::vector<std::string> path = routePath(*route);
  if (path.size() < 2 || path.front() != route->SourceNodeID || path.back() != route->DestinationNodeID) {
    return fail(ErrInvalidRoutePath);
  }
  if (!e.RoutePath.empty()) {
    if (e.RoutePath != path) return fail(ErrInvalidRoutePath);
  } else if (path.size() >= 3) {
    // A multi-hop route requires the envelope to carry its path.
    return fail(ErrInvalidRoutePath);
  }
  const std::ptrdiff_t at = indexOf(path, local.NodeID);
  if (at < 0 || e.CurrentHopNodeID != local.NodeID) return fail(ErrNodeMismatch);
  std::string_view expected;
  if (local.NodeID == e.DestinationNodeID) {
    expected = local.NodeID;
  } else {
    // With the path node-a, node-b, node-c and node-b as local node, `at` is 1 and the expected
    // next hop is path[2], node-c.
    const auto next = static_cast<std::size_t>(at) + 1;
    if (next >= path.size()) return fail(ErrInvalidRoutePath);
    expected = path[next];
  }
  if (e.NextHopNodeID != expected) return fail(ErrInvalidRoutePath);
  // A limit of 0 or less means no limit; a value equal to the limit passes.
  if (route->MaxTTL > 0 && e.TTL > route->MaxTTL) {
    return fail(ErrForwardEnvelopeInvalid.wrap("ttl exceeds configured route max_ttl"));
  }
  if (route->MaxHops > 0 && e.HopCount > route->MaxHops) {
    return fail(ErrForwardEnvelopeInvalid.wrap("hop_count exceeds configured route max_hops"));
  }
  return ok();
}

}  // namespace qim::mesh

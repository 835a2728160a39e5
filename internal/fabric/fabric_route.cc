/*
 * Checks channel specs, decides which routes may serve them, rebuilds route sets and picks the
 * address to dial. The primary of a set is a plain value, so a blank RouteID there means no
 * primary, and the functions that read a whole set test for it. Nothing keeps state between calls:
 * inputs are read through const references and sets or routes come back as copies. Route ids are
 * compared as stored, so an id stored with padding is not equal to its trimmed form.
 */
#include "internal/fabric/fabric_route.h"

#include <fmt/format.h>

#include "internal/fabric/saturating.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/strings.h"

namespace qim::mesh {
namespace {

bool blank(std::string_view s) { return trimSpace(s).empty(); }

}  // namespace

std::string_view trimSpace(std::string_view s) { return strings::TrimSpace(s); }

Status ValidateFabricChannelSpec(const FabricChannelSpec& spec) {
  // Blankness is judged on trimmed text, but the spec is not rewritten: " a " passes here and
  // keeps its padding in later exact comparisons.
  if (blank(spec.ChannelID) || blank(spec.ClusterID) || blank(spec.SourceNodeID) ||
      blank(spec.TargetID)) {
    return fail(ErrFabricChannelInvalid);
  }
  if (spec.TargetKind != FabricChannelTargetKindNode && spec.TargetKind != FabricChannelTargetKindPool) {
    return fail(ErrFabricChannelInvalid);
  }
  return ok();
}

std::vector<FabricRoute> flattenFabricRouteSet(const FabricRouteSet& routeSet) {
  std::vector<FabricRoute> out;
  out.reserve(1 + routeSet.WarmStandby.size() + routeSet.ColdFallbacks.size());
  if (!blank(routeSet.Primary.RouteID)) out.push_back(routeSet.Primary);
  out.insert(out.end(), routeSet.WarmStandby.begin(), routeSet.WarmStandby.end());
  out.insert(out.end(), routeSet.ColdFallbacks.begin(), routeSet.ColdFallbacks.end());
  return out;
}

std::set<std::string> stringSet(const std::vector<std::string>& values) {
  std::set<std::string> out;
  for (const std::string& v : values) {
    std::string_view t = trimSpace(v);
    // Values that differ only in padding collapse into one entry, such as "b" and " b ".
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

std::int64_t fabricRoutePressurePercent(const FabricRoute& route, std::int64_t projected) {
  // Must come before the division below, which would otherwise divide by zero.
  if (route.Capacity <= 0) return 100;
  // The sum stops at the type's limit instead of wrapping to a negative number, which the next
  // line would report as an empty route.
  std::int64_t n = satAdd(route.ActiveChannels, projected);
  if (n <= 0) return 0;
  // At or past the capacity the route is full; below it n × 100 fits in 128 bits.
  if (n >= route.Capacity) return 100;
  // With Capacity 8, 2 active and 1 projected, 300 / 8 gives 37. As n is below Capacity, the
  // result is at most 99, so 100 is kept for full routes.
  return static_cast<std::int64_t>(static_cast<__int128>(n) * 100 / route.Capacity);
}

bool fabricRouteUsable(const FabricChannelSpec& spec, const FabricRoute& route,
                       const std::set<std::string>& forbidden, const Time& /*now*/) {
  if (blank(route.RouteID) || !route.Healthy) return false;
  if (!route.ClusterID.empty() && !spec.ClusterID.empty() && route.ClusterID != spec.ClusterID) {
    return false;
  }
  // Unlike the cluster test, an empty source in the spec matches no route that names one.
  if (!route.SourceNodeID.empty() && route.SourceNodeID != spec.SourceNodeID) return false;
  // Just the field that belongs to the target kind is compared; a node target ignores PoolID, and
  // a pool target ignores DestinationNodeID.
  if (spec.TargetKind == FabricChannelTargetKindNode && !route.DestinationNodeID.empty() &&
      route.DestinationNodeID != spec.TargetID) {
    return false;
  }
  if (spec.TargetKind == FabricChannelTargetKindPool && !route.PoolID.empty() &&
      route.PoolID != spec.TargetID) {
    return false;
  }
  // Each hop counts, the first and last included, so forbidding the source node rejects routes
  // that list it as a hop.
  for (const FabricRouteHop& hop : route.Hops) {
    if (forbidden.contains(hop.NodeID)) return false;
  }
  return true;
}

std::optional<FabricRoute> findFabricRoute(const FabricRouteSet& routeSet, std::string_view routeID) {
  std::string_view id = trimSpace(routeID);
  if (id.empty()) return std::nullopt;
  if (!blank(routeSet.Primary.RouteID) && routeSet.Primary.RouteID == id) return routeSet.Primary;
  // Pointers avoid copying both vectors. If an id occurs twice, warm standby wins over cold
  // fallback.
  for (const auto* list : {&routeSet.WarmStandby, &routeSet.ColdFallbacks}) {
    for (const FabricRoute& r : *list) {
      if (r.RouteID == id) return r;
    }
  }
  return std::nullopt;
}

FabricRouteSet routeSetFromRoutes(const FabricRouteSet& tmpl, const std::vector<FabricRoute>& routes) {
  FabricRouteSet out{.TargetKind = tmpl.TargetKind, .TargetID = tmpl.TargetID};
  // Taking front() or begin() + 1 of an empty vector would be undefined behaviour.
  if (routes.empty()) return out;
  out.Primary = routes.front();
  // ColdFallbacks stays empty, so flattening a set p, w, c and rebuilding it turns c into a warm
  // standby while keeping the order.
  out.WarmStandby.assign(routes.begin() + 1, routes.end());
  return out;
}

FabricRouteSet mapFabricRouteSet(const FabricRouteSet& routeSet,
                                 const std::function<FabricRoute(const FabricRoute&)>& fn) {
  FabricRouteSet out{.TargetKind = routeSet.TargetKind, .TargetID = routeSet.TargetID,
                     .Primary = routeSet.Primary};
  if (!blank(routeSet.Primary.RouteID)) out.Primary = fn(routeSet.Primary);
  out.WarmStandby.reserve(routeSet.WarmStandby.size());
  for (const FabricRoute& r : routeSet.WarmStandby) out.WarmStandby.push_back(fn(r));
  out.ColdFallbacks.reserve(routeSet.ColdFallbacks.size());
  for (const FabricRoute& r : routeSet.ColdFallbacks) out.ColdFallbacks.push_back(fn(r));
  return out;
}

Result<FabricTransportTarget> FabricTransportTargetForRoute(const FabricRoute& route) {
  if (blank(route.RouteID)) return fail(ErrFabricRouteNotFound);
  // Walks from the destination backwards: if the last hop has no address, the one before it is
  // dialled. The other fields come from that same hop, so the target never mixes two hops.
  for (auto it = route.Hops.rbegin(); it != route.Hops.rend(); ++it) {
    std::string_view address = trimSpace(it->Address);
    if (address.empty()) continue;
    FabricTransportTarget t;
    t.EndpointID = it->EndpointID;
    t.PeerID = std::string(trimSpace(it->NodeID));
    t.Endpoint = std::string(address);
    t.Transport = it->Mode.empty() ? std::string("quic") : it->Mode;
    t.PeerCertSHA256 = std::string(trimSpace(it->PeerCertSHA256));
    return t;
  }
  return fail(ErrFabricRouteNotFound.wrap(fmt::format("route {} has no transport endpoint", route.RouteID)));
}

}  // namespace qim::mesh

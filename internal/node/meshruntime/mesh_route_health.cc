/*
 * Turns the control plane's path decisions into routes to probe, and picks the one decision that
 * describes each route. Both results are new copies matched by the exact route id, so a caller can
 * look up a route's decision with that route's own id. Trimming is used to detect blanks and to
 * tidy hops and the route version. Nothing is kept between calls.
 */
#include "internal/node/meshruntime/mesh_route_health.h"

#include <algorithm>

#include "internal/platform/strings.h"

namespace qim::node_agent {

namespace {

bool blank(std::string_view s) { return strings::TrimSpace(s).empty(); }

}  // namespace

std::vector<std::string> cleanNodePath(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    std::string_view t = strings::TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<mesh::SyntheticRoute> routeHealthRoutesFromPathDecisions(
    const std::vector<mesh::SyntheticRoute>& routes,
    const std::optional<client::RoutePathDecisionReport>& report) {
  std::vector<mesh::SyntheticRoute> out;
  std::map<std::string, size_t> position;
  for (const auto& r : routes) {
    if (r.RouteID.empty()) continue;
    position[r.RouteID] = out.size();
    out.push_back(r);
  }
  if (!report) return out;

  for (const auto& d : report->Decisions) {
    if (blank(d.RouteID) || !d.ControlPlaneOnly || d.ProductionForwarding) continue;
    std::vector<std::string> hops =
        cleanNodePath(d.EffectiveHops.value_or(std::vector<std::string>{}));
    if (hops.size() < 2) continue;

    auto [it, added] = position.try_emplace(d.RouteID, out.size());
    if (added) {
      mesh::SyntheticRoute fresh;
      fresh.RouteID = d.RouteID;
      fresh.ClusterID = d.ClusterID;
      fresh.AllowedChannels = {"fabric_control", "route_control"};
      out.push_back(std::move(fresh));
    }
    // Taken by index after the append, since growing the vector would invalidate an earlier
    // reference.
    mesh::SyntheticRoute& route = out[it->second];
    const auto hopCount = static_cast<std::int64_t>(hops.size());
    route.SourceNodeID = blank(d.SourceNodeID) ? hops.front() : d.SourceNodeID;
    route.DestinationNodeID = blank(d.DestinationNodeID) ? hops.back() : d.DestinationNodeID;
    // The hop list is moved from here, so its ends and its length have to be read before.
    route.Hops = std::move(hops);
    if (!blank(d.ClusterID)) route.ClusterID = d.ClusterID;
    if (!d.ExpiresAt.is_zero()) route.ExpiresAt = d.ExpiresAt;
    if (!blank(d.Generation)) route.RouteVersion = std::string(strings::TrimSpace(d.Generation));
    // A path of three nodes needs a TTL of at least 3 and at least 2 hops. Larger configured
    // limits stay.
    route.MaxTTL = std::max(route.MaxTTL, hopCount);
    route.MaxHops = std::max(route.MaxHops, hopCount - 1);
  }
  return out;
}

std::map<std::string, client::RoutePathDecision> routePathDecisionsByRoute(
    const std::optional<client::RoutePathDecisionReport>& report) {
  std::map<std::string, client::RoutePathDecision> out;
  if (!report) return out;
  constexpr std::string_view replacement = "stale_relay_replacement";
  for (const auto& d : report->Decisions) {
    if (blank(d.RouteID)) continue;
    auto [it, added] = out.try_emplace(d.RouteID, d);
    if (!added && d.DecisionSource == replacement && it->second.DecisionSource != replacement) {
      it->second = d;
    }
  }
  return out;
}

}  // namespace qim::node_agent

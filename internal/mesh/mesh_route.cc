/*
 * Converts peer identities and synthetic routes to and from JSON, and answers small questions
 * about the node path a route describes. Writers and readers name the same keys, so a field added
 * on one side needs its counterpart on the other. Reader problems surface through the Status that
 * finish() returns.
 */
#include "internal/mesh/mesh_route.h"

#include <algorithm>

namespace qim::mesh {

// A route without hops counts as a direct link, giving the two-element path source, destination.
// Non-empty Hops are returned unchanged and are not compared with the two endpoint fields.
std::vector<std::string> routePath(const SyntheticRoute& route) {
  if (!route.Hops.empty()) return route.Hops;
  return {route.SourceNodeID, route.DestinationNodeID};
}

// Zero-based position of the first match, or -1 when the node is absent: in {a, b, a}, a gives 0
// and c gives -1.
std::ptrdiff_t indexOf(const std::vector<std::string>& path, std::string_view node) {
  auto it = std::find(path.begin(), path.end(), node);
  return it == path.end() ? -1 : it - path.begin();
}

// An empty list is written as JSON null, not as [].
void writeTextListOrNull(json::Writer& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.null();
    return;
  }
  json::write_value(w, list);
}

void write_json(json::Writer& w, const PeerIdentity& p) {
  json::ObjectWriter o(w);
  o.field("cluster_id", p.ClusterID).field("node_id", p.NodeID);
}

Status read_json(const json::Value& v, PeerIdentity& p, const json::Scope& at) {
  json::ObjectReader o(v, at, "PeerIdentity", PeerIdentity::kGoType);
  o.get("cluster_id", p.ClusterID).get("node_id", p.NodeID);
  return o.finish();
}

void write_json(json::Writer& w, const SyntheticRoute& r) {
  json::ObjectWriter o(w);
  o.field("route_id", r.RouteID)
      .field("cluster_id", r.ClusterID)
      .field("source_node_id", r.SourceNodeID)
      .field("destination_node_id", r.DestinationNodeID)
      .field_with("hops", [&](json::Writer& x) { writeTextListOrNull(x, r.Hops); })
      .field_with("allowed_channels", [&](json::Writer& x) { writeTextListOrNull(x, r.AllowedChannels); })
      .field("expires_at", r.ExpiresAt)
      .field("max_ttl", r.MaxTTL)
      .field("max_hops", r.MaxHops)
      .field_omitempty("route_version", r.RouteVersion)
      .field_omitempty("policy_version", r.PolicyVersion)
      .field_omitempty("peer_directory_version", r.PeerDirectoryVersion);
}

// The writer leaves the last three version fields out when they are empty, so its own output may
// lack those keys.
Status read_json(const json::Value& v, SyntheticRoute& r, const json::Scope& at) {
  json::ObjectReader o(v, at, "SyntheticRoute", SyntheticRoute::kGoType);
  o.get("route_id", r.RouteID)
      .get("cluster_id", r.ClusterID)
      .get("source_node_id", r.SourceNodeID)
      .get("destination_node_id", r.DestinationNodeID)
      .get("hops", r.Hops)
      .get("allowed_channels", r.AllowedChannels)
      .get("expires_at", r.ExpiresAt)
      .get("max_ttl", r.MaxTTL)
      .get("max_hops", r.MaxHops)
      .get("route_version", r.RouteVersion)
      .get("policy_version", r.PolicyVersion)
      .get("peer_directory_version", r.PeerDirectoryVersion);
  return o.finish();
}

}  // namespace qim::mesh

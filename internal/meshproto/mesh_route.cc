/*
 * Resolves a route to its list of nodes, finds a node's position in such a list, and converts the
 * identity and route records to and from JSON. Each record has one `fields` template that pairs
 * keys with members, and both write_json and read_json run through it. A key added or renamed
 * there changes both directions together.
 */
#include "internal/meshproto/mesh_route.h"

#include <algorithm>

#include "internal/meshproto/record_fields.h"

namespace qim::mesh {

std::vector<std::string> routePath(const SyntheticRoute& route) {
  // A non-empty Hops wins outright; its ends are not compared with SourceNodeID and
  // DestinationNodeID.
  if (!route.Hops.empty()) return route.Hops;
  return {route.SourceNodeID, route.DestinationNodeID};
}

std::ptrdiff_t indexOf(const std::vector<std::string>& path, std::string_view node) {
  auto it = std::find(path.begin(), path.end(), node);
  // For node-a, node-b, node-c, looking up node-c gives 2. The result is signed to make room for
  // -1, so test for that before using it as an index.
  return it == path.end() ? -1 : it - path.begin();
}

template <detail::RecordOf<PeerIdentity> R, class V>
static void fields(R& p, V& v) {
  v("cluster_id", p.ClusterID);
  v("node_id", p.NodeID);
}

template <detail::RecordOf<SyntheticRoute> R, class V>
static void fields(R& r, V& v) {
  v("route_id", r.RouteID);
  v("cluster_id", r.ClusterID);
  v("source_node_id", r.SourceNodeID);
  v("destination_node_id", r.DestinationNodeID);
  // Keeps the key even for an empty list, where omitempty would drop it.
  v.nullable("hops", r.Hops);
  v.nullable("allowed_channels", r.AllowedChannels);
  v("expires_at", r.ExpiresAt);
  v("max_ttl", r.MaxTTL);
  v("max_hops", r.MaxHops);
  v.omitempty("route_version", r.RouteVersion);
  v.omitempty("policy_version", r.PolicyVersion);
  v.omitempty("peer_directory_version", r.PeerDirectoryVersion);
}

void write_json(json::Writer& w, const PeerIdentity& p) { detail::writeFields(w, p); }
Status read_json(const json::Value& v, PeerIdentity& p, const json::Scope& at) {
  return detail::readFields(v, p, at, "PeerIdentity");
}
void write_json(json::Writer& w, const SyntheticRoute& r) { detail::writeFields(w, r); }
Status read_json(const json::Value& v, SyntheticRoute& r, const json::Scope& at) {
  return detail::readFields(v, r, at, "SyntheticRoute");
}

}  // namespace qim::mesh

// The identity pair and the configured route record that every mesh message,
// check and probe refers to.
//
// `SyntheticRoute` is the one route record of the mesh configuration: the
// production checks, the synthetic probe runtime, route-health probing and
// the peer and VPN subsystems all read it. Despite its name it serves
// production forwarding as well.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

// One node of one cluster. JSON: {"cluster_id", "node_id"}, both always written.
struct PeerIdentity {
  std::string ClusterID = {};  // "cluster_id"
  std::string NodeID = {};     // "node_id"

  static constexpr std::string_view kGoType = "mesh.PeerIdentity";
  bool operator==(const PeerIdentity&) const = default;
};

// One configured route. Every key is always written except the three
// version labels (omitted when empty); an empty list is written as null.
struct SyntheticRoute {
  std::string RouteID = {};                       // "route_id"
  std::string ClusterID = {};                     // "cluster_id"
  std::string SourceNodeID = {};                  // "source_node_id": first node
  std::string DestinationNodeID = {};             // "destination_node_id": last node
  std::vector<std::string> Hops = {};             // "hops": whole path, both ends; empty: source then destination
  std::vector<std::string> AllowedChannels = {};  // "allowed_channels": channel classes the route carries
  Time ExpiresAt = {};                            // "expires_at": end of validity
  std::int64_t MaxTTL = 0;                        // "max_ttl": 0 or less: no route limit
  std::int64_t MaxHops = 0;                       // "max_hops": 0 or less: no route limit
  std::string RouteVersion = {};                  // "route_version", optional
  std::string PolicyVersion = {};                 // "policy_version", optional
  std::string PeerDirectoryVersion = {};          // "peer_directory_version", optional

  static constexpr std::string_view kGoType = "mesh.SyntheticRoute";
  bool operator==(const SyntheticRoute&) const = default;
};

// The route's node path: a copy of Hops when not empty, else
// [SourceNodeID, DestinationNodeID]. Always a fresh list.
std::vector<std::string> routePath(const SyntheticRoute& route);

// The first position of `node` in `path`, or -1.
std::ptrdiff_t indexOf(const std::vector<std::string>& path, std::string_view node);

void write_json(json::Writer& w, const PeerIdentity& p);
Status read_json(const json::Value& v, PeerIdentity& p, const json::Scope& at);
void write_json(json::Writer& w, const SyntheticRoute& r);
Status read_json(const json::Value& v, SyntheticRoute& r, const json::Scope& at);

}  // namespace qim::mesh

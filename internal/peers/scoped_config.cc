/*
 * Reads one node's scoped mesh configuration from a JSON file and accepts it only when it agrees
 * with itself and with the node's own identity. LoadScopedSyntheticConfig reads the text, the
 * strict unmarshal fills the struct, and Validate runs the checks in a fixed order and returns the
 * first failure. The map and list decoders here read on past a bad element and report the earliest
 * error, whereas validation stops at once. The checks lean on each other's data: leases are
 * matched to routes by id, and the directory, leases and routes are all judged against the local
 * node id.
 */
#include "internal/peers/scoped_config.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "internal/fabric/fabric_route_planner.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/file.h"
#include "internal/platform/strings.h"
#include "internal/platform/transport_labels.h"

namespace qim::mesh {
namespace {

constexpr std::string_view kRecord = "ScopedSyntheticConfig";

// Text made only of white space counts as missing, so a required field cannot be met with spaces.
bool blank(std::string_view s) { return strings::TrimSpace(s).empty(); }

// Gives the content checks one wording: invalid("empty peer endpoint") reads "scoped synthetic
// mesh config contains empty peer endpoint". Identity and route failures use errors of their own.
Status invalid(std::string_view what) {
  return fail("scoped synthetic mesh config contains " + std::string(what));
}

// The chained get calls hand back the reader, not a status. Whatever went wrong comes out of
// finish(), so its result has to be returned.
Status readCandidate(const json::Value& v, PeerEndpointCandidate& c, const json::Scope& at) {
  json::ObjectReader o(v, at, "PeerEndpointCandidate", "mesh.PeerEndpointCandidate");
  o.get("endpoint_id", c.EndpointID)
      .get("node_id", c.NodeID)
      .get("transport", c.Transport)
      .get("address", c.Address)
      .get("address_family", c.AddressFamily)
      .get("reachability", c.Reachability)
      .get("nat_type", c.NATType)
      .get("connectivity_mode", c.ConnectivityMode)
      .get("region", c.Region)
      .get("priority", c.Priority)
      .get("policy_tags", c.PolicyTags)
      .get("last_verified_at", c.LastVerifiedAt)
      .get("metadata", c.Metadata);
  return o.finish();
}

Status readObservation(const json::Value& v, EndpointCandidateHealthObservation& ob,
                       const json::Scope& at) {
  json::ObjectReader o(v, at, "EndpointCandidateHealthObservation",
                       "mesh.EndpointCandidateHealthObservation");
  o.get("endpoint_id", ob.EndpointID)
      .get("source", ob.Source)
      .get("reporter_node_id", ob.ReporterNodeID)
      .get("last_latency_ms", ob.LastLatencyMs)
      .get("success_count", ob.SuccessCount)
      .get("failure_count", ob.FailureCount)
      .get("last_failure_reason", ob.LastFailureReason)
      .get("reliability_score", ob.ReliabilityScore)
      .get("observed_at", ob.ObservedAt);
  return o.finish();
}

// Decodes an object of `T` values (`read` decoding one) into `out` as a Go
// map is decoded: null clears it, the first error (in document order) is
// kept while the other members are still read.
template <class Map, class ReadOne>
Status readMap(const json::Value& v, Map& out, const json::Scope& at, std::string_view go_type,
               ReadOne&& read) {
  // Cleared before the kind is looked at, so a value of the wrong kind also leaves the map empty
  // instead of keeping older members.
  out.clear();
  if (v.is_null()) return ok();
  if (v.kind() != json::Kind::Object) {
    return fail(json::type_error(json::kind_name(v.kind()), at, go_type));
  }
  std::optional<Error> first;
  for (const json::Member& m : v.members()) {
    // A fresh element for each member keeps fields of one from leaking into the next. It is stored
    // even when its read failed, and when a key is repeated the later member replaces the earlier.
    typename Map::mapped_type elem{};
    if (Status st = read(m.value, elem); !st && !first) first = st.error();
    out.insert_or_assign(m.name(), std::move(elem));
  }
  if (first) return fail(*first);
  return ok();
}

Status readCandidateList(const json::Value& v, std::vector<PeerEndpointCandidate>& out,
                         const json::Scope& at) {
  out.clear();
  if (v.is_null()) return ok();
  if (v.kind() != json::Kind::Array) {
    return fail(json::type_error(json::kind_name(v.kind()), at, "[]mesh.PeerEndpointCandidate"));
  }
  out.reserve(v.size());
  std::optional<Error> first;
  for (const json::Value& item : v.items()) {
    // The slot is added before the item is read, so a failing item still takes its place and the
    // list ends up as long as the array.
    out.emplace_back();
    if (Status st = readCandidate(item, out.back(), at); !st && !first) first = st.error();
  }
  if (first) return fail(*first);
  return ok();
}

Status validatePeerEndpoints(const std::map<std::string, std::string>& endpoints) {
  for (const auto& [node, endpoint] : endpoints) {
    if (blank(node) || blank(endpoint)) return invalid("empty peer endpoint");
    if (hasLegacyEndpointScheme(endpoint)) return invalid("non-QUIC peer endpoint");
  }
  return ok();
}

// Each candidate is filed under its node, and its own NodeID must equal that key exactly, without
// trimming: "n1 " under the key "n1" is refused. A node with an empty list passes.
Status validateCandidates(
    const std::map<std::string, std::vector<PeerEndpointCandidate>>& candidates) {
  for (const auto& [node, list] : candidates) {
    if (blank(node)) return invalid("empty peer endpoint candidate node");
    for (const PeerEndpointCandidate& c : list) {
      if (blank(c.EndpointID) || blank(c.NodeID) || blank(c.Transport) || blank(c.Address) ||
          blank(c.Reachability) || blank(c.ConnectivityMode) || c.NodeID != node) {
        return invalid("invalid peer endpoint candidate");
      }
      if (!isQUICOnlyCandidateTransport(c.Transport) || hasLegacyEndpointScheme(c.Address)) {
        return invalid("non-QUIC peer endpoint candidate");
      }
    }
  }
  return ok();
}

// The map key repeats the endpoint id and the two must be identical, or a lookup by key would find
// another endpoint's health. Both ends of the score range, 0 and 100, are allowed.
Status validateObservations(const EndpointCandidateHealthObservations& observations) {
  for (const auto& [endpoint, ob] : observations) {
    if (blank(endpoint) || blank(ob.EndpointID) || ob.EndpointID != endpoint) {
      return invalid("invalid peer endpoint observation");
    }
    if (ob.ReliabilityScore < 0 || ob.ReliabilityScore > 100) {
      return invalid("invalid peer endpoint observation reliability");
    }
  }
  return ok();
}

// Judges a lease on its own, without the routes; the caller passes the time so that all leases of
// a config are held against the same instant.
bool validLease(const PeerRendezvousLease& l, const Time& now) {
  if (blank(l.LeaseID) || blank(l.PeerNodeID) || blank(l.RelayNodeID) || blank(l.RelayEndpoint) ||
      blank(l.Transport)) {
    return false;
  }
  // The relay has to be a third node, distinct from the peer it serves, and the lease must be
  // marked as control plane only.
  if (l.PeerNodeID == l.RelayNodeID || !l.ControlPlaneOnly) return false;
  // A lease without an expiry is refused, and one that expires exactly at now already counts as
  // expired.
  if (l.ExpiresAt.is_zero() || !l.ExpiresAt.after(now)) return false;
  // Metadata is optional, but when there is some it must parse as strict JSON.
  if (!l.Metadata.empty() && !json::Document::parse(l.Metadata.bytes, {.strict = true})) {
    return false;
  }
  return true;
}

// The order of the tests decides which error a bad route gives: the cluster first, then a path of
// at least two nodes, then the local node on that path, then the expiry.
Status validateRoutes(const std::vector<SyntheticRoute>& routes, std::string_view clusterID,
                      std::string_view localNodeID) {
  const Time now = Time::now();
  for (const SyntheticRoute& r : routes) {
    if (r.ClusterID != clusterID) return fail(ErrClusterMismatch);
    std::vector<std::string> path = routePath(r);
    if (path.size() < 2) return fail(ErrInvalidRoutePath);
    if (indexOf(path, localNodeID) < 0) return fail(ErrNodeMismatch);
    // Tested before the comparison with now, since a missing expiry would otherwise be reported as
    // an expired route.
    if (r.ExpiresAt.is_zero()) {
      return fail(fmt::format("scoped synthetic route {} expires_at is required",
                              strings::Quote(r.RouteID)));
    }
    if (!r.ExpiresAt.after(now)) return fail(ErrRouteExpired);
  }
  return ok();
}

}  // namespace

bool hasLegacyEndpointScheme(std::string_view endpoint) {
  return transport::hasLegacyScheme(endpoint);
}

// Maps each JSON key to its field. The two maps of structs go through get_with, because their
// elements need the readers above. Those readers get the scope of the map itself, so errors inside
// an element are reported against that scope.
Status read_json(const json::Value& v, ScopedSyntheticConfig& c, const json::Scope& at) {
  json::ObjectReader o(v, at, kRecord, "mesh.ScopedSyntheticConfig");
  o.get("schema_version", c.SchemaVersion)
      .get("cluster_id", c.ClusterID)
      .get("local_node_id", c.LocalNodeID)
      .get("config_version", c.ConfigVersion)
      .get("peer_directory_version", c.PeerDirectoryVersion)
      .get("policy_version", c.PolicyVersion)
      .get("peer_endpoints", c.PeerEndpoints)
      .get_with(
          "peer_endpoint_candidates",
          [&c](const json::Value& m, const json::Scope& s) {
            return readMap(
                m, c.PeerEndpointCandidates, s, "map[string][]mesh.PeerEndpointCandidate",
                [&s](const json::Value& e, auto& list) { return readCandidateList(e, list, s); });
          })
      .get_with("peer_endpoint_observations",
                [&c](const json::Value& m, const json::Scope& s) {
                  return readMap(
                      m, c.PeerEndpointObservations, s,
                      "map[string]mesh.EndpointCandidateHealthObservation",
                      [&s](const json::Value& e, auto& ob) { return readObservation(e, ob, s); });
                })
      .get("peer_directory", c.PeerDirectory)
      .get("recovery_seeds", c.RecoverySeeds)
      .get("rendezvous_leases", c.RendezvousLeases)
      .get("routes", c.Routes);
  return o.finish();
}

// Ids are compared after trimming, so "n1" and " n1" are duplicates. The local node must not list
// itself as a peer. Counts may be zero but not negative.
Status validatePeerDirectory(const std::vector<PeerDirectoryEntry>& entries,
                             std::string_view localNodeID) {
  // Holds views into the entries' own strings, which is sound because entries outlives the set.
  std::set<std::string_view, std::less<>> seen;
  for (const PeerDirectoryEntry& e : entries) {
    std::string_view node = strings::TrimSpace(e.NodeID);
    if (node.empty() || node == localNodeID) return invalid("invalid peer directory entry");
    if (!seen.insert(node).second) return invalid("duplicate peer directory entry");
    if (e.EndpointCount < 0 || e.CandidateCount < 0) return invalid("invalid peer directory count");
  }
  return ok();
}

Status validateRecoverySeeds(const std::vector<PeerRecoverySeed>& seeds) {
  if (seeds.size() > kMaxScopedRecoverySeeds) return invalid("too many recovery seeds");
  // The key is node and endpoint together, so one node may have several seeds at different
  // endpoints. The transport is not part of it: two seeds that differ only there are duplicates.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const PeerRecoverySeed& s : seeds) {
    if (blank(s.NodeID) || blank(s.Endpoint) || blank(s.Transport)) {
      return invalid("invalid recovery seed");
    }
    if (!isQUICOnlyCandidateTransport(s.Transport) || hasLegacyEndpointScheme(s.Endpoint)) {
      return invalid("non-QUIC recovery seed");
    }
    if (!seen.emplace(strings::TrimSpace(s.NodeID), strings::TrimSpace(s.Endpoint)).second) {
      return invalid("duplicate recovery seed");
    }
  }
  return ok();
}

// Checks each lease on its own first and then against the routes it names. A lease that names
// routes must have at least one that runs through the local node, the peer and the relay.
Status validateRendezvousLeases(const std::vector<PeerRendezvousLease>& leases,
                                const std::vector<SyntheticRoute>& routes,
                                std::string_view localNodeID) {
  if (leases.size() > kMaxScopedRendezvousLeases) return invalid("too many rendezvous leases");
  const Time now = Time::now();
  // Routes by trimmed id; of two with one id the later counts.
  std::map<std::string_view, const SyntheticRoute*, std::less<>> byID;
  // Routes with a blank id are left out, so no lease can refer to them. The map points into routes
  // and must not outlive it.
  for (const SyntheticRoute& r : routes) {
    std::string_view id = strings::TrimSpace(r.RouteID);
    if (!id.empty()) byID[id] = &r;
  }
  std::set<std::string_view, std::less<>> seen;
  for (const PeerRendezvousLease& l : leases) {
    if (!validLease(l, now)) return invalid("invalid rendezvous lease");
    if (!isQUICOnlyCandidateTransport(l.Transport) || hasLegacyEndpointScheme(l.RelayEndpoint)) {
      return invalid("non-QUIC rendezvous lease");
    }
    if (!seen.insert(l.LeaseID).second) return invalid("duplicate rendezvous lease");
    // A lease that names no routes is bound to none, so the scope test does not apply to it.
    if (l.RouteIDs.empty()) continue;
    bool inScope = false;
    for (const std::string& id : l.RouteIDs) {
      // Looked up as written, while the keys are trimmed: a route " r1 " is found by "r1" but not
      // by " r1 ".
      auto it = byID.find(id);
      if (it == byID.end()) return invalid("rendezvous lease for unknown route");
      std::vector<std::string> path = routePath(*it->second);
      // All three nodes must be on the same route. With the path a, b, c, the local node a, peer c
      // and relay b are in scope. The loop goes on after a match, so an unknown id later in the
      // list still fails the lease.
      inScope = inScope || (indexOf(path, localNodeID) >= 0 && indexOf(path, l.PeerNodeID) >= 0 &&
                            indexOf(path, l.RelayNodeID) >= 0);
    }
    if (!inScope) return invalid("out-of-scope rendezvous lease");
  }
  return ok();
}

// Identity comes first, so the later checks can use LocalNodeID and ClusterID knowing they equal
// the node's own. Routes come last: a lease naming an unknown route is reported before an expired
// route is.
Status ScopedSyntheticConfig::Validate(const PeerIdentity& local) const {
  if (SchemaVersion.empty()) return fail("scoped synthetic mesh config schema_version is required");
  // The test for empty matters when the local identity is empty too: two empty ids would otherwise
  // compare as equal. The node id below is treated the same way.
  if (ClusterID.empty() || ClusterID != local.ClusterID) return fail(ErrClusterMismatch);
  if (LocalNodeID.empty() || LocalNodeID != local.NodeID) return fail(ErrNodeMismatch);
  if (Status st = validatePeerEndpoints(PeerEndpoints); !st) return st;
  if (Status st = validateCandidates(PeerEndpointCandidates); !st) return st;
  if (Status st = validateObservations(PeerEndpointObservations); !st) return st;
  if (Status st = validatePeerDirectory(PeerDirectory, LocalNodeID); !st) return st;
  if (Status st = validateRecoverySeeds(RecoverySeeds); !st) return st;
  if (Status st = validateRendezvousLeases(RendezvousLeases, Routes, LocalNodeID); !st) return st;
  return validateRoutes(Routes, ClusterID, LocalNodeID);
}

// Hands out a config only after both decoding and validation succeed, so a caller never sees a
// partly filled one.
Result<ScopedSyntheticConfig> LoadScopedSyntheticConfig(const std::string& path,
                                                        const PeerIdentity& local) {
  auto text = file::read_file(path);
  if (!text) return fail(text.error());
  ScopedSyntheticConfig cfg;
  if (Status st = json::unmarshal(*text, cfg, {.strict = true}); !st) {
    // The path, as the read error gives it: an operator may keep several files.
    return fail(wrap("parse scoped synthetic mesh config", wrap(path, st.error())));
  }
  // Validation also depends on the clock, through the expiry of leases and routes: a file that
  // loads today can be refused later without having changed.
  if (Status st = cfg.Validate(local); !st) return fail(st.error());
  return cfg;
}

}  // namespace qim::mesh

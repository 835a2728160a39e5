// A node's whole mesh configuration given by the operator as a local JSON
// file instead of being fetched from the control plane: a snapshot scoped to
// one node of one cluster, checked completely before anything of it is used.
// The file is read, whole, at every load and never written.
//
// Thread-safety: plain values and pure functions (validation reads the clock
// for expiries).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/peer_records.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace qim::mesh {

// Most recovery seeds and most rendezvous leases one file may hold.
inline constexpr std::size_t kMaxScopedRecoverySeeds = 20;
inline constexpr std::size_t kMaxScopedRendezvousLeases = 20;

// The file's one JSON object. Keys are matched without regard to case and
// unknown keys are skipped; the candidates, observations, directory entries,
// seeds, leases and routes have the keys of the control plane's records.
struct ScopedSyntheticConfig {
  std::string SchemaVersion = {};                         // "schema_version": required, any text
  std::string ClusterID = {};                             // "cluster_id": the node's cluster
  std::string LocalNodeID = {};                           // "local_node_id": the node itself
  std::string ConfigVersion = {};                         // "config_version"
  std::string PeerDirectoryVersion = {};                  // "peer_directory_version"
  std::string PolicyVersion = {};                         // "policy_version"
  std::map<std::string, std::string> PeerEndpoints = {};  // "peer_endpoints": node id to endpoint
  std::map<std::string, std::vector<PeerEndpointCandidate>> PeerEndpointCandidates =
      {};  // "peer_endpoint_candidates"
  EndpointCandidateHealthObservations PeerEndpointObservations =
      {};                                                  // "peer_endpoint_observations"
  std::vector<PeerDirectoryEntry> PeerDirectory = {};      // "peer_directory"
  std::vector<PeerRecoverySeed> RecoverySeeds = {};        // "recovery_seeds", at most 20
  std::vector<PeerRendezvousLease> RendezvousLeases = {};  // "rendezvous_leases", at most 20
  std::vector<SyntheticRoute> Routes = {};                 // "routes"

  // Checks the file for the node `local`, in this order, and returns the
  // first failure (maps in no fixed order, lists in order): schema version,
  // cluster (ErrClusterMismatch), node (ErrNodeMismatch), peer endpoints,
  // candidates, observations, directory, recovery seeds, rendezvous leases,
  // routes (cluster, path of at least two nodes through the local node,
  // expiry set and in the future). Every text begins "scoped synthetic mesh
  // config contains ..." apart from "scoped synthetic mesh config
  // schema_version is required", "scoped synthetic route %q expires_at is
  // required" and the mesh error values.
  Status Validate(const PeerIdentity& local) const;

  bool operator==(const ScopedSyntheticConfig&) const = default;
};

// Decodes the file's text (the first JSON value) with the record rules above;
// errors are the decoder's.
Status read_json(const json::Value& v, ScopedSyntheticConfig& c, const json::Scope& at);

// Reads the whole file at `path`, decodes and validates it for `local`.
// Errors: the file system's unchanged (naming the path), "parse scoped
// synthetic mesh config: <path>: <decoder error>", Validate's unchanged. On
// error the record is the zero record.
Result<ScopedSyntheticConfig> LoadScopedSyntheticConfig(const std::string& path,
                                                        const PeerIdentity& local);

// Directory entries: a non-blank node id other than the local node's
// (trimmed), each once, counts not below zero.
Status validatePeerDirectory(const std::vector<PeerDirectoryEntry>& entries,
                             std::string_view localNodeID);
// At most 20 seeds, each with node id, endpoint and a QUIC transport, no
// legacy endpoint scheme, no two with the same trimmed node and endpoint.
Status validateRecoverySeeds(const std::vector<PeerRecoverySeed>& seeds);
// At most 20 leases, each complete, control-plane only, unexpired, with
// well-formed metadata, a QUIC transport and relay endpoint, a unique id, and
// when it names routes, routes of `routes` of which at least one runs through
// the local node, the lease's peer and its relay.
Status validateRendezvousLeases(const std::vector<PeerRendezvousLease>& leases,
                                const std::vector<SyntheticRoute>& routes,
                                std::string_view localNodeID);

// True when the trimmed, lower-cased endpoint starts with "http://",
// "https://", "ws://" or "wss://".
bool hasLegacyEndpointScheme(std::string_view endpoint);

}  // namespace qim::mesh

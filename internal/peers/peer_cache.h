// The peer cache: the node's merged, read-only view of every other node of
// its cluster that it may have to reach.
//
// NewPeerCache builds it in one pass from the peer parts of the mesh
// configuration (directory, endpoint map, ranked endpoint candidates with
// their health observations, configured routes, recovery seeds, rendezvous
// leases) and marks at most WarmPeerLimit peers warm: the peers the node
// keeps probing. A cache never changes once built; a new configuration
// builds a new cache that replaces the old one whole.
//
//   std::shared_ptr<PeerCache> cache = NewPeerCache({.Local = self, .PeerDirectory = rows});
//   PeerCacheSnapshot snap = cache->Snapshot();   // a copy, entries by node id
//
// JSON: the snapshot and its entries are written with their keys in field
// order; "omitted when empty" keys left out when false, 0, empty or absent.
//
// Thread-safety: a built cache is immutable and may be read from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/peer_records.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

// Most warm peers when the configuration names no positive limit.
inline constexpr std::int64_t DefaultWarmPeerLimit = 8;

// The input of NewPeerCache.
struct PeerCacheConfig {
  // This node; its node id is compared exactly, untrimmed, and never gets an entry.
  PeerIdentity Local = {};
  std::map<std::string, std::string> PeerEndpoints = {};  // node id to endpoint text
  std::map<std::string, std::vector<PeerEndpointCandidate>> PeerEndpointCandidates = {};
  EndpointCandidateHealthObservations PeerEndpointObservations = {};  // by endpoint id
  std::vector<PeerDirectoryEntry> PeerDirectory = {};
  std::vector<PeerRecoverySeed> RecoverySeeds = {};
  std::vector<PeerRendezvousLease> RendezvousLeases = {};
  std::vector<SyntheticRoute> Routes = {};  // only ids, ends and hops are read
  std::int64_t WarmPeerLimit = 0;           // below 1: DefaultWarmPeerLimit
  std::string PreferredRegion = {};         // handed to candidate ranking
  Time Now = {};                            // zero: the current time; used in UTC
};

// One peer of the cache.
struct PeerCacheEntry {
  std::string NodeID = {};                 // "node_id"
  std::vector<std::string> RouteIDs = {};  // "route_ids", omitted when empty; sorted
  std::string Endpoint = {};               // "endpoint", omitted when empty
  std::int64_t EndpointCount = 0;          // "endpoint_count"
  std::int64_t CandidateCount = 0;         // "candidate_count"
  std::vector<std::string> ConnectivityModes =
      {};                              // "connectivity_modes", omitted when empty; sorted
  bool RecoverySeed = false;           // "recovery_seed"
  bool Warm = false;                   // "warm"
  std::string WarmReason = {};         // "warm_reason", omitted when empty
  std::string BestCandidateID = {};    // "best_candidate_id": top candidate, or the lease id
  std::string BestCandidateAddr = {};  // "best_candidate_addr": its address, or the relay endpoint
  std::string BestTransport = {};      // "best_transport"
  std::string BestReachability = {};   // "best_reachability"
  std::string BestConnectivity = {};   // "best_connectivity"
  std::string BestNATType = {};        // "best_nat_type"
  std::string BestRegion = {};         // "best_region"
  std::vector<std::string> BestPolicyTags = {};    // "best_policy_tags"
  std::int64_t BestCandidateScore = 0;             // "best_candidate_score", omitted when 0
  std::vector<std::string> BestScoreReasons = {};  // "best_score_reasons"
  std::string BestPeerCertSHA256 = {};             // "best_peer_cert_sha256": pin to expect
  // "endpoint_candidates": every listed candidate, in rank order.
  std::vector<PeerEndpointCandidate> EndpointCandidates = {};
  std::string RendezvousLeaseID = {};  // "rendezvous_lease_id": last usable lease for the peer
  std::string RelayNodeID = {};        // "relay_node_id"
  std::string RelayEndpoint = {};      // "relay_endpoint": trimmed, no trailing "/"
  bool RelayControl = false;           // "relay_control": a usable lease names the peer

  bool operator==(const PeerCacheEntry&) const = default;
};

// The whole cache as a copy.
struct PeerCacheSnapshot {
  std::string ClusterID = {};             // "cluster_id"
  std::string LocalNodeID = {};           // "local_node_id"
  std::int64_t PeerCount = 0;             // "peer_count"
  std::int64_t WarmPeerCount = 0;         // "warm_peer_count"
  std::int64_t RecoverySeedCount = 0;     // "recovery_seed_count"
  std::int64_t RendezvousLeaseCount = 0;  // "rendezvous_lease_count": usable leases, local ones too
  Time BuiltAt = {};                      // "built_at", UTC
  std::vector<PeerCacheEntry> Entries = {};  // "entries", by node id byte-wise ascending

  bool operator==(const PeerCacheSnapshot&) const = default;
};

void write_json(json::Writer& w, const PeerCacheEntry& r);
void write_json(json::Writer& w, const PeerCacheSnapshot& r);

// The builder's working record: an entry plus two values that never leave
// the builder.
struct peerCacheBuildEntry {
  PeerCacheEntry Entry = {};
  bool adjacentRoutePeer = false;  // hop right before or after this node on some route
  std::int64_t bestScore = 0;      // counts toward the warm priority
};

// What a cycle's plans read of one entry. The cache keeps one per entry in a
// dense array beside the entries, so a plan reads a few bytes of a peer
// instead of its entry and strings.
struct PeerPlanRow {
  std::int64_t EntryPoints = 0;  // the entry's share of its recovery priority
  // The recovery priority of the peer while it has no connection state (the
  // plan in recovery mode): fixed with the entry, so the cache ranks its
  // peers by it once.
  std::int64_t StatelessPriority = 0;
  bool Connectable = false;  // trimmed node id and trimmed endpoint not blank
  bool Warm = false;
  bool RecoverySeed = false;
  // endpointHasPrivateHost of the endpoint, which an intent classifying the
  // peer asks on every cycle (set by the cache).
  bool PrivateEndpointHost = false;
};
// The entry's row (made with the recovery plan, whose priorities it holds).
PeerPlanRow peerPlanRow(const PeerCacheEntry& entry);

// An immutable cache holding one snapshot.
class PeerCache {
 public:
  explicit PeerCache(PeerCacheSnapshot snapshot);
  // A copy with its own entry list.
  PeerCacheSnapshot Snapshot() const { return snapshot_; }
  // The held snapshot itself, for readers that only look.
  const PeerCacheSnapshot& View() const { return snapshot_; }
  // The entry of exactly `nodeID` (the first when ids repeat); null when none.
  const PeerCacheEntry* Find(std::string_view nodeID) const;
  // One row per entry, in entry order.
  const std::vector<PeerPlanRow>& PlanRows() const { return rows_; }
  // The connectable entries' positions by StatelessPriority descending, then
  // entry order: a plan takes its peers without a state from the front
  // instead of ranking every peer on every cycle.
  const std::vector<std::uint32_t>& StatelessOrder() const { return statelessOrder_; }
  // How many rows are connectable.
  std::int64_t ConnectableCount() const { return connectable_; }
  // Entries strictly ascending by node id, as NewPeerCache builds them: entry
  // order is node id order and each id has one entry.
  bool Ordered() const { return ordered_; }
  // The pin of endpoint candidate `i` of `entry`, one of this cache's
  // entries: candidatePeerCertSHA256 of it, trimmed. Read from each
  // candidate's metadata once, when the cache is made, so probes do not parse
  // it again. Absent for an entry of another cache or no such candidate.
  std::optional<std::string_view> CandidatePin(const PeerCacheEntry& entry, std::size_t i) const;

 private:
  struct pinRef {
    std::size_t at = 0, size = 0;  // in pinText_
  };
  // A slot of the node id index: part of the id's hash beside the entry's
  // position plus one (0: free), so a look-up reads one entry, the match.
  struct idSlot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0;
  };
  PeerCacheSnapshot snapshot_;
  std::vector<PeerPlanRow> rows_;
  std::vector<std::uint32_t> statelessOrder_;
  std::int64_t connectable_ = 0;
  std::vector<idSlot> ids_;  // open addressing, a power of two at least twice the entries
  bool ordered_ = true;
  // Candidate pins: entry e's are pins_[pinsAt_[e] .. pinsAt_[e + 1]), their
  // texts in pinText_ (a pin repeated within an entry is stored once).
  std::string pinText_;
  std::vector<pinRef> pins_;
  std::vector<std::size_t> pinsAt_;
};

// Builds a cache; cannot fail (blank or bad rows are skipped). Never null.
std::shared_ptr<PeerCache> NewPeerCache(const PeerCacheConfig& config);

// The snapshot of `cache`; the zero snapshot for an absent cache.
PeerCacheSnapshot SnapshotOf(const PeerCache* cache);

// Appends `add` to `into`, trims every value, drops blanks and repeats, keeps
// first-seen order.
void mergeStrings(std::vector<std::string>& into, const std::vector<std::string>& add);
std::vector<std::string> mergeStrings(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b);

// Complete (lease, peer, relay node and endpoint not blank), expiring after
// `now`, control-plane only, and not a lease of this node to itself.
bool leaseUsableForPeerCache(const PeerRendezvousLease& lease, std::string_view localNodeID,
                             const Time& now);
// True when the entry as it stands should be reached through the relay.
bool shouldUseRendezvousEndpoint(const PeerCacheEntry& entry);
// The pin in the lease's metadata object ("peer_cert_sha256", then
// "tls_cert_sha256", first non-blank, trimmed); empty otherwise.
std::string rendezvousLeasePeerCertSHA256(const PeerRendezvousLease& lease);
// The entry's warm priority (route adjacency, seed, endpoint, score, relay,
// candidate count).
std::int64_t warmPeerPriority(const peerCacheBuildEntry& entry);
// The first reason that applies: "route_adjacent", "recovery_seed",
// "rendezvous_lease", "endpoint_candidate", "peer_endpoint", "scoped_peer".
std::string warmPeerReason(const peerCacheBuildEntry& entry);

}  // namespace qim::mesh

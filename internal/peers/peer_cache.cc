/*
 * Builds a node's view of its peers from directory rows, endpoints, scored candidates, routes,
 * recovery seeds and relay leases, and then serves lookups on it. NewPeerCache passes one Builder
 * through the apply steps in a fixed order, since later steps override or only fill in what
 * earlier ones left. It then marks the highest-priority peers warm, sorts by node id and hands the
 * snapshot to the PeerCache constructor. That derives plan rows, pins, a priority order and a hash
 * index, which refer to entries by position, so the entries must keep their order afterwards.
 */
#include "internal/peers/peer_cache.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "internal/fabric/endpoint_candidate_scoring.h"
#include "internal/fabric/fabric_route_planner.h"
#include "internal/peers/peer_connection_intent.h"
#include "internal/platform/strings.h"

namespace qim::mesh {
namespace {

using strings::TrimSpace;

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// 64 bits whatever size_t is: the index keeps the upper half beside each slot.
std::uint64_t idHash(std::string_view id) {
  return static_cast<std::uint64_t>(std::hash<std::string_view>{}(id));
}

// Trimmed, without trailing "/" characters.
std::string cleanRelayEndpoint(std::string_view endpoint) {
  std::string_view s = TrimSpace(endpoint);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Adds a value once, trimmed, and keeps the order of first appearance. Blank values are dropped,
// and the comparison is case-sensitive.
void mergeOne(std::vector<std::string>& into, std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return;
  if (std::find(into.begin(), into.end(), v) != into.end()) return;
  into.emplace_back(v);
}

// The build records by node id. Entries are created on first mention.
class Builder {
 public:
  explicit Builder(std::string_view localNodeID) : local_(localNodeID) {}

  // Blank after trimming, or the local node id.
  bool skipped(std::string_view trimmedID) const {
    return trimmedID.empty() || trimmedID == local_;
  }

  // The reference points into a vector that a later call may grow, so it must not be used after
  // entry() is called for another id. The index stores positions instead of pointers for the same
  // reason.
  peerCacheBuildEntry& entry(std::string_view id) {
    auto it = index_.find(std::string(id));
    if (it != index_.end()) return records_[it->second];
    index_.emplace(std::string(id), records_.size());
    records_.push_back({});
    records_.back().Entry.NodeID = std::string(id);
    return records_.back();
  }
  peerCacheBuildEntry* find(std::string_view id) {
    auto it = index_.find(std::string(id));
    return it == index_.end() ? nullptr : &records_[it->second];
  }

  // Reordering these records breaks the positions held in index_, so sort them only when no
  // further entry() or find() call will follow.
  std::vector<peerCacheBuildEntry>& records() { return records_; }

 private:
  std::string local_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<peerCacheBuildEntry> records_;
};

void applyDirectory(Builder& b, const std::vector<PeerDirectoryEntry>& rows) {
  for (const PeerDirectoryEntry& row : rows) {
    std::string_view id = TrimSpace(row.NodeID);
    if (b.skipped(id)) continue;
    PeerCacheEntry& e = b.entry(id).Entry;
    mergeStrings(e.RouteIDs, row.RouteIDs);
    // Counts take the maximum and are not added up, so rows of 2 and 5 for one node give 5. A
    // repeated row can't inflate them.
    e.EndpointCount = std::max(e.EndpointCount, row.EndpointCount);
    e.CandidateCount = std::max(e.CandidateCount, row.CandidateCount);
    mergeStrings(e.ConnectivityModes, row.ConnectivityModes);
    if (row.RecoverySeed) e.RecoverySeed = true;
  }
}

void applyEndpoints(Builder& b, const std::map<std::string, std::string>& endpoints) {
  for (const auto& [node, endpoint] : endpoints) {
    std::string_view id = TrimSpace(node);
    std::string_view ep = TrimSpace(endpoint);
    if (b.skipped(id) || ep.empty()) continue;
    PeerCacheEntry& e = b.entry(id).Entry;
    e.Endpoint = std::string(ep);
    // A known endpoint counts as at least one, but a larger count from the directory stays.
    e.EndpointCount = std::max<std::int64_t>(e.EndpointCount, 1);
  }
}

void applyCandidates(Builder& b, const PeerCacheConfig& cfg, const Time& now) {
  // The options hold a pointer to cfg's observations, so cfg must outlive the ranking. All
  // candidates are scored against the same now.
  EndpointCandidateScoreOptions opts{
      .ChannelClass = "fabric_control",
      .PreferredRegion = cfg.PreferredRegion,
      .Now = now,
      .MaxVerificationAge = std::chrono::hours(1),
      .Observations = &cfg.PeerEndpointObservations,
      .MaxObservationAge = std::chrono::hours(1),
      .CapacityPressure = nullptr,
      .MaxCapacityPressureAge = std::chrono::nanoseconds(0),
  };
  for (const auto& [node, candidates] : cfg.PeerEndpointCandidates) {
    std::string_view id = TrimSpace(node);
    if (b.skipped(id) || candidates.empty()) continue;
    peerCacheBuildEntry& rec = b.entry(id);
    PeerCacheEntry& e = rec.Entry;
    // The count and the modes cover every listed candidate, including those that ranking leaves
    // out.
    e.CandidateCount = std::max(e.CandidateCount, static_cast<std::int64_t>(candidates.size()));
    for (const PeerEndpointCandidate& c : candidates)
      mergeOne(e.ConnectivityModes, c.ConnectivityMode);
    std::vector<ScoredPeerEndpointCandidate> ranked = RankPeerEndpointCandidates(candidates, opts);
    // If ranking keeps none, the best fields and the endpoint stay as the earlier steps left them.
    if (ranked.empty()) continue;
    e.EndpointCandidates.clear();
    e.EndpointCandidates.reserve(ranked.size());
    // The candidate is copied, not moved, because top still reads the first one below.
    for (ScoredPeerEndpointCandidate& s : ranked) e.EndpointCandidates.push_back(s.Candidate);
    const ScoredPeerEndpointCandidate& top = ranked.front();
    e.BestCandidateID = top.Candidate.EndpointID;
    e.BestCandidateAddr = top.Candidate.Address;
    e.BestTransport = top.Candidate.Transport;
    e.BestReachability = top.Candidate.Reachability;
    e.BestConnectivity = top.Candidate.ConnectivityMode;
    e.BestNATType = top.Candidate.NATType;
    e.BestRegion = top.Candidate.Region;
    e.BestPolicyTags = top.Candidate.PolicyTags;
    e.BestCandidateScore = top.Score;
    e.BestScoreReasons = top.Reasons;
    e.BestPeerCertSHA256 = candidatePeerCertSHA256(top.Candidate);
    rec.bestScore = top.Score;
    // The best candidate's address replaces an endpoint set by applyEndpoints. A blank address
    // leaves that one in place.
    if (std::string_view addr = TrimSpace(top.Candidate.Address); !addr.empty()) {
      e.Endpoint = std::string(addr);
    }
  }
}

void applyRoutes(Builder& b, const std::vector<SyntheticRoute>& routes, std::string_view local) {
  for (const SyntheticRoute& route : routes) {
    std::vector<std::string> path = routePath(route);
    std::ptrdiff_t at = indexOf(path, local);
    // A route that doesn't pass through this node says nothing about its peers and is ignored.
    if (at < 0) continue;
    for (const std::string& id : path) {
      if (id.empty() || id == local) continue;
      mergeOne(b.entry(id).Entry.RouteIDs, route.RouteID);
    }
    // All nodes on the path get the route id, but only the direct neighbours become adjacent. On
    // the path a, b, local, c, d the position is 2, so 1 and 3 mark b and c, while a and d are not
    // marked. At either end of the path one of the positions falls outside and is skipped.
    for (std::ptrdiff_t pos : {at - 1, at + 1}) {
      if (pos < 0 || pos >= static_cast<std::ptrdiff_t>(path.size())) continue;
      const std::string& id = path[static_cast<std::size_t>(pos)];
      if (id.empty() || id == local) continue;
      b.entry(id).adjacentRoutePeer = true;
    }
  }
}

void applySeeds(Builder& b, const std::vector<PeerRecoverySeed>& seeds) {
  for (const PeerRecoverySeed& seed : seeds) {
    std::string_view id = TrimSpace(seed.NodeID);
    if (b.skipped(id)) continue;
    PeerCacheEntry& e = b.entry(id).Entry;
    e.RecoverySeed = true;
    // A seed's endpoint only fills a gap. One that came from the endpoints or candidates is kept.
    if (e.Endpoint.empty()) e.Endpoint = std::string(TrimSpace(seed.Endpoint));
    mergeOne(e.ConnectivityModes, seed.ConnectivityMode);
  }
}

std::int64_t applyLeases(Builder& b, const std::vector<PeerRendezvousLease>& leases,
                         std::string_view local, const Time& now) {
  std::int64_t usable = 0;
  for (const PeerRendezvousLease& lease : leases) {
    if (!leaseUsableForPeerCache(lease, local, now)) continue;
    const std::string relayEndpoint = cleanRelayEndpoint(lease.RelayEndpoint);
    // A lease works in two directions. If it is for another peer, it describes a relay path to
    // that peer. If it is for this node, the relay itself becomes a peer to know, handled in the
    // other branch.
    if (lease.PeerNodeID != local) {
      peerCacheBuildEntry& rec = b.entry(lease.PeerNodeID);
      PeerCacheEntry& e = rec.Entry;
      // Takeover means the relay replaces the peer's endpoint; otherwise the lease is only noted
      // beside a direct one. After a takeover the entry's reachability is "relay", so a further
      // usable lease for the peer takes over again and the last one wins.
      const bool takeover = shouldUseRendezvousEndpoint(e);
      e.RendezvousLeaseID = lease.LeaseID;
      e.RelayNodeID = lease.RelayNodeID;
      e.RelayEndpoint = relayEndpoint;
      e.RelayControl = true;
      e.CandidateCount = std::max<std::int64_t>(e.CandidateCount, 1);
      mergeOne(e.ConnectivityModes, blank(lease.ConnectivityMode)
                                        ? std::string_view("relay_required")
                                        : lease.ConnectivityMode);
      mergeOne(e.ConnectivityModes, "relay_control");
      if (takeover) {
        std::string_view transport = TrimSpace(lease.Transport);
        e.BestTransport = transport.empty() ? "relay_quic" : std::string(transport);
        e.BestReachability = "relay";
        std::string_view mode = TrimSpace(lease.ConnectivityMode);
        e.BestConnectivity = mode.empty() ? "relay_required" : std::string(mode);
        e.Endpoint = relayEndpoint;
        e.BestCandidateAddr = relayEndpoint;
        e.BestCandidateID = lease.LeaseID;
        e.BestPeerCertSHA256 = rendezvousLeasePeerCertSHA256(lease);
        // Lifts the build score to at least 500. A higher one from ranking stays.
        rec.bestScore = std::max<std::int64_t>(rec.bestScore, 500);
      }
    } else if (!lease.RelayNodeID.empty() && lease.RelayNodeID != local) {
      PeerCacheEntry& e = b.entry(lease.RelayNodeID).Entry;
      if (e.Endpoint.empty()) e.Endpoint = relayEndpoint;
      e.EndpointCount = std::max<std::int64_t>(e.EndpointCount, 1);
      mergeOne(e.ConnectivityModes, "relay_control");
    }
    ++usable;
  }
  return usable;
}

}  // namespace

// The result is built in a separate list and assigned last, so both arguments may be the same
// vector.
void mergeStrings(std::vector<std::string>& into, const std::vector<std::string>& add) {
  // The old values are cleaned as well, so a list is always trimmed and unique.
  std::vector<std::string> out;
  out.reserve(into.size() + add.size());
  for (const std::string& v : into) mergeOne(out, v);
  for (const std::string& v : add) mergeOne(out, v);
  into = std::move(out);
}

std::vector<std::string> mergeStrings(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  mergeStrings(out, b);
  return out;
}

// A lease needs all four ids and endpoints, an expiry strictly after now and the control-plane
// flag. A zero expiry means unusable, not unlimited, and a lease expiring exactly at now is
// already out. One that names this node as both peer and relay is refused, since it leads nowhere
// else.
bool leaseUsableForPeerCache(const PeerRendezvousLease& lease, std::string_view localNodeID,
                             const Time& now) {
  if (blank(lease.LeaseID) || blank(lease.PeerNodeID) || blank(lease.RelayNodeID) ||
      blank(lease.RelayEndpoint)) {
    return false;
  }
  if (lease.ExpiresAt.is_zero() || !lease.ExpiresAt.after(now)) return false;
  if (!lease.ControlPlaneOnly) return false;
  return !(lease.PeerNodeID == localNodeID && lease.RelayNodeID == localNodeID);
}

// True if the entry has no direct way to the peer: no endpoint, or best values that already point
// to a relay or to outbound-only. The transport is searched for a substring, so "relay_quic"
// matches, while reachability and connectivity must match whole words.
bool shouldUseRendezvousEndpoint(const PeerCacheEntry& entry) {
  if (blank(entry.Endpoint)) return true;
  const std::string transport = strings::TrimLower(entry.BestTransport);
  if (transport.find("relay") != std::string::npos ||
      transport.find("outbound") != std::string::npos) {
    return true;
  }
  const std::string reach = strings::TrimLower(entry.BestReachability);
  if (reach == "relay" || reach == "outbound_only") return true;
  const std::string conn = strings::TrimLower(entry.BestConnectivity);
  return conn == "relay_required" || conn == "outbound_only";
}

std::string rendezvousLeasePeerCertSHA256(const PeerRendezvousLease& lease) {
  if (lease.Metadata.empty()) return {};
  // The lease's metadata reads exactly as a candidate's does.
  PeerEndpointCandidate carrier;
  // The metadata is lent to an otherwise blank candidate, so a lease and a candidate can't come to
  // read pins differently.
  carrier.Metadata = lease.Metadata;
  return candidatePeerCertSHA256(carrier);
}

// Adds up fixed weights, the positive score and the candidate count. An adjacent peer with an
// endpoint, a score of 200 and 3 candidates gets 1000 + 100 + 200 + 3 = 1303. The sum is kept in
// 128 bits so it can't overflow before being clamped.
std::int64_t warmPeerPriority(const peerCacheBuildEntry& rec) {
  const PeerCacheEntry& e = rec.Entry;
  // Counts come from the control plane; saturate rather than wrap.
  __int128 p = 0;
  if (rec.adjacentRoutePeer) p += 1000;
  if (e.RecoverySeed) p += 500;
  if (!e.Endpoint.empty()) p += 100;
  if (rec.bestScore > 0) p += rec.bestScore;
  if (e.RelayControl) p += 300;
  p += e.CandidateCount;
  if (p > INT64_MAX) return INT64_MAX;
  if (p < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(p);
}

// The first match names the reason, so a peer that is both adjacent and a seed is reported as
// adjacent. The lease test comes before the candidate test because a takeover also fills
// BestCandidateID.
std::string warmPeerReason(const peerCacheBuildEntry& rec) {
  const PeerCacheEntry& e = rec.Entry;
  if (rec.adjacentRoutePeer) return "route_adjacent";
  if (e.RecoverySeed) return "recovery_seed";
  if (e.RelayControl) return "rendezvous_lease";
  if (!e.BestCandidateID.empty()) return "endpoint_candidate";
  if (!e.Endpoint.empty()) return "peer_endpoint";
  return "scoped_peer";
}

std::shared_ptr<PeerCache> NewPeerCache(const PeerCacheConfig& config) {
  // The time is read once and used for scoring, lease expiry and BuiltAt, so that they can't
  // disagree.
  const Time now = (config.Now.is_zero() ? Time::now() : config.Now).utc();
  const std::int64_t limit = config.WarmPeerLimit < 1 ? DefaultWarmPeerLimit : config.WarmPeerLimit;
  const std::string& local = config.Local.NodeID;

  Builder b(local);
  // The order matters. Candidates come after endpoints to override them, seeds come next to fill
  // gaps, and leases come last because whether a relay takes over depends on the endpoint found by
  // then.
  applyDirectory(b, config.PeerDirectory);
  applyEndpoints(b, config.PeerEndpoints);
  applyCandidates(b, config, now);
  applyRoutes(b, config.Routes, local);
  applySeeds(b, config.RecoverySeeds);
  const std::int64_t usableLeases = applyLeases(b, config.RendezvousLeases, local, now);

  std::vector<peerCacheBuildEntry>& records = b.records();
  PeerCacheSnapshot snap;
  for (peerCacheBuildEntry& rec : records) {
    // Sorted so that the lists don't depend on the order of the inputs.
    std::sort(rec.Entry.RouteIDs.begin(), rec.Entry.RouteIDs.end());
    std::sort(rec.Entry.ConnectivityModes.begin(), rec.Entry.ConnectivityModes.end());
    if (rec.Entry.RecoverySeed) ++snap.RecoverySeedCount;
  }

  // Warm peers: highest priority first, ties to the smaller node id.
  struct Ranked {
    std::int64_t priority;
    std::size_t index;
  };
  // Positions are sorted instead of the records, which stay where they are until the final sort.
  std::vector<Ranked> order;
  order.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    order.push_back({warmPeerPriority(records[i]), i});
  }
  std::stable_sort(order.begin(), order.end(), [&](const Ranked& x, const Ranked& y) {
    if (x.priority != y.priority) return x.priority > y.priority;
    return records[x.index].Entry.NodeID < records[y.index].Entry.NodeID;
  });
  std::int64_t warm = 0;
  for (const Ranked& r : order) {
    if (warm >= limit) break;
    // A peer with no positive priority is not warmed, even if there is room under the limit.
    if (r.priority <= 0) continue;
    peerCacheBuildEntry& rec = records[r.index];
    rec.Entry.Warm = true;
    rec.Entry.WarmReason = warmPeerReason(rec);
    ++warm;
  }

  // Done after the warm marks, because order refers to positions before this sort. The constructor
  // checks for this id order.
  std::sort(records.begin(), records.end(),
            [](const peerCacheBuildEntry& x, const peerCacheBuildEntry& y) {
              return x.Entry.NodeID < y.Entry.NodeID;
            });
  snap.ClusterID = config.Local.ClusterID;
  snap.LocalNodeID = local;
  snap.PeerCount = static_cast<std::int64_t>(records.size());
  snap.WarmPeerCount = warm;
  snap.RendezvousLeaseCount = usableLeases;
  snap.BuiltAt = now;
  snap.Entries.reserve(records.size());
  for (peerCacheBuildEntry& rec : records) snap.Entries.push_back(std::move(rec.Entry));
  return std::make_shared<PeerCache>(std::move(snap));
}

// Derives all lookup data from the stored snapshot. The tables hold positions and offsets into it
// and the shared pin text, so the entries must not be changed or moved later.
PeerCache::PeerCache(PeerCacheSnapshot snapshot) : snapshot_(std::move(snapshot)) {
  const std::vector<PeerCacheEntry>& entries = snapshot_.Entries;
  rows_.reserve(entries.size());
  pinsAt_.reserve(entries.size() + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    rows_.push_back(peerPlanRow(entries[i]));
    rows_.back().PrivateEndpointHost = endpointHasPrivateHost(entries[i].Endpoint);
    // Ids must rise strictly, so a repeated id clears the flag just as a wrong order does.
    if (i > 0 && !(entries[i - 1].NodeID < entries[i].NodeID)) ordered_ = false;
    pinsAt_.push_back(pins_.size());
    for (const PeerEndpointCandidate& c : entries[i].EndpointCandidates) {
      const std::string pin = candidatePeerCertSHA256(c);
      const std::string_view trimmed = TrimSpace(pin);
      // A node's candidates mostly share its one certificate.
      if (pins_.size() > pinsAt_.back()) {
        const pinRef& last = pins_.back();
        if (std::string_view(pinText_).substr(last.at, last.size) == trimmed) {
          pins_.push_back(last);
          continue;
        }
      }
      pins_.push_back({.at = pinText_.size(), .size = trimmed.size()});
      pinText_.append(trimmed);
    }
  }
  // One closing position, so that the last entry's pins end at pinsAt_[e + 1] like the others.
  pinsAt_.push_back(pins_.size());

  // Positions are kept in 32 bits: far more entries than memory holds.
  if (entries.size() >= UINT32_MAX) {
    ordered_ = false;  // planned over the snapshot, found by a walk
    return;
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (!rows_[i].Connectable) continue;
    ++connectable_;
    statelessOrder_.push_back(static_cast<std::uint32_t>(i));
  }
  // Highest priority first. Equal ones go by position, which makes the order definite although
  // std::sort is not stable.
  std::sort(statelessOrder_.begin(), statelessOrder_.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::int64_t x = rows_[a].StatelessPriority, y = rows_[b].StatelessPriority;
    return x != y ? x > y : a < b;
  });

  // A power of two at least twice the number of entries: 5 entries give 16 slots, none gives 1. At
  // least one slot is therefore free, which ends every probe, and the hash can be reduced with a
  // mask.
  std::size_t size = 1;
  while (size < 2 * entries.size()) size *= 2;
  ids_.assign(size, idSlot{});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t h = idHash(entries[i].NodeID);
    for (std::size_t at = h & (size - 1);; at = (at + 1) & (size - 1)) {
      idSlot& slot = ids_[at];
      // Slots store the position plus one, so 0 can mean empty. The low bits of the hash choose
      // the slot and the upper half is stored to rule out most other ids without reading their
      // entries.
      if (slot.entry == 0) {
        slot = {.hash = static_cast<std::uint32_t>(h >> 32),
                .entry = static_cast<std::uint32_t>(i + 1)};
        break;
      }
      // A repeated id keeps its first entry.
      if (slot.hash == static_cast<std::uint32_t>(h >> 32) &&
          entries[slot.entry - 1].NodeID == entries[i].NodeID) {
        break;
      }
    }
  }
}

// No value means that the entry is not an element of this cache, so a copy of one doesn't count,
// or that i is out of range. A candidate without a pin gives an empty view instead. The view
// points into the cache's own text and must not outlive the cache.
std::optional<std::string_view> PeerCache::CandidatePin(const PeerCacheEntry& entry,
                                                        std::size_t i) const {
  const std::vector<PeerCacheEntry>& entries = snapshot_.Entries;
  // Compared as addresses: only an entry of this cache has pins here.
  if (entries.empty() || std::less<>{}(&entry, entries.data()) ||
      !std::less<>{}(&entry, entries.data() + entries.size())) {
    return std::nullopt;
  }
  const auto e = static_cast<std::size_t>(&entry - entries.data());
  if (i >= pinsAt_[e + 1] - pinsAt_[e]) return std::nullopt;
  const pinRef& p = pins_[pinsAt_[e] + i];
  return std::string_view(pinText_).substr(p.at, p.size);
}

const PeerCacheEntry* PeerCache::Find(std::string_view nodeID) const {
  const std::vector<PeerCacheEntry>& entries = snapshot_.Entries;
  if (!ids_.empty()) {
    // The index reads the matching entry only (a bisection would read a
    // dozen entries, each cold after a cycle's probes).
    const std::uint64_t h = idHash(nodeID);
    const std::size_t mask = ids_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const idSlot& slot = ids_[at];
      // Slots are not emptied once filled, so a free slot proves that the id is not in the cache.
      if (slot.entry == 0) return nullptr;
      if (slot.hash == static_cast<std::uint32_t>(h >> 32) &&
          entries[slot.entry - 1].NodeID == nodeID) {
        return &entries[slot.entry - 1];
      }
    }
  }
  // Reached only when the constructor built no index. It returns the first match, as the index
  // does for a repeated id.
  for (const PeerCacheEntry& e : entries) {
    if (e.NodeID == nodeID) return &e;
  }
  return nullptr;
}

PeerCacheSnapshot SnapshotOf(const PeerCache* cache) {
  return cache ? cache->Snapshot() : PeerCacheSnapshot{};
}

}  // namespace qim::mesh

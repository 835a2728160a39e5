/*
 * Builds peer caches from small hand-made configurations and checks the snapshots that come out:
 * which peers become entries, what endpoint, best candidate and pin they get, and which of them
 * are warm. The cache tests start from an almost empty configuration for node "self", add the
 * inputs under study, and pass it through NewPeerCache to Snapshot(). A few helpers, such as
 * mergeStrings and the reading of a lease's pin, are called directly. The tests share only a
 * constant build time, so they can run in any order.
 */
#include "internal/peers/peer_cache.h"

#include <gtest/gtest.h>

#include "internal/fabric/endpoint_candidate_scoring.h"
#include "internal/fabric/fabric_route_planner.h"
#include "internal/platform/strings.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

// Build time and lease times both derive from this constant, so whether a lease has expired does
// not depend on the clock of the machine running the tests.
const Time kNow = Time::from_civil(2026, 12, 15, 10, 0, 0);

PeerCacheConfig base() { return {.Local = {.ClusterID = "c1", .NodeID = "self"}, .Now = kNow}; }

// A lease that passes every usability check at kNow: it expires an hour later, and its relay is
// complete. Tests then spoil or replace single fields. The two slashes ending the endpoint are
// deliberate input: expected values elsewhere have none, which shows that the cache strips them.
PeerRendezvousLease lease(std::string id, std::string peer, std::string relay = "relay-1") {
  return {.LeaseID = std::move(id),
          .PeerNodeID = std::move(peer),
          .RelayNodeID = std::move(relay),
          .RelayEndpoint = "quic://198.51.100.9:7443//",
          .Transport = "relay_quic",
          .ControlPlaneOnly = true,
          .IssuedAt = kNow - 1h,
          .ExpiresAt = kNow + 1h};
}

// Compares ids exactly, without trimming, so " b" and "b" are different peers here. The pointer
// leads into the snapshot's own list and is valid only while that snapshot lives.
const PeerCacheEntry* find(const PeerCacheSnapshot& s, std::string_view id) {
  for (const PeerCacheEntry& e : s.Entries)
    if (e.NodeID == id) return &e;
  return nullptr;
}

TEST(PeerCache, EmptyConfigurationAndAbsentCache) {
  PeerCacheSnapshot s = NewPeerCache(base())->Snapshot();
  EXPECT_EQ(s.ClusterID, "c1");
  EXPECT_EQ(s.LocalNodeID, "self");
  EXPECT_EQ(s.PeerCount, 0);
  EXPECT_EQ(s.WarmPeerCount, 0);
  EXPECT_EQ(s.RecoverySeedCount, 0);
  EXPECT_EQ(s.RendezvousLeaseCount, 0);
  EXPECT_EQ(s.BuiltAt, kNow);
  EXPECT_TRUE(s.Entries.empty());
  // The cast gives the null a type, so the call resolves to the overload taking a cache pointer. A
  // null cache has to read as a default snapshot, without even the cluster id.
  EXPECT_EQ(SnapshotOf(static_cast<const PeerCache*>(nullptr)), PeerCacheSnapshot{});
  // A zero build time means now.
  PeerCacheConfig cfg = base();
  cfg.Now = Time();
  EXPECT_FALSE(NewPeerCache(cfg)->Snapshot().BuiltAt.is_zero());
}

TEST(PeerCache, LocalNodeNeverAnEntryAndIdsTrimmedWhereTheyShouldBe) {
  PeerCacheConfig cfg = base();
  // Directory ids are trimmed: " self " is recognised as the local node and dropped, and " b "
  // becomes "b". The endpoint map and the recovery seeds below spell the same peer " b" and "b ",
  // and all three have to meet in one entry.
  cfg.PeerDirectory = {{.NodeID = " self "}, {.NodeID = " b ", .CandidateCount = 1}};
  cfg.PeerEndpoints = {{"self", "10.0.0.1:1"}, {" b", " quic://10.0.0.2:7443 "}, {"c", "  "}};
  cfg.PeerEndpointCandidates = {{"self", {{.EndpointID = "s1", .Address = "10.0.0.1:1"}}}};
  cfg.RecoverySeeds = {{.NodeID = "self", .Endpoint = "x:1"}, {.NodeID = "b ", .Endpoint = "y:1"}};
  // Hop ids, unlike the others, are kept as written, so " b" gets an entry separate from "b".
  cfg.Routes = {{.RouteID = "r1", .Hops = {"self", " b"}}};
  cfg.RendezvousLeases = {lease("l-self", "self", "self")};
  PeerCacheSnapshot s = NewPeerCache(cfg)->Snapshot();
  // " b" of the route path is a peer of its own; "c" had a blank endpoint.
  ASSERT_EQ(s.Entries.size(), 2u);
  // Entries are ordered by id, and a space sorts before a letter, so " b" comes first.
  EXPECT_EQ(s.Entries[0].NodeID, " b");
  EXPECT_EQ(s.Entries[1].NodeID, "b");
  const PeerCacheEntry& b = s.Entries[1];
  EXPECT_EQ(b.Endpoint, "quic://10.0.0.2:7443");
  EXPECT_EQ(b.EndpointCount, 1);
  EXPECT_TRUE(b.RecoverySeed);
  EXPECT_EQ(s.RendezvousLeaseCount, 0);  // a lease of this node to itself is unusable
  EXPECT_EQ(s.Entries[0].RouteIDs, (std::vector<std::string>{"r1"}));
}

TEST(PeerCache, RoutesMarkMembersAndAdjacentPeers) {
  PeerCacheConfig cfg = base();
  // Three shapes of route. The first has no hops, so its two ends make up the path and "d" is next
  // to this node. In the second, "self" is third of five: "m" and "n" are its neighbours, while
  // "a" and "z" are two steps away. The third does not pass through this node and must leave no
  // entries.
  cfg.Routes = {
      {.RouteID = "r-ends", .SourceNodeID = "self", .DestinationNodeID = "d"},
      {.RouteID = "r-path", .Hops = {"a", "m", "self", "n", "z"}},
      {.RouteID = "r-other", .Hops = {"x", "y"}},
  };
  PeerCacheSnapshot s = NewPeerCache(cfg)->Snapshot();
  EXPECT_EQ(find(s, "x"), nullptr);
  EXPECT_EQ(find(s, "y"), nullptr);
  // Asserted, not expected, because the next line dereferences the result.
  ASSERT_NE(find(s, "d"), nullptr);
  EXPECT_EQ(find(s, "d")->WarmReason, "route_adjacent");
  EXPECT_EQ(find(s, "m")->WarmReason, "route_adjacent");
  EXPECT_EQ(find(s, "n")->WarmReason, "route_adjacent");
  // Members that are not adjacent have only their route id (priority 0).
  EXPECT_FALSE(find(s, "a")->Warm);
  EXPECT_EQ(find(s, "a")->RouteIDs, (std::vector<std::string>{"r-path"}));
}

TEST(PeerCache, WarmLimitAndOrder) {
  // Zero and negative limits both select the default of 8 warm peers, as the count below shows.
  for (std::int64_t limit : {0, -1}) {
    PeerCacheConfig cfg = base();
    cfg.WarmPeerLimit = limit;
    for (int i = 0; i < 10; ++i) {
      // With nothing but a candidate count, a peer's priority is that count: 5 for p0 to p4 and 7
      // for p5 to p9. One-digit suffixes keep the id order equal to the numeric order, so entry i
      // is peer "p" + i in the check below.
      cfg.PeerDirectory.push_back(
          {.NodeID = "p" + std::to_string(i), .CandidateCount = i < 5 ? 5 : 7});
    }
    PeerCacheSnapshot s = NewPeerCache(cfg)->Snapshot();
    EXPECT_EQ(s.WarmPeerCount, 8);
    // The five of priority 7 and then p0, p1, p2 (ties to the smaller id).
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(s.Entries[static_cast<size_t>(i)].Warm, i < 3 || i >= 5) << i;
    }
    EXPECT_EQ(s.Entries[5].WarmReason, "scoped_peer");
  }
  PeerCacheConfig cfg = base();
  // Both peers would fit under the limit, so the difference comes from priority alone: a count of
  // 0 gives priority 0, which is never warmed, while 2 is enough.
  cfg.PeerDirectory = {{.NodeID = "zero"}, {.NodeID = "two", .CandidateCount = 2}};
  PeerCacheSnapshot s = NewPeerCache(cfg)->Snapshot();
  EXPECT_FALSE(find(s, "zero")->Warm);
  EXPECT_TRUE(find(s, "two")->Warm);
  EXPECT_EQ(find(s, "two")->WarmReason, "scoped_peer");
}

TEST(PeerCache, LeaseOnlyPeerTakesTheRelay) {
  PeerCacheConfig cfg = base();
  PeerRendezvousLease l = lease("l1", "p");
  // The blank peer pin must not hide the other one: reading falls through to tls_cert_sha256 and
  // trims " abc " to "abc".
  l.Metadata = json::Raw(R"({"tls_cert_sha256":" abc ","peer_cert_sha256":""})");
  cfg.RendezvousLeases = {l};
  PeerCacheSnapshot s = NewPeerCache(cfg)->Snapshot();
  ASSERT_EQ(s.Entries.size(), 1u);
  const PeerCacheEntry& e = s.Entries[0];
  // The peer has no endpoint or candidate of its own, so the lease stands in for both: the relay's
  // address, with its slashes stripped, fills all three address fields, the lease id serves as
  // candidate id, and the candidate count becomes 1.
  EXPECT_EQ(e.Endpoint, "quic://198.51.100.9:7443");
  EXPECT_EQ(e.RelayEndpoint, "quic://198.51.100.9:7443");
  EXPECT_EQ(e.BestCandidateAddr, "quic://198.51.100.9:7443");
  EXPECT_EQ(e.BestCandidateID, "l1");
  EXPECT_EQ(e.BestReachability, "relay");
  EXPECT_EQ(e.BestTransport, "relay_quic");
  EXPECT_EQ(e.BestConnectivity, "relay_required");
  EXPECT_EQ(e.BestPeerCertSHA256, "abc");
  EXPECT_EQ(e.CandidateCount, 1);
  EXPECT_EQ(e.ConnectivityModes, (std::vector<std::string>{"relay_control", "relay_required"}));
  EXPECT_TRUE(e.RelayControl);
  EXPECT_EQ(e.WarmReason, "rendezvous_lease");
  EXPECT_EQ(s.RendezvousLeaseCount, 1);
  // 100 (endpoint) + 500 (relay takeover score) + 300 (relay) + 1 (candidate count).
  EXPECT_EQ(warmPeerPriority({.Entry = e, .adjacentRoutePeer = false, .bestScore = 500}), 901);
}

TEST(PeerCache, DirectPeerKeepsItsEndpointUnderALease) {
  PeerCacheConfig cfg = base();
  cfg.PeerEndpointCandidates = {{"p",
                                 {{.EndpointID = "p-pub",
                                   .NodeID = "p",
                                   .Transport = "direct_quic",
                                   .Address = "quic://203.0.113.4:7443",
                                   .Reachability = "public",
                                   .ConnectivityMode = "direct"}}}};
  cfg.RendezvousLeases = {lease("l1", "p")};
  // Copies the entry out, since the snapshot is a temporary that is gone at the end of this
  // statement.
  const PeerCacheEntry e = NewPeerCache(cfg)->Snapshot().Entries.at(0);
  // A candidate of the peer's own outranks the lease, which adds its id, the relay node and the
  // relay modes but leaves the endpoint and the best candidate alone.
  EXPECT_EQ(e.Endpoint, "quic://203.0.113.4:7443");
  EXPECT_EQ(e.BestCandidateID, "p-pub");
  EXPECT_EQ(e.BestReachability, "public");
  EXPECT_EQ(e.RendezvousLeaseID, "l1");
  EXPECT_EQ(e.RelayNodeID, "relay-1");
  EXPECT_TRUE(e.RelayControl);
  EXPECT_EQ(e.ConnectivityModes,
            (std::vector<std::string>{"direct", "relay_control", "relay_required"}));
}

TEST(PeerCache, UnusableLeasesChangeNothing) {
  std::vector<PeerRendezvousLease> bad;
  // Each call starts from a fresh usable lease and breaks one field, so every case shows that this
  // one condition is enough to reject the lease.
  auto add = [&](auto change) {
    PeerRendezvousLease l = lease("l", "p");
    change(l);
    bad.push_back(l);
  };
  // A zero expiry counts as unusable, not as unlimited.
  add([](PeerRendezvousLease& l) { l.ExpiresAt = Time(); });
  // The boundary case: a lease expiring exactly at build time has already expired.
  add([](PeerRendezvousLease& l) { l.ExpiresAt = kNow; });
  add([](PeerRendezvousLease& l) { l.ControlPlaneOnly = false; });
  add([](PeerRendezvousLease& l) { l.LeaseID = " "; });
  add([](PeerRendezvousLease& l) { l.PeerNodeID = ""; });
  add([](PeerRendezvousLease& l) { l.RelayNodeID = " "; });
  add([](PeerRendezvousLease& l) { l.RelayEndpoint = ""; });
  for (const PeerRendezvousLease& l : bad) {
    PeerCacheConfig cfg = base();
    cfg.RendezvousLeases = {l};
    PeerCacheSnapshot s = NewPeerCache(cfg)->Snapshot();
    // A rejected lease must not even bring its peer into the cache, hence no entry instead of an
    // entry without a relay.
    EXPECT_TRUE(s.Entries.empty());
    EXPECT_EQ(s.RendezvousLeaseCount, 0);
  }
}

TEST(PeerCache, LeaseForThisNodeMarksItsRelay) {
  PeerCacheConfig cfg = base();
  cfg.RendezvousLeases = {lease("l-in", "self", "relay-9")};
  PeerCacheSnapshot s = NewPeerCache(cfg)->Snapshot();
  ASSERT_EQ(s.Entries.size(), 1u);
  // When the lease's peer is this node, the useful peer is the relay, so the entry is made for
  // "relay-9" with the relay's address as its endpoint.
  EXPECT_EQ(s.Entries[0].NodeID, "relay-9");
  EXPECT_EQ(s.Entries[0].Endpoint, "quic://198.51.100.9:7443");
  EXPECT_EQ(s.Entries[0].EndpointCount, 1);
  EXPECT_EQ(s.Entries[0].ConnectivityModes, (std::vector<std::string>{"relay_control"}));
  // The mode list names relay_control, yet the flag stays false: the entry is the relay itself,
  // not a peer reached through one.
  EXPECT_FALSE(s.Entries[0].RelayControl);
  EXPECT_EQ(s.RendezvousLeaseCount, 1);
}

// A lease that names this node as the relay of another peer is kept as it
// comes: the peer's relay is this node.
TEST(PeerCache, LeaseRelayedByThisNodeIsKept) {
  PeerCacheConfig cfg = base();
  cfg.RendezvousLeases = {lease("l-out", "p", "self")};
  PeerCacheSnapshot s = NewPeerCache(cfg)->Snapshot();
  ASSERT_EQ(s.Entries.size(), 1u);
  EXPECT_EQ(s.Entries[0].NodeID, "p");
  EXPECT_EQ(s.Entries[0].RelayNodeID, "self");
  EXPECT_TRUE(s.Entries[0].RelayControl);
  EXPECT_EQ(s.RendezvousLeaseCount, 1);
}

TEST(PeerCache, LeasePinReading) {
  struct Case {
    const char* metadata;
    const char* pin;
  };
  // Metadata that is empty, malformed, not an object or of the wrong value type gives an empty pin
  // instead of an error. Otherwise peer_cert_sha256 wins unless it is blank, in which case the
  // trimmed tls_cert_sha256 is used.
  const Case cases[] = {
      {"", ""},
      {"null", ""},
      {"[1]", ""},
      {"{not json", ""},
      {R"({"peer_cert_sha256":5})", ""},
      {R"({"peer_cert_sha256":" ","tls_cert_sha256":" t "})", "t"},
      {R"({"peer_cert_sha256":"p","tls_cert_sha256":"t"})", "p"},
  };
  for (const Case& c : cases) {
    PeerRendezvousLease l = lease("l", "p");
    l.Metadata = json::Raw(c.metadata);
    EXPECT_EQ(rendezvousLeasePeerCertSHA256(l), c.pin) << c.metadata;
  }
}

// Each candidate's pin is read once, when the cache is made, exactly as a
// probe would read it from the candidate's metadata.
TEST(PeerCache, CandidatePinsAreReadWhenTheCacheIsMade) {
  const char* metadata[] = {
      R"({"tls_cert_sha256":" t1 "})",
      R"({"peer_cert_sha256":"p1","tls_cert_sha256":"t1"})",
      R"({"peer_cert_sha256":"p1"})",  // the same as the one before it
      "{not json",
      "",
      R"({"tls_cert_sha256":7})",
      R"({"tls_cert_sha256":"t1"})",
  };
  std::vector<PeerEndpointCandidate> list;
  for (std::size_t i = 0; i < std::size(metadata); ++i) {
    list.push_back({.EndpointID = "p-" + std::to_string(i),
                    .NodeID = "p",
                    .Transport = "direct_quic",
                    .Address = "quic://203.0.113.4:" + std::to_string(7000 + i),
                    .Priority = static_cast<std::int64_t>(i),
                    .Metadata = json::Raw(metadata[i])});
  }
  PeerCacheConfig cfg = base();
  // A second entry shares the first candidate, so the pins must be found per entry and not just by
  // position in one list.
  cfg.PeerEndpointCandidates = {{"p", list}, {"q", {list[0]}}};
  auto built = NewPeerCache(cfg);
  // A cache made straight from a snapshot reads them as well.
  const PeerCache fromSnapshot(built->Snapshot());
  // The cast gives both pointers the same type, which the braced list needs to be deduced.
  for (const PeerCache* cache : {static_cast<const PeerCache*>(built.get()), &fromSnapshot}) {
    for (const PeerCacheEntry& e : cache->View().Entries) {
      SCOPED_TRACE(e.NodeID);
      for (std::size_t i = 0; i < e.EndpointCandidates.size(); ++i) {
        // Candidates sit in the entry in ranked order, which may differ from the input order, so
        // the expected pin is computed from the candidate at that same index.
        const std::string pin = candidatePeerCertSHA256(e.EndpointCandidates[i]);
        EXPECT_EQ(cache->CandidatePin(e, i), strings::TrimSpace(pin)) << i;
      }
      // One past the last candidate gives no value at all, which differs from the empty string
      // given for a candidate whose pin reads as empty.
      EXPECT_EQ(cache->CandidatePin(e, e.EndpointCandidates.size()), std::nullopt);
    }
  }
  const PeerCacheEntry& p = built->View().Entries.at(0);
  ASSERT_EQ(p.EndpointCandidates.size(), std::size(metadata));
  EXPECT_EQ(built->CandidatePin(p, 0), "t1");
  // Only an entry of the cache itself has pins there.
  const PeerCacheEntry copy = p;
  // Pins belong to the entry object inside the cache, not to its id or contents: an equal copy
  // gets nothing, and neither does an entry asked of another cache built from the same data.
  EXPECT_EQ(built->CandidatePin(copy, 0), std::nullopt);
  EXPECT_EQ(fromSnapshot.CandidatePin(p, 0), std::nullopt);
}

// The top candidate as the real ranker orders them becomes the best one.
TEST(PeerCache, RankerPicksTheBestCandidate) {
  // The weaker relay candidate is listed first, so taking the first input instead of the ranked
  // one would fail. The direct address carries spaces to show that the chosen endpoint is trimmed.
  std::vector<PeerEndpointCandidate> list = {
      {.EndpointID = "p-relay",
       .NodeID = "p",
       .Transport = "relay_quic",
       .Address = "quic://198.51.100.9:7443",
       .Reachability = "relay",
       .ConnectivityMode = "relay_required",
       .Priority = 1},
      {.EndpointID = "p-direct",
       .NodeID = "p",
       .Transport = "direct_quic",
       .Address = " quic://203.0.113.4:7443 ",
       .Reachability = "public",
       .ConnectivityMode = "direct",
       .Region = "eu-1",
       .Priority = 5,
       .PolicyTags = {"fast-path"},
       .Metadata = json::Raw(R"({"tls_cert_sha256":"pin-d"})")},
  };
  PeerCacheConfig cfg = base();
  cfg.PreferredRegion = "eu-1";
  cfg.PeerEndpoints = {{"p", "10.9.9.9:1"}};
  cfg.PeerEndpointCandidates = {{"p", list}};
  const PeerCacheEntry e = NewPeerCache(cfg)->Snapshot().Entries.at(0);
  // These options have to match the ones the cache ranks with. If the channel class, region, time
  // or age limits differed, the score and reasons compared below could differ too.
  auto ranked = RankPeerEndpointCandidates(list, {.ChannelClass = "fabric_control",
                                                  .PreferredRegion = "eu-1",
                                                  .Now = kNow,
                                                  .MaxVerificationAge = 1h,
                                                  .MaxObservationAge = 1h});
  ASSERT_EQ(ranked.front().Candidate.EndpointID, "p-direct");
  EXPECT_EQ(e.BestCandidateID, "p-direct");
  EXPECT_EQ(e.BestCandidateScore, ranked.front().Score);
  EXPECT_EQ(e.BestScoreReasons, ranked.front().Reasons);
  EXPECT_EQ(e.BestPeerCertSHA256, "pin-d");
  EXPECT_EQ(e.Endpoint, "quic://203.0.113.4:7443");  // replaces the endpoint map's
  EXPECT_EQ(e.EndpointCandidates.front().EndpointID, "p-direct");
  EXPECT_EQ(e.EndpointCandidates.size(), 2u);
  EXPECT_EQ(e.CandidateCount, 2);
  EXPECT_EQ(e.WarmReason, "endpoint_candidate");
}

TEST(PeerCache, MergeStringsAndEntryJSON) {
  // Each value is trimmed before comparison, so " a" and "a" collapse into one, as do "b" and " b
  // " across the two lists, and the empty string is dropped.
  EXPECT_EQ(mergeStrings({" a", "b", "a"}, {"", " b ", "c"}),
            (std::vector<std::string>{"a", "b", "c"}));
  PeerCacheEntry e{.NodeID = "p", .Endpoint = "h:1", .EndpointCount = 1};
  // Compared as text, so the key order is checked as well. Empty strings and lists are left out,
  // while zero counts and false flags are still written.
  EXPECT_EQ(json::marshal(e).value(),
            R"({"node_id":"p","endpoint":"h:1","endpoint_count":1,"candidate_count":0,)"
            R"("recovery_seed":false,"warm":false,"relay_control":false})");
}

}  // namespace
}  // namespace qim::mesh

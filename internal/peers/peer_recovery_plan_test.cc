/*
 * Checks that recovery plans get the right mode, counts, reasons and order, and that planning over
 * a built PeerCache gives what planning over its plain snapshot gives. Small builders make cache
 * entries and connection states, and the plan helper passes them to PlanPeerRecovery with a fixed
 * clock. The smaller tests compare with literal values. BuiltCachePlansAsItsSnapshot instead takes
 * the snapshot overload as its reference, then feeds the resulting plans to
 * PlanPeerConnectionIntents and holds its cache and snapshot forms to the same rule.
 */
#include "internal/peers/peer_recovery_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "internal/peers/peer_connection_intent.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

// Every plan here gets this instant, so a backoff ending at kNow + 1s is still running and one
// ending at kNow - 1s is over, whenever the tests run.
const Time kNow = Time::from_civil(2026, 12, 15, 10, 0, 0);

// The warm reason follows the flag because warmth and warm reason both weigh in the priority. The
// endpoint is filled in so that the peer counts as connectable.
PeerCacheEntry entry(std::string id, bool warm = true) {
  return {.NodeID = std::move(id),
          .Endpoint = "quic://10.0.0.2:7443",
          .Warm = warm,
          .WarmReason = warm ? "peer_endpoint" : ""};
}

// Leaves the latency and the end of the backoff at zero; tests that depend on them set them
// afterwards.
PeerConnectionState state(std::string id, std::string st) {
  return {.NodeID = std::move(id), .State = std::move(st)};
}

// A target of 0 takes the default of 3, and the probe limit of 0 takes the default of 6. A test
// that passes no target thus plans for three ready peers, or fewer when fewer are connectable.
PeerRecoveryPlan plan(std::vector<PeerCacheEntry> entries, std::vector<PeerConnectionState> states,
                      std::int64_t target = 0) {
  return PlanPeerRecovery({.PeerCache = {.Entries = std::move(entries)},
                           .Connections = {.Entries = std::move(states)},
                           .TargetReadyPeers = target,
                           .MaxProbeCandidates = 0,
                           .Now = kNow});
}

// Without an endpoint the peer is not connectable, so the default target of 3 is cut to 0. Zero
// ready peers then meet a target of zero, which makes the plan healthy and steady although the
// state says "ready".
TEST(PeerRecoveryPlan, NoConnectablePeerIsSteady) {
  PeerCacheEntry noEndpoint{.NodeID = "a", .Warm = true};
  PeerRecoveryPlan p = plan({noEndpoint}, {state("a", "ready")});
  EXPECT_EQ(p.Mode, "steady");
  EXPECT_TRUE(p.Healthy);
  EXPECT_EQ(p.TargetReadyPeers, 0);
  EXPECT_EQ(p.Deficit, 0);
  EXPECT_EQ(p.ReadyPeerCount, 0);  // not counted without an endpoint
  EXPECT_TRUE(p.Candidates.empty());
  EXPECT_EQ(p.GeneratedAt, kNow);
}

// Neither peer has a state, so none is ready: the target drops from 3 to the 2 connectable peers
// and the deficit is 2 - 0 = 2. Without that limit a mesh of two peers could never leave recovery.
TEST(PeerRecoveryPlan, TargetLimitedToConnectablePeers) {
  PeerRecoveryPlan p = plan({entry("a"), entry("b")}, {});
  EXPECT_EQ(p.TargetReadyPeers, 2);
  EXPECT_EQ(p.ConnectablePeerCount, 2);
  EXPECT_EQ(p.Mode, "recovery");
  EXPECT_EQ(p.Deficit, 2);
}

TEST(PeerRecoveryPlan, SteadyListsOnlyReadyPeers) {
  std::vector<PeerCacheEntry> entries;
  std::vector<PeerConnectionState> states;
  for (const char* id : {"r1", "r2", "r3", "r4"}) {
    entries.push_back(entry(id));
    // The literal is wrapped in std::string so that texts are compared, not pointers. r4 is
    // "relay_ready" and must count as ready, which brings the ready count to 4.
    states.push_back(state(id, id == std::string("r4") ? "relay_ready" : "ready"));
  }
  for (const char* id : {"d1", "d2"}) {
    entries.push_back(entry(id));
    states.push_back(state(id, "degraded"));
  }
  // Four ready peers exceed the target of 3, so the mode is steady. The two degraded peers are
  // counted but not listed, and one of the four ready peers is left out as well.
  PeerRecoveryPlan p = plan(entries, states, 3);
  EXPECT_EQ(p.Mode, "steady");
  EXPECT_EQ(p.ReadyPeerCount, 4);
  EXPECT_EQ(p.DegradedPeerCount, 2);
  ASSERT_EQ(p.Candidates.size(), 3u);  // the cap becomes the target
  for (const PeerRecoveryCandidate& c : p.Candidates) EXPECT_EQ(c.Reason, "maintain_ready");
}

TEST(PeerRecoveryPlan, RecoveryReasonsAndBackoff) {
  // Seven peers meet the default limit of 6. "bo-active" drops out for its running backoff and the
  // other six just fit, so no peer is missing because of the limit.
  std::vector<PeerCacheEntry> entries = {
      entry("ready"),       entry("deg"),       entry("warm"),          entry("seed", false),
      entry("cold", false), entry("bo-active"), entry("bo-over", false)};
  entries[3].RecoverySeed = true;
  PeerConnectionState active = state("bo-active", "backoff");
  active.BackoffUntil = kNow + 1s;
  PeerConnectionState over = state("bo-over", "backoff");
  over.BackoffUntil = kNow - 1s;
  // "warm", "seed" and "cold" get no state, so their reasons come from the cache entry alone.
  PeerRecoveryPlan p = plan(entries, {state("ready", "ready"), state("deg", "degraded"), active,
                                      over, state("ghost", "ready")});
  EXPECT_EQ(p.Mode, "recovery");
  EXPECT_EQ(p.ReadyPeerCount, 1);  // "ghost" is not in the cache
  EXPECT_EQ(p.Deficit, 2);
  // Both peers in the backoff state are counted, even the one whose time has run out; only the
  // running backoff keeps a peer off the list.
  EXPECT_EQ(p.BackoffPeerCount, 2);
  // Keyed by node id so that this check covers the reasons only; the order of candidates has tests
  // of its own.
  std::map<std::string, std::string> reasons;
  for (const PeerRecoveryCandidate& c : p.Candidates) reasons[c.NodeID] = c.Reason;
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"bo-over", "recover_peer"},
                                                         {"cold", "recover_peer"},
                                                         {"deg", "recover_degraded"},
                                                         {"ready", "maintain_ready"},
                                                         {"seed", "recover_seed"},
                                                         {"warm", "recover_warm"}}));
  EXPECT_EQ(p.ProbeCandidateCount, 6);
  EXPECT_EQ(p.RecoverySeedCandidateCount, 1);
}

// Score and latency count in tenths, and the division truncates toward zero. In the first row a
// score of 80 adds 8 and a latency of 40 takes off 4; a latency of 19 takes off 1, and a score of
// -19 takes off 1, not 2. A score of -50000 takes off 5000, and the sum is held at 0.
TEST(PeerRecoveryPlan, PriorityTable) {
  struct Case {
    const char* name;
    PeerCacheEntry entry;
    PeerConnectionState state;
    const char* reason;
    std::int64_t priority;
  };
  const Case cases[] = {
      {"warm route-adjacent ready",
       {.NodeID = "a",
        .Warm = true,
        .WarmReason = "route_adjacent",
        .BestCandidateID = "c",
        .BestCandidateScore = 80},
       {.State = "ready", .LastLatencyMs = 40},
       "maintain_ready",
       2754},
      {"cold without state", {.NodeID = "b"}, {}, "recover_peer", 100},
      {"lease-only warm relay",
       {.NodeID = "c", .Warm = true, .WarmReason = "rendezvous_lease", .BestCandidateID = "l"},
       {.State = "waiting_rendezvous"},
       "recover_warm",
       1000 + 150 + 150},
      {"negative score floors at zero",
       {.NodeID = "d", .BestCandidateScore = -50000},
       {.State = "backoff"},
       "recover_peer",
       0},
      {"latency rounds down",
       {.NodeID = "e"},
       {.State = "degraded", .LastLatencyMs = 19},
       "recover_degraded",
       350 + 300 - 1},
      {"score toward zero",
       {.NodeID = "f", .BestCandidateScore = -19},
       {.State = "connecting"},
       "recover_peer",
       200 - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peerRecoveryCandidatePriority(c.entry, c.state, c.reason), c.priority) << c.name;
  }
}

// Three cold peers without a state all get priority 100, so only the id is left to decide: given
// as c, a, b they must come out as a, b, c. This keeps the plan independent of the order of the
// cache entries.
TEST(PeerRecoveryPlan, EqualPrioritiesByNodeID) {
  PeerRecoveryPlan p = plan({entry("c", false), entry("a", false), entry("b", false)}, {});
  ASSERT_EQ(p.Candidates.size(), 3u);
  EXPECT_EQ(p.Candidates[0].NodeID, "a");
  EXPECT_EQ(p.Candidates[1].NodeID, "b");
  EXPECT_EQ(p.Candidates[2].NodeID, "c");
  EXPECT_EQ(p.Candidates[0].Priority, 100);
  EXPECT_EQ(p.Candidates[0].ConnectionState, "disconnected");
}

// Of many peers only the first six of the priority order are kept.
TEST(PeerRecoveryPlan, KeepsTheTopSixOfMany) {
  std::vector<PeerCacheEntry> entries;
  for (int i = 0; i < 40; ++i) {
    // Ids start at p100 so that all have three digits and their text order is also their number
    // order.
    PeerCacheEntry e = entry("p" + std::to_string(100 + i), false);
    e.BestCandidateScore = (i % 5) * 100;  // priorities 100, 110, ..., 140
    entries.push_back(e);
  }
  // Eight peers, p104 to p139 in steps of five, share the top priority of 140. They alone exceed
  // the limit of 6, so the tie by id decides who is cut: p134 and p139.
  PeerRecoveryPlan p = plan(entries, {});
  ASSERT_EQ(p.Candidates.size(), 6u);
  std::vector<std::string> ids;
  for (const PeerRecoveryCandidate& c : p.Candidates) ids.push_back(c.NodeID);
  EXPECT_EQ(ids, (std::vector<std::string>{"p104", "p109", "p114", "p119", "p124", "p129"}));
  EXPECT_EQ(p.Candidates[0].Priority, 140);
}

// A built cache is planned by its ranking and id index; the plans must be
// the ones its snapshot gives, whatever the states, ties, limits and modes.
TEST(PeerRecoveryPlan, BuiltCachePlansAsItsSnapshot) {
  PeerCacheConfig cfg{
      .Local = {.ClusterID = "c", .NodeID = "self"}, .WarmPeerLimit = 4, .Now = kNow};
  // The moduli mix the kinds of peer. Every fifth has no configured endpoint, and multiples of 11
  // among the rest have a blank one, which does not count as connectable. Of the others, multiples
  // of 3 get a public address and the remainder a private one. Peer 45 is a multiple of both 5 and
  // 9, so the config gives it an address only through its recovery seed.
  for (int i = 0; i < 60; ++i) {
    const std::string id = "n" + std::to_string(i % 7) + std::to_string(i);  // ids out of order
    cfg.PeerDirectory.push_back({.NodeID = id, .CandidateCount = i % 3});
    if (i % 5 != 0)
      cfg.PeerEndpoints[id] = i % 11 == 0  ? "  "
                              : i % 3 == 0 ? "quic://203.0.113." + std::to_string(i) + ":7443"
                                           : "quic://10.0.0." + std::to_string(i) + ":7443";
    if (i % 9 == 0) cfg.RecoverySeeds.push_back({.NodeID = id, .Endpoint = "quic://10.1.0.1:7443"});
  }
  // An id is "n", then i % 7, then i, so "n33" is the peer of i = 3 and "n00" that of i = 0: both
  // ends of the lease are in the directory.
  cfg.RendezvousLeases.push_back({.LeaseID = "l1",
                                  .PeerNodeID = "n33",
                                  .RelayNodeID = "n00",
                                  .RelayEndpoint = "quic://10.9.0.1:7443",
                                  .ControlPlaneOnly = true,
                                  .ExpiresAt = kNow + 1h});
  auto cache = NewPeerCache(cfg);
  ASSERT_TRUE(cache->Ordered());

  PeerConnectionSnapshot states;
  const std::vector<PeerCacheEntry>& entries = cache->View().Entries;
  const char* kinds[] = {"ready", "degraded", "backoff", "relay_ready", "connecting", ""};
  // Only every fourth entry gets a state, so the plan has to merge peers that have one with peers
  // that have none. Backoffs come out both ways: at index 8 the wait still runs, as 8 % 8 is 0,
  // and at index 20 it is over.
  for (std::size_t i = 0; i < entries.size(); i += 4) {
    PeerConnectionState s = state(entries[i].NodeID, kinds[i % 6]);
    s.LastLatencyMs = static_cast<std::int64_t>(i) * 37;
    if (s.State == "backoff") s.BackoffUntil = i % 8 == 0 ? kNow + 5s : kNow - 5s;
    states.Entries.push_back(s);
  }
  states.Entries.push_back(state("unknown-peer", "ready"));
  states.Entries.push_back(state(entries[1].NodeID, "ready"));  // a repeated id: the last wins

  // The built cache ranks its peers without a state once; the states here
  // take some of its best-ranked peers, and none (a new tracker) leaves the
  // ranking alone to choose.
  const std::vector<std::tuple<int, int, bool>> cases = {
      {0, 0, true}, {3, 6, true},  {1, 2, true},     {40, 100, true},
      {5, 1, true}, {0, 0, false}, {40, 100, false}, {2, 1, false}};
  // A cap of 100 is above the 60 configured peers, so it cuts nothing, while a cap of 1 without
  // states leaves a single candidate.
  for (auto [target, cap, withStates] : cases) {
    SCOPED_TRACE(testing::Message()
                 << "target " << target << " cap " << cap << " states " << withStates);
    // The conditional yields a temporary, even when it picks states; binding it to a const
    // reference keeps it alive until the end of the iteration.
    const PeerConnectionSnapshot& held = withStates ? states : PeerConnectionSnapshot{};
    const PeerRecoveryPlan fromRows = PlanPeerRecovery(*cache, held, target, cap, kNow);
    EXPECT_EQ(fromRows, PlanPeerRecovery(cache->View(), held, target, cap, kNow));
    const PeerConnectionIntentPlan intents =
        PlanPeerConnectionIntents(cache->View(), fromRows, cfg.RendezvousLeases, "eu", kNow);
    EXPECT_EQ(PlanPeerConnectionIntents(*cache, fromRows, cfg.RendezvousLeases, "eu", kNow),
              intents);
    // The plan that also hands out each intent's entry: the same plan, and
    // the entries Find gives.
    std::vector<const PeerCacheEntry*> found;
    EXPECT_EQ(PlanPeerConnectionIntents(*cache, fromRows, cfg.RendezvousLeases, "eu", kNow, found),
              intents);
    ASSERT_EQ(found.size(), intents.Intents.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      // Compares addresses, not contents: the pointers must lead to the cache's own entries, so
      // they are good only as long as that cache lives.
      EXPECT_EQ(found[i], cache->Find(intents.Intents[i].NodeID)) << i;
    }
  }

  // A plan from elsewhere whose endpoints are not the entries' own: the
  // intents classify the plan's endpoints, public for a private entry and
  // private for a public one.
  PeerRecoveryPlan moved = PlanPeerRecovery(*cache, states, 0, 0, kNow);
  ASSERT_GE(moved.Candidates.size(), 2u);
  // Find is dereferenced without a null test, which holds because the plan was made from this same
  // cache.
  for (PeerRecoveryCandidate& c : moved.Candidates) {
    c.Endpoint = cache->Find(c.NodeID)->Endpoint.find("//10.") != std::string::npos
                     ? "quic://198.51.100.7:7443"
                     : "quic://192.168.7.7:7443";
  }
  EXPECT_EQ(PlanPeerConnectionIntents(*cache, moved, {}, "eu", kNow),
            PlanPeerConnectionIntents(cache->View(), moved, {}, "eu", kNow));

  // A cache made from entries out of order, with a repeated id, plans as its snapshot too.
  PeerCache loose(PeerCacheSnapshot{.Entries = {entry("b"), entry("a", false), entry("b", false)}});
  EXPECT_FALSE(loose.Ordered());
  EXPECT_TRUE(loose.Find("b")->Warm);  // the first of the id
  EXPECT_EQ(loose.Find("z"), nullptr);
  const PeerConnectionSnapshot one{.Entries = {state("b", "degraded")}};
  EXPECT_EQ(PlanPeerRecovery(loose, one, 0, 0, kNow),
            PlanPeerRecovery(loose.View(), one, 0, 0, kNow));
  // Intents out of priority order are sorted with their entries; a repeated
  // id's entry is the first, as Find gives it.
  PeerRecoveryPlan unsorted = PlanPeerRecovery(loose, one, 0, 0, kNow);
  // With fewer than two candidates the reversal would change nothing and the sorting would go
  // untested.
  ASSERT_GE(unsorted.Candidates.size(), 2u);
  std::reverse(unsorted.Candidates.begin(), unsorted.Candidates.end());
  // No entry has the id "z", so Find gives nullptr for it. If its intent is kept, its slot in
  // found must be null too, or the two lists would no longer match by index.
  unsorted.Candidates.push_back({.NodeID = "z", .Reason = "recover_peer", .Priority = 1});
  std::vector<const PeerCacheEntry*> found;
  const PeerConnectionIntentPlan sorted =
      PlanPeerConnectionIntents(loose, unsorted, {}, "", kNow, found);
  EXPECT_EQ(sorted, PlanPeerConnectionIntents(loose.View(), unsorted, {}, "", kNow));
  ASSERT_EQ(found.size(), sorted.Intents.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i], loose.Find(sorted.Intents[i].NodeID)) << i;
  }
  // And over an ordered cache, whose plan sorts them too.
  const PeerRecoveryPlan ordered = PlanPeerRecovery(*cache, states, 0, 0, kNow);
  PeerRecoveryPlan reversed = ordered;
  std::reverse(reversed.Candidates.begin(), reversed.Candidates.end());
  ASSERT_GE(reversed.Candidates.size(), 2u);
  // found still holds the pointers of the loose cache's plan, so this call has to replace them;
  // leftovers would break the match by index below.
  EXPECT_EQ(PlanPeerConnectionIntents(*cache, reversed, {}, "", kNow, found),
            PlanPeerConnectionIntents(*cache, ordered, {}, "", kNow));
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i]->NodeID,
              PlanPeerConnectionIntents(*cache, ordered, {}, "", kNow).Intents[i].NodeID);
  }
}

}  // namespace
}  // namespace qim::mesh

/*
 * Drives a connection tracker through probe outcomes and checks the per-peer state and the totals
 * it reports. Outcomes go in through the Record calls and BeginProbe, and the results come back as
 * the returned state, through Lookup, or summed up by Snapshot. Time is passed in as an argument
 * rather than read from a clock, so backoff deadlines are checked to the nanosecond without
 * sleeping. The tests share the fixed start time and the entry builder but no tracker, so they can
 * run in any order.
 */
#include "internal/peers/peer_connection_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time::from_civil(2026, 12, 15, 10, 0, 0);

// Entries differ only by id. The fixed endpoint matters to the latency test, which checks that it
// reaches the state.
PeerCacheEntry peer(std::string id) {
  return {.NodeID = std::move(id),
          .Endpoint = "quic://10.0.0.2:7443",
          .Warm = true,
          .WarmReason = "peer_endpoint"};
}

TEST(PeerConnectionTracker, SeededFromWarmPeers) {
  PeerCacheSnapshot snap;
  for (int i = 0; i < 8; ++i) {
    snap.Entries.push_back({.NodeID = "p" + std::to_string(i),
                            .Warm = i < 3,
                            .WarmReason = "scoped_peer",
                            .BestCandidateID = "c"});
  }
  // Warm but without an id, so it must not be seeded: p0 to p2 are the warm entries with a name,
  // and the total stays 3 rather than 4.
  snap.Entries.push_back({.NodeID = "", .Warm = true});
  auto tracker = NewPeerConnectionTracker(snap, kNow);
  PeerConnectionSnapshot s = tracker->Snapshot();
  EXPECT_EQ(s.Total, 3);
  EXPECT_EQ(s.Disconnected, 3);
  EXPECT_EQ(s.LastTransitionAt, kNow);
  for (const PeerConnectionState& st : s.Entries) {
    EXPECT_EQ(st.State, "disconnected");
    EXPECT_TRUE(st.Warm);
    EXPECT_EQ(st.WarmReason, "scoped_peer");
    EXPECT_EQ(st.BestCandidateID, "c");
    EXPECT_EQ(st.LastTransitionAt, kNow);
  }
}

TEST(PeerConnectionTracker, EmptyAndAbsentSnapshots) {
  PeerConnectionTracker t;
  PeerConnectionSnapshot s = t.Snapshot();
  EXPECT_EQ(s.Total, 0);
  // An empty tracker still lists its seven states, each with a zero count, so readers need not
  // handle a missing key.
  EXPECT_EQ(s.StateCounts.size(), 7u);
  for (const auto& [state, n] : s.StateCounts) EXPECT_EQ(n, 0) << state;
  EXPECT_TRUE(s.LastTransitionAt.is_zero());
  // The cast gives the null a pointer type. A null tracker yields an empty map, unlike the seven
  // zero counts of an empty tracker.
  EXPECT_TRUE(SnapshotOf(static_cast<PeerConnectionTracker*>(nullptr)).StateCounts.empty());
  EXPECT_TRUE(t.ShouldProbe("never-seen", kNow));
}

// A snapshot written over an older one (more states, other counts, a stray
// count) is the snapshot a fresh one would be.
TEST(PeerConnectionTracker, SnapshotOverAnOlderOne) {
  PeerConnectionTracker t;
  for (int i = 0; i < 5; ++i) t.RecordFailure("p" + std::to_string(i), "x", kNow + 1s);
  PeerConnectionSnapshot reused;
  t.Snapshot(reused);
  // A key the tracker never writes: overwriting counts in place would leave it behind, so the map
  // has to drop it.
  reused.StateCounts["stray"] = 9;
  PeerConnectionTracker u;
  u.RecordSuccessForPeer(peer("p1"), 1, kNow + 2s);
  u.RecordFailure("p2", "x", kNow + 3s);
  // The order makes the reused entries shrink from five to two and then grow back to five. Ending
  // on t is what the two checks after the loop rely on.
  for (PeerConnectionTracker* tracker : {&u, &t}) {
    tracker->Snapshot(reused);
    const PeerConnectionSnapshot fresh = tracker->Snapshot();
    EXPECT_EQ(reused.StateCounts, fresh.StateCounts);
    EXPECT_EQ(reused.Entries, fresh.Entries);
    EXPECT_EQ(reused.LastTransitionAt, fresh.LastTransitionAt);
    EXPECT_EQ(std::tie(reused.Total, reused.Ready, reused.RelayReady, reused.Degraded,
                       reused.Backoff, reused.Waiting, reused.Connecting, reused.Disconnected),
              std::tie(fresh.Total, fresh.Ready, fresh.RelayReady, fresh.Degraded, fresh.Backoff,
                       fresh.Waiting, fresh.Connecting, fresh.Disconnected));
  }
  EXPECT_EQ(reused.Degraded, 5);
  EXPECT_EQ(reused.StateCounts.size(), 7u);
}

TEST(PeerConnectionTracker, BackoffGrowsLinearlyToTheCap) {
  struct Case {
    int failures;
    const char* state;
    std::chrono::seconds backoff;
  };
  // From the third failure on the wait is 5 s times (failures - 2), capped at 60 s: 4 failures
  // give 10 s, 13 give 55 s, 14 reach 60 s and 40 stay there.
  const Case cases[] = {{1, "degraded", 0s},  {2, "degraded", 0s},  {3, "backoff", 5s},
                        {4, "backoff", 10s},  {13, "backoff", 55s}, {14, "backoff", 60s},
                        {15, "backoff", 60s}, {40, "backoff", 60s}};
  for (const Case& c : cases) {
    PeerConnectionTracker t;
    PeerConnectionState s;
    Time at = kNow;
    for (int i = 0; i < c.failures; ++i) {
      // Failures lie 100 s apart, beyond the 60 s cap, so a deadline counted from an earlier
      // failure would not match the one expected from the last.
      at = kNow + std::chrono::seconds(i * 100);
      s = t.RecordFailure("p", "dial failed", at);
    }
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.ConsecutiveFailures, c.failures);
    EXPECT_EQ(s.LastFailureReason, "dial failed");
    EXPECT_EQ(s.LastProbeAt, at);
    if (c.backoff == 0s) {
      // Below three failures the deadline stays the zero time; it is not set to the time of the
      // failure.
      EXPECT_TRUE(s.BackoffUntil.is_zero());
    } else {
      EXPECT_EQ(s.BackoffUntil, at + c.backoff);
    }
    EXPECT_EQ(peerConnectionBackoffDuration(c.failures), std::chrono::nanoseconds(c.backoff));
  }
}

TEST(PeerConnectionTracker, ShouldProbeHonoursBackoffUntil) {
  PeerConnectionTracker t;
  for (int i = 0; i < 3; ++i) t.RecordFailure("p", "x", kNow);
  EXPECT_FALSE(t.ShouldProbe("p", kNow + 4s));
  // The deadline itself is already open for probing: three failures at kNow block until kNow + 5s,
  // exclusive.
  EXPECT_TRUE(t.ShouldProbe("p", kNow + 5s));
  EXPECT_TRUE(t.ShouldProbe("p", kNow + 6s));
}

// A refusal for capacity is no failure: whatever the state before, the peer
// reads "degraded" with its counts kept, and is not probed before a backoff
// of 5 s doubling with each refusal in a row up to 60 s, each drawn from the
// upper half of its step; a success or a failure starts the doubling over.
TEST(PeerConnectionTracker, CapacityRefusalsBackOffWithoutCountingAFailure) {
  struct Case {
    const char* name;
    int failuresBefore;  // then one success when -1
  } cases[] = {{"never probed", 0}, {"ready", -1}, {"in backoff after 3 failures", 3}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PeerConnectionTracker t;
    const PeerCacheEntry entry = peer("p");
    if (tc.failuresBefore < 0) t.RecordSuccessForPeer(entry, 3, kNow);
    for (int i = 0; i < tc.failuresBefore; ++i) t.RecordFailure("p", "x", kNow);
    // A peer never probed has no state to look up, so the baseline is a default state with zero
    // counts.
    const PeerConnectionState before = t.Lookup("p").value_or(PeerConnectionState{});
    // An hour later the 5 s backoff left by the three failures is long over and cannot affect the
    // refusal deadlines.
    Time at = kNow + 1h;
    PeerConnectionState s;
    for (std::int64_t n = 0; n < 6; ++n) {
      t.RecordCapacityRefused(peerConnectionSubject(entry), "capacity_refused", at, s);
      // The steps run 5, 10, 20, 40, then 80 and 160 cut to 60 s.
      const auto step = std::min<std::chrono::nanoseconds>(5s * (1 << n), 60s);
      EXPECT_EQ(s.State, "degraded") << n;
      EXPECT_EQ(s.ConsecutiveFailures, before.ConsecutiveFailures) << n;
      EXPECT_EQ(s.ConsecutiveSuccesses, before.ConsecutiveSuccesses) << n;
      EXPECT_EQ(s.LastFailureReason, "capacity_refused");
      EXPECT_EQ(s.LastProbeAt, at);
      // The wait is drawn at random, so only its range is checked: at n = 2 the step is 20 s and
      // the deadline lies 10 to 20 s after the refusal.
      EXPECT_FALSE(s.BackoffUntil.before(at + step / 2)) << n;
      EXPECT_FALSE(s.BackoffUntil.after(at + step)) << n;
      EXPECT_FALSE(t.ShouldProbe("p", s.BackoffUntil - 1ns)) << n;
      EXPECT_TRUE(t.ShouldProbe("p", s.BackoffUntil)) << n;
      // The next refusal comes the moment the peer may be probed again, with no success or failure
      // between, so the doubling carries on.
      at = s.BackoffUntil;
    }
    // A success starts the doubling over.
    t.RecordSuccessForPeer(entry, 3, at);
    // Without the restart this would be a 60 s step, drawn from 30 s upwards, so a bound of 5 s
    // tells the two apart.
    t.RecordCapacityRefused(peerConnectionSubject(entry), "capacity_refused", at, s);
    EXPECT_FALSE(s.BackoffUntil.after(at + 5s));
  }
}

TEST(PeerConnectionTracker, SuccessLatencyThresholdAndRelay) {
  PeerConnectionTracker t;
  EXPECT_EQ(t.RecordSuccessForPeer(peer("a"), 499, kNow).State, "ready");
  // The limit is inclusive: 499 ms is ready and 500 ms degraded. A relay success is not held to it
  // and stays relay_ready at 900 ms.
  EXPECT_EQ(t.RecordSuccessForPeer(peer("b"), 500, kNow).State, "degraded");
  EXPECT_EQ(t.RecordRelayReady(peer("c"), 900, kNow).State, "relay_ready");
  // A success clears failures, the reason and the backoff.
  for (int i = 0; i < 5; ++i) t.RecordFailure("d", "boom", kNow);
  // Five failures set a 15 s backoff, and the success arrives one second into it, so the deadline
  // is cleared rather than expired.
  PeerConnectionState s = t.RecordSuccessForPeer(peer("d"), 3, kNow + 1s);
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.ConsecutiveFailures, 0);
  EXPECT_EQ(s.ConsecutiveSuccesses, 1);
  EXPECT_EQ(s.LastLatencyMs, 3);
  EXPECT_EQ(s.LastFailureReason, "");
  EXPECT_TRUE(s.BackoffUntil.is_zero());
  EXPECT_EQ(s.Endpoint, "quic://10.0.0.2:7443");  // copied from the cache entry
  // A failure keeps the last latency.
  EXPECT_EQ(t.RecordFailure("d", "x", kNow + 2s).LastLatencyMs, 3);
}

TEST(PeerConnectionTracker, BeginProbeTransitions) {
  struct Case {
    const char* from;
    const char* to;
    bool moves;
  };
  // A peer in ready or degraded keeps its state while being probed; the other three starting
  // states move to connecting.
  const Case cases[] = {{"ready", "ready", false},
                        {"degraded", "degraded", false},
                        {"relay_ready", "connecting", true},
                        {"backoff", "connecting", true},
                        {"waiting_rendezvous", "connecting", true}};
  for (const Case& c : cases) {
    PeerConnectionTracker t;
    const std::string from = c.from;
    if (from == "ready") t.RecordSuccessForPeer(peer("p"), 1, kNow);
    if (from == "degraded") t.RecordFailure("p", "x", kNow);
    if (from == "relay_ready") t.RecordRelayReady(peer("p"), 1, kNow);
    if (from == "backoff")
      for (int i = 0; i < 3; ++i) t.RecordFailure("p", "x", kNow);
    if (from == "waiting_rendezvous") t.RecordDeferred(peer("p"), "rendezvous_required", kNow);
    PeerConnectionState s = t.BeginProbe(peer("p"), kNow + 1s);
    SCOPED_TRACE(c.from);
    EXPECT_EQ(s.State, c.to);
    // The transition time follows only a real change of state, whereas the probe time is updated
    // in every case.
    EXPECT_EQ(s.LastTransitionAt, c.moves ? kNow + 1s : kNow);
    EXPECT_EQ(s.LastProbeAt, kNow + 1s);
  }
}

TEST(PeerConnectionTracker, DeferralKeepsCountsAndClearsProbeAndBackoff) {
  PeerConnectionTracker t;
  for (int i = 0; i < 3; ++i) t.RecordFailure("p", "x", kNow);
  PeerConnectionState s = t.RecordDeferred(peer("p"), "rendezvous_required", kNow + 1s);
  EXPECT_EQ(s.State, "waiting_rendezvous");
  EXPECT_EQ(s.ConsecutiveFailures, 3);
  // The failures had set a probe time and a 5 s deadline; the deferral resets both to zero but
  // keeps the failure count.
  EXPECT_TRUE(s.LastProbeAt.is_zero());
  EXPECT_TRUE(s.BackoffUntil.is_zero());
  EXPECT_EQ(s.LastTransitionAt, kNow + 1s);
  s = t.RecordDeferred(peer("p"), "rendezvous_required", kNow + 2s);
  EXPECT_EQ(s.LastTransitionAt, kNow + 2s);  // moves even when already waiting
  EXPECT_EQ(t.Snapshot().Waiting, 1);
}

// Peers named over time cannot grow the tracker without bound: the state
// touched longest ago (ties: the smaller id) makes room for a new peer.
TEST(PeerConnectionTracker, BoundedByEvictingTheLeastRecentlyTouched) {
  PeerConnectionTracker t;
  // Fills the tracker exactly to its limit with equal times, so the eviction order rests on the
  // ids alone.
  for (std::size_t i = 0; i < kMaxPeerConnectionStates; ++i) {
    t.RecordFailure("p" + std::to_string(i), "x", kNow + 1s);
  }
  t.RecordSuccessForPeer(peer("p0"), 1, kNow + 2s);  // p0 touched last
  // Lifts p1 out of the tie as well. Ids compare as text, so the smallest left are p10, p100 and
  // p1000, ahead of p2.
  t.RecordFailure("p1", "x", kNow + 2s);
  t.RecordFailure("new-1", "x", kNow + 3s);
  t.RecordFailure("new-2", "x", kNow + 3s);
  PeerConnectionSnapshot s = t.Snapshot();
  EXPECT_EQ(s.Total, static_cast<std::int64_t>(kMaxPeerConnectionStates));
  EXPECT_TRUE(t.Lookup("p0"));
  EXPECT_TRUE(t.Lookup("p1"));
  // The two smallest ids among the oldest went: "p10" and "p100".
  EXPECT_FALSE(t.Lookup("p10"));
  EXPECT_FALSE(t.Lookup("p100"));
  // Next in line, but two new peers push out only two. This needs a limit above 1000, or p1000
  // would never have been added.
  EXPECT_TRUE(t.Lookup("p1000"));
  EXPECT_TRUE(t.Lookup("new-1"));
  EXPECT_TRUE(t.Lookup("new-2"));
}

TEST(PeerConnectionTracker, SafeFromSeveralTasks) {
  PeerConnectionTracker t;
  // Declared after the tracker, so the threads are joined before it is destroyed.
  std::vector<std::jthread> tasks;
  for (int w = 0; w < 4; ++w) {
    tasks.emplace_back([&t, w] {
      for (int i = 0; i < 200; ++i) {
        // The ids overlap between threads, so they contend for the same peers; 200 steps take each
        // thread through all 13 ids.
        const std::string id = "p" + std::to_string((w * 7 + i) % 13);
        t.BeginProbe(peer(id), kNow);
        if (i % 3 == 0) {
          t.RecordFailure(id, "x", kNow);
        } else {
          t.RecordSuccessForPeer(peer(id), i, kNow);
        }
        (void)t.Snapshot();
      }
    });
  }
  // Destroying a jthread joins it, so the final count is read after all writes are done.
  tasks.clear();
  EXPECT_EQ(t.Snapshot().Total, 13);
}

// Unset times are written as year 1 and zero counts as 0, while empty texts and a zero latency are
// left out of the output.
TEST(PeerConnectionState, JSONWritesAllTimes) {
  PeerConnectionState s{.NodeID = "p", .State = "ready", .LastTransitionAt = kNow};
  EXPECT_EQ(json::marshal(s).value(),
            R"({"node_id":"p","state":"ready","warm":false,"relay_control":false,)"
            R"("consecutive_successes":0,"consecutive_failures":0,)"
            R"("last_transition_at":"2026-12-15T10:00:00Z","last_probe_at":"0001-01-01T00:00:00Z",)"
            R"("backoff_until":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace qim::mesh

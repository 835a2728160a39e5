/*
 * Exercises the pressure tracker through its public calls: counting and releasing, the JSON form,
 * blank ids, overlaying counts on a route set, releases that outlive the tracker, and balance
 * under concurrent use. Each test builds its own tracker, so no counts carry over between them.
 */
#include "internal/fabric/fabric_route_pressure.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/fabric/routing_test_util.h"

namespace qim::mesh {
namespace {

using testing::route;
using testing::set;

TEST(FabricRoutePressureTracker, CountsAndIdempotentRelease) {
  FabricRoutePressureTracker p;
  FabricRouteRelease a1 = p.Acquire("a");
  FabricRouteRelease a2 = p.Acquire(" a ");
  FabricRouteRelease b1 = p.Acquire("b");
  FabricRoutePressureSnapshot s = p.SnapshotPressure();
  EXPECT_EQ(s.Active, (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(s.ActiveTotal, 3);
  EXPECT_EQ(s.MaxActiveTotal, 3);
  EXPECT_EQ(s.AcquiredTotal, 3u);
  EXPECT_EQ(s.LastAcquiredRoute, "b");

  a1();
  // The repeated call must leave a at 1 and ReleasedTotal at 1, although a2 still holds a channel
  // that a second decrement could take.
  a1();
  s = p.SnapshotPressure();
  EXPECT_EQ(s.Active, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 1}}));
  EXPECT_EQ(s.ReleasedTotal, 1u);
  EXPECT_EQ(s.LastReleasedRoute, "a");

  a2();
  b1();
  s = p.SnapshotPressure();
  EXPECT_TRUE(s.Active.empty());  // a route leaves `active` with its last channel
  // Peaks survive the releases: a was open twice at once, b once, and all three together gave the
  // total of 3.
  EXPECT_EQ(s.MaxActive, (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(s.ActiveTotal, 0);
  EXPECT_EQ(s.MaxActiveTotal, 3);
  EXPECT_EQ(s.AcquiredTotal - s.ReleasedTotal, 0u);
}

TEST(FabricRoutePressureTracker, SnapshotJSON) {
  FabricRoutePressureTracker p;
  EXPECT_EQ(*json::marshal(p.SnapshotPressure()),
            R"({"active":{},"max_active":{},"active_total":0,"max_active_total":0,)"
            R"("acquired_total":0,"released_total":0})");
  FabricRouteRelease b = p.Acquire("b");
  FabricRouteRelease a = p.Acquire("a");
  b();
  // The maps are ordered by key, so a comes before b although b was acquired first. Both were open
  // before b was released, hence a total peak of 2 with 1 still active.
  EXPECT_EQ(*json::marshal(p.SnapshotPressure()),
            R"({"active":{"a":1},"max_active":{"a":1,"b":1},"active_total":1,"max_active_total":2,)"
            R"("acquired_total":2,"released_total":1,"last_acquired_route":"a","last_released_route":"b"})");
  a();
}

TEST(FabricRoutePressureTracker, BlankIdCountsNothing) {
  FabricRoutePressureTracker p;
  FabricRouteRelease r = p.Acquire("   ");
  r();
  EXPECT_EQ(p.SnapshotPressure(), FabricRoutePressureSnapshot{});
}

TEST(FabricRoutePressureTracker, ApplyAddsToACopy) {
  FabricRoutePressureTracker p;
  FabricRouteSet stored = set(route("p"), {route("w1")});
  EXPECT_EQ(p.Apply(stored), stored);
  stored.WarmStandby[0].ActiveChannels = 2;
  FabricRouteRelease r = p.Acquire("w1");
  for (int i = 0; i < 3; ++i) {
    FabricRouteSet applied = p.Apply(stored);
    // Each pass gives 2 stored + 1 open = 3. If Apply wrote into its input, the passes would give
    // 3, 4 and 5.
    EXPECT_EQ(applied.WarmStandby[0].ActiveChannels, 3);
    EXPECT_EQ(applied.Primary.ActiveChannels, 0);
  }
  EXPECT_EQ(stored.WarmStandby[0].ActiveChannels, 2);
  // Acquire trims, Apply looks ids up as stored.
  FabricRouteSet padded = set(route(" w1"));
  EXPECT_EQ(p.Apply(padded).Primary.ActiveChannels, 0);
  stored.WarmStandby[0].ActiveChannels = std::numeric_limits<std::int64_t>::max();
  // Adding the open channel to the largest value must stay at that value instead of wrapping to a
  // negative count.
  EXPECT_EQ(p.Apply(stored).WarmStandby[0].ActiveChannels, std::numeric_limits<std::int64_t>::max());
  r();
}

TEST(FabricRoutePressureTracker, ReleaseOutlivesTheTracker) {
  // Declared outside the block so that the tracker is destroyed first; the closure's own share
  // keeps the counters alive.
  FabricRouteRelease r;
  {
    FabricRoutePressureTracker p;
    r = p.Acquire("a");
  }
  r();  // no use after free
}

TEST(FabricRoutePressureTracker, ConcurrentChannelsBalance) {
  FabricRoutePressureTracker p;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 2000; ++i) {
        FabricRouteRelease r = p.Acquire(t % 2 == 0 ? "even" : "odd");
        FabricRouteRelease copy = r;  // copies share the released flag
        r();
        copy();
      }
    });
  }
  // Destroying the jthreads joins them, so the snapshot below sees all 8 × 2000 = 16000
  // acquisitions and their releases.
  threads.clear();
  FabricRoutePressureSnapshot s = p.SnapshotPressure();
  EXPECT_TRUE(s.Active.empty());
  EXPECT_EQ(s.AcquiredTotal, 16000u);
  EXPECT_EQ(s.ReleasedTotal, 16000u);
  // Each thread has at most one channel open at a time, so eight threads can never exceed 8.
  EXPECT_LE(s.MaxActiveTotal, 8);
  EXPECT_GE(s.MaxActiveTotal, 1);
}

}  // namespace
}  // namespace qim::mesh

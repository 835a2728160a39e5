/*
 * Drives the tracker with chosen times and reads the outcome through Apply and Snapshot. Apply
 * deletes expired entries and Snapshot does not, so the order of calls matters, and a Snapshot at
 * an earlier time shows whether an entry is still held. Here at(n) lies n seconds after a common
 * base, which keeps results independent of the clock; the last test alone passes zero times.
 */
#include "internal/fabric/fabric_route_health.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/fabric/routing_test_util.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::route;
using testing::set;

TEST(FabricRouteHealthTracker, QuarantineEndsExactlyAtTheTTL) {
  FabricRouteHealthTracker h(30s);
  FabricRouteSet stored = set(route("r1"), {route("r2")});
  // The padding must vanish from both strings, since the entry is later read under "r1" with the
  // reason "dial timeout".
  h.MarkFailure(" r1 ", " dial timeout ", at(0));

  FabricRouteSet during = h.Apply(stored, at(29));
  EXPECT_FALSE(during.Primary.Healthy);
  EXPECT_TRUE(during.Primary.Degraded);
  EXPECT_TRUE(during.WarmStandby[0].Healthy);
  EXPECT_TRUE(stored.Primary.Healthy);  // the stored set is never changed

  FabricRouteHealthSnapshot snap = h.Snapshot(at(29));
  ASSERT_EQ(snap.Quarantined.size(), 1u);
  const FabricRouteHealthEntry& e = snap.Quarantined.at("r1");
  EXPECT_EQ(e.Reason, "dial timeout");
  EXPECT_EQ(e.Failures, 1u);
  EXPECT_EQ(e.LastFailure, at(0));
  EXPECT_EQ(e.RetryAfter, at(30));

  // At 30 the test now < RetryAfter fails for the first time, so the route returns with its stored
  // flags.
  FabricRouteSet after = h.Apply(stored, at(30));
  EXPECT_EQ(after, stored);
  EXPECT_TRUE(h.Snapshot(at(0)).Quarantined.empty());  // the entry was deleted by Apply
}

TEST(FabricRouteHealthTracker, RepeatedFailuresMoveTheQuarantine) {
  FabricRouteHealthTracker h(0s);  // 0: 30 seconds
  EXPECT_EQ(h.QuarantineTTL(), 30s);
  h.MarkFailure("r1", "first", at(0));
  // The quarantine restarts from the latest failure: 10 + 30 gives 40, with nothing added from the
  // first one.
  h.MarkFailure("r1", "", at(10));
  FabricRouteHealthEntry e = h.Snapshot(at(10)).Quarantined.at("r1");
  EXPECT_EQ(e.Failures, 2u);
  EXPECT_EQ(e.RetryAfter, at(40));
  EXPECT_EQ(e.Reason, "");  // replaced, also by an empty reason
  // 35 lies past the first end at 30 but before the renewed end at 40.
  EXPECT_FALSE(h.Apply(set(route("r1")), at(35)).Primary.Healthy);
}

TEST(FabricRouteHealthTracker, SuccessAndBlankIds) {
  FabricRouteHealthTracker h(30s);
  FabricRouteSet stored = set(route("r1"));
  h.MarkFailure("r1", "x", at(0));
  h.MarkSuccess("  r1");
  // One second in, the quarantine would still hold, so equality proves that MarkSuccess removed
  // the entry despite the padded id.
  EXPECT_EQ(h.Apply(stored, at(1)), stored);
  h.MarkFailure("  ", "x", at(0));
  h.MarkSuccess(" ");
  EXPECT_TRUE(h.Snapshot(at(0)).Quarantined.empty());
}

TEST(FabricRouteHealthTracker, SnapshotHidesExpiredEntriesUntilApplyDropsThem) {
  FabricRouteHealthTracker h(30s);
  h.MarkFailure("r1", "x", at(0));
  EXPECT_TRUE(h.Snapshot(at(31)).Quarantined.empty());
  // Still held: a snapshot taken "earlier" sees it.
  EXPECT_EQ(h.Snapshot(at(1)).Quarantined.size(), 1u);
  FabricRouteSet stored = set(route("r1"));
  // The set must contain r1, because Apply drops an expired entry when it looks up that route.
  EXPECT_EQ(h.Apply(stored, at(31)), stored);
  EXPECT_TRUE(h.Snapshot(at(1)).Quarantined.empty());
}

TEST(FabricRouteHealthTracker, StandbyQuarantineAppearsOnlyInTheCopy) {
  FabricRouteHealthTracker h(30s);
  FabricRoute sick = route("w1");
  sick.Healthy = false;  // configured unhealthy: stays so after the quarantine
  FabricRouteSet stored = set(route("p"), {route("w0"), sick}, {route("c1")});
  h.MarkFailure("w0", "", at(0));
  FabricRouteSet during = h.Apply(stored, at(5));
  EXPECT_FALSE(during.WarmStandby[0].Healthy);
  EXPECT_TRUE(during.Primary.Healthy);
  EXPECT_TRUE(during.ColdFallbacks[0].Healthy);
  EXPECT_TRUE(stored.WarmStandby[0].Healthy);
  // The full comparison covers both cases: w0 is healthy again and w1 keeps its configured
  // unhealthy flag.
  EXPECT_EQ(h.Apply(stored, at(60)), stored);
  EXPECT_FALSE(h.Apply(stored, at(60)).WarmStandby[1].Healthy);

  // Ids are looked up as stored: a padded route id is a different route.
  h.MarkFailure("c1", "", at(0));
  // The entry's key is "c1" while the route's id is " c1", so the lookup misses and the route
  // stays healthy.
  FabricRouteSet padded = set(route("p"), {}, {route(" c1")});
  EXPECT_TRUE(h.Apply(padded, at(1)).ColdFallbacks[0].Healthy);
}

TEST(FabricRouteHealthTracker, SnapshotJSON) {
  FabricRouteHealthTracker h(30s);
  EXPECT_EQ(*json::marshal(h.Snapshot(at(0))), "{}");
  // The half second checks that fractions are written and carried into retry_after; the empty
  // reason leaves its key out.
  h.MarkFailure("r1", "", Time::from_unix(1797318000, 500000000));
  EXPECT_EQ(*json::marshal(h.Snapshot(at(1))),
            R"({"quarantined":{"r1":{"failures":1,"last_failure":"2026-12-15T07:00:00.5Z",)"
            R"("retry_after":"2026-12-15T07:00:30.5Z"}}})");
  // This failure's time is half a second before the previous one, yet it replaces it: the last
  // call wins, not the latest time.
  h.MarkFailure("r1", "dial <timeout>", at(0));
  EXPECT_EQ(*json::marshal(h.Snapshot(at(1)).Quarantined.at("r1")),
            R"({"reason":"dial \u003ctimeout\u003e","failures":2,"last_failure":"2026-12-15T07:00:00Z",)"
            R"("retry_after":"2026-12-15T07:00:30Z"})");
}

TEST(FabricRouteHealthTracker, ZeroNowIsTheCurrentTime) {
  // An hour leaves ample room for the real clock to advance between the calls without ending the
  // quarantine.
  FabricRouteHealthTracker h(1h);
  h.MarkFailure("r1", "x", Time{});
  FabricRouteHealthEntry e = h.Snapshot(Time{}).Quarantined.at("r1");
  EXPECT_FALSE(e.LastFailure.is_zero());
  // Exactly one hour, because both fields derive from a single reading of the clock.
  EXPECT_EQ(e.RetryAfter - e.LastFailure, 1h);
  EXPECT_FALSE(h.Apply(set(route("r1")), Time{}).Primary.Healthy);
}

}  // namespace
}  // namespace qim::mesh

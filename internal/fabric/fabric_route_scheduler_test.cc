/*
 * Pins down how a route is priced and which route of a set wins, using small hand-computed scores.
 * Each test builds schedulers from a config and shapes routes from the shared helpers, then reads
 * scoreRoute directly or lets ChooseRoute filter, score and compare a whole set. The expected sums
 * rest on the default weights and on the helper's route having base latency 10, capacity 10 and
 * two hops, so a change to either shifts them.
 */
#include "internal/fabric/fabric_route_scheduler.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/fabric/routing_test_util.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {
namespace {

using testing::route;
using testing::set;
using testing::spec;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::string chosen(const FabricRouteScheduler& s, const FabricRouteSet& rs) {
  Result<FabricRouteChoice> c = s.ChooseRoute(spec(), rs, Time::now());
  return c ? c->Route.RouteID : "error: " + c.error().message();
}

TEST(FabricRouteScheduler, ZeroConfigScoresWithTheDefaults) {
  FabricRouteSchedulerConfig defaults{10, 4, 8, 12, 5, 25, 500, 1, 0};
  EXPECT_EQ(normalizeFabricRouteSchedulerConfig({}), defaults);
  EXPECT_EQ(normalizeFabricRouteSchedulerConfig({.LatencyWeight = -1, .HardMaxRoutePressure = -5}),
            defaults);
  FabricRouteScheduler zero;  // not normalised: scoreRoute defaults on each call
  FabricRouteScheduler made = NewFabricRouteScheduler(defaults);
  FabricRoute r = route("r1");
  r.JitterMs = 2;
  r.LossPermille = 3;
  r.Capacity = 4;
  r.ActiveChannels = 2;
  r.Degraded = true;
  FabricRouteChoice a = zero.scoreRoute(r);
  EXPECT_EQ(a, made.scoreRoute(r));
  // 10×10 + 2×4 + 3×8 + 75×12 + 2 hops×5 + 500
  EXPECT_EQ(a.Score, 100 + 8 + 24 + 900 + 10 + 500);
  // Pressure is 2×100/4 = 50 as the route stands and 3×100/4 = 75 with one more channel; the score
  // above is charged on the 75.
  EXPECT_EQ(a.PressureBefore, 50);
  EXPECT_EQ(a.PressureAfter, 75);
  EXPECT_EQ(a.Reason, "latency_load_score");
  // scoreRoute returns figures only; the winner's route is present in ChooseRoute's result, where
  // chosen() reads it.
  EXPECT_TRUE(a.Route.RouteID.empty());
}

TEST(FabricRouteScheduler, PressureAndReasons) {
  FabricRouteScheduler s = NewFabricRouteScheduler({});
  struct Case {
    std::int64_t capacity, active, relays, before, after;
    std::string reason;
  };
  // A capacity of 0 counts as full, and 3 of 3 plus one stays at 100 rather than 133. A relay
  // takes precedence over pressure when the reason is picked, as the second row shows at 100.
  for (const Case& c : std::vector<Case>{
           {0, 0, 0, 100, 100, "capacity_pressure_avoidance"},
           {0, 0, 1, 100, 100, "relay_fallback_available"},
           {3, 3, 0, 100, 100, "capacity_pressure_avoidance"},
           {4, 2, 0, 50, 75, "latency_load_score"},
           {10, 8, 0, 80, 90, "capacity_pressure_avoidance"},  // 90 is not below 90
           {100, 88, 0, 88, 89, "latency_load_score"},
       }) {
    FabricRoute r = route("r");
    r.Capacity = c.capacity;
    r.ActiveChannels = c.active;
    r.RelayCount = c.relays;
    FabricRouteChoice got = s.scoreRoute(r);
    EXPECT_EQ(got.PressureBefore, c.before) << c.capacity << "/" << c.active;
    EXPECT_EQ(got.PressureAfter, c.after) << c.capacity << "/" << c.active;
    EXPECT_EQ(got.Reason, c.reason) << c.capacity << "/" << c.active;
  }
}

TEST(FabricRouteScheduler, HardMaximumIsInclusive) {
  FabricRoute at80 = route("at80");  // (7 + 1) × 100 / 10
  at80.ActiveChannels = 7;
  FabricRoute at81 = route("at81", 1);  // (80 + 1) × 100 / 100, and otherwise far better
  at81.Capacity = 100;
  at81.ActiveChannels = 80;
  FabricRouteScheduler s = NewFabricRouteScheduler({.HardMaxRoutePressure = 80});
  // On score alone at81 would win, with 1×10 + 81×12 + 2×5 = 992 against 10×10 + 80×12 + 2×5 =
  // 1070, so it is the limit that decides here.
  EXPECT_EQ(chosen(s, set(at81, {at80})), "at80");
  EXPECT_EQ(chosen(NewFabricRouteScheduler({}), set(at81, {at80})), "at81");  // off by default

  // No route over the limit is used as a last resort, even when the set holds nothing else.
  Result<FabricRouteChoice> none = s.ChooseRoute(spec(), set(at81), Time::now());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().same(ErrFabricRouteNotFound));
}

TEST(FabricRouteScheduler, TieBreakOrder) {
  FabricRouteScheduler s = NewFabricRouteScheduler({});
  // Equal score (10×10 = 6×10 + 10×4), equal pressure: the lower base latency wins.
  FabricRoute slow = route("a-slow", 10);
  // The slower route's id sorts first, so a tie-break that skipped latency would choose a-slow.
  FabricRoute fast = route("b-fast", 6);
  fast.JitterMs = 10;
  ASSERT_EQ(s.scoreRoute(slow).Score, s.scoreRoute(fast).Score);
  EXPECT_EQ(chosen(s, set(slow, {fast})), "b-fast");
  EXPECT_EQ(chosen(s, set(fast, {slow})), "b-fast");
  // Everything equal: the byte-wise smaller id, wherever it sits in the set.
  EXPECT_EQ(chosen(s, set(route("r-b"), {route("r-B"), route("r-a")})), "r-B");
  // Equal score, different pressure: the lower pressure after admission wins
  // before latency is looked at. loaded: 12×10 + 20×12 + 10; light: 24×10 + 10×12 + 10.
  FabricRoute loaded = route("loaded", 12);
  loaded.ActiveChannels = 1;
  FabricRoute light = route("light", 24);
  // Both come to 370. The tie is asserted first, because with unequal scores the pressure
  // comparison would not be reached.
  ASSERT_EQ(s.scoreRoute(loaded).Score, s.scoreRoute(light).Score);
  EXPECT_EQ(chosen(s, set(loaded, {light})), "light");
}

TEST(FabricRouteScheduler, SkipsUnusableRoutes) {
  FabricRouteScheduler s = NewFabricRouteScheduler({});
  FabricRoute blankPrimary = route("  ", 1);
  EXPECT_EQ(chosen(s, set(blankPrimary, {route("w1", 50)})), "w1");

  FabricRoute sick = route("sick", 1);
  sick.Healthy = false;
  EXPECT_EQ(chosen(s, set(sick, {route("ok", 90)})), "ok");
  EXPECT_EQ(chosen(s, set(sick)), "error: fabric route not found");

  FabricRoute degraded = route("degraded", 1);
  degraded.Degraded = true;
  // Degradation costs but does not exclude. Alone the route wins; beside cold it loses with 10 +
  // 120 + 10 + 500 = 640 to 400 + 120 + 10 = 530.
  EXPECT_EQ(chosen(s, set(degraded)), "degraded");
  EXPECT_EQ(chosen(s, set(degraded, {}, {route("cold", 40)})), "cold");  // 500 penalty > 390

  EXPECT_EQ(chosen(s, FabricRouteSet{.TargetKind = "node", .TargetID = "node-b"}),
            "error: fabric route not found");
  FabricChannelSpec bad = spec();
  bad.TargetKind = "NODE";
  // The set holds a usable route, so the error comes from the spec: a bad spec is reported as
  // such, not as a missing route.
  Result<FabricRouteChoice> invalid = s.ChooseRoute(bad, set(route("r1")), Time::now());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().same(ErrFabricChannelInvalid));
}

TEST(FabricRouteScheduler, HugeFiguresNeverWrapIntoTheBestScore) {
  FabricRouteScheduler s = NewFabricRouteScheduler({});
  // Latency 100 puts normal at 1000 + 120 + 10 = 1130, just under the 1220 of a latency-1 route
  // whose pressure is capped at 100, so the ActiveChannels case still has a strict order.
  FabricRoute normal = route("normal", 100);
  for (auto mutate : std::vector<void (*)(FabricRoute&)>{
           [](FabricRoute& r) { r.BaseLatencyMs = kMax / 5; },  // × 10 overflows
           [](FabricRoute& r) { r.JitterMs = kMax; },
           [](FabricRoute& r) { r.LossPermille = kMax / 2; },
           [](FabricRoute& r) { r.RelayCount = kMax / 20; },
           [](FabricRoute& r) { r.ActiveChannels = kMax; },
           [](FabricRoute& r) {  // sum of several large terms
             // Each product still fits in 64 bits by itself; it is their sum that passes the
             // maximum.
             r.BaseLatencyMs = kMax / 10;
             r.JitterMs = kMax / 4;
             r.Degraded = true;
           },
       }) {
    FabricRoute huge = route("a-huge", 1);
    mutate(huge);
    EXPECT_EQ(chosen(s, set(huge, {normal})), "normal");
    EXPECT_GT(s.scoreRoute(huge).Score, s.scoreRoute(normal).Score);
  }
  // Two hops at this penalty exceed the range, so the score stops at kMax.
  FabricRouteScheduler heavy = NewFabricRouteScheduler({.HopPenalty = kMax});
  EXPECT_EQ(heavy.scoreRoute(route("r")).Score, kMax);
}

}  // namespace
}  // namespace qim::mesh

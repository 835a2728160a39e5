/*
 * Exercises the router through its public calls, mostly from one fixture whose channel is already
 * open on r1. Observations are fed in with chosen times, latencies and failure flags, and the
 * tests compare the returned channel and event. Because the router takes the channel by value,
 * several observations can start from the same saved channel without affecting each other. Limits
 * are probed on both sides of their boundary, since the comparisons in the router are strict.
 */
#include "internal/fabric/fabric_channel_router.h"

#include <gtest/gtest.h>

#include "internal/fabric/routing_test_util.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::route;
using testing::set;
using testing::spec;

// A channel on route "r1" of a set {r1 (best), r2, r3}.
struct Fixture {
  // The pressure limit is not given, so it takes the default of 90 that the pressure test relies
  // on.
  FabricChannelRouter router = NewFabricChannelRouter({.MaxAckLatencyMs = 2000,
                                                       .MinRerouteInterval = 50ms});
  // The first argument becomes the primary route and the second list the warm standbys; later
  // tests change them through Primary and WarmStandby[0].
  FabricRouteSet routes = set(route("r1", 5), {route("r2", 10)}, {route("r3", 20)});
  FabricChannel channel;

  Fixture() {
    FabricChannelOutcome o = router.OpenChannel(spec(), routes, at(0));
    // Err holds a value on success, so has_value() means that no error occurred.
    EXPECT_TRUE(o.Err.has_value());
    channel = o.Channel;
  }
};

// Separates what the router fills in itself from what only its scheduler fills in: LatencyWeight
// stays 0 in the router's copy of the config while the scheduler's own copy has 10.
TEST(FabricChannelRouter, Defaults) {
  FabricChannelRouter zero = NewFabricChannelRouter({});
  EXPECT_EQ(zero.Config.MaxRoutePressure, 90);
  EXPECT_EQ(zero.Config.ProjectedChannelCost, 1);
  EXPECT_EQ(zero.Config.SchedulerConfig.ProjectedChannelCost, 1);
  EXPECT_EQ(zero.Scheduler.Config.ProjectedChannelCost, 1);
  EXPECT_EQ(zero.Config.MaxAckLatencyMs, 0);
  EXPECT_EQ(zero.Config.MinRerouteInterval, 0ns);
  EXPECT_EQ(zero.Config.SchedulerConfig.LatencyWeight, 0);  // scheduler weights as given
  EXPECT_EQ(zero.Scheduler.Config.LatencyWeight, 10);

  FabricChannelRouter three = NewFabricChannelRouter({.ProjectedChannelCost = 3});
  EXPECT_EQ(three.Scheduler.Config.ProjectedChannelCost, 3);
  // A scheduler cost that is already positive wins over the router's, so 2 survives next to 3.
  FabricChannelRouter own = NewFabricChannelRouter(
      {.SchedulerConfig = {.ProjectedChannelCost = 2}, .ProjectedChannelCost = 3});
  EXPECT_EQ(own.Scheduler.Config.ProjectedChannelCost, 2);
  // A negative latency limit is kept as given rather than turned into 0; both switch the check
  // off.
  EXPECT_EQ(NewFabricChannelRouter({.MaxAckLatencyMs = -1}).Config.MaxAckLatencyMs, -1);
}

TEST(FabricChannelRouter, OpenChannel) {
  Fixture f;
  FabricChannelOutcome o = f.router.OpenChannel(spec(), f.routes, at(1));
  ASSERT_TRUE(o.Err.has_value());
  EXPECT_EQ(o.Channel.State, "open");
  EXPECT_EQ(o.Channel.RouteID, "r1");
  EXPECT_EQ(o.Channel.TargetNode, "node-b");
  EXPECT_EQ(o.Channel.OpenedAt, at(1));
  EXPECT_TRUE(o.Channel.LastReroute.is_zero());
  EXPECT_EQ(o.Event.Type, "opened");
  EXPECT_EQ(o.Event.Reason, "latency_load_score");
  EXPECT_EQ(o.Event.NextRoute.RouteID, "r1");
  EXPECT_EQ(o.Event.Choice.Route.RouteID, "r1");
  EXPECT_EQ(o.Event.Channel, o.Channel);
  EXPECT_TRUE(o.Event.PreviousRoute.RouteID.empty());

  FabricChannelSpec bad = spec();
  // A blank id is rejected by the scheduler's choice, and the outcome then carries nothing but the
  // error.
  bad.ChannelID = " ";
  FabricChannelOutcome invalid = f.router.OpenChannel(bad, f.routes, at(1));
  ASSERT_FALSE(invalid.Err.has_value());
  EXPECT_TRUE(invalid.Err.error().same(ErrFabricChannelInvalid));
  EXPECT_EQ(invalid.Channel, FabricChannel{});
  EXPECT_EQ(invalid.Event, FabricChannelRouteEvent{});

  // Only checks that some time was filled in, because the current time cannot be predicted.
  FabricChannelOutcome zeroNow = f.router.OpenChannel(spec(), f.routes, Time{});
  EXPECT_FALSE(zeroNow.Channel.OpenedAt.is_zero());
}

// Runs on a timeline in milliseconds: the first move is at 1, an observation at 21 is held (20
// after the move), one at 51 is exactly on the 50 ms boundary, and one at 61 is past it. The last
// three all start from first.Channel, so the final count is 2 even though the boundary case moved
// as well.
TEST(FabricChannelRouter, HoldDownAfterAReroute) {
  Fixture f;
  // The first reroute is never held down: LastReroute is zero.
  FabricChannelOutcome first = f.router.ObserveChannel(f.channel, f.routes, {.Failed = true}, at(0.001));
  ASSERT_TRUE(first.Err.has_value());
  EXPECT_EQ(first.Event.Type, "reroute");
  EXPECT_EQ(first.Channel.RouteID, "r2");  // never r1 again, although it scores best
  EXPECT_EQ(first.Channel.LastReroute, at(0.001));
  EXPECT_EQ(first.Channel.RerouteCount, 1u);

  FabricChannelOutcome held =
      f.router.ObserveChannel(first.Channel, f.routes, {.Failed = true}, at(0.001 + 0.020));
  ASSERT_TRUE(held.Err.has_value());
  EXPECT_TRUE(held.Event.Type.empty());
  // The failure is still reported in the event, but the channel stays where it is.
  EXPECT_EQ(held.Channel.RouteID, "r2");
  EXPECT_EQ(held.Event.OccurredAt, at(0.021));
  EXPECT_TRUE(held.Event.Observation.Failed);

  // Exactly the interval after the last reroute is no longer inside it.
  FabricChannelOutcome boundary = f.router.ObserveChannel(first.Channel, f.routes, {.Failed = true},
                                                          first.Channel.LastReroute + 50ms);
  EXPECT_EQ(boundary.Event.Type, "reroute");

  FabricChannelOutcome moved =
      f.router.ObserveChannel(first.Channel, f.routes, {.Failed = true}, at(0.001 + 0.060));
  ASSERT_TRUE(moved.Err.has_value());
  EXPECT_EQ(moved.Event.Type, "reroute");
  EXPECT_EQ(moved.Event.Reason, "route_failure");
  EXPECT_EQ(moved.Event.PreviousRoute.RouteID, "r2");
  EXPECT_EQ(moved.Channel.RouteID, "r1");  // back to the best one: only the current is excluded
  EXPECT_EQ(moved.Channel.RerouteCount, 2u);
}

TEST(FabricChannelRouter, AckLatencyThreshold) {
  Fixture f;
  // Exactly on the limit, so the channel stays; one millisecond more moves it.
  FabricChannelOutcome stay = f.router.ObserveChannel(f.channel, f.routes, {.AckLatencyMs = 2000}, at(1));
  EXPECT_TRUE(stay.Event.Type.empty());
  EXPECT_EQ(stay.Channel.RouteID, "r1");
  FabricChannelOutcome go = f.router.ObserveChannel(f.channel, f.routes, {.AckLatencyMs = 2001}, at(1));
  EXPECT_EQ(go.Event.Type, "reroute");
  EXPECT_EQ(go.Event.Reason, "ack_latency_threshold");
  EXPECT_EQ(go.Channel.RouteID, "r2");
  // Without a latency limit nothing is too slow.
  FabricChannelRouter plain = NewFabricChannelRouter({});
  // The default router has no latency limit, so even 1073741824 ms is accepted. The channel was
  // opened by another router, which works because all its state travels in the value.
  EXPECT_TRUE(plain.ObserveChannel(f.channel, f.routes, {.AckLatencyMs = 1 << 30}, at(1)).Event.Type.empty());
}

TEST(FabricChannelRouter, CurrentRoutePressure) {
  Fixture f;
  // With one projected channel, 9 active gives (9 + 1) of 10, or 100 %, which is above 90. With 8
  // active it is 90 %, which is not above the limit.
  for (auto [active, moves] : std::vector<std::pair<std::int64_t, bool>>{{9, true}, {8, false}}) {
    FabricRouteSet loaded = f.routes;
    loaded.Primary.ActiveChannels = active;  // capacity 10: (active + 1) × 10 %
    // The empty observation has no failure and no latency, leaving pressure as the only possible
    // trigger.
    FabricChannelOutcome o = f.router.ObserveChannel(f.channel, loaded, {}, at(1));
    ASSERT_TRUE(o.Err.has_value());
    EXPECT_EQ(o.Event.Type, moves ? "reroute" : "") << active;
    EXPECT_EQ(o.Event.Reason, moves ? "route_capacity_pressure" : "") << active;
    EXPECT_EQ(o.Channel.RouteID, moves ? "r2" : "r1") << active;
  }
}

TEST(FabricChannelRouter, CallerReasonIsKeptUnchanged) {
  Fixture f;
  FabricChannelOutcome o =
      f.router.ObserveChannel(f.channel, f.routes, {.Failed = true, .Reason = " peer_reset "}, at(1));
  // The surrounding spaces must survive, since the router trims only to see whether a reason was
  // given.
  EXPECT_EQ(o.Event.Reason, " peer_reset ");
  FabricChannelOutcome blank =
      f.router.ObserveChannel(f.channel, f.routes, {.Failed = true, .Reason = "  "}, at(1));
  // Two spaces count as no reason, so the router names the cause itself.
  EXPECT_EQ(blank.Event.Reason, "route_failure");
}

TEST(FabricChannelRouter, FailedRerouteKeepsCountersAndRoute) {
  Fixture f;
  // With r1 alone in the set, nothing remains once the current route is left out.
  FabricRouteSet only = set(route("r1", 5));
  f.channel.BytesSent = 10;
  FabricChannelOutcome o = f.router.ObserveChannel(
      f.channel, only,
      {.Failed = true, .BytesSent = 5, .BytesRecv = 7, .FramesSent = 1, .FramesRecv = 2}, at(1));
  ASSERT_FALSE(o.Err.has_value());
  EXPECT_TRUE(o.Err.error().same(ErrFabricRouteNotFound));
  EXPECT_EQ(o.Event, FabricChannelRouteEvent{});
  EXPECT_EQ(o.Channel.RouteID, "r1");
  // 10 already on the channel plus 5 observed: the counters move although the reroute fails.
  EXPECT_EQ(o.Channel.BytesSent, 15u);
  EXPECT_EQ(o.Channel.BytesRecv, 7u);
  EXPECT_EQ(o.Channel.FramesSent, 1u);
  EXPECT_EQ(o.Channel.FramesRecv, 2u);
  // A failed attempt counts as no reroute and sets no LastReroute, so it cannot hold back the next
  // one.
  EXPECT_EQ(o.Channel.RerouteCount, 0u);
  EXPECT_TRUE(o.Channel.LastReroute.is_zero());

  // An unusable alternative is no alternative either.
  FabricRouteSet sick = set(route("r1", 5), {route("r2", 10)});
  // Here r2 passes the filter on the current route, and it is the scheduler that turns it down.
  sick.WarmStandby[0].Healthy = false;
  EXPECT_TRUE(f.router.ObserveChannel(f.channel, sick, {.Failed = true}, at(1)).Err.error().same(
      ErrFabricRouteNotFound));
}

TEST(FabricChannelRouter, ChannelWhoseRouteLeftTheSet) {
  Fixture f;
  FabricRouteSet others = set(route("r2", 10), {route("r3", 20)});
  // No pressure judgement without the route: an ordinary observation leaves it.
  FabricChannelOutcome stay = f.router.ObserveChannel(f.channel, others, {}, at(1));
  EXPECT_TRUE(stay.Event.Type.empty());
  EXPECT_EQ(stay.Channel.RouteID, "r1");
  // 5000 is above the limit of 2000, and latency is judged without looking the route up, so the
  // channel can leave a route the set no longer holds.
  FabricChannelOutcome moved = f.router.ObserveChannel(f.channel, others, {.AckLatencyMs = 5000}, at(1));
  EXPECT_EQ(moved.Event.Type, "reroute");
  // The old route cannot be found any more, so the event carries an empty one.
  EXPECT_EQ(moved.Event.PreviousRoute, FabricRoute{});
  EXPECT_EQ(moved.Channel.RouteID, "r2");
}

TEST(FabricChannelRouter, CountersSaturateAndStateIsFilled) {
  Fixture f;
  f.channel.State = "";
  // One below the maximum: adding 10 with ordinary unsigned arithmetic would wrap round to 8.
  f.channel.BytesRecv = ~std::uint64_t{0} - 1;
  FabricChannelOutcome o = f.router.ObserveChannel(f.channel, f.routes, {.BytesRecv = 10}, Time{});
  EXPECT_EQ(o.Channel.BytesRecv, ~std::uint64_t{0});
  EXPECT_EQ(o.Channel.State, "open");
  EXPECT_FALSE(o.Event.Observation.ObservedAt.is_zero());
  // Both times come from a single reading of the clock, so they are equal and not merely close.
  EXPECT_EQ(o.Event.Observation.ObservedAt, o.Event.OccurredAt);
}

}  // namespace
}  // namespace qim::mesh

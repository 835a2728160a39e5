#include "internal/fabric/fabric_endpoint_memory.h"

#include <gtest/gtest.h>

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

const Time t0 = Time::from_unix(1'700'000'000);

// The steady clock of a memory, moved by hand.
struct SteppedSteady {
  std::chrono::steady_clock::time_point at{std::chrono::hours(1)};
  FabricEndpointSteadyClock clock() {
    return [this] { return at; };
  }
};

FabricTransportTarget target(std::string endpoint, std::string pin = "AA:BB") {
  return {.PeerID = "node-b", .Endpoint = std::move(endpoint), .PeerCertSHA256 = std::move(pin)};
}

FabricRoute route(std::string id, std::string endpoint, std::string pin = "aabb") {
  return FabricRoute{.RouteID = std::move(id),
                     .Hops = {{.NodeID = "node-b",
                               .Address = std::move(endpoint),
                               .PeerCertSHA256 = std::move(pin)}},
                     .Healthy = true};
}

TEST(FabricEndpointMemory, QuarantineDoublesPerFailureInARowAndASuccessEndsIt) {
  SteppedSteady steady;
  FabricEndpointMemory memory(0s, 0, steady.clock());
  memory.MarkFailure(target("10.0.0.1:1"), " connect_failed ", t0);
  steady.at += 29s;
  EXPECT_TRUE(memory.Quarantined(target("10.0.0.1:1")));
  steady.at += 1s;
  EXPECT_FALSE(memory.Quarantined(target("10.0.0.1:1")));
  memory.MarkFailure(target("10.0.0.1:1"), "connect_failed", t0 + 30s);
  steady.at += 59s;
  EXPECT_TRUE(memory.Quarantined(target("10.0.0.1:1")));
  steady.at += 1s;
  EXPECT_FALSE(memory.Quarantined(target("10.0.0.1:1")));
  for (int i = 0; i < 70; ++i) memory.MarkFailure(target("10.0.0.1:1"), "connect_failed", t0);
  auto snap = memory.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].ConsecutiveFailures, 72u);
  EXPECT_EQ(snap[0].RetryAfter - t0, std::chrono::nanoseconds(5min));  // the cap
  EXPECT_EQ(snap[0].Reason, "connect_failed");
  EXPECT_EQ(snap[0].Endpoint, "10.0.0.1:1");
  EXPECT_EQ(snap[0].CertSHA256, "aabb");

  EXPECT_FALSE(memory.Proven(target("10.0.0.1:1")));
  memory.MarkSuccess(target("quic://10.0.0.1:1", "aabb"), t0 + 1s);
  EXPECT_FALSE(memory.Quarantined(target("10.0.0.1:1")));
  EXPECT_TRUE(memory.Proven(target("10.0.0.1:1")));
  snap = memory.Snapshot();
  EXPECT_EQ(snap[0].ConsecutiveFailures, 0u);
  EXPECT_EQ(snap[0].LastSuccess, t0 + 1s);
}

// The system clock stepping either way changes what is reported, never how
// long a quarantine lasts: it runs on the steady clock.
TEST(FabricEndpointMemory, AClockStepNeitherLengthensNorEndsAQuarantine) {
  SteppedSteady steady;
  FabricEndpointMemory memory(0s, 0, steady.clock());
  // Failed while the system clock was an hour ahead; it is stepped back since.
  memory.MarkFailure(target("10.0.0.1:1"), "connect_failed", t0 + 1h);
  // Another failed while it was an hour behind.
  memory.MarkFailure(target("10.0.0.2:1"), "connect_failed", t0 - 1h);
  steady.at += 29s;
  EXPECT_TRUE(memory.Quarantined(target("10.0.0.1:1")));
  EXPECT_TRUE(memory.Quarantined(target("10.0.0.2:1")));
  steady.at += 1s;
  EXPECT_FALSE(memory.Quarantined(target("10.0.0.1:1")));
  EXPECT_FALSE(memory.Quarantined(target("10.0.0.2:1")));
  const auto snap = memory.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].LastFailure, t0 + 1h);  // reported as the system clock read
  EXPECT_EQ(snap[0].RetryAfter, t0 + 1h + 30s);
}

// Another address or pin is another endpoint; a blank peer or address is none.
TEST(FabricEndpointMemory, AddressAndPinAreTheEndpoint) {
  FabricEndpointMemory memory;
  memory.MarkFailure(target("10.0.0.1:1"), "x", t0);
  EXPECT_TRUE(memory.Quarantined(target(" QUIC://10.0.0.1:1 ", "sha256:aa:bb")));
  EXPECT_FALSE(memory.Quarantined(target("10.0.0.1:2")));
  EXPECT_FALSE(memory.Quarantined(target("10.0.0.1:1", "cc")));
  memory.MarkFailure({.Endpoint = "10.0.0.1:1"}, "x", t0);
  memory.MarkFailure({.PeerID = "node-b"}, "x", t0);
  EXPECT_EQ(memory.Snapshot().size(), 1u);
}

TEST(FabricEndpointMemory, ApplyTakesAQuarantinedRouteOutOnlyWhileAnotherIsLeft) {
  SteppedSteady steady;
  FabricEndpointMemory memory(0s, 0, steady.clock());
  FabricRouteSet set{.TargetID = "node-b",
                     .Primary = route("dead", "quic://10.0.0.1:1"),
                     .WarmStandby = {route("live", "10.0.0.2:1")}};
  memory.MarkFailure(target("10.0.0.1:1"), "connect_failed", t0);
  steady.at += 1s;
  FabricRouteSet applied = memory.Apply(set, "node-b");
  EXPECT_FALSE(applied.Primary.Healthy);
  EXPECT_TRUE(applied.Primary.Degraded);
  EXPECT_TRUE(applied.WarmStandby[0].Healthy);
  EXPECT_FALSE(applied.WarmStandby[0].Degraded);
  EXPECT_TRUE(set.Primary.Healthy);  // the stored set is not changed

  // Both quarantined: both stay usable, degraded.
  memory.MarkFailure(target("10.0.0.2:1"), "connect_failed", t0);
  applied = memory.Apply(set, "node-b");
  EXPECT_TRUE(applied.Primary.Healthy);
  EXPECT_TRUE(applied.Primary.Degraded);
  EXPECT_TRUE(applied.WarmStandby[0].Healthy);
  EXPECT_TRUE(applied.WarmStandby[0].Degraded);

  // Another peer's endpoint at the same address is not this one.
  FabricRouteSet other = set;
  for (FabricRoute* r : {&other.Primary, &other.WarmStandby[0]}) r->Hops[0].NodeID = "";
  EXPECT_EQ(memory.Apply(other, "node-c"), other);
  EXPECT_NE(memory.Apply(other, "node-b"), other);
  // Over: the set as stored.
  steady.at += 30s;
  EXPECT_EQ(memory.Apply(set, "node-b"), set);
}

// Once a route's endpoint has worked, the untried ones come after it.
TEST(FabricEndpointMemory, ApplyPutsAnEndpointThatWorkedBeforeUntriedOnes) {
  SteppedSteady steady;
  FabricEndpointMemory memory(0s, 0, steady.clock());
  FabricRouteSet set{.TargetID = "node-b",
                     .Primary = route("untried", "10.0.0.1:1"),
                     .WarmStandby = {route("worked", "10.0.0.2:1"), route("other", "10.0.0.3:1")}};
  memory.MarkSuccess(target("10.0.0.2:1"), t0);
  FabricRouteSet applied = memory.Apply(set, "node-b");
  EXPECT_TRUE(applied.Primary.Healthy);
  EXPECT_TRUE(applied.Primary.Degraded);
  EXPECT_FALSE(applied.WarmStandby[0].Degraded);
  EXPECT_TRUE(applied.WarmStandby[1].Degraded);
  // It failed since: nothing is known to work any more.
  memory.MarkFailure(target("10.0.0.2:1"), "connect_failed", t0);
  steady.at += 31s;
  applied = memory.Apply(set, "node-b");
  EXPECT_EQ(applied, set);
}

TEST(FabricEndpointMemory, RetainAndCapacityBoundTheEntries) {
  SteppedSteady steady;
  FabricEndpointMemory memory(0s, 3, steady.clock());
  for (int i = 0; i < 5; ++i) {
    steady.at += 1s;
    // The system clock's order is not the one that counts.
    memory.MarkFailure(target("10.0.0.1:" + std::to_string(i + 1)), "x",
                       t0 - std::chrono::seconds(i));
  }
  auto snap = memory.Snapshot();
  ASSERT_EQ(snap.size(), 3u);  // the two oldest went
  EXPECT_EQ(snap[0].Endpoint, "10.0.0.1:3");

  std::map<std::string, FabricRouteSet> sets{
      {" node-b ", {.Primary = route("r", "10.0.0.1:4", "AA:BB")}}};
  const std::set<std::string> keys = FabricEndpointMemory::KeysOf(sets);
  ASSERT_EQ(keys.size(), 1u);
  memory.Retain(keys);
  snap = memory.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Endpoint, "10.0.0.1:4");
}

}  // namespace
}  // namespace qim::mesh

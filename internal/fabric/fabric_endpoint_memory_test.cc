#include "internal/fabric/fabric_endpoint_memory.h"

#include <gtest/gtest.h>

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

const Time t0 = Time::from_unix(1'700'000'000);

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
  FabricEndpointMemory memory;
  memory.MarkFailure(target("10.0.0.1:1"), " connect_failed ", t0);
  EXPECT_TRUE(memory.Quarantined(target("10.0.0.1:1"), t0 + 29s));
  EXPECT_FALSE(memory.Quarantined(target("10.0.0.1:1"), t0 + 30s));
  memory.MarkFailure(target("10.0.0.1:1"), "connect_failed", t0 + 30s);
  EXPECT_TRUE(memory.Quarantined(target("10.0.0.1:1"), t0 + 89s));
  EXPECT_FALSE(memory.Quarantined(target("10.0.0.1:1"), t0 + 90s));
  for (int i = 0; i < 70; ++i) memory.MarkFailure(target("10.0.0.1:1"), "connect_failed", t0);
  auto snap = memory.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].ConsecutiveFailures, 72u);
  EXPECT_EQ(snap[0].RetryAfter - t0, std::chrono::nanoseconds(5min));  // the cap
  EXPECT_EQ(snap[0].Reason, "connect_failed");
  EXPECT_EQ(snap[0].Endpoint, "10.0.0.1:1");
  EXPECT_EQ(snap[0].CertSHA256, "aabb");

  memory.MarkSuccess(target("quic://10.0.0.1:1", "aabb"), t0 + 1s);
  EXPECT_FALSE(memory.Quarantined(target("10.0.0.1:1"), t0 + 2s));
  snap = memory.Snapshot();
  EXPECT_EQ(snap[0].ConsecutiveFailures, 0u);
  EXPECT_EQ(snap[0].LastSuccess, t0 + 1s);
}

// Another address or pin is another endpoint; a blank peer or address is none.
TEST(FabricEndpointMemory, AddressAndPinAreTheEndpoint) {
  FabricEndpointMemory memory;
  memory.MarkFailure(target("10.0.0.1:1"), "x", t0);
  EXPECT_TRUE(memory.Quarantined(target(" QUIC://10.0.0.1:1 ", "sha256:aa:bb"), t0));
  EXPECT_FALSE(memory.Quarantined(target("10.0.0.1:2"), t0));
  EXPECT_FALSE(memory.Quarantined(target("10.0.0.1:1", "cc"), t0));
  memory.MarkFailure({.Endpoint = "10.0.0.1:1"}, "x", t0);
  memory.MarkFailure({.PeerID = "node-b"}, "x", t0);
  EXPECT_EQ(memory.Snapshot().size(), 1u);
}

TEST(FabricEndpointMemory, ApplyTakesAQuarantinedRouteOutOnlyWhileAnotherIsLeft) {
  FabricEndpointMemory memory;
  FabricRouteSet set{.TargetID = "node-b",
                     .Primary = route("dead", "quic://10.0.0.1:1"),
                     .WarmStandby = {route("live", "10.0.0.2:1")}};
  memory.MarkFailure(target("10.0.0.1:1"), "connect_failed", t0);
  FabricRouteSet applied = memory.Apply(set, "node-b", t0 + 1s);
  EXPECT_FALSE(applied.Primary.Healthy);
  EXPECT_TRUE(applied.Primary.Degraded);
  EXPECT_TRUE(applied.WarmStandby[0].Healthy);
  EXPECT_FALSE(applied.WarmStandby[0].Degraded);
  EXPECT_TRUE(set.Primary.Healthy);  // the stored set is not changed

  // Both quarantined: both stay usable, degraded.
  memory.MarkFailure(target("10.0.0.2:1"), "connect_failed", t0);
  applied = memory.Apply(set, "node-b", t0 + 1s);
  EXPECT_TRUE(applied.Primary.Healthy);
  EXPECT_TRUE(applied.Primary.Degraded);
  EXPECT_TRUE(applied.WarmStandby[0].Healthy);
  EXPECT_TRUE(applied.WarmStandby[0].Degraded);

  // Over: the set as stored.
  EXPECT_EQ(memory.Apply(set, "node-b", t0 + 30s), set);
  // Another peer's endpoint at the same address is not this one.
  FabricRouteSet other = set;
  for (FabricRoute* r : {&other.Primary, &other.WarmStandby[0]}) r->Hops[0].NodeID = "";
  EXPECT_EQ(memory.Apply(other, "node-c", t0 + 1s), other);
  EXPECT_NE(memory.Apply(other, "node-b", t0 + 1s), other);
}

// Once a route's endpoint has worked, the untried ones come after it.
TEST(FabricEndpointMemory, ApplyPutsAnEndpointThatWorkedBeforeUntriedOnes) {
  FabricEndpointMemory memory;
  FabricRouteSet set{.TargetID = "node-b",
                     .Primary = route("untried", "10.0.0.1:1"),
                     .WarmStandby = {route("worked", "10.0.0.2:1"), route("other", "10.0.0.3:1")}};
  memory.MarkSuccess(target("10.0.0.2:1"), t0);
  FabricRouteSet applied = memory.Apply(set, "node-b", t0);
  EXPECT_TRUE(applied.Primary.Healthy);
  EXPECT_TRUE(applied.Primary.Degraded);
  EXPECT_FALSE(applied.WarmStandby[0].Degraded);
  EXPECT_TRUE(applied.WarmStandby[1].Degraded);
  // It failed since: nothing is known to work any more.
  memory.MarkFailure(target("10.0.0.2:1"), "connect_failed", t0);
  applied = memory.Apply(set, "node-b", t0 + 31s);
  EXPECT_EQ(applied, set);
}

TEST(FabricEndpointMemory, RetainAndCapacityBoundTheEntries) {
  FabricEndpointMemory memory(0s, 3);
  for (int i = 0; i < 5; ++i) {
    memory.MarkFailure(target("10.0.0.1:" + std::to_string(i + 1)), "x",
                       t0 + std::chrono::seconds(i));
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

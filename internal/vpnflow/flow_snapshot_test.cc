// The scheduler's pressure verdict from real admissions.
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "internal/platform/json.h"
#include "internal/vpnflow/flow_scheduler.h"
#include "internal/vpnflow/packet_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;

TEST(FlowSnapshotTest, CapacityOneVerdict) {
  auto s = NewFabricFlowScheduler(0, 1);
  const auto p = testing::ipv4({.proto = 17, .payload = testing::udpDatagram(8)});
  std::vector<Packet> packets{p, p};
  auto got = s->scheduleClientPackets("c1", "", packets);
  ASSERT_EQ(got.Batches.size(), 1u);
  EXPECT_EQ(got.Refused, 1u);
  auto snap = s->Snapshot();
  EXPECT_EQ(snap.PressureLevel, "critical");
  EXPECT_EQ(snap.PressureScore, 40);
  EXPECT_EQ(snap.PressureReasons,
            (std::vector<std::string>{"drops", "bulk_window_reduced_to_protect_interactive",
                                      "backpressure"}));
  EXPECT_EQ(snap.RecommendedAction, "shed_or_reroute");
}

TEST(FlowSnapshotTest, FreshSchedulerIsNominalAndRecordsOnce) {
  auto s = NewFabricFlowScheduler(0, 0);
  auto a = s->Snapshot();
  auto b = s->Snapshot();
  EXPECT_EQ(a.PressureLevel, "nominal");
  EXPECT_EQ(a.RecommendedAction, "observe");
  EXPECT_EQ(b.PressureHistory.size(), 1u);
  for (const auto& [cls, w] : a.RecommendedParallelWindows) EXPECT_EQ(w, 8) << cls;
}

// A scheduler's channels as real traffic makes them: `connections` VPN
// connections, each with a packet on every port up to 200 (which the flow
// key spreads over all 16 shards), each batch sent and answered; returns
// the channel ids.
std::set<std::string> carry(FabricFlowScheduler& s, int connections) {
  std::set<std::string> ids;
  for (int c = 0; c < connections; ++c) {
    std::vector<Packet> packets;
    for (std::uint16_t port = 1; port <= 200; ++port) {
      packets.push_back(testing::ipv4({.proto = 17, .payload = testing::udpDatagram(8, port)}));
    }
    auto got = s.scheduleClientPackets("vpn-conn-" + std::to_string(c), "", packets);
    for (auto& b : got.Batches) {
      s.BeginSend(b.ChannelID);
      s.RecordRouteSuccessWithProvenance(
          b.ChannelID, "route-entry-to-gateway-0001", "node-gateway-eu-west-1", 12ms,
          {.PolicyVersion = "policy-v42", .Generation = "policy-v42",
           .RecoveryPolicyFingerprint = "sha256:0123456789abcdef"},
          {});
      s.Complete(b);
      s.EndSend(b.ChannelID);
      ids.insert(b.ChannelID);
    }
  }
  return ids;
}

// Every channel the node carries is listed: 20 connections of 16 flows
// each (64 KiB held about 75 of them), each stat written once and the same
// as written from the records; nothing is counted as left out.
TEST(FlowReportTest, TwentyConnectionsOfSixteenFlowsAreAllListed) {
  auto s = NewFabricFlowScheduler(16, 0);
  const std::set<std::string> real = carry(*s, 20);
  ASSERT_EQ(real.size(), 320u);
  auto snap = s->Snapshot();
  EXPECT_EQ(snap.ChannelCount, 320);
  EXPECT_EQ(snap.ChannelStats.size(), 320u);
  EXPECT_EQ(snap.QueueDepths.size(), 320u);
  EXPECT_EQ(snap.UnlistedChannelCount, 0);
  const std::string written = json::marshal(snap).value_or("");
  EXPECT_EQ(written.find("unlisted_channel_count"), std::string::npos);
  auto again = snap;
  again.ChannelStatsJSON.clear();
  EXPECT_EQ(json::marshal(again).value_or("-"), written) << "a stat written once reads otherwise";
  std::printf("320 channels: %zu listed, report %zu bytes\n", snap.ChannelStats.size(),
              written.size());
}

// 10,000 made-up ids (one packet each, every send failing: the most a
// client can make one look like) beside the same 320 real channels: the
// report stays far under the 1 MiB a heartbeat may take, every real
// channel is still listed, the rest are counted; the made-up ids, never
// answered, are gone once idle 10 s, while the real ones stay.
TEST(FlowReportTest, TenThousandMadeUpIdsPushNoRealChannelOut) {
  auto steady = std::chrono::steady_clock::time_point{} + 1h;
  auto s = NewFabricFlowScheduler({.ShardCount = 16, .Now = [&] { return steady; }});
  const std::set<std::string> real = carry(*s, 20);
  const auto p = testing::ipv4({.proto = 17, .payload = testing::udpDatagram(8)});
  for (int i = 0; i < 10000; ++i) {
    std::vector<Packet> one{p};
    auto got = s->scheduleClientPackets("made-up-" + std::to_string(i), "", one);
    for (auto& b : got.Batches) {
      s->RecordRouteFailureWithProvenance(b.ChannelID, "route-entry-to-gateway-0001",
                                          "node-gateway-eu-west-1",
                                          Error("mesh production next peer is unavailable"), 5ms,
                                          {});
      s->Complete(b);
    }
  }
  auto snap = s->Snapshot();
  EXPECT_EQ(snap.ChannelCount, 10320);
  for (const std::string& id : real) {
    EXPECT_TRUE(snap.ChannelStats.contains(id)) << id << " pushed out";
    EXPECT_TRUE(snap.QueueDepths.contains(id)) << id << " pushed out";
  }
  EXPECT_EQ(snap.UnlistedChannelCount,
            snap.ChannelCount - static_cast<std::int64_t>(snap.ChannelStats.size()));
  EXPECT_GT(snap.UnlistedChannelCount, 0);
  const std::string written = json::marshal(snap).value_or("");
  EXPECT_LT(written.size(), fabricFlowReportChannelBytes + (std::size_t{64} << 10));
  EXPECT_NE(written.find("\"unlisted_channel_count\":" +
                         std::to_string(snap.UnlistedChannelCount)),
            std::string::npos);
  std::printf("10320 channels: %zu listed, %lld unlisted, report %zu bytes\n",
              snap.ChannelStats.size(), static_cast<long long>(snap.UnlistedChannelCount),
              written.size());

  steady += 9s;
  EXPECT_EQ(s->Snapshot().ChannelCount, 10320) << "gone before their time";
  steady += 1s;
  snap = s->Snapshot();
  EXPECT_EQ(snap.ChannelCount, 320);
  EXPECT_EQ(snap.ChannelStats.size(), 320u);
  EXPECT_EQ(snap.UnlistedChannelCount, 0);
}

}  // namespace
}  // namespace qim::vpnruntime

// Admission, channel ids and the channel bound.
#include "internal/vpnflow/flow_scheduler.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/vpnflow/packet_test_util.h"

namespace qim::vpnruntime {
namespace {

// Feeds small UDP packets into a flow scheduler and checks the batches and counters that come
// back. The tests schedule packets for a client, then hand each batch back through Complete, which
// the books rely on to balance queued against finished packets. One test drives time through an
// injected clock, and another shares a single scheduler between threads.
Packet udp(std::uint16_t port) {
  return testing::ipv4({.proto = 17, .payload = testing::udpDatagram(8, port)});
}

TEST(FlowSchedulerTest, ChannelIdsByClass) {
  auto s = NewFabricFlowScheduler(0, 0);
  std::vector<Packet> p{udp(1), udp(1), udp(1)};
  auto bulk = s->scheduleClientPackets("c1", "", p);
  ASSERT_EQ(bulk.Batches.size(), 1u);
  EXPECT_TRUE(bulk.Batches[0].ChannelID.starts_with("vpn:c1:flow-0"));
  EXPECT_EQ(bulk.Batches[0].Packets.size(), 3u);
  // The class is matched without regard to case or outer spaces, so " Interactive " yields the id
  // segment "interactive".
  auto inter = s->scheduleClientPackets("c1", " Interactive ", p);
  EXPECT_TRUE(inter.Batches[0].ChannelID.starts_with("vpn:c1:interactive:flow-"));
  // A blank class adds no prefix, and lane 3 is padded to two digits.
  EXPECT_EQ(fabricFlowChannelIDForClass("  ", "reliable", 3), "flow-03");
}

TEST(FlowSchedulerTest, ChannelMapStaysBoundedAndReclaimsIdle) {
  auto t = std::chrono::steady_clock::time_point{};
  // The clock captures t by reference, so changing t below moves the scheduler's time without
  // sleeping.
  auto s = NewFabricFlowScheduler({.MaxChannels = 4, .Now = [&] { return t; }});
  std::vector<Packet> p{udp(1)};
  for (int i = 0; i < 10; ++i) {
    auto got = s->scheduleClientPackets("c" + std::to_string(i), "", p);
    for (auto& b : got.Batches) s->Complete(b);
  }
  EXPECT_EQ(s->channelCount(), 4u);
  // Eleven idle minutes let the channels go by the time Snapshot returns, yet Enqueued still
  // counts all 10 packets.
  t += std::chrono::minutes(11);
  s->Snapshot();
  EXPECT_EQ(s->channelCount(), 0u);
  EXPECT_EQ(s->totals().Enqueued, 10u);
}

TEST(FlowSchedulerTest, SixteenThreadsKeepTheBooks) {
  auto s = NewFabricFlowScheduler(0, 0);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        std::vector<Packet> p{udp(static_cast<std::uint16_t>(n)),
                              udp(static_cast<std::uint16_t>(i))};
        // With i % 4, four threads share each client id and contend for its channels.
        auto got = s->scheduleClientPackets("c" + std::to_string(i % 4), "", p);
        for (auto& b : got.Batches) {
          s->BeginSend(b.ChannelID);
          // Rounds 0, 3, ... 198 skip Complete, so 67 of each thread's 200 rounds leave their
          // packets unfinished.
          if (n % 3 != 0) s->Complete(b);
          s->EndSend(b.ChannelID);
        }
        if (n % 50 == 0) s->Snapshot();
        (void)s->RecommendedParallelSendWindowForTrafficClass("bulk", 8);
      }
    });
  }
  // Destroying a jthread joins it, so the totals are read only after all workers stop.
  threads.clear();
  const auto t = s->totals();
  EXPECT_EQ(t.Enqueued, t.Dequeued + static_cast<std::uint64_t>(t.DepthSum));
  // The kept class counters (which give DepthSum) agree with the channels.
  EXPECT_EQ(s->classCounters(), s->classCountersByWalk());
  std::int64_t depth = 0;
  for (const auto& [_, d] : s->Snapshot().QueueDepths) depth += d;
  EXPECT_EQ(depth, t.DepthSum);
}

}  // namespace
}  // namespace qim::vpnruntime

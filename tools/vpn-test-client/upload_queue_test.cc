#include "tools/vpn-test-client/upload_queue.h"

#include <gtest/gtest.h>

namespace qim::vpntestclient {
namespace {

using namespace std::chrono_literals;
using client::Packet;

// An IPv4 UDP datagram of `size` bytes from source port `port`, tagged.
Packet packet(std::uint8_t tag, std::size_t size = 40, std::uint16_t port = 1000) {
  Packet p(size, tag);
  p[0] = 0x45;
  p[6] = p[7] = 0;
  p[9] = 17;
  for (std::size_t i = 12; i < 20; ++i) p[i] = static_cast<std::uint8_t>(i);  // one address pair
  p[22] = p[23] = 0;
  p[20] = static_cast<std::uint8_t>(port >> 8);
  p[21] = static_cast<std::uint8_t>(port);
  return p;
}

TEST(UploadQueue, WithoutUploadsPacketsPastTheStalledWaitGiveWayAndAreCounted) {
  UploadQueue q(1 << 20);
  const auto t0 = UploadQueue::Clock::now();
  ASSERT_TRUE(q.push(packet(1), t0));
  ASSERT_TRUE(q.push(packet(2), t0 + 100ms));
  ASSERT_TRUE(q.push(packet(3), t0 + vpnqueue::stalledReceiverMaxWait + 50ms));
  EXPECT_EQ(q.expired(), 1u);
  EXPECT_EQ(q.drops().stalled, 1u);
  EXPECT_EQ(q.take(1 << 20, t0 + vpnqueue::stalledReceiverMaxWait + 60ms),
            (std::vector<Packet>{packet(2), packet(3)}));
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_EQ(upQueueFields(q.drops().counts()),
            "up_queue_dropped=1 up_queue_expired=1 up_queue_standing_drops=0 "
            "up_queue_stalled_drops=1 up_queue_full_drops=0");
}

TEST(UploadQueue, AFullQueueMakesRoomFromTheFattestFlow) {
  UploadQueue q(120);
  const auto t0 = UploadQueue::Clock::now();
  ASSERT_TRUE(q.push(packet(1), t0));
  ASSERT_TRUE(q.push(packet(2), t0));
  ASSERT_TRUE(q.push(packet(3), t0));
  ASSERT_TRUE(q.push(packet(9, 40, 2000), t0));  // a second flow at the bound
  EXPECT_EQ(q.drops().full, 1u);
  EXPECT_EQ(upQueueFields(q.drops().counts()),
            "up_queue_dropped=1 up_queue_expired=0 up_queue_standing_drops=0 "
            "up_queue_stalled_drops=0 up_queue_full_drops=1");
  EXPECT_LE(q.bytes(), 120u);
  // A batch takes what fits its limit (each packet with 4 framing bytes),
  // the rest stays for the next.
  auto first = q.take(2 * 44, t0 + 1ms);
  ASSERT_EQ(first.size(), 2u);
  auto second = q.take(1 << 20, t0 + 1ms);
  ASSERT_EQ(second.size(), 1u);
  std::vector<Packet> all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_NE(std::find(all.begin(), all.end(), packet(9, 40, 2000)), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), packet(1)), all.end()) << "the fattest flow's oldest";
}

// One upload in flight over a 600 ms round trip takes what waits each time
// it is answered: the wait for the answer is no standing queue.
TEST(UploadQueue, UploadsOverASlowPathLoseNothing) {
  UploadQueue q(1 << 20);
  const auto t0 = UploadQueue::Clock::now();
  std::vector<Packet> got;
  for (int i = 0; i < 100; ++i) {
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(q.push(packet(static_cast<std::uint8_t>(3 * i + k)), t0 + i * 600ms + k * 150ms));
    }
    for (Packet& p : q.take(1 << 20, t0 + i * 600ms + 599ms)) got.push_back(std::move(p));
  }
  EXPECT_EQ(got.size(), 300u);
  EXPECT_EQ(q.dropped(), 0u);
}

// An uploader that takes one packet every 20 ms of a flow sending one every
// 10 ms: the flow's queue stands, and what CoDel drops from it is counted
// as standing, not as stalled (uploads took) nor full (the bound is far).
TEST(UploadQueue, AnUploaderTakingLessThanArrivesDropsFromTheStandingQueue) {
  UploadQueue q(1 << 20);
  const auto t0 = UploadQueue::Clock::now();
  for (int i = 0; i < 1000; ++i) {
    const auto now = t0 + i * 10ms;
    ASSERT_TRUE(q.push(packet(static_cast<std::uint8_t>(i)), now));
    if (i % 2 == 1) (void)q.take(44, now);
  }
  const vpnqueue::DropCounts d = q.drops().counts();
  EXPECT_GT(d.standing, 0u);
  EXPECT_EQ(d.stalled, 0u);
  EXPECT_EQ(d.full, 0u);
  const std::string n = std::to_string(d.standing);
  EXPECT_EQ(upQueueFields(d), "up_queue_dropped=" + n + " up_queue_expired=" + n +
                                  " up_queue_standing_drops=" + n +
                                  " up_queue_stalled_drops=0 up_queue_full_drops=0");
}

TEST(UploadQueue, APingGoesBeforeABulkFlowsBacklog) {
  UploadQueue q(1 << 20);
  const auto t0 = UploadQueue::Clock::now();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(q.push(packet(1, 1400), t0));
  ASSERT_EQ(q.take(3 * 1404, t0).size(), 3u);
  const Packet ping = packet(7, 84, 0);  // its own flow
  ASSERT_TRUE(q.push(ping, t0));
  // Behind at most the one bulk packet the last take had already drawn.
  auto next = q.take(3 * 1404, t0);
  ASSERT_GE(next.size(), 2u);
  EXPECT_TRUE(next[0] == ping || next[1] == ping);
}

}  // namespace
}  // namespace qim::vpntestclient

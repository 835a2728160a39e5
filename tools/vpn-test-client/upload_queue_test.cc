#include "tools/vpn-test-client/upload_queue.h"

#include <gtest/gtest.h>

namespace qim::vpntestclient {
namespace {

using namespace std::chrono_literals;
using client::Packet;

Packet packet(std::uint8_t tag, std::size_t size = 10) { return Packet(size, tag); }

TEST(UploadQueue, PacketsOlderThanTheAgeAreDroppedAndCounted) {
  UploadQueue q(1 << 20, 500ms);
  const auto t0 = UploadQueue::Clock::now();
  ASSERT_TRUE(q.push(packet(1), t0));
  ASSERT_TRUE(q.push(packet(2), t0 + 100ms));
  ASSERT_TRUE(q.push(packet(3), t0 + 400ms));
  // At 550 ms the first packet waited past 500 ms; the others, in order, did not.
  EXPECT_EQ(q.take(1 << 20, t0 + 550ms), (std::vector<Packet>{packet(2), packet(3)}));
  EXPECT_EQ(q.expired(), 1u);
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.bytes(), 0u);
  ASSERT_TRUE(q.push(packet(4), t0 + 600ms));
  EXPECT_TRUE(q.take(1 << 20, t0 + 1101ms).empty());
  EXPECT_EQ(q.expired(), 2u);
}

TEST(UploadQueue, AFullQueueDropsUntilStalePacketsLeave) {
  UploadQueue q(20, 500ms);
  const auto t0 = UploadQueue::Clock::now();
  ASSERT_TRUE(q.push(packet(1), t0));
  ASSERT_TRUE(q.push(packet(2), t0 + 10ms));
  EXPECT_FALSE(q.push(packet(3), t0 + 20ms));
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.expired(), 0u);
  // Once the first is stale it gives up its bytes to a fresh packet.
  EXPECT_TRUE(q.push(packet(4), t0 + 501ms));
  EXPECT_EQ(q.expired(), 1u);
  // A batch takes what fits its limit (each packet with 4 framing bytes).
  EXPECT_EQ(q.take(14, t0 + 502ms), std::vector<Packet>{packet(2)});
  EXPECT_EQ(q.take(14, t0 + 502ms), std::vector<Packet>{packet(4)});
}

// One upload in flight over a 600 ms round trip takes a batch (here one
// packet) each time it is answered: what waits for the answer does not
// age, but nothing waits past the wait.
TEST(UploadQueue, UploadsOverASlowPathLoseNothingToTheAgeUntilTheWait) {
  UploadQueue q(1 << 20);
  const auto t0 = UploadQueue::Clock::now();
  for (std::uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(q.push(packet(i), t0));
  std::vector<Packet> got;
  for (int i = 1; i <= 10; ++i) {
    for (Packet& p : q.take(14, t0 + i * 600ms)) got.push_back(std::move(p));
  }
  // Six round trips fit the 4 s wait; the rest waited longer.
  ASSERT_EQ(got.size(), 6u);
  for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(got[i], packet(i));
  EXPECT_EQ(q.expired(), 4u);
  EXPECT_EQ(q.dropped(), 4u);
}

}  // namespace
}  // namespace qim::vpntestclient

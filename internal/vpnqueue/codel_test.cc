#include "internal/vpnqueue/codel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/vpnqueue/flow_queue.h"

namespace qim::vpnqueue {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A sender and a receiver on a simulated clock, 1 ms a step.
struct Load {
  std::string name;
  ms arrivalEvery;       // one item of `itemBytes` each time
  ms pollEvery;          // the receiver comes back this often...
  ms pollPhase;          // ...first at this offset
  std::size_t takePerPoll;  // 0: everything queued
  ms runFor;
  std::size_t itemBytes = 1000;
  std::size_t maxBytes = 0;
  // What the run must show.
  std::uint64_t maxStanding = 0;  // standing drops at most
  bool standingExpected = false;  // some standing drops expected
  ms sojournP90Below = ms::max();  // of items taken after the first 10 s
};

struct Outcome {
  std::uint64_t standing, stalled, full, delivered;
  ms sojournP90;
  std::size_t maxQueuedBytes;
};

Outcome simulate(const Load& l) {
  DropCounters drops;
  CoDelParams p;
  p.maxBytes = l.maxBytes;
  CoDelQueue<int> q(p, &drops);
  const Clock::time_point start{};
  std::vector<ms> late;
  Outcome o{};
  for (ms t{0}; t < l.runFor; t += 1ms) {
    const Clock::time_point now = start + t;
    if (t.count() % l.arrivalEvery.count() == 0) q.push(0, l.itemBytes, now);
    o.maxQueuedBytes = std::max(o.maxQueuedBytes, q.bytes());
    if (l.pollEvery.count() > 0 && t >= l.pollPhase &&
        (t - l.pollPhase).count() % l.pollEvery.count() == 0) {
      for (std::size_t n = 0; l.takePerPoll == 0 || n < l.takePerPoll; ++n) {
        auto item = q.popItem(now);
        if (!item) break;
        ++o.delivered;
        if (t >= 10s) late.push_back(std::chrono::duration_cast<ms>(now - item->at));
      }
    }
  }
  std::sort(late.begin(), late.end());
  o.sojournP90 = late.empty() ? ms{0} : late[late.size() * 9 / 10];
  o.standing = drops.standing;
  o.stalled = drops.stalled;
  o.full = drops.full;
  return o;
}

class CoDelLoad : public ::testing::TestWithParam<Load> {};

TEST_P(CoDelLoad, DropsOnlyWhileTheQueueStands) {
  const Load& l = GetParam();
  const Outcome o = simulate(l);
  if (l.standingExpected) {
    EXPECT_GT(o.standing, 0u);
  } else {
    EXPECT_LE(o.standing, l.maxStanding);
  }
  if (l.sojournP90Below != ms::max()) {
    EXPECT_LT(o.sojournP90, l.sojournP90Below) << "delivered " << o.delivered;
  }
  if (l.maxBytes > 0) {
    EXPECT_LE(o.maxQueuedBytes, l.maxBytes);
  }
  if (l.pollEvery.count() > 0) {
    EXPECT_EQ(o.stalled, 0u) << "a receiver that takes is not stalled";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loads, CoDelLoad,
    ::testing::Values(
        // A long-poll receiver on a 600 ms path takes everything at each
        // poll: each item waited up to 600 ms, far over the target, yet the
        // queue drains every time and nothing is dropped.
        Load{.name = "LongPoll600msOneBatchPerPoll",
             .arrivalEvery = 600ms, .pollEvery = 600ms, .pollPhase = 590ms, .takePerPoll = 0,
             .runFor = 60s},
        Load{.name = "LongPoll600msTwoBatchesPerPoll",
             .arrivalEvery = 300ms, .pollEvery = 600ms, .pollPhase = 599ms, .takePerPoll = 0,
             .runFor = 60s},
        // The same receiver taking one batch per poll, as many as arrive.
        Load{.name = "LongPoll600msOneAtATimeKeepingUp",
             .arrivalEvery = 600ms, .pollEvery = 600ms, .pollPhase = 300ms, .takePerPoll = 1,
             .runFor = 60s},
        // A receiver that keeps up takes each item at once.
        Load{.name = "FastReceiverKeepingUp",
             .arrivalEvery = 2ms, .pollEvery = 1ms, .pollPhase = 0ms, .takePerPoll = 0,
             .runFor = 20s, .sojournP90Below = 2ms},
        // A receiver taking half of what arrives: the queue stands, CoDel
        // drops, and what leaves stays near the target rather than growing
        // to the stalled bound.
        Load{.name = "ReceiverTakesHalfOfWhatArrives",
             .arrivalEvery = 5ms, .pollEvery = 10ms, .pollPhase = 0ms, .takePerPoll = 1,
             .runFor = 60s, .standingExpected = true,
             .sojournP90Below = codelStandingMaxSojourn + 20ms},
        Load{.name = "SlowPollerTakesLessThanArrives",
             .arrivalEvery = 100ms, .pollEvery = 600ms, .pollPhase = 0ms, .takePerPoll = 4,
             .runFor = 120s, .standingExpected = true,
             .sojournP90Below = codelStandingMaxSojourn + 600ms + 150ms},
        // A receiver that stopped: held by bytes, and nothing waits past
        // the stalled bound.
        Load{.name = "StalledReceiverBoundedByBytes",
             .arrivalEvery = 1ms, .pollEvery = 0ms, .pollPhase = 0ms, .takePerPoll = 0,
             .runFor = 10s, .itemBytes = 1500, .maxBytes = 1 << 20}),
    [](const auto& info) { return info.param.name; });

TEST(CoDelQueue, StalledReceiverDropsItsOldestPastTheWaitAndIsCountedStalled) {
  DropCounters drops;
  CoDelQueue<int> q({.maxBytes = 10 * 100}, &drops);
  const Clock::time_point t0{};
  for (int i = 0; i < 20; ++i) q.push(i, 100, t0 + i * 1ms);
  EXPECT_EQ(q.size(), 10u) << "bounded by bytes";
  EXPECT_EQ(drops.full, 10u);
  // Past the wait, the oldest give way to what comes.
  q.push(99, 100, t0 + stalledReceiverMaxWait + 5ms);
  EXPECT_EQ(drops.stalled, 5u) << "those queued more than the wait ago";
  EXPECT_EQ(q.size(), 6u);
  EXPECT_EQ(q.front().value, 5);
  EXPECT_EQ(drops.standing, 0u);
}

TEST(CoDelQueue, KeepsOrderAndStopsDroppingOnceAnItemLeavesBelowTarget) {
  DropCounters drops;
  CoDelQueue<int> q({}, &drops);
  Clock::time_point t{};
  // A standing queue: 100 items, taken one per 10 ms while one per 5 ms arrives.
  int next = 0;
  std::vector<int> got;
  for (int step = 0; step < 1000; ++step) {
    q.push(next++, 1, t);
    if (step % 2 == 0) {
      if (auto v = q.pop(t)) got.push_back(*v);
    }
    t += 5ms;
  }
  ASSERT_GT(drops.standing, 0u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "one queue never reorders";
  // The sender pauses: the queue drains, and a receiver that keeps up
  // from then on loses nothing.
  while (!q.empty()) {
    t += 1ms;
    (void)q.pop(t);
  }
  const std::uint64_t settled = drops.standing;
  for (int i = 0; i < 50; ++i) {
    q.push(next++, 1, t);
    t += 1ms;
    ASSERT_TRUE(q.pop(t));
  }
  EXPECT_EQ(drops.standing, settled) << "a queue that keeps up drops nothing";
}

// A packet of flow `f` of `bytes` bytes: the flow is the test's own number.
struct Sent {
  int flow;
  int seq;
};

TEST(FlowQueue, SparseFlowBesideABulkOneLeavesFirstAndNoFlowIsReordered) {
  DropCounters drops;
  FlowQueue<Sent> q({.maxItems = 4096}, &drops);
  Clock::time_point t{};
  // A bulk flow queues 1000 packets of 1400 bytes and is being served.
  for (int i = 0; i < 1000; ++i) q.push(1, {1, i}, 1400, t);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q.pop(t)->flow, 1);
  // A ping arrives behind them: it leaves next.
  q.push(2, {2, 0}, 84, t);
  EXPECT_EQ(q.pop(t)->flow, 2);

  // Four bulk flows keep 3 packets each coming while 2 leave per arrival,
  // and a sparse flow sends now and then: each sparse packet leaves within
  // the next two sends, and each flow's order is kept.
  FlowQueue<Sent> m({.maxItems = 100000}, &drops);
  int seq[6] = {};
  int last[6] = {-1, -1, -1, -1, -1, -1};
  int sparseSent = 0, sparseWaitedMost = 0, sinceSparse = -1;
  for (int round = 0; round < 400; ++round) {
    for (int f = 1; f <= 4; ++f) {
      for (int k = 0; k < 3; ++k) m.push(f, {f, seq[f]++}, 1400, t);
    }
    if (round % 20 == 10) {
      m.push(5, {5, seq[5]++}, 84, t);
      ++sparseSent;
      sinceSparse = 0;
    }
    for (int k = 0; k < 8; ++k) {
      auto s = m.pop(t);
      ASSERT_TRUE(s);
      EXPECT_GT(s->seq, last[s->flow]) << "flow " << s->flow << " reordered";
      last[s->flow] = s->seq;
      if (sinceSparse >= 0) {
        ++sinceSparse;
        if (s->flow == 5) {
          sparseWaitedMost = std::max(sparseWaitedMost, sinceSparse);
          sinceSparse = -1;
        }
      }
    }
    t += 1ms;
  }
  EXPECT_EQ(last[5], sparseSent - 1) << "every sparse packet left";
  EXPECT_LE(sparseWaitedMost, 1) << "a sparse packet goes before the bulk ones";
  EXPECT_EQ(drops.full, 0u);
}

TEST(FlowQueue, AtTheLimitTheFattestFlowGivesWay) {
  DropCounters drops;
  FlowQueue<Sent> q({.maxItems = 10}, &drops);
  const Clock::time_point t{};
  for (int i = 0; i < 9; ++i) q.push(1, {1, i}, 1000, t);
  q.push(2, {2, 0}, 100, t);
  q.push(2, {2, 1}, 100, t);  // at the limit: the bulk flow's head goes
  EXPECT_EQ(q.size(), 10u);
  EXPECT_EQ(drops.full, 1u);
  int sparse = 0;
  std::vector<int> bulk;
  while (auto s = q.pop(t)) {
    if (s->flow == 2) ++sparse;
    if (s->flow == 1) bulk.push_back(s->seq);
  }
  EXPECT_EQ(sparse, 2);
  EXPECT_EQ(bulk.front(), 1) << "the oldest of the fattest flow gave way";
}

// A bound its owner keeps over several queues: each call drops the head of
// the flow holding the most, counted Full by the weight of what it drops;
// clear forgets everything uncounted.
TEST(FlowQueue, OwnersBoundDropsTheFattestFlowsOldestByItsWeight) {
  DropCounters drops;
  FlowQueue<std::vector<int>> q(
      {}, &drops, +[](const std::vector<int>& v) { return static_cast<std::uint64_t>(v.size()); });
  const Clock::time_point t{};
  q.push(1, {10, 11, 12}, 3000, t);  // bulk: three packets, then one
  q.push(1, {13}, 1000, t);
  q.push(2, {20}, 84, t);  // a ping
  ASSERT_TRUE(q.dropFattestFront());
  EXPECT_EQ(drops.full, 3u) << "the dropped item's three packets";
  ASSERT_TRUE(q.dropFattestFront());
  EXPECT_EQ(drops.full, 4u);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.bytes(), 84u);
  EXPECT_EQ(q.pop(t), (std::vector<int>{20})) << "the flow holding little kept it";
  EXPECT_FALSE(q.dropFattestFront()) << "nothing left to drop";

  q.push(1, {14}, 1000, t);
  q.push(3, {30}, 84, t);
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_EQ(q.flowCount(), 0u);
  EXPECT_EQ(drops.total(), 4u) << "clearing drops nothing it counts";
  q.push(3, {31}, 84, t);
  EXPECT_EQ(q.pop(t), (std::vector<int>{31})) << "usable after a clear";
}

TEST(FlowQueue, StalledReceiverIsHeldByBytes) {
  DropCounters drops;
  FlowQueue<Sent> q({.maxBytes = 64 * 1500}, &drops);
  Clock::time_point t{};
  for (int i = 0; i < 10000; ++i) {
    q.push(static_cast<std::uint64_t>(i % 8), {i % 8, i}, 1500, t);
    t += 1ms;
    ASSERT_LE(q.bytes(), 64u * 1500);
  }
  EXPECT_GT(drops.full + drops.stalled, 0u);
  EXPECT_EQ(drops.standing, 0u) << "nobody took: nothing stood for CoDel";
}

// A receiver that stopped, and a packet of a fresh flow at every push: each
// push past the limit empties another flow; those are forgotten, not kept
// for a pop that never comes, and a receiver back at last finds only what
// is queued, in order.
TEST(FlowQueue, StalledReceiverUnderAFloodOfFlowsHoldsNoEmptyFlows) {
  DropCounters drops;
  FlowQueue<Sent> q({.maxItems = 16}, &drops);
  Clock::time_point t{};
  for (int i = 0; i < 20000; ++i) {
    q.push(static_cast<std::uint64_t>(i), {i, i}, 100, t);
    ASSERT_LE(q.size(), 16u);
    ASSERT_LE(q.flowCount(), 2 * 16u + 64 + 1) << "after push " << i;
  }
  EXPECT_EQ(drops.full, 20000u - 16);
  // A bulk flow in the flood keeps its order and its place in the round.
  for (int i = 0; i < 8; ++i) q.push(1000000, {1000000, i}, 100, t);
  int taken = 0, lastBulk = -1;
  while (auto s = q.pop(t)) {
    ++taken;
    if (s->flow == 1000000) {
      EXPECT_GT(s->seq, lastBulk);
      lastBulk = s->seq;
    }
  }
  EXPECT_EQ(taken, 16);
  EXPECT_EQ(lastBulk, 7);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.flowCount(), 0u);
}

// IPv4 header (20 bytes) with the given protocol and flags, then 8 bytes.
std::vector<std::uint8_t> ipv4(std::uint8_t proto, std::uint16_t srcPort, bool fragment,
                               std::uint8_t lastAddr = 2) {
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x45;
  p[9] = proto;
  p[12] = 10, p[15] = 1;
  p[16] = 10, p[19] = lastAddr;
  if (fragment) p[6] = 0x20;
  p[20] = static_cast<std::uint8_t>(srcPort >> 8);
  p[21] = static_cast<std::uint8_t>(srcPort);
  p[23] = 53;
  return p;
}

TEST(PacketFlow, AddressesProtocolAndPortsAndFragmentsByAddressesAlone) {
  EXPECT_EQ(packetFlow(ipv4(17, 1000, false)), packetFlow(ipv4(17, 1000, false)));
  EXPECT_NE(packetFlow(ipv4(17, 1000, false)), packetFlow(ipv4(17, 1001, false)));
  EXPECT_NE(packetFlow(ipv4(17, 1000, false)), packetFlow(ipv4(6, 1000, false)));
  EXPECT_NE(packetFlow(ipv4(17, 1000, false)), packetFlow(ipv4(17, 1000, false, 3)));
  EXPECT_EQ(packetFlow(ipv4(17, 1000, true)), packetFlow(ipv4(17, 2000, true)))
      << "fragments share their datagram's addresses and protocol";
  EXPECT_EQ(packetFlow(ipv4(1, 1, false)), packetFlow(ipv4(1, 2, false))) << "ICMP has no ports";
  EXPECT_EQ(packetFlow(std::vector<std::uint8_t>{1, 2, 3}), 0u);
}

}  // namespace
}  // namespace qim::vpnqueue

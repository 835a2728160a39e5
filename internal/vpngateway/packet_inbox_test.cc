#include "internal/vpnflow/packet_inbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "internal/client/packet_batch.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/sanitizer_test_util.h"
#include "internal/vpnflow/packet_test_util.h"
#include "internal/vpngateway/fabric_session_delivery.h"
#include "internal/vpngateway/fabric_vpn_packet.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using mesh::VPNPacketDirectionClientToGateway;
using mesh::VPNPacketDirectionGatewayToClient;

const std::string kC2G(VPNPacketDirectionClientToGateway);
const std::string kG2C(VPNPacketDirectionGatewayToClient);

Packet ack() { return ipv4({.proto = 6, .payload = tcpSegment(0x10)}); }
Packet udp(std::uint8_t tag) {
  Packet p = ipv4({.proto = 17, .payload = udpDatagram(4)});
  p.back() = tag;
  return p;
}

// Cancels on every way out of a test, a failed assertion's too, so its
// threads end before they are joined.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

std::vector<Packet> receive(FabricPacketInbox& inbox, std::string_view id, std::string_view dir,
                            std::chrono::nanoseconds timeout = 20ms) {
  auto got = inbox.Receive(Context::background(), id, dir, timeout);
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : std::vector<Packet>{};
}

// The system's capacities without the discipline, for tests that are not
// about sojourn: on a slow machine the time a test takes is no queue standing.
FabricPacketInboxOptions ageless(std::int64_t capacity) {
  return {.Capacity = capacity, .Queue = vpnqueue::limitsOnly};
}

TEST(PacketInbox, FullNormalQueueDropsButPriorityStillAccepts) {
  auto inbox = NewFabricPacketInbox(ageless(4096));
  for (int i = 0; i < 4096; ++i)
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kG2C, std::vector<Packet>{{udp(1)}}));
  EXPECT_TRUE(inbox->DeliverLocalPacketBatch("v", kG2C, std::vector<Packet>{{udp(2)}}));
  EXPECT_EQ(inbox->Snapshot().Dropped, 1u);
  EXPECT_TRUE(inbox->DeliverLocalPacketBatch("v", kG2C, std::vector<Packet>{{ack()}}));
  auto s = inbox->Snapshot();
  EXPECT_EQ(s.Dropped, 1u);
  EXPECT_EQ(s.QueueDepths.at("v:gateway_to_client"), 4097);
  // The priority batch overtakes the 4096 normal ones.
  EXPECT_EQ(receive(*inbox, "v", kG2C), std::vector<Packet>{ack()});
}

TEST(PacketInbox, QueueCapacities) {
  struct Case {
    std::int64_t capacity;
    int normal, priority;
  };
  for (Case c : {Case{1, 1, 1}, Case{6, 6, 1}, Case{0, 1, 1}, Case{16, 16, 4}}) {
    auto inbox = NewFabricPacketInbox(c.capacity);
    for (int i = 0; i < c.normal + 3; ++i)
      (void)inbox->DeliverLocalPacketBatch("v", kG2C, std::vector<Packet>{{udp(1)}});
    for (int i = 0; i < c.priority + 2; ++i)
      (void)inbox->DeliverLocalPacketBatch("v", kG2C, std::vector<Packet>{{ack()}});
    auto s = inbox->Snapshot();
    EXPECT_EQ(s.Dropped, 5u) << "capacity " << c.capacity;
    EXPECT_EQ(s.QueueDepths.at("v:gateway_to_client"), c.normal + c.priority) << c.capacity;
  }
}

TEST(PacketInbox, OnlyDownstreamControlBatchesArePriority) {
  struct Case {
    std::string direction;
    Packet second;
    bool priority;  // the second batch overtakes the first
  };
  for (const Case& c : {Case{kG2C, ack(), true}, Case{kC2G, ack(), false},
                        Case{kG2C, udp(9), false}, Case{"Gateway_To_Client", ack(), false}}) {
    auto inbox = NewFabricPacketInbox(8);
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", c.direction, std::vector<Packet>{{udp(1)}}));
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", c.direction, std::vector<Packet>{{c.second}}));
    auto first = receive(*inbox, "v", c.direction);
    EXPECT_EQ(first, std::vector<Packet>{c.priority ? c.second : udp(1)}) << c.direction;
  }
}

TEST(PacketInbox, ReceiveTimeouts) {
  auto inbox = NewFabricPacketInbox(8);
  auto t0 = std::chrono::steady_clock::now();
  auto got = inbox->Receive(Context::background(), "v", kC2G, 50ms);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  // Zero and negative time-outs wait the 25 s default: only the context ends them here.
  for (auto timeout : {0ns, -1ns}) {
    t0 = std::chrono::steady_clock::now();
    auto [ctx, cancel] = with_timeout(Context::background(), 80ms);
    auto r = inbox->Receive(ctx, "v", kC2G, timeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context deadline exceeded");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 80ms);
  }
}

TEST(PacketInbox, NormalBatchWaitsTheGraceOnlyDownstream) {
  auto inbox = NewFabricPacketInbox(8);
  // The grace runs from the batch's arrival.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kG2C, std::vector<Packet>{{udp(1)}}));
  EXPECT_EQ(receive(*inbox, "v", kG2C, 1s), std::vector<Packet>{udp(1)});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2ms);

  // A grace that runs into the deadline still hands over the waiting batch.
  for (std::chrono::nanoseconds timeout : {1ns, 1000000ns, 2000000ns}) {
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kG2C, std::vector<Packet>{{udp(2)}}));
    EXPECT_EQ(receive(*inbox, "v", kG2C, timeout), std::vector<Packet>{udp(2)}) << timeout.count();
  }
}

TEST(PacketInbox, KeysAppearOnFirstDeliveryAndSnapshotWritesEveryField) {
  auto inbox = NewFabricPacketInbox(4096);
  EXPECT_EQ(
      json::marshal(inbox->Snapshot()).value(),
      R"({"schema_version":"qim.fabric_packet_inbox.v1","capacity":4096,"dropped":0,"queue_depths":{},"queue_count":0,"expired":0,"standing_drops":0,"stalled_drops":0,"full_drops":0})");
  // A receive alone leaves no key; one received from after a delivery stays.
  (void)inbox->Receive(Context::background(), "vpn-2", kC2G, 1ms);
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("vpn-1", kC2G, std::vector<Packet>{{udp(1)}}));
  EXPECT_EQ(receive(*inbox, "vpn-1", kC2G), std::vector<Packet>{udp(1)});
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("vpn-1", kG2C, std::vector<Packet>{{udp(1)}}));
  EXPECT_EQ(
      json::marshal(inbox->Snapshot()).value(),
      R"({"schema_version":"qim.fabric_packet_inbox.v1","capacity":4096,"dropped":0,"queue_depths":{"vpn-1:client_to_gateway":0,"vpn-1:gateway_to_client":1},"queue_count":2,"expired":0,"standing_drops":0,"stalled_drops":0,"full_drops":0})");
  EXPECT_EQ(
      json::marshal(FabricPacketInbox::Snapshot(nullptr)).value(),
      R"({"schema_version":"qim.fabric_packet_inbox.v1","capacity":0,"dropped":0,"queue_depths":{},"queue_count":0,"expired":0,"standing_drops":0,"stalled_drops":0,"full_drops":0})");
}

TEST(PacketInbox, DeliveriesAndTheirFailures) {
  auto inbox = NewFabricPacketInbox(8);
  const auto invalid = mesh::ErrForwardEnvelopeInvalid;
  const auto unavailable = mesh::ErrForwardRuntimeUnavailable;
  EXPECT_TRUE(
      is(inbox->DeliverLocalPacketBatch("", kC2G, std::vector<Packet>{{udp(1)}}).error(), invalid));
  EXPECT_TRUE(
      is(inbox->DeliverLocalPacketBatch("v", "", std::vector<Packet>{{udp(1)}}).error(), invalid));
  EXPECT_TRUE(is(inbox->Receive(Context::background(), "", kC2G, 1ms).error(), invalid));
  EXPECT_TRUE(
      is(FabricPacketInbox::DeliverLocalPacketBatch(nullptr, "v", kC2G, {}).error(), unavailable));
  EXPECT_TRUE(is(FabricPacketInbox::Receive(nullptr, Context::background(), "v", kC2G, 1ms).error(),
                 unavailable));
  EXPECT_TRUE(
      is(FabricPacketInbox::DeliverProductionEnvelope(nullptr, Context::background(), {}).error(),
         unavailable));

  // Empty batches and envelopes of other channels are accepted and not queued.
  EXPECT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{{}, {}}));
  mesh::ProductionEnvelope other{.ChannelClass = "control", .MessageType = "vpn.packet_batch"};
  EXPECT_TRUE(inbox->DeliverProductionEnvelope(Context::background(), other));
  other.ChannelClass = "vpn_packet";
  other.MessageType = "vpn.other";
  EXPECT_TRUE(inbox->DeliverProductionEnvelope(Context::background(), other));
  EXPECT_EQ(inbox->Snapshot().QueueDepths.count("v:client_to_gateway"), 0u);

  // A payload that does not decode is the decoder's error; nothing is queued.
  mesh::ProductionEnvelope broken{.ChannelClass = "vpn_packet", .MessageType = "vpn.packet_batch"};
  broken.Payload.bytes = "{\"schema_version\":1}";
  EXPECT_FALSE(inbox->DeliverProductionEnvelope(Context::background(), broken));

  // A decoded envelope keeps its direction and id; its empty packets are gone.
  auto env = mesh::NewProductionVPNPacketBatchEnvelope(
      {.VPNConnectionID = "v", .Direction = kC2G, .Packets = {udp(5), {}, udp(6)}});
  ASSERT_TRUE(env);
  EXPECT_TRUE(inbox->DeliverProductionEnvelope(Context::background(), *env));
  EXPECT_EQ(receive(*inbox, "v", kC2G), (std::vector<Packet>{udp(5), udp(6)}));
}

TEST(PacketInbox, EnqueuedBatchWithOnlyEmptyPacketsIsSkipped) {
  auto inbox = NewFabricPacketInbox(8);
  ASSERT_TRUE(inbox->enqueue({.VPNConnectionID = "v", .Direction = kC2G, .Packets = {{}, {}}}));
  ASSERT_TRUE(inbox->enqueue({.VPNConnectionID = "v", .Direction = kC2G, .Packets = {{}, udp(3)}}));
  EXPECT_EQ(receive(*inbox, "v", kC2G), std::vector<Packet>{udp(3)});
}

TEST(PacketInbox, ReceivedPacketsAreTheReceiversOwn) {
  auto inbox = NewFabricPacketInbox(8);
  std::vector<Packet> sent{udp(1)};
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, sent));
  sent[0][0] = 0;
  auto got = receive(*inbox, "v", kC2G);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], udp(1));
}

TEST(PacketInbox, EightReceiversGetEachBatchOnce) {
  auto inbox = NewFabricPacketInbox(4096);
  constexpr int kBatches = 2000;
  std::mutex mu;
  std::multiset<int> seen;
  std::vector<std::jthread> receivers;
  std::atomic<int> received{0};
  for (int r = 0; r < 8; ++r) {
    receivers.emplace_back([&] {
      while (received.load() < kBatches) {
        auto got = inbox->Receive(Context::background(), "v", kC2G, 20ms);
        ASSERT_TRUE(got);
        for (const Packet& p : *got) {
          std::lock_guard lk(mu);
          seen.insert(p[20] << 8 | p[21]);
        }
        if (!got->empty()) ++received;
      }
    });
  }
  for (int i = 0; i < kBatches; ++i) {
    Packet p = udp(0);
    p[20] = static_cast<std::uint8_t>(i >> 8);
    p[21] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{{p}}));
  }
  receivers.clear();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kBatches));
  for (int i = 0; i < kBatches; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
}

// Each batch is delivered while every receiver sleeps on the empty queue,
// with receive time-outs far beyond the test: a batch whose wake-up reached
// no receiver that takes it would sit there, and the wait for it fail.
TEST(PacketInbox, EachBatchWakesOneWaitingReceiver) {
  struct Case {
    const char* name;
    const std::string& direction;
  };
  for (const Case& c : {Case{"upstream", kC2G}, Case{"downstream, control batches too", kG2C}}) {
    SCOPED_TRACE(c.name);
    auto inbox = NewFabricPacketInbox(4096);
    auto [ctx, cancel] = with_cancel(Context::background());
    constexpr int kBatches = 100;
    std::atomic<int> received{0}, timedOut{0};
    std::vector<std::jthread> receivers;
    for (int r = 0; r < 8; ++r) {
      receivers.emplace_back([&] {
        for (;;) {
          auto got = inbox->Receive(ctx, "v", c.direction, 1h);
          if (!got) return;  // the test's end
          if (got->empty()) ++timedOut;
          received += static_cast<int>(got->size());
        }
      });
    }
    // Ends the receivers on every way out, a failed assertion's too.
    CancelOnExit stop{cancel};
    const auto bound = sanitizer::sanitizerScaled(10s);
    for (int i = 0; i < kBatches; ++i) {
      ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", c.direction,
                                                 std::vector<Packet>{i % 4 ? udp(1) : ack()}));
      const auto until = std::chrono::steady_clock::now() + bound;
      while (received.load() < i + 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "batch " << i << " not taken";
        std::this_thread::sleep_for(100us);
      }
    }
    cancel();
    receivers.clear();
    EXPECT_EQ(received.load(), kBatches);
    EXPECT_EQ(timedOut.load(), 0);
  }
}

TEST(PacketInbox, EightProducersEightReceiversOnSharedKeys) {
  auto inbox = NewFabricPacketInbox(4096);
  constexpr int kPerProducer = 300;
  std::atomic<int> received{0};
  std::vector<std::jthread> receivers;
  for (int r = 0; r < 8; ++r) {
    receivers.emplace_back([&, r] {
      const std::string dir = r % 2 ? kG2C : kC2G;
      while (received.load() < 8 * kPerProducer) {
        auto got = inbox->Receive(Context::background(), "v", dir, 5ms);
        ASSERT_TRUE(got);
        if (!got->empty()) ++received;
        if (r == 0) (void)inbox->Snapshot();
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 8; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          const std::string dir = (p + i) % 2 ? kG2C : kC2G;
          ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", dir,
                                                     std::vector<Packet>{i % 3 ? udp(1) : ack()}));
        }
      });
    }
  }
  receivers.clear();
  EXPECT_EQ(received.load(), 8 * kPerProducer);
  EXPECT_EQ(inbox->Snapshot().Dropped, 0u);
}

// A clock the test moves; read by the inbox from any thread.
struct FakeClock {
  std::atomic<std::int64_t> ns{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load()));
    };
  }
};

TEST(PacketInbox, IdleKeysAreReclaimedWithTheirBatches) {
  FakeClock clock;
  // No age bound: the batches here outlive it on the test's clock.
  auto inbox = NewFabricPacketInbox(
      {.Capacity = 8, .Queue = vpnqueue::limitsOnly, .Now = clock.fn()});
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("old", kC2G, std::vector<Packet>{{udp(1)}}));
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("old", kC2G, std::vector<Packet>{{udp(2)}}));
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("kept", kC2G, std::vector<Packet>{{udp(9)}}));
  clock.advance(5min);
  EXPECT_EQ(receive(*inbox, "kept", kC2G), std::vector<Packet>{udp(9)});  // fresh again
  clock.advance(5min);
  // Creating another key sweeps: "old" was created 10 minutes ago and never received from.
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("new", kC2G, std::vector<Packet>{{udp(3)}}));
  auto s = inbox->Snapshot();
  EXPECT_EQ(s.QueueDepths.count("old:client_to_gateway"), 0u);
  EXPECT_EQ(s.QueueDepths.count("kept:client_to_gateway"), 1u);
  EXPECT_EQ(s.Dropped, 2u);
  EXPECT_EQ(s.QueueCount, 2);

  // A key with a waiting receiver stays, however old.
  std::jthread waiter([&] { (void)inbox->Receive(Context::background(), "waiting", kC2G, 300ms); });
  std::this_thread::sleep_for(50ms);
  clock.advance(20min);
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("newer", kC2G, std::vector<Packet>{{udp(4)}}));
  s = inbox->Snapshot();
  EXPECT_EQ(s.QueueDepths.count("waiting:client_to_gateway"), 1u);
  EXPECT_EQ(s.QueueDepths.count("kept:client_to_gateway"), 0u);
  EXPECT_EQ(s.QueueDepths.count("new:client_to_gateway"), 0u);
  EXPECT_EQ(s.Dropped, 3u);
}

TEST(PacketInbox, ArrivalWatchesSeeTheirKeyOnlyAndKeepIt) {
  FakeClock clock;
  auto inbox = NewFabricPacketInbox({.Capacity = 8, .Now = clock.fn()});
  std::atomic<int> seen{0};
  {
    auto watch = FabricPacketInbox::WatchArrivals(inbox.get(), "vpn-1", kC2G, [&] { ++seen; });
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("vpn-1", kC2G, std::vector<Packet>{{udp(1)}}));
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("vpn-1", kG2C, std::vector<Packet>{{udp(2)}}));
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("vpn-2", kC2G, std::vector<Packet>{{udp(3)}}));
    // An empty batch queues nothing and is not an arrival.
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("vpn-1", kC2G, std::vector<Packet>{{}}));
    EXPECT_EQ(seen.load(), 1);
    // A watched key is not reclaimed, however old.
    clock.advance(20min);
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("vpn-3", kC2G, std::vector<Packet>{{udp(4)}}));
    EXPECT_EQ(inbox->Snapshot().QueueDepths.count("vpn-1:client_to_gateway"), 1u);
    EXPECT_EQ(inbox->Snapshot().QueueDepths.count("vpn-2:client_to_gateway"), 0u);
  }
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("vpn-1", kC2G, std::vector<Packet>{{udp(5)}}));
  EXPECT_EQ(seen.load(), 1);
  // Inert watches: no inbox, no id.
  auto none = FabricPacketInbox::WatchArrivals(nullptr, "vpn-1", kC2G, [&] { ++seen; });
  auto blank = FabricPacketInbox::WatchArrivals(inbox.get(), "", kC2G, [&] { ++seen; });
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("vpn-1", kC2G, std::vector<Packet>{{udp(6)}}));
  EXPECT_EQ(seen.load(), 1);
}

TEST(PacketInbox, KeyLimitEvictsLeastRecentlyUsedElseRefuses) {
  FakeClock clock;
  // No age bound: the batches here outlive it on the test's clock.
  auto inbox = NewFabricPacketInbox(
      {.Capacity = 8, .MaxKeys = 3, .Queue = vpnqueue::limitsOnly, .Now = clock.fn()});
  for (std::string id : {"a", "b", "c"}) {
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch(id, kC2G, std::vector<Packet>{{udp(1)}}));
    clock.advance(1s);
  }
  (void)receive(*inbox, "a", kC2G, 1ms);  // "a" used last now; "b" is the oldest
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("d", kC2G, std::vector<Packet>{{udp(1)}}));
  auto s = inbox->Snapshot();
  EXPECT_EQ(s.QueueCount, 3);
  EXPECT_EQ(s.QueueDepths.count("b:client_to_gateway"), 0u);
  EXPECT_EQ(s.Dropped, 1u);

  // Every key has a waiting receiver: a new key is refused.
  std::vector<std::jthread> waiters;
  for (std::string id : {"a", "c", "d"}) {
    waiters.emplace_back([&, id] {
      auto [ctx, cancel] = with_timeout(Context::background(), 500ms);
      while (!ctx.done()) (void)inbox->Receive(ctx, id, kC2G, 1s);
    });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(inbox->DeliverLocalPacketBatch("e", kC2G, std::vector<Packet>{{udp(1)}}));
  EXPECT_EQ(inbox->Snapshot().Dropped, 2u);
  auto refused = inbox->Receive(Context::background(), "e", kC2G, 1ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), mesh::ErrForwardRuntimeUnavailable));
  EXPECT_EQ(refused.error().message(),
            "production mesh forwarding runtime is unavailable for this route or stage: packet "
            "inbox key limit reached");
}

TEST(PacketInbox, QueuedBytesAreBounded) {
  auto inbox = NewFabricPacketInbox({.Capacity = 64, .MaxQueuedBytes = 3000});
  const Packet big(1000, 0x45);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{{big}}));
  auto s = inbox->Snapshot();
  EXPECT_EQ(s.QueueDepths.at("v:client_to_gateway"), 3);
  EXPECT_EQ(s.Dropped, 1u);
  // Receiving frees room again.
  (void)receive(*inbox, "v", kC2G);
  EXPECT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{{big}}));
  EXPECT_EQ(inbox->Snapshot().Dropped, 1u);
}

// A packet of `size` bytes carrying `tag` in its last two bytes.
Packet tagged(std::size_t size, int tag) {
  Packet p(size, 0x45);
  p[size - 2] = static_cast<std::uint8_t>(tag >> 8);
  p[size - 1] = static_cast<std::uint8_t>(tag);
  return p;
}
int tagOf(const Packet& p) { return p[p.size() - 2] << 8 | p[p.size() - 1]; }

TEST(PacketInbox, EachKeyHoldsAtMostItsShareOfTheBytes) {
  FabricPacketInboxOptions options = ageless(64);
  options.MaxKeyQueuedBytes = 3000;
  auto inbox = NewFabricPacketInbox(options);
  const Packet big(1000, 0x45);
  for (std::string id : {"a", "b"}) {
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(inbox->DeliverLocalPacketBatch(id, kC2G, std::vector<Packet>{{big}}));
  }
  auto s = inbox->Snapshot();
  EXPECT_EQ(s.QueueDepths.at("a:client_to_gateway"), 3);
  EXPECT_EQ(s.QueueDepths.at("b:client_to_gateway"), 3);
  EXPECT_EQ(s.Dropped, 2u);
  // Joining the waiting tail counts too.
  ASSERT_TRUE(inbox->enqueueCoalesced(
      {.VPNConnectionID = "a", .Direction = kC2G, .Packets = {udp(1)}}, 8, 1 << 20));
  EXPECT_EQ(inbox->Snapshot().Dropped, 3u);
  // Receiving frees the key's room again.
  EXPECT_EQ(receive(*inbox, "a", kC2G), std::vector<Packet>{big});
  EXPECT_TRUE(inbox->DeliverLocalPacketBatch("a", kC2G, std::vector<Packet>{{big}}));
  EXPECT_EQ(inbox->Snapshot().QueueDepths.at("a:client_to_gateway"), 3);
  EXPECT_EQ(inbox->Snapshot().Dropped, 3u);

  // The system's share: 64 uploads of 256 KiB, a sixteenth of the budget.
  auto system = NewFabricPacketInbox(ageless(4096));
  const Packet upload(256 << 10, 0x45);
  for (int i = 0; i < 65; ++i)
    ASSERT_TRUE(system->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{{upload}}));
  EXPECT_EQ(system->Snapshot().QueueDepths.at("v:client_to_gateway"), 64);
  EXPECT_EQ(system->Snapshot().Dropped, 1u);
  EXPECT_EQ(inboxMaxKeyQueuedBytes * 16, inboxMaxQueuedBytes);
}

// Ids nobody reads fill the byte budget; a connection that is being
// received from still gets every batch, and what gives way is the oldest
// batches of the unread keys.
TEST(PacketInbox, UnreadKeysGiveWayToAConnectionBeingReceived) {
  constexpr std::size_t kSize = 1000;
  const FabricPacketInboxOptions options{
      .Capacity = 4096, .MaxQueuedBytes = 64 * kSize, .MaxKeyQueuedBytes = 8 * kSize};
  // Unread ids, 9 batches each, one id after another: past each key's share,
  // and 32 of them four times the budget.
  auto fill = [&](FabricPacketInbox& inbox, std::string_view prefix, int batches) {
    for (int i = 0; i < batches; ++i) {
      ASSERT_TRUE(inbox.DeliverLocalPacketBatch(fmt::format("{}-{}", prefix, i / 9 % 32), kC2G,
                                                std::vector<Packet>{{Packet(kSize, 0x45)}}));
    }
  };
  auto depthSum = [](const FabricPacketInboxSnapshot& s) {
    std::int64_t n = 0;
    for (const auto& [key, depth] : s.QueueDepths) n += depth;
    return n;
  };

  {
    SCOPED_TRACE("between receives");
    auto inbox = NewFabricPacketInbox(options);
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("live", kC2G, std::vector<Packet>{{udp(1)}}));
    EXPECT_EQ(receive(*inbox, "live", kC2G), std::vector<Packet>{udp(1)});
    fill(*inbox, "h4-fill", 32 * 9);
    EXPECT_EQ(depthSum(inbox->Snapshot()), 64);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(
          inbox->DeliverLocalPacketBatch("live", kC2G, std::vector<Packet>{{tagged(kSize, i)}}));
    }
    // Unread ids arriving at the full budget drop themselves, not the live batches.
    fill(*inbox, "h4-late", 100);
    auto s = inbox->Snapshot();
    EXPECT_EQ(s.QueueDepths.at("live:client_to_gateway"), 5);
    EXPECT_LE(depthSum(s), 64);
    // The key unread longest gave way first; the last one filled kept all.
    EXPECT_EQ(s.QueueDepths.at("h4-fill-0:client_to_gateway"), 0);
    EXPECT_EQ(s.QueueDepths.at("h4-fill-7:client_to_gateway"), 8);
    EXPECT_EQ(s.Dropped, static_cast<std::uint64_t>(32 * 9 + 5 + 100 - depthSum(s)));
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(receive(*inbox, "live", kC2G), std::vector<Packet>{tagged(kSize, i)});
  }
  {
    SCOPED_TRACE("receiver waiting");
    auto inbox = NewFabricPacketInbox(options);
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("live", kC2G, std::vector<Packet>{{udp(1)}}));
    EXPECT_EQ(receive(*inbox, "live", kC2G), std::vector<Packet>{udp(1)});
    fill(*inbox, "h4-fill", 32 * 9);
    auto [ctx, cancel] = with_cancel(Context::background());
    constexpr int kLive = 300;
    std::atomic<int> next{0};
    std::atomic<bool> outOfOrder{false};
    std::jthread receiver([&, ctx = ctx] {
      while (next.load() < kLive) {
        auto got = inbox->Receive(ctx, "live", kC2G, 1h);
        if (!got) return;
        for (const Packet& p : *got) {
          if (tagOf(p) != next.load()) outOfOrder = true;
          ++next;
        }
      }
    });
    CancelOnExit stop{cancel};
    // The receiver keeps within a few batches, well inside the key's own share.
    const auto until = std::chrono::steady_clock::now() + sanitizer::sanitizerScaled(10s);
    auto caughtUp = [&](int upTo) {
      while (next.load() < upTo && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100us);
    };
    for (int i = 0; i < kLive; ++i) {
      caughtUp(i - 4);
      ASSERT_TRUE(
          inbox->DeliverLocalPacketBatch("live", kC2G, std::vector<Packet>{{tagged(kSize, i)}}));
      fill(*inbox, fmt::format("h4-more-{}", i), 3);
    }
    caughtUp(kLive);
    EXPECT_EQ(next.load(), kLive);
    EXPECT_FALSE(outOfOrder.load());
    EXPECT_LE(depthSum(inbox->Snapshot()), 64);
  }
}

TEST(PacketInbox, IdleKeysAreReclaimedOnATimer) {
  auto inbox =
      NewFabricPacketInbox({.Capacity = 8, .IdleKeyTimeout = 50ms, .ReclaimInterval = 5ms});
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("idle", kC2G, std::vector<Packet>{{udp(1)}}));
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("idle", kC2G, std::vector<Packet>{{udp(2)}}));
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("emptied", kC2G, std::vector<Packet>{{udp(3)}}));
  EXPECT_EQ(receive(*inbox, "emptied", kC2G), std::vector<Packet>{udp(3)});
  // A key waited on stays, however long.
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("waited", kC2G, std::vector<Packet>{{udp(4)}}));
  EXPECT_EQ(receive(*inbox, "waited", kC2G), std::vector<Packet>{udp(4)});
  auto [ctx, cancel] = with_cancel(Context::background());
  std::jthread waiter([&, ctx = ctx] { (void)inbox->Receive(ctx, "waited", kC2G, 1h); });
  CancelOnExit stop{cancel};
  // No other call touches the inbox meanwhile: only its own sweeps remove keys.
  const auto until = std::chrono::steady_clock::now() + sanitizer::sanitizerScaled(10s);
  while (inbox->Snapshot().QueueCount > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto s = inbox->Snapshot();
  EXPECT_EQ(s.QueueCount, 1);
  EXPECT_EQ(s.QueueDepths.count("waited:client_to_gateway"), 1u);
  EXPECT_EQ(s.Dropped, 2u);
}

// Download polls for ids nobody sends to, on several threads, beside a
// connection that is served: no key is left but the served one's.
TEST(PacketInbox, EmptyReceivesLeaveNoKeys) {
  // No age bound: every batch must arrive, however long the churn holds it.
  auto inbox = NewFabricPacketInbox(ageless(4096));
  constexpr int kLive = 500;
  std::atomic<int> received{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2500; ++i) {
          auto got = inbox->Receive(Context::background(), fmt::format("poll-{}-{}", t, i),
                                    i % 2 ? kG2C : kC2G, 1us);
          ASSERT_TRUE(got);
          EXPECT_TRUE(got->empty());
        }
      });
    }
    threads.emplace_back([&] {
      while (received.load() < kLive) {
        auto got = inbox->Receive(Context::background(), "live", kG2C, 5ms);
        ASSERT_TRUE(got);
        received += static_cast<int>(got->size());
      }
    });
    for (int i = 0; i < kLive; ++i) {
      ASSERT_TRUE(inbox->DeliverLocalPacketBatch("live", kG2C,
                                                 std::vector<Packet>{i % 4 ? udp(1) : ack()}));
    }
  }
  EXPECT_EQ(received.load(), kLive);
  auto s = inbox->Snapshot();
  EXPECT_EQ(s.QueueCount, 1);
  EXPECT_EQ(s.QueueDepths, (std::map<std::string, std::int64_t>{{"live:gateway_to_client", 0}}));
  EXPECT_EQ(s.Dropped, 0u);
}

TEST(PacketInbox, OverLongIDsAreRefused) {
  auto inbox = NewFabricPacketInbox(8);
  const std::string longest(mesh::maxVPNConnectionIDBytes, 'v'),
      over(mesh::maxVPNConnectionIDBytes + 1, 'v');
  struct Case {
    std::string id, direction;
    bool ok;
  };
  for (const Case& c : {Case{longest, kC2G, true}, Case{over, kC2G, false},
                        Case{"v", std::string(mesh::maxVPNConnectionIDBytes + 1, 'd'), false}}) {
    SCOPED_TRACE(c.id.size());
    const std::uint64_t dropped = inbox->Snapshot().Dropped;
    EXPECT_EQ(inbox->DeliverLocalPacketBatch(c.id, c.direction, std::vector<Packet>{{udp(1)}})
                  .has_value(),
              c.ok);
    ASSERT_TRUE(
        inbox->enqueue({.VPNConnectionID = c.id, .Direction = c.direction, .Packets = {udp(2)}}));
    EXPECT_EQ(inbox->Snapshot().Dropped, dropped + (c.ok ? 0 : 1));
    auto got = inbox->Receive(Context::background(), c.id, c.direction, 1ms);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, std::vector<Packet>{udp(1)});
    } else {
      EXPECT_TRUE(is(got.error(), mesh::ErrForwardEnvelopeInvalid));
    }
    int seen = 0;
    auto watch = FabricPacketInbox::WatchArrivals(inbox.get(), c.id, c.direction, [&] { ++seen; });
    (void)inbox->enqueue({.VPNConnectionID = c.id, .Direction = c.direction, .Packets = {udp(3)}});
    EXPECT_EQ(seen, c.ok ? 1 : 0);
  }
  EXPECT_EQ(inbox->Snapshot().QueueCount, 1);
}

// The most keys of the longest ids, each escaped at six times its length:
// the report stays far under the control plane's 1 MiB, the served key is
// listed, and every key is still counted.
TEST(PacketInbox, ReportStaysSmallWhateverIDsArrive) {
  auto inbox = NewFabricPacketInbox(4096);
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("live", kG2C, std::vector<Packet>{{udp(1)}}));
  EXPECT_EQ(receive(*inbox, "live", kG2C), std::vector<Packet>{udp(1)});
  for (int i = 1; i < 16384; ++i) {
    std::string id = fmt::format("{:06}", i);
    id.insert(0, mesh::maxVPNConnectionIDBytes - id.size(), '<');
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch(id, kC2G, std::vector<Packet>{{udp(1)}}));
  }
  const FabricPacketInboxSnapshot s = inbox->Snapshot();
  EXPECT_EQ(s.QueueCount, 16384);
  EXPECT_EQ(s.QueueDepths.count("live:gateway_to_client"), 1u);
  EXPECT_GT(s.QueueDepths.size(), 50u);
  const std::string text = json::marshal(s).value();
  EXPECT_LE(text.size(), inboxReportQueueDepthsBytes + 200);
  EXPECT_LT(2 * text.size(), std::size_t{1} << 20) << "the heartbeat carries it twice";
}

// Pieces of one batch arriving one after another leave as one batch while
// they wait together and fit the limits; order and the priority split hold.
// A receiver that stopped taking: its batches queued more than the
// stalled bound ago leave at the next delivery, counted as stalled.
TEST(PacketInbox, BatchesOfAStalledReceiverGoPastTheWaitAndAreCountedStalled) {
  FakeClock clock;
  auto inbox = NewFabricPacketInbox({.Capacity = 8, .Now = clock.fn()});
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{{udp(1)}}));
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kG2C, std::vector<Packet>{{ack()}}));
  clock.advance(vpnqueue::stalledReceiverMaxWait - 500ms);
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{{udp(2)}}));
  clock.advance(501ms);
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{{udp(3)}}));
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kG2C, std::vector<Packet>{{ack()}}));
  // The first batches of both lanes waited past the bound; the later ones did not.
  auto s = inbox->Snapshot();
  EXPECT_EQ(s.StalledDrops, 2u);
  EXPECT_EQ(s.Expired, 2u);
  EXPECT_EQ(s.Dropped, 2u);
  EXPECT_EQ(s.StandingDrops, 0u);
  EXPECT_EQ(receive(*inbox, "v", kC2G), std::vector<Packet>{udp(2)});
  EXPECT_EQ(receive(*inbox, "v", kC2G), std::vector<Packet>{udp(3)});
  EXPECT_EQ(receive(*inbox, "v", kG2C), std::vector<Packet>{ack()});
  EXPECT_EQ(inbox->Snapshot().Dropped, 2u) << "what waited less is delivered";
}

TEST(PacketInbox, StalledBatchesFreeTheirPlacesForFreshOnes) {
  FakeClock clock;
  vpnqueue::CoDelParams queue;
  queue.maxWait = 1s;
  auto inbox = NewFabricPacketInbox({.Capacity = 2, .Queue = queue, .Now = clock.fn()});
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{{udp(1)}}));
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{{udp(2)}}));
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{{udp(9)}}));
  EXPECT_EQ(inbox->Snapshot().FullDrops, 1u);
  clock.advance(1001ms);
  // The queue is full of stalled batches: the fresh one takes their place.
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{{udp(3)}}));
  auto s = inbox->Snapshot();
  EXPECT_EQ(s.Expired, 2u);
  EXPECT_EQ(s.Dropped, 3u);
  EXPECT_EQ(s.QueueDepths["v:client_to_gateway"], 1);
  EXPECT_EQ(receive(*inbox, "v", kC2G), std::vector<Packet>{udp(3)});
}

// Downloads by long poll over a slow but healthy path: each poll slot
// takes one batch and comes back one round trip (600 ms) later, and
// batches arrive at random (exponential gaps) at about the slots' pace.
// What arrives while the polls are on their way waits for them; with the
// system's bounds none of it expires. Simulated on the inbox's clock: a
// poll that finds nothing waits (the next batch goes to it at once).
struct SlowPathResult {
  int sent = 0;
  int received = 0;
  std::uint64_t expired = 0;
  std::chrono::nanoseconds longestWait{};
};
SlowPathResult downloadOverASlowPath(FabricPacketInboxOptions options, double batchesPerSecond,
                                     int slots, std::uint32_t seed) {
  constexpr auto kRoundTrip = 600ms;
  constexpr auto kDuration = 30s;
  FakeClock clock;
  options.Now = clock.fn();
  auto inbox = NewFabricPacketInbox(options);
  const auto start = clock.fn()();
  std::mt19937 random(seed);
  auto gap = [&] {
    const double u = (random() + 0.5) / 4294967296.0;
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(-std::log(u) / batchesPerSecond * 1e9));
  };
  SlowPathResult r;
  std::map<int, std::chrono::steady_clock::time_point> sentAt;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> pollAt(slots, start);
  auto poll = [&](int slot) {
    auto got = inbox->Receive(Context::background(), "v", kG2C, 1ms);
    EXPECT_TRUE(got) << got.error().message();
    const auto now = clock.fn()();
    if (!got || got->empty()) {
      pollAt[slot].reset();  // waits for the next batch
      return;
    }
    for (const Packet& p : *got) {
      ++r.received;
      r.longestWait = std::max(r.longestWait, now - sentAt.at(tagOf(p)));
    }
    pollAt[slot] = now + kRoundTrip;
  };
  // The slot whose poll arrives next; -1 when every slot waits.
  auto nextPoll = [&] {
    int due = -1;
    for (int i = 0; i < slots; ++i) {
      if (pollAt[i] && (due < 0 || *pollAt[i] < *pollAt[due])) due = i;
    }
    return due;
  };
  auto nextArrival = start + gap();
  for (;;) {
    const int due = nextPoll();
    const auto now = clock.fn()();
    if (due >= 0 && *pollAt[due] <= nextArrival) {
      clock.advance(*pollAt[due] - now);
      poll(due);
      continue;
    }
    if (nextArrival - start > kDuration) break;
    clock.advance(nextArrival - now);
    sentAt[r.sent] = nextArrival;
    EXPECT_TRUE(inbox->DeliverLocalPacketBatch("v", kG2C, std::vector<Packet>{tagged(64, r.sent)}));
    ++r.sent;
    nextArrival += gap();
    for (int i = 0; i < slots; ++i) {
      if (!pollAt[i]) {
        poll(i);
        break;
      }
    }
  }
  // The polls go on until the queue is empty or they are all waiting.
  for (int due = nextPoll(); due >= 0; due = nextPoll()) {
    clock.advance(*pollAt[due] - clock.fn()());
    poll(due);
  }
  r.expired = inbox->Snapshot().Expired;
  return r;
}

TEST(PacketInbox, ASlowHealthyPathLosesNothingToTheDiscipline) {
  struct Case {
    double batchesPerSecond;
    int slots;
  };
  for (const Case c : {Case{1, 1}, Case{2, 2}}) {
    std::chrono::nanoseconds longest{};
    int sent = 0;
    std::uint64_t expired = 0;
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
      SCOPED_TRACE(
          fmt::format("{} batches/s, {} slots, seed {}", c.batchesPerSecond, c.slots, seed));
      const SlowPathResult r = downloadOverASlowPath(FabricPacketInboxOptions{.Capacity = 4096},
                                                     c.batchesPerSecond, c.slots, seed);
      EXPECT_GT(r.sent, 15 * c.batchesPerSecond);
      EXPECT_EQ(r.expired, 0u);
      EXPECT_EQ(r.received, r.sent);
      longest = std::max(longest, r.longestWait);
      sent += r.sent;
      expired += r.expired;
    }
    // Batches did wait for the polls: more than one round trip at times.
    EXPECT_GT(longest, 600ms) << c.batchesPerSecond;
    std::printf("%g batches/s, %d slots: %llu of %d batches expired, longest wait %lld ms\n",
                c.batchesPerSecond, c.slots, static_cast<unsigned long long>(expired), sent,
                static_cast<long long>(longest / 1ms));
  }
}

// Sojourn tells a queue that stands from one that waits for a poll: a
// receiver that polls every 100 ms but takes one batch of the two that
// arrive meanwhile finds its queue held by CoDel, the batches it takes
// waiting little more than its poll, where an age bound let them wait
// seconds.
TEST(PacketInbox, AQueueStandingBehindAFrequentReceiverIsHeldNearTheTarget) {
  FakeClock clock;
  auto inbox = NewFabricPacketInbox({.Capacity = 4096, .Now = clock.fn()});
  std::map<int, std::chrono::steady_clock::time_point> sentAt;
  std::chrono::nanoseconds longestLate{};
  int sent = 0;
  for (int step = 0; step < 400; ++step) {
    for (int i = 0; i < 2; ++i) {
      sentAt[sent] = clock.fn()();
      ASSERT_TRUE(inbox->DeliverLocalPacketBatch("v", kC2G, std::vector<Packet>{tagged(64, sent)}));
      ++sent;
    }
    clock.advance(100ms);
    for (const Packet& p : receive(*inbox, "v", kC2G, 1ms)) {
      // Once CoDel has seen the queue stand for its interval.
      if (step >= 100) longestLate = std::max(longestLate, clock.fn()() - sentAt.at(tagOf(p)));
    }
  }
  EXPECT_LE(longestLate, vpnqueue::codelStandingMaxSojourn + 100ms);
  const auto s = inbox->Snapshot();
  EXPECT_GT(s.StandingDrops, 100u);
  EXPECT_EQ(s.StalledDrops, 0u) << "the receiver takes: it is not stalled";
  EXPECT_EQ(s.Expired, s.StandingDrops);
}

TEST(PacketInbox, NothingJoinsABatchPastHalfTheInterval) {
  FakeClock clock;
  auto inbox = NewFabricPacketInbox({.Capacity = 8, .Now = clock.fn()});
  auto batch = [](Packet p) {
    return mesh::VPNPacketBatchPayload{
        .SchemaVersion = std::string(mesh::VPNPacketBatchSchemaVersion),
        .VPNConnectionID = "v",
        .Direction = kG2C,
        .Packets = {std::move(p)}};
  };
  const auto half = vpnqueue::codelInterval / 2;
  ASSERT_TRUE(inbox->enqueueCoalesced(batch(udp(1)), 64, 1 << 20));
  clock.advance(half - 100ms);
  ASSERT_TRUE(inbox->enqueueCoalesced(batch(udp(2)), 64, 1 << 20));  // joins
  clock.advance(200ms);
  ASSERT_TRUE(inbox->enqueueCoalesced(batch(udp(3)), 64, 1 << 20));  // a batch of its own
  EXPECT_EQ(receive(*inbox, "v", kG2C), (std::vector<Packet>{udp(1), udp(2)}));
  EXPECT_EQ(receive(*inbox, "v", kG2C), std::vector<Packet>{udp(3)});
}

TEST(PacketInbox, CoalescedBatchesJoinTheWaitingTailWithinTheLimits) {
  auto batch = [](std::vector<Packet> packets) {
    return mesh::VPNPacketBatchPayload{
        .SchemaVersion = std::string(mesh::VPNPacketBatchSchemaVersion),
        .VPNConnectionID = "v",
        .Direction = kG2C,
        .Packets = std::move(packets)};
  };
  const std::size_t size = udp(1).size();
  struct Case {
    std::string name;
    std::size_t maxPackets, maxBytes;
    std::vector<std::vector<Packet>> sent;
    std::vector<std::vector<Packet>> received;
  };
  const Case cases[] = {
      {"all fit",
       8,
       8 * size,
       {{udp(1), udp(2)}, {udp(3)}, {udp(4)}},
       {{udp(1), udp(2), udp(3), udp(4)}}},
      {"packet limit",
       3,
       8 * size,
       {{udp(1), udp(2)}, {udp(3)}, {udp(4)}},
       {{udp(1), udp(2), udp(3)}, {udp(4)}}},
      {"byte limit",
       8,
       2 * (size + 4),
       {{udp(1)}, {udp(2)}, {udp(3)}},
       {{udp(1), udp(2)}, {udp(3)}}},
      // The limit is on the batch body: each packet's 4-byte length counts.
      {"lengths count", 8, 2 * size + 7, {{udp(1)}, {udp(2)}}, {{udp(1)}, {udp(2)}}},
      {"too large alone", 1, size, {{udp(1), udp(2)}, {udp(3)}}, {{udp(1), udp(2)}, {udp(3)}}},
      // The control segment waits in the priority queue and overtakes; the
      // normal pieces around it still join.
      {"priority apart",
       8,
       8 * size,
       {{udp(1)}, {ack()}, {udp(2)}, {ack()}},
       {{ack(), ack()}, {udp(1), udp(2)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inbox = NewFabricPacketInbox(4096);
    for (const auto& packets : c.sent) {
      ASSERT_TRUE(inbox->enqueueCoalesced(batch(packets), c.maxPackets, c.maxBytes));
    }
    for (const auto& want : c.received) EXPECT_EQ(receive(*inbox, "v", kG2C), want);
    EXPECT_TRUE(receive(*inbox, "v", kG2C, 1ms).empty());
    EXPECT_EQ(inbox->Snapshot().Dropped, 0u);
  }

  // A taken batch is never joined; a full queue still takes what joins its tail.
  auto inbox = NewFabricPacketInbox(1);
  ASSERT_TRUE(inbox->enqueueCoalesced(batch({udp(1)}), 8, 8 * size));
  EXPECT_EQ(receive(*inbox, "v", kG2C), std::vector<Packet>{udp(1)});
  ASSERT_TRUE(inbox->enqueueCoalesced(batch({udp(2)}), 8, 8 * size));
  ASSERT_TRUE(inbox->enqueueCoalesced(batch({udp(3)}), 8, 8 * size));
  ASSERT_TRUE(inbox->enqueue(batch({udp(4)})));
  EXPECT_EQ(inbox->Snapshot().Dropped, 1u) << "plain enqueue into the full queue";
  EXPECT_EQ(receive(*inbox, "v", kG2C), (std::vector<Packet>{udp(2), udp(3)}));
}

// Frames of one fabric session, one 1400-byte packet each, join while they
// wait; no joined batch encodes past what a client reads in one download
// body, and every packet leaves once, in order.
TEST(PacketInbox, FabricSessionBatchesJoinWithinOneDownloadBody) {
  auto inbox = NewFabricPacketInbox(ageless(4096));
  auto delivery = NewFabricVPNSessionDelivery(inbox);
  constexpr int kPackets = 400;
  for (int i = 0; i < kPackets; ++i) {
    Packet p = ipv4({.proto = 17, .payload = udpDatagram(1400 - 28)});
    ASSERT_EQ(p.size(), 1400u);
    p[p.size() - 2] = static_cast<std::uint8_t>(i >> 8);
    p[p.size() - 1] = static_cast<std::uint8_t>(i);
    auto frame = NewFabricVPNPacketDataFrame({.StreamID = 4,
                                              .Sequence = static_cast<std::uint64_t>(i + 1),
                                              .VPNConnectionID = "v",
                                              .Direction = kG2C,
                                              .Packets = {p}});
    ASSERT_TRUE(frame) << frame.error().message();
    ASSERT_TRUE(delivery->Deliver(Context::background(), *frame));
  }
  int next = 0;
  std::size_t largest = 0;
  while (next < kPackets) {
    auto got = receive(*inbox, "v", kG2C);
    ASSERT_FALSE(got.empty()) << "lost after packet " << next;
    std::string body;
    client::appendVPNPacketBatch(body, got);
    EXPECT_LE(body.size(), fabricSessionDeliveryMergeBytes);
    largest = std::max(largest, body.size());
    for (const Packet& p : got) {
      EXPECT_EQ((p[p.size() - 2] << 8) | p[p.size() - 1], next);
      ++next;
    }
  }
  EXPECT_EQ(next, kPackets);
  EXPECT_GT(largest, fabricSessionDeliveryMergeBytes - 1404) << "batches still join";
  EXPECT_TRUE(receive(*inbox, "v", kG2C, 1ms).empty());
  EXPECT_EQ(inbox->Snapshot().Dropped, 0u);
}

// At a full budget, making room for a batch looks at the keys that give
// way and not at every key: the keys looked at per batch stay the same
// from 64 keys to 4000, whether they were never read, read before the
// served one, or none is older than it (then nothing is looked at).
TEST(PacketInbox, MakingRoomLooksAtFewKeysWhateverTheirNumber) {
  constexpr std::size_t kSize = 1000;
  constexpr int kLive = 50;
  enum class Others { unread, readBefore, readAfter };
  struct Case {
    const char* name;
    Others others;
    bool liveGetsIn;
  };
  for (const Case& c : {Case{"never read", Others::unread, true},
                        Case{"read before the served key", Others::readBefore, true},
                        Case{"read after the served key", Others::readAfter, false}}) {
    for (int keys : {64, 4000}) {
      SCOPED_TRACE(fmt::format("{}, {} keys", c.name, keys));
      FakeClock clock;
      auto inbox =
          NewFabricPacketInbox({.Capacity = 64,
                                // The others fill it, with room for the served key's first.
                                .MaxQueuedBytes = keys * kSize + 100,
                                .MaxKeyQueuedBytes = 4 * kSize,
                                .Now = clock.fn()});
      auto served = [&] {
        ASSERT_TRUE(inbox->DeliverLocalPacketBatch("live", kC2G, std::vector<Packet>{{udp(1)}}));
        EXPECT_EQ(receive(*inbox, "live", kC2G), std::vector<Packet>{udp(1)});
        clock.advance(1ms);
      };
      if (c.others == Others::readAfter) served();
      for (int i = 0; i < keys; ++i) {
        const std::string id = fmt::format("k{}", i);
        if (c.others != Others::unread) {
          ASSERT_TRUE(inbox->DeliverLocalPacketBatch(id, kC2G, std::vector<Packet>{{udp(1)}}));
          ASSERT_EQ(receive(*inbox, id, kC2G), std::vector<Packet>{udp(1)});
          clock.advance(1ms);
        }
        ASSERT_TRUE(inbox->DeliverLocalPacketBatch(id, kC2G, std::vector<Packet>{{Packet(kSize)}}));
      }
      if (c.others != Others::readAfter) served();
      ASSERT_EQ(inbox->Snapshot().Dropped, 0u);
      const std::uint64_t before = inbox->evictionVisits();
      int got = 0;
      for (int i = 0; i < kLive; ++i) {
        ASSERT_TRUE(
            inbox->DeliverLocalPacketBatch("live", kC2G, std::vector<Packet>{{tagged(kSize, i)}}));
        clock.advance(1ms);
        // Received, the served key would be the latest read: only the
        // batches that get in are taken.
        if (!c.liveGetsIn) continue;
        auto batch = receive(*inbox, "live", kC2G, 1ms);
        if (!batch.empty()) {
          EXPECT_EQ(batch, std::vector<Packet>{tagged(kSize, i)});
          ++got;
        }
        // The others fill the budget again, so each batch needs room anew.
        ASSERT_TRUE(inbox->DeliverLocalPacketBatch(fmt::format("k{}", i), kC2G,
                                                   std::vector<Packet>{{Packet(kSize)}}));
      }
      EXPECT_EQ(got, c.liveGetsIn ? kLive : 0);
      if (!c.liveGetsIn) {
        EXPECT_EQ(inbox->Snapshot().Dropped, static_cast<std::uint64_t>(kLive));
      }
      // A key emptied costs one look, the key that had enough one more.
      EXPECT_LE(inbox->evictionVisits() - before, 2u * kLive);
    }
  }
}

// Ids nobody reads fill the budget; a connection whose receiver polls with
// gaps, each poll before its first batch ending empty and leaving no key,
// still gets every batch that arrives between its polls, whether it began
// before the flood or after it, and so does one whose first receiver waits.
TEST(PacketInbox, AServedConnectionGetsInAtAFullBudgetWhateverItsPolls) {
  constexpr std::size_t kSize = 1000;
  const auto fill = [&](FabricPacketInbox& inbox, std::string_view prefix, int batches) {
    for (int i = 0; i < batches; ++i) {
      ASSERT_TRUE(inbox.DeliverLocalPacketBatch(fmt::format("{}-{}", prefix, i / 9 % 32), kC2G,
                                                std::vector<Packet>{{Packet(kSize, 0x45)}}));
    }
  };
  struct Case {
    const char* name;
    bool pollsBeforeTheFlood;
  };
  for (const Case& c :
       {Case{"polls since before the flood", true}, Case{"starts after the flood", false}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto inbox = NewFabricPacketInbox({.Capacity = 4096,
                                       .MaxQueuedBytes = 64 * kSize,
                                       .MaxKeyQueuedBytes = 8 * kSize,
                                       .Now = clock.fn()});
    if (c.pollsBeforeTheFlood) {
      EXPECT_TRUE(receive(*inbox, "gappy", kC2G, 1ms).empty());
    }
    fill(*inbox, "fill", 32 * 9);
    EXPECT_TRUE(receive(*inbox, "gappy", kC2G, 1ms).empty());
    EXPECT_EQ(inbox->Snapshot().QueueDepths.count("gappy:client_to_gateway"), 0u)
        << "a receive leaves no key";
    constexpr int kBatches = 20;
    int got = 0;
    for (int i = 0; i < kBatches; ++i) {
      clock.advance(50ms);
      ASSERT_TRUE(
          inbox->DeliverLocalPacketBatch("gappy", kC2G, std::vector<Packet>{{tagged(kSize, i)}}));
      fill(*inbox, fmt::format("more-{}", i), 9);
      clock.advance(50ms);
      auto batch = receive(*inbox, "gappy", kC2G, 1ms);
      if (!batch.empty()) {
        EXPECT_EQ(batch, std::vector<Packet>{tagged(kSize, i)});
        ++got;
      }
      clock.advance(50ms);
      EXPECT_TRUE(receive(*inbox, "gappy", kC2G, 1ms).empty());
    }
    EXPECT_EQ(got, kBatches);
  }

  SCOPED_TRACE("the first receiver waits");
  auto inbox = NewFabricPacketInbox(
      {.Capacity = 4096, .MaxQueuedBytes = 64 * kSize, .MaxKeyQueuedBytes = 8 * kSize});
  fill(*inbox, "fill", 32 * 9);
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<int> got{0};
  std::jthread receiver([&, ctx = ctx] {
    for (;;) {
      auto batch = inbox->Receive(ctx, "waited", kC2G, 1h);
      if (!batch) return;
      got += static_cast<int>(batch->size());
    }
  });
  CancelOnExit stop{cancel};
  std::this_thread::sleep_for(50ms);
  const auto until = std::chrono::steady_clock::now() + sanitizer::sanitizerScaled(10s);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(
        inbox->DeliverLocalPacketBatch("waited", kC2G, std::vector<Packet>{{tagged(kSize, i)}}));
    while (got.load() < i + 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100us);
  }
  EXPECT_EQ(got.load(), 5);
}

// Two served keys at a full budget: one being waited on (a watch here)
// takes the other's room only when its wait began after the other's last
// receive, and otherwise its batch is the one dropped.
TEST(PacketInbox, AWaitedKeyTakesRoomOnlyFromKeysReadBeforeItsWait) {
  constexpr std::size_t kSize = 1000;
  struct Case {
    const char* name;
    bool waitFirst;
    std::int64_t otherDepth;
  };
  for (const Case& c : {Case{"wait began before the other's receive", true, 4},
                        Case{"wait began after the other's receive", false, 3}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto inbox =
        NewFabricPacketInbox({.Capacity = 64, .MaxQueuedBytes = 4 * kSize, .Now = clock.fn()});
    int seen = 0;
    FabricPacketInbox::ArrivalWatch watch;
    auto startWaiting = [&] {
      watch = FabricPacketInbox::WatchArrivals(inbox.get(), "a", kC2G, [&] { ++seen; });
      clock.advance(1ms);
    };
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("a", kC2G, std::vector<Packet>{{udp(1)}}));
    EXPECT_EQ(receive(*inbox, "a", kC2G), std::vector<Packet>{udp(1)});
    clock.advance(1ms);
    if (c.waitFirst) startWaiting();
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("b", kC2G, std::vector<Packet>{{udp(1)}}));
    EXPECT_EQ(receive(*inbox, "b", kC2G), std::vector<Packet>{udp(1)});
    clock.advance(1ms);
    if (!c.waitFirst) startWaiting();
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(inbox->DeliverLocalPacketBatch("b", kC2G, std::vector<Packet>{{Packet(kSize)}}));
    ASSERT_TRUE(inbox->DeliverLocalPacketBatch("a", kC2G, std::vector<Packet>{{Packet(kSize)}}));
    auto s = inbox->Snapshot();
    EXPECT_EQ(s.QueueDepths.at("b:client_to_gateway"), c.otherDepth);
    EXPECT_EQ(s.QueueDepths.at("a:client_to_gateway"), 4 - c.otherDepth);
    EXPECT_EQ(s.Dropped, 1u);
    EXPECT_EQ(seen, 4 - c.otherDepth);
  }
}

// No interval, or a negative one, still sweeps at most once a millisecond:
// the clock the sweeps read is read a bounded number of times.
TEST(PacketInbox, ReclaimIntervalIsAtLeastAMillisecond) {
  for (std::chrono::nanoseconds interval :
       {std::chrono::nanoseconds(0), -std::chrono::nanoseconds(1s)}) {
    SCOPED_TRACE(interval.count());
    std::atomic<int> reads{0};
    {
      auto inbox = NewFabricPacketInbox({.Capacity = 8, .ReclaimInterval = interval, .Now = [&] {
                                           ++reads;
                                           return std::chrono::steady_clock::now();
                                         }});
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(reads.load(), 1000);
  }
}

}  // namespace
}  // namespace qim::vpnruntime

// The fabric-session packet transport over an in-memory session: grouping by
// class and shard, sequence numbers, the frame cut, receiving from the inbox
// and the session, the keep-alive, Close and the snapshot.
#include "internal/vpngateway/fabric_session_transport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/meshproto/errors.h"
#include "internal/vpnflow/packet_test_util.h"
#include "internal/vpngateway/fabric_session_test_util.h"
#include "internal/vpngateway/fabric_vpn_packet.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;
using testing::FakeFabricSession;

// Flag byte 0x02 is SYN alone, which makes the segment TCP control traffic; without a configured
// class it therefore goes out as "interactive", while the UDP packets below go out as "bulk".
Packet tcpSYN() { return testing::ipv4({.proto = 6, .payload = testing::tcpSegment(0x02)}); }
// The source port decides the flow here: calls that differ only in n stay in one flow and keep one
// shard, while another srcPort makes another flow that may land on another shard.
Packet udp(std::size_t n, std::uint16_t srcPort = 40000) {
  return testing::ipv4({.proto = 17, .payload = testing::udpDatagram(n, srcPort)});
}

// The two lists share no id, so a test can tell from a frame's stream alone which class list it
// was taken from.
const std::vector<std::uint64_t> kInteractive = {101, 102, 103, 104};
const std::vector<std::uint64_t> kBulk = {105, 106, 107, 108};

// One fake session serves as both sender and receiver, so a test pushes incoming frames and
// inspects written ones on the same object. TrafficClass stays empty, which leaves each packet to
// be classified by itself. The zero interval turns the keep-alive off; otherwise a ping could slip
// in among the frames that the tests count and index.
FabricSessionPacketTransportConfig dialerConfig(std::shared_ptr<FakeFabricSession> s,
                                                FabricPacketInboxPtr inbox) {
  return {.Sender = s,
          .Receiver = s,
          .Inbox = std::move(inbox),
          .StreamID = kInteractive[0],
          .VPNConnectionID = "vpn-1",
          .SendDirection = "gateway_to_client",
          .ReceiveDirection = "client_to_gateway",
          .StreamIDsByTrafficClass = {{"interactive", kInteractive}, {"bulk", kBulk}},
          .KeepAliveInterval = 0s};
}

bool contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Builds an incoming frame with the real frame builder. The result is dereferenced unchecked, so
// arguments must be ones the builder accepts; tests that need a malformed frame alter a good one
// afterwards. Every frame carries sequence 1, even several on one stream, and the receive test
// still expects each to be handled.
fabricproto::Frame dataFrame(std::uint64_t stream, std::string id, std::string direction,
                             std::vector<Packet> packets) {
  return *NewFabricVPNPacketDataFrame({.StreamID = stream,
                                       .Sequence = 1,
                                       .VPNConnectionID = std::move(id),
                                       .Direction = std::move(direction),
                                       .Packets = std::move(packets)});
}

TEST(FabricSessionPacketTransportTest, EmptyBatchesAndIncompleteIdentity) {
  FabricSessionPacketTransport bare({});
  // This transport has no sender, stream or connection id, yet two empty packets succeed: the
  // empty batch is settled before any of the configuration is looked at.
  EXPECT_TRUE(bare.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{{}, {}}));
  // A single one-byte packet is enough to get past the empty check. Sender and identity are both
  // missing here, and the sender's error is the one reported, which fixes the order of the two
  // checks.
  auto noSender = bare.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{{1}});
  ASSERT_FALSE(noSender);
  EXPECT_TRUE(is(noSender.error(), mesh::ErrForwardRuntimeUnavailable));
  EXPECT_TRUE(is(bare.ReceiveGatewayPacketBatch(Context::background(), 1ms).error(),
                 mesh::ErrForwardRuntimeUnavailable));

  auto s = std::make_shared<FakeFabricSession>();
  // Each of these two lacks exactly one half of the identity, the stream or the connection id, and
  // both must fail with the same message before anything is written.
  FabricSessionPacketTransport noStreams({.Sender = s, .VPNConnectionID = "vpn-1"});
  FabricSessionPacketTransport noID({.Sender = s, .StreamID = 5});
  for (auto* t : {&noStreams, &noID}) {
    auto st = t->SendGatewayPacketBatch(Context::background(), std::vector<Packet>{{1}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "fabric session packet transport identity is incomplete");
  }
  EXPECT_TRUE(s->sent().empty());
}

TEST(FabricSessionPacketTransportTest, SYNAndThreeUDPOfOneFlowMakeTwoFramesInOrder) {
  auto s = std::make_shared<FakeFabricSession>();
  FabricSessionPacketTransport t(dialerConfig(s, NewFabricPacketInbox(16)));
  // The UDP packet at index 0 opens the bulk group, the SYN at index 1 opens the interactive
  // group, and the packets at 2 and 3 join the first group. The different sizes make the UDP
  // packets distinguishable, so the comparison with batch[0], batch[2], batch[3] also proves their
  // order.
  const std::vector<Packet> batch = {udp(10), tcpSYN(), udp(20), udp(30)};
  ASSERT_TRUE(t.SendGatewayPacketBatch(Context::background(), batch));
  auto sent = s->sent();
  ASSERT_EQ(sent.size(), 2u);
  // In the order of their first packets: the UDP flow's bulk shard first.
  EXPECT_TRUE(contains(kBulk, sent[0].StreamID));
  EXPECT_TRUE(contains(kInteractive, sent[1].StreamID));
  EXPECT_EQ(sent[0].TrafficClass, fabricproto::TrafficClassBulk);
  EXPECT_EQ(sent[1].TrafficClass, fabricproto::TrafficClassInteractive);
  EXPECT_EQ(sent[0].Sequence, 1u);
  // Also 1, although it is the second frame of the batch: numbering runs per stream, not per
  // transport or batch.
  EXPECT_EQ(sent[1].Sequence, 1u);
  auto bulk = DecodeFabricVPNPacketDataFrame(sent[0]);
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->Packets, (std::vector<Packet>{batch[0], batch[2], batch[3]}));
  EXPECT_EQ(bulk->Direction, "gateway_to_client");
  EXPECT_EQ(bulk->VPNConnectionID, "vpn-1");

  // The same stream numbers on, whatever the other streams do.
  ASSERT_TRUE(t.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{udp(11)}));
  // The earlier result is a copy, so it has to be fetched again; the list runs from the start of
  // the session, which puts the new frame at index 2.
  sent = s->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].StreamID, sent[0].StreamID);
  EXPECT_EQ(sent[2].Sequence, 2u);

  auto snap = t.Snapshot();
  EXPECT_EQ(snap.size(), 21u);
  // The first batch left as two frames and counts as split, although no size limit was reached;
  // the second left as one. That gives one split batch, a last count of 1 and a maximum that stays
  // at 2.
  EXPECT_EQ(snap["split_batch_count"].json(), "1");
  EXPECT_EQ(snap["last_batch_frame_count"].json(), "1");
  EXPECT_EQ(snap["max_batch_frame_count"].json(), "2");
  EXPECT_EQ(snap["send_frames_by_class"].json(), R"({"bulk":2,"interactive":1})");
  // Bulk carried three packets in the first batch and one in the second, hence 4 packets in 2
  // frames.
  EXPECT_EQ(snap["send_packets_by_class"].json(), R"({"bulk":4,"interactive":1})");
  EXPECT_EQ(snap["send_class_count"].json(), "2");
  EXPECT_EQ(snap["send_stream_count"].json(), "2");
  // Shards are counted from the configuration, 4 interactive plus 4 bulk, whereas
  // send_stream_count above covers just the two streams that were written to.
  EXPECT_EQ(snap["stream_shard_count"].json(), "8");
  EXPECT_EQ(snap["sharding_active"].json(), "true");
}

TEST(FabricSessionPacketTransportTest, FlowsSpreadOverShardsAndKeepTheirStream) {
  auto s = std::make_shared<FakeFabricSession>();
  FabricSessionPacketTransport t(dialerConfig(s, NewFabricPacketInbox(16)));
  std::map<std::uint16_t, std::uint64_t> streamOfPort;
  // The first round records a stream for each port. In the second, emplace finds the port already
  // present and keeps the old value, so the comparison checks that the flow went to the same shard
  // again.
  for (int round = 0; round < 2; ++round) {
    for (std::uint16_t port = 40000; port < 40032; ++port) {
      auto [stream, cls] = t.selectStreamForPackets(std::vector<Packet>{udp(5, port)});
      EXPECT_EQ(cls, "bulk");
      EXPECT_TRUE(contains(kBulk, stream));
      auto [it, fresh] = streamOfPort.emplace(port, stream);
      EXPECT_EQ(it->second, stream);
    }
  }
  std::set<std::uint64_t> used;
  for (auto& [port, stream] : streamOfPort) used.insert(stream);
  // Only some spreading is required of the 32 flows; the exact share of each shard depends on the
  // flow hash, which this test leaves open.
  EXPECT_GT(used.size(), 1u);
}

TEST(FabricSessionPacketTransportTest, LargeGroupsAreCutIntoConsecutiveFrames) {
  struct Case {
    std::size_t count, bytes, frames;
  };
  // 2048 packets of 1000 bytes pass the 1 MiB payload; 3000 small ones the
  // 2048-packet count.
  for (const Case c : {Case{2048, 1000, 2}, Case{3000, 10, 2}, Case{2048, 10, 1}}) {
    auto s = std::make_shared<FakeFabricSession>();
    // With no class lists or shards, everything falls back to primary stream 9. The identical
    // packets also share one class, so they form a single group and only the two limits can
    // produce a second frame.
    FabricSessionPacketTransport t(
        {.Sender = s, .StreamID = 9, .VPNConnectionID = "vpn-1", .KeepAliveInterval = 0s});
    std::vector<Packet> batch(c.count, Packet(c.bytes, 0x45));
    ASSERT_TRUE(t.SendGatewayPacketBatch(Context::background(), batch));
    auto sent = s->sent();
    ASSERT_EQ(sent.size(), c.frames) << c.count;
    std::size_t packets = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].Sequence, i + 1);
      // The limit applies to the encoded payload, not just to the sum of the packet bytes.
      // Decoding each frame separately then shows that a cut falls between packets and leaves
      // every frame complete in itself.
      EXPECT_LE(sent[i].Payload.size(), fabricSessionMaxFramePayload);
      auto b = DecodeFabricVPNPacketDataFrame(sent[i]);
      ASSERT_TRUE(b) << b.error().message();
      packets += b->Packets.size();
    }
    EXPECT_EQ(packets, c.count);
    auto snap = t.Snapshot();
    EXPECT_EQ(snap["last_batch_frame_count"].json(), std::to_string(c.frames));
    EXPECT_EQ(snap["split_batch_count"].json(), c.frames > 1 ? "1" : "0");
  }
}

TEST(FabricSessionPacketTransportTest, AFailedWriteKeepsEarlierFramesAndRecordsNoFanout) {
  auto s = std::make_shared<FakeFabricSession>();
  FabricSessionPacketTransport t(dialerConfig(s, NewFabricPacketInbox(16)));
  // The failure stays set for every send until it is cleared with nullopt further down.
  s->failSends(Error("quic fabric session is closed"));
  auto st = t.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{udp(1)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "quic fabric session is closed");
  auto snap = t.Snapshot();
  EXPECT_EQ(snap["last_batch_frame_count"].json(), "0");
  // A frame enters the class counters only once its write has succeeded, so the failed one leaves
  // no entry at all.
  EXPECT_EQ(snap["send_frames_by_class"].json(), "{}");
  // The number was used up.
  s->failSends(std::nullopt);
  ASSERT_TRUE(t.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{udp(1)}));
  // The sequence number is taken before the write and not handed back on failure, so a far side
  // would see this stream begin at 2.
  EXPECT_EQ(s->sent().back().Sequence, 2u);
}

TEST(FabricSessionPacketTransportTest, ReceiveTakesTheInboxFirstAndWakesOnArrivals) {
  auto s = std::make_shared<FakeFabricSession>();
  auto inbox = NewFabricPacketInbox(16);
  FabricSessionPacketTransport t(dialerConfig(s, inbox));
  ASSERT_TRUE(
      inbox->DeliverLocalPacketBatch("vpn-1", "client_to_gateway", std::vector<Packet>{{1, 2}}));
  auto got = t.ReceiveGatewayPacketBatch(Context::background(), 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Packet>{{1, 2}}));

  // A batch that reaches the inbox while the call waits on the session ends
  // the wait (with a 30 s time-out, only the wake returns it).
  auto later = std::async(std::launch::async, [&] {
    // The pause gives the receive below time to find the inbox empty and settle into its wait;
    // delivering at once would merely repeat the case above.
    std::this_thread::sleep_for(100ms);
    return inbox->DeliverLocalPacketBatch("vpn-1", "client_to_gateway", std::vector<Packet>{{3}});
  });
  got = t.ReceiveGatewayPacketBatch(Context::background(), 30s);
  // Collects the delivery's own status first, so a failed delivery is not mistaken for a missed
  // wake.
  ASSERT_TRUE(later.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Packet>{{3}}));
  // Arrivals for another key do not end the wait.
  ASSERT_TRUE(
      inbox->DeliverLocalPacketBatch("vpn-2", "client_to_gateway", std::vector<Packet>{{4}}));
  got = t.ReceiveGatewayPacketBatch(Context::background(), 200ms);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(FabricSessionPacketTransportTest, SessionFramesAreReturnedDroppedOrPassedToTheInbox) {
  auto s = std::make_shared<FakeFabricSession>();
  auto inbox = NewFabricPacketInbox(16);
  FabricSessionPacketTransport t(dialerConfig(s, inbox));
  // Dropped without counting: an acknowledgement, an unknown stream, stream 0.
  s->push({.Type = fabricproto::FrameAck, .StreamID = kBulk[0], .Sequence = 1});
  s->push(dataFrame(999, "vpn-1", "client_to_gateway", {{9}}));
  fabricproto::Frame zero = dataFrame(kBulk[0], "vpn-1", "client_to_gateway", {{9}});
  // The stream is cleared after building, so the frame is valid in everything else and stream 0
  // alone is the reason to drop it.
  zero.StreamID = 0;
  s->push(zero);
  // Foreign: another connection, the opposite direction.
  s->push(dataFrame(kBulk[1], "vpn-2", "client_to_gateway", {{5}}));
  s->push(dataFrame(kBulk[1], "vpn-1", "gateway_to_client", {{6}}));
  // The only matching frame is queued last, so one receive call has to work through the five
  // before it, dropping three and handing two to the inbox, before it can return.
  s->push(dataFrame(kBulk[2], "vpn-1", "client_to_gateway", {{7}, {8}}));
  auto got = t.ReceiveGatewayPacketBatch(Context::background(), 5s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<Packet>{{7}, {8}}));
  EXPECT_EQ(*inbox->Receive(Context::background(), "vpn-2", "client_to_gateway", 10ms),
            (std::vector<Packet>{{5}}));
  EXPECT_EQ(*inbox->Receive(Context::background(), "vpn-1", "gateway_to_client", 10ms),
            (std::vector<Packet>{{6}}));
  auto snap = t.Snapshot();
  // Counted are the two foreign frames and the returned one, with 1 + 1 + 2 = 4 packets. Frames
  // handed to the inbox count as received; the dropped ones do not.
  EXPECT_EQ(snap["receive_frames_by_class"].json(), R"({"bulk":3})");
  EXPECT_EQ(snap["receive_packets_by_class"].json(), R"({"bulk":4})");
  EXPECT_EQ(snap["receive_frames_by_stream_id"].json(), R"({"106":2,"107":1})");

  // Nothing matching before the time-out: no packets, no error.
  got = t.ReceiveGatewayPacketBatch(Context::background(), 50ms);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  // A frame that does not decode, then the session's read error.
  fabricproto::Frame bad = dataFrame(kBulk[0], "vpn-1", "client_to_gateway", {{1}});
  // Overwrites the first byte of the magic in an otherwise good payload. The decoder's message
  // must reach the caller unchanged, and the following receive shows that the transport remains
  // usable after such a frame.
  bad.Payload[0] = 'X';
  s->push(bad);
  got = t.ReceiveGatewayPacketBatch(Context::background(), 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid fabric vpn packet payload: bad magic");
  s->pushError(Error("quic read deadline exceeded"));
  got = t.ReceiveGatewayPacketBatch(Context::background(), 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "quic read deadline exceeded");

  // The caller's context ends the wait with its error.
  auto [ctx, cancel] = with_timeout(Context::background(), 20ms);
  got = t.ReceiveGatewayPacketBatch(ctx, 5s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrDeadlineExceeded));
}

TEST(FabricSessionPacketTransportTest, CloseWritesOneCloseFramePerStreamOnce) {
  auto s = std::make_shared<FakeFabricSession>();
  FabricSessionPacketTransport t(dialerConfig(s, NewFabricPacketInbox(16)));
  ASSERT_TRUE(t.Close());
  ASSERT_TRUE(t.Close());
  auto closes = s->sent(fabricproto::FrameCloseStream);
  // Primary stream 101 is also the first interactive shard; the total is 4 + 4 and not 9, so a
  // stream named twice in the configuration is closed once.
  ASSERT_EQ(closes.size(), 8u);
  std::set<std::uint64_t> ids;
  for (auto& f : closes) {
    ids.insert(f.StreamID);
    EXPECT_EQ(f.TrafficClass, 0);
    EXPECT_EQ(f.Sequence, 0u);
    EXPECT_TRUE(f.Payload.empty());
  }
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(s->closes(), 1);
  EXPECT_EQ(t.Snapshot()["close_stream_frames"].json(), "8");

  // Failures: every close frame and the session close count; every call
  // returns the first.
  auto f = std::make_shared<FakeFabricSession>();
  f->failSends(Error("write failed"));
  f->failClose(Error("close failed"));
  // Stream 3 is both primary and a shard, which leaves two distinct streams. Two failed close
  // frames plus the failed session close make the 3 errors expected below. Frames are written
  // before the session is closed, so "write failed" is the first error and the one kept. No
  // connection id is set, as Close does not need one.
  FabricSessionPacketTransport u(
      {.Sender = f, .StreamID = 3, .StreamIDs = {3, 4}, .KeepAliveInterval = 0s});
  EXPECT_EQ(u.Close().error().message(), "write failed");
  EXPECT_EQ(u.Close().error().message(), "write failed");
  auto snap = u.Snapshot();
  EXPECT_EQ(snap["close_errors"].json(), "3");
  EXPECT_EQ(snap["close_stream_frames"].json(), "0");
}

TEST(FabricSessionPacketTransportTest, SnapshotShardFigures) {
  auto s = std::make_shared<FakeFabricSession>();
  FabricSessionPacketTransport one({.Sender = s, .StreamID = 3, .KeepAliveInterval = 0s});
  auto snap = one.Snapshot();
  EXPECT_EQ(snap.size(), 21u);
  EXPECT_EQ(snap["schema_version"].json(), R"("qim.vpn_fabric_session_packet_transport.v1")");
  EXPECT_EQ(snap["stream_id"].json(), "3");
  EXPECT_EQ(snap["stream_ids_by_class"].json(), "{}");
  // A primary stream alone is not a shard, so the count is 0 even though stream_id is 3.
  EXPECT_EQ(snap["stream_shard_count"].json(), "0");
  EXPECT_EQ(snap["sharding_active"].json(), "false");
  FabricSessionPacketTransport two(
      {.Sender = s,
       .StreamID = 3,
       .StreamIDsByTrafficClass = {{"interactive", {3}}, {"bulk", {4}}},
       .KeepAliveInterval = 0s});
  snap = two.Snapshot();
  EXPECT_EQ(snap["stream_ids_by_class"].json(), R"({"bulk":[4],"interactive":[3]})");
  EXPECT_EQ(snap["stream_class_count"].json(), "2");
  // Two listed streams are enough for sharding to count as active, even though each class has just
  // one and its flows have nothing to spread over.
  EXPECT_EQ(snap["sharding_active"].json(), "true");
}

TEST(FabricSessionPacketTransportTest, IdleTransportPingsUntilClosed) {
  auto s = std::make_shared<FakeFabricSession>();
  auto cfg = dialerConfig(s, NewFabricPacketInbox(16));
  cfg.KeepAliveInterval = 20ms;
  FabricSessionPacketTransport t(cfg);
  // Polls for up to 500 * 10 ms = 5 s but stops at the second ping, so a slow machine gets time
  // and a fast one does not wait.
  for (int i = 0; i < 500 && t.KeepAlivePings() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(t.KeepAlivePings(), 2u);
  for (auto& p : s->sent(fabricproto::FramePing)) {
    EXPECT_EQ(p.StreamID, 0u);
    EXPECT_TRUE(p.Payload.empty());
  }
  ASSERT_TRUE(t.Close());
  // Close has joined the keep-alive task by now, so this number is final; the 60 ms sleep spans
  // three intervals in which a surviving task would have written more.
  const auto pings = s->sent(fabricproto::FramePing).size();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(s->sent(fabricproto::FramePing).size(), pings);
  // Close-stream frames came after the last ping.
  EXPECT_EQ(s->sent().back().Type, fabricproto::FrameCloseStream);
}

TEST(FabricSessionPacketTransportTest, TrafficClassNamesAndConfiguredClass) {
  EXPECT_EQ(fabricSessionTrafficClassName(fabricproto::TrafficClassControl), "control");
  // DNS has a code of its own but no name of its own here, so it is reported as "bulk", just like
  // the unset code 0.
  EXPECT_EQ(fabricSessionTrafficClassName(fabricproto::TrafficClassDNS), "bulk");
  EXPECT_EQ(fabricSessionTrafficClassName(fabricproto::TrafficClass{0}), "bulk");
  // The configured name is trimmed and lower-cased. A SYN does not turn it into "interactive",
  // because only "bulk", or an empty class as in the next check, gives way to a control segment.
  EXPECT_EQ(fabricSessionTrafficClassForPackets(" Reliable ", std::vector<Packet>{tcpSYN()}),
            "reliable");
  EXPECT_EQ(fabricSessionTrafficClassForPackets("", std::vector<Packet>{tcpSYN()}), "interactive");
  // "reliable" without its own list rides the bulk shards.
  auto s = std::make_shared<FakeFabricSession>();
  // Neither a primary stream nor an inbox is set: a class list alone satisfies the stream half of
  // the identity, and sending does not need the inbox.
  FabricSessionPacketTransport t({.Sender = s,
                                  .VPNConnectionID = "vpn-1",
                                  .TrafficClass = "reliable",
                                  .StreamIDsByTrafficClass = {{"bulk", {77}}},
                                  .KeepAliveInterval = 0s});
  ASSERT_TRUE(t.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{udp(3)}));
  ASSERT_EQ(s->sent().size(), 1u);
  EXPECT_EQ(s->sent()[0].StreamID, 77u);
  // The fallback borrows only the stream: the frame and the counters keep the class "reliable".
  EXPECT_EQ(s->sent()[0].TrafficClass, fabricproto::TrafficClassReliable);
  EXPECT_EQ(t.Snapshot()["send_frames_by_class"].json(), R"({"reliable":1})");
}

}  // namespace
}  // namespace qim::vpnruntime

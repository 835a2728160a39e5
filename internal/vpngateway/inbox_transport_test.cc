/*
 * Tests the two inbox-backed transports against a real packet inbox and a forward transport that
 * records instead of sending. The fabric tests start from one complete route, change the field
 * under test, send, and then decode the recorded envelopes to see which hop they went to and what
 * they carried. The local tests look into the inbox itself, and the last test covers the names
 * given to transports.
 */
#include "internal/vpngateway/inbox_transport.h"

#include <gtest/gtest.h>

#include "internal/meshproto/errors.h"
#include "internal/vpnflow/packet_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Keeps every envelope it is given; fails the send numbered `failAt` (1-based).
class RecordingForward final : public mesh::ProductionForwardTransport {
 public:
  Result<mesh::ProductionForwardResult> SendProduction(const Context&, std::string_view next,
                                                       const mesh::ProductionEnvelope& e) override {
    std::lock_guard lk(mu);
    sent.push_back({std::string(next), e});
    // The envelope is recorded before this check, so a refused send is counted too. With failAt at
    // 0 nothing fails, since the size is at least 1 here.
    if (static_cast<int>(sent.size()) == failAt) return fail("next hop refused");
    return mesh::ProductionForwardResult{};
  }
  std::mutex mu;
  std::vector<std::pair<std::string, mesh::ProductionEnvelope>> sent;
  int failAt = 0;
};

// A route from A to C that passes the identity check. Next hop, path, directions and inbox stay
// empty, so a test that needs one sets it.
FabricPacketTransport fabric(std::shared_ptr<RecordingForward> forward) {
  FabricPacketTransport t;
  t.ForwardTransport = std::move(forward);
  t.ClusterID = "c1";
  t.VPNConnectionID = "vpn-1";
  t.RouteID = "r1";
  t.LocalNodeID = "A";
  t.RemoteNodeID = "C";
  return t;
}

// Builds a packet of 28 + bytes: 20 of IPv4 header, 8 of UDP header, then the payload, whose first
// two bytes hold seq with the high byte first. Sequence 258 is stored as 1, 2. The payload is
// never shorter than 2 bytes, so those writes stay inside the packet.
Packet udp(std::size_t bytes, std::uint16_t seq) {
  Packet p = ipv4({.proto = 17, .payload = udpDatagram(std::max<std::size_t>(bytes, 2))});
  p[28] = static_cast<std::uint8_t>(seq >> 8);
  p[29] = static_cast<std::uint8_t>(seq);
  return p;
}

TEST(NextHopAfter, PathCases) {
  struct Case {
    std::vector<std::string> path;
    std::string node, destination, want;
  };
  // The less obvious cases: a node that ends the path is its own successor, a node listed twice
  // uses its first place (A in A, B, A, D gives B), and matching is case-sensitive, so "a" does
  // not match A and the destination is returned.
  for (const Case& c : {Case{{"A", "B", "C"}, "B", "C", "C"}, Case{{"A", "C"}, "C", "C", "C"},
                        Case{{"A", "B"}, "C", "C", "C"}, Case{{}, "A", "D", "D"},
                        Case{{"A", "B", "A", "D"}, "A", "D", "B"}, Case{{"a"}, "A", "D", "D"}}) {
    EXPECT_EQ(nextHopAfter(c.path, c.node, c.destination), c.want) << c.node;
  }
}

TEST(FabricPacketTransport, HopsFromNextHopAndPath) {
  struct Case {
    std::string name, nextHop;
    std::vector<std::string> path;
    std::string sentTo, envelopeNext;
  };
  // In the first two cases no next hop is set, so the envelope goes directly to C, whether or not
  // the path contains it. Only in the third do the hop sent to and the hop named after it differ.
  for (const Case& c : {Case{"DestinationLast", "", {"A", "C"}, "C", "C"},
                        Case{"DestinationNotInPath", "", {"A", "B"}, "C", "C"},
                        Case{"ThroughB", "B", {"A", "B", "C"}, "B", "C"}}) {
    auto forward = std::make_shared<RecordingForward>();
    FabricPacketTransport t = fabric(forward);
    t.NextHopNodeID = c.nextHop;
    t.RoutePath = c.path;
    ASSERT_TRUE(t.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{{udp(10, 1)}}))
        << c.name;
    ASSERT_EQ(forward->sent.size(), 1u);
    const auto& [to, e] = forward->sent[0];
    EXPECT_EQ(to, c.sentTo) << c.name;
    EXPECT_EQ(e.CurrentHopNodeID, c.sentTo) << c.name;
    EXPECT_EQ(e.NextHopNodeID, c.envelopeNext) << c.name;
    EXPECT_EQ(e.SourceNodeID, "A");
    EXPECT_EQ(e.DestinationNodeID, "C");
    EXPECT_EQ(e.RoutePath, c.path);
    // The transport sets no TTL; the value comes from the envelope builder.
    EXPECT_EQ(e.TTL, 8);
    auto batch = mesh::DecodeProductionVPNPacketBatch(e);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->Direction, "gateway_to_client");
    EXPECT_EQ(batch->VPNConnectionID, "vpn-1");
  }
}

TEST(FabricPacketTransport, Refusals) {
  auto forward = std::make_shared<RecordingForward>();
  FabricPacketTransport t = fabric(forward);
  t.RouteID.clear();
  // The route is already incomplete here, yet the send succeeds, because empty packets are
  // stripped before the identity is checked.
  EXPECT_TRUE(t.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{{}, {}}))
      << "only empty packets";
  auto st = t.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{{udp(1, 1)}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fabric packet transport route identity is incomplete");
  t = fabric(nullptr);
  t.ForwardTransport.reset();
  // The route is complete again, so only the absent forward transport can cause this error.
  EXPECT_TRUE(
      is(t.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{{udp(1, 1)}}).error(),
         mesh::ErrForwardRuntimeUnavailable));
  // This transport has no inbox either, and receiving reports that with the same error.
  EXPECT_TRUE(is(t.ReceiveGatewayPacketBatch(Context::background(), 1ms).error(),
                 mesh::ErrForwardRuntimeUnavailable));
  EXPECT_TRUE(forward->sent.empty());
}

TEST(FabricPacketTransport, LongBatchGoesAsConsecutiveEnvelopesInOrder) {
  auto forward = std::make_shared<RecordingForward>();
  FabricPacketTransport t = fabric(forward);
  t.NextHopNodeID = "B";
  t.RoutePath = {"A", "B", "C"};
  std::vector<Packet> batch;
  // Each packet is 1000 bytes, so the batch holds 2048000 bytes, nearly eight times the
  // 262144-byte limit, and has to be split.
  for (std::uint16_t i = 0; i < 2048; ++i) batch.push_back(udp(972, i));
  ASSERT_TRUE(t.SendGatewayPacketBatch(Context::background(), batch));
  ASSERT_GT(forward->sent.size(), 1u);
  std::vector<Packet> carried;
  for (const auto& [to, e] : forward->sent) {
    EXPECT_EQ(to, "B");
    EXPECT_LE(e.Payload.bytes.size(),
              static_cast<std::size_t>(mesh::MaxProductionVPNPacketPayloadBytes));
    auto b = mesh::DecodeProductionVPNPacketBatch(e);
    ASSERT_TRUE(b) << b.error().message();
    carried.insert(carried.end(), b->Packets.begin(), b->Packets.end());
  }
  // Equality over the joined envelopes shows at once that no packet was lost, repeated or moved
  // out of order.
  EXPECT_EQ(carried, batch);
  // Each envelope but the last is cut where the next packet would not fit.
  const std::size_t perPacket = mesh::vpnPacketBatchPacketBytes(1000);
  // The last envelope is left out because it holds whatever remains. The margin is two packets
  // rather than one, so a cut one packet earlier than the tightest fit still passes.
  for (std::size_t i = 0; i + 1 < forward->sent.size(); ++i) {
    EXPECT_GT(forward->sent[i].second.Payload.bytes.size() + 2 * perPacket,
              static_cast<std::size_t>(mesh::MaxProductionVPNPacketPayloadBytes));
  }
}

TEST(FabricPacketTransport, FirstFailedEnvelopeEndsTheSend) {
  auto forward = std::make_shared<RecordingForward>();
  forward->failAt = 2;
  FabricPacketTransport t = fabric(forward);
  std::vector<Packet> batch;
  // A million bytes of packets need more than three envelopes, so a send that went on after the
  // refusal would record more than two.
  for (std::uint16_t i = 0; i < 1000; ++i) batch.push_back(udp(972, i));
  auto st = t.SendGatewayPacketBatch(Context::background(), batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "next hop refused");
  EXPECT_EQ(forward->sent.size(), 2u);
}

TEST(FabricPacketTransport, ReceivesFromTheInboxInItsDirection) {
  auto inbox = NewFabricPacketInbox(8);
  FabricPacketTransport t = fabric(std::make_shared<RecordingForward>());
  t.Inbox = inbox;
  ASSERT_TRUE(inbox->DeliverLocalPacketBatch("vpn-1", "client_to_gateway",
                                             std::vector<Packet>{{udp(1, 1)}}));
  auto got = t.ReceiveGatewayPacketBatch(Context::background(), 10ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<Packet>{udp(1, 1)});
  // The direction is a free-form part of the queue key: once it is changed, the same transport
  // reads another queue of the same connection.
  t.ReceiveDirection = "elsewhere";
  ASSERT_TRUE(
      inbox->DeliverLocalPacketBatch("vpn-1", "elsewhere", std::vector<Packet>{{udp(1, 2)}}));
  got = t.ReceiveGatewayPacketBatch(Context::background(), 10ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<Packet>{udp(1, 2)});
}

TEST(LocalPacketTransport, SendsDownstreamIntoTheInboxAndReceivesUpstream) {
  auto inbox = NewFabricPacketInbox(8);
  LocalPacketTransport t(inbox, "vpn-1");
  // The empty packet in the middle is dropped, and the other two stay together in one batch.
  ASSERT_TRUE(t.SendGatewayPacketBatch(Context::background(),
                                       std::vector<Packet>{{udp(1, 1)}, {}, {udp(1, 2)}}));
  auto s = inbox->Snapshot();
  // Depth counts batches, not packets, so two packets in one batch give 1.
  EXPECT_EQ(s.QueueDepths.at("vpn-1:gateway_to_client"), 1);
  auto down = inbox->Receive(Context::background(), "vpn-1", "gateway_to_client", 10ms);
  ASSERT_TRUE(down);
  EXPECT_EQ(*down, (std::vector<Packet>{udp(1, 1), udp(1, 2)}));

  // Nothing was queued upstream, and running into the time-out is a success with no packets, not
  // an error.
  auto none = t.ReceiveGatewayPacketBatch(Context::background(), 20ms);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  LocalPacketTransport noInbox(nullptr, "vpn-1");
  // Stripping comes before the inbox check, so this succeeds without an inbox, while the real
  // packet below does not.
  EXPECT_TRUE(noInbox.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{{}}));
  EXPECT_TRUE(
      is(noInbox.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{{udp(1, 1)}})
             .error(),
         mesh::ErrForwardRuntimeUnavailable));
  // The local transport does not check its connection id; the refusal comes from the inbox and is
  // passed on.
  LocalPacketTransport noID(inbox, "");
  EXPECT_TRUE(is(
      noID.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{{udp(1, 1)}}).error(),
      mesh::ErrForwardEnvelopeInvalid));
}

TEST(TransportName, KnownAndOther) {
  auto inbox = NewFabricPacketInbox(1);
  LocalPacketTransport local(inbox, "v");
  // Left unconfigured, since the name depends on the type and not on the fields.
  FabricPacketTransport fab;
  BackendPacketTransport backend(nullptr, "c", "v");
  EXPECT_EQ(transportName(nullptr), "none");
  EXPECT_EQ(transportName(&local), "local_fabric_inbox");
  EXPECT_EQ(transportName(&fab), "fabric_mesh");
  EXPECT_EQ(transportName(&backend), "backend_http_packet_relay");
  struct Custom final : PacketTransport {
    Result<std::vector<Packet>> ReceiveGatewayPacketBatch(const Context&,
                                                          std::chrono::nanoseconds) override {
      return std::vector<Packet>{};
    }
    Status SendGatewayPacketBatch(const Context&, std::span<const Packet>) override { return ok(); }
  } custom;
  // A type without a fixed name gets a text containing its own type name; only that part is
  // asserted, and the rest is left open.
  EXPECT_NE(transportName(&custom).find("Custom"), std::string::npos) << transportName(&custom);
}

}  // namespace
}  // namespace qim::vpnruntime

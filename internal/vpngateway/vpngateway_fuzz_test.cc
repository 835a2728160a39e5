// Hostile bytes for what the VPN runtime reads from peers and from the TUN
// device: the fabric packet batch payload, and raw IP packets as the flow
// keys, the TCP-control rule, the log summaries and the checksum repair see
// them.
#include <gtest/gtest.h>

#include <vector>

#include "internal/platform/mutation_test_util.h"
#include "internal/vpnflow/checksum.h"
#include "internal/vpnflow/flow_key.h"
#include "internal/vpnflow/packet.h"
#include "internal/vpnflow/packet_test_util.h"
#include "internal/vpngateway/fabric_vpn_packet.h"

namespace qim::vpnruntime {
namespace {

using testing::Bytes;

std::vector<Bytes> rawPacketSeeds() {
  return {
      testing::ipv4({.proto = 6, .payload = testing::tcpSegment(0x02, 12)}),
      testing::ipv4({.proto = 17, .payload = testing::udpDatagram(30)}),
      testing::ipv4({.proto = 1, .payload = testing::icmpEcho(7, 1, 16)}),
      testing::ipv4({.proto = 6, .payload = testing::tcpSegment(0x10), .optionBytes = 8}),
      testing::ipv4({.proto = 17, .payload = testing::udpDatagram(20), .moreFragments = true}),
      testing::ipv4({.proto = 17, .payload = Bytes(24, 9), .fragmentOffset = 3}),
      testing::ipv6(6, testing::tcpSegment(0x11, 4)),
      testing::ipv6(17, testing::udpDatagram(10)),
      testing::ipv6(58, testing::icmpEcho(1, 2, 8)),
  };
}

TEST(FabricVPNPacketFuzz, HostilePayloadsDecodeOrFailCleanly) {
  auto raw = rawPacketSeeds();
  std::vector<Bytes> seeds;
  const std::vector<std::vector<Packet>> batches = {
      {raw[0]}, {raw[1], raw[6]}, {{0xab}}, {raw[2], raw[3], raw[4], raw[7]}};
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto p = encodeFabricVPNPacketPayload(
        {.VPNConnectionID = std::string(1 + 5 * i, 'v'),
         .Direction = i % 2 ? "client_to_gateway" : "gateway_to_client",
         .Now = Time::from_unix(1781510400 + static_cast<std::int64_t>(i), 5)},
        batches[i]);
    ASSERT_TRUE(p) << p.error().message();
    seeds.push_back(*p);
  }
  // Header fields, then the first packet's length right after a 1-byte id.
  const fuzz::MutationField fields[] = {{4, 1}, {5, 1}, {6, 2}, {8, 2}, {12, 8}, {25, 4}, {0, 4}};

  fuzz::Mutator m(0x51565042);
  mesh::VPNPacketBatchPayload kept;
  int decoded = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    const Bytes in = m.next(seeds, fields);
    SCOPED_TRACE(::testing::Message() << "iteration " << iter << " size " << in.size());

    auto batch = decodeFabricVPNPacketPayload(in);
    // A receiver keeps one batch across decodes; what it held must not leak
    // into the next answer.
    auto keptStatus = decodeFabricVPNPacketPayloadInto(in, kept);
    ASSERT_EQ(keptStatus.has_value(), batch.has_value());
    if (!batch) {
      ASSERT_TRUE(is(batch.error(), ErrFabricVPNPacketPayload)) << batch.error().message();
      ASSERT_TRUE(kept.Packets.empty());
      continue;
    }
    ++decoded;
    ASSERT_EQ(kept, *batch);
    std::size_t bytes = batch->VPNConnectionID.size();
    for (const auto& p : batch->Packets) {
      ASSERT_FALSE(p.empty());
      bytes += p.size() + fabricVPNPacketLengthField;
    }
    ASSERT_LE(bytes + fabricVPNPacketPayloadHeader, in.size());

    // What decodes writes back to the same bytes, the reserved ones zeroed.
    auto again = encodeFabricVPNPacketPayload({.VPNConnectionID = batch->VPNConnectionID,
                                               .Direction = batch->Direction.str(),
                                               .Now = batch->SentAt},
                                              batch->Packets);
    ASSERT_TRUE(again) << again.error().message();
    Bytes want = in;
    for (int i : {10, 11, 20, 21, 22, 23}) want[i] = 0;
    ASSERT_EQ(*again, want);

    fabricproto::Frame frame{.Type = fabricproto::FrameData, .StreamID = 3, .Payload = in};
    ASSERT_TRUE(DecodeFabricVPNPacketDataFrame(frame).has_value());
  }
  // Enough damaged payloads still decode for the round trip to be tested.
  EXPECT_GT(decoded, 1000);
}

TEST(RawPacketFuzz, HostilePacketsAreClassifiedSummarisedAndRepairedSafely) {
  const auto seeds = rawPacketSeeds();
  // IPv4 version/header length, total length, fragment field, protocol and
  // the transport's data offset; IPv6 payload length and next header.
  const fuzz::MutationField fields[] = {{0, 1}, {2, 2}, {6, 2}, {9, 1}, {32, 1}, {4, 2}, {6, 1}};

  fuzz::Mutator m(0x45000054);
  for (int iter = 0; iter < 30000; ++iter) {
    Bytes in = m.next(seeds, fields);
    SCOPED_TRACE(::testing::Message() << "iteration " << iter << " size " << in.size());

    const std::int64_t shards = static_cast<std::int64_t>(m.below(20)) - 2;
    PacketFlow flow = classifyPacketFlow(in, shards);
    ASSERT_FALSE(flow.Key.view().empty());
    ASSERT_LE(flow.Key.view().size(), PacketFlowKey::kMaxSize);
    ASSERT_LT(flow.Shard, static_cast<std::uint32_t>(shards > 0 ? shards : 8));

    (void)isTCPControlPacket(in);
    const std::string summary = summarizePacket(in);
    ASSERT_FALSE(summary.empty());
    ASSERT_LE(summary.size(), 160u) << summary;

    // The repair never changes the length, touches nothing it refuses, and
    // is settled after one pass.
    Bytes fixed = in;
    if (normalizeIPv4PacketChecksums(fixed) == ChecksumVerdict::Deliver) {
      ASSERT_EQ(fixed.size(), in.size());
      Bytes twice = fixed;
      ASSERT_EQ(normalizeIPv4PacketChecksums(twice), ChecksumVerdict::Deliver);
      ASSERT_EQ(twice, fixed);
    } else {
      ASSERT_EQ(fixed, in);
    }
  }
}

}  // namespace
}  // namespace qim::vpnruntime

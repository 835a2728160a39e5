// Flow keys and shards: the direction-independent keys and the vectors other
// nodes compute the same way.
#include "internal/vpnruntime/flow_key.h"

#include <gtest/gtest.h>

#include "internal/vpnruntime/packet_test_util.h"

namespace qim::vpnruntime {
namespace {

using testing::Bytes;

// Writes the ports high byte first into the segment's first four bytes, where transportPorts reads
// them. The key builders never read a checksum, so overwriting the ports here cannot affect the
// result.
Bytes tcp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport) {
  Bytes seg = testing::tcpSegment(0x10);
  seg[0] = static_cast<std::uint8_t>(sport >> 8), seg[1] = static_cast<std::uint8_t>(sport);
  seg[2] = static_cast<std::uint8_t>(dport >> 8), seg[3] = static_cast<std::uint8_t>(dport);
  return testing::ipv4({.proto = 6, .payload = seg, .src = src, .dst = dst});
}

TEST(FlowKeyTest, Vectors) {
  EXPECT_EQ(packetFlowKey(Bytes{0x45}).view(), "ipv4-short:af63f84c86021c20");
  EXPECT_EQ(classifyPacketFlow({}, 8).Key.view(), "empty");
  EXPECT_EQ(classifyPacketFlow({}, 8).Shard, 6u);
  // Hashes the literal key text, so this placement is checked apart from packet parsing.
  EXPECT_EQ(fnv1a32(std::string_view("ipv4:6:0a000001:80:0a000002:443")) % 8, 6u);
}

TEST(FlowKeyTest, BothDirectionsShareOneKey) {
  const auto out = tcp(0x0a000002, 443, 0x0a000001, 80);
  const auto back = tcp(0x0a000001, 80, 0x0a000002, 443);
  EXPECT_EQ(packetFlowKey(out).view(), "ipv4:6:0a000001:80:0a000002:443");
  EXPECT_EQ(packetFlowKey(back).view(), "ipv4:6:0a000001:80:0a000002:443");
  EXPECT_EQ(classifyPacketFlow(out, 8).Shard, 6u);
  // With equal addresses the port alone decides, and it is compared as a number: 80 comes before
  // 5000, although "5000" sorts first as text.
  EXPECT_EQ(packetFlowKey(tcp(0x7f000001, 5000, 0x7f000001, 80)).view(),
            "ipv4:6:7f000001:80:7f000001:5000");
}

TEST(FlowKeyTest, PacketsThatDoNotParse) {
  Bytes invalid(20, 0);
  // A low nibble of 4 claims a 16-byte header, below the minimum of 20.
  invalid[0] = 0x44;
  Bytes longHeader(40, 0);
  // A low nibble of 15 claims 60 header bytes in a packet of 40.
  longHeader[0] = 0x4f;
  Bytes opaque(20, 0);
  opaque[0] = 0x50;
  EXPECT_TRUE(packetFlowKey(invalid).view().starts_with("ipv4-invalid:"));
  EXPECT_TRUE(packetFlowKey(longHeader).view().starts_with("ipv4-invalid:"));
  EXPECT_TRUE(packetFlowKey(opaque).view().starts_with("opaque:"));
  Bytes v6(39, 0);
  v6[0] = 0x60;
  EXPECT_TRUE(packetFlowKey(v6).view().starts_with("ipv6-short:"));
  EXPECT_EQ(classifyPacketFlow(Bytes{0x45}, 1).Shard, 0u);
  // A negative count must behave as the default of 8.
  EXPECT_EQ(classifyPacketFlow(Bytes{0x45}, -3).Shard, classifyPacketFlow(Bytes{0x45}, 8).Shard);
}

}  // namespace
}  // namespace qim::vpnruntime

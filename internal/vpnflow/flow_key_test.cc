// Flow keys and shards: the direction-independent keys and the vectors other
// nodes compute the same way.
#include "internal/vpnflow/flow_key.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/vpnflow/packet_test_util.h"

namespace qim::vpnruntime {
namespace {

using testing::Bytes;

// Writes both ports in network byte order into a finished segment, so a test can state the two
// endpoints freely and swap them for the return direction.
Bytes tcp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport) {
  Bytes seg = testing::tcpSegment(0x10);
  seg[0] = static_cast<std::uint8_t>(sport >> 8), seg[1] = static_cast<std::uint8_t>(sport);
  seg[2] = static_cast<std::uint8_t>(dport >> 8), seg[3] = static_cast<std::uint8_t>(dport);
  return testing::ipv4({.proto = 6, .payload = seg, .src = src, .dst = dst});
}

TEST(FlowKeyTest, Vectors) {
  // One byte is far short of an IPv4 header, so the key carries the hash of that single byte.
  EXPECT_EQ(packetFlowKey(Bytes{0x45}).view(), "ipv4-short:af63f84c86021c20");
  EXPECT_EQ(classifyPacketFlow({}, 8).Key.view(), "empty");
  EXPECT_EQ(classifyPacketFlow({}, 8).Shard, 6u);
  // Hashes the literal text by itself, so a later mismatch can be traced either to the key or to
  // the hash.
  EXPECT_EQ(fnv1a32(std::string_view("ipv4:6:0a000001:80:0a000002:443")) % 8, 6u);
}

TEST(FlowKeyTest, BothDirectionsShareOneKey) {
  // The sender has the larger address here, so its endpoint has to be swapped to second place; the
  // packet going back needs no swap.
  const auto out = tcp(0x0a000002, 443, 0x0a000001, 80);
  const auto back = tcp(0x0a000001, 80, 0x0a000002, 443);
  EXPECT_EQ(packetFlowKey(out).view(), "ipv4:6:0a000001:80:0a000002:443");
  EXPECT_EQ(packetFlowKey(back).view(), "ipv4:6:0a000001:80:0a000002:443");
  EXPECT_EQ(classifyPacketFlow(out, 8).Shard, 6u);
  // With equal addresses the ports decide, and they compare as numbers: 80 precedes 5000, although
  // the text "5000" would sort before "80".
  EXPECT_EQ(packetFlowKey(tcp(0x7f000001, 5000, 0x7f000001, 80)).view(),
            "ipv4:6:7f000001:80:7f000001:5000");
}

// Keys written digit by digit and shards hashed from a precomputed
// "<family>:<protocol>:" state: every key text matches one built the plain
// way, and every shard is the FNV-1a-32 of the whole text.
TEST(FlowKeyTest, KeyTextsAndShardsAcrossProtocolsAndPorts) {
  // Values on both sides of each change in digit count, such as 9 and 10 or 9999 and 10000, to
  // reach the different lengths the decimal writer handles. The protocols do the same for one to
  // three digits.
  const std::uint16_t ports[] = {0, 9, 10, 99, 100, 999, 1000, 9999, 10000, 65535};
  const std::uint8_t protocols[] = {0, 1, 6, 9, 17, 58, 99, 100, 132, 255};
  std::vector<std::pair<Bytes, std::string>> cases;
  for (std::uint8_t proto : protocols) {
    for (std::uint16_t port : ports) {
      Bytes l4 = testing::udpDatagram(4, port, static_cast<std::uint16_t>(65535 - port));
      const bool hasPorts = proto == 6 || proto == 17;
      // Ports are read for TCP and UDP only, so the other protocols expect 0. The names lo and hi
      // follow the order of the addresses and not the size of the ports: for port 65535, lo is
      // 65535 and hi is 0.
      const std::string lo = hasPorts ? std::to_string(port) : "0";
      const std::string hi = hasPorts ? std::to_string(65535 - port) : "0";
      cases.emplace_back(testing::ipv4({.proto = proto, .payload = l4}),
                         "ipv4:" + std::to_string(proto) + ":0a4d0002:" + lo + ":c6120002:" + hi);
      cases.emplace_back(testing::ipv6(proto, l4),
                         "ipv6:" + std::to_string(proto) + ":fd000000000000000000000000000001:" +
                             lo + ":fd000000000000000000000000000002:" + hi);
    }
  }
  cases.emplace_back(Bytes{}, "empty");
  cases.emplace_back(Bytes{0x45}, "ipv4-short:af63f84c86021c20");
  for (const auto& [packet, want] : cases) {
    const PacketFlowKey key = packetFlowKey(packet);
    // Stops at a wrong key, since the shard expected below is worked out from the same text.
    ASSERT_EQ(key.view(), want);
    ASSERT_LE(key.view().size(), PacketFlowKey::kMaxSize);
    // Covers a mask (8), a true modulo (7), a single shard (1) and the fallback to 8 (0).
    for (std::int64_t shards : {8, 7, 1, 0}) {
      const auto n = static_cast<std::uint32_t>(shards <= 0 ? 8 : shards);
      const PacketFlow flow = classifyPacketFlow(packet, shards);
      EXPECT_EQ(flow.Key.view(), want);
      // The expected value hashes the full text from its start, so a wrong state or length in the
      // prefix tables would show up here.
      EXPECT_EQ(flow.Shard, fnv1a32(std::string_view(want)) % n) << want << " over " << shards;
    }
  }
  // Non-IP packets hash the same way, with nothing precomputed.
  for (const Bytes& p : {Bytes(20, 0x50), Bytes(39, 0x60), Bytes{0x44, 0, 0, 0}}) {
    // These three are an unknown version, an IPv6 header one byte too short and a four-byte IPv4
    // packet.
    const PacketFlow flow = classifyPacketFlow(p, 8);
    EXPECT_EQ(flow.Key.view(), packetFlowKey(p).view());
    EXPECT_EQ(flow.Shard, fnv1a32(flow.Key.view()) % 8);
  }
}

TEST(FlowKeyTest, PacketsThatDoNotParse) {
  Bytes invalid(20, 0);
  // A header length of 4 words is 16 bytes, below the minimum of 20.
  invalid[0] = 0x44;
  Bytes longHeader(40, 0);
  // Claims 15 words, or 60 bytes, in a packet of 40.
  longHeader[0] = 0x4f;
  Bytes opaque(20, 0);
  // Version 5 is neither IPv4 nor IPv6, so the bytes are hashed without being parsed.
  opaque[0] = 0x50;
  EXPECT_TRUE(packetFlowKey(invalid).view().starts_with("ipv4-invalid:"));
  EXPECT_TRUE(packetFlowKey(longHeader).view().starts_with("ipv4-invalid:"));
  EXPECT_TRUE(packetFlowKey(opaque).view().starts_with("opaque:"));
  Bytes v6(39, 0);
  v6[0] = 0x60;
  EXPECT_TRUE(packetFlowKey(v6).view().starts_with("ipv6-short:"));
  // With one shard everything maps to 0, and a negative count behaves like 8.
  EXPECT_EQ(classifyPacketFlow(Bytes{0x45}, 1).Shard, 0u);
  EXPECT_EQ(classifyPacketFlow(Bytes{0x45}, -3).Shard, classifyPacketFlow(Bytes{0x45}, 8).Shard);
}

}  // namespace
}  // namespace qim::vpnruntime

/*
 * Checks how raw packet bytes are classified, summarised and copied in batches. The control table
 * feeds each packet to isTCPControlPacket alone, then to batchHasTCPControlPacket behind a UDP
 * packet, and expects the same answer from both. Packets come from the builders in
 * packet_test_util.h, and several malformed ones are made by editing header bytes afterwards. The
 * summary cases compare whole strings, so a change of wording or byte count fails them.
 */
#include "internal/vpnflow/packet.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/vpnflow/packet_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace testing;

struct ControlCase {
  // Becomes the test name suffix, so it must be unique in the table and use characters gtest
  // accepts.
  std::string name;
  std::function<Bytes()> packet;
  bool control;
};

class TCPControlPacket : public ::testing::TestWithParam<ControlCase> {};

TEST_P(TCPControlPacket, Classifies) {
  const Bytes p = GetParam().packet();
  EXPECT_EQ(isTCPControlPacket(p), GetParam().control);
  // The UDP packet in front is not control, so a true answer shows that the scan goes on past the
  // first packet.
  EXPECT_EQ(batchHasTCPControlPacket(std::vector<Packet>{ipv4({.payload = udpDatagram(4)}), p}),
            GetParam().control);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, TCPControlPacket,
    ::testing::Values(
        ControlCase{"AckOnly", [] { return ipv4({.proto = 6, .payload = tcpSegment(0x10)}); },
                    true},
        ControlCase{"Syn", [] { return ipv4({.proto = 6, .payload = tcpSegment(0x02)}); }, true},
        ControlCase{"Fin", [] { return ipv4({.proto = 6, .payload = tcpSegment(0x01)}); }, true},
        ControlCase{"Rst", [] { return ipv4({.proto = 6, .payload = tcpSegment(0x04)}); }, true},
        ControlCase{"PshOnly", [] { return ipv4({.proto = 6, .payload = tcpSegment(0x08)}); },
                    false},
        // Data segments carry ACK as well; only FIN, SYN or RST put one ahead.
        ControlCase{"AckWithData",
                    [] { return ipv4({.proto = 6, .payload = tcpSegment(0x10, 1)}); }, false},
        ControlCase{"PshAckWithBulkData",
                    [] { return ipv4({.proto = 6, .payload = tcpSegment(0x18, 1400)}); }, false},
        ControlCase{"FinAckWithData",
                    [] { return ipv4({.proto = 6, .payload = tcpSegment(0x11, 100)}); }, true},
        ControlCase{"RstAckWithData",
                    [] { return ipv4({.proto = 6, .payload = tcpSegment(0x14, 10)}); }, true},
        ControlCase{"BareAckWithTCPOptions",
                    [] {
                      // 20 header bytes plus 12 more; with the offset set to 8 words (8 * 4 = 32)
                      // no data is left, so the ACK counts as bare.
                      Bytes seg = tcpSegment(0x10, 12);
                      seg[12] = 0x80;  // 32-byte header: the 12 bytes are options
                      return ipv4({.proto = 6, .payload = seg});
                    },
                    true},
        ControlCase{"BareAckPaddedPastTotalLength",
                    [] {
                      Bytes p = ipv4({.proto = 6, .payload = tcpSegment(0x10)});
                      // The IP total length stays 40 while the buffer grows to 46, so the 6
                      // trailing bytes must not be taken for TCP data.
                      p.insert(p.end(), 6, 0);
                      return p;
                    },
                    true},
        ControlCase{"DataOffsetBelow20CountsAs20",
                    [] {
                      Bytes seg = tcpSegment(0x10);
                      // An offset of 0 words is read as the 20-byte minimum, which leaves 20 - 20
                      // = 0 data bytes.
                      seg[12] = 0x00;
                      return ipv4({.proto = 6, .payload = seg});
                    },
                    true},
        ControlCase{"DataOffsetBelow20WithData",
                    [] {
                      Bytes seg = tcpSegment(0x10, 4);
                      // Same offset, but 24 - 20 = 4 bytes of data remain, so the ACK is not bare.
                      seg[12] = 0x00;
                      return ipv4({.proto = 6, .payload = seg});
                    },
                    false},
        ControlCase{
            "AckWithOptions",
            [] { return ipv4({.proto = 6, .payload = tcpSegment(0x10), .optionBytes = 8}); }, true},
        ControlCase{"TCPHeaderCutShort",
                    [] { return ipv4({.proto = 6, .payload = Bytes(19, 0x10)}); }, false},
        ControlCase{"HeaderLengthBelow20",
                    [] {
                      Bytes p = ipv4({.proto = 6, .payload = tcpSegment(0x10)});
                      // Version 4 with a header length of 4 words, 16 bytes, below the IPv4
                      // minimum of 20.
                      p[0] = 0x44;
                      return p;
                    },
                    false},
        ControlCase{"UDP", [] { return ipv4({.proto = 17, .payload = udpDatagram(40)}); }, false},
        ControlCase{"IPv6TCP", [] { return ipv6(6, tcpSegment(0x10)); }, false},
        ControlCase{"Empty", [] { return Bytes{}; }, false}),
    [](const auto& info) { return info.param.name; });

TEST(SummarizePacket, EveryForm) {
  struct Case {
    Bytes packet;
    std::string want;
  };
  Bytes badIHL = ipv4({.proto = 6, .payload = tcpSegment(0x10)});
  badIHL[0] = 0x44;
  Bytes pastIHL(24, 0);
  // Header length of 15 words, 60 bytes, which runs past the 24-byte buffer.
  pastIHL[0] = 0x4f;
  Bytes version1(20, 0);
  version1[0] = 0x15;
  // The truncated cases are shorter than the fixed headers: 12 of 20 bytes for IPv4, 20 of 40 for
  // IPv6.
  const Case cases[] = {
      {{}, "empty"},
      {Bytes(12, 0x45), "ipv4 truncated bytes=12"},
      {badIHL, "ipv4 invalid_ihl=16 bytes=40"},
      {pastIHL, "ipv4 invalid_ihl=60 bytes=24"},
      {ipv4({.proto = 6, .payload = tcpSegment(0x10)}),
       "ipv4 10.77.0.2 -> 198.18.0.2 proto=6 bytes=40"},
      {Bytes(20, 0x60), "ipv6 truncated bytes=20"},
      {ipv6(17, udpDatagram(0)), "ipv6 fd00::1 -> fd00::2 next=17 bytes=48"},
      {version1, "ip_version=1 bytes=20"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarizePacket(c.packet), c.want);
}

TEST(CleanPacketBatch, FreshCopiesWithoutEmptyPackets) {
  std::vector<Packet> in{{1, 2}, {}, {3}};
  std::vector<Packet> out = cleanPacketBatch(in);
  // ASSERT stops the test on a mismatch, since the lines below index out[0].
  ASSERT_EQ(out, (std::vector<Packet>{{1, 2}, {3}}));
  // Writing to the input shows that the output owns its bytes instead of sharing them.
  in[0][0] = 9;
  EXPECT_EQ(out[0][0], 1);
  EXPECT_NE(out[0].data(), in[0].data());
}

}  // namespace
}  // namespace qim::vpnruntime

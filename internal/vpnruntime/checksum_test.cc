/*
 * Checks the IPv4 checksum repair against a table of packets, then the UDP zero rule and the plain
 * sum on fixed numbers. Each table row builds a packet and says how far the repair may reach; one
 * parameterized test runs the repair on a copy and compares it with the original. Expected
 * checksums are not stored: a region with a correct checksum in place must itself sum to 0.
 */
#include "internal/vpnruntime/checksum.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/vpnruntime/packet_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace testing;

// How far the repair may go: no byte changed, the header checksum alone with the payload
// identical, or the header and transport checksums.
enum class Repair { Untouched, HeaderOnly, Both };

struct Case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::function<Bytes()> packet;
  bool result;
  Repair repair;
  std::size_t checkedLength = 0;  // 0: the whole packet; else bytes after it must stay
};

std::size_t headerLength(const Bytes& p) { return static_cast<std::size_t>(p[0] & 0x0f) * 4; }

// A datagram whose correct UDP checksum is 0: two payload bytes cancel the sum.
Bytes udpSummingToZero() {
  Bytes p = ipv4({.proto = 17, .payload = udpDatagram(10)});
  const std::size_t h = headerLength(p);
  // With these two bytes zero the rest sums to S and c is ~S. Putting c in their place makes S +
  // ~S = 0xffff, whose complement is 0: for S = 0x1234, c is 0xedcb. The bytes must start at an
  // even payload offset to form one word, and the UDP checksum field, summed here as well, has to
  // be zero.
  p[h + 8] = p[h + 9] = 0;
  const std::uint16_t c = transportChecksum(std::span(p).first(h), std::span(p).subspan(h), 17);
  p[h + 8] = static_cast<std::uint8_t>(c >> 8);
  p[h + 9] = static_cast<std::uint8_t>(c);
  return p;
}

Bytes withGarbage(Bytes p) {
  // Wrong checksums everywhere the repair might look.
  for (std::size_t i = 10; i < 12 && i < p.size(); ++i) p[i] = 0xee;
  // Starts past the fixed header, so version, lengths, fragment bits and protocol survive and the
  // packet takes the same path through the repair. With a 20-byte header it flips payload bytes 0,
  // 5, 10 and so on, which the transport checksum covers.
  for (std::size_t i = 20; i < p.size(); i += 5) p[i] ^= 0x5a;
  return p;
}

class ChecksumRepair : public ::testing::TestWithParam<Case> {};

TEST_P(ChecksumRepair, RepairsWhatItShouldAndOnlyThat) {
  const Case& c = GetParam();
  const Bytes original = c.packet();
  Bytes p = original;
  EXPECT_EQ(normalizeIPv4PacketChecksums(p), c.result);
  // Fatal on mismatch, because the comparisons below walk both buffers by one length.
  ASSERT_EQ(p.size(), original.size());
  const std::size_t length = c.checkedLength ? c.checkedLength : p.size();
  switch (c.repair) {
    case Repair::Untouched:
      EXPECT_EQ(p, original);
      break;
    case Repair::HeaderOnly:
      // Data summed together with its own correct checksum gives 0xffff, which complements to 0.
      EXPECT_EQ(checksum(std::span(p).first(headerLength(p))), 0);
      EXPECT_TRUE(
          std::equal(p.begin() + headerLength(p), p.end(), original.begin() + headerLength(p)))
          << "payload changed";
      break;
    case Repair::Both: {
      const std::size_t h = headerLength(p);
      EXPECT_EQ(checksum(std::span(p).first(h)), 0);
      auto payload = std::span(p).subspan(h, length - h);
      // ICMP's checksum covers its message alone; TCP and UDP add the pseudo-header.
      if (p[9] == 1) {
        EXPECT_EQ(checksum(payload), 0);
      } else {
        EXPECT_EQ(transportChecksum(std::span(p).first(h), payload, p[9]), 0);
      }
      break;
    }
  }
  if (length < p.size()) {
    EXPECT_TRUE(std::equal(p.begin() + length, p.end(), original.begin() + length))
        << "bytes after the total length changed";
  }
  // The repair zeroes each checksum field before summing, so its own earlier result must not
  // influence a second run.
  Bytes twice = p;
  normalizeIPv4PacketChecksums(twice);
  EXPECT_EQ(twice, p) << "a second repair changed the bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Packets, ChecksumRepair,
    ::testing::Values(
        Case{"Short19Bytes", [] { return Bytes(19, 0x45); }, false, Repair::Untouched},
        Case{"IPv6", [] { return ipv6(17, udpDatagram(8)); }, false, Repair::Untouched},
        Case{"HeaderLengthNibble4",
             [] {
               Bytes p = ipv4({.payload = udpDatagram(8)});
               // Four words make 16 bytes, below the 20-byte minimum.
               p[0] = 0x44;
               return p;
             },
             false, Repair::Untouched},
        Case{"HeaderPastPacket",
             [] {
               Bytes p = ipv4({.payload = udpDatagram(8)});
               // Fifteen words claim a 60-byte header, more than this packet holds.
               p[0] = 0x4f;
               return p;
             },
             false, Repair::Untouched},
        Case{"TotalLengthBelowHeader",
             [] {
               Bytes p = ipv4({.payload = udpDatagram(8)});
               p[2] = 0, p[3] = 12;
               return p;
             },
             false, Repair::Untouched},
        Case{"ExtraBytesAfterTotalLength",
             [] {
               Bytes p = withGarbage(ipv4({.proto = 6, .payload = tcpSegment(0x10, 9)}));
               // Appended after the packet is built, so the total length field does not count
               // these five bytes; the row's 20 + 29 marks where the checked part ends.
               p.insert(p.end(), {9, 9, 9, 9, 9});
               return p;
             },
             true, Repair::Both, 20 + 29},
        Case{"TotalLengthPastPacketIgnored",
             [] {
               Bytes p = withGarbage(ipv4({.proto = 17, .payload = udpDatagram(21)}));
               // 0x1000 is 4096, far past the packet, so the repair falls back to the real size.
               p[2] = 0x10, p[3] = 0;
               return p;
             },
             true, Repair::Both},
        Case{"TotalLengthZeroMeansPacket",
             [] {
               Bytes p = withGarbage(ipv4({.proto = 17, .payload = udpDatagram(3)}));
               p[2] = p[3] = 0;
               return p;
             },
             true, Repair::Both},
        Case{"TCPWith19BytePayloadHeaderOnly",
             [] { return withGarbage(ipv4({.proto = 6, .payload = Bytes(19, 0x77)})); }, true,
             Repair::HeaderOnly},
        Case{"TCPWith20BytePayload",
             [] { return withGarbage(ipv4({.proto = 6, .payload = tcpSegment(0x02)})); }, true,
             Repair::Both},
        Case{"UDPShortPayloadHeaderOnly",
             [] { return withGarbage(ipv4({.proto = 17, .payload = Bytes(7, 1)})); }, true,
             Repair::HeaderOnly},
        Case{"ICMPEcho", [] { return withGarbage(ipv4({.proto = 1, .payload = icmpEcho(7, 1)})); },
             true, Repair::Both},
        Case{"OtherProtocolHeaderOnly",
             [] { return withGarbage(ipv4({.proto = 47, .payload = Bytes(30, 3)})); }, true,
             Repair::HeaderOnly},
        Case{"OptionsInHeaderChecksum",
             [] {
               // Eight option bytes make a 28-byte header, and the flips at bytes 20 and 25 land
               // in the options, so a sum over only the first 20 bytes would fail.
               return withGarbage(
                   ipv4({.proto = 17, .payload = udpDatagram(16), .optionBytes = 8}));
             },
             true, Repair::Both},
        Case{"FirstFragmentKeepsTransportChecksum",
             [] {
               // More-fragments set with no offset given: the flag alone must stop the transport
               // repair. The last-fragment row below tests the offset alone.
               return withGarbage(
                   ipv4({.proto = 17, .payload = udpDatagram(32), .moreFragments = true}));
             },
             true, Repair::HeaderOnly},
        Case{"MiddleFragmentPayloadUntouched",
             [] {
               return withGarbage(ipv4({.proto = 6,
                                        .payload = Bytes(40, 0x33),
                                        .moreFragments = true,
                                        .fragmentOffset = 185}));
             },
             true, Repair::HeaderOnly},
        Case{"LastFragmentPayloadUntouched",
             [] {
               return withGarbage(
                   ipv4({.proto = 1, .payload = Bytes(24, 0x44), .fragmentOffset = 370}));
             },
             true, Repair::HeaderOnly},
        Case{"DontFragmentIsNoFragment",
             [] {
               Bytes p = withGarbage(ipv4({.proto = 17, .payload = udpDatagram(12)}));
               // 0x40 lies outside the masks 0x20 and 0x1f that the repair uses to detect a
               // fragment.
               p[6] |= 0x40;
               return p;
             },
             true, Repair::Both}),
    [](const auto& info) { return info.param.name; });

TEST(ChecksumRepair, UDPChecksumOfZeroIsSentAsAllOnes) {
  Bytes p = udpSummingToZero();
  ASSERT_TRUE(normalizeIPv4PacketChecksums(p));
  // The fixed 20 holds because this packet is built without options; 6 and 7 are the UDP
  // checksum's bytes.
  EXPECT_EQ(p[20 + 6], 0xff);
  EXPECT_EQ(p[20 + 7], 0xff);
}

TEST(Checksum, OddLengthAndCarries) {
  // RFC 1071's example words sum to 0x2ddf0 -> folded 0xddf2 -> complement 0x220d.
  const std::uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(checksum(words), 0x220d);
  const std::uint8_t odd[] = {0x12, 0x34, 0x56};
  // The odd byte 0x56 counts as 0x5600, giving 0x6834 and the checksum 0x97cb. The cast drops the
  // upper bits that ~ sets in an int.
  EXPECT_EQ(checksum(odd), static_cast<std::uint16_t>(~(0x1234 + 0x5600)));
  // An empty input sums to 0, and its complement is all ones.
  EXPECT_EQ(checksum({}), 0xffff);
}

}  // namespace
}  // namespace qim::vpnruntime

/*
 * Drives normalizeIPv4PacketChecksums over a table of packets and checks the verdict and the bytes
 * it leaves behind. Each row builds a packet, often by sending a well-formed one through helpers
 * that spoil the header checksum, put in offload's partial form or flip a payload bit. One
 * parameterized body runs the pass on a copy, compares it with the original as the row's After
 * value asks, and passes every delivered packet through a second time. Separate tests pin the UDP
 * result of zero and the plain checksum arithmetic.
 */
#include "internal/vpnflow/checksum.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/vpnflow/packet_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace testing;

// What a pass must leave: the bytes as they came, only the header checksum
// set, or the header and the transport checksum both right.
enum class After { Untouched, HeaderOnly, AllRight };

// The packet is held as a function, so its bytes are built when the test body runs and not while
// the suite is being registered. checkedLength comes last with a default, so a row names it only
// when bytes follow the datagram.
struct Case {
  std::string name;
  std::function<Bytes()> packet;
  ChecksumVerdict verdict;
  After after;
  std::size_t checkedLength = 0;  // 0: the whole packet; else bytes after it must stay
};

// The low nibble of byte 0 counts 32-bit words: 0x45 gives 20 bytes, 0x47 gives 28. The result is
// not checked against the packet, and p must not be empty.
std::size_t headerLength(const Bytes& p) { return static_cast<std::size_t>(p[0] & 0x0f) * 4; }

// Writes in network byte order without a bounds check, so at + 1 must lie inside the packet.
void put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// A wrong header checksum, as a client that leaves it to offload may send.
Bytes badHeaderSum(Bytes p) {
  // The pseudo-header takes only addresses, protocol and length, so spoiling these two bytes
  // leaves a transport checksum as valid as it was.
  p[10] = p[11] = 0xee;
  return p;
}

// The transport checksum as a sender with checksum offload leaves it (the
// pseudo-header sum over the first `length` bytes, 0: the whole packet),
// and a wrong header checksum.
Bytes offloadForm(Bytes p, std::size_t length = 0) {
  const std::size_t h = headerLength(p);
  // Anything but TCP is taken for UDP, so callers pass only those two protocols.
  const std::size_t field = p[9] == 6 ? 16 : 6;
  // The length summed is that of the transport segment, so the IP header, options included, is
  // taken off. What the field held before does not matter, because the partial form never reads
  // the segment.
  put16(p, h + field,
        partialTransportChecksum(std::span(p).first(h), (length ? length : p.size()) - h, p[9]));
  return badHeaderSum(p);
}

// A byte of the transport payload changed after the sender set its checksums.
Bytes changedOnTheWay(Bytes p) {
  // A single flipped bit moves the 16-bit sum by 4 or by 0x400, which the one's-complement sum
  // cannot absorb, so a checksum that verified before no longer does. It has to come after the
  // checksums are set.
  p[p.size() - 1] ^= 0x04;
  return p;
}

// A datagram whose correct UDP checksum is 0: two payload bytes cancel the sum.
Bytes udpSummingToZero() {
  Bytes p = ipv4({.proto = 17, .payload = udpDatagram(10)});
  const std::size_t h = headerLength(p);
  // The two bytes are cleared first so that their old value does not enter the sum computed next.
  p[h + 8] = p[h + 9] = 0;
  // If the rest folds to 0x1234, the call returns 0xedcb; with that word in the payload the sum
  // becomes 0xffff and its complement 0. The word sits at an even offset in the segment, so it is
  // added with its bytes in the same order.
  put16(p, h + 8, transportChecksum(std::span(p).first(h), std::span(p).subspan(h), 17));
  return p;
}

// Holds no state of its own. The table's tests run as Packets/ChecksumRepair, apart from the plain
// TEST further down that uses the bare suite name.
class ChecksumRepair : public ::testing::TestWithParam<Case> {};

TEST_P(ChecksumRepair, KeepsWhatVerifiesCompletesOffloadAndRefusesTheRest) {
  const Case& c = GetParam();
  const Bytes original = c.packet();
  Bytes p = original;
  EXPECT_EQ(normalizeIPv4PacketChecksums(p), c.verdict);
  // Fatal on failure, because the std::equal calls below walk p and original in step and would
  // read past the shorter one.
  ASSERT_EQ(p.size(), original.size());
  // For NotIPv4 rows this may point past the packet (0x4f gives 60), so the Untouched branch
  // compares whole packets and does not use it.
  const std::size_t h = headerLength(p);
  const std::size_t length = c.checkedLength ? c.checkedLength : p.size();
  switch (c.after) {
    case After::Untouched:
      EXPECT_EQ(p, original);
      break;
    case After::HeaderOnly:
      // Summed with its own checksum field included, a correct header gives 0xffff, whose
      // complement is 0.
      EXPECT_EQ(checksum(std::span(p).first(h)), 0);
      EXPECT_TRUE(std::equal(p.begin() + h, p.end(), original.begin() + h)) << "payload changed";
      break;
    case After::AllRight: {
      EXPECT_EQ(checksum(std::span(p).first(h)), 0);
      // Cut at the datagram's end, since trailing bytes belong neither to the sum nor to the
      // pseudo-header's length.
      auto payload = std::span(p).subspan(h, length - h);
      // ICMP's checksum covers its message alone, with no pseudo-header.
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
  // A completed or filled checksum must verify on the next pass and so be kept. The other verdicts
  // need no second run, as their rows already demand untouched bytes.
  if (c.verdict == ChecksumVerdict::Deliver) {
    Bytes twice = p;
    EXPECT_EQ(normalizeIPv4PacketChecksums(twice), ChecksumVerdict::Deliver);
    EXPECT_EQ(twice, p) << "a second pass changed the bytes";
  }
}

constexpr auto NotIPv4 = ChecksumVerdict::NotIPv4;
constexpr auto Deliver = ChecksumVerdict::Deliver;
constexpr auto Corrupt = ChecksumVerdict::Corrupt;

// The closing lambda turns each row's name into the test's name, so names must be unique and made
// of letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Packets, ChecksumRepair,
    ::testing::Values(
        // Not IPv4 enough to look at.
        Case{"Short19Bytes", [] { return Bytes(19, 0x45); }, NotIPv4, After::Untouched},
        Case{"IPv6", [] { return ipv6(17, udpDatagram(8)); }, NotIPv4, After::Untouched},
        Case{"HeaderLengthNibble4",
             [] {
               Bytes p = ipv4({.payload = udpDatagram(8)});
               // Version 4 with a header of 4 * 4 = 16 bytes, below the minimum of 20.
               p[0] = 0x44;
               return p;
             },
             NotIPv4, After::Untouched},
        Case{"HeaderPastPacket",
             [] {
               Bytes p = ipv4({.payload = udpDatagram(8)});
               // Claims a header of 15 * 4 = 60 bytes, more than the packet holds.
               p[0] = 0x4f;
               return p;
             },
             NotIPv4, After::Untouched},
        Case{"TotalLengthBelowHeader",
             [] {
               Bytes p = ipv4({.payload = udpDatagram(8)});
               // 12 is neither zero nor past the packet, so it is taken at its word and falls
               // below the 20-byte header.
               p[2] = 0, p[3] = 12;
               return p;
             },
             NotIPv4, After::Untouched},
        // Checksums that verify are kept as they are.
        Case{"CorrectTCPUntouched",
             [] { return withChecksums(ipv4({.proto = 6, .payload = tcpSegment(0x18, 333)})); },
             Deliver, After::Untouched},
        Case{"CorrectUDPUntouched",
             [] { return withChecksums(ipv4({.proto = 17, .payload = udpDatagram(21)})); },
             Deliver, After::Untouched},
        Case{"CorrectICMPUntouched",
             [] { return withChecksums(ipv4({.proto = 1, .payload = icmpEcho(7, 1)})); }, Deliver,
             After::Untouched},
        Case{"CorrectWithIPOptionsUntouched",
             [] {
               // Eight option bytes move the transport header to offset 28, while the addresses
               // stay at 12 to 19.
               return withChecksums(
                   ipv4({.proto = 17, .payload = udpDatagram(16), .optionBytes = 8}));
             },
             Deliver, After::Untouched},
        Case{"UDPWithoutChecksumKeptSo",
             [] { return badHeaderSum(ipv4({.proto = 17, .payload = udpDatagram(30)})); },
             Deliver, After::HeaderOnly},
        Case{"WrongHeaderChecksumOnlyIsRepaired",
             [] {
               return badHeaderSum(
                   withChecksums(ipv4({.proto = 6, .payload = tcpSegment(0x10, 40)})));
             },
             Deliver, After::HeaderOnly},
        // Offload's partial form is completed.
        Case{"TCPOffloadFormCompleted",
             [] { return offloadForm(ipv4({.proto = 6, .payload = tcpSegment(0x18, 999)})); },
             Deliver, After::AllRight},
        Case{"UDPOffloadFormCompleted",
             [] { return offloadForm(ipv4({.proto = 17, .payload = udpDatagram(21)})); }, Deliver,
             After::AllRight},
        Case{"OffloadFormWithIPOptions",
             [] {
               return offloadForm(
                   ipv4({.proto = 6, .payload = tcpSegment(0x02), .optionBytes = 12}));
             },
             Deliver, After::AllRight},
        Case{"ExtraBytesAfterTotalLength",
             [] {
               Bytes p = ipv4({.proto = 6, .payload = tcpSegment(0x10, 9)});
               // Done before the extra bytes go in: the partial sum then counts the 29 segment
               // bytes that the total length covers, not 34.
               p = offloadForm(p);
               p.insert(p.end(), {9, 9, 9, 9, 9});
               return p;
             },
             Deliver, After::AllRight, 20 + 29},
        Case{"TotalLengthPastPacketIgnored",
             [] {
               Bytes p = ipv4({.proto = 17, .payload = udpDatagram(21)});
               // 0x1000 claims 4096 bytes, so the pass falls back to the packet's size, the same
               // length offloadForm counts.
               p[2] = 0x10, p[3] = 0;
               return offloadForm(p);
             },
             Deliver, After::AllRight},
        Case{"TotalLengthZeroMeansPacket",
             [] {
               Bytes p = ipv4({.proto = 17, .payload = udpDatagram(3)});
               p[2] = p[3] = 0;
               return offloadForm(p);
             },
             Deliver, After::AllRight},
        // A zero ICMP or TCP checksum was not computed: it is filled.
        Case{"TCPZeroChecksumFilled",
             [] { return badHeaderSum(ipv4({.proto = 6, .payload = tcpSegment(0x10, 10)})); },
             Deliver, After::AllRight},
        Case{"ICMPZeroChecksumFilled",
             [] { return badHeaderSum(ipv4({.proto = 1, .payload = icmpEcho(7, 1)})); }, Deliver,
             After::AllRight},
        Case{"TCPZeroChecksumWithIPOptionsFilled",
             [] {
               // With 8 option bytes the TCP checksum lies at 28 + 16 = 44, so a fixed 20-byte
               // header would fill the wrong place.
               return ipv4({.proto = 6, .payload = tcpSegment(0x02), .optionBytes = 8});
             },
             Deliver, After::AllRight},
        // Changed on the way: refused, left as it came.
        Case{"TCPNonZeroChecksumNeitherRightNorPartial",
             [] {
               Bytes p = ipv4({.proto = 6, .payload = tcpSegment(0x10, 10)});
               // Zero would be filled in, so the value must be non-zero as well as wrong.
               put16(p, 20 + 16, 0x1234);
               return p;
             },
             Corrupt, After::Untouched},
        Case{"ICMPNonZeroChecksumWrong",
             [] {
               Bytes p = ipv4({.proto = 1, .payload = icmpEcho(7, 1)});
               // ICMP has no partial form, so any non-zero value that fails to verify is refused.
               put16(p, 20 + 2, 0x0101);
               return p;
             },
             Corrupt, After::Untouched},
        Case{"TCPDataChanged",
             [] {
               return changedOnTheWay(
                   withChecksums(ipv4({.proto = 6, .payload = tcpSegment(0x18, 1400)})));
             },
             Corrupt, After::Untouched},
        Case{"TCPAddressChanged",
             [] {
               Bytes p = withChecksums(ipv4({.proto = 6, .payload = tcpSegment(0x18, 100)}));
               p[19] ^= 0x01;  // the destination: the header sum fails too, the pseudo-header tells
               return p;
             },
             Corrupt, After::Untouched},
        Case{"UDPDataChanged",
             [] {
               return changedOnTheWay(
                   withChecksums(ipv4({.proto = 17, .payload = udpDatagram(100)})));
             },
             Corrupt, After::Untouched},
        Case{"ICMPDataChanged",
             [] {
               return changedOnTheWay(
                   withChecksums(ipv4({.proto = 1, .payload = icmpEcho(7, 1)})));
             },
             Corrupt, After::Untouched},
        Case{"DontFragmentIsNoFragment",
             [] {
               Bytes p = ipv4({.proto = 17, .payload = udpDatagram(12)});
               // 0x40 is the don't-fragment bit, outside both the more-fragments bit 0x20 and the
               // offset mask 0x1f, so the checksum is still examined.
               p[6] |= 0x40;
               return changedOnTheWay(withChecksums(p));
             },
             Corrupt, After::Untouched},
        // No transport checksum to look at: the header alone is set.
        Case{"TCPWith19BytePayloadHeaderOnly",
             [] { return badHeaderSum(ipv4({.proto = 6, .payload = Bytes(19, 0x77)})); }, Deliver,
             After::HeaderOnly},
        Case{"UDPShortPayloadHeaderOnly",
             [] { return badHeaderSum(ipv4({.proto = 17, .payload = Bytes(7, 1)})); }, Deliver,
             After::HeaderOnly},
        Case{"OtherProtocolHeaderOnly",
             [] { return badHeaderSum(ipv4({.proto = 47, .payload = Bytes(30, 3)})); }, Deliver,
             After::HeaderOnly},
        Case{"FirstFragmentKeepsTransportChecksum",
             [] {
               return badHeaderSum(
                   ipv4({.proto = 17, .payload = udpDatagram(32), .moreFragments = true}));
             },
             Deliver, After::HeaderOnly},
        Case{"MiddleFragmentPayloadUntouched",
             [] {
               return badHeaderSum(ipv4({.proto = 6,
                                         .payload = Bytes(40, 0x33),
                                         .moreFragments = true,
                                         .fragmentOffset = 185}));
             },
             Deliver, After::HeaderOnly},
        Case{"LastFragmentPayloadUntouched",
             [] {
               // Only the offset marks this as a fragment. Taken for a whole ICMP message, twelve
               // words of 0x4444 would sum to 0x33330, fold to 0x3333 and give 0xcccc, and the
               // non-zero field would make it Corrupt.
               return badHeaderSum(
                   ipv4({.proto = 1, .payload = Bytes(24, 0x44), .fragmentOffset = 370}));
             },
             Deliver, After::HeaderOnly}),
    [](const auto& info) { return info.param.name; });

// The bytes are compared directly because 0 and 0xffff add the same in one's complement: the
// table's AllRight check would accept either.
TEST(ChecksumRepair, CompletedUDPChecksumOfZeroIsSentAsAllOnes) {
  Bytes p = offloadForm(udpSummingToZero());
  ASSERT_EQ(normalizeIPv4PacketChecksums(p), ChecksumVerdict::Deliver);
  EXPECT_EQ(p[20 + 6], 0xff);
  EXPECT_EQ(p[20 + 7], 0xff);
}

TEST(Checksum, OddLengthAndCarries) {
  // RFC 1071's example words sum to 0x2ddf0 -> folded 0xddf2 -> complement 0x220d.
  const std::uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(checksum(words), 0x220d);
  const std::uint8_t odd[] = {0x12, 0x34, 0x56};
  // The odd byte 0x56 counts as 0x5600: the sum is 0x6834 and its complement 0x97cb.
  EXPECT_EQ(checksum(odd), static_cast<std::uint16_t>(~(0x1234 + 0x5600)));
  // No data leaves the sum at 0, whose complement is all ones.
  EXPECT_EQ(checksum({}), 0xffff);
}

}  // namespace
}  // namespace qim::vpnruntime

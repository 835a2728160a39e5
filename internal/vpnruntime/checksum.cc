/*
 * Recomputes IPv4 checksums inside the caller's buffer. Words are added into a 64-bit total and
 * folded once at the end, so one sum can run over several pieces. The repair checks version and
 * lengths before its first write, then sets the header checksum and, for an unfragmented packet,
 * the ICMP, TCP or UDP one.
 */
#include "internal/vpnruntime/checksum.h"

namespace qim::vpnruntime {

namespace {

// The one's-complement sum of `data` added to `sum`, not yet folded.
std::uint64_t sumWords(std::span<const std::uint8_t> data, std::uint64_t sum) {
  // Words pair up from the start of `data`, so a sum may go on over a second piece only if the
  // first had an even length, as the 8 address bytes do.
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint64_t>(data[i]) << 8 | data[i + 1];
  if (i < data.size()) sum += static_cast<std::uint64_t>(data[i]) << 8;
  return sum;
}

// One round can carry again: 0x1ffff becomes 0x10000, then 1, hence the loop.
std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

void put16(std::span<std::uint8_t> at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::uint16_t checksum(std::span<const std::uint8_t> data) { return fold(sumWords(data, 0)); }

std::uint16_t transportChecksum(std::span<const std::uint8_t> ipHeader,
                                std::span<const std::uint8_t> payload, std::uint8_t proto) {
  // The pseudo-header is summed where it lies in the header, so nothing is copied.
  std::uint64_t sum = sumWords(ipHeader.subspan(12, 8), 0);
  sum += proto;
  sum += payload.size() & 0xffff;
  return fold(sumWords(payload, sum));
}

bool normalizeIPv4PacketChecksums(std::span<std::uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (header < 20 || header > p.size()) return false;
  std::size_t length = static_cast<std::size_t>(p[2]) << 8 | p[3];
  if (length == 0 || length > p.size()) length = p.size();
  if (length < header) return false;

  // The sum covers this field too, so a stale value left in it would spoil the result.
  p[10] = 0;
  p[11] = 0;
  put16(p.subspan(10, 2), checksum(p.first(header)));

  const bool moreFragments = (p[6] & 0x20) != 0;
  const std::size_t fragmentOffset = (static_cast<std::size_t>(p[6] & 0x1f) << 8) | p[7];
  if (moreFragments || fragmentOffset != 0) return true;

  // Ends at the total length: bytes after it are neither summed nor written.
  std::span<std::uint8_t> payload = p.subspan(header, length - header);
  switch (p[9]) {
    case 1:  // ICMP
      if (payload.size() >= 4) {
        payload[2] = payload[3] = 0;
        put16(payload.subspan(2, 2), checksum(payload));
      }
      break;
    case 6:  // TCP
      if (payload.size() >= 20) {
        payload[16] = payload[17] = 0;
        put16(payload.subspan(16, 2), transportChecksum(p.first(header), payload, 6));
      }
      break;
    case 17:  // UDP
      if (payload.size() >= 8) {
        payload[6] = payload[7] = 0;
        std::uint16_t sum = transportChecksum(p.first(header), payload, 17);
        // In one's complement 0xffff equals zero, so the receiver's sum still comes out right.
        if (sum == 0) sum = 0xffff;  // RFC 768: zero means "no checksum"
        put16(payload.subspan(6, 2), sum);
      }
      break;
    default:
      break;
  }
  return true;
}

}  // namespace qim::vpnruntime

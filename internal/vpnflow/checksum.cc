#include "internal/vpnflow/checksum.h"

namespace qim::vpnruntime {

namespace {

// The one's-complement sum of `data` added to `sum`, not yet folded.
std::uint64_t sumWords(std::span<const std::uint8_t> data, std::uint64_t sum) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint64_t>(data[i]) << 8 | data[i + 1];
  if (i < data.size()) sum += static_cast<std::uint64_t>(data[i]) << 8;
  return sum;
}

std::uint16_t foldPlain(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t fold(std::uint64_t sum) { return static_cast<std::uint16_t>(~foldPlain(sum)); }

std::uint64_t pseudoHeaderSum(std::span<const std::uint8_t> ipHeader, std::size_t length,
                              std::uint8_t proto) {
  // Summed where it lies in the header, so nothing is copied.
  return sumWords(ipHeader.subspan(12, 8), 0) + proto + (length & 0xffff);
}

std::uint16_t get16(std::span<const std::uint8_t> at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void put16(std::span<std::uint8_t> at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

// Keeps a TCP or UDP checksum (at `field` in the segment) that verifies and
// completes one in offload's partial form or, for TCP, one left at zero
// (not computed); false for any other value.
bool settleTransportChecksum(std::span<const std::uint8_t> ipHeader,
                             std::span<std::uint8_t> segment, std::size_t field,
                             std::uint8_t proto) {
  const std::uint64_t pseudo = pseudoHeaderSum(ipHeader, segment.size(), proto);
  if (fold(sumWords(segment, pseudo)) == 0) return true;
  const std::uint16_t sent = get16(segment.subspan(field, 2));
  // UDP's zero is "no checksum" and never reaches here.
  if (sent != foldPlain(pseudo) && !(proto == 6 && sent == 0)) return false;
  put16(segment.subspan(field, 2), 0);
  std::uint16_t sum = fold(sumWords(segment, pseudo));
  if (sum == 0 && proto == 17) sum = 0xffff;  // RFC 768: zero means "no checksum"
  put16(segment.subspan(field, 2), sum);
  return true;
}

}  // namespace

std::uint16_t checksum(std::span<const std::uint8_t> data) { return fold(sumWords(data, 0)); }

std::uint16_t transportChecksum(std::span<const std::uint8_t> ipHeader,
                                std::span<const std::uint8_t> payload, std::uint8_t proto) {
  return fold(sumWords(payload, pseudoHeaderSum(ipHeader, payload.size(), proto)));
}

std::uint16_t partialTransportChecksum(std::span<const std::uint8_t> ipHeader, std::size_t length,
                                       std::uint8_t proto) {
  return foldPlain(pseudoHeaderSum(ipHeader, length, proto));
}

ChecksumVerdict normalizeIPv4PacketChecksums(std::span<std::uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return ChecksumVerdict::NotIPv4;
  const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (header < 20 || header > p.size()) return ChecksumVerdict::NotIPv4;
  std::size_t length = static_cast<std::size_t>(p[2]) << 8 | p[3];
  if (length == 0 || length > p.size()) length = p.size();
  if (length < header) return ChecksumVerdict::NotIPv4;

  const std::span<const std::uint8_t> ipHeader = p.first(header);
  const bool moreFragments = (p[6] & 0x20) != 0;
  const std::size_t fragmentOffset = (static_cast<std::size_t>(p[6] & 0x1f) << 8) | p[7];
  std::span<std::uint8_t> payload = p.subspan(header, length - header);
  // The transport checksum first: a corrupt packet is left as it came.
  if (!moreFragments && fragmentOffset == 0) {
    switch (p[9]) {
      case 1:  // ICMP: no offload form; a zero field was not computed and is filled
        if (payload.size() >= 4 && checksum(payload) != 0) {
          if (get16(payload.subspan(2, 2)) != 0) return ChecksumVerdict::Corrupt;
          put16(payload.subspan(2, 2), checksum(payload));
        }
        break;
      case 6:  // TCP
        if (payload.size() >= 20 && !settleTransportChecksum(ipHeader, payload, 16, 6)) {
          return ChecksumVerdict::Corrupt;
        }
        break;
      case 17:  // UDP; a zero checksum is none, which IPv4 allows
        if (payload.size() >= 8 && get16(payload.subspan(6, 2)) != 0 &&
            !settleTransportChecksum(ipHeader, payload, 6, 17)) {
          return ChecksumVerdict::Corrupt;
        }
        break;
      default:
        break;
    }
  }

  p[10] = 0;
  p[11] = 0;
  put16(p.subspan(10, 2), checksum(p.first(header)));
  return ChecksumVerdict::Deliver;
}

}  // namespace qim::vpnruntime

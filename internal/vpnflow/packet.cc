/*
 * Sorts out and describes raw IP packets: it finds TCP control segments by the mesh's rule, copies
 * batches without their empty packets, and turns a packet into one log line. The summaries check
 * lengths before reading header fields, so short or malformed input yields a descriptive text, not
 * an error.
 */
#include "internal/vpnflow/packet.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "internal/meshproto/vpn_packet.h"

namespace qim::vpnruntime {

bool isTCPControlPacket(std::span<const std::uint8_t> p) { return mesh::isTCPControlPacket(p); }

bool batchHasTCPControlPacket(std::span<const Packet> packets) {
  for (const Packet& p : packets) {
    if (isTCPControlPacket(p)) return true;
  }
  return false;
}

std::vector<Packet> cleanPacketBatch(std::span<const Packet> packets) {
  std::vector<Packet> out;
  out.reserve(packets.size());
  for (const Packet& p : packets) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

std::string summarizeIPv4(std::span<const std::uint8_t> p) {
  if (p.size() < 20) return fmt::format("ipv4 truncated bytes={}", p.size());
  // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes, the
  // minimum, while 0x44 gives 16 and is reported as invalid.
  const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (header < 20 || header > p.size()) {
    return fmt::format("ipv4 invalid_ihl={} bytes={}", header, p.size());
  }
  return fmt::format("ipv4 {}.{}.{}.{} -> {}.{}.{}.{} proto={} bytes={}", p[12], p[13], p[14],
                     p[15], p[16], p[17], p[18], p[19], p[9], p.size());
}

std::string summarizeIPv6(std::span<const std::uint8_t> p) {
  if (p.size() < 40) return fmt::format("ipv6 truncated bytes={}", p.size());
  char src[INET6_ADDRSTRLEN] = {};
  char dst[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, p.data() + 8, src, sizeof src);
  ::inet_ntop(AF_INET6, p.data() + 24, dst, sizeof dst);
  return fmt::format("ipv6 {} -> {} next={} bytes={}", src, dst, p[6], p.size());
}

std::string summarizePacket(std::span<const std::uint8_t> p) {
  // Must come first, since the version is read from the first byte.
  if (p.empty()) return "empty";
  switch (p[0] >> 4) {
    case 4:
      return summarizeIPv4(p);
    case 6:
      return summarizeIPv6(p);
    default:
      return fmt::format("ip_version={} bytes={}", p[0] >> 4, p.size());
  }
}

}  // namespace qim::vpnruntime

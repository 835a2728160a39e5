/*
 * Turns a raw IP packet into a short text key that is the same for both directions of a flow, and
 * maps that key to a shard. classifyPacketFlow gets the key from packetFlowKey, which branches on
 * the version nibble to the IPv4 or IPv6 builder. Packets that cannot be parsed get a prefix and a
 * 64-bit hash of their bytes instead. The shard comes from a 32-bit hash of the key's text, so
 * changing a single character of the format moves flows to other shards.
 */
#include "internal/vpnruntime/flow_key.h"

#include <array>
#include <cstring>

namespace qim::vpnruntime {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The two hexadecimal digits of every byte, so a byte is written in one copy.
constexpr auto kHexPairs = [] {
  // Byte 0xaf, which is 175, fills t[350] with 'a' and t[351] with 'f'.
  std::array<char, 512> t{};
  for (int i = 0; i < 256; ++i) {
    t[2 * i] = kHex[i >> 4];
    t[2 * i + 1] = kHex[i & 0xf];
  }
  return t;
}();

// Needs four readable bytes at p. Each byte is widened before its shift, so a top byte of 0x80 or
// more cannot run into the sign bit of an int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

// Does not check for room: callers must keep the key inside buf_ and within the eight bits of
// len_. The longest key built here, IPv6 with a three-digit protocol and five-digit ports, takes
// 86 characters.
void PacketFlowKey::append(std::string_view s) {
  std::memcpy(buf_ + len_, s.data(), s.size());
  len_ = static_cast<std::uint8_t>(len_ + s.size());
}

// Division yields the lowest digit first, so 443 is held as 3, 4, 4 and copied out backwards. Ten
// slots fit the largest 32-bit value, and the do loop still writes one digit for zero.
void PacketFlowKey::append_decimal(std::uint32_t v) {
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) buf_[len_++] = tmp[--n];
}

void PacketFlowKey::append_hex_bytes(const std::uint8_t* bytes, std::size_t n) {
  char* out = buf_ + len_;
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, &kHexPairs[2 * bytes[i]], 2);
  len_ = static_cast<std::uint8_t>(len_ + 2 * n);
}

void PacketFlowKey::append_hex(std::uint64_t v, int digits) {
  // Zero digits asks for the shortest form: 0x1f leaves x = 1 after the first shift, so two digits
  // are written. Other values pad with zeros or keep the low digits, and must not exceed 16, as a
  // shift by 64 bits is undefined.
  if (digits == 0) {
    digits = 1;
    for (std::uint64_t x = v >> 4; x != 0; x >>= 4) ++digits;
  }
  for (int i = digits - 1; i >= 0; --i) buf_[len_ + i] = kHex[(v >> (4 * (digits - 1 - i))) & 0xf];
  len_ = static_cast<std::uint8_t>(len_ + digits);
}

std::uint32_t fnv1a32(std::span<const std::uint8_t> data) {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

std::uint32_t fnv1a32(std::string_view text) {
  return fnv1a32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::uint64_t fnv1a64(std::span<const std::uint8_t> data) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : data) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

PacketFlow classifyPacketFlow(std::span<const std::uint8_t> packet, std::int64_t shardCount) {
  PacketFlow flow{.Key = packetFlowKey(packet)};
  // Zero and negative counts fall back to 8 shards. A count of 8 masks with 7 and a count of 1
  // with 0, while 6 & 5 is 4, so 6 takes the modulo.
  const auto count = shardCount <= 0 ? std::uint32_t{8} : static_cast<std::uint32_t>(shardCount);
  const std::uint32_t h = fnv1a32(flow.Key.view());
  // The usual shard counts are powers of two: a mask instead of a division.
  flow.Shard = (count & (count - 1)) == 0 ? h & (count - 1) : h % count;
  return flow;
}

PacketFlowKey packetFlowKey(std::span<const std::uint8_t> packet) {
  if (packet.empty()) {
    PacketFlowKey k;
    k.append("empty");
    return k;
  }
  switch (packet[0] >> 4) {
    case 4:
      return ipv4PacketFlowKey(packet);
    case 6:
      return ipv6PacketFlowKey(packet);
    default:
      return packetHashFlowKey("opaque", packet);
  }
}

// The hash covers the whole packet, so unlike the parsed keys it differs between packets of one
// flow and between directions.
PacketFlowKey packetHashFlowKey(std::string_view prefix, std::span<const std::uint8_t> packet) {
  PacketFlowKey k;
  k.append(prefix);
  k.append_char(':');
  k.append_hex(fnv1a64(packet));
  return k;
}

TransportPorts transportPorts(std::uint8_t protocol, std::span<const std::uint8_t> transport) {
  // Protocols 6 and 17 are TCP and UDP, whose headers both begin with the source and destination
  // ports. Otherwise the ports keep their default values, and addresses and protocol alone
  // separate the flows.
  if ((protocol != 6 && protocol != 17) || transport.size() < 4) return {};
  return {static_cast<std::uint16_t>((transport[0] << 8) | transport[1]),
          static_cast<std::uint16_t>((transport[2] << 8) | transport[3])};
}

PacketFlowKey ipv4PacketFlowKey(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20) return packetHashFlowKey("ipv4-short", packet);
  // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x4f gives 60. The check against the
  // packet size must come before the subspan call, which is undefined past the end.
  const std::size_t headerLen = std::size_t{packet[0] & 0x0fu} * 4;
  if (headerLen < 20 || headerLen > packet.size()) return packetHashFlowKey("ipv4-invalid", packet);
  const std::uint8_t protocol = packet[9];
  const TransportPorts ports = transportPorts(protocol, packet.subspan(headerLen));
  std::uint32_t a1 = be32(&packet[12]), a2 = be32(&packet[16]);
  std::uint16_t p1 = ports.Source, p2 = ports.Destination;
  // The lower address goes first, and the lower port decides when the addresses match. Address and
  // port are swapped together, so each port stays beside its own host.
  if (a2 < a1 || (a2 == a1 && p2 < p1)) {
    std::swap(a1, a2);
    std::swap(p1, p2);
  }
  PacketFlowKey k;
  k.append("ipv4:");
  k.append_decimal(protocol);
  k.append_char(':');
  std::uint8_t b1[4] = {static_cast<std::uint8_t>(a1 >> 24), static_cast<std::uint8_t>(a1 >> 16),
                        static_cast<std::uint8_t>(a1 >> 8), static_cast<std::uint8_t>(a1)};
  std::uint8_t b2[4] = {static_cast<std::uint8_t>(a2 >> 24), static_cast<std::uint8_t>(a2 >> 16),
                        static_cast<std::uint8_t>(a2 >> 8), static_cast<std::uint8_t>(a2)};
  k.append_hex_bytes(b1, 4);
  k.append_char(':');
  k.append_decimal(p1);
  k.append_char(':');
  k.append_hex_bytes(b2, 4);
  k.append_char(':');
  k.append_decimal(p2);
  return k;
}

PacketFlowKey ipv6PacketFlowKey(std::span<const std::uint8_t> packet) {
  if (packet.size() < 40) return packetHashFlowKey("ipv6-short", packet);
  const std::uint8_t next = packet[6];
  // Ports are looked for right after the 40-byte fixed header. Extension headers are not walked,
  // so a packet that has one is keyed by that header's number with default ports.
  const TransportPorts ports = transportPorts(next, packet.subspan(40));
  const std::uint8_t* a1 = &packet[8];
  const std::uint8_t* a2 = &packet[24];
  std::uint16_t p1 = ports.Source, p2 = ports.Destination;
  // Byte order of the addresses is the order of their hexadecimal texts.
  const int cmp = std::memcmp(a1, a2, 16);
  if (cmp > 0 || (cmp == 0 && p2 < p1)) {
    // Swaps the pointers into the packet, not the packet's bytes.
    std::swap(a1, a2);
    std::swap(p1, p2);
  }
  PacketFlowKey k;
  k.append("ipv6:");
  k.append_decimal(next);
  k.append_char(':');
  k.append_hex_bytes(a1, 16);
  k.append_char(':');
  k.append_decimal(p1);
  k.append_char(':');
  k.append_hex_bytes(a2, 16);
  k.append_char(':');
  k.append_decimal(p2);
  return k;
}

}  // namespace qim::vpnruntime

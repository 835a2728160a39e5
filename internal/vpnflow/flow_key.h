// Flow keys of raw IP packets: a short text naming the flow a packet belongs
// to, the same for both directions, and the shard it maps to.
//
//   auto [key, shard] = classifyPacketFlow(packet, 8);
//   key.view();  // "ipv4:6:0a000001:80:0a000002:443"
//
// Keys are built in a fixed buffer (the longest, an IPv6 key, is 86 bytes),
// so classifying a packet allocates nothing.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qim::vpnruntime {

class PacketFlowKeyWriter;

// A flow key text held in place.
class PacketFlowKey {
 public:
  static constexpr std::size_t kMaxSize = 86;

  std::string_view view() const { return {buf_, len_}; }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const PacketFlowKey& a, std::string_view b) { return a.view() == b; }

 private:
  // Writes the text in place (never past kMaxSize; the key forms stay within it).
  friend class PacketFlowKeyWriter;

  char buf_[kMaxSize + 2] = {};
  std::uint8_t len_ = 0;
};

struct PacketFlow {
  PacketFlowKey Key;
  std::uint32_t Shard = 0;
};

// The packet's key and its shard: the 32-bit FNV-1a hash of the key text
// modulo `shardCount` (8 when zero or less).
PacketFlow classifyPacketFlow(std::span<const std::uint8_t> packet, std::int64_t shardCount);

// "empty"; "ipv4:<proto>:<addr>:<port>:<addr>:<port>" with the smaller
// (address, port) endpoint first; "ipv6:..." likewise with 32-digit
// addresses; "ipv4-short", "ipv4-invalid", "ipv6-short" and "opaque" hash
// keys for packets that do not parse.
PacketFlowKey packetFlowKey(std::span<const std::uint8_t> packet);
PacketFlowKey ipv4PacketFlowKey(std::span<const std::uint8_t> packet);
PacketFlowKey ipv6PacketFlowKey(std::span<const std::uint8_t> packet);
// `prefix`, ":", the 64-bit FNV-1a hash of the packet in hexadecimal.
PacketFlowKey packetHashFlowKey(std::string_view prefix, std::span<const std::uint8_t> packet);

struct TransportPorts {
  std::uint16_t Source = 0;
  std::uint16_t Destination = 0;
};
// The first two 16-bit big-endian values after the IP header for TCP (6)
// and UDP (17) with at least 4 bytes there; else 0 and 0.
TransportPorts transportPorts(std::uint8_t protocol, std::span<const std::uint8_t> transport);

std::uint32_t fnv1a32(std::span<const std::uint8_t> data);
std::uint32_t fnv1a32(std::string_view text);
std::uint64_t fnv1a64(std::span<const std::uint8_t> data);

}  // namespace qim::vpnruntime

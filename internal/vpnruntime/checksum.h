// IPv4 checksum repair for packets that cross the gateway's TUN device.
//
// Packets handed to a TUN device or read from one may carry checksums that
// were left to offload; the far side of the VPN needs them right. The repair
// recomputes, in place, the IPv4 header checksum and the ICMP, TCP or UDP
// checksum, never changing a packet's length. A fragment keeps its transport
// checksum: only the first fragment holds the transport header, and its
// checksum covers the whole datagram, which no single fragment has.
//
// Thread-safety: pure functions over the caller's bytes.
#pragma once

#include <cstdint>
#include <span>

namespace qim::vpnruntime {

// Repairs the packet in place (see the file comment). True when the header
// checksum was recomputed; false, with the bytes untouched, for anything
// that is not a well-formed IPv4 header: fewer than 20 bytes, version other
// than 4, header length below 20 or past the packet, or a total length
// (when set and not past the packet) below the header length.
bool normalizeIPv4PacketChecksums(std::span<std::uint8_t> packet);

// The Internet checksum (RFC 1071) of the IPv4 pseudo-header of `ipHeader`
// (source, destination, zero, `proto`, the payload's length) followed by
// `payload`. `ipHeader` holds at least 20 bytes.
std::uint16_t transportChecksum(std::span<const std::uint8_t> ipHeader,
                                std::span<const std::uint8_t> payload, std::uint8_t proto);

// The Internet checksum of `data`: big-endian 16-bit words summed, an odd
// last byte as a word's high byte, carries folded, complemented.
std::uint16_t checksum(std::span<const std::uint8_t> data);

}  // namespace qim::vpnruntime

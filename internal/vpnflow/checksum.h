// IPv4 checksum checks and repair for packets that cross the gateway's TUN
// device.
//
// A checksum is kept when it verifies and set only where a sender left it to
// offload or to the gateway: offload's partial form is completed, and an ICMP
// or TCP checksum field of zero means "not computed" and is filled (a client
// may leave checksums to the exit). Any other value marks the packet as
// changed on the way, and
// the gateway drops it rather than give it a fresh checksum that would hide
// the change from the far end. The IPv4 header checksum is recomputed (a
// client may leave it to offload): the header fields whose change could alter
// what a TCP or UDP receiver delivers (addresses, protocol, length) are
// covered again by the transport checksum's pseudo-header, which is checked.
// A fragment keeps its transport checksum unchecked: only the first fragment
// holds the transport header, and its checksum covers the whole datagram,
// which no single fragment has. Nothing here changes a packet's length.
//
// Thread-safety: pure functions over the caller's bytes.
#pragma once

#include <cstdint>
#include <span>

namespace qim::vpnruntime {

// What normalizeIPv4PacketChecksums found.
enum class ChecksumVerdict : std::uint8_t {
  // Not a well-formed IPv4 header; the bytes are untouched and the packet goes on.
  NotIPv4,
  // The header checksum recomputed, the transport checksum verified, absent
  // (UDP's zero), not looked at (a fragment, another protocol, a payload
  // too short for its header), set from offload's partial form or filled
  // where it was zero (ICMP, TCP); the packet goes on.
  Deliver,
  // The ICMP, TCP or UDP checksum is non-zero (UDP: any) and neither
  // verifies nor is offload's partial form: the packet changed on the way.
  // The bytes are untouched.
  Corrupt,
};

// Checks and repairs the packet in place (see the file comment). NotIPv4
// for fewer than 20 bytes, a version other than 4, a header length below 20
// or past the packet, or a total length (when set and not past the packet)
// below the header length. The offload (partial) form of a TCP or UDP
// checksum is the folded pseudo-header sum alone, not complemented, as a
// sender with checksum offload leaves it; it is replaced by the full
// checksum (a UDP result of 0 written as 0xFFFF). A second pass over a
// delivered packet changes nothing.
ChecksumVerdict normalizeIPv4PacketChecksums(std::span<std::uint8_t> packet);

// The Internet checksum (RFC 1071) of the IPv4 pseudo-header of `ipHeader`
// (source, destination, zero, `proto`, the payload's length) followed by
// `payload`. `ipHeader` holds at least 20 bytes. Zero over a segment whose
// checksum field is right.
std::uint16_t transportChecksum(std::span<const std::uint8_t> ipHeader,
                                std::span<const std::uint8_t> payload, std::uint8_t proto);

// The offload (partial) form of a transport checksum: the folded,
// uncomplemented sum of the pseudo-header for a payload of `length` bytes.
std::uint16_t partialTransportChecksum(std::span<const std::uint8_t> ipHeader, std::size_t length,
                                       std::uint8_t proto);

// The Internet checksum of `data`: big-endian 16-bit words summed, an odd
// last byte as a word's high byte, carries folded, complemented.
std::uint16_t checksum(std::span<const std::uint8_t> data);

}  // namespace qim::vpnruntime

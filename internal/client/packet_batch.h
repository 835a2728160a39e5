// The length-prefixed VPN packet batch body of the control plane's gateway
// packet relay.
//
// A body is a plain concatenation of items, each a 4-byte unsigned big-endian
// length N followed by N packet bytes; there is no header, count or trailer.
// The node's own VPN client packet routes use the same item layout with their
// own limits.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace qim::client {

// One packet (an IP datagram as read from or written to the TUN device).
using Packet = std::vector<std::uint8_t>;

// Largest packet accepted when decoding a batch body.
inline constexpr std::size_t vpnPacketMaxBytes = 65535;
// Most bytes read from a packet batch reply.
inline constexpr std::size_t vpnPacketBatchMaxBytes = 4194304;

inline const Error ErrTruncatedVPNPacketBatchHeader =
    Error::sentinel("truncated vpn packet batch header");
inline const Error ErrInvalidVPNPacketBatchItemSize =
    Error::sentinel("invalid vpn packet batch item size");
inline const Error ErrTruncatedVPNPacketBatchItem =
    Error::sentinel("truncated vpn packet batch item");

// Encodes the packets in order, dropping empty ones; the body is allocated
// once. No upper bound is placed on a packet's length here (a packet longer
// than 2^32-1 bytes cannot be framed and is a caller fault).
std::vector<std::uint8_t> encodeVPNPacketBatch(std::span<const Packet> packets);
// As encodeVPNPacketBatch, appending to `out` (one allocation), for callers
// whose body type is text.
void appendVPNPacketBatch(std::string& out, std::span<const Packet> packets);

// Decodes a body into copies of its packets. An empty body gives no packets.
// Errors (every packet decoded so far is discarded):
//   ErrTruncatedVPNPacketBatchHeader  fewer than 4 bytes left for a length
//   ErrInvalidVPNPacketBatchItemSize  a length of 0 or above vpnPacketMaxBytes
//   ErrTruncatedVPNPacketBatchItem    fewer than N bytes left after the length
Result<std::vector<Packet>> decodeVPNPacketBatch(std::span<const std::uint8_t> body);

}  // namespace qim::client

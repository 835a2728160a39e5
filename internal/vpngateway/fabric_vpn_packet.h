// The fabric VPN packet batch: one batch of VPN packets as the payload of one
// fabric data frame ("QVPB", version 1), and the functions that build and
// read that payload and its frame.
//
// Payload layout, big-endian:
//
//   0  "QVPB"   4  version 1   5  direction (1 client_to_gateway, 2 gateway_to_client)
//   6  packet count (2; 1..2048)   8  id length (2)   10 reserved (2, zero, not read)
//   12 sent at (8; signed nanoseconds since the Unix epoch)   20 reserved (4)
//   24 VPN connection id, then per packet a 4-byte length (at least 1) and the packet
//
//   Result<fabricproto::Frame> f = NewFabricVPNPacketDataFrame(
//       {.StreamID = 9, .Sequence = 1, .VPNConnectionID = "vpn-1",
//        .Direction = "gateway_to_client", .TrafficClass = "bulk", .Packets = packets});
//   Result<mesh::VPNPacketBatchPayload> b = DecodeFabricVPNPacketDataFrame(*f);
//
// Every error wraps ErrFabricVPNPacketFrameInvalid or ErrFabricVPNPacketPayload
// ("<sentinel>: <detail>"). Builders and readers never change their inputs
// and never return a partial result.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fabricproto/frame.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/vpnflow/packet.h"

namespace qim::vpnruntime {

inline constexpr std::string_view fabricVPNPacketPayloadMagic = "QVPB";
inline constexpr std::uint8_t fabricVPNPacketPayloadVersion = 1;
inline constexpr std::uint8_t fabricVPNPacketDirectionClientToGateway = 1;
inline constexpr std::uint8_t fabricVPNPacketDirectionGatewayToClient = 2;
inline constexpr std::size_t fabricVPNPacketMaxPacketCount = 2048;
inline constexpr std::size_t fabricVPNPacketPayloadHeader = 24;
// Bytes each packet adds to a payload besides its own: its length field.
inline constexpr std::size_t fabricVPNPacketLengthField = 4;
inline constexpr std::string_view FabricVPNPacketBatchSchemaVersion =
    "qim.vpn_packet_batch.fabric.v1";

extern const Error ErrFabricVPNPacketFrameInvalid;  // "invalid fabric vpn packet frame"
extern const Error ErrFabricVPNPacketPayload;       // "invalid fabric vpn packet payload"

// What the frame builder needs. A zero `Now` means the current time.
struct FabricVPNPacketFrameInput {
  std::uint64_t StreamID = 0;
  std::uint64_t Sequence = 0;
  std::string VPNConnectionID = {};
  std::string Direction = {};
  std::string TrafficClass = {};
  std::vector<Packet> Packets = {};
  Time Now = {};
};

// A data frame (flags 0, class from fabricFrameTrafficClass) carrying the
// non-empty packets of `input`, in order. Errors (frame sentinel): "missing
// stream id", "missing vpn identity", "empty packet batch"; the payload
// encoder's as they come.
Result<fabricproto::Frame> NewFabricVPNPacketDataFrame(const FabricVPNPacketFrameInput& input);
// As above with the packets given apart from the input (whose own `Packets`
// are then not read), so a caller can pass a slice of a batch without a copy.
Result<fabricproto::Frame> NewFabricVPNPacketDataFrame(const FabricVPNPacketFrameInput& input,
                                                       std::span<const Packet> packets);

// As above, built into `frame` with its payload's storage reused, so a
// sender that keeps one frame for its sends allocates no payload after the
// first. On an error the frame's payload is empty and the rest unchanged.
Status buildFabricVPNPacketDataFrame(const FabricVPNPacketFrameInput& input,
                                     std::span<const Packet> packets, fabricproto::Frame& frame);

// The batch of a data frame: "expected DATA stream frame" (frame sentinel)
// for another type or stream id 0, else the payload decoder's result. The
// frame's flags, class and sequence are not looked at.
Result<mesh::VPNPacketBatchPayload> DecodeFabricVPNPacketDataFrame(const fabricproto::Frame& frame);
// As above, into `out`, whose connection id keeps its storage, so a receiver
// that keeps one batch for its decodes and takes only its packets away
// allocates for those alone. On an error `out` holds no packets and its
// other fields are unspecified.
Status DecodeFabricVPNPacketDataFrameInto(const fabricproto::Frame& frame,
                                          mesh::VPNPacketBatchPayload& out);

// The payload of `packets` exactly as passed (empty ones are written too).
// Errors (payload sentinel): "packet count %d > 2048", "unknown direction %q",
// "vpn connection id too long".
Result<std::vector<std::uint8_t>> encodeFabricVPNPacketPayload(
    const FabricVPNPacketFrameInput& input, std::span<const Packet> packets);
// Reads a payload, checking in order: "short payload", "bad magic",
// "unsupported version %d", "unknown direction %d", "invalid packet count %d",
// "truncated vpn id", "empty vpn id", "truncated packet length", "truncated
// packet", "trailing bytes". The result's schema is
// FabricVPNPacketBatchSchemaVersion and its sending time is in UTC.
Result<mesh::VPNPacketBatchPayload> decodeFabricVPNPacketPayload(
    std::span<const std::uint8_t> payload);
// The same into `out` (see DecodeFabricVPNPacketDataFrameInto).
Status decodeFabricVPNPacketPayloadInto(std::span<const std::uint8_t> payload,
                                        mesh::VPNPacketBatchPayload& out);

// The encoded size of a payload with these figures.
constexpr std::size_t fabricVPNPacketPayloadSize(std::size_t idLength, std::size_t packetCount,
                                                 std::size_t packetBytes) {
  return fabricVPNPacketPayloadHeader + idLength + packetCount * fabricVPNPacketLengthField +
         packetBytes;
}

// Exactly "client_to_gateway" 1 and "gateway_to_client" 2; anything else
// fails with "unknown direction %q" (payload sentinel).
Result<std::uint8_t> fabricVPNPacketDirectionCode(std::string_view name);
// 1 and 2 back to their names; anything else "unknown direction %d".
Result<std::string_view> fabricVPNPacketDirectionName(std::uint8_t code);

// The frame class of a batch: control 1, interactive 3, reliable 4,
// droppable 6; "bulk" (and every unknown name) 3 when some packet is a TCP
// control segment, else 5.
fabricproto::TrafficClass fabricFrameTrafficClass(std::string_view trafficClass,
                                                  std::span<const Packet> packets);

}  // namespace qim::vpnruntime

#include "internal/vpngateway/fabric_vpn_packet.h"

#include <bit>
#include <cstring>

#include "internal/platform/strings.h"
#include "internal/vpnflow/flow_scheduler.h"

namespace qim::vpnruntime {

const Error ErrFabricVPNPacketFrameInvalid = Error::sentinel("invalid fabric vpn packet frame");
const Error ErrFabricVPNPacketPayload = Error::sentinel("invalid fabric vpn packet payload");

namespace {

// Whole-word loads and stores, swapped: the byte loops they replace were
// not all folded into one (the 8-byte read cost some 40 instructions).
template <class T>
void putBig(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

template <class T>
T getBig(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

void put16(std::uint8_t* p, std::uint16_t v) { putBig(p, v); }
void put32(std::uint8_t* p, std::uint32_t v) { putBig(p, v); }
void put64(std::uint8_t* p, std::uint64_t v) { putBig(p, v); }
std::uint16_t get16(const std::uint8_t* p) { return getBig<std::uint16_t>(p); }
std::uint32_t get32(const std::uint8_t* p) { return getBig<std::uint32_t>(p); }
std::uint64_t get64(const std::uint8_t* p) { return getBig<std::uint64_t>(p); }

Error payloadError(std::string_view detail) { return ErrFabricVPNPacketPayload.wrap(detail); }

// 0 for a name that has no code. Every frame built asks, so it skips the
// Result the public form returns.
std::uint8_t directionCode(std::string_view name) {
  if (name == mesh::VPNPacketDirectionClientToGateway) {
    return fabricVPNPacketDirectionClientToGateway;
  }
  if (name == mesh::VPNPacketDirectionGatewayToClient) {
    return fabricVPNPacketDirectionGatewayToClient;
  }
  return 0;
}

// Empty for a code that has no name.
std::string_view directionName(std::uint8_t code) {
  switch (code) {
    case fabricVPNPacketDirectionClientToGateway:
      return mesh::VPNPacketDirectionClientToGateway;
    case fabricVPNPacketDirectionGatewayToClient:
      return mesh::VPNPacketDirectionGatewayToClient;
    default:
      return {};
  }
}

struct PacketTally {
  std::size_t count = 0;
  std::size_t bytes = 0;
};

// The packets a payload will carry, leaving out the empty ones when `skipEmpty`.
PacketTally tally(std::span<const Packet> packets, bool skipEmpty) {
  PacketTally t;
  for (const Packet& p : packets) {
    if (skipEmpty && p.empty()) continue;
    ++t.count;
    t.bytes += p.size();
  }
  return t;
}

// Encodes `packets` into `out` (its storage reused), leaving out the empty
// ones when `skipEmpty`; `t` is their tally, taken once by the caller (the
// frame builder needs it first).
Status encodePayload(const FabricVPNPacketFrameInput& input, std::span<const Packet> packets,
                     bool skipEmpty, PacketTally t, std::vector<std::uint8_t>& out) {
  const std::size_t count = t.count;
  const std::size_t bytes = t.bytes;
  if (count > fabricVPNPacketMaxPacketCount) {
    return fail(
        payloadError(fmt::format("packet count {} > {}", count, fabricVPNPacketMaxPacketCount)));
  }
  const std::uint8_t direction = directionCode(input.Direction);
  if (direction == 0) return fail(fabricVPNPacketDirectionCode(input.Direction).error());
  const std::string& id = input.VPNConnectionID;
  // Held to the ids the client routes take, so a frame a peer would refuse
  // is never sent.
  if (id.size() > mesh::maxVPNConnectionIDBytes) {
    return fail(payloadError("vpn connection id too long"));
  }
  const Time sentAt = input.Now.is_zero() ? Time::now() : input.Now;

  // Resized, then written in place. The senders keep one buffer for their
  // frames, which then zero-fills only what it grows by, never the bytes a
  // batch of its last size or smaller overwrites.
  out.resize(fabricVPNPacketPayloadSize(id.size(), count, bytes));
  std::uint8_t* w = out.data();
  std::memset(w, 0, fabricVPNPacketPayloadHeader);
  std::memcpy(w, fabricVPNPacketPayloadMagic.data(), 4);
  w[4] = fabricVPNPacketPayloadVersion;
  w[5] = direction;
  put16(w + 6, static_cast<std::uint16_t>(count));
  put16(w + 8, static_cast<std::uint16_t>(id.size()));
  put64(w + 12, static_cast<std::uint64_t>(sentAt.unix_nanos()));
  w += fabricVPNPacketPayloadHeader;
  if (!id.empty()) std::memcpy(w, id.data(), id.size());
  w += id.size();
  for (const Packet& packet : packets) {
    if (skipEmpty && packet.empty()) continue;
    put32(w, static_cast<std::uint32_t>(packet.size()));
    w += fabricVPNPacketLengthField;
    if (!packet.empty()) std::memcpy(w, packet.data(), packet.size());
    w += packet.size();
  }
  return ok();
}

}  // namespace

Result<std::uint8_t> fabricVPNPacketDirectionCode(std::string_view name) {
  if (const std::uint8_t code = directionCode(name); code != 0) return code;
  return fail(payloadError("unknown direction " + strings::Quote(name)));
}

Result<std::string_view> fabricVPNPacketDirectionName(std::uint8_t code) {
  if (const std::string_view name = directionName(code); !name.empty()) return name;
  return fail(payloadError(fmt::format("unknown direction {}", code)));
}

fabricproto::TrafficClass fabricFrameTrafficClass(std::string_view trafficClass,
                                                  std::span<const Packet> packets) {
  // The sender's usual class, checked before the names are normalised.
  if (trafficClass == "bulk") {
    return batchHasTCPControlPacket(packets) ? fabricproto::TrafficClassInteractive
                                             : fabricproto::TrafficClassBulk;
  }
  const std::string_view cls = normalizeFabricTrafficClass(trafficClass);
  if (cls == "control") return fabricproto::TrafficClassControl;
  if (cls == "interactive") return fabricproto::TrafficClassInteractive;
  if (cls == "reliable") return fabricproto::TrafficClassReliable;
  if (cls == "droppable") return fabricproto::TrafficClassDroppable;
  return batchHasTCPControlPacket(packets) ? fabricproto::TrafficClassInteractive
                                           : fabricproto::TrafficClassBulk;
}

Result<std::vector<std::uint8_t>> encodeFabricVPNPacketPayload(
    const FabricVPNPacketFrameInput& input, std::span<const Packet> packets) {
  std::vector<std::uint8_t> out;
  if (Status st = encodePayload(input, packets, false, tally(packets, false), out); !st) {
    return fail(st.error());
  }
  return out;
}

Result<fabricproto::Frame> NewFabricVPNPacketDataFrame(const FabricVPNPacketFrameInput& input) {
  return NewFabricVPNPacketDataFrame(input, input.Packets);
}

Result<fabricproto::Frame> NewFabricVPNPacketDataFrame(const FabricVPNPacketFrameInput& input,
                                                       std::span<const Packet> packets) {
  Result<fabricproto::Frame> frame(std::in_place);
  if (Status st = buildFabricVPNPacketDataFrame(input, packets, *frame); !st) {
    return fail(st.error());
  }
  return frame;
}

Status buildFabricVPNPacketDataFrame(const FabricVPNPacketFrameInput& input,
                                     std::span<const Packet> packets, fabricproto::Frame& frame) {
  // The payload keeps its size until the encoder resizes it: emptied first,
  // every byte of it would be zero-filled again before being overwritten.
  auto refuse = [&frame](std::string_view detail) {
    frame.Payload.clear();
    return fail(ErrFabricVPNPacketFrameInvalid.wrap(detail));
  };
  if (input.StreamID == 0) return refuse("missing stream id");
  if (input.VPNConnectionID.empty() || input.Direction.empty()) {
    return refuse("missing vpn identity");
  }
  const PacketTally t = tally(packets, true);
  if (t.count == 0) return refuse("empty packet batch");
  // The encoder copies the non-empty packets straight into the payload, so
  // the frame shares nothing with `packets` without a copy of its own.
  if (Status st = encodePayload(input, packets, true, t, frame.Payload); !st) {
    frame.Payload.clear();
    return st;
  }
  frame.Type = fabricproto::FrameData;
  frame.Flags = 0;
  frame.TrafficClass = fabricFrameTrafficClass(input.TrafficClass, packets);
  frame.StreamID = input.StreamID;
  frame.Sequence = input.Sequence;
  return ok();
}

namespace {

[[gnu::always_inline]] inline Status decodeInto(std::span<const std::uint8_t> payload,
                                                mesh::VPNPacketBatchPayload& out) {
  if (payload.size() < fabricVPNPacketPayloadHeader) return fail(payloadError("short payload"));
  const std::uint8_t* p = payload.data();
  if (std::memcmp(p, fabricVPNPacketPayloadMagic.data(), 4) != 0) {
    return fail(payloadError("bad magic"));
  }
  if (p[4] != fabricVPNPacketPayloadVersion) {
    return fail(payloadError(fmt::format("unsupported version {}", p[4])));
  }
  const std::string_view direction = directionName(p[5]);
  if (direction.empty()) return fail(fabricVPNPacketDirectionName(p[5]).error());
  const std::size_t count = get16(p + 6);
  if (count == 0 || count > fabricVPNPacketMaxPacketCount) {
    return fail(payloadError(fmt::format("invalid packet count {}", count)));
  }
  const std::size_t idLength = get16(p + 8);
  if (payload.size() < fabricVPNPacketPayloadHeader + idLength) {
    return fail(payloadError("truncated vpn id"));
  }
  if (idLength == 0) return fail(payloadError("empty vpn id"));
  // The id becomes an inbox key and a report entry: a peer gets no longer
  // one in than a client could.
  if (idLength > mesh::maxVPNConnectionIDBytes) {
    return fail(payloadError("vpn connection id too long"));
  }
  const auto sentAtNanos = static_cast<std::int64_t>(get64(p + 12));

  std::size_t at = fabricVPNPacketPayloadHeader + idLength;
  out.Packets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (payload.size() - at < fabricVPNPacketLengthField) {
      return fail(payloadError("truncated packet length"));
    }
    const std::size_t length = get32(p + at);
    at += fabricVPNPacketLengthField;
    if (length == 0 || payload.size() - at < length) return fail(payloadError("truncated packet"));
    out.Packets.emplace_back(p + at, p + at + length);
    at += length;
  }
  if (at != payload.size()) return fail(payloadError("trailing bytes"));
  // Both refer to constants: a batch allocates only for its id and packets.
  out.SchemaVersion.setConstant(FabricVPNPacketBatchSchemaVersion);
  // A kept batch nearly always holds an id of this length (the same
  // connection's, from its last frame): overwritten in place, it skips the
  // string's general replace.
  const char* id = reinterpret_cast<const char*>(p + fabricVPNPacketPayloadHeader);
  if (out.VPNConnectionID.size() == idLength) {
    std::memcpy(out.VPNConnectionID.data(), id, idLength);
  } else {
    out.VPNConnectionID.assign(id, idLength);
  }
  out.Direction.setConstant(direction);
  out.SentAt = Time::from_unix_nanos(sentAtNanos);
  return ok();
}

// Both kept-batch forms share this body, inlined into each: a receiver
// pays for every call layer on every frame.
[[gnu::always_inline]] inline Status decodeKept(std::span<const std::uint8_t> payload,
                                                mesh::VPNPacketBatchPayload& out) {
  out.Packets.clear();
  Status st = decodeInto(payload, out);
  if (!st) out.Packets.clear();
  return st;
}

}  // namespace

Status decodeFabricVPNPacketPayloadInto(std::span<const std::uint8_t> payload,
                                        mesh::VPNPacketBatchPayload& out) {
  return decodeKept(payload, out);
}

Result<mesh::VPNPacketBatchPayload> DecodeFabricVPNPacketDataFrame(
    const fabricproto::Frame& frame) {
  if (frame.Type != fabricproto::FrameData || frame.StreamID == 0) {
    return fail(ErrFabricVPNPacketFrameInvalid.wrap("expected DATA stream frame"));
  }
  return decodeFabricVPNPacketPayload(frame.Payload);
}

Status DecodeFabricVPNPacketDataFrameInto(const fabricproto::Frame& frame,
                                          mesh::VPNPacketBatchPayload& out) {
  if (frame.Type != fabricproto::FrameData || frame.StreamID == 0) {
    out.Packets.clear();
    return fail(ErrFabricVPNPacketFrameInvalid.wrap("expected DATA stream frame"));
  }
  return decodeKept(frame.Payload, out);
}

Result<mesh::VPNPacketBatchPayload> decodeFabricVPNPacketPayload(
    std::span<const std::uint8_t> payload) {
  // Built in place: the batch is not moved again on the way out.
  Result<mesh::VPNPacketBatchPayload> result(std::in_place);
  if (Status st = decodeFabricVPNPacketPayloadInto(payload, *result); !st) {
    return fail(st.error());
  }
  return result;
}

}  // namespace qim::vpnruntime

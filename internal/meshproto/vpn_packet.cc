/*
 * Builds, encodes and decodes batches of raw IP packets and picks a batch's traffic class. The
 * builder drops empty packets, marshals the rest to JSON, and derives length and hash from those
 * bytes before moving them into the envelope. The decoder checks the envelope's kind, parses, then
 * applies its own checks to the result. Classification stands apart: it scans packets until one
 * proves to be a TCP control segment.
 */
#include "internal/meshproto/vpn_packet.h"

#include <algorithm>
#include <ostream>

#include "internal/meshproto/errors.h"
#include "internal/meshproto/record_fields.h"
#include "internal/platform/strings.h"

namespace qim::mesh {

bool isTCPControlPacket(std::span<const std::uint8_t> p) {
  // The size test comes first because the fixed offsets read below, up to p[9], rely on these 20
  // bytes.
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes, 0x4f the longest header, 60.
  const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (header < 20 || p.size() < header + 20 || p[9] != 6) return false;
  const std::uint8_t flags = p[header + 13];
  if ((flags & (0x01 | 0x02 | 0x04)) != 0) return true;  // FIN, SYN, RST
  if ((flags & 0x10) == 0) return false;
  // An acknowledgement counts only when it carries no data: a data segment
  // has ACK set too, and letting those ahead would put a bulk transfer ahead
  // of everything else.
  // A data offset below the 20 bytes every TCP header has counts as 20.
  const std::size_t tcpHeader =
      std::max<std::size_t>(static_cast<std::size_t>(p[header + 12] >> 4) * 4, 20);
  // Trailing padding must not pass for data: with a total length of 40 in a 46-byte buffer, the
  // last 6 bytes are ignored and a bare ACK still matches. An unusable value, such as 0, falls
  // back to the buffer's size.
  std::size_t length = static_cast<std::size_t>(p[2]) << 8 | p[3];
  if (length < header + 20 || length > p.size()) length = p.size();
  return length <= header + tcpHeader;
}

bool VPNBatchText::knownConstant(std::string_view text, std::string_view& out) {
  for (std::string_view c : {VPNPacketDirectionClientToGateway, VPNPacketDirectionGatewayToClient,
                             VPNPacketBatchSchemaVersion}) {
    if (text == c) {
      // Hands out the constant's own view, not `text`, whose buffer may be gone while the object
      // still lives.
      out = c;
      return true;
    }
  }
  return false;
}

void VPNBatchText::assign(std::string_view text) {
  isConstant_ = knownConstant(text, constant_);
  if (isConstant_) {
    owned_.clear();
  } else {
    // knownConstant leaves its output untouched when nothing matches, so an earlier constant has
    // to be cleared here.
    constant_ = {};
    owned_.assign(text);
  }
}

VPNBatchText::VPNBatchText(std::string&& text) {
  isConstant_ = knownConstant(text, constant_);
  if (!isConstant_) owned_ = std::move(text);
}

std::ostream& operator<<(std::ostream& os, const VPNBatchText& t) { return os << t.view(); }

Status read_json(const json::Value& v, VPNBatchText& t, const json::Scope& at) {
  auto text = v.as_string(at);
  if (!text) return fail(text.error());
  t = VPNBatchText(std::move(*text));
  return ok();
}

Result<ProductionEnvelope> NewProductionVPNPacketBatchEnvelope(const ProductionVPNPacketEnvelopeInput& in) {
  // One reading of the clock feeds the sent time, default message id, creation time and default
  // expiry, so they agree with each other.
  const Time now = in.Now.is_zero() ? Time::now() : in.Now.utc();
  VPNPacketBatchPayload batch{.SchemaVersion = VPNBatchText::constant(VPNPacketBatchSchemaVersion),
                              .VPNConnectionID = in.VPNConnectionID,
                              .Direction = in.Direction,
                              .SentAt = now};
  for (const VPNPacket& p : in.Packets) {
    if (!p.empty()) batch.Packets.push_back(p);
  }
  if (batch.Packets.empty()) return fail(ErrForwardEnvelopeInvalid.wrap("empty vpn packet batch"));

  std::string messageID = in.MessageID.empty() ? fmt::format("vpnpkt-{}", now.unix_nanos()) : in.MessageID;
  const std::int64_t ttl = in.TTL <= 0 ? defaultProductionVPNPacketTTL : in.TTL;
  const Time expires = in.ExpiresAt.is_zero() ? now + defaultProductionVPNPacketValidity : in.ExpiresAt.utc();

  auto payload = json::marshal(batch);
  if (!payload) return fail(payload.error());
  // The limit applies to the encoded JSON, where every 3 packet bytes take 4 characters.
  if (static_cast<std::int64_t>(payload->size()) > MaxProductionVPNPacketPayloadBytes) {
    return fail(ErrForwardEnvelopeInvalid.wrap("vpn packet batch exceeds channel limit"));
  }
  ProductionEnvelope e{
      .FabricProtocolVersion = std::string(ProductionFabricProtocolVersion),
      .MessageID = std::move(messageID),
      .RouteID = in.RouteID,
      .ClusterID = in.ClusterID,
      .SourceNodeID = in.SourceNodeID,
      .DestinationNodeID = in.DestinationNodeID,
      .CurrentHopNodeID = in.CurrentHopNodeID,
      .NextHopNodeID = in.NextHopNodeID,
      .RoutePath = in.RoutePath,
      .ChannelClass = std::string(ProductionChannelVPNPacket),
      .MessageType = std::string(ProductionMessageVPNPacketBatch),
      .TTL = ttl,
      .HopCount = in.HopCount,
      .CreatedAt = now,
      .ExpiresAt = expires,
      .PayloadLength = static_cast<std::int64_t>(payload->size()),
      .PayloadHash = productionPayloadHash(*payload),
  };
  // Moved last, since the length and hash above are read from this same buffer.
  e.Payload.bytes = std::move(*payload);
  return e;
}

Result<VPNPacketBatchPayload> DecodeProductionVPNPacketBatch(const ProductionEnvelope& e) {
  if (e.ChannelClass != ProductionChannelVPNPacket || e.MessageType != ProductionMessageVPNPacketBatch) {
    return fail(ErrUnauthorizedChannel);
  }
  VPNPacketBatchPayload batch;
  if (auto st = json::unmarshal(e.Payload.bytes, batch, json::ParseOptions{.strict = true}); !st) {
    return fail(st.error());
  }
  if (batch.SchemaVersion != VPNPacketBatchSchemaVersion || batch.VPNConnectionID.empty() ||
      batch.VPNConnectionID.size() > maxVPNConnectionIDBytes) {
    return fail(ErrForwardEnvelopeInvalid.wrap("invalid vpn packet batch payload"));
  }
  // Filtering precedes the count, so a list of two empty strings fails just as an empty list does.
  std::erase_if(batch.Packets, [](const VPNPacket& p) { return p.empty(); });
  if (batch.Packets.empty()) return fail(ErrForwardEnvelopeInvalid.wrap("empty vpn packet batch payload"));
  return batch;
}

std::string inferVPNPacketTrafficClass(std::string_view explicitClass, const std::vector<VPNPacket>& packets) {
  std::string cls = strings::TrimLower(explicitClass);
  // Compared after trimming and lower-casing: "  BULK " goes on to the packet scan, while
  // "Reliable" returns at once as "reliable".
  if (!cls.empty() && cls != "bulk") return cls;
  for (const VPNPacket& p : packets) {
    if (isTCPControlPacket(p)) return "interactive";
  }
  return cls;
}

// The order of these calls is the key order of the JSON that the payload hash covers. A key added
// or renamed here must also change in the key text of vpnPacketBatchFixedBytes, or batches are cut
// to the wrong size.
template <detail::RecordOf<VPNPacketBatchPayload> R, class V>
static void fields(R& p, V& v) {
  v("schema_version", p.SchemaVersion);
  v("vpn_connection_id", p.VPNConnectionID);
  v("direction", p.Direction);
  v("packets", p.Packets);
  v("sent_at", p.SentAt);
}

void write_json(json::Writer& w, const VPNPacketBatchPayload& p) { detail::writeFields(w, p); }
Status read_json(const json::Value& v, VPNPacketBatchPayload& p, const json::Scope& at) {
  return detail::readFields(v, p, at, "VPNPacketBatchPayload");
}

}  // namespace qim::mesh

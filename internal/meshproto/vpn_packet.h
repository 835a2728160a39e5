// The VPN packet batch: one batch of raw IP packets of one VPN connection in
// one direction, carried as the payload of a "vpn_packet" production envelope.
//
//   Result<ProductionEnvelope> env = NewProductionVPNPacketBatchEnvelope(input);   // ready to send
//   Result<VPNPacketBatchPayload> batch = DecodeProductionVPNPacketBatch(*env);
//
// The builder writes the payload as compact JSON (standard padded base64 per
// packet, keys in field order) and fills length and hash over exactly those
// bytes; with the same input and `Now` it builds identical bytes.
//
// Thread-safety: plain values and pure functions (the builder reads the clock
// only when the input's Now is zero).
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/meshproto/production_envelope.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

inline constexpr std::string_view VPNPacketBatchSchemaVersion = "qim.vpn_packet_batch.v1";
inline constexpr std::string_view VPNPacketDirectionClientToGateway = "client_to_gateway";
inline constexpr std::string_view VPNPacketDirectionGatewayToClient = "gateway_to_client";
inline constexpr std::int64_t defaultProductionVPNPacketTTL = 8;
inline constexpr std::chrono::seconds defaultProductionVPNPacketValidity{15};
using VPNPacket = std::vector<std::uint8_t>;

// Longest VPN connection id the node takes from outside (a client's path, a
// peer's batch). Each id it takes becomes a key it keeps and reports, so what
// one id may cost is bounded.
inline constexpr std::size_t maxVPNConnectionIDBytes = 256;

// A batch's schema or direction. Nearly always one of a few constants, so
// it refers to the constant instead of holding a copy (a batch read off the
// wire then allocates for neither); other text it holds itself. Reads as a
// std::string_view and compares with any text.
class VPNBatchText {
 public:
  VPNBatchText() = default;
  // The schema and both directions above are referred to, not copied.
  VPNBatchText(std::string_view text) { assign(text); }  // NOLINT: implicit like a string
  VPNBatchText(const std::string& text) { assign(text); }  // NOLINT
  VPNBatchText(std::string&& text);                        // NOLINT
  VPNBatchText(const char* text) { assign(text); }         // NOLINT
  // Refers to `constant`, which must outlive every copy (a literal).
  static VPNBatchText constant(std::string_view constant) {
    VPNBatchText t;
    t.setConstant(constant);
    return t;
  }
  // The same in place.
  void setConstant(std::string_view constant) {
    constant_ = constant;
    isConstant_ = true;
    owned_.clear();
  }

  std::string_view view() const { return isConstant_ ? constant_ : std::string_view(owned_); }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }

  friend bool operator==(const VPNBatchText& a, const VPNBatchText& b) {
    return a.view() == b.view();
  }
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> &&
             !std::is_same_v<S, VPNBatchText>)
  friend bool operator==(const VPNBatchText& a, const S& b) {
    return a.view() == std::string_view(b);
  }

 private:
  // The constants it refers to when the text equals one.
  static bool knownConstant(std::string_view text, std::string_view& out);
  void assign(std::string_view text);

  std::string_view constant_{};
  std::string owned_{};
  bool isConstant_ = false;
};
std::ostream& operator<<(std::ostream& os, const VPNBatchText& t);
Status read_json(const json::Value& v, VPNBatchText& t, const json::Scope& at);

// The payload object; every key is always written.
struct VPNPacketBatchPayload {
  VPNBatchText SchemaVersion = {};      // "schema_version": "qim.vpn_packet_batch.v1"
  std::string VPNConnectionID = {};     // "vpn_connection_id"
  VPNBatchText Direction = {};          // "direction": written and read unchanged
  std::vector<VPNPacket> Packets = {};  // "packets": standard base64 with padding, in order
  Time SentAt = {};                     // "sent_at"

  static constexpr std::string_view kGoType = "mesh.VPNPacketBatchPayload";
  bool operator==(const VPNPacketBatchPayload&) const = default;
};

// The builder's input; the route fields mean what the envelope's do.
struct ProductionVPNPacketEnvelopeInput {
  std::string MessageID = {};          // empty: "vpnpkt-<now in ns since 1970>"
  std::string RouteID = {};
  std::string ClusterID = {};
  std::string SourceNodeID = {};
  std::string DestinationNodeID = {};
  std::string CurrentHopNodeID = {};
  std::string NextHopNodeID = {};
  std::vector<std::string> RoutePath = {};
  std::int64_t TTL = 0;                // 0 or less: 8
  std::int64_t HopCount = 0;           // taken unchanged
  Time ExpiresAt = {};                 // zero: now + 15 s
  std::string VPNConnectionID = {};
  std::string Direction = {};
  std::vector<VPNPacket> Packets = {};  // empty packets are dropped
  Time Now = {};                        // zero: the current time
};

// A complete envelope ("vpn_packet", "vpn.packet_batch", created now, payload
// length and hash of the encoded batch). Errors: "empty vpn packet batch" and
// "vpn packet batch exceeds channel limit" (more than 262144 encoded bytes),
// both wrapping ErrForwardEnvelopeInvalid. Blank ids and unfit paths are left
// for the receiver's checks.
Result<ProductionEnvelope> NewProductionVPNPacketBatchEnvelope(const ProductionVPNPacketEnvelopeInput& input);

// The batch of a VPN envelope with its empty packets dropped. Errors:
// ErrUnauthorizedChannel (not "vpn_packet"/"vpn.packet_batch"), the JSON
// decoder's error, "invalid vpn packet batch payload" (schema version not
// exact, no connection id, or one over maxVPNConnectionIDBytes) and "empty
// vpn packet batch payload", the last two wrapping ErrForwardEnvelopeInvalid.
// Length and hash are not checked here (ValidateProductionEnvelope does that).
Result<VPNPacketBatchPayload> DecodeProductionVPNPacketBatch(const ProductionEnvelope& envelope);

// An IPv4 TCP segment that steers its connection rather than carries its
// data: SYN, FIN or RST set, or ACK set with no payload (a bare
// acknowledgement, options allowed). Needs a header length of at least 20
// and room for the 20-byte TCP header after it; the payload is what the
// total length (or, when that is out of range, the packet) holds past the
// TCP header's data offset (20 bytes when the offset says less). The one rule for every priority lane and for the
// "interactive" class a batch is given.
bool isTCPControlPacket(std::span<const std::uint8_t> packet);

// The traffic class of a client batch: `explicit` lower-cased and trimmed
// when it is neither empty nor "bulk"; else "interactive" when some packet is
// a TCP control segment (isTCPControlPacket); else the class as it is.
std::string inferVPNPacketTrafficClass(std::string_view explicitClass, const std::vector<VPNPacket>& packets);

// Encoded size of a batch payload, for cutting a long batch into envelopes
// that each stay within MaxProductionVPNPacketPayloadBytes: the bytes around
// the packets (keys, ids escaped as written, the sent time at its longest)
// plus, per packet of n bytes, its base64 text in quotes and a comma.
inline std::size_t vpnPacketBatchFixedBytes(std::string_view vpnConnectionID,
                                            std::string_view direction) {
  std::string quoted;
  json::append_string(quoted, VPNPacketBatchSchemaVersion);
  json::append_string(quoted, vpnConnectionID);
  json::append_string(quoted, direction);
  constexpr std::string_view keys =
      R"({"schema_version":,"vpn_connection_id":,"direction":,"packets":[],"sent_at":""})";
  constexpr std::size_t longestTime = 30;  // "2006-01-02T15:04:05.999999999Z"
  return keys.size() + quoted.size() + longestTime;
}
inline std::size_t vpnPacketBatchPacketBytes(std::size_t n) { return 4 * ((n + 2) / 3) + 3; }

// How many leading packets of `packets` fit one payload of at most `limit`
// encoded bytes, given the batch's fixed bytes; at least 1 when there is a
// packet, so a packet too large alone still reaches the builder's check.
template <class Packets>
std::size_t vpnPacketBatchCut(const Packets& packets, std::size_t fixedBytes,
                              std::size_t limit = MaxProductionVPNPacketPayloadBytes) {
  std::size_t used = fixedBytes;
  std::size_t n = 0;
  for (const auto& p : packets) {
    used += vpnPacketBatchPacketBytes(p.size());
    if (used > limit && n > 0) break;
    ++n;
  }
  return n;
}

void write_json(json::Writer& w, const VPNPacketBatchPayload& p);
Status read_json(const json::Value& v, VPNPacketBatchPayload& p, const json::Scope& at);

}  // namespace qim::mesh

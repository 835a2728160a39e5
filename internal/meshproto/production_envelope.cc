/*
 * Decides whether a node may act on an envelope, and maps the envelope, its answer and its
 * observation to and from JSON. ValidateProductionEnvelope returns at the first failure: it checks
 * identity, hands a non-empty route to validateProductionRoutePath, picks a size limit by channel,
 * then checks times and payload. For JSON, one field list per record serves both the writer and
 * the reader. No state is kept between calls, and the caller supplies the time.
 */
#include "internal/meshproto/production_envelope.h"

#include <unordered_set>

#include "internal/meshproto/errors.h"
#include "internal/meshproto/record_fields.h"
#include "internal/platform/crypto.h"

namespace qim::mesh {

namespace {

// For failures without a sentinel of their own: the detail is wrapped in
// ErrForwardEnvelopeInvalid, and the result converts to Status on return.
std::unexpected<Error> invalid(std::string_view detail) {
  return fail(ErrForwardEnvelopeInvalid.wrap(detail));
}

}  // namespace

// Hashes the bytes as given, so {"a":1} and {"a": 1} have different hashes although they mean the
// same JSON.
std::string productionPayloadHash(std::string_view payload) { return crypto::sha256_hex(payload); }

// One pass over the path collects its nodes and finds the local position; the visited list and the
// next hop are then checked against those.
Status validateProductionRoutePath(std::string_view localNodeID, const ProductionEnvelope& envelope) {
  const std::vector<std::string>& path = envelope.RoutePath;
  // Also makes front() and back() below valid, since both need a non-empty path.
  if (path.size() < 2) return fail(ErrInvalidRoutePath);
  if (path.front() != envelope.SourceNodeID || path.back() != envelope.DestinationNodeID) {
    return fail(ErrInvalidRoutePath);
  }
  // Holds views into envelope.RoutePath, which stays unchanged for the whole call.
  std::unordered_set<std::string_view> seen;
  // -1 means not on the path; 0 is a real position, the source.
  std::ptrdiff_t local = -1;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& node = path[i];
    if (node.empty()) return fail(ErrInvalidRoutePath);
    // Insertion fails on a repeated node, so A, B, A is a loop. A path whose source is also its
    // destination ends here too.
    if (!seen.insert(node).second) return fail(ErrLoopDetected);
    if (local < 0 && node == localNodeID) local = static_cast<std::ptrdiff_t>(i);
  }
  if (local < 0 || envelope.CurrentHopNodeID != localNodeID) return fail(ErrNodeMismatch);
  // The local node among the visited ones is a loop, whatever else the list holds.
  for (const std::string& visited : envelope.VisitedNodeIDs) {
    if (visited == localNodeID) return fail(ErrLoopDetected);
  }
  // A separate pass, so that a loop wins over a bad entry: with local node B, the list X, B gives
  // ErrLoopDetected even if X is not on the path.
  for (const std::string& visited : envelope.VisitedNodeIDs) {
    if (visited.empty() || !seen.contains(visited)) return fail(ErrInvalidRoutePath);
  }
  // The destination names itself as next hop, any other node the entry after it. For the path A,
  // B, C, node A expects B, B expects C and C expects C.
  const std::string_view expected = localNodeID == envelope.DestinationNodeID
                                        ? localNodeID
                                        : (static_cast<std::size_t>(local) + 1 < path.size()
                                               ? std::string_view(path[static_cast<std::size_t>(local) + 1])
                                               : std::string_view());
  // A local node at the path's end that is not the destination has no next
  // hop; the path's last entry is the destination, so this cannot pass.
  if (expected.empty() || envelope.NextHopNodeID != expected) return fail(ErrInvalidRoutePath);
  return ok();
}

// The order of the checks decides which error the caller sees. Hashing, whose cost grows with the
// payload, comes last, after the size limit.
Status ValidateProductionEnvelope(const PeerIdentity& local, const ProductionEnvelope& envelope,
                                  const Time& now) {
  const ProductionEnvelope& e = envelope;
  if (e.FabricProtocolVersion != ProductionFabricProtocolVersion) {
    return invalid("unsupported fabric_protocol_version");
  }
  if (e.MessageID.empty()) return invalid("message_id is required");
  if (e.RouteID.empty()) return invalid("route_id is required");
  // The empty test stops two unset cluster ids from counting as a match.
  if (e.ClusterID.empty() || e.ClusterID != local.ClusterID) return fail(ErrClusterMismatch);
  if (e.SourceNodeID.empty() || e.DestinationNodeID.empty()) {
    return invalid("source_node_id and destination_node_id are required");
  }
  // Needed here as well as in the path check, because an envelope without a route path skips that
  // one.
  if (e.CurrentHopNodeID != local.NodeID) return fail(ErrNodeMismatch);
  if (e.NextHopNodeID.empty()) return invalid("next_hop_node_id is required");
  if (!e.RoutePath.empty()) {
    if (auto st = validateProductionRoutePath(local.NodeID, e); !st) return st;
  }
  // Each accepted channel sets its limit and admits one message type: vpn_packet with
  // fabric.control is an unsupported type, while an unknown channel is ErrUnauthorizedChannel.
  std::int64_t limit = 0;
  if (e.ChannelClass == ProductionChannelVPNPacket) {
    if (e.MessageType != ProductionMessageVPNPacketBatch) return invalid("unsupported message_type");
    limit = MaxProductionVPNPacketPayloadBytes;
  } else if (e.ChannelClass == ProductionChannelFabricControl) {
    if (e.MessageType != ProductionMessageFabricControl) return invalid("unsupported message_type");
    limit = MaxProductionEnvelopePayloadBytes;
  } else {
    return fail(ErrUnauthorizedChannel);
  }
  // The lowest TTL that passes is 1, at the destination as well as on the way.
  if (e.TTL <= 0) return fail(ErrTTLExhausted);
  if (e.HopCount < 0) return invalid("hop_count must not be negative");
  if (e.CreatedAt.is_zero() || e.ExpiresAt.is_zero()) return invalid("created_at and expires_at are required");
  // A creation time exactly 60 seconds ahead still passes.
  if (e.CreatedAt.after(now + MaxProductionEnvelopeFutureSkew)) {
    return invalid("created_at exceeds allowed future skew");
  }
  // No tolerance here: an expiry equal to now has already expired.
  if (!e.ExpiresAt.after(now)) return fail(ErrRouteExpired);
  const auto length = static_cast<std::int64_t>(e.Payload.bytes.size());
  // The declared length must equal the real one first, so the limit check that follows bounds the
  // actual bytes.
  if (e.PayloadLength != length) return invalid("payload_length mismatch");
  if (e.PayloadLength > limit) return invalid("payload exceeds channel limit");
  if (e.PayloadHash.empty()) return invalid("payload_hash is required");
  // Compared as text with a lower-case digest, so the same hash in upper case is a mismatch.
  if (e.PayloadHash != productionPayloadHash(e.Payload.bytes)) return invalid("payload_hash mismatch");
  return ok();
}

// Performs no checks itself. The payload is left behind, but its length and hash still identify
// it.
ProductionEnvelopeObservation NewProductionEnvelopeObservation(const ProductionEnvelope& e,
                                                               const Time& observedAt) {
  return ProductionEnvelopeObservation{
      .MessageID = e.MessageID,
      .RouteID = e.RouteID,
      .ClusterID = e.ClusterID,
      .SourceNodeID = e.SourceNodeID,
      .DestinationNodeID = e.DestinationNodeID,
      .CurrentHopNodeID = e.CurrentHopNodeID,
      .NextHopNodeID = e.NextHopNodeID,
      .RoutePath = e.RoutePath,
      .VisitedNodeIDs = e.VisitedNodeIDs,
      .ChannelClass = e.ChannelClass,
      .MessageType = e.MessageType,
      .TTL = e.TTL,
      .HopCount = e.HopCount,
      .PayloadLength = e.PayloadLength,
      .PayloadHash = e.PayloadHash,
      .ObservedAt = observedAt.utc(),
  };
}

// The order of these calls is the key order on the wire. A new struct field must be added here
// too, or it is neither written nor read.
template <detail::RecordOf<ProductionEnvelope> R, class V>
static void fields(R& e, V& v) {
  v("fabric_protocol_version", e.FabricProtocolVersion);
  v("message_id", e.MessageID);
  v("route_id", e.RouteID);
  v("cluster_id", e.ClusterID);
  v("source_node_id", e.SourceNodeID);
  v("destination_node_id", e.DestinationNodeID);
  v("current_hop_node_id", e.CurrentHopNodeID);
  v("next_hop_node_id", e.NextHopNodeID);
  v.omitempty("route_path", e.RoutePath);
  v.omitempty("visited_node_ids", e.VisitedNodeIDs);
  v("channel_class", e.ChannelClass);
  v("message_type", e.MessageType);
  v("ttl", e.TTL);
  v("hop_count", e.HopCount);
  v("created_at", e.CreatedAt);
  v("expires_at", e.ExpiresAt);
  v("payload_length", e.PayloadLength);
  v("payload_hash", e.PayloadHash);
  // The bytes that length and hash cover travel exactly as held.
  v.verbatim("payload", e.Payload);
}

// The three flags are written even when false; only next_node_id can be missing.
template <detail::RecordOf<ProductionForwardResult> R, class V>
static void fields(R& r, V& v) {
  v("accepted", r.Accepted);
  v("delivered", r.Delivered);
  v("forwarded", r.Forwarded);
  v("by", r.By);
  v("message_id", r.MessageID);
  v("route_id", r.RouteID);
  v.omitempty("next_node_id", r.NextNodeID);
}

template <detail::RecordOf<ProductionEnvelopeObservation> R, class V>
static void fields(R& ob, V& v) {
  v("message_id", ob.MessageID);
  v("route_id", ob.RouteID);
  v("cluster_id", ob.ClusterID);
  v("source_node_id", ob.SourceNodeID);
  v("destination_node_id", ob.DestinationNodeID);
  v("current_hop_node_id", ob.CurrentHopNodeID);
  v("next_hop_node_id", ob.NextHopNodeID);
  v.omitempty("route_path", ob.RoutePath);
  v.omitempty("visited_node_ids", ob.VisitedNodeIDs);
  v("channel_class", ob.ChannelClass);
  v("message_type", ob.MessageType);
  v("ttl", ob.TTL);
  v("hop_count", ob.HopCount);
  v("payload_length", ob.PayloadLength);
  v("payload_hash", ob.PayloadHash);
  // In UTC because NewProductionEnvelopeObservation converted it, not through anything done here.
  v("observed_at", ob.ObservedAt);
}

void write_json(json::Writer& w, const ProductionEnvelope& e) { detail::writeFields(w, e); }
// Decoding doesn't validate: an envelope with ttl 0 or a wrong hash can be read and is refused
// only by ValidateProductionEnvelope.
Status read_json(const json::Value& v, ProductionEnvelope& e, const json::Scope& at) {
  return detail::readFields(v, e, at, "ProductionEnvelope");
}
void write_json(json::Writer& w, const ProductionForwardResult& r) { detail::writeFields(w, r); }
Status read_json(const json::Value& v, ProductionForwardResult& r, const json::Scope& at) {
  return detail::readFields(v, r, at, "ProductionForwardResult");
}
void write_json(json::Writer& w, const ProductionEnvelopeObservation& o) { detail::writeFields(w, o); }
Status read_json(const json::Value& v, ProductionEnvelopeObservation& o, const json::Scope& at) {
  return detail::readFields(v, o, at, "ProductionEnvelopeObservation");
}

}  // namespace qim::mesh

/*
 * Checks a forwarding envelope at the node that received it, and converts envelopes, forward
 * results and observations to and from JSON. Validation goes from identity and addressing through
 * route path, channel and lifetime to the payload, and returns the first failure. The payload is
 * held as raw bytes because its declared length and hash are compared with exactly those bytes.
 * Reading JSON does not apply these rules, so a decoded envelope still has to pass validation
 * before it is used. An observation carries an envelope's routing data and payload digest without
 * the payload itself.
 */
#include "internal/mesh/production_envelope.h"

#include <unordered_set>

#include "internal/mesh/errors.h"
#include "internal/platform/crypto.h"

namespace qim::mesh {

namespace {

// Wraps the detail in one common error, so callers can recognise the kind while the message names
// the field, as in "production mesh envelope is invalid: payload_hash mismatch".
std::unexpected<Error> invalid(std::string_view detail) {
  return fail(ErrForwardEnvelopeInvalid.wrap(detail));
}

}  // namespace

// The result is compared as text, so a sender has to use the same hex form as well as the same
// bytes.
std::string productionPayloadHash(std::string_view payload) { return crypto::sha256_hex(payload); }

// Checks that the path, the visited list and both hop fields agree from the local node's point of
// view. On the path a, b, c, d with b as the local node, the current hop must be b, the next hop
// c, and the visited nodes may include a but not b.
Status validateProductionRoutePath(std::string_view localNodeID, const ProductionEnvelope& envelope) {
  const std::vector<std::string>& path = envelope.RoutePath;
  // The source and the destination are separate entries, so the shortest valid path has two nodes.
  if (path.size() < 2) return fail(ErrInvalidRoutePath);
  if (path.front() != envelope.SourceNodeID || path.back() != envelope.DestinationNodeID) {
    return fail(ErrInvalidRoutePath);
  }
  // Holds views into the envelope's path. It first finds duplicates and afterwards serves as the
  // set of nodes that may appear as visited.
  std::unordered_set<std::string_view> seen;
  std::ptrdiff_t local = -1;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& node = path[i];
    if (node.empty()) return fail(ErrInvalidRoutePath);
    // A repeated node is reported as a loop rather than a malformed path. Because ids are unique
    // after this loop, the local node has a single position and one possible next hop.
    if (!seen.insert(node).second) return fail(ErrLoopDetected);
    if (local < 0 && node == localNodeID) local = static_cast<std::ptrdiff_t>(i);
  }
  // Fails when the local node is not on the path at all, or when the envelope is addressed to
  // another current hop.
  if (local < 0 || envelope.CurrentHopNodeID != localNodeID) return fail(ErrNodeMismatch);
  // The local node among the visited ones is a loop, whatever else the list holds.
  for (const std::string& visited : envelope.VisitedNodeIDs) {
    if (visited == localNodeID) return fail(ErrLoopDetected);
  }
  // This second pass runs after the loop check so that ErrLoopDetected takes precedence over a
  // blank or unknown visited id. The order of the visited nodes is not compared with the path.
  for (const std::string& visited : envelope.VisitedNodeIDs) {
    if (visited.empty() || !seen.contains(visited)) return fail(ErrInvalidRoutePath);
  }
  // The destination names itself as its next hop; other nodes must name the entry after their own.
  // On a, b, c, d, node b expects c, node c expects d, and node d expects d.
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

// Takes the time from the caller, so the future-skew and expiry checks use one instant. Success
// covers what the envelope says about itself; ForwardProduction compares it with the configured
// routes separately.
Status ValidateProductionEnvelope(const PeerIdentity& local, const ProductionEnvelope& envelope,
                                  const Time& now) {
  const ProductionEnvelope& e = envelope;
  if (e.FabricProtocolVersion != ProductionFabricProtocolVersion) {
    return invalid("unsupported fabric_protocol_version");
  }
  if (e.MessageID.empty()) return invalid("message_id is required");
  if (e.RouteID.empty()) return invalid("route_id is required");
  // The test for empty comes first because an unset cluster id would otherwise match a local
  // identity that has none either.
  if (e.ClusterID.empty() || e.ClusterID != local.ClusterID) return fail(ErrClusterMismatch);
  if (e.SourceNodeID.empty() || e.DestinationNodeID.empty()) {
    return invalid("source_node_id and destination_node_id are required");
  }
  // The path check compares the current hop as well, but it is skipped for envelopes without a
  // path, so the comparison is needed here.
  if (e.CurrentHopNodeID != local.NodeID) return fail(ErrNodeMismatch);
  if (e.NextHopNodeID.empty()) return invalid("next_hop_node_id is required");
  // The path is optional. Without one the next hop is only required to be present here, and the
  // visited list is not examined.
  if (!e.RoutePath.empty()) {
    if (auto st = validateProductionRoutePath(local.NodeID, e); !st) return st;
  }
  // Both accepted channels set their own limit before it is used; any other channel returns early.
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
  // A TTL of 1 passes because the destination may use up the last hop. ForwardProduction refuses
  // it for envelopes that must travel further.
  if (e.TTL <= 0) return fail(ErrTTLExhausted);
  if (e.HopCount < 0) return invalid("hop_count must not be negative");
  if (e.CreatedAt.is_zero() || e.ExpiresAt.is_zero()) return invalid("created_at and expires_at are required");
  // The clock of the sender may run ahead by up to the allowed skew; a creation time exactly at
  // that edge still passes.
  if (e.CreatedAt.after(now + MaxProductionEnvelopeFutureSkew)) {
    return invalid("created_at exceeds allowed future skew");
  }
  // The expiry instant itself is already too late, since ExpiresAt must lie strictly after now.
  if (!e.ExpiresAt.after(now)) return fail(ErrRouteExpired);
  const auto length = static_cast<std::int64_t>(e.Payload.bytes.size());
  // The declared length is tied to the actual byte count first, so the limit below bounds the real
  // payload and not just a number from the sender.
  if (e.PayloadLength != length) return invalid("payload_length mismatch");
  if (e.PayloadLength > limit) return invalid("payload exceeds channel limit");
  if (e.PayloadHash.empty()) return invalid("payload_hash is required");
  // Hashing comes last: by now the payload is known to be within its channel's limit, which bounds
  // the work.
  if (e.PayloadHash != productionPayloadHash(e.Payload.bytes)) return invalid("payload_hash mismatch");
  return ok();
}

// Leaves out the payload, the protocol version and the creation and expiry times. The observation
// time is stored in UTC.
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

// Only the two node lists and the payload are left out when empty. Numbers such as ttl and
// hop_count are written even at zero, so a reader sees the key.
void write_json(json::Writer& w, const ProductionEnvelope& e) {
  json::ObjectWriter o(w);
  o.field("fabric_protocol_version", e.FabricProtocolVersion)
      .field("message_id", e.MessageID)
      .field("route_id", e.RouteID)
      .field("cluster_id", e.ClusterID)
      .field("source_node_id", e.SourceNodeID)
      .field("destination_node_id", e.DestinationNodeID)
      .field("current_hop_node_id", e.CurrentHopNodeID)
      .field("next_hop_node_id", e.NextHopNodeID)
      .field_omitempty("route_path", e.RoutePath)
      .field_omitempty("visited_node_ids", e.VisitedNodeIDs)
      .field("channel_class", e.ChannelClass)
      .field("message_type", e.MessageType)
      .field("ttl", e.TTL)
      .field("hop_count", e.HopCount)
      .field("created_at", e.CreatedAt)
      .field("expires_at", e.ExpiresAt)
      .field("payload_length", e.PayloadLength)
      .field("payload_hash", e.PayloadHash);
  // The payload's bytes are what length and hash cover: written exactly as
  // held, never compacted or re-escaped.
  if (!e.Payload.empty()) o.field_with("payload", [&](json::Writer& x) { x.verbatim(e.Payload.bytes); });
}

// The keys must stay the same as in write_json, or a field is lost between two nodes.
Status read_json(const json::Value& v, ProductionEnvelope& e, const json::Scope& at) {
  json::ObjectReader o(v, at, "ProductionEnvelope", ProductionEnvelope::kGoType);
  o.get("fabric_protocol_version", e.FabricProtocolVersion)
      .get("message_id", e.MessageID)
      .get("route_id", e.RouteID)
      .get("cluster_id", e.ClusterID)
      .get("source_node_id", e.SourceNodeID)
      .get("destination_node_id", e.DestinationNodeID)
      .get("current_hop_node_id", e.CurrentHopNodeID)
      .get("next_hop_node_id", e.NextHopNodeID)
      .get("route_path", e.RoutePath)
      .get("visited_node_ids", e.VisitedNodeIDs)
      .get("channel_class", e.ChannelClass)
      .get("message_type", e.MessageType)
      .get("ttl", e.TTL)
      .get("hop_count", e.HopCount)
      .get("created_at", e.CreatedAt)
      .get("expires_at", e.ExpiresAt)
      .get("payload_length", e.PayloadLength)
      .get("payload_hash", e.PayloadHash)
      .get("payload", e.Payload);
  // The chained reads give no status of their own; problems found while reading come back through
  // this call.
  return o.finish();
}

// next_node_id is absent after a local delivery, because ForwardProduction sets it only when it
// passed the envelope on.
void write_json(json::Writer& w, const ProductionForwardResult& r) {
  json::ObjectWriter o(w);
  o.field("accepted", r.Accepted)
      .field("delivered", r.Delivered)
      .field("forwarded", r.Forwarded)
      .field("by", r.By)
      .field("message_id", r.MessageID)
      .field("route_id", r.RouteID)
      .field_omitempty("next_node_id", r.NextNodeID);
}

Status read_json(const json::Value& v, ProductionForwardResult& r, const json::Scope& at) {
  json::ObjectReader o(v, at, "ProductionForwardResult", ProductionForwardResult::kGoType);
  o.get("accepted", r.Accepted)
      .get("delivered", r.Delivered)
      .get("forwarded", r.Forwarded)
      .get("by", r.By)
      .get("message_id", r.MessageID)
      .get("route_id", r.RouteID)
      .get("next_node_id", r.NextNodeID);
  return o.finish();
}

// Follows the envelope's key names for the shared fields, so both forms can be matched by key;
// observed_at is the one addition.
void write_json(json::Writer& w, const ProductionEnvelopeObservation& ob) {
  json::ObjectWriter o(w);
  o.field("message_id", ob.MessageID)
      .field("route_id", ob.RouteID)
      .field("cluster_id", ob.ClusterID)
      .field("source_node_id", ob.SourceNodeID)
      .field("destination_node_id", ob.DestinationNodeID)
      .field("current_hop_node_id", ob.CurrentHopNodeID)
      .field("next_hop_node_id", ob.NextHopNodeID)
      .field_omitempty("route_path", ob.RoutePath)
      .field_omitempty("visited_node_ids", ob.VisitedNodeIDs)
      .field("channel_class", ob.ChannelClass)
      .field("message_type", ob.MessageType)
      .field("ttl", ob.TTL)
      .field("hop_count", ob.HopCount)
      .field("payload_length", ob.PayloadLength)
      .field("payload_hash", ob.PayloadHash)
      .field("observed_at", ob.ObservedAt);
}

Status read_json(const json::Value& v, ProductionEnvelopeObservation& ob, const json::Scope& at) {
  json::ObjectReader o(v, at, "ProductionEnvelopeObservation", ProductionEnvelopeObservation::kGoType);
  o.get("message_id", ob.MessageID)
      .get("route_id", ob.RouteID)
      .get("cluster_id", ob.ClusterID)
      .get("source_node_id", ob.SourceNodeID)
      .get("destination_node_id", ob.DestinationNodeID)
      .get("current_hop_node_id", ob.CurrentHopNodeID)
      .get("next_hop_node_id", ob.NextHopNodeID)
      .get("route_path", ob.RoutePath)
      .get("visited_node_ids", ob.VisitedNodeIDs)
      .get("channel_class", ob.ChannelClass)
      .get("message_type", ob.MessageType)
      .get("ttl", ob.TTL)
      .get("hop_count", ob.HopCount)
      .get("payload_length", ob.PayloadLength)
      .get("payload_hash", ob.PayloadHash)
      .get("observed_at", ob.ObservedAt);
  return o.finish();
}

}  // namespace qim::mesh

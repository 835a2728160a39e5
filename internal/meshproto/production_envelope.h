// The production envelope: the message nodes forward hop by hop along one
// configured route, its answer record, the observation a node keeps of it,
// and the check of an envelope against the local node and the clock.
//
// The payload is carried verbatim. `Payload` holds the exact bytes of the
// JSON value as they stood in the received envelope (white space and escapes
// included); PayloadLength and PayloadHash cover exactly those bytes, and the
// envelope's JSON writer puts them back unchanged (no compaction, no HTML
// escaping), so length and hash hold on every hop. Senders build compact
// payloads (NewProductionVPNPacketBatchEnvelope).
//
//   ProductionEnvelope env;
//   if (auto st = json::unmarshal(body, env); !st) ...        // decode
//   if (auto st = ValidateProductionEnvelope(local, env, Time::now()); !st) ...
//   Result<std::string> out = json::marshal(env);             // same payload bytes
//
// Errors of the check are the mesh sentinels (errors.h) or details wrapping
// ErrForwardEnvelopeInvalid ("production mesh envelope is invalid: ...").
// Ids, names and versions are compared byte for byte, never trimmed.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/meshproto/mesh_route.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

inline constexpr std::string_view ProductionFabricProtocolVersion = "mesh-control-v1";
inline constexpr std::string_view ProductionChannelVPNPacket = "vpn_packet";
inline constexpr std::string_view ProductionChannelFabricControl = "fabric_control";
inline constexpr std::string_view ProductionMessageVPNPacketBatch = "vpn.packet_batch";
inline constexpr std::string_view ProductionMessageFabricControl = "fabric.control";
// Payload limits by channel class.
inline constexpr std::int64_t MaxProductionVPNPacketPayloadBytes = 262144;
inline constexpr std::int64_t MaxProductionEnvelopePayloadBytes = 4096;
// How far CreatedAt may lie after the receiver's clock.
inline constexpr std::chrono::seconds MaxProductionEnvelopeFutureSkew{60};

// The wire format, one JSON object with the keys in field order; unknown keys
// are ignored on read.
struct ProductionEnvelope {
  std::string FabricProtocolVersion = {};        // "fabric_protocol_version": "mesh-control-v1"
  std::string MessageID = {};                    // "message_id"
  std::string RouteID = {};                      // "route_id"
  std::string ClusterID = {};                    // "cluster_id"
  std::string SourceNodeID = {};                 // "source_node_id"
  std::string DestinationNodeID = {};            // "destination_node_id"
  std::string CurrentHopNodeID = {};             // "current_hop_node_id": receiver of this hop
  std::string NextHopNodeID = {};                // "next_hop_node_id": the receiver itself at the destination
  std::vector<std::string> RoutePath = {};       // "route_path", omitted when empty
  std::vector<std::string> VisitedNodeIDs = {};  // "visited_node_ids", omitted when empty
  std::string ChannelClass = {};                 // "channel_class": "vpn_packet" or "fabric_control"
  std::string MessageType = {};                  // "message_type"
  std::int64_t TTL = 0;                          // "ttl": remaining hops
  std::int64_t HopCount = 0;                     // "hop_count": hops taken
  Time CreatedAt = {};                           // "created_at"
  Time ExpiresAt = {};                           // "expires_at"
  std::int64_t PayloadLength = 0;                // "payload_length": byte length of Payload
  std::string PayloadHash = {};                  // "payload_hash": lower-case hex SHA-256 of Payload
  json::Raw Payload = {};                        // "payload", omitted when empty: exact bytes

  static constexpr std::string_view kGoType = "mesh.ProductionEnvelope";
  bool operator==(const ProductionEnvelope&) const = default;
};

// A node's answer to a production envelope.
struct ProductionForwardResult {
  bool Accepted = false;        // "accepted"
  bool Delivered = false;       // "delivered"
  bool Forwarded = false;       // "forwarded"
  PeerIdentity By = {};         // "by": the answering node
  std::string MessageID = {};   // "message_id"
  std::string RouteID = {};     // "route_id"
  std::string NextNodeID = {};  // "next_node_id", omitted when empty

  static constexpr std::string_view kGoType = "mesh.ProductionForwardResult";
  bool operator==(const ProductionForwardResult&) const = default;
};

// What a node records of an accepted envelope: the envelope's fields less the
// protocol version, the two times and the payload, plus the observation time.
struct ProductionEnvelopeObservation {
  std::string MessageID = {};                    // "message_id"
  std::string RouteID = {};                      // "route_id"
  std::string ClusterID = {};                    // "cluster_id"
  std::string SourceNodeID = {};                 // "source_node_id"
  std::string DestinationNodeID = {};            // "destination_node_id"
  std::string CurrentHopNodeID = {};             // "current_hop_node_id"
  std::string NextHopNodeID = {};                // "next_hop_node_id"
  std::vector<std::string> RoutePath = {};       // "route_path", omitted when empty
  std::vector<std::string> VisitedNodeIDs = {};  // "visited_node_ids", omitted when empty
  std::string ChannelClass = {};                 // "channel_class"
  std::string MessageType = {};                  // "message_type"
  std::int64_t TTL = 0;                          // "ttl"
  std::int64_t HopCount = 0;                     // "hop_count"
  std::int64_t PayloadLength = 0;                // "payload_length"
  std::string PayloadHash = {};                  // "payload_hash"
  Time ObservedAt = {};                          // "observed_at"

  static constexpr std::string_view kGoType = "mesh.ProductionEnvelopeObservation";
  bool operator==(const ProductionEnvelopeObservation&) const = default;
};

// Tests the envelope against the local node and `now`, first failure
// deciding (protocol version, ids, cluster, current hop, next hop, the route
// path when the envelope carries one, channel and type, ttl, hop count,
// times, payload length, limit and hash). Pure.
Status ValidateProductionEnvelope(const PeerIdentity& local, const ProductionEnvelope& envelope,
                                  const Time& now);

// The route path check of ValidateProductionEnvelope for an envelope that
// carries a path, with `localNodeID` the local node: ErrInvalidRoutePath,
// ErrLoopDetected or ErrNodeMismatch.
Status validateProductionRoutePath(std::string_view localNodeID, const ProductionEnvelope& envelope);

// Copies the observed fields; the lists are fresh copies and ObservedAt is
// `observedAt` in UTC.
ProductionEnvelopeObservation NewProductionEnvelopeObservation(const ProductionEnvelope& envelope,
                                                               const Time& observedAt);

// Lower-case hex SHA-256 of the payload bytes, as PayloadHash carries it.
std::string productionPayloadHash(std::string_view payload);

void write_json(json::Writer& w, const ProductionEnvelope& e);
Status read_json(const json::Value& v, ProductionEnvelope& e, const json::Scope& at);
void write_json(json::Writer& w, const ProductionForwardResult& r);
Status read_json(const json::Value& v, ProductionForwardResult& r, const json::Scope& at);
void write_json(json::Writer& w, const ProductionEnvelopeObservation& o);
Status read_json(const json::Value& v, ProductionEnvelopeObservation& o, const json::Scope& at);

}  // namespace qim::mesh

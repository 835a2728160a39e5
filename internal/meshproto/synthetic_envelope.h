// Synthetic probe messages: the envelope that travels hop by hop on fabric
// stream 1001, its payload records, and the event record the synthetic
// runtime hands to its logger.
//
// Keys are written in field order; every key of the envelope is always
// written except "payload" (omitted when empty; an empty list is written as
// null). The payload is kept as its exact bytes and written back unchanged,
// so forwarders carry it as they received it.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/meshproto/mesh_route.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

inline constexpr std::string_view SyntheticProtocolVersion = "mesh-control-v1";
// Message types: started ones and the answers only a destination makes.
inline constexpr std::string_view SyntheticMessageRouteHealth = "fabric.route_health";
inline constexpr std::string_view SyntheticMessageRouteHealthAck = "fabric.route_health_ack";
inline constexpr std::string_view SyntheticMessageProbe = "fabric.probe";
inline constexpr std::string_view SyntheticMessageProbeAck = "fabric.probe_ack";
inline constexpr std::string_view SyntheticMessageTestService = "fabric.test_service";
inline constexpr std::string_view SyntheticMessageTestServiceAck = "fabric.test_service_ack";

// One synthetic message on one hop.
struct SyntheticEnvelope {
  std::string ProtocolVersion = {};      // "protocol_version": "mesh-control-v1"
  std::string RouteID = {};              // "route_id"
  std::string ClusterID = {};            // "cluster_id": the route's
  PeerIdentity From = {};                // "from": sender of this hop
  PeerIdentity To = {};                  // "to": addressee of this hop
  std::string Channel = {};              // "channel"
  std::string MessageType = {};          // "message_type"
  std::int64_t TTL = 0;                  // "ttl": hop budget left
  std::int64_t HopCount = 0;             // "hop_count": the addressee's position in the path
  std::vector<std::string> Visited = {};  // "visited": nodes passed, origin first
  std::uint64_t Sequence = 0;            // "sequence": the origin's number, repeated by the answer
  Time SentAt = {};                      // "sent_at": when this hop was sent
  json::Raw Payload = {};                // "payload", omitted when empty: exact bytes

  static constexpr std::string_view kGoType = "mesh.SyntheticEnvelope";
  bool operator==(const SyntheticEnvelope&) const = default;
};

// Payload of "fabric.route_health" and "fabric.probe".
struct SyntheticProbePayload {
  std::string ProbeID = {};  // "probe_id"
  Time SentAt = {};          // "sent_at": time of the origin

  static constexpr std::string_view kGoType = "mesh.SyntheticProbePayload";
  bool operator==(const SyntheticProbePayload&) const = default;
};

// Payload of a probe answer.
struct SyntheticProbeAckPayload {
  std::string ProbeID = {};            // "probe_id": copied from the probe
  std::vector<std::string> Path = {};  // "path": the probe's visited list plus the destination
  Time AcceptedAt = {};                // "accepted_at": time at the destination

  static constexpr std::string_view kGoType = "mesh.SyntheticProbeAckPayload";
  bool operator==(const SyntheticProbeAckPayload&) const = default;
};

// Payload of "fabric.test_service".
struct SyntheticTestServiceRequest {
  std::string RequestID = {};       // "request_id"
  std::string OrganizationID = {};  // "organization_id"
  std::string ServiceType = {};     // "service_type"
  std::string Payload = {};         // "payload"
  Time SentAt = {};                 // "sent_at"

  static constexpr std::string_view kGoType = "mesh.SyntheticTestServiceRequest";
  bool operator==(const SyntheticTestServiceRequest&) const = default;
};

// Payload of a test-service answer.
struct SyntheticTestServiceResponse {
  std::string RequestID = {};          // "request_id"
  std::string OrganizationID = {};     // "organization_id"
  std::string ServiceType = {};        // "service_type"
  std::string EchoPayload = {};        // "echo_payload": the request's payload
  std::vector<std::string> Path = {};  // "path"
  Time AcceptedAt = {};                // "accepted_at"

  static constexpr std::string_view kGoType = "mesh.SyntheticTestServiceResponse";
  bool operator==(const SyntheticTestServiceResponse&) const = default;
};

// One event of the synthetic runtime. "event" and "occurred_at" are always
// written, every other key only when not empty, 0 or false. The queue fields
// are declared by the record but no event fills them (there is no relay queue).
struct SyntheticLogEntry {
  std::string Event = {};            // "event"
  std::string RouteID = {};          // "route_id"
  std::string ClusterID = {};        // "cluster_id"
  std::string LocalNodeID = {};      // "local_node_id"
  std::string NextNodeID = {};       // "next_node_id"
  std::string Channel = {};          // "channel"
  std::string MessageType = {};      // "message_type"
  std::string Reason = {};           // "reason"
  std::int64_t TTL = 0;              // "ttl"
  std::int64_t HopCount = 0;         // "hop_count"
  std::int64_t QueueDepth = 0;       // "queue_depth"
  std::int64_t QueueCapacity = 0;    // "queue_capacity"
  bool Dropped = false;              // "dropped"
  std::uint64_t DroppedSequence = 0;  // "dropped_sequence"
  Time OccurredAt = {};              // "occurred_at"

  static constexpr std::string_view kGoType = "mesh.SyntheticLogEntry";
  bool operator==(const SyntheticLogEntry&) const = default;
};

// The log line of one event: "mesh_synthetic_event=<json>", or
// "mesh synthetic event marshal failed: <error>" when it cannot be encoded.
std::string SyntheticEventLogLine(const SyntheticLogEntry& entry);

void write_json(json::Writer& w, const SyntheticEnvelope& e);
Status read_json(const json::Value& v, SyntheticEnvelope& e, const json::Scope& at);
void write_json(json::Writer& w, const SyntheticProbePayload& p);
Status read_json(const json::Value& v, SyntheticProbePayload& p, const json::Scope& at);
void write_json(json::Writer& w, const SyntheticProbeAckPayload& p);
Status read_json(const json::Value& v, SyntheticProbeAckPayload& p, const json::Scope& at);
void write_json(json::Writer& w, const SyntheticTestServiceRequest& r);
Status read_json(const json::Value& v, SyntheticTestServiceRequest& r, const json::Scope& at);
void write_json(json::Writer& w, const SyntheticTestServiceResponse& r);
Status read_json(const json::Value& v, SyntheticTestServiceResponse& r, const json::Scope& at);
void write_json(json::Writer& w, const SyntheticLogEntry& e);

}  // namespace qim::mesh

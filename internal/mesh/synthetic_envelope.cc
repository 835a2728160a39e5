/*
 * Converts the synthetic mesh messages to JSON and back: the routed envelope, the probe and
 * test-service payloads with their replies, and a log entry that is only written. A write_json
 * emits its keys through one ObjectWriter, and the matching read_json asks an ObjectReader for the
 * same keys and returns what finish() reports. Keys are spelled separately on the two sides, so
 * renaming one means changing both functions, or a written value is no longer found when read.
 */
#include "internal/mesh/synthetic_envelope.h"

namespace qim::mesh {

// A marshal failure is folded into the returned text instead of being passed on as an error, so
// the caller has a line to log either way. Code that parses these lines has to check for the
// "mesh_synthetic_event=" prefix before treating the rest as JSON.
std::string SyntheticEventLogLine(const SyntheticLogEntry& entry) {
  auto text = json::marshal(entry);
  if (!text) return "mesh synthetic event marshal failed: " + text.error().message();
  return "mesh_synthetic_event=" + *text;
}

void write_json(json::Writer& w, const SyntheticEnvelope& e) {
  json::ObjectWriter o(w);
  o.field("protocol_version", e.ProtocolVersion)
      .field("route_id", e.RouteID)
      .field("cluster_id", e.ClusterID)
      .field("from", e.From)
      .field("to", e.To)
      .field("channel", e.Channel)
      .field("message_type", e.MessageType)
      .field("ttl", e.TTL)
      .field("hop_count", e.HopCount)
      .field_with("visited", [&](json::Writer& x) { writeTextListOrNull(x, e.Visited); })
      .field("sequence", e.Sequence)
      .field("sent_at", e.SentAt);
  // An empty payload leaves the key out altogether. Otherwise the bytes go in exactly as held, so
  // they must already be valid JSON: {"a":1} comes out as "payload":{"a":1}, not as a quoted
  // string.
  if (!e.Payload.empty()) o.field_with("payload", [&](json::Writer& x) { x.verbatim(e.Payload.bytes); });
}

Status read_json(const json::Value& v, SyntheticEnvelope& e, const json::Scope& at) {
  json::ObjectReader o(v, at, "SyntheticEnvelope", SyntheticEnvelope::kGoType);
  // The writer drops an empty payload, so input without that key stands for an envelope that
  // carries none.
  o.get("protocol_version", e.ProtocolVersion)
      .get("route_id", e.RouteID)
      .get("cluster_id", e.ClusterID)
      .get("from", e.From)
      .get("to", e.To)
      .get("channel", e.Channel)
      .get("message_type", e.MessageType)
      .get("ttl", e.TTL)
      .get("hop_count", e.HopCount)
      .get("visited", e.Visited)
      .get("sequence", e.Sequence)
      .get("sent_at", e.SentAt)
      .get("payload", e.Payload);
  // None of the chained get calls is checked on its own, so this Status is how a bad field reaches
  // the caller. Fields are filled in place; do not use e unless the status is good.
  return o.finish();
}

void write_json(json::Writer& w, const SyntheticProbePayload& p) {
  json::ObjectWriter o(w);
  o.field("probe_id", p.ProbeID).field("sent_at", p.SentAt);
}

Status read_json(const json::Value& v, SyntheticProbePayload& p, const json::Scope& at) {
  json::ObjectReader o(v, at, "SyntheticProbePayload", SyntheticProbePayload::kGoType);
  o.get("probe_id", p.ProbeID).get("sent_at", p.SentAt);
  return o.finish();
}

void write_json(json::Writer& w, const SyntheticProbeAckPayload& p) {
  json::ObjectWriter o(w);
  // The ack has the same "probe_id" key as the probe payload, which lets the two be matched.
  o.field("probe_id", p.ProbeID)
      .field_with("path", [&](json::Writer& x) { writeTextListOrNull(x, p.Path); })
      .field("accepted_at", p.AcceptedAt);
}

Status read_json(const json::Value& v, SyntheticProbeAckPayload& p, const json::Scope& at) {
  json::ObjectReader o(v, at, "SyntheticProbeAckPayload", SyntheticProbeAckPayload::kGoType);
  o.get("probe_id", p.ProbeID).get("path", p.Path).get("accepted_at", p.AcceptedAt);
  return o.finish();
}

void write_json(json::Writer& w, const SyntheticTestServiceRequest& r) {
  json::ObjectWriter o(w);
  // Unlike the envelope's payload, this one is an ordinary field, encoded according to its type
  // and not copied in verbatim.
  o.field("request_id", r.RequestID)
      .field("organization_id", r.OrganizationID)
      .field("service_type", r.ServiceType)
      .field("payload", r.Payload)
      .field("sent_at", r.SentAt);
}

Status read_json(const json::Value& v, SyntheticTestServiceRequest& r, const json::Scope& at) {
  json::ObjectReader o(v, at, "SyntheticTestServiceRequest", SyntheticTestServiceRequest::kGoType);
  o.get("request_id", r.RequestID)
      .get("organization_id", r.OrganizationID)
      .get("service_type", r.ServiceType)
      .get("payload", r.Payload)
      .get("sent_at", r.SentAt);
  return o.finish();
}

void write_json(json::Writer& w, const SyntheticTestServiceResponse& r) {
  json::ObjectWriter o(w);
  // The payload comes back under "echo_payload", not "payload", so a response cannot be read with
  // the request's reader without losing it.
  o.field("request_id", r.RequestID)
      .field("organization_id", r.OrganizationID)
      .field("service_type", r.ServiceType)
      .field("echo_payload", r.EchoPayload)
      .field_with("path", [&](json::Writer& x) { writeTextListOrNull(x, r.Path); })
      .field("accepted_at", r.AcceptedAt);
}

Status read_json(const json::Value& v, SyntheticTestServiceResponse& r, const json::Scope& at) {
  json::ObjectReader o(v, at, "SyntheticTestServiceResponse", SyntheticTestServiceResponse::kGoType);
  o.get("request_id", r.RequestID)
      .get("organization_id", r.OrganizationID)
      .get("service_type", r.ServiceType)
      .get("echo_payload", r.EchoPayload)
      .get("path", r.Path)
      .get("accepted_at", r.AcceptedAt);
  return o.finish();
}

void write_json(json::Writer& w, const SyntheticLogEntry& e) {
  json::ObjectWriter o(w);
  // Only "event" and "occurred_at" are written unconditionally. The other keys disappear when
  // their value is empty, so a missing key in a log line means there was nothing to report, not
  // that the line is damaged.
  o.field("event", e.Event)
      .field_omitempty("route_id", e.RouteID)
      .field_omitempty("cluster_id", e.ClusterID)
      .field_omitempty("local_node_id", e.LocalNodeID)
      .field_omitempty("next_node_id", e.NextNodeID)
      .field_omitempty("channel", e.Channel)
      .field_omitempty("message_type", e.MessageType)
      .field_omitempty("reason", e.Reason)
      .field_omitempty("ttl", e.TTL)
      .field_omitempty("hop_count", e.HopCount)
      .field_omitempty("queue_depth", e.QueueDepth)
      .field_omitempty("queue_capacity", e.QueueCapacity)
      .field_omitempty("dropped", e.Dropped)
      .field_omitempty("dropped_sequence", e.DroppedSequence)
      .field("occurred_at", e.OccurredAt);
}

}  // namespace qim::mesh

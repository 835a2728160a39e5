/*
 * Turns the synthetic messages and their payloads into JSON and back, and formats events as log
 * lines. Each message type has one field list that serves both directions, so writing and reading
 * cannot drift apart in their keys; the write_json and read_json pairs only hand the record to the
 * shared helpers. The log entry is the exception: it is written by hand and has no reader here.
 */
#include "internal/meshproto/synthetic_envelope.h"

#include "internal/meshproto/record_fields.h"

namespace qim::mesh {

// A failed encoding becomes the returned text instead of an error, so the caller gets a line to
// log either way.
std::string SyntheticEventLogLine(const SyntheticLogEntry& entry) {
  auto text = json::marshal(entry);
  if (!text) return "mesh synthetic event marshal failed: " + text.error().message();
  return "mesh_synthetic_event=" + *text;
}

// The order of the calls is the order of the keys in the output. The constraint on R keeps this
// overload apart from the others named `fields`, which differ only in the record they accept.
template <detail::RecordOf<SyntheticEnvelope> R, class V>
static void fields(R& e, V& v) {
  v("protocol_version", e.ProtocolVersion);
  v("route_id", e.RouteID);
  v("cluster_id", e.ClusterID);
  v("from", e.From);
  v("to", e.To);
  v("channel", e.Channel);
  v("message_type", e.MessageType);
  v("ttl", e.TTL);
  v("hop_count", e.HopCount);
  // nullable makes an empty list null in the output instead of dropping the key.
  v.nullable("visited", e.Visited);
  v("sequence", e.Sequence);
  v("sent_at", e.SentAt);
  // Copied as raw bytes rather than parsed, so a node passing the message on does not alter it.
  v.verbatim("payload", e.Payload);
}

template <detail::RecordOf<SyntheticProbePayload> R, class V>
static void fields(R& p, V& v) {
  v("probe_id", p.ProbeID);
  v("sent_at", p.SentAt);
}

template <detail::RecordOf<SyntheticProbeAckPayload> R, class V>
static void fields(R& p, V& v) {
  v("probe_id", p.ProbeID);
  v.nullable("path", p.Path);
  v("accepted_at", p.AcceptedAt);
}

template <detail::RecordOf<SyntheticTestServiceRequest> R, class V>
static void fields(R& r, V& v) {
  v("request_id", r.RequestID);
  v("organization_id", r.OrganizationID);
  v("service_type", r.ServiceType);
  // An ordinary string here, written with JSON quoting, unlike the envelope's raw payload.
  v("payload", r.Payload);
  v("sent_at", r.SentAt);
}

template <detail::RecordOf<SyntheticTestServiceResponse> R, class V>
static void fields(R& r, V& v) {
  v("request_id", r.RequestID);
  v("organization_id", r.OrganizationID);
  v("service_type", r.ServiceType);
  v("echo_payload", r.EchoPayload);
  v.nullable("path", r.Path);
  v("accepted_at", r.AcceptedAt);
}

void write_json(json::Writer& w, const SyntheticEnvelope& e) { detail::writeFields(w, e); }
Status read_json(const json::Value& v, SyntheticEnvelope& e, const json::Scope& at) {
  // The name given here appears in decode errors, so it has to follow the type if that is renamed.
  return detail::readFields(v, e, at, "SyntheticEnvelope");
}
void write_json(json::Writer& w, const SyntheticProbePayload& p) { detail::writeFields(w, p); }
Status read_json(const json::Value& v, SyntheticProbePayload& p, const json::Scope& at) {
  return detail::readFields(v, p, at, "SyntheticProbePayload");
}
void write_json(json::Writer& w, const SyntheticProbeAckPayload& p) { detail::writeFields(w, p); }
Status read_json(const json::Value& v, SyntheticProbeAckPayload& p, const json::Scope& at) {
  return detail::readFields(v, p, at, "SyntheticProbeAckPayload");
}
void write_json(json::Writer& w, const SyntheticTestServiceRequest& r) { detail::writeFields(w, r); }
Status read_json(const json::Value& v, SyntheticTestServiceRequest& r, const json::Scope& at) {
  return detail::readFields(v, r, at, "SyntheticTestServiceRequest");
}
void write_json(json::Writer& w, const SyntheticTestServiceResponse& r) { detail::writeFields(w, r); }
Status read_json(const json::Value& v, SyntheticTestServiceResponse& r, const json::Scope& at) {
  return detail::readFields(v, r, at, "SyntheticTestServiceResponse");
}

// Since zero values are left out, a reader of the log cannot tell a ttl of 0 from one that was not
// set.
void write_json(json::Writer& w, const SyntheticLogEntry& e) {
  json::ObjectWriter o(w);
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

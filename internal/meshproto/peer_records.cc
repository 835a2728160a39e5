/*
 * Converts endpoint candidates, their health observations, their capacity pressure and their
 * scored form to and from JSON. As with the other mesh records, a `fields` template per type names
 * the keys, and the public write_json and read_json overloads hand it to the shared field helpers.
 * Plain calls mark keys that are always written, and omitempty marks those left out when empty.
 * Changing one into the other alters the output that other readers see.
 */
#include "internal/meshproto/peer_records.h"

#include "internal/meshproto/record_fields.h"

namespace qim::mesh {

template <detail::RecordOf<PeerEndpointCandidate> R, class V>
static void fields(R& r, V& v) {
  v("endpoint_id", r.EndpointID);
  v("node_id", r.NodeID);
  v("transport", r.Transport);
  v("address", r.Address);
  // The optional keys describe the endpoint further; transport, address, reachability and
  // connectivity_mode are written even when empty.
  v.omitempty("address_family", r.AddressFamily);
  v("reachability", r.Reachability);
  v.omitempty("nat_type", r.NATType);
  v("connectivity_mode", r.ConnectivityMode);
  v.omitempty("region", r.Region);
  v("priority", r.Priority);
  v.omitempty("policy_tags", r.PolicyTags);
  v.omitempty("last_verified_at", r.LastVerifiedAt);
  v.omitempty("metadata", r.Metadata);
}

template <detail::RecordOf<EndpointCandidateHealthObservation> R, class V>
static void fields(R& r, V& v) {
  v("endpoint_id", r.EndpointID);
  v.omitempty("source", r.Source);
  v.omitempty("reporter_node_id", r.ReporterNodeID);
  // From here to reliability_score an empty value leaves no key, so the JSON does not tell an
  // empty measurement from one that was not reported.
  v.omitempty("last_latency_ms", r.LastLatencyMs);
  v.omitempty("success_count", r.SuccessCount);
  v.omitempty("failure_count", r.FailureCount);
  v.omitempty("last_failure_reason", r.LastFailureReason);
  v.omitempty("reliability_score", r.ReliabilityScore);
  // Always written, so an observation carries its time even when all the measurements are left
  // out.
  v("observed_at", r.ObservedAt);
}

template <detail::RecordOf<EndpointCandidateCapacityPressure> R, class V>
static void fields(R& r, V& v) {
  // Optional in this record only; the candidate and the health observation always write their
  // endpoint_id.
  v.omitempty("endpoint_id", r.EndpointID);
  v("count", r.Count);
  v("last_seen_unix_sec", r.LastSeenUnixSec);
}

template <detail::RecordOf<ScoredPeerEndpointCandidate> R, class V>
static void fields(R& r, V& v) {
  // The whole candidate is nested under its own key, so its fields stay one level below score and
  // reasons and cannot collide with them.
  v("candidate", r.Candidate);
  v("score", r.Score);
  // An empty list leaves no key, while a score of 0 is still written.
  v.omitempty("reasons", r.Reasons);
}

void write_json(json::Writer& w, const PeerEndpointCandidate& r) { detail::writeFields(w, r); }
Status read_json(const json::Value& v, PeerEndpointCandidate& r, const json::Scope& at) {
  return detail::readFields(v, r, at, "PeerEndpointCandidate");
}
void write_json(json::Writer& w, const EndpointCandidateHealthObservation& r) {
  detail::writeFields(w, r);
}
Status read_json(const json::Value& v, EndpointCandidateHealthObservation& r,
                 const json::Scope& at) {
  return detail::readFields(v, r, at, "EndpointCandidateHealthObservation");
}
void write_json(json::Writer& w, const EndpointCandidateCapacityPressure& r) {
  detail::writeFields(w, r);
}
Status read_json(const json::Value& v, EndpointCandidateCapacityPressure& r,
                 const json::Scope& at) {
  return detail::readFields(v, r, at, "EndpointCandidateCapacityPressure");
}
void write_json(json::Writer& w, const ScoredPeerEndpointCandidate& r) {
  detail::writeFields(w, r);
}
Status read_json(const json::Value& v, ScoredPeerEndpointCandidate& r, const json::Scope& at) {
  return detail::readFields(v, r, at, "ScoredPeerEndpointCandidate");
}

}  // namespace qim::mesh

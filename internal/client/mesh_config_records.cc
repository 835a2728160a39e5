/*
 * Ties the mesh configuration and its nested records to their JSON keys, and decodes the top
 * record in a way that also keeps its received text. The nested records get their codec from the
 * macro lines, while SyntheticMeshConfig has hand-written functions. Its three ways in, read_json,
 * the reply reader and UnmarshalJSON, all end in decodeSyntheticMeshConfig, which fills a fresh
 * record, adds the raw bytes and only then replaces the caller's record.
 */
#include "internal/client/mesh_config_records.h"

#include <utility>

#include "internal/client/record_fields.h"

namespace qim::client {

QIM_CLIENT_FIELDS(SyntheticMeshRouteConfig) {
  f("route_id", r.RouteID);
  f("cluster_id", r.ClusterID);
  f("source_node_id", r.SourceNodeID);
  f("destination_node_id", r.DestinationNodeID);
  // Optional list, so an absent one stays distinct from an empty one; the plain vectors under
  // omitempty, such as PolicyTags, cannot keep that difference.
  f("hops", r.Hops);
  f("allowed_channels", r.AllowedChannels);
  f("expires_at", r.ExpiresAt);
  f("max_ttl", r.MaxTTL);
  f("max_hops", r.MaxHops);
  f.omitempty("route_version", r.RouteVersion);
  f.omitempty("policy_version", r.PolicyVersion);
  f.omitempty("peer_directory_version", r.PeerDirectoryVersion);
}

QIM_CLIENT_FIELDS(PeerEndpointCandidate) {
  f("endpoint_id", r.EndpointID);
  f("node_id", r.NodeID);
  f("transport", r.Transport);
  f("address", r.Address);
  f.omitempty("address_family", r.AddressFamily);
  f("reachability", r.Reachability);
  f.omitempty("nat_type", r.NATType);
  f("connectivity_mode", r.ConnectivityMode);
  f.omitempty("region", r.Region);
  f("priority", r.Priority);
  f.omitempty("policy_tags", r.PolicyTags);
  // An optional time, so unset drops the key. ObservedAt in the next record is a bare Time, which
  // omitempty does not treat as empty, just as Go never counts a struct as empty.
  f.omitempty("last_verified_at", r.LastVerifiedAt);
  f.omitempty("metadata", r.Metadata);
}

QIM_CLIENT_FIELDS(EndpointCandidateHealthObservation) {
  f("endpoint_id", r.EndpointID);
  f.omitempty("source", r.Source);
  f.omitempty("reporter_node_id", r.ReporterNodeID);
  f.omitempty("last_latency_ms", r.LastLatencyMs);
  f.omitempty("success_count", r.SuccessCount);
  f.omitempty("failure_count", r.FailureCount);
  f.omitempty("last_failure_reason", r.LastFailureReason);
  f.omitempty("reliability_score", r.ReliabilityScore);
  f.omitempty("observed_at", r.ObservedAt);
}

QIM_CLIENT_FIELDS(PeerDirectoryEntry) {
  f("node_id", r.NodeID);
  f.omitempty("route_ids", r.RouteIDs);
  f("endpoint_count", r.EndpointCount);
  f("candidate_count", r.CandidateCount);
  f.omitempty("connectivity_modes", r.ConnectivityModes);
  f("recovery_seed", r.RecoverySeed);
}

QIM_CLIENT_FIELDS(PeerRecoverySeed) {
  f("node_id", r.NodeID);
  f("endpoint", r.Endpoint);
  f("transport", r.Transport);
  f.omitempty("connectivity_mode", r.ConnectivityMode);
  f.omitempty("region", r.Region);
  f("priority", r.Priority);
  f.omitempty("last_verified_at", r.LastVerifiedAt);
  f.omitempty("metadata", r.Metadata);
}

QIM_CLIENT_FIELDS(PeerRendezvousLease) {
  f("lease_id", r.LeaseID);
  f("peer_node_id", r.PeerNodeID);
  f("relay_node_id", r.RelayNodeID);
  f("relay_endpoint", r.RelayEndpoint);
  f("transport", r.Transport);
  f.omitempty("connectivity_mode", r.ConnectivityMode);
  f.omitempty("route_ids", r.RouteIDs);
  f.omitempty("allowed_channels", r.AllowedChannels);
  f("priority", r.Priority);
  f("control_plane_only", r.ControlPlaneOnly);
  f("issued_at", r.IssuedAt);
  f("expires_at", r.ExpiresAt);
  f.omitempty("reason", r.Reason);
  f.omitempty("metadata", r.Metadata);
}

QIM_CLIENT_FIELDS(MeshListenerConfig) {
  f("schema_version", r.SchemaVersion);
  f("source", r.Source);
  f("desired_state", r.DesiredState);
  f("listen_addr", r.ListenAddr);
  f("listen_port_mode", r.ListenPortMode);
  // A port of 0 means no key is written, so 0 and unset look alike to the reader; the same holds
  // for auto_port_end.
  f.omitempty("auto_port_start", r.AutoPortStart);
  f.omitempty("auto_port_end", r.AutoPortEnd);
  f.omitempty("advertise_endpoint", r.AdvertiseEndpoint);
  f.omitempty("advertise_transport", r.AdvertiseTransport);
  f.omitempty("connectivity_mode", r.ConnectivityMode);
  f.omitempty("nat_type", r.NATType);
  f.omitempty("region", r.Region);
  f.omitempty("config_version", r.ConfigVersion);
  f.omitempty("updated_by_user_id", r.UpdatedByUserID);
  f.omitempty("updated_at", r.UpdatedAt);
  f("control_plane_only", r.ControlPlaneOnly);
  f("production_forwarding", r.ProductionForwarding);
}

// Every field but Raw.
QIM_CLIENT_FIELDS(SyntheticMeshConfig) {
  f("enabled", r.Enabled);
  f("schema_version", r.SchemaVersion);
  f("cluster_id", r.ClusterID);
  f("local_node_id", r.LocalNodeID);
  f("authority_required", r.AuthorityRequired);
  f.omitempty("cluster_authority", r.ClusterAuthority);
  f.omitempty("authority_payload", r.AuthorityPayload);
  f.omitempty("authority_signature", r.AuthoritySignature);
  f.omitempty("config_version", r.ConfigVersion);
  f.omitempty("peer_directory_version", r.PeerDirectoryVersion);
  f.omitempty("policy_version", r.PolicyVersion);
  f("peer_endpoints", r.PeerEndpoints);
  f.omitempty("peer_endpoint_candidates", r.PeerEndpointCandidates);
  f.omitempty("peer_endpoint_observations", r.PeerEndpointObservations);
  f.omitempty("peer_directory", r.PeerDirectory);
  f.omitempty("recovery_seeds", r.RecoverySeeds);
  f.omitempty("rendezvous_leases", r.RendezvousLeases);
  f.omitempty("rendezvous_relay_policy", r.RendezvousRelayPolicy);
  f.omitempty("route_path_decisions", r.RoutePathDecisions);
  // The key says route_feedback although the member does not; renaming either side to match must
  // leave the key text alone, or the two ends stop agreeing.
  f.omitempty("service_channel_route_feedback", r.ServiceChannelFeedback);
  f.omitempty("service_channel_adaptive_policy", r.ServiceChannelAdaptivePolicy);
  f.omitempty("service_channel_remediation_commands", r.ServiceChannelRemediationCommands);
  f.omitempty("mesh_listener", r.MeshListener);
  f("routes", r.Routes);
  f("production_forwarding", r.ProductionForwarding);
}

// SyntheticMeshConfig is left out of these lines on purpose: its write_json and read_json are
// defined by hand below, since decoding must also fill Raw.
QIM_CLIENT_RECORD_CODEC(SyntheticMeshRouteConfig)
QIM_CLIENT_RECORD_CODEC(PeerEndpointCandidate)
QIM_CLIENT_RECORD_CODEC(EndpointCandidateHealthObservation)
QIM_CLIENT_RECORD_CODEC(PeerDirectoryEntry)
QIM_CLIENT_RECORD_CODEC(PeerRecoverySeed)
QIM_CLIENT_RECORD_CODEC(PeerRendezvousLease)
QIM_CLIENT_RECORD_CODEC(MeshListenerConfig)

void write_json(json::Writer& w, const SyntheticMeshConfig& r) { detail::write_record(w, r); }

// Replaces the whole record rather than merging into it. If r holds ClusterID "a" and the input is
// {"enabled":true}, r ends with Enabled true, ClusterID empty and Raw holding exactly that text.
Status decodeSyntheticMeshConfig(const json::Value& v, SyntheticMeshConfig& r) {
  // The fields are decoded afresh into a separate record, as a nested
  // json.Unmarshal would: errors name that record and start their key path
  // here, and a failure leaves `r` untouched.
  SyntheticMeshConfig decoded;
  // Calls the field reader directly, because read_json for this type leads back here and would
  // recurse without end. On failure it returns before the move below.
  if (Status st = detail::read_record(v, decoded, json::Scope{}, "syntheticMeshConfigAlias",
                                      "client.syntheticMeshConfigAlias");
      !st)
    return st;
  // Raw is not in the field list, so it has to be set here, before the move, for r to receive the
  // fields and their source text together.
  decoded.Raw.bytes.assign(v.raw());
  r = std::move(decoded);
  return ok();
}

// The caller's scope is ignored, so an error in a nested field carries a key path that starts
// inside this record, not at the enclosing object.
Status read_json(const json::Value& v, SyntheticMeshConfig& r, const json::Scope&) {
  return decodeSyntheticMeshConfig(v, r);
}

// Writes r only from within the callback, so without the key r keeps what the caller passed in;
// pass a fresh record to get a zero one.
Status readSyntheticMeshConfigReply(const json::Value& root, SyntheticMeshConfig& r) {
  // The reply envelope is an anonymous record: Go names it "" in field errors.
  json::ObjectReader o(root, json::Scope{}, "", "struct");
  // The record's own decoding runs for null too (it keeps "null" in Raw).
  o.get_with("synthetic_mesh_config", [&r](const json::Value& v, const json::Scope&) {
    // The inner scope is dropped here as well, which keeps error paths the same as through
    // read_json.
    return decodeSyntheticMeshConfig(v, r);
  });
  // The result of get_with is not examined above, so this is where a failure reaches the caller;
  // it must stay the last step.
  return o.finish();
}

// A parse error returns before the record is touched, and a decoding error leaves it as it was, so
// a record already in use keeps its old configuration when new text is rejected. The document
// stays alive until decoding is done, as root() belongs to it.
Status SyntheticMeshConfig::UnmarshalJSON(std::string_view data) {
  auto doc = json::Document::parse(data, json::ParseOptions{.strict = true});
  if (!doc) return fail(doc.error());
  return decodeSyntheticMeshConfig(doc->root(), *this);
}

}  // namespace qim::client

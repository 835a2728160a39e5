// The node's mesh configuration as the control plane hands it out, and the
// records nested in it for routes, peers, endpoint candidates and the mesh
// listener. JSON rules: see enrollment_records.h.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/enrollment_records.h"
#include "internal/client/mesh_policy_records.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::client {

// One configured route.
struct SyntheticMeshRouteConfig {
  static constexpr std::string_view kGoType = "client.SyntheticMeshRouteConfig";
  std::string RouteID{};                                      // "route_id"
  std::string ClusterID{};                                    // "cluster_id"
  std::string SourceNodeID{};                                 // "source_node_id"
  std::string DestinationNodeID{};                            // "destination_node_id"
  std::optional<std::vector<std::string>> Hops{};             // "hops", null when absent
  std::optional<std::vector<std::string>> AllowedChannels{};  // "allowed_channels", null when absent
  Time ExpiresAt{};                                           // "expires_at"
  std::int64_t MaxTTL = 0;                                  // "max_ttl"
  std::int64_t MaxHops = 0;                                 // "max_hops"
  std::string RouteVersion{};                                 // "route_version", omitempty
  std::string PolicyVersion{};                                // "policy_version", omitempty
  std::string PeerDirectoryVersion{};                         // "peer_directory_version", omitempty
  bool operator==(const SyntheticMeshRouteConfig&) const = default;
};

// One way to reach a node.
struct PeerEndpointCandidate {
  static constexpr std::string_view kGoType = "client.PeerEndpointCandidate";
  std::string EndpointID{};               // "endpoint_id"
  std::string NodeID{};                   // "node_id"
  std::string Transport{};                // "transport"
  std::string Address{};                  // "address"
  std::string AddressFamily{};            // "address_family", omitempty
  std::string Reachability{};             // "reachability"
  std::string NATType{};                  // "nat_type", omitempty
  std::string ConnectivityMode{};         // "connectivity_mode"
  std::string Region{};                   // "region", omitempty
  std::int64_t Priority = 0;            // "priority"
  std::vector<std::string> PolicyTags{};  // "policy_tags", omitempty
  std::optional<Time> LastVerifiedAt{};   // "last_verified_at", omitempty
  json::Raw Metadata{};                   // "metadata", omitempty
  bool operator==(const PeerEndpointCandidate&) const = default;
};

// What is known of one endpoint's health.
struct EndpointCandidateHealthObservation {
  static constexpr std::string_view kGoType = "client.EndpointCandidateHealthObservation";
  std::string EndpointID{};            // "endpoint_id"
  std::string Source{};                // "source", omitempty
  std::string ReporterNodeID{};        // "reporter_node_id", omitempty
  std::int64_t LastLatencyMs = 0;    // "last_latency_ms", omitempty
  std::uint64_t SuccessCount = 0;    // "success_count", omitempty
  std::uint64_t FailureCount = 0;    // "failure_count", omitempty
  std::string LastFailureReason{};     // "last_failure_reason", omitempty
  std::int64_t ReliabilityScore = 0;  // "reliability_score", omitempty
  Time ObservedAt{};                   // "observed_at" (an unset time is still written)
  bool operator==(const EndpointCandidateHealthObservation&) const = default;
};

// The control plane's directory row for one peer.
struct PeerDirectoryEntry {
  static constexpr std::string_view kGoType = "client.PeerDirectoryEntry";
  std::string NodeID{};                          // "node_id"
  std::vector<std::string> RouteIDs{};           // "route_ids", omitempty
  std::int64_t EndpointCount = 0;              // "endpoint_count"
  std::int64_t CandidateCount = 0;             // "candidate_count"
  std::vector<std::string> ConnectivityModes{};  // "connectivity_modes", omitempty
  bool RecoverySeed = false;                   // "recovery_seed"
  bool operator==(const PeerDirectoryEntry&) const = default;
};

// A fallback way to reach a peer.
struct PeerRecoverySeed {
  static constexpr std::string_view kGoType = "client.PeerRecoverySeed";
  std::string NodeID{};                  // "node_id"
  std::string Endpoint{};                // "endpoint"
  std::string Transport{};               // "transport"
  std::string ConnectivityMode{};        // "connectivity_mode", omitempty
  std::string Region{};                  // "region", omitempty
  std::int64_t Priority = 0;           // "priority"
  std::optional<Time> LastVerifiedAt{};  // "last_verified_at", omitempty
  json::Raw Metadata{};                  // "metadata", omitempty
  bool operator==(const PeerRecoverySeed&) const = default;
};

// Permission to reach PeerNodeID through the relay RelayNodeID at RelayEndpoint.
struct PeerRendezvousLease {
  static constexpr std::string_view kGoType = "client.PeerRendezvousLease";
  std::string LeaseID{};                       // "lease_id"
  std::string PeerNodeID{};                    // "peer_node_id"
  std::string RelayNodeID{};                   // "relay_node_id"
  std::string RelayEndpoint{};                 // "relay_endpoint"
  std::string Transport{};                     // "transport"
  std::string ConnectivityMode{};              // "connectivity_mode", omitempty
  std::vector<std::string> RouteIDs{};         // "route_ids", omitempty
  std::vector<std::string> AllowedChannels{};  // "allowed_channels", omitempty
  std::int64_t Priority = 0;                 // "priority"
  bool ControlPlaneOnly = false;             // "control_plane_only"
  Time IssuedAt{};                             // "issued_at"
  Time ExpiresAt{};                            // "expires_at"
  std::string Reason{};                        // "reason", omitempty
  json::Raw Metadata{};                        // "metadata", omitempty
  bool operator==(const PeerRendezvousLease&) const = default;
};

// The control plane's settings for the node's mesh HTTP listener.
struct MeshListenerConfig {
  static constexpr std::string_view kGoType = "client.MeshListenerConfig";
  std::string SchemaVersion{};       // "schema_version"
  std::string Source{};              // "source"
  std::string DesiredState{};        // "desired_state"
  std::string ListenAddr{};          // "listen_addr"
  std::string ListenPortMode{};      // "listen_port_mode"
  std::int64_t AutoPortStart = 0;  // "auto_port_start", omitempty
  std::int64_t AutoPortEnd = 0;    // "auto_port_end", omitempty
  std::string AdvertiseEndpoint{};   // "advertise_endpoint", omitempty
  std::string AdvertiseTransport{};  // "advertise_transport", omitempty
  std::string ConnectivityMode{};    // "connectivity_mode", omitempty
  std::string NATType{};             // "nat_type", omitempty
  std::string Region{};              // "region", omitempty
  std::string ConfigVersion{};       // "config_version", omitempty
  std::string UpdatedByUserID{};     // "updated_by_user_id", omitempty
  std::string UpdatedAt{};           // "updated_at", omitempty (text)
  bool ControlPlaneOnly = false;      // "control_plane_only"
  bool ProductionForwarding = false;  // "production_forwarding"
  bool operator==(const MeshListenerConfig&) const = default;
};

// The node's mesh configuration.
//
// Raw is never written or read as a key: decoding (read_json, UnmarshalJSON)
// fills it with the exact bytes of the object as received, white space and
// key order included ("null" for a received null); the configuration hash is
// computed from it. A record built in memory has an empty Raw. A decoding
// error leaves the whole record unchanged.
struct SyntheticMeshConfig {
  static constexpr std::string_view kGoType = "client.SyntheticMeshConfig";
  json::Raw Raw{};
  bool Enabled = false;                                          // "enabled"
  std::string SchemaVersion{};                                     // "schema_version"
  std::string ClusterID{};                                         // "cluster_id"
  std::string LocalNodeID{};                                       // "local_node_id"
  bool AuthorityRequired = false;                                // "authority_required"
  std::optional<ClusterAuthorityDescriptor> ClusterAuthority{};    // "cluster_authority", omitempty
  json::Raw AuthorityPayload{};                                    // "authority_payload", omitempty
  std::optional<ClusterSignature> AuthoritySignature{};            // "authority_signature", omitempty
  std::string ConfigVersion{};                                     // "config_version", omitempty
  std::string PeerDirectoryVersion{};                              // "peer_directory_version", omitempty
  std::string PolicyVersion{};                                     // "policy_version", omitempty
  std::optional<std::map<std::string, std::string>> PeerEndpoints{};  // "peer_endpoints", null when absent
  std::map<std::string, std::vector<PeerEndpointCandidate>> PeerEndpointCandidates{};  // "peer_endpoint_candidates", omitempty
  std::map<std::string, EndpointCandidateHealthObservation> PeerEndpointObservations{};  // "peer_endpoint_observations", omitempty
  std::vector<PeerDirectoryEntry> PeerDirectory{};                 // "peer_directory", omitempty
  std::vector<PeerRecoverySeed> RecoverySeeds{};                   // "recovery_seeds", omitempty
  std::vector<PeerRendezvousLease> RendezvousLeases{};             // "rendezvous_leases", omitempty
  std::optional<RendezvousRelayPolicyReport> RendezvousRelayPolicy{};  // "rendezvous_relay_policy", omitempty
  std::optional<RoutePathDecisionReport> RoutePathDecisions{};     // "route_path_decisions", omitempty
  std::optional<FabricServiceChannelFeedbackReport> ServiceChannelFeedback{};  // "service_channel_route_feedback", omitempty
  std::optional<FabricServiceChannelAdaptivePolicy> ServiceChannelAdaptivePolicy{};  // "service_channel_adaptive_policy", omitempty
  std::vector<FabricServiceChannelRemediationCommand> ServiceChannelRemediationCommands{};  // "service_channel_remediation_commands", omitempty
  std::optional<MeshListenerConfig> MeshListener{};                // "mesh_listener", omitempty
  std::optional<std::vector<SyntheticMeshRouteConfig>> Routes{};   // "routes", null when absent
  bool ProductionForwarding = false;                             // "production_forwarding"

  // Decodes one JSON text (the whole of `data`, as json.Unmarshal) into this
  // record, replacing every field and setting Raw to `data` (without the
  // white space around the value). "null" gives a zero record with Raw "null".
  Status UnmarshalJSON(std::string_view data);

  bool operator==(const SyntheticMeshConfig&) const = default;
};

void write_json(json::Writer& w, const SyntheticMeshRouteConfig& r);
Status read_json(const json::Value& v, SyntheticMeshRouteConfig& r, const json::Scope& at);
void write_json(json::Writer& w, const PeerEndpointCandidate& r);
Status read_json(const json::Value& v, PeerEndpointCandidate& r, const json::Scope& at);
void write_json(json::Writer& w, const EndpointCandidateHealthObservation& r);
Status read_json(const json::Value& v, EndpointCandidateHealthObservation& r, const json::Scope& at);
void write_json(json::Writer& w, const PeerDirectoryEntry& r);
Status read_json(const json::Value& v, PeerDirectoryEntry& r, const json::Scope& at);
void write_json(json::Writer& w, const PeerRecoverySeed& r);
Status read_json(const json::Value& v, PeerRecoverySeed& r, const json::Scope& at);
void write_json(json::Writer& w, const PeerRendezvousLease& r);
Status read_json(const json::Value& v, PeerRendezvousLease& r, const json::Scope& at);
void write_json(json::Writer& w, const MeshListenerConfig& r);
Status read_json(const json::Value& v, MeshListenerConfig& r, const json::Scope& at);
// Never writes Raw.
void write_json(json::Writer& w, const SyntheticMeshConfig& r);
// Replaces the record and sets Raw on success (see SyntheticMeshConfig). Note
// that json::decode skips a null before calling this; decodeSyntheticMeshConfig
// handles null too.
Status read_json(const json::Value& v, SyntheticMeshConfig& r, const json::Scope& at);
// As read_json, null included ("null" gives a zero record with Raw "null").
Status decodeSyntheticMeshConfig(const json::Value& v, SyntheticMeshConfig& r);
// Reads the reply object of the mesh configuration call: the record under
// "synthetic_mesh_config" (keys matched as for records; a missing key leaves
// `r` zero with an empty Raw).
Status readSyntheticMeshConfigReply(const json::Value& root, SyntheticMeshConfig& r);

}  // namespace qim::client

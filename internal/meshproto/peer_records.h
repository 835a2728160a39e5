// What the mesh knows of its peers' endpoints: the candidates the control
// plane advertises for each peer node, the recent health observations and
// capacity pressure of those endpoints, and a candidate as ranked.
//
// The candidate and the observation are the mesh's own copies of the control
// plane's records of the same names (package client): the same fields in the
// same order, the same JSON keys. They are converted field by field when the
// mesh configuration is loaded, so the mesh never depends on the wire package.
//
// JSON: records are written with their keys in field order and "omitted when
// empty" fields left out when false, 0, empty text, absent or an empty list
// (a time is always written); reading ignores unknown keys, matches keys
// without regard to case, leaves a field alone on null, and fails with the
// decoder's error on a wrong type or a number that does not fit.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

// One way to reach a peer node (direct, private network, relay, reverse,
// hole-punched).
struct PeerEndpointCandidate {
  std::string EndpointID = {};     // "endpoint_id": key of observations and capacity pressure
  std::string NodeID = {};         // "node_id": node the candidate reaches
  std::string Transport = {};      // "transport": label, compared trimmed and lower-cased
  std::string Address = {};        // "address": host:port, optionally "quic://"
  std::string AddressFamily = {};  // "address_family", omitted when empty
  std::string Reachability =
      {};                    // "reachability": "public", "private", "relay", "outbound_only", ...
  std::string NATType = {};  // "nat_type", omitted when empty
  std::string ConnectivityMode =
      {};                   // "connectivity_mode": "direct", "outbound_only", "relay_required", ...
  std::string Region = {};  // "region", omitted when empty
  std::int64_t Priority = 0;                 // "priority": lower is preferred
  std::vector<std::string> PolicyTags = {};  // "policy_tags", omitted when empty
  std::optional<Time> LastVerifiedAt = {};   // "last_verified_at", omitted when absent
  json::Raw Metadata = {};  // "metadata", omitted when empty: further facts read by the planner

  bool operator==(const PeerEndpointCandidate&) const = default;
};

// What is known of one endpoint's recent health.
struct EndpointCandidateHealthObservation {
  std::string EndpointID = {};         // "endpoint_id"
  std::string Source = {};             // "source", omitted when empty
  std::string ReporterNodeID = {};     // "reporter_node_id", omitted when empty
  std::int64_t LastLatencyMs = 0;      // "last_latency_ms", omitted when 0
  std::uint64_t SuccessCount = 0;      // "success_count", omitted when 0
  std::uint64_t FailureCount = 0;      // "failure_count", omitted when 0
  std::string LastFailureReason = {};  // "last_failure_reason", omitted when empty
  std::int64_t ReliabilityScore = 0;   // "reliability_score", omitted when 0; 0 = unknown
  Time ObservedAt = {};                // "observed_at", always written

  bool operator==(const EndpointCandidateHealthObservation&) const = default;
};

// Observations by endpoint id. Transparent comparison, so lookups by a
// trimmed view of an id allocate nothing.
using EndpointCandidateHealthObservations =
    std::map<std::string, EndpointCandidateHealthObservation, std::less<>>;

// The current load of one endpoint as counted by the caller.
struct EndpointCandidateCapacityPressure {
  std::string EndpointID = {};  // "endpoint_id", omitted when empty
  std::int64_t Count = 0;       // "count": 0 or less: none
  // "last_seen_unix_sec": Unix seconds of the last sighting; 0: unknown.
  std::int64_t LastSeenUnixSec = 0;

  bool operator==(const EndpointCandidateCapacityPressure&) const = default;
};

// Pressure entries by endpoint id (transparent lookups).
using EndpointCandidateCapacityPressures =
    std::map<std::string, EndpointCandidateCapacityPressure, std::less<>>;

// A candidate (unchanged) with its score and reasons.
struct ScoredPeerEndpointCandidate {
  PeerEndpointCandidate Candidate = {};   // "candidate"
  std::int64_t Score = 0;                 // "score"
  std::vector<std::string> Reasons = {};  // "reasons", omitted when empty

  bool operator==(const ScoredPeerEndpointCandidate&) const = default;
};

void write_json(json::Writer& w, const PeerEndpointCandidate& r);
Status read_json(const json::Value& v, PeerEndpointCandidate& r, const json::Scope& at);
void write_json(json::Writer& w, const EndpointCandidateHealthObservation& r);
Status read_json(const json::Value& v, EndpointCandidateHealthObservation& r,
                 const json::Scope& at);
void write_json(json::Writer& w, const EndpointCandidateCapacityPressure& r);
Status read_json(const json::Value& v, EndpointCandidateCapacityPressure& r, const json::Scope& at);
void write_json(json::Writer& w, const ScoredPeerEndpointCandidate& r);
Status read_json(const json::Value& v, ScoredPeerEndpointCandidate& r, const json::Scope& at);

// The control plane's directory row for one peer.
struct PeerDirectoryEntry {
  std::string NodeID = {};                          // "node_id"
  std::vector<std::string> RouteIDs = {};           // "route_ids", omitted when empty
  std::int64_t EndpointCount = 0;                   // "endpoint_count"
  std::int64_t CandidateCount = 0;                  // "candidate_count"
  std::vector<std::string> ConnectivityModes = {};  // "connectivity_modes", omitted when empty
  bool RecoverySeed = false;                        // "recovery_seed"

  bool operator==(const PeerDirectoryEntry&) const = default;
};

// A fallback way to reach a peer when its candidates fail.
struct PeerRecoverySeed {
  std::string NodeID = {};                  // "node_id"
  std::string Endpoint = {};                // "endpoint"
  std::string Transport = {};               // "transport"
  std::string ConnectivityMode = {};        // "connectivity_mode", omitted when empty
  std::string Region = {};                  // "region", omitted when empty
  std::int64_t Priority = 0;                // "priority"
  std::optional<Time> LastVerifiedAt = {};  // "last_verified_at", omitted when absent
  json::Raw Metadata = {};                  // "metadata", omitted when empty

  bool operator==(const PeerRecoverySeed&) const = default;
};

// Permission to reach PeerNodeID through the relay node RelayNodeID at
// RelayEndpoint.
struct PeerRendezvousLease {
  std::string LeaseID = {};                       // "lease_id"
  std::string PeerNodeID = {};                    // "peer_node_id"
  std::string RelayNodeID = {};                   // "relay_node_id"
  std::string RelayEndpoint = {};                 // "relay_endpoint"
  std::string Transport = {};                     // "transport"
  std::string ConnectivityMode = {};              // "connectivity_mode", omitted when empty
  std::vector<std::string> RouteIDs = {};         // "route_ids", omitted when empty
  std::vector<std::string> AllowedChannels = {};  // "allowed_channels", omitted when empty
  std::int64_t Priority = 0;                      // "priority"
  bool ControlPlaneOnly = false;                  // "control_plane_only"
  Time IssuedAt = {};                             // "issued_at"
  Time ExpiresAt = {};                            // "expires_at"
  std::string Reason = {};                        // "reason", omitted when empty
  json::Raw Metadata = {};                        // "metadata", omitted when empty

  bool operator==(const PeerRendezvousLease&) const = default;
};

// JSON of the three records above (keys as commented; unknown keys skipped,
// keys matched without regard to case).
void write_json(json::Writer& w, const PeerDirectoryEntry& r);
Status read_json(const json::Value& v, PeerDirectoryEntry& r, const json::Scope& at);
void write_json(json::Writer& w, const PeerRecoverySeed& r);
Status read_json(const json::Value& v, PeerRecoverySeed& r, const json::Scope& at);
void write_json(json::Writer& w, const PeerRendezvousLease& r);
Status read_json(const json::Value& v, PeerRendezvousLease& r, const json::Scope& at);

}  // namespace qim::mesh

// The route planner: turns a peer's endpoint candidates into its route set.
//
// The candidates are ranked (endpoint_candidate_scoring.h); every ranked QUIC
// candidate with an endpoint id, a node id and an address becomes one route,
// in rank order: the best is the primary route, the others warm standby
// routes. Each route gets its hops (direct, local-network, hole-punched,
// relayed or reverse), an expected latency, a capacity, its current load and
// two health flags from the recent observation of its endpoint.
//
//   FabricRoutePlannerConfig cfg{.ClusterID = "c1", .LocalNodeID = "n0",
//                                .DefaultCapacity = 100, .RelayCapacity = 64,
//                                .ReverseCapacity = 64, .Observations = observations};
//   std::map<std::string, FabricRouteSet> sets =
//       FabricRouteSetsForPeerEndpointCandidates(candidatesByNode, cfg);
//
// The planner reports nothing: a candidate that cannot carry a route is left
// out, undecodable metadata counts as empty, and a node whose candidates give
// no route gets no set.
//
// Every route's dial target (FabricTransportTargetForRoute) is its peer hop,
// in every mode: a relayed route names its relay hop but is dialled at the
// peer's own address.
//
// Latencies and capacities use saturating arithmetic, so a huge score or
// index never wraps into a small (best-looking) latency.
//
// Thread-safety: pure functions over their inputs (the configuration's maps
// are only read); no state, no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fabric/endpoint_candidate_scoring.h"
#include "internal/fabric/fabric_route.h"
#include "internal/fabric/fabric_transport.h"
#include "internal/meshproto/peer_records.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

struct FabricRoutePlannerConfig {
  std::string ClusterID = {};        // cluster of the routes (trimmed into each route)
  std::string LocalNodeID = {};      // this node; when not blank each route begins with its hop
  std::string LocalSegmentID = {};   // this node's network segment; blank: unknown
  std::string LocalNATGroupID = {};  // this node's NAT group; blank: unknown
  std::int64_t DefaultCapacity = 0;  // 0 or less: 100
  std::int64_t RelayCapacity = 0;    // relayed routes; 0 or less: DefaultCapacity
  std::int64_t ReverseCapacity = 0;  // reverse routes; 0 or less: DefaultCapacity
  EndpointCandidateHealthObservations Observations = {};     // by endpoint id
  EndpointCandidateCapacityPressures CapacityPressure = {};  // current load by endpoint id
  Time Now = {};                                             // zero: the current time (UTC)
  std::chrono::nanoseconds MaxObservationAge{0};             // for ranking; 0 or less: 30 s
  std::chrono::nanoseconds MaxCapacityPressureAge{0};        // for ranking; 0 or less: 10 s
};

// The facts a candidate's "metadata" object may carry. JSON keys:
// "local_segment_id", "nat_group_id", "relay_node_id", "relay_endpoint",
// "via_node_id", "stun_server", "ice_foundation" (all optional text).
struct FabricCandidateMetadata {
  std::string LocalSegmentID = {};
  std::string NATGroupID = {};
  std::string RelayNodeID = {};
  std::string RelayEndpoint = {};
  std::string ViaNodeID = {};
  std::string STUNServer = {};
  std::string ICEFoundation = {};

  bool operator==(const FabricCandidateMetadata&) const = default;
};

// One set per entry whose trimmed node id is not blank, stored under that
// id, and only when it holds a route. When two keys trim to the same id, the
// set of the later key (byte order) that yields a route remains.
std::map<std::string, FabricRouteSet> FabricRouteSetsForPeerEndpointCandidates(
    const std::map<std::string, std::vector<PeerEndpointCandidate>>& candidatesByNode,
    const FabricRoutePlannerConfig& cfg);

// The route set toward one node: target kind "node", target the trimmed
// `targetNodeID` (blank: the trimmed node id of the first candidate); the
// first route made is the primary, the others warm standby in rank order,
// no cold fallbacks. Without any route the set holds the target only.
FabricRouteSet FabricRouteSetForPeerEndpointCandidates(
    std::string_view targetNodeID, const std::vector<PeerEndpointCandidate>& candidates,
    const FabricRoutePlannerConfig& cfg);

// The route of one ranked candidate, `score` and `index` being its rank
// score and position; empty when the candidate has a blank endpoint id,
// node id or address (trailing "/" removed), a transport that is not a QUIC
// label, or no hops.
std::optional<FabricRoute> fabricRouteForPeerEndpointCandidate(
    const PeerEndpointCandidate& candidate, const FabricRoutePlannerConfig& cfg, std::int64_t score,
    std::int64_t index, const Time& now);

// The candidate's mode, first rule that applies: a relay, reverse, ICE or LAN
// transport label; "lan_quic" for the same segment or NAT group; "relay_quic"
// for relay reachability, "relay_required" connectivity or a relay endpoint;
// "reverse_quic" for "outbound_only"; "ice_quic" with STUN or ICE metadata or
// any NAT type; else "direct_quic". Labels are trimmed and lower-cased.
FabricRouteMode fabricRouteModeForPeerEndpointCandidate(const PeerEndpointCandidate& candidate,
                                                        const FabricCandidateMetadata& metadata,
                                                        const FabricRoutePlannerConfig& cfg);

// The hops: [the local node's hop when LocalNodeID is not blank], then for a
// relayed route a relay hop (named by "relay_node_id", "via_node_id" or
// "relay", dialled at "relay_endpoint" or the candidate's address, no pin),
// then the peer hop with the candidate's endpoint, address and pin. Unknown
// modes have no hops.
std::vector<FabricRouteHop> fabricRouteHopsForCandidate(const PeerEndpointCandidate& candidate,
                                                        const FabricCandidateMetadata& metadata,
                                                        std::string_view mode,
                                                        const FabricRoutePlannerConfig& cfg);

// The observed latency when the endpoint has an observation with a latency
// above 0 (whatever its age); else index + a base by reachability (relay 40,
// private 3, outbound_only 25, else 10) + (100 − score) / 10 for a score
// below 100. Saturating.
std::int64_t fabricRouteLatencyFromCandidate(const PeerEndpointCandidate& candidate,
                                             const FabricRoutePlannerConfig& cfg,
                                             std::int64_t score, std::int64_t index);

// The first value above 0 of RelayCapacity (relayed) or ReverseCapacity
// (reverse), DefaultCapacity, 100.
std::int64_t fabricRouteCapacityForMode(std::string_view mode, const FabricRoutePlannerConfig& cfg);

// The Count of the endpoint's (trimmed id) pressure entry, 0 without one; no
// age test.
std::int64_t candidatePressureCount(std::string_view endpointID,
                                    const FabricRoutePlannerConfig& cfg);

// True when the configured (trimmed) segment / NAT group is not blank and
// equals the metadata's trimmed one without regard to ASCII case.
bool sameLocalSegment(const FabricCandidateMetadata& metadata, const FabricRoutePlannerConfig& cfg);
bool sameNATGroup(const FabricCandidateMetadata& metadata, const FabricRoutePlannerConfig& cfg);

// The metadata object's known keys (matched as JSON keys are, also without
// regard to case); absent metadata, or anything but an object of text values,
// gives all-empty metadata.
FabricCandidateMetadata decodeFabricCandidateMetadata(const json::Raw& raw);

// The candidate's certificate pin: the first of the metadata's
// "peer_cert_sha256" and "tls_cert_sha256" that is not blank, trimmed; empty
// for absent, empty or undecodable metadata.
std::string candidatePeerCertSHA256(const PeerEndpointCandidate& candidate);

// True for the eight QUIC transport labels (trimmed, lower-cased): "quic",
// "quic_udp", "udp_quic", "ice_quic", "lan_quic", "relay_quic",
// "direct_quic", "reverse_quic".
bool isQUICOnlyCandidateTransport(std::string_view transport);

// The target's Transport (trimmed, lower-cased) when it is "ice_quic",
// "lan_quic", "relay_quic" or "reverse_quic"; "direct_quic" otherwise.
FabricRouteMode fabricRouteModeForTransportTarget(const FabricTransportTarget& target);

}  // namespace qim::mesh

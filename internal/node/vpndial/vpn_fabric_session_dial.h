// Dialling the next hop of a VPN route for the gateway's fabric-session
// transport: rank the hop's endpoint candidates with what earlier dials
// learned, try them in order (1 s each while others are left, the last 3 s,
// and 3 s for one whose last dial from this node worked; over the shared
// QUIC carrier), open
// the interactive and bulk stream shards on the first session that
// connects, and record every outcome in the dial statistics and the
// endpoint observation store, which feed the next ranking.
//
//   auto t = fabricSessionGatewayTransportForAssignment(ctx, cfg, id, assignment, &dial, hop);
//
// Every call dials afresh; nothing is cached between calls. A failed
// candidate moves the call on to the next; the call itself never fails: it
// returns a transport or none, and logs what happened.
//
// Thread-safety: main thread only (it writes the dial state's fields); the
// carrier, statistics and store guard their own state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/vpn_workload_records.h"
#include "internal/config/config.h"
#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/fabric_session_manager.h"
#include "internal/meshproto/peer_records.h"
#include "internal/node/heartbeat/heartbeat_vpn_reports.h"
#include "internal/node/vpndial/vpn_fabric_dial_stats.h"
#include "internal/platform/context.h"
#include "internal/state/identity.h"
#include "internal/vpngateway/fabric_session_transport.h"

namespace qim::node_agent {

inline constexpr std::chrono::seconds vpnFabricSessionDialTimeout{3};
// A candidate's dial and stream opening while more candidates are left.
inline constexpr std::chrono::seconds vpnFabricSessionDialShare{1};
inline constexpr std::int64_t vpnFabricSessionOutboundBuffer = 256;
inline constexpr std::int64_t vpnFabricSessionInboundBuffer = 256;
inline constexpr std::int64_t vpnFabricSessionErrorBuffer = 16;
inline constexpr std::chrono::seconds vpnFabricRankingMaxAge{300};

// The mesh state's fields the dialer reads, and the three it creates when
// missing (statistics, observation store, session peer manager).
struct vpnFabricSessionMeshState {
  vpnruntime::FabricPacketInboxPtr VPNFabricInbox = {};
  std::map<std::string, std::vector<mesh::PeerEndpointCandidate>> PeerEndpointCandidates = {};
  mesh::EndpointCandidateHealthObservations PeerEndpointObservations = {};
  std::shared_ptr<mesh::QUICFabricTransport> VPNFabricQUICTransport = {};
  std::shared_ptr<vpnFabricSessionDialStats> VPNFabricSessionDialStats = {};
  std::shared_ptr<vpnFabricEndpointObservationStore> VPNFabricEndpointObservations = {};
  std::shared_ptr<mesh::FabricSessionPeerManager> VPNFabricSessionPeers = {};
  // Told when every candidate of the next hop failed (the configuration may
  // hold its old endpoint); empty: nobody.
  std::function<void(std::string_view nextHop, const Error& err)> NextHopFailed = {};
};

// A ready transport to `nextHop` (sending "gateway_to_client", receiving
// "client_to_gateway") or none: without a mesh state or its inbox, an empty
// VPN connection id or next hop (nothing logged or counted); without targets
// ("peer_endpoint_missing"); when every target failed ("all_candidates_failed",
// also told to the state's NextHopFailed with the last failure).
std::shared_ptr<vpnruntime::FabricSessionPacketTransport>
fabricSessionGatewayTransportForAssignment(const Context& ctx, const config::Config& cfg,
                                           const state::Identity& identity,
                                           const client::NodeVPNAssignment& assignment,
                                           vpnFabricSessionMeshState* mesh,
                                           const std::string& nextHop);

// The hop's QUIC candidates in ranking order, each (label, address) once,
// as dial targets (endpoint trimmed without trailing "/", the pin of its
// metadata, the 3 s time-out and queue sizes). None without a mesh state.
std::vector<mesh::FabricTransportTarget> vpnFabricSessionTargets(vpnFabricSessionMeshState* mesh,
                                                                 const std::string& nextHop);

// How long the dial of `target` may take: vpnFabricSessionDialShare while
// other candidates are left, unless this node's last dial to it worked (its
// entry in `local`, the node's own observations); else
// vpnFabricSessionDialTimeout.
std::chrono::nanoseconds vpnFabricSessionDialTime(
    const mesh::EndpointCandidateHealthObservations& local,
    const mesh::FabricTransportTarget& target, bool othersLeft);

// Writes the stream-open frames of the stream set: `shards` (held to 1..64,
// 4 when less than 1) interactive streams (class 3), then as many bulk ones
// (class 5), ids from base (the current Unix nanoseconds) up. Returns the ids
// by class and the first id. ErrForwardRuntimeUnavailable without a
// session; the first failed write's error.
struct vpnFabricSessionStreams {
  std::map<std::string, std::vector<std::uint64_t>> ByClass;
  std::uint64_t First = 0;
};
Result<vpnFabricSessionStreams> openVPNFabricSessionStreams(
    const Context& ctx, vpnruntime::FabricSessionFrameSender* session, std::int64_t shards);

// The carrier's pooled connections as capacity pressure on the candidates
// whose address they dial; none without candidates or carrier.
std::optional<mesh::EndpointCandidateCapacityPressures> quicEndpointCapacityPressureForScoring(
    const std::vector<mesh::PeerEndpointCandidate>& candidates, mesh::QUICFabricTransport* carrier,
    const Time& now);
std::optional<mesh::EndpointCandidateCapacityPressures>
quicEndpointCapacityPressureForScoringFromSnapshot(
    const std::vector<mesh::PeerEndpointCandidate>& candidates,
    const mesh::QUICFabricTransportSnapshot& snapshot, const Time& now);
// The secondary's entries win where they count more, or equally but later.
std::optional<mesh::EndpointCandidateCapacityPressures> mergeEndpointCapacityPressure(
    std::optional<mesh::EndpointCandidateCapacityPressures> primary,
    std::optional<mesh::EndpointCandidateCapacityPressures> secondary);
// Trimmed, without trailing "/" and one leading "quic://", lower-cased.
std::string normalizeQUICCapacityEndpoint(std::string_view endpoint);
// The remote map with local observations over it, unless the remote one is
// strictly later; none when both are empty.
std::optional<mesh::EndpointCandidateHealthObservations> mergedEndpointCandidateObservations(
    const mesh::EndpointCandidateHealthObservations& remote,
    const mesh::EndpointCandidateHealthObservations& local);
// The trimmed "tls_cert_sha256" of the candidate's metadata object; empty
// when there is none or the metadata is not such an object.
std::string endpointCandidateTLSCertSHA256(const mesh::PeerEndpointCandidate& candidate);
// "capacity_limited" when the connect error is (or wraps) the carrier's
// stream limit or the peer's refusal for capacity, else "session_open_failed".
std::string_view fabricSessionOpenFailureReason(const Error& err);
// "qim_fsn_vpn_<node>_<next hop>_<vpn connection>", every "-" in the ids as
// "_". Carried in the target; the carrier does not transmit it.
std::string fabricSessionGatewayToken(const state::Identity& identity,
                                      const client::NodeVPNAssignment& assignment,
                                      std::string_view nextHop);

}  // namespace qim::node_agent

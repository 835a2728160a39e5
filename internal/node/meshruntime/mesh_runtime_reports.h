// The heartbeat's mesh runtime reports: the outbound control session, the
// fabric runtime (process figures, candidates, route sets, transports) and
// the fabric service-channel runtime, with their counting functions, and
// the optional-time text the other mesh reports share.
//
//   json::Any out = meshOutboundSessionReportFromState(cfg, state, now);
//   json::Object fr = fabricRuntimeReport(state, id, now);
//
// Reports carry copies only; every candidate and counted route is included.
//
// Thread-safety: main thread only; the transports, ingress and inbox are
// read through their own snapshots.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/fabric/fabric_route.h"
#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/peer_records.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

class syntheticMeshState;

inline constexpr std::string_view MeshOutboundSessionReportSchemaVersion =
    "c17z22.mesh_outbound_session_report.v1";
inline constexpr std::string_view FabricRuntimeReportSchemaVersion = "qim.fabric_runtime_report.v1";
inline constexpr std::string_view FabricServiceChannelRuntimeReportSchemaVersion =
    "c18l.fabric_service_channel_runtime_report.v1";

// "" for the zero time; otherwise the time in UTC as RFC 3339 with up to nine
// fractional digits, trailing zeros dropped.
inline std::string formatOptionalTime(const Time& t) {
  return t.is_zero() ? std::string() : t.utc().format_rfc3339();
}

// "c17z22.mesh_outbound_session_report.v1", a record in its field order:
// "ready" or, with a configuration load error, "degraded"; the listener's
// status and failure reason ("mesh_config_load_failed" for a load error
// without one); usable for inbound control when the listener is listening,
// rebound or failed, says one-way connectivity, or the mode is exactly
// "outbound_only" (only the last without a state); the connection tracker's
// ready, relay-ready and waiting peers.
json::Any meshOutboundSessionReportFromState(const config::Config& cfg,
                                             const syntheticMeshState* state, const Time& now);

// Candidate statistics over the candidates by node.
struct fabricCandidateTransportStats {
  std::int64_t Nodes = 0;                                   // nodes with at least one candidate
  std::int64_t Total = 0;                                   // candidates
  std::int64_t QUIC = 0;                                    // with a QUIC transport label
  std::int64_t Rejected = 0;                                // the others
  std::map<std::string, std::int64_t> RejectedByTransport;  // label (lower-cased, "empty") to count
};
fabricCandidateTransportStats fabricCandidateTransportPolicyStats(
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& candidates);

// The primary route when its id is not blank, then the warm standby, then
// the cold fallback routes.
std::vector<mesh::FabricRoute> flattenFabricRouteSetForReport(const mesh::FabricRouteSet& set);

// Configured routes of the cluster that start at this node, carry
// "vpn_packet", have not expired and lead to another node.
std::int64_t countVPNPacketRoutes(const std::vector<mesh::SyntheticRoute>& routes,
                                  std::string_view clusterID, std::string_view localNodeID);

// "qim.fabric_runtime_report.v1": the fixed entries and process figures
// (threads, heap allocated and in use; "heap_objects" and "gc_count" 0, no
// collector here), then with a state its QUIC endpoint, candidate and route
// set statistics (route sets planned for `id`), the QUIC transports' route
// pressure and health, and the shared carrier's sessions.
json::Object fabricRuntimeReport(const syntheticMeshState* state, const state::Identity& id,
                                 const Time& now);

// "c18l.fabric_service_channel_runtime_report.v1": the fixed entries, then
// with a state whether it holds the client packet ingress, its forwarding
// flag, the VPN route count, the configuration source and version and the
// ingress and inbox snapshots; without one "enabled" false.
json::Object fabricServiceChannelRuntimeReport(const syntheticMeshState* state,
                                               const state::Identity& id, const Time& now);

}  // namespace qim::node_agent

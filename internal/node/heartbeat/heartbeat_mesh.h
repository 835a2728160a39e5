// The mesh section of the heartbeat: the stage "c17z20", the reports of the
// mesh, peer, VPN and service-channel components and the capabilities they
// stand for, and the two reports built here (fabric-session endpoint, VPN
// fabric-session transport).
//
// Thread-safety: main thread only; the mesh state's operations take the locks
// of the components they read.
#pragma once

#include <optional>
#include <string_view>

#include "internal/client/heartbeat_records.h"
#include "internal/node/heartbeat/heartbeat_sources.h"

namespace qim::node_agent {

// The fabric-session bearer token prefix: the product abbreviation, "fsn"
// and underscores. The endpoint report names the authentication as this
// prefix followed by "token_with_optional_signed_authority"; the tokens the
// VPN side builds start with it too.
inline constexpr std::string_view FabricSessionTokenPrefix = "qim_fsn_";

// Most entries of the endpoint health report and of the QUIC capacity
// pressure list.
inline constexpr size_t EndpointHealthReportLimit = 32;
inline constexpr size_t QUICCapacityPressureLimit = 16;

// Adds the mesh section to the base heartbeat `req`, every report observed at
// `now` (UTC), in the order whose side effects the mesh state relies on (the
// endpoint report, then the peer recovery and intent reports, each store the
// plans they compute). `listener` is the mesh state's listener report as read
// by the caller. Reports of absent components are left out.
void addMeshSection(client::HeartbeatRequest& req, const config::Config& cfg,
                    const state::Identity& id, const HeartbeatMeshState* mesh,
                    const std::optional<HeartbeatMeshState::ListenerReport>& listener,
                    const HeartbeatReportHooks::Candidates& candidates, const Time& now,
                    const HeartbeatReportHooks& hooks);

// "qim.fabric_session_endpoint_report.v1"; its "quic" object only with a mesh
// state and the QUIC fabric endpoint switched on.
json::Object fabricSessionEndpointReport(const config::Config& cfg,
                                         const HeartbeatMeshState* mesh, const Time& now);

// "qim.vpn_fabric_session_transport_report.v1"; "flow_pressure" is always
// present (without a client packet ingress, the report of an empty scheduler
// snapshot whose level is "nominal").
json::Object vpnFabricSessionTransportReport(const config::Config& cfg, const state::Identity& id,
                                             const HeartbeatMeshState* mesh, const Time& now);

}  // namespace qim::node_agent

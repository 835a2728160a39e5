// The heartbeat's mesh endpoint report: the node's advertised endpoint
// candidates with its peer view, connection figures and peer plans.
//
//   json::Object r = meshEndpointReport(cfg, id, state.get(), now, candidates);
//
// Thread-safety: main thread only; it replaces the state's last plans.
#pragma once

#include <string_view>
#include <vector>

#include "internal/client/mesh_config_records.h"
#include "internal/config/config.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

class syntheticMeshState;

inline constexpr std::string_view MeshEndpointReportSchemaVersion = "c17z6.mesh_endpoint_report.v1";

// "c17z6.mesh_endpoint_report.v1" of a non-empty candidate list: the first
// candidate's address and transport (else the advertise transport, else
// "quic"), the connectivity mode ("direct") and NAT type ("unknown") in
// force, every candidate; with a peer cache its counts and freshly computed
// recovery and connection-intent plans, which become the state's last
// plans; with a connection tracker its figures; "region" when set.
json::Object meshEndpointReport(const config::Config& cfg, const state::Identity& id,
                                syntheticMeshState* state, const Time& now,
                                const std::vector<client::PeerEndpointCandidate>& candidates);

}  // namespace qim::node_agent

// The node's own heartbeat and mesh self-observation records.
//
// HeartbeatPayload is the base heartbeat every pass starts from; the program
// adds the mesh section on top of it when the mesh has something to report.
// MeshSelfObservationPayload is the link observation a node sends about itself
// when the control plane's testing flags ask for synthetic links.
//
// Thread-safety: pure functions; every call returns fresh objects.
#pragma once

#include <string_view>

#include "internal/client/heartbeat_records.h"
#include "internal/state/identity.h"

namespace qim::agent {

// The version the agent reports in its heartbeat, telemetry and update runtime.
inline constexpr std::string_view AgentVersion = "0.2.294-relaycertpin";
// The product name of the update runtime and of telemetry.
inline constexpr std::string_view AgentProduct = "qim-node-agent";

// The base heartbeat: "health_status" "healthy", the reported version, the
// base capabilities, the one service state ("workload_supervision" =
// "not_implemented_c3") and the metadata {"stage": "c3", "update_runtime":
// {...}}. Maps are written with sorted keys.
client::HeartbeatRequest HeartbeatPayload();

// The node's observation of its own link: source and target both the
// identity's node id, "link_status" "reachable", no latency or quality, and
// metadata {"stage": "c6", "traffic_forwarding": false, "observation_type":
// "self"}. Sent under the identity's cluster id.
client::MeshLinkObservationRequest MeshSelfObservationPayload(const state::Identity& id);

}  // namespace qim::agent

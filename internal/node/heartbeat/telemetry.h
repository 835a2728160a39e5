// The two reports a pass sends when the heartbeat reply's testing flags ask
// for them: telemetry, and the node's observation of its own mesh link. The
// loop gates them and writes their success and failure lines.
//
// Thread-safety: main thread only.
#pragma once

#include "internal/client/client.h"
#include "internal/node/heartbeat/heartbeat_sources.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

// Sends the telemetry request (uptime counted from `start`) under the
// identity's cluster and node ids. With a mesh state, the payload also
// carries "fabric_service_channel_access_report" and
// "remote_workspace_adapter_sink_report" when the mesh state holds those
// components, each taken at its own current time. Errors: the client's.
Status reportTelemetry(const Context& ctx, const client::Client& c, const state::Identity& id,
                       const Time& start, const HeartbeatMeshState* mesh);

// Sends the self-observation under the identity's cluster id. Errors: the
// client's.
Status reportMeshSelfObservation(const Context& ctx, const client::Client& c,
                                 const state::Identity& id);

}  // namespace qim::node_agent

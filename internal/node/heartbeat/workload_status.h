// The workload status step: once per pass (when workload supervision is on)
// the node fetches the workloads the control plane wants on it, lets the
// supervisor turn each into a status, adds the remote-workspace adapter sink
// report to every "rdp-worker" status and posts the statuses one by one.
//
// Thread-safety: main thread only.
#pragma once

#include <vector>

#include "internal/client/client.h"
#include "internal/node/heartbeat/heartbeat_sources.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/log.h"
#include "internal/state/identity.h"
#include "internal/supervisor/supervisor.h"

namespace qim::node_agent {

// Fetches, applies, enriches and posts (see the file comment). Status i goes
// to the service type of desired workload i exactly as received (one escaped
// path segment). The first failure (the fetch, the supervisor or a post) ends
// the step and is returned unchanged; later statuses wait for the next pass.
// Logs "workload status reported: count=N" after posting N > 0 statuses.
Status reportWorkloadStatus(const Context& ctx, const client::Client& api,
                            const supervisor::Supervisor& sup, const HeartbeatMeshState* mesh,
                            const state::Identity& id, const LogFunc& log);

// Puts one sink report, taken once, under "remote_workspace_adapter_sink" of
// the payload of every status whose desired workload's trimmed service type
// is "rdp-worker"; nothing without a mesh state or without a sink in it.
void enrichWorkloadStatuses(std::vector<client::WorkloadStatusRequest>& statuses,
                            const std::vector<client::DesiredWorkload>& desired,
                            const HeartbeatMeshState* mesh);

}  // namespace qim::node_agent

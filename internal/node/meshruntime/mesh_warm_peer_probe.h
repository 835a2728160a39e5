// The heartbeat's warm-peer probe step: one probe cycle of the peer
// connection manager, its plans kept as the mesh state's last plans, and one
// mesh link observation per probe result posted to the control plane.
//
// Thread-safety: main thread only; the manager and tracker lock themselves.
#pragma once

#include <string_view>

#include "internal/client/client.h"
#include "internal/client/heartbeat_records.h"
#include "internal/node/meshruntime/mesh_peer_reports.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

// The observation of one probe result of `cycle` (stage "c17z20", type
// "peer_connection_manager"); latency and quality only for "reachable".
client::MeshLinkObservationRequest meshPeerLinkObservation(
    const mesh::PeerConnectionManagerCycle& cycle, const mesh::PeerConnectionProbeResult& result,
    std::string_view configSource, std::string_view localNodeID);

// Nothing without a view, cache or manager. Otherwise runs ProbeOnce(ctx),
// stores both plans through the view and posts the observations in cycle
// order; the first failed post ends the step with its error.
Status probeWarmPeerHealth(const Context& ctx, const client::Client& api,
                           const PeerReportMeshView* mesh, const state::Identity& identity);

}  // namespace qim::node_agent

// The mesh's logger callbacks: each turns one component event into one line
// of the process logger, its entry as compact JSON.
//
// Thread-safety: called from HTTP request tasks, QUIC stream tasks and the
// synthetic runtime's tasks at once; each writes one whole line, and the
// access logger counts into statistics whose counters are atomic.
#pragma once

#include <memory>

#include "internal/mesh/server.h"
#include "internal/mesh/service_channel.h"
#include "internal/meshproto/synthetic_envelope.h"
#include "internal/node/meshruntime/service_channel_access_stats.h"

namespace qim::node_agent {

// "mesh_synthetic_event=<entry>", or "mesh synthetic event marshal failed: <error>".
void logMeshSyntheticEvent(const mesh::SyntheticLogEntry& entry);

// "mesh_production_forward_event=<entry>", or "mesh production forward
// event marshal failed: <error>".
void logMeshProductionForwardEvent(const mesh::ProductionForwardLogEntry& entry);

// Counts the entry with `stats` (none: not counted), then writes
// "fabric_service_channel_access_event=<entry>", or "fabric service channel
// access event marshal failed: <error>" (the entry counted all the same).
void logFabricServiceChannelAccessEvent(fabricServiceChannelAccessStats* stats,
                                        const mesh::FabricServiceChannelAccessLogEntry& entry);

// The access logger of a server record, bound to `stats`, which it keeps
// alive.
mesh::FabricServiceChannelAccessLogger fabricServiceChannelAccessLogger(
    std::shared_ptr<fabricServiceChannelAccessStats> stats);

}  // namespace qim::node_agent

// The heartbeat of each pass: builds the request (the base heartbeat plus the
// mesh section when the mesh has something to report), sends it, logs
// "heartbeat sent: node_id=%s cluster_id=%s" and hands the reply's update
// hint to the update-trigger file.
//
// Thread-safety: main thread only (one call per pass).
#pragma once

#include "internal/client/client.h"
#include "internal/node/heartbeat/heartbeat_sources.h"
#include "internal/node/spine/steps.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/log.h"

namespace qim::node_agent {

// Refusal before anything is sent: the identity has no node id or cluster id.
extern const Error ErrNodeIdentityNotApproved;  // "node identity is not approved"

// Sends one heartbeat and returns the reply's testing flags. Errors (with the
// flags all off): ErrNodeIdentityNotApproved, or the client's error (a refused
// call, a reply that does not decode). A failure to write the update trigger
// is only logged ("update hint trigger failed: %v"): the heartbeat still
// counts as sent. `mesh` may be null (mesh runtime off).
Result<client::EffectiveTestingFlags> sendHeartbeat(const Context& ctx, const client::Client& c,
                                                    const Config& cfg, const Identity& id,
                                                    const HeartbeatMeshState* mesh,
                                                    const HeartbeatReportHooks& hooks,
                                                    const LogFunc& log);

// The heartbeat request at `now`: the base heartbeat, plus the mesh section
// when there are advertised endpoint candidates, or the mesh state holds a
// peer cache or a listener report with a schema version. A failure to gather
// the candidates logs "mesh endpoint report skipped: %v" and gives the base
// heartbeat. Every report is observed at `now` (UTC).
client::HeartbeatRequest heartbeatPayload(const Config& cfg, const Identity& id,
                                          const HeartbeatMeshState* mesh, const Time& now,
                                          const HeartbeatReportHooks& hooks, const LogFunc& log);

// The loop's view of the reply's flags (a missing scope list is empty).
PassFlags ToPassFlags(const client::EffectiveTestingFlags& flags);

}  // namespace qim::node_agent

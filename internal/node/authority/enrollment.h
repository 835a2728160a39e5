// Enrollment of a node without a node id: submit the join request once, poll
// until the control plane answers, verify the signed approval and store it.
//
// Thread-safety: runs on the main thread at start-up; it holds no state.
#pragma once

#include <string>

#include "internal/client/client.h"
#include "internal/config/config.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

// The enrollment cluster id is the first non-blank of the identity's and the
// configuration's cluster id. Unless the identity already holds a pending
// join request id (a restart while waiting: nothing is submitted again), the
// join request is submitted and stored as pending. Then the bootstrap is
// polled at once and every poll interval:
//   - "approved": verifyEnrollmentBootstrap, then the approval and the
//     pinned authority are stored; returns the stored identity;
//   - "rejected" / "cancelled": fails with "enrollment rejected" / "enrollment cancelled";
//   - another status, or a failed poll (logged, not fatal): keep waiting.
// With a positive poll time-out, once its deadline (counted from after the
// submission) has passed after a poll, returns the identity still pending
// (no node id) without error. A cancelled `ctx` ends the wait with its error.
// Errors: "cluster ID is required for enrollment", "join token is required
// for first enrollment", "enroll node: %w", parseJoinRequestID's, "persist
// pending enrollment: %w", "approved enrollment missing bootstrap contract",
// the verification's, "persist approved identity: %w", "enrollment %s", the
// context's. Lines written through `log`: "enrollment submitted: ...",
// "enrollment bootstrap poll failed: ...", "enrollment waiting for approval:
// ...", "enrollment approved: ...".
Result<state::Identity> ensureApprovedIdentity(const Context& ctx, const config::Config& cfg,
                                               const state::Identity& identity,
                                               const client::Client& cp, const LogFunc& log);

// The trimmed "id" of the enrollment reply's join request object. Errors:
// "decode join request: %w" (also for an absent value), "join request id
// missing from enrollment response".
Result<std::string> parseJoinRequestID(const json::Raw& join_request);

}  // namespace qim::node_agent

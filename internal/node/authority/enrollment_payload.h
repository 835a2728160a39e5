// The join request a node submits at its first enrollment.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

#include "internal/client/enrollment_records.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

// The EnrollRequest for `cluster_id` and `join_token` with the identity's
// node name and two tokens, the fixed reported capabilities (25 entries) and
// facts (os, arch, agent, agent_ver), and an empty list of requested roles.
// Both versions in it are agent::AgentVersion, the program's one version text.
client::EnrollRequest EnrollmentPayload(std::string_view cluster_id, std::string_view join_token,
                                        const state::Identity& id);

}  // namespace qim::node_agent

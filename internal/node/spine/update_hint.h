// Hands the heartbeat reply's update hint to the host agent through
// "update-trigger.json" (internal/hostagent/update.h).
//
// Thread-safety: main thread only (called by the heartbeat step).
#pragma once

#include <optional>
#include <string_view>

#include "internal/client/heartbeat_records.h"
#include "internal/platform/error.h"

namespace qim::node_agent {

// Writes the trigger for `hint` when it asks for a check now of a generation
// (trimmed, not blank) that the file does not hold yet. An absent hint, a hint
// without check_now or with a blank generation, or one whose generation the
// file already holds writes nothing: the file stays byte-identical even when
// the hint's other fields changed. The hint's schema version is not checked.
// Errors: the trigger's write (the caller logs "update hint trigger failed: %v").
Status persistUpdateHintTrigger(std::string_view state_dir,
                                const std::optional<client::NodeUpdateHint>& hint);

}  // namespace qim::node_agent

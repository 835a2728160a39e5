// Shared texts and small helpers of the probe sink's source files (not part
// of its API).
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh::remote_workspace_sink {

// These ids are output: the snapshot methods copy theirs into SchemaVersion, so changing a text
// changes what readers of the snapshot see.
inline constexpr std::string_view kDeliverySchema = "qim.remote_workspace_frame_batch_delivery.v1";
inline constexpr std::string_view kMailboxEventSchema =
    "qim.remote_workspace_adapter_mailbox_event.v1";
inline constexpr std::string_view kControlSchema =
    "qim.remote_workspace_adapter_session_control.v1";
inline constexpr std::string_view kSessionSnapshotSchema =
    "qim.remote_workspace_adapter_session_snapshot.v1";
inline constexpr std::string_view kMailboxSnapshotSchema =
    "qim.remote_workspace_adapter_mailbox_snapshot.v1";
inline constexpr std::string_view kConsumerSnapshotSchema =
    "qim.remote_workspace_adapter_mailbox_consumer_snapshot.v1";
inline constexpr std::string_view kPreflightSchema =
    "qim.remote_workspace_adapter_mailbox_preflight.v1";

// Callers wrap these texts with textError and return them through fail. The "invalid" ones come
// from argument checks made before the lock is taken, the "not found" ones from lookups under it.
inline constexpr std::string_view kInvalidSessionID = "invalid remote workspace adapter session id";
inline constexpr std::string_view kSessionNotFound = "remote workspace adapter session not found";
inline constexpr std::string_view kInvalidConsumer =
    "invalid remote workspace adapter mailbox consumer";
inline constexpr std::string_view kInvalidResumeCursor =
    "invalid remote workspace adapter mailbox resume cursor";
inline constexpr std::string_view kConsumerNotFound =
    "remote workspace adapter mailbox consumer not found";
inline constexpr std::string_view kInvalidAckSequence =
    "invalid remote workspace adapter mailbox ack sequence";

Error textError(std::string_view text);
// RFC 3339 UTC text; empty for the zero time.
std::string timeText(const Time& t);
// Returns an owned string, so ids and map keys made from it do not depend on the caller's view.
std::string trimmed(std::string_view s);

template <class T>
json::Any any(const T& v) {
  return json::Any::of(v);
}
// Builds a string first, so the JSON value does not rest on a view whose text may go away.
inline json::Any any(std::string_view s) { return json::Any::of(std::string(s)); }
// Needed for string literals: without it they would match the template above as char arrays
// instead of converting to string_view.
inline json::Any any(const char* s) { return json::Any::of(std::string(s)); }

}  // namespace qim::mesh::remote_workspace_sink

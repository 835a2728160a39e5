// The update-trigger file: the hand-off of an update hint from the control
// plane to the separate host agent that performs updates.
//
// "update-trigger.json" in the state directory holds the newest generation the
// node was asked to check. It is indented JSON (two spaces, keys in the order
// of the record, no final newline), replaced whole and atomically (temporary
// file, sync, rename), so the host agent never reads half a trigger; created
// with mode 0600 in a directory created with mode 0700, a rewrite keeps the
// existing file's mode. The node agent never deletes it.
//
// Thread-safety: called only on the main thread; no lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::hostagent {

inline constexpr std::string_view UpdateTriggerFileName = "update-trigger.json";
inline constexpr std::string_view UpdateTriggerSchemaVersion = "qim.node_update_trigger.v1";

// The trigger, its fields in the order they are written.
struct UpdateTrigger {
  static constexpr std::string_view kGoType = "hostagent.UpdateTrigger";
  std::string SchemaVersion;          // "schema_version"
  std::string Generation;             // "generation": trimmed, never empty in a written file
  std::vector<std::string> Products;  // "products", omitted when empty
  std::string Reason;                 // "reason", omitted when empty
  std::string DeliveryMode;           // "delivery_mode", omitted when empty
  std::string SubscriptionStatus;     // "subscription_status", omitted when empty
  std::string UpdateServiceNodeID;    // "update_service_node_id", omitted when empty
  std::string UpdateServiceStatus;    // "update_service_status", omitted when empty
  std::int64_t FallbackPollSeconds = 0;  // "fallback_poll_seconds", omitted when zero
  Time ObservedAt;                       // "observed_at": when the agent wrote it (UTC)

  friend bool operator==(const UpdateTrigger&, const UpdateTrigger&) = default;
};

void write_json(json::Writer& w, const UpdateTrigger& t);
Status read_json(const json::Value& v, UpdateTrigger& t, const json::Scope& at);

// The trimmed state directory joined with "update-trigger.json".
std::filesystem::path UpdateTriggerPath(std::string_view state_dir);

// Writes `trigger` at UpdateTriggerPath(state_dir). A state directory or a
// generation that is blank after trimming writes nothing and is no error. The
// generation is written trimmed; an empty SchemaVersion becomes
// UpdateTriggerSchemaVersion and a zero ObservedAt the current time in UTC.
// Errors: creating the directory, encoding, writing (the old file is then
// left as it was).
Status SaveUpdateTrigger(std::string_view state_dir, const UpdateTrigger& trigger);

// The trimmed generation of the file in `state_dir`; empty when the file is
// missing, unreadable or not a valid trigger (never an error).
std::string currentUpdateTriggerGeneration(std::string_view state_dir);

}  // namespace qim::hostagent

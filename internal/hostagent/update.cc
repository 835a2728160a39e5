/*
 * Stores an update trigger as a JSON file and reads its generation back. Saving trims and
 * completes a copy of the record, makes sure the directory exists, encodes the copy and then
 * replaces the file. Reading goes through the same path function and parses the whole record,
 * though only the generation is returned. Both directions use the same key names, so a renamed key
 * has to change in the writer and the reader together.
 */
#include "internal/hostagent/update.h"

#include "internal/platform/file.h"
#include "internal/platform/strings.h"

namespace qim::hostagent {

namespace {

std::string_view trim(std::string_view s) { return strings::TrimSpace(s); }

}  // namespace

void write_json(json::Writer& w, const UpdateTrigger& t) {
  json::ObjectWriter o(w);
  o.field("schema_version", t.SchemaVersion)
      .field("generation", t.Generation)
      .field_omitempty("products", t.Products)
      .field_omitempty("reason", t.Reason)
      .field_omitempty("delivery_mode", t.DeliveryMode)
      .field_omitempty("subscription_status", t.SubscriptionStatus)
      .field_omitempty("update_service_node_id", t.UpdateServiceNodeID)
      .field_omitempty("update_service_status", t.UpdateServiceStatus)
      .field_omitempty("fallback_poll_seconds", t.FallbackPollSeconds)
      .field("observed_at", t.ObservedAt);
}

Status read_json(const json::Value& v, UpdateTrigger& t, const json::Scope& at) {
  json::ObjectReader o(v, at, "UpdateTrigger", UpdateTrigger::kGoType);
  o.get("schema_version", t.SchemaVersion)
      .get("generation", t.Generation)
      .get("products", t.Products)
      .get("reason", t.Reason)
      .get("delivery_mode", t.DeliveryMode)
      .get("subscription_status", t.SubscriptionStatus)
      .get("update_service_node_id", t.UpdateServiceNodeID)
      .get("update_service_status", t.UpdateServiceStatus)
      .get("fallback_poll_seconds", t.FallbackPollSeconds)
      .get("observed_at", t.ObservedAt);
  return o.finish();
}

std::filesystem::path UpdateTriggerPath(std::string_view state_dir) {
  // Trimming here as well lets callers pass the directory as configured, so saving and reading
  // agree on the file.
  return (std::filesystem::path(trim(state_dir)) / UpdateTriggerFileName).lexically_normal();
}

Status SaveUpdateTrigger(std::string_view state_dir, const UpdateTrigger& trigger) {
  const std::string_view dir = trim(state_dir);
  UpdateTrigger t = trigger;
  t.Generation = std::string(trim(t.Generation));
  // Tested before the file system is touched, so a blank trigger does not even create the
  // directory.
  if (dir.empty() || t.Generation.empty()) return ok();
  if (t.SchemaVersion.empty()) t.SchemaVersion = UpdateTriggerSchemaVersion;
  if (t.ObservedAt.is_zero()) t.ObservedAt = Time::now();

  if (auto st = file::ensure_dir(std::string(dir), 0700); !st) return st;
  // The text is complete before writing starts, so an encoding error leaves an existing file
  // alone.
  auto text = json::marshal(t, json::WriterOptions{.indent = true});
  if (!text) return fail(text.error());
  return file::write_atomic(UpdateTriggerPath(dir).string(), *text, 0600);
}

std::string currentUpdateTriggerGeneration(std::string_view state_dir) {
  auto text = file::read_file(UpdateTriggerPath(state_dir).string());
  if (!text) return {};
  UpdateTrigger t;
  if (!json::unmarshal(*text, t, json::ParseOptions{.strict = true})) return {};
  // Trimmed again because the file may hold padding that SaveUpdateTrigger would have removed. A
  // blank generation reads the same as a missing file.
  return std::string(trim(t.Generation));
}

}  // namespace qim::hostagent

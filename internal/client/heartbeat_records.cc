/*
 * Ties the heartbeat, telemetry and mesh link records to their JSON keys. A field list per record
 * pairs keys with members, and the codec lines at the end supply the write_json and read_json
 * functions that the header declares. Plain entries keep their key in the output whatever the
 * value, while omitempty entries drop it when the value counts as empty.
 */
#include "internal/client/heartbeat_records.h"

#include "internal/client/record_fields.h"

namespace qim::client {

QIM_CLIENT_FIELDS(HeartbeatRequest) {
  f("health_status", r.HealthStatus);
  f.omitempty("reported_version", r.ReportedVersion);
  // This and the next two objects are optional but not omitempty, so an unset one still appears,
  // as in "capabilities": null, whereas an empty ReportedVersion leaves no key.
  f("capabilities", r.Capabilities);
  f("service_states", r.ServiceStates);
  f("metadata", r.Metadata);
}

QIM_CLIENT_FIELDS(EffectiveTestingFlags) {
  f("enabled", r.Enabled);
  f("telemetry_enabled", r.TelemetryEnabled);
  f("synthetic_links_enabled", r.SyntheticLinksEnabled);
  f("history_retention_hours", r.HistoryRetentionHours);
  f("applied_scopes", r.AppliedScopes);
}

QIM_CLIENT_FIELDS(NodeUpdateServiceAssignment) {
  f("schema_version", r.SchemaVersion);
  f.omitempty("node_id", r.NodeID);
  f.omitempty("node_name", r.NodeName);
  f.omitempty("endpoint", r.Endpoint);
  f.omitempty("region", r.Region);
  f("status", r.Status);
  f.omitempty("reason", r.Reason);
  f("assigned_at", r.AssignedAt);
  f("expires_at", r.ExpiresAt);
}

QIM_CLIENT_FIELDS(NodeUpdateHint) {
  f("schema_version", r.SchemaVersion);
  f.omitempty("generation", r.Generation);
  f("check_now", r.CheckNow);
  f.omitempty("products", r.Products);
  f.omitempty("reason", r.Reason);
  f.omitempty("delivery_mode", r.DeliveryMode);
  f.omitempty("subscription_status", r.SubscriptionStatus);
  f.omitempty("update_service", r.UpdateService);
  // Not an optional, so 0 drops the key and the written hint cannot tell 0 from unset.
  f.omitempty("fallback_poll_seconds", r.FallbackPollSeconds);
}

QIM_CLIENT_FIELDS(HeartbeatResponse) {
  f("heartbeat", r.Heartbeat);
  f("testing_flags", r.TestingFlags);
  f.omitempty("update_hint", r.UpdateHint);
}

QIM_CLIENT_FIELDS(TelemetryRequest) {
  f.omitempty("cpu_percent", r.CPUPercent);
  f.omitempty("memory_used_bytes", r.MemoryUsedBytes);
  f.omitempty("memory_total_bytes", r.MemoryTotalBytes);
  f.omitempty("disk_used_bytes", r.DiskUsedBytes);
  f.omitempty("disk_total_bytes", r.DiskTotalBytes);
  f.omitempty("network_rx_bytes", r.NetworkRxBytes);
  f.omitempty("network_tx_bytes", r.NetworkTxBytes);
  f.omitempty("process_count", r.ProcessCount);
  f("payload", r.Payload);
  f("observed_at", r.ObservedAt);
}

QIM_CLIENT_FIELDS(MeshLinkObservationRequest) {
  f("source_node_id", r.SourceNodeID);
  f("target_node_id", r.TargetNodeID);
  f("link_status", r.LinkStatus);
  // Optional, unlike FallbackPollSeconds: a measured 0 is written as 0, and only an unset value
  // drops the key.
  f.omitempty("latency_ms", r.LatencyMs);
  f.omitempty("quality_score", r.QualityScore);
  f("metadata", r.Metadata);
}

// A field list needs its line here, or the functions declared in the header stay undefined and
// their callers fail to link.
QIM_CLIENT_RECORD_CODEC(HeartbeatRequest)
QIM_CLIENT_RECORD_CODEC(EffectiveTestingFlags)
QIM_CLIENT_RECORD_CODEC(NodeUpdateServiceAssignment)
QIM_CLIENT_RECORD_CODEC(NodeUpdateHint)
QIM_CLIENT_RECORD_CODEC(HeartbeatResponse)
QIM_CLIENT_RECORD_CODEC(TelemetryRequest)
QIM_CLIENT_RECORD_CODEC(MeshLinkObservationRequest)

}  // namespace qim::client

// Records of the heartbeat, telemetry and mesh link observations.
// JSON rules: see enrollment_records.h.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::client {

// Body of Heartbeat.
struct HeartbeatRequest {
  static constexpr std::string_view kGoType = "client.HeartbeatRequest";
  std::string HealthStatus{};                   // "health_status"
  std::string ReportedVersion{};                // "reported_version", omitempty
  std::optional<json::Object> Capabilities{};   // "capabilities", null when absent
  std::optional<json::Object> ServiceStates{};  // "service_states", null when absent
  std::optional<json::Object> Metadata{};       // "metadata", null when absent
  bool operator==(const HeartbeatRequest&) const = default;
};

// The testing flags in force for this node; Enabled gates the other two.
struct EffectiveTestingFlags {
  static constexpr std::string_view kGoType = "client.EffectiveTestingFlags";
  bool Enabled = false;                                   // "enabled"
  bool TelemetryEnabled = false;                          // "telemetry_enabled"
  bool SyntheticLinksEnabled = false;                     // "synthetic_links_enabled"
  std::int64_t HistoryRetentionHours = 0;                 // "history_retention_hours"
  std::optional<std::vector<std::string>> AppliedScopes{};  // "applied_scopes", null when absent
  bool operator==(const EffectiveTestingFlags&) const = default;
};

struct NodeUpdateServiceAssignment {
  static constexpr std::string_view kGoType = "client.NodeUpdateServiceAssignment";
  std::string SchemaVersion{};  // "schema_version"
  std::string NodeID{};         // "node_id", omitempty
  std::string NodeName{};       // "node_name", omitempty
  std::string Endpoint{};       // "endpoint", omitempty
  std::string Region{};         // "region", omitempty
  std::string Status{};         // "status"
  std::string Reason{};         // "reason", omitempty
  Time AssignedAt{};            // "assigned_at"
  Time ExpiresAt{};             // "expires_at"
  bool operator==(const NodeUpdateServiceAssignment&) const = default;
};

// The control plane's hint that an update is due.
struct NodeUpdateHint {
  static constexpr std::string_view kGoType = "client.NodeUpdateHint";
  std::string SchemaVersion{};                                // "schema_version"
  std::string Generation{};                                   // "generation", omitempty
  bool CheckNow = false;                                    // "check_now"
  std::vector<std::string> Products{};                        // "products", omitempty
  std::string Reason{};                                       // "reason", omitempty
  std::string DeliveryMode{};                                 // "delivery_mode", omitempty
  std::string SubscriptionStatus{};                           // "subscription_status", omitempty
  std::optional<NodeUpdateServiceAssignment> UpdateService{};  // "update_service", omitempty
  std::int64_t FallbackPollSeconds = 0;                     // "fallback_poll_seconds", omitempty
  bool operator==(const NodeUpdateHint&) const = default;
};

// Reply of Heartbeat.
struct HeartbeatResponse {
  static constexpr std::string_view kGoType = "client.HeartbeatResponse";
  json::Raw Heartbeat{};                       // "heartbeat" (not read by the agent)
  EffectiveTestingFlags TestingFlags;        // "testing_flags"
  std::optional<NodeUpdateHint> UpdateHint{};  // "update_hint", omitempty
  bool operator==(const HeartbeatResponse&) const = default;
};

// Body of ReportTelemetry. A present optional figure is written even when 0.
struct TelemetryRequest {
  static constexpr std::string_view kGoType = "client.TelemetryRequest";
  std::optional<double> CPUPercent{};              // "cpu_percent", omitempty
  std::optional<std::int64_t> MemoryUsedBytes{};   // "memory_used_bytes", omitempty
  std::optional<std::int64_t> MemoryTotalBytes{};  // "memory_total_bytes", omitempty
  std::optional<std::int64_t> DiskUsedBytes{};     // "disk_used_bytes", omitempty
  std::optional<std::int64_t> DiskTotalBytes{};    // "disk_total_bytes", omitempty
  std::optional<std::int64_t> NetworkRxBytes{};    // "network_rx_bytes", omitempty
  std::optional<std::int64_t> NetworkTxBytes{};    // "network_tx_bytes", omitempty
  std::optional<std::int64_t> ProcessCount{};      // "process_count", omitempty
  std::optional<json::Object> Payload{};           // "payload", null when absent
  Time ObservedAt{};                               // "observed_at"
  bool operator==(const TelemetryRequest&) const = default;
};

// Body of ReportMeshLink.
struct MeshLinkObservationRequest {
  static constexpr std::string_view kGoType = "client.MeshLinkObservationRequest";
  std::string SourceNodeID{};                  // "source_node_id"
  std::string TargetNodeID{};                  // "target_node_id"
  std::string LinkStatus{};                    // "link_status"
  std::optional<std::int64_t> LatencyMs{};     // "latency_ms", omitempty
  std::optional<std::int64_t> QualityScore{};  // "quality_score", omitempty
  std::optional<json::Object> Metadata{};      // "metadata", null when absent
  bool operator==(const MeshLinkObservationRequest&) const = default;
};

void write_json(json::Writer& w, const HeartbeatRequest& r);
Status read_json(const json::Value& v, HeartbeatRequest& r, const json::Scope& at);
void write_json(json::Writer& w, const EffectiveTestingFlags& r);
Status read_json(const json::Value& v, EffectiveTestingFlags& r, const json::Scope& at);
void write_json(json::Writer& w, const NodeUpdateServiceAssignment& r);
Status read_json(const json::Value& v, NodeUpdateServiceAssignment& r, const json::Scope& at);
void write_json(json::Writer& w, const NodeUpdateHint& r);
Status read_json(const json::Value& v, NodeUpdateHint& r, const json::Scope& at);
void write_json(json::Writer& w, const HeartbeatResponse& r);
Status read_json(const json::Value& v, HeartbeatResponse& r, const json::Scope& at);
void write_json(json::Writer& w, const TelemetryRequest& r);
Status read_json(const json::Value& v, TelemetryRequest& r, const json::Scope& at);
void write_json(json::Writer& w, const MeshLinkObservationRequest& r);
Status read_json(const json::Value& v, MeshLinkObservationRequest& r, const json::Scope& at);

}  // namespace qim::client

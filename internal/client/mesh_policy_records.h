// Records of the control plane's mesh policies and decisions, carried inside
// the mesh configuration: relay policy, route path decisions, service-channel
// feedback, adaptive policy and remediation commands.
// JSON rules: see enrollment_records.h.
//
// Two fields hold a time as text exactly as the control plane wrote it
// (FabricServiceChannelAdaptivePolicy::UpdatedAt and
// FabricServiceChannelRemediationCommand::ExecutionObservedAt); every Time
// field must be RFC 3339 text or the whole reply fails to decode.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::client {

struct RendezvousRelayPolicyDecision {
  static constexpr std::string_view kGoType = "client.RendezvousRelayPolicyDecision";
  std::string RouteID{};                    // "route_id", omitempty
  std::string PeerNodeID{};                 // "peer_node_id"
  std::string WithdrawnLeaseID{};           // "withdrawn_lease_id", omitempty
  std::string StaleRelayNodeID{};           // "stale_relay_node_id", omitempty
  std::string SelectedRelayID{};            // "selected_relay_id", omitempty
  std::string SelectedEndpoint{};           // "selected_endpoint", omitempty
  std::int64_t Score = 0;                 // "score", omitempty
  std::string Reason{};                     // "reason"
  std::vector<std::string> ScoreReasons{};  // "score_reasons", omitempty
  std::string ReporterNodeID{};             // "reporter_node_id", omitempty
  bool operator==(const RendezvousRelayPolicyDecision&) const = default;
};

// "rendezvous_relay_policy": decoded, not used further.
struct RendezvousRelayPolicyReport {
  static constexpr std::string_view kGoType = "client.RendezvousRelayPolicyReport";
  std::string SchemaVersion{};                             // "schema_version"
  std::string ScoringMode{};                               // "scoring_mode"
  std::int64_t FeedbackMaxAgeSeconds = 0;                // "feedback_max_age_seconds"
  std::int64_t StaleRelayCount = 0;                      // "stale_relay_count"
  std::int64_t WithdrawnLeaseCount = 0;                  // "withdrawn_lease_count"
  std::int64_t ReplacementLeaseCount = 0;                // "replacement_lease_count"
  std::vector<RendezvousRelayPolicyDecision> Decisions{};  // "decisions", omitempty
  bool operator==(const RendezvousRelayPolicyReport&) const = default;
};

struct FabricServiceChannelRecoveryPolicy {
  static constexpr std::string_view kGoType = "client.FabricServiceChannelRecoveryPolicy";
  std::string SchemaVersion{};                     // "schema_version"
  std::string Fingerprint{};                       // "fingerprint", omitempty
  std::int64_t HysteresisPenalty = 0;            // "hysteresis_penalty"
  std::int64_t PromotionMinSamples = 0;          // "promotion_min_samples"
  std::int64_t DemotionFailureThreshold = 0;     // "demotion_failure_threshold"
  std::int64_t DemotionDropThreshold = 0;        // "demotion_drop_threshold"
  std::int64_t DemotionSlowThreshold = 0;        // "demotion_slow_threshold"
  bool DemotionRebuildEnabled = false;           // "demotion_rebuild_enabled"
  bool DemotionFencedEnabled = false;            // "demotion_fenced_enabled"
  std::string Source{};                            // "source"
  std::optional<std::string> UpdatedByUserID{};    // "updated_by_user_id", omitempty
  Time UpdatedAt{};                                // "updated_at" (RFC 3339; unset still written)
  bool ControlPlaneOnly = false;                 // "control_plane_only"
  bool ProductionForwarding = false;             // "production_forwarding"
  bool operator==(const FabricServiceChannelRecoveryPolicy&) const = default;
};

struct RoutePathDecision {
  static constexpr std::string_view kGoType = "client.RoutePathDecision";
  std::string DecisionID{};                                // "decision_id"
  std::string RouteID{};                                   // "route_id"
  std::string ReplacementRouteID{};                        // "replacement_route_id", omitempty
  std::string RebuildRequestID{};                          // "rebuild_request_id", omitempty
  std::string RebuildStatus{};                             // "rebuild_status", omitempty
  std::string RebuildReason{};                             // "rebuild_reason", omitempty
  std::int64_t RebuildAttempt = 0;                       // "rebuild_attempt", omitempty
  std::string ClusterID{};                                 // "cluster_id"
  std::string LocalNodeID{};                               // "local_node_id"
  std::string SourceNodeID{};                              // "source_node_id"
  std::string DestinationNodeID{};                         // "destination_node_id"
  std::optional<std::vector<std::string>> OriginalHops{};   // "original_hops", null when absent
  std::optional<std::vector<std::string>> EffectiveHops{};  // "effective_hops", null when absent
  std::string PreviousHopID{};                             // "previous_hop_id", omitempty
  std::string NextHopID{};                                 // "next_hop_id", omitempty
  std::string LocalRole{};                                 // "local_role"
  std::string SelectedRelayID{};                           // "selected_relay_id", omitempty
  std::string SelectedRelayEndpoint{};                     // "selected_relay_endpoint", omitempty
  std::string StaleRelayNodeID{};                          // "stale_relay_node_id", omitempty
  std::string RendezvousPeerNodeID{};                      // "rendezvous_peer_node_id", omitempty
  std::string RendezvousLeaseID{};                         // "rendezvous_lease_id", omitempty
  std::string RendezvousLeaseReason{};                     // "rendezvous_lease_reason", omitempty
  std::string DecisionSource{};                            // "decision_source"
  std::string Generation{};                                // "generation"
  std::int64_t PathScore = 0;                            // "path_score", omitempty
  std::vector<std::string> ScoreReasons{};                 // "score_reasons", omitempty
  bool ControlPlaneOnly = false;                         // "control_plane_only"
  bool ProductionForwarding = false;                     // "production_forwarding"
  Time ExpiresAt{};                                        // "expires_at"
  bool operator==(const RoutePathDecision&) const = default;
};

// "route_path_decisions".
struct RoutePathDecisionReport {
  static constexpr std::string_view kGoType = "client.RoutePathDecisionReport";
  std::string SchemaVersion{};                                         // "schema_version"
  std::string DecisionMode{};                                          // "decision_mode"
  std::string Generation{};                                            // "generation"
  std::optional<FabricServiceChannelRecoveryPolicy> RecoveryPolicy{};  // "recovery_policy", omitempty
  std::int64_t DecisionCount = 0;                                    // "decision_count"
  std::int64_t ReplacementDecisionCount = 0;                         // "replacement_decision_count"
  std::int64_t DegradedDecisionCount = 0;                            // "degraded_decision_count"
  std::int64_t RebuildRequestCount = 0;                              // "rebuild_request_count", omitempty
  std::int64_t RebuildAppliedCount = 0;                              // "rebuild_applied_count", omitempty
  std::int64_t RecoveryHysteresisCount = 0;                          // "recovery_hysteresis_count", omitempty
  std::int64_t RecoveryPromotedCount = 0;                            // "recovery_promoted_count", omitempty
  std::int64_t RecoveryDemotedCount = 0;                             // "recovery_demoted_count", omitempty
  bool ControlPlaneOnly = false;                                     // "control_plane_only"
  bool ProductionForwarding = false;                                 // "production_forwarding"
  std::vector<RoutePathDecision> Decisions{};                          // "decisions", omitempty
  bool operator==(const RoutePathDecisionReport&) const = default;
};

struct FabricServiceChannelFeedbackObservation {
  static constexpr std::string_view kGoType = "client.FabricServiceChannelFeedbackObservation";
  std::string ID{};                          // "id", omitempty
  std::string ClusterID{};                   // "cluster_id"
  std::string ReporterNodeID{};              // "reporter_node_id"
  std::string RouteID{};                     // "route_id"
  std::string ServiceClass{};                // "service_class"
  std::string FeedbackStatus{};              // "feedback_status"
  std::int64_t ScoreAdjustment = 0;        // "score_adjustment"
  std::int64_t EffectiveScoreAdjustment = 0;  // "effective_score_adjustment", omitempty
  std::vector<std::string> Reasons{};        // "reasons", omitempty
  std::string LastError{};                   // "last_error", omitempty
  std::int64_t ConsecutiveFailures = 0;    // "consecutive_failures", omitempty
  std::int64_t StallCount = 0;             // "stall_count", omitempty
  std::int64_t LastSendDurationMs = 0;     // "last_send_duration_ms", omitempty
  std::string RecoveryState{};               // "recovery_state", omitempty
  std::string ObservedPolicyFingerprint{};   // "observed_policy_fingerprint", omitempty
  std::string EffectivePolicyFingerprint{};  // "effective_policy_fingerprint", omitempty
  std::string ObservedRouteGeneration{};     // "observed_route_generation", omitempty
  std::string EffectiveRouteGeneration{};    // "effective_route_generation", omitempty
  bool ProvenanceMissing = false;          // "provenance_missing", omitempty
  bool StalePolicy = false;                // "stale_policy", omitempty
  bool StaleGeneration = false;            // "stale_generation", omitempty
  std::string StaleReason{};                 // "stale_reason", omitempty
  json::Raw Payload{};                       // "payload", null when absent
  Time ObservedAt{};                         // "observed_at"
  Time ExpiresAt{};                          // "expires_at"
  bool operator==(const FabricServiceChannelFeedbackObservation&) const = default;
};

// "service_channel_route_feedback".
struct FabricServiceChannelFeedbackReport {
  static constexpr std::string_view kGoType = "client.FabricServiceChannelFeedbackReport";
  std::string SchemaVersion{};                                         // "schema_version"
  Time GeneratedAt{};                                                  // "generated_at"
  std::int64_t FeedbackMaxAgeSeconds = 0;                            // "feedback_max_age_seconds"
  std::optional<FabricServiceChannelRecoveryPolicy> RecoveryPolicy{};  // "recovery_policy", omitempty
  std::int64_t MissingProvenanceCount = 0;                           // "missing_provenance_count", omitempty
  std::int64_t StalePolicyCount = 0;                                 // "stale_policy_count", omitempty
  std::int64_t StaleGenerationCount = 0;                             // "stale_generation_count", omitempty
  std::int64_t ObservationCount = 0;                                 // "observation_count"
  std::int64_t FencedRouteCount = 0;                                 // "fenced_route_count"
  std::int64_t DegradedRouteCount = 0;                               // "degraded_route_count"
  std::int64_t HealthyRouteCount = 0;                                // "healthy_route_count"
  std::int64_t RecoveredRouteCount = 0;                              // "recovered_route_count", omitempty
  std::int64_t RecoveryHysteresisCount = 0;                          // "recovery_hysteresis_count", omitempty
  std::int64_t RecoveryPromotedCount = 0;                            // "recovery_promoted_count", omitempty
  std::int64_t RecoveryDemotedCount = 0;                             // "recovery_demoted_count", omitempty
  std::vector<FabricServiceChannelFeedbackObservation> Observations{};  // "observations", omitempty
  bool operator==(const FabricServiceChannelFeedbackReport&) const = default;
};

// "service_channel_adaptive_policy".
struct FabricServiceChannelAdaptivePolicy {
  static constexpr std::string_view kGoType = "client.FabricServiceChannelAdaptivePolicy";
  std::string SchemaVersion{};                                        // "schema_version"
  std::string Fingerprint{};                                          // "fingerprint", omitempty
  std::int64_t MaxParallelWindow = 0;                               // "max_parallel_window"
  std::int64_t BulkPressureChannelThreshold = 0;                    // "bulk_pressure_channel_threshold"
  std::int64_t QueuePressureHighWatermark = 0;                      // "queue_pressure_high_watermark"
  std::int64_t QueuePressureMaxInFlight = 0;                        // "queue_pressure_max_in_flight"
  std::optional<std::map<std::string, std::int64_t>> ClassWindows{};  // "class_windows", null when absent
  std::string Source{};                                               // "source"
  std::optional<std::string> UpdatedByUserID{};                       // "updated_by_user_id", omitempty
  std::string UpdatedAt{};                                            // "updated_at", omitempty (text)
  bool ControlPlaneOnly = false;                                    // "control_plane_only"
  bool ProductionForwarding = false;                                // "production_forwarding"
  bool operator==(const FabricServiceChannelAdaptivePolicy&) const = default;
};

// An element of "service_channel_remediation_commands".
struct FabricServiceChannelRemediationCommand {
  static constexpr std::string_view kGoType = "client.FabricServiceChannelRemediationCommand";
  std::string SchemaVersion{};           // "schema_version"
  std::string CommandID{};               // "command_id"
  std::string Action{};                  // "action"
  std::string ClusterID{};               // "cluster_id"
  std::string ChannelID{};               // "channel_id"
  std::string ResourceID{};              // "resource_id", omitempty
  std::string ServiceClass{};            // "service_class"
  std::string EntryNodeID{};             // "entry_node_id", omitempty
  std::string ExitNodeID{};              // "exit_node_id", omitempty
  std::string PrimaryRouteID{};          // "primary_route_id", omitempty
  std::string ReplacementRouteID{};      // "replacement_route_id", omitempty
  std::string ReplacementRouteStatus{};  // "replacement_route_status", omitempty
  std::string PoolPolicyFingerprint{};   // "pool_policy_fingerprint", omitempty
  std::string GuardStatus{};             // "guard_status", omitempty
  std::string GuardReason{};             // "guard_reason", omitempty
  std::string ExecutionStatus{};         // "execution_status", omitempty
  std::string ExecutionReason{};         // "execution_reason", omitempty
  std::string ExecutionGeneration{};     // "execution_generation", omitempty
  std::string ExecutionObservedAt{};     // "execution_observed_at", omitempty (text)
  std::string Reason{};                  // "reason", omitempty
  std::string OperatorAction{};          // "operator_action", omitempty
  Time IssuedAt{};                       // "issued_at"
  Time ExpiresAt{};                      // "expires_at"
  bool operator==(const FabricServiceChannelRemediationCommand&) const = default;
};

void write_json(json::Writer& w, const RendezvousRelayPolicyDecision& r);
Status read_json(const json::Value& v, RendezvousRelayPolicyDecision& r, const json::Scope& at);
void write_json(json::Writer& w, const RendezvousRelayPolicyReport& r);
Status read_json(const json::Value& v, RendezvousRelayPolicyReport& r, const json::Scope& at);
void write_json(json::Writer& w, const FabricServiceChannelRecoveryPolicy& r);
Status read_json(const json::Value& v, FabricServiceChannelRecoveryPolicy& r, const json::Scope& at);
void write_json(json::Writer& w, const RoutePathDecision& r);
Status read_json(const json::Value& v, RoutePathDecision& r, const json::Scope& at);
void write_json(json::Writer& w, const RoutePathDecisionReport& r);
Status read_json(const json::Value& v, RoutePathDecisionReport& r, const json::Scope& at);
void write_json(json::Writer& w, const FabricServiceChannelFeedbackObservation& r);
Status read_json(const json::Value& v, FabricServiceChannelFeedbackObservation& r, const json::Scope& at);
void write_json(json::Writer& w, const FabricServiceChannelFeedbackReport& r);
Status read_json(const json::Value& v, FabricServiceChannelFeedbackReport& r, const json::Scope& at);
void write_json(json::Writer& w, const FabricServiceChannelAdaptivePolicy& r);
Status read_json(const json::Value& v, FabricServiceChannelAdaptivePolicy& r, const json::Scope& at);
void write_json(json::Writer& w, const FabricServiceChannelRemediationCommand& r);
Status read_json(const json::Value& v, FabricServiceChannelRemediationCommand& r, const json::Scope& at);

}  // namespace qim::client

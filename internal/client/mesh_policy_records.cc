/*
 * Binds the members of nine policy and decision records to their JSON keys, one field list per
 * record, then names each record once more to give it a codec. The write_json and read_json pairs
 * declared in the header rest on these lists, so renaming a key here changes the wire format.
 * Reports nest other records: the path and feedback reports both hold a recovery policy besides
 * their own lists. Values are carried as given; nothing here checks ranges or compares a count
 * with the list it accompanies.
 */
#include "internal/client/mesh_policy_records.h"

#include "internal/client/record_fields.h"

namespace qim::client {

// peer_node_id and reason are written even when empty, so the smallest object holds just these two
// keys.
QIM_CLIENT_FIELDS(RendezvousRelayPolicyDecision) {
  f.omitempty("route_id", r.RouteID);
  f("peer_node_id", r.PeerNodeID);
  f.omitempty("withdrawn_lease_id", r.WithdrawnLeaseID);
  f.omitempty("stale_relay_node_id", r.StaleRelayNodeID);
  f.omitempty("selected_relay_id", r.SelectedRelayID);
  f.omitempty("selected_endpoint", r.SelectedEndpoint);
  // A score of 0 drops the key, so someone reading the JSON cannot tell a zero score from one that
  // was never set.
  f.omitempty("score", r.Score);
  f("reason", r.Reason);
  f.omitempty("score_reasons", r.ScoreReasons);
  f.omitempty("reporter_node_id", r.ReporterNodeID);
}

QIM_CLIENT_FIELDS(RendezvousRelayPolicyReport) {
  f("schema_version", r.SchemaVersion);
  f("scoring_mode", r.ScoringMode);
  f("feedback_max_age_seconds", r.FeedbackMaxAgeSeconds);
  f("stale_relay_count", r.StaleRelayCount);
  f("withdrawn_lease_count", r.WithdrawnLeaseCount);
  f("replacement_lease_count", r.ReplacementLeaseCount);
  // The counts above are members of their own, not derived from this list. An empty list drops its
  // key while the counts still go out, even as 0.
  f.omitempty("decisions", r.Decisions);
}

QIM_CLIENT_FIELDS(FabricServiceChannelRecoveryPolicy) {
  f("schema_version", r.SchemaVersion);
  f.omitempty("fingerprint", r.Fingerprint);
  // The limits and switches are written unconditionally, so a 0 or false arrives as an explicit
  // setting rather than as a missing key.
  f("hysteresis_penalty", r.HysteresisPenalty);
  f("promotion_min_samples", r.PromotionMinSamples);
  f("demotion_failure_threshold", r.DemotionFailureThreshold);
  f("demotion_drop_threshold", r.DemotionDropThreshold);
  f("demotion_slow_threshold", r.DemotionSlowThreshold);
  f("demotion_rebuild_enabled", r.DemotionRebuildEnabled);
  f("demotion_fenced_enabled", r.DemotionFencedEnabled);
  f("source", r.Source);
  // An optional string, so the record itself keeps "no user" apart from an empty user ID.
  f.omitempty("updated_by_user_id", r.UpdatedByUserID);
  // omitempty does not drop an unset Time, so this key is still written. The adaptive policy's
  // updated_at is text and does vanish when empty.
  f.omitempty("updated_at", r.UpdatedAt);
  f("control_plane_only", r.ControlPlaneOnly);
  f("production_forwarding", r.ProductionForwarding);
}

QIM_CLIENT_FIELDS(RoutePathDecision) {
  f("decision_id", r.DecisionID);
  f("route_id", r.RouteID);
  f.omitempty("replacement_route_id", r.ReplacementRouteID);
  f.omitempty("rebuild_request_id", r.RebuildRequestID);
  f.omitempty("rebuild_status", r.RebuildStatus);
  f.omitempty("rebuild_reason", r.RebuildReason);
  f.omitempty("rebuild_attempt", r.RebuildAttempt);
  f("cluster_id", r.ClusterID);
  f("local_node_id", r.LocalNodeID);
  f("source_node_id", r.SourceNodeID);
  f("destination_node_id", r.DestinationNodeID);
  // Both hop lists are optional vectors: no value is written as null, which stays distinct from a
  // list with zero hops. Using omitempty here would remove the key instead.
  f("original_hops", r.OriginalHops);
  f("effective_hops", r.EffectiveHops);
  f.omitempty("previous_hop_id", r.PreviousHopID);
  f.omitempty("next_hop_id", r.NextHopID);
  f("local_role", r.LocalRole);
  f.omitempty("selected_relay_id", r.SelectedRelayID);
  f.omitempty("selected_relay_endpoint", r.SelectedRelayEndpoint);
  f.omitempty("stale_relay_node_id", r.StaleRelayNodeID);
  f.omitempty("rendezvous_peer_node_id", r.RendezvousPeerNodeID);
  f.omitempty("rendezvous_lease_id", r.RendezvousLeaseID);
  f.omitempty("rendezvous_lease_reason", r.RendezvousLeaseReason);
  f("decision_source", r.DecisionSource);
  // Text, not a number: fit for equality checks, but comparing by order would put "10" before "9".
  f("generation", r.Generation);
  f.omitempty("path_score", r.PathScore);
  f.omitempty("score_reasons", r.ScoreReasons);
  f("control_plane_only", r.ControlPlaneOnly);
  f("production_forwarding", r.ProductionForwarding);
  f("expires_at", r.ExpiresAt);
}

QIM_CLIENT_FIELDS(RoutePathDecisionReport) {
  f("schema_version", r.SchemaVersion);
  f("decision_mode", r.DecisionMode);
  f("generation", r.Generation);
  // With no policy the key is missing, instead of an object full of zero thresholds that would
  // read as real settings.
  f.omitempty("recovery_policy", r.RecoveryPolicy);
  f("decision_count", r.DecisionCount);
  f("replacement_decision_count", r.ReplacementDecisionCount);
  f("degraded_decision_count", r.DegradedDecisionCount);
  // This count and the four after it vanish at 0, unlike the three above: with 4 decisions and no
  // rebuilds, decision_count is 4 and rebuild_request_count is missing.
  f.omitempty("rebuild_request_count", r.RebuildRequestCount);
  f.omitempty("rebuild_applied_count", r.RebuildAppliedCount);
  f.omitempty("recovery_hysteresis_count", r.RecoveryHysteresisCount);
  f.omitempty("recovery_promoted_count", r.RecoveryPromotedCount);
  f.omitempty("recovery_demoted_count", r.RecoveryDemotedCount);
  f("control_plane_only", r.ControlPlaneOnly);
  f("production_forwarding", r.ProductionForwarding);
  f.omitempty("decisions", r.Decisions);
}

QIM_CLIENT_FIELDS(FabricServiceChannelFeedbackObservation) {
  f.omitempty("id", r.ID);
  f("cluster_id", r.ClusterID);
  f("reporter_node_id", r.ReporterNodeID);
  f("route_id", r.RouteID);
  f("service_class", r.ServiceClass);
  f("feedback_status", r.FeedbackStatus);
  f("score_adjustment", r.ScoreAdjustment);
  // A missing key stands for 0, not for "same as score_adjustment": an adjustment of -20 with an
  // effective value of 0 writes only score_adjustment.
  f.omitempty("effective_score_adjustment", r.EffectiveScoreAdjustment);
  f.omitempty("reasons", r.Reasons);
  f.omitempty("last_error", r.LastError);
  f.omitempty("consecutive_failures", r.ConsecutiveFailures);
  f.omitempty("stall_count", r.StallCount);
  f.omitempty("last_send_duration_ms", r.LastSendDurationMs);
  f.omitempty("recovery_state", r.RecoveryState);
  // Observed and effective values travel side by side, and the stale flags below are carried as
  // set; they are not worked out here by comparing the pairs.
  f.omitempty("observed_policy_fingerprint", r.ObservedPolicyFingerprint);
  f.omitempty("effective_policy_fingerprint", r.EffectivePolicyFingerprint);
  f.omitempty("observed_route_generation", r.ObservedRouteGeneration);
  f.omitempty("effective_route_generation", r.EffectiveRouteGeneration);
  // A false flag is dropped, so these three show up in the JSON only when true.
  f.omitempty("provenance_missing", r.ProvenanceMissing);
  f.omitempty("stale_policy", r.StalePolicy);
  f.omitempty("stale_generation", r.StaleGeneration);
  f.omitempty("stale_reason", r.StaleReason);
  // Kept as raw JSON, so its shape is not tied to a record here.
  f("payload", r.Payload);
  f("observed_at", r.ObservedAt);
  f("expires_at", r.ExpiresAt);
}

QIM_CLIENT_FIELDS(FabricServiceChannelFeedbackReport) {
  f("schema_version", r.SchemaVersion);
  f("generated_at", r.GeneratedAt);
  f("feedback_max_age_seconds", r.FeedbackMaxAgeSeconds);
  f.omitempty("recovery_policy", r.RecoveryPolicy);
  f.omitempty("missing_provenance_count", r.MissingProvenanceCount);
  f.omitempty("stale_policy_count", r.StalePolicyCount);
  f.omitempty("stale_generation_count", r.StaleGenerationCount);
  f("observation_count", r.ObservationCount);
  f("fenced_route_count", r.FencedRouteCount);
  f("degraded_route_count", r.DegradedRouteCount);
  f("healthy_route_count", r.HealthyRouteCount);
  // Omitted at 0 while the fenced, degraded and healthy counts are not, so a missing key here
  // means no recovered routes.
  f.omitempty("recovered_route_count", r.RecoveredRouteCount);
  f.omitempty("recovery_hysteresis_count", r.RecoveryHysteresisCount);
  f.omitempty("recovery_promoted_count", r.RecoveryPromotedCount);
  f.omitempty("recovery_demoted_count", r.RecoveryDemotedCount);
  f.omitempty("observations", r.Observations);
}

QIM_CLIENT_FIELDS(FabricServiceChannelAdaptivePolicy) {
  f("schema_version", r.SchemaVersion);
  f.omitempty("fingerprint", r.Fingerprint);
  f("max_parallel_window", r.MaxParallelWindow);
  f("bulk_pressure_channel_threshold", r.BulkPressureChannelThreshold);
  f("queue_pressure_high_watermark", r.QueuePressureHighWatermark);
  f("queue_pressure_max_in_flight", r.QueuePressureMaxInFlight);
  // An optional map: null says no windows were given, which differs from a map that is present but
  // empty.
  f("class_windows", r.ClassWindows);
  f("source", r.Source);
  f.omitempty("updated_by_user_id", r.UpdatedByUserID);
  f.omitempty("updated_at", r.UpdatedAt);
  f("control_plane_only", r.ControlPlaneOnly);
  f("production_forwarding", r.ProductionForwarding);
}

QIM_CLIENT_FIELDS(FabricServiceChannelRemediationCommand) {
  f("schema_version", r.SchemaVersion);
  f("command_id", r.CommandID);
  f("action", r.Action);
  f("cluster_id", r.ClusterID);
  f("channel_id", r.ChannelID);
  f.omitempty("resource_id", r.ResourceID);
  f("service_class", r.ServiceClass);
  f.omitempty("entry_node_id", r.EntryNodeID);
  f.omitempty("exit_node_id", r.ExitNodeID);
  f.omitempty("primary_route_id", r.PrimaryRouteID);
  f.omitempty("replacement_route_id", r.ReplacementRouteID);
  f.omitempty("replacement_route_status", r.ReplacementRouteStatus);
  f.omitempty("pool_policy_fingerprint", r.PoolPolicyFingerprint);
  f.omitempty("guard_status", r.GuardStatus);
  f.omitempty("guard_reason", r.GuardReason);
  f.omitempty("execution_status", r.ExecutionStatus);
  f.omitempty("execution_reason", r.ExecutionReason);
  f.omitempty("execution_generation", r.ExecutionGeneration);
  // Plain text, so a malformed time here still decodes, whereas a bad issued_at or expires_at
  // fails the whole reply.
  f.omitempty("execution_observed_at", r.ExecutionObservedAt);
  f.omitempty("reason", r.Reason);
  f.omitempty("operator_action", r.OperatorAction);
  f("issued_at", r.IssuedAt);
  f("expires_at", r.ExpiresAt);
}

// A new record needs its field list above, a line here and both declarations in the header, and so
// does a record nested inside a report.
QIM_CLIENT_RECORD_CODEC(RendezvousRelayPolicyDecision)
QIM_CLIENT_RECORD_CODEC(RendezvousRelayPolicyReport)
QIM_CLIENT_RECORD_CODEC(FabricServiceChannelRecoveryPolicy)
QIM_CLIENT_RECORD_CODEC(RoutePathDecision)
QIM_CLIENT_RECORD_CODEC(RoutePathDecisionReport)
QIM_CLIENT_RECORD_CODEC(FabricServiceChannelFeedbackObservation)
QIM_CLIENT_RECORD_CODEC(FabricServiceChannelFeedbackReport)
QIM_CLIENT_RECORD_CODEC(FabricServiceChannelAdaptivePolicy)
QIM_CLIENT_RECORD_CODEC(FabricServiceChannelRemediationCommand)

}  // namespace qim::client

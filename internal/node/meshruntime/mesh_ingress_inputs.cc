/*
 * Converts client records of path decisions, remediation commands, feedback and policy into the
 * types that vpnruntime and the mesh route planner take. Nothing is kept between calls. Commands
 * are appended to the converted path decisions, whose request ids also serve to drop commands
 * already covered. Entries that are blank, expired or ineligible are skipped without an error, so
 * a caller sees only a shorter list.
 */
#include "internal/node/meshruntime/mesh_ingress_inputs.h"

#include <set>

#include "internal/fabric/fabric_route_planner.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

namespace {

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

}  // namespace

vpnruntime::FabricClientRouteSupplier configuredIngressRoutes(
    std::vector<mesh::SyntheticRoute> routes) {
  return vpnruntime::fixedFabricClientRoutes(std::move(routes));
}

// A decision without a rebuild status is left out. Trimming is only for that test: the fields are
// copied as they came, and absent hops become an empty list.
std::vector<vpnruntime::FabricServiceChannelRouteManagerDecision>
routeManagerDecisionsFromPathDecisions(
    const std::optional<client::RoutePathDecisionReport>& report) {
  std::vector<vpnruntime::FabricServiceChannelRouteManagerDecision> out;
  if (!report) return out;
  for (const auto& d : report->Decisions) {
    if (strings::TrimSpace(d.RebuildStatus).empty()) continue;
    out.push_back({.RouteID = d.RouteID,
                   .ReplacementRouteID = d.ReplacementRouteID,
                   .RebuildRequestID = d.RebuildRequestID,
                   .RebuildStatus = d.RebuildStatus,
                   .RebuildReason = d.RebuildReason,
                   .RebuildAttempt = d.RebuildAttempt,
                   .DecisionSource = d.DecisionSource,
                   .Generation = d.Generation,
                   .EffectiveHops = d.EffectiveHops.value_or(std::vector<std::string>{})});
  }
  return out;
}

// Path decisions come first in the result and take precedence: a command is dropped when its id
// matches the rebuild request id of one of them. The id set is filled from the report alone,
// before the commands are walked.
std::vector<vpnruntime::FabricServiceChannelRouteManagerDecision>
routeManagerDecisionsFromControlPlane(
    const std::optional<client::RoutePathDecisionReport>& report,
    const std::vector<client::FabricServiceChannelRemediationCommand>& commands) {
  auto out = routeManagerDecisionsFromPathDecisions(report);
  if (commands.empty()) return out;

  std::set<std::string, std::less<>> requestIDs;
  for (const auto& d : out) {
    if (std::string id = trimmed(d.RebuildRequestID); !id.empty()) requestIDs.insert(id);
  }
  // Read once, so that all commands are judged against the same instant.
  const Time now = Time::now();
  for (const auto& c : commands) {
    std::string action = trimmed(c.Action);
    if (action != "prefer_alternate_route" && action != "rebuild_route") continue;
    std::string_view guard = strings::TrimSpace(c.GuardStatus);
    // A blank guard status counts as allowed; any other value except "allowed" drops the command.
    if (!guard.empty() && guard != "allowed") continue;
    std::string primary = trimmed(c.PrimaryRouteID);
    std::string replacement = trimmed(c.ReplacementRouteID);
    if (primary.empty()) continue;
    // A zero expiry means the command does not expire; one that expires exactly at now is already
    // dropped.
    if (!c.ExpiresAt.is_zero() && !c.ExpiresAt.after(now)) continue;
    std::string commandID = trimmed(c.CommandID);
    if (!commandID.empty() && requestIDs.contains(commandID)) continue;
    const bool prefer = action == "prefer_alternate_route";
    // Preferring an alternate needs a replacement that differs from the primary, while a rebuild
    // does not. With primary and replacement both "r1", prefer_alternate_route is skipped but
    // rebuild_route is still added as "pending_degraded_fallback".
    if (prefer && (replacement.empty() || replacement == primary)) continue;
    // The command id serves as both request id and generation. An empty reason is replaced by one
    // built from the action, such as "service_channel_remediation_rebuild_route".
    out.push_back({.RouteID = primary,
                   .ReplacementRouteID = replacement,
                   .RebuildRequestID = commandID,
                   .RebuildStatus = prefer ? "applied" : "pending_degraded_fallback",
                   .RebuildReason =
                       strings::FirstNonEmpty({c.Reason, "service_channel_remediation_" + action}),
                   .RebuildAttempt = 0,
                   .DecisionSource = "service_channel_remediation_command",
                   .Generation = commandID,
                   .EffectiveHops = {}});
  }
  return out;
}

std::vector<vpnruntime::FabricServiceChannelRouteQualityPreference>
routeQualityPreferencesFromServiceChannelFeedback(
    const std::optional<client::FabricServiceChannelFeedbackReport>& report,
    const Time& observedAt) {
  std::vector<vpnruntime::FabricServiceChannelRouteQualityPreference> out;
  if (!report) return out;
  // Expiry is measured against the caller's observation time; the clock is used only when that
  // time is zero.
  const Time at = observedAt.is_zero() ? Time::now() : observedAt;
  for (const auto& o : report->Observations) {
    // A positive effective adjustment wins, otherwise the plain one is used: 5 and 15 give 5,
    // while 0 and 15 give 15. If neither is positive, the observation is dropped below.
    const std::int64_t score =
        o.EffectiveScoreAdjustment > 0 ? o.EffectiveScoreAdjustment : o.ScoreAdjustment;
    if (strings::TrimSpace(o.RouteID).empty()) continue;
    if (strings::TrimSpace(o.FeedbackStatus) != "healthy") continue;
    if (score <= 0) continue;
    if (!o.ExpiresAt.is_zero() && !o.ExpiresAt.after(at)) continue;
    out.push_back({.RouteID = o.RouteID,
                   .FeedbackStatus = o.FeedbackStatus,
                   .ScoreAdjustment = score,
                   .RawScoreAdjustment = o.ScoreAdjustment,
                   .Reasons = o.Reasons,
                   .LastSendDurationMs = o.LastSendDurationMs,
                   .ObservedAt = o.ObservedAt.utc().format_rfc3339(),
                   .ExpiresAt = o.ExpiresAt.utc().format_rfc3339()});
  }
  return out;
}

// An empty result stands alike for no report, no recovery policy and a blank fingerprint.
std::string serviceChannelRecoveryPolicyFingerprint(
    const std::optional<client::FabricServiceChannelFeedbackReport>& report) {
  if (!report || !report->RecoveryPolicy) return {};
  return trimmed(report->RecoveryPolicy->Fingerprint);
}

// Without a policy the result is a default record; absent class windows become an empty map.
vpnruntime::FabricServiceChannelAdaptivePolicy vpnruntimeAdaptivePolicy(
    const std::optional<client::FabricServiceChannelAdaptivePolicy>& policy) {
  if (!policy) return {};
  return {.SchemaVersion = policy->SchemaVersion,
          .Fingerprint = policy->Fingerprint,
          .MaxParallelWindow = policy->MaxParallelWindow,
          .BulkPressureChannelThreshold = policy->BulkPressureChannelThreshold,
          .QueuePressureHighWatermark = policy->QueuePressureHighWatermark,
          .QueuePressureMaxInFlight = policy->QueuePressureMaxInFlight,
          .ClassWindows = policy->ClassWindows.value_or(std::map<std::string, std::int64_t>{})};
}

std::map<std::string, mesh::FabricRouteSet> productionForwardRouteSetsFromCandidates(
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& candidates,
    const mesh::EndpointCandidateHealthObservations& observations, std::string_view clusterID,
    std::string_view localNodeID) {
  mesh::FabricRoutePlannerConfig cfg;
  cfg.ClusterID = std::string(clusterID);
  cfg.LocalNodeID = std::string(localNodeID);
  cfg.DefaultCapacity = 100;
  cfg.RelayCapacity = 64;
  cfg.ReverseCapacity = 64;
  cfg.Observations = observations;
  // The planner receives the clock reading of this call together with the 30-second observation
  // limit, so the route sets reflect this moment and have to be built again to take in newer
  // observations.
  cfg.Now = Time::now();
  cfg.MaxObservationAge = std::chrono::seconds(30);
  cfg.MaxCapacityPressureAge = std::chrono::nanoseconds(0);
  return mesh::FabricRouteSetsForPeerEndpointCandidates(candidates, cfg);
}

}  // namespace qim::node_agent

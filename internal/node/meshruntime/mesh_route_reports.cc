/*
 * Turns the const mesh state into three heartbeat reports, each a fresh JSON object that starts
 * with the shared head entries and then adds its own. The configuration report joins routes to
 * path decisions by route ID, the feedback report copies the refresh counters and the last
 * attempt, and the decision report walks the control plane's decisions as seen from this node.
 * Counts run over whole collections while detail lists stop at meshRouteReportDetailLimit, so the
 * two can differ. No call depends on an earlier one, as nothing is kept between them.
 */
#include "internal/node/meshruntime/mesh_route_reports.h"

#include "internal/node/authority/mesh_config_load.h"
#include "internal/node/meshruntime/mesh_route_health.h"
#include "internal/node/meshruntime/mesh_runtime_reports.h"
#include "internal/node/meshruntime/mesh_state.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

namespace {

// The view is copied into a string first, so the report never points into the state or a caller's
// buffer.
json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }
json::Any flag(bool b) { return json::Any::of(b); }
json::Any number(std::int64_t n) { return json::Any::of(n); }
// An absent list is written as an empty array, so readers find an array under the key whether or
// not hops were set.
json::Any list(const std::optional<std::vector<std::string>>& items) {
  return json::Any::of(items.value_or(std::vector<std::string>{}));
}
// Converted to UTC before formatting, so reports from nodes in different time zones compare
// directly.
json::Any time(const Time& t) { return text(t.utc().format_rfc3339()); }

// The entries every report of this file starts with.
json::Object reportHead(std::string_view schema, const syntheticMeshState& state,
                        const state::Identity& id, const Time& observedAt) {
  json::Object r;
  r["schema_version"] = text(schema);
  r["cluster_id"] = text(id.ClusterID);
  r["node_id"] = text(id.NodeID);
  r["config_source"] = text(state.Source);
  r["config_version"] = text(state.ConfigVersion);
  r["observed_at"] = time(observedAt);
  // These three flags are constants of the reports and not read from the state; a decision's own
  // flags appear separately in its entry.
  r["control_plane_only"] = flag(true);
  r["production_payload_forwarding"] = flag(false);
  r["service_workload_traffic"] = flag(false);
  return r;
}

// Shared by the configuration and feedback reports so that both carry the same four keys with the
// same values for a given state.
void setRefreshCounters(json::Object& r, const syntheticMeshState& state) {
  r["feedback_refresh_attempt_count"] = number(state.RouteHealthRefreshAttempts);
  r["feedback_refresh_success_count"] = number(state.RouteHealthRefreshSuccesses);
  r["feedback_refresh_failure_count"] = number(state.RouteHealthRefreshFailures);
  r["feedback_refresh_suppressed_count"] = number(state.RouteHealthRefreshSuppressed);
}

// Order matters: hops are compared position by position. The size check comes first and also keeps
// b[i] in range. {" n1", "n2 ", "n3"} equals {"n1", "n2", "n3"}, while one additional hop is
// already a difference.
bool hopsDiffer(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (strings::TrimSpace(a[i]) != strings::TrimSpace(b[i])) return true;
  }
  return false;
}

// Both sides are trimmed, so node "n1" is found in a hop written " n1 ". An absent hop list
// contains no node.
bool containsNode(const std::optional<std::vector<std::string>>& hops, std::string_view node) {
  if (!hops) return false;
  node = strings::TrimSpace(node);
  for (const auto& h : *hops) {
    if (strings::TrimSpace(h) == node) return true;
  }
  return false;
}

// Writes its 27 keys for every decision, whatever is set, so entries have one fixed shape; the
// tests pin that number, and a new key must be added there too.
json::Object decisionEntry(const client::RoutePathDecision& d) {
  json::Object e;
  e["decision_id"] = text(d.DecisionID);
  e["route_id"] = text(d.RouteID);
  e["replacement_route_id"] = text(d.ReplacementRouteID);
  e["rebuild_request_id"] = text(d.RebuildRequestID);
  e["rebuild_status"] = text(d.RebuildStatus);
  e["rebuild_reason"] = text(d.RebuildReason);
  e["rebuild_attempt"] = number(d.RebuildAttempt);
  e["source_node_id"] = text(d.SourceNodeID);
  e["destination_node_id"] = text(d.DestinationNodeID);
  e["original_hops"] = list(d.OriginalHops);
  e["effective_hops"] = list(d.EffectiveHops);
  e["previous_hop_id"] = text(d.PreviousHopID);
  e["next_hop_id"] = text(d.NextHopID);
  e["local_role"] = text(d.LocalRole);
  e["selected_relay_id"] = text(d.SelectedRelayID);
  e["selected_relay_endpoint"] = text(d.SelectedRelayEndpoint);
  e["stale_relay_node_id"] = text(d.StaleRelayNodeID);
  e["rendezvous_peer_node_id"] = text(d.RendezvousPeerNodeID);
  e["rendezvous_lease_id"] = text(d.RendezvousLeaseID);
  e["rendezvous_lease_reason"] = text(d.RendezvousLeaseReason);
  e["decision_source"] = text(d.DecisionSource);
  e["generation"] = text(d.Generation);
  e["path_score"] = number(d.PathScore);
  e["score_reasons"] = json::Any::of(d.ScoreReasons);
  e["control_plane_only"] = flag(d.ControlPlaneOnly);
  e["production_forwarding"] = flag(d.ProductionForwarding);
  // An unset expiry comes out as an empty string, which keeps the key present.
  e["expires_at"] = text(formatOptionalTime(d.ExpiresAt));
  return e;
}

}  // namespace

json::Object meshRouteHealthConfigReport(const syntheticMeshState& state, const state::Identity& id,
                                         const Time& observedAt) {
  json::Object r = reportHead(MeshRouteHealthConfigReportSchemaVersion, state, id, observedAt);
  // A zero time means no refresh has been recorded; the key is then left out instead of showing a
  // meaningless date.
  if (!state.LastConfigRefreshAt.is_zero()) {
    r["last_config_refresh_at"] = time(state.LastConfigRefreshAt);
  }
  r["route_health_config_contract"] =
      text("control_plane_route_path_decisions_to_synthetic_route_health");
  r["route_health_only"] = flag(true);
  r["synthetic_route_health_route_path_runtime"] = flag(true);
  r["production_route_path_forwarding_runtime"] = flag(false);
  r["test_service_route_config_changed"] = flag(false);
  r["config_refresh_interval_ms"] = number(meshConfigRefreshIntervalMs);
  r["feedback_refresh_backoff_ms"] =
      number(std::chrono::milliseconds(meshRouteHealthFeedbackRefreshBackoff).count());

  // Bound by reference, so the state must stay unchanged while the report is built. Without
  // route-health routes the configured ones are listed and counted in their place.
  const auto& routes = state.RouteHealthRoutes.empty() ? state.Routes : state.RouteHealthRoutes;
  // Held in a local for the whole loop because d below points into this map.
  const auto decisions = routePathDecisionsByRoute(state.RoutePathDecisions);
  std::int64_t applied = 0, replacements = 0, drift = 0;
  std::vector<json::Object> entries;
  for (const auto& route : routes) {
    auto found = decisions.find(route.RouteID);
    const client::RoutePathDecision* d = found == decisions.end() ? nullptr : &found->second;
    if (d) {
      ++applied;
      // An exact match on the source; another spelling still counts as applied but not as a
      // replacement.
      if (d->DecisionSource == "stale_relay_replacement") ++replacements;
      // A decision without effective hops is compared as an empty list, so a route that has hops
      // then counts as drift. Routes without a decision are never drift candidates.
      if (hopsDiffer(route.Hops, d->EffectiveHops.value_or(std::vector<std::string>{}))) ++drift;
    }
    // This check follows the counting and skips only the detail entry. With 25 routes the list
    // stops at 20, yet a decision for the last route is still counted. Breaking out here would
    // make the totals wrong.
    if (entries.size() >= meshRouteReportDetailLimit) continue;
    json::Object e;
    e["route_id"] = text(route.RouteID);
    e["source_node_id"] = text(route.SourceNodeID);
    e["destination_node_id"] = text(route.DestinationNodeID);
    e["effective_hops"] = json::Any::of(route.Hops);
    e["route_version"] = text(route.RouteVersion);
    e["policy_version"] = text(route.PolicyVersion);
    e["peer_directory_version"] = text(route.PeerDirectoryVersion);
    e["route_path_decision_applied"] = flag(d != nullptr);
    // The decision keys exist only when a decision was found; route_path_decision_applied above
    // tells a reader which shape to expect.
    if (d) {
      e["route_path_decision_id"] = text(d->DecisionID);
      e["route_path_decision_generation"] = text(d->Generation);
      e["route_path_decision_source"] = text(d->DecisionSource);
      e["selected_relay_id"] = text(d->SelectedRelayID);
      e["stale_relay_node_id"] = text(d->StaleRelayNodeID);
      e["next_hop_id"] = text(d->NextHopID);
      e["original_hops"] = list(d->OriginalHops);
    }
    entries.push_back(std::move(e));
  }
  // Taken from the configured routes even when route-health routes are the ones listed, so the two
  // counts can be compared.
  r["base_route_count"] = number(static_cast<std::int64_t>(state.Routes.size()));
  r["route_health_route_count"] = number(static_cast<std::int64_t>(routes.size()));
  r["route_path_decision_applied_count"] = number(applied);
  r["replacement_route_health_route_count"] = number(replacements);
  r["route_health_decision_drift_candidate_count"] = number(drift);
  setRefreshCounters(r, state);
  r["routes"] = json::Any::of(entries);
  // Exactly 20 routes are not truncated; 21 are.
  r["truncated"] = flag(routes.size() > meshRouteReportDetailLimit);
  return r;
}

json::Object meshRouteHealthFeedbackRefreshReport(const syntheticMeshState& state,
                                                  const state::Identity& id,
                                                  const Time& observedAt) {
  json::Object r =
      reportHead(MeshRouteHealthFeedbackRefreshReportSchemaVersion, state, id, observedAt);
  r["refresh_contract"] = text("route_health_feedback_to_node_scoped_synthetic_config_get");
  r["route_health_only"] = flag(true);
  r["feedback_refresh_backoff_ms"] =
      number(std::chrono::milliseconds(meshRouteHealthFeedbackRefreshBackoff).count());
  // Depends on the configuration source alone: "control_plane" gives true and "scoped_config"
  // gives false, whatever the counters say.
  r["feedback_refresh_supported"] = flag(state.Source == MeshConfigSourceControlPlane);
  setRefreshCounters(r, state);

  // A named local, because last may refer to it until the function returns. It lets the six
  // entries below be written without a null check, as empty strings before the first attempt.
  const meshRouteHealthFeedbackRefreshState empty;
  const auto& last = state.LastRouteHealthRefresh ? *state.LastRouteHealthRefresh : empty;
  r["last_feedback_refresh_status"] = text(last.Status);
  r["last_feedback_refresh_reason"] = text(last.Reason);
  r["last_feedback_refresh_error"] = text(last.Error);
  r["last_feedback_refresh_route_id"] = text(last.RouteID);
  r["last_feedback_refresh_peer_node_id"] = text(last.PeerNodeID);
  r["last_feedback_refresh_selected_relay"] = text(last.SelectedRelayID);
  // Nine more keys follow only once an attempt is recorded, so their absence tells "never
  // attempted" apart from an attempt that left its fields empty.
  if (state.LastRouteHealthRefresh) {
    r["last_feedback_refresh_link_status"] = text(last.LinkStatus);
    r["last_feedback_refresh_failure_reason"] = text(last.FailureReason);
    r["last_feedback_refresh_drift_detected"] = flag(last.DriftDetected);
    r["last_feedback_refresh_attempted_at"] = text(formatOptionalTime(last.AttemptedAt));
    r["last_feedback_refresh_completed_at"] = text(formatOptionalTime(last.CompletedAt));
    r["last_feedback_refresh_previous_config_version"] = text(last.PreviousConfigVersion);
    r["last_feedback_refresh_refreshed_config_version"] = text(last.RefreshedConfigVersion);
    r["last_feedback_refresh_previous_route_health_route_count"] =
        number(last.PreviousRouteHealthRouteCount);
    r["last_feedback_refresh_refreshed_route_health_route_count"] =
        number(last.RefreshedRouteHealthRouteCount);
  }
  return r;
}

json::Object meshRoutePathDecisionReport(const syntheticMeshState& state, const state::Identity& id,
                                         const Time& observedAt) {
  json::Object r = reportHead(MeshRoutePathDecisionReportSchemaVersion, state, id, observedAt);
  r["decision_contract"] = text("control_plane_route_path_decisions");
  r["route_path_forwarding_runtime"] = flag(false);

  std::int64_t localPaths = 0, withdrawnRelays = 0, selectedRelays = 0, nextHops = 0;
  std::vector<json::Object> entries;
  const auto& report = state.RoutePathDecisions;
  // Without a control plane report the nine keys set in this block, "truncated" included, are
  // missing, while the counts after it are still written as zero.
  if (report) {
    for (const auto& d : report->Decisions) {
      // Counts decisions whose effective path passes through this node at any position, the ends
      // included.
      if (containsNode(d.EffectiveHops, id.NodeID)) ++localPaths;
      // Roles are compared exactly, case included: "Selected_relay" raises neither this count nor
      // the next.
      if (d.LocalRole == "withdrawn_relay") ++withdrawnRelays;
      if (d.LocalRole == "selected_relay") ++selectedRelays;
      // A next hop made only of blanks counts as none.
      if (!strings::TrimSpace(d.NextHopID).empty()) ++nextHops;
      // Only the detail entry is limited; the loop goes on so that the counts above cover the
      // decisions past the twentieth.
      if (entries.size() < meshRouteReportDetailLimit) entries.push_back(decisionEntry(d));
    }
    r["control_plane_schema_version"] = text(report->SchemaVersion);
    r["decision_mode"] = text(report->DecisionMode);
    r["generation"] = text(report->Generation);
    r["degraded_decision_count"] = number(report->DegradedDecisionCount);
    r["rebuild_request_count"] = number(report->RebuildRequestCount);
    r["rebuild_applied_count"] = number(report->RebuildAppliedCount);
    r["control_plane_report_only"] = flag(report->ControlPlaneOnly);
    r["control_plane_report_production_forwarding"] = flag(report->ProductionForwarding);
    r["truncated"] = flag(report->Decisions.size() > meshRouteReportDetailLimit);
  }
  // The control plane's own figure is repeated and not recomputed, so it may differ from the
  // number of decisions held: a stated 99 stays 99 with 21 in the list.
  r["decision_count"] = number(report ? report->DecisionCount : 0);
  r["replacement_decision_count"] = number(report ? report->ReplacementDecisionCount : 0);
  r["local_effective_path_count"] = number(localPaths);
  r["withdrawn_local_relay_count"] = number(withdrawnRelays);
  r["selected_local_relay_count"] = number(selectedRelays);
  r["next_hop_available_count"] = number(nextHops);
  r["decisions"] = json::Any::of(entries);
  return r;
}

}  // namespace qim::node_agent

// The route-health probing pass, its link reports and the configuration
// refresh that failing, unreachable or drifting routes trigger.
#include <fmt/format.h>

#include "internal/node/authority/mesh_config_load.h"
#include "internal/node/meshruntime/mesh_route_health.h"
#include "internal/node/meshruntime/mesh_state.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

namespace {

json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }

// Missing hops are written as an empty list, the same as hops that are present but empty.
json::Any list(const std::optional<std::vector<std::string>>& items) {
  return json::Any::of(items.value_or(std::vector<std::string>{}));
}

// Order and length both count: an answer path of n1, n3 against the expected n1, n2, n3 is a drift
// by its size alone. Past the size check both lists can share one index.
bool pathDrifted(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
  if (got.empty()) return false;
  if (got.size() != expected.size()) return true;
  for (size_t i = 0; i < got.size(); ++i) {
    if (strings::TrimSpace(got[i]) != strings::TrimSpace(expected[i])) return true;
  }
  return false;
}

// A text entry of the metadata; "" when missing or not a text.
std::string metadataText(const json::Object& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  // The entry is held as JSON, so it is parsed again to get the plain text without quotes and
  // escapes.
  auto doc = json::Document::parse(it->second.json());
  if (!doc) return {};
  auto s = doc->root().as_string();
  return s ? *s : std::string();
}

// A missing entry reads as false, so metadata without a drift entry never causes a drift trigger.
bool metadataBool(const json::Object& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && it->second == json::Any::of(true);
}

std::int64_t count(const std::vector<mesh::SyntheticRoute>& routes) {
  return static_cast<std::int64_t>(routes.size());
}

}  // namespace

// The whole division makes 11 ms score 99 and 250 ms score 75. At 999 ms the formula gives 100 -
// 99 = 1, which meets the fixed 1 from 1000 ms on without a step.
std::int64_t syntheticQualityScore(std::int64_t latencyMs) {
  if (latencyMs <= 10) return 100;
  if (latencyMs >= 1000) return 1;
  return 100 - latencyMs / 10;
}

std::optional<std::vector<std::string>> routeHealthAckPath(const mesh::SyntheticEnvelope& ack) {
  if (ack.Payload.empty()) return std::nullopt;
  mesh::SyntheticProbeAckPayload payload;
  // A payload that cannot be decoded counts as having no path and not as an error. The probing
  // pass then treats the path as empty, so the link stays reachable and shows no drift.
  if (!json::unmarshal(ack.Payload.bytes, payload)) return std::nullopt;
  return payload.Path;
}

json::Object routeHealthObservationMetadata(const syntheticMeshState& state,
                                            const mesh::SyntheticRoute& route,
                                            const client::RoutePathDecision& decision,
                                            bool decisionApplied,
                                            const std::vector<std::string>& ackPath) {
  const json::Any no = json::Any::of(false), yes = json::Any::of(true);
  json::Object m;
  m["stage"] = text("c17z20");
  m["traffic_forwarding"] = no;
  m["production_forwarding"] = no;
  m["production_payload_forwarding"] = no;
  m["service_workload_traffic"] = no;
  m["observation_type"] = text("synthetic_route_health");
  m["route_id"] = text(route.RouteID);
  m["config_source"] = text(state.Source);
  m["route_health_route_config_contract"] =
      text("control_plane_route_path_decisions_to_synthetic_route_health");
  m["route_health_only"] = yes;
  m["synthetic_route_health_route_path_runtime"] = yes;
  m["production_route_path_forwarding_runtime"] = no;
  m["route_path_decision_applied"] = json::Any::of(decisionApplied);
  m["expected_effective_hops"] = json::Any::of(route.Hops);
  m["observed_ack_path"] = json::Any::of(ackPath);
  // The trigger function reads this entry back by name, so the key must be changed in both places
  // or drift would stop causing a refresh.
  m["route_path_drift_detected"] = json::Any::of(pathDrifted(route.Hops, ackPath));
  m["control_plane_only"] = yes;
  m["route_health_service_payload_forwarding"] = no;
  m["route_health_production_payload_forwarding"] = no;
  // Without an applied decision these keys are left out, so a reader can tell "no decision" from a
  // decision with empty fields.
  if (decisionApplied) {
    m["route_path_decision_id"] = text(decision.DecisionID);
    m["route_path_decision_generation"] = text(decision.Generation);
    m["route_path_decision_source"] = text(decision.DecisionSource);
    m["route_path_decision_next_hop_id"] = text(decision.NextHopID);
    m["route_path_decision_selected_relay_id"] = text(decision.SelectedRelayID);
    m["route_path_decision_stale_relay_node_id"] = text(decision.StaleRelayNodeID);
    m["route_path_decision_rendezvous_peer_node_id"] = text(decision.RendezvousPeerNodeID);
    m["route_path_decision_rendezvous_lease_id"] = text(decision.RendezvousLeaseID);
    m["route_path_decision_rendezvous_lease_reason"] = text(decision.RendezvousLeaseReason);
    m["route_path_decision_effective_hops"] = list(decision.EffectiveHops);
    m["route_path_decision_original_hops"] = list(decision.OriginalHops);
  }
  return m;
}

std::optional<meshRouteHealthFeedbackTrigger> routeHealthFeedbackTriggerFromObservation(
    const mesh::SyntheticRoute& route, const client::RoutePathDecision& decision,
    bool decisionApplied, std::string_view linkStatus, const json::Object& metadata,
    const Time& observedAt) {
  if (strings::TrimSpace(route.RouteID).empty()) return std::nullopt;
  std::string status(strings::TrimSpace(linkStatus));
  // The probing pass adds this entry after the common metadata, and only for a failed probe.
  std::string failure = metadataText(metadata, "failure_reason");
  bool drift = metadataBool(metadata, "route_path_drift_detected");
  std::string reason;
  // The order matters because a failed probe carries both an error text and the status
  // "unreachable": it is reported as a failure. The second branch is reached when the error text
  // is blank, and drift decides only when neither of the others applies.
  if (!strings::TrimSpace(failure).empty()) {
    reason = "synthetic_route_health_failure";
  } else if (!status.empty() && status != "reachable") {
    reason = "synthetic_route_health_unreachable";
  } else if (drift) {
    reason = "synthetic_route_health_drift";
  } else {
    return std::nullopt;
  }
  meshRouteHealthFeedbackTrigger t;
  t.Reason = std::move(reason);
  t.RouteID = route.RouteID;
  t.PeerNodeID = route.DestinationNodeID;
  if (decisionApplied) {
    // With a rendezvous peer in the decision, that node is named in place of the route's
    // destination.
    if (!strings::TrimSpace(decision.RendezvousPeerNodeID).empty()) {
      t.PeerNodeID = decision.RendezvousPeerNodeID;
    }
    t.SelectedRelayID = decision.SelectedRelayID;
  }
  t.LinkStatus = std::move(status);
  t.FailureReason = std::move(failure);
  // Recorded whichever reason was chosen, so a drift is not lost behind a failure.
  t.DriftDetected = drift;
  t.ObservedAt = observedAt.utc();
  return t;
}

Status refreshSyntheticMeshConfigForRouteHealthFeedback(
    const Context& ctx, const config::Config& cfg, const state::Identity& identity,
    const client::Client* api, syntheticMeshState* state,
    const meshRouteHealthFeedbackTrigger& trigger, const Time& observedAt,
    const meshConfigApplyFunc& apply) {
  if (!state || !state->PeerCache || trigger.RouteID.empty()) return ok();
  // One quick re-ask after the first unchanged answer; past that, the
  // usual backoff (a peer down for good is not fetched for every pass).
  const auto backoffAfter = [&](const meshRouteHealthFeedbackRefreshState& last) {
    const bool unchanged =
        last.Status == "succeeded" && last.RefreshedConfigVersion == last.PreviousConfigVersion;
    return std::chrono::nanoseconds(unchanged && state->RouteHealthRefreshUnchangedInARow == 1
                                        ? meshRouteHealthFeedbackUnchangedBackoff
                                        : meshRouteHealthFeedbackRefreshBackoff);
  };
  // The wait runs from the start of the last attempt, and an observation exactly at its end is let
  // through. If an attempt at 10.0 s brings the first unchanged answer, the next may start at 10.9
  // s; if that is unchanged too, the one after waits until 15.9 s. Failed and unsupported attempts
  // wait the full 5 s.
  if (const auto& last = state->LastRouteHealthRefresh;
      last && (last->AttemptedAt + backoffAfter(*last)).after(observedAt)) {
    // A suppressed trigger leaves the last attempt's record as it is, so repeated failures cannot
    // push the next refresh further away.
    ++state->RouteHealthRefreshSuppressed;
    return ok();
  }

  auto attempt = std::make_shared<meshRouteHealthFeedbackRefreshState>();
  attempt->Status = "attempted";
  attempt->Reason = trigger.Reason;
  attempt->AttemptedAt = observedAt;
  attempt->RouteID = trigger.RouteID;
  attempt->PeerNodeID = trigger.PeerNodeID;
  attempt->SelectedRelayID = trigger.SelectedRelayID;
  attempt->LinkStatus = trigger.LinkStatus;
  attempt->FailureReason = trigger.FailureReason;
  attempt->DriftDetected = trigger.DriftDetected;
  // The version and count are taken before the load, because applying the new configuration works
  // on this same state.
  attempt->PreviousConfigVersion = state->ConfigVersion;
  attempt->PreviousRouteHealthRouteCount = count(state->RouteHealthRoutes);
  // Stored before the load starts, so the state shows "attempted" meanwhile. The later writes go
  // through the same shared object and update what the state holds.
  state->LastRouteHealthRefresh = attempt;
  ++state->RouteHealthRefreshAttempts;

  // Counts as a failed refresh but returns ok, so a node that cannot refresh still completes its
  // probing pass without an error. Nothing was loaded, hence the completion time equals the
  // attempt time.
  auto unsupported = [&](std::string_view why) {
    attempt->Status = "unsupported";
    attempt->Error = std::string(why);
    attempt->CompletedAt = attempt->AttemptedAt;
    ++state->RouteHealthRefreshFailures;
    return ok();
  };
  if (!api || state->Source != MeshConfigSourceControlPlane ||
      !cfg.MeshSyntheticConfigPath.empty()) {
    return unsupported("control_plane_synthetic_config_required");
  }
  if (identity.NodeID.empty() || identity.ClusterID.empty()) {
    return unsupported("approved_identity_required");
  }

  auto loaded = loadRefreshedSyntheticMeshConfig(ctx, cfg, identity, api, state->Source,
                                                 [](std::string_view line) { log_line(line); });
  attempt->CompletedAt = Time::now();
  // Returns before the new configuration is applied, so the state keeps the one it has. Resetting
  // the run of unchanged answers gives the next unchanged success its quick re-ask again.
  if (!loaded) {
    attempt->Status = "failed";
    state->RouteHealthRefreshUnchangedInARow = 0;
    attempt->Error = loaded.error().message();
    ++state->RouteHealthRefreshFailures;
    return fail(loaded.error());
  }
  if (apply) {
    apply(ctx, cfg, identity, *state, *loaded,
          mesh::PeerIdentity{.ClusterID = identity.ClusterID, .NodeID = identity.NodeID},
          cfg.MeshRegion, attempt->CompletedAt);
  }
  attempt->Status = "succeeded";
  attempt->RefreshedConfigVersion = loaded->ConfigVersion;
  // Starting from 0, a reload from v1 to v1 gives 1 and allows the short wait, a second one gives
  // 2 and brings back the long wait, and a reload from v1 to v2 returns to 0.
  state->RouteHealthRefreshUnchangedInARow =
      attempt->RefreshedConfigVersion == attempt->PreviousConfigVersion
          ? state->RouteHealthRefreshUnchangedInARow + 1
          : 0;
  // Has to follow the apply call, since it counts the routes in the state and not those in the
  // loaded configuration.
  attempt->RefreshedRouteHealthRouteCount = count(state->RouteHealthRoutes);
  ++state->RouteHealthRefreshSuccesses;
  logf(
      "mesh route-health feedback refresh succeeded: reason={} route_id={} "
      "previous_config_version={} refreshed_config_version={} route_health_routes={}",
      attempt->Reason, attempt->RouteID, attempt->PreviousConfigVersion,
      attempt->RefreshedConfigVersion, attempt->RefreshedRouteHealthRouteCount);
  return ok();
}

Status reportSyntheticRouteHealth(const Context& ctx, const config::Config& cfg,
                                  const client::Client* api, const state::Identity& identity,
                                  syntheticMeshState* state, const meshConfigApplyFunc& apply) {
  if (!state || !state->Runtime || !api) return ok();
  // A copy for the whole pass, so the loop does not depend on the state's own lists.
  const std::vector<mesh::SyntheticRoute> routes =
      state->RouteHealthRoutes.empty() ? state->Routes : state->RouteHealthRoutes;
  const auto decisions = routePathDecisionsByRoute(state->RoutePathDecisions);
  // Stands in for routes without a decision. It lives outside the loop so that the reference below
  // can bind to it without a copy.
  const client::RoutePathDecision none;

  std::optional<meshRouteHealthFeedbackTrigger> trigger;
  for (const auto& route : routes) {
    if (route.SourceNodeID != identity.NodeID) continue;
    auto found = decisions.find(route.RouteID);
    const bool applied = found != decisions.end();
    const client::RoutePathDecision& decision = applied ? found->second : none;

    // Each probe gets its own deadline under the caller's context, so one silent route cannot use
    // up the time of the next, and cancelling the caller's context reaches the probe as well.
    auto [probeCtx, cancel] = with_timeout(ctx, meshRouteHealthProbeTimeout);
    auto result = state->Runtime->SendRouteHealthProbe(probeCtx, route.RouteID, "fabric_control",
                                                       "route-health-" + route.RouteID);
    cancel();

    client::MeshLinkObservationRequest req;
    req.SourceNodeID = identity.NodeID;
    req.TargetNodeID = route.DestinationNodeID;
    json::Object metadata;
    if (!result) {
      // A failed probe has no answer path, and an empty path never counts as drift. Latency and
      // score keep the request's defaults.
      metadata = routeHealthObservationMetadata(*state, route, decision, applied, {});
      // Must be set before the trigger is derived below, which takes its failure reason from this
      // entry.
      metadata["failure_reason"] = text(result.error().message());
      req.LinkStatus = "unreachable";
    } else {
      const auto& obs = result->Observation;
      const auto path = routeHealthAckPath(result->Ack).value_or(std::vector<std::string>{});
      metadata = routeHealthObservationMetadata(*state, route, decision, applied, path);
      metadata["selected_route_id"] = text(result->SelectedRouteID);
      metadata["fallback_used"] = json::Any::of(result->FallbackUsed);
      metadata["route_version"] = text(obs.RouteVersion);
      metadata["policy_version"] = text(obs.PolicyVersion);
      metadata["peer_directory_version"] = text(obs.PeerDirectoryVersion);
      metadata["synthetic_message_type"] = text(result->Ack.MessageType);
      req.LinkStatus = "reachable";
      req.LatencyMs = obs.LastLatencyMs;
      req.QualityScore = syntheticQualityScore(obs.LastLatencyMs);
    }
    req.Metadata = metadata;
    // Uses the caller's context, because the probe's own is already cancelled. On an error the
    // remaining routes are not probed, and a trigger found earlier in the pass is dropped without
    // a refresh.
    if (Status st = api->ReportMeshLink(ctx, identity.ClusterID, req); !st) return st;

    auto t = routeHealthFeedbackTriggerFromObservation(route, decision, applied, req.LinkStatus,
                                                       metadata, Time::now());
    // Only the first trigger is kept, but the loop goes on so that the other routes are still
    // probed and reported.
    if (!trigger && t) trigger = std::move(t);
  }
  if (!trigger) {
    // Every route answered: a later failure starts afresh, with its quick re-ask.
    state->RouteHealthRefreshUnchangedInARow = 0;
    return ok();
  }
  // Runs after the loop, so one pass causes at most one refresh and a new configuration is not
  // applied between two probes. The time is read afresh, so the backoff is measured from the end
  // of the probing.
  return refreshSyntheticMeshConfigForRouteHealthFeedback(ctx, cfg, identity, api, state, *trigger,
                                                          Time::now(), apply);
}

}  // namespace qim::node_agent

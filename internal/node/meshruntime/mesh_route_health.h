// Route health: the routes this node probes, derived from the configured
// routes and the control plane's route path decisions, and the decision that
// applies to each route (mesh_route_health.cc); the probing pass, its link
// reports and the configuration refresh its outcomes trigger
// (mesh_route_health_probe.cc).
//
//   auto routes = routeHealthRoutesFromPathDecisions(loaded.Routes, loaded.RoutePathDecisions);
//   auto byRoute = routePathDecisionsByRoute(loaded.RoutePathDecisions);
//   Status st = reportSyntheticRouteHealth(ctx, cfg, &api, id, state.get(), apply);
//
// Thread-safety: the derivations are pure functions; the pass and the
// refresh run on the main thread, which alone writes the mesh state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/client.h"
#include "internal/client/mesh_policy_records.h"
#include "internal/config/config.h"
#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/synthetic_envelope.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

class syntheticMeshState;
struct loadedSyntheticMeshConfig;

// The configured routes with a route id, in order, then for every
// control-plane-only, non-production decision with a route id and at least
// two non-blank effective hops a route along those hops: it takes over the
// configured route of the same id (its channels, policy and peer-directory
// versions kept, its TTL and hop limits raised to fit the path) or is
// appended with the channels "fabric_control" and "route_control". Later
// decisions for one route id work on the result of earlier ones.
std::vector<mesh::SyntheticRoute> routeHealthRoutesFromPathDecisions(
    const std::vector<mesh::SyntheticRoute>& routes,
    const std::optional<client::RoutePathDecisionReport>& report);

// Each item trimmed, blank ones dropped, order kept.
std::vector<std::string> cleanNodePath(const std::vector<std::string>& items);

// The decision that applies to each route id (exact key; blank ids skipped):
// the first one, unless a later "stale_relay_replacement" replaces a first
// one of another source. No report: an empty map.
std::map<std::string, client::RoutePathDecision> routePathDecisionsByRoute(
    const std::optional<client::RoutePathDecisionReport>& report);

// ---------------------------------------------------------------------------
// Probing and feedback
// ---------------------------------------------------------------------------

// The least time between two feedback refresh attempts.
inline constexpr std::chrono::seconds meshRouteHealthFeedbackRefreshBackoff{5};
// ... after the first one in a row that succeeded but loaded the version
// already held: the control plane may not have caught up yet (a restarted
// peer's new endpoint reaches it with that peer's first heartbeat), so the
// next failing probe asks once more, soon. A little under the one-second
// round of the quickest heartbeat: a round that comes a hair early must not
// lose a whole round. A second unchanged answer in a row (a peer down for
// good) goes back to the 5 s above, until an answer changes, an attempt
// fails or a probing pass finds every route answering.
inline constexpr std::chrono::milliseconds meshRouteHealthFeedbackUnchangedBackoff{900};
// Each probe's deadline.
inline constexpr std::chrono::seconds meshRouteHealthProbeTimeout{5};

// Why a probe outcome asks for a configuration refresh.
struct meshRouteHealthFeedbackTrigger {
  std::string Reason = {};  // "synthetic_route_health_failure", "..._unreachable" or "..._drift"
  std::string RouteID = {};
  std::string PeerNodeID = {};       // the destination, or the decision's rendezvous peer
  std::string SelectedRelayID = {};  // the applied decision's; empty without one
  std::string LinkStatus = {};       // trimmed
  std::string FailureReason = {};    // the probe error's text; empty on success
  bool DriftDetected = false;
  Time ObservedAt = {};  // UTC

  bool operator==(const meshRouteHealthFeedbackTrigger&) const = default;
};

// One feedback refresh attempt, kept as the mesh state's LastRouteHealthRefresh.
struct meshRouteHealthFeedbackRefreshState {
  std::string Status = {};  // "attempted", then "succeeded", "failed" or "unsupported"
  std::string Reason = {};
  std::string Error = {};
  Time AttemptedAt = {};
  Time CompletedAt = {};
  std::string RouteID = {};
  std::string PeerNodeID = {};
  std::string SelectedRelayID = {};
  std::string LinkStatus = {};
  std::string FailureReason = {};
  bool DriftDetected = false;
  std::string PreviousConfigVersion = {};
  std::string RefreshedConfigVersion = {};
  std::int64_t PreviousRouteHealthRouteCount = 0;
  std::int64_t RefreshedRouteHealthRouteCount = 0;

  bool operator==(const meshRouteHealthFeedbackRefreshState&) const = default;
};

// The quality score of a reachable link: 100 up to 10 ms, 1 from 1000 ms,
// else 100 minus a tenth of the latency (whole division). The one score the
// program reports for synthetic links.
std::int64_t syntheticQualityScore(std::int64_t latencyMs);

// The "path" of a probe answer's payload; none when the payload is empty or
// not a probe answer.
std::optional<std::vector<std::string>> routeHealthAckPath(const mesh::SyntheticEnvelope& ack);

// The link report's metadata for one probed route: the fixed route-health
// entries, the expected hops, the answer path (none: []), whether it drifted
// from the hops (compared trimmed; no path never drifts), and the applied
// decision's facts when `decisionApplied`.
json::Object routeHealthObservationMetadata(const syntheticMeshState& state,
                                            const mesh::SyntheticRoute& route,
                                            const client::RoutePathDecision& decision,
                                            bool decisionApplied,
                                            const std::vector<std::string>& ackPath);

// The refresh trigger of one outcome: a failure reason in the metadata, a
// link status other than "" and "reachable", or a detected drift, in that
// order; none otherwise or for a blank route id.
std::optional<meshRouteHealthFeedbackTrigger> routeHealthFeedbackTriggerFromObservation(
    const mesh::SyntheticRoute& route, const client::RoutePathDecision& decision,
    bool decisionApplied, std::string_view linkStatus, const json::Object& metadata,
    const Time& observedAt);

// The re-application of a reloaded configuration (the refresh's), given by
// the caller: (ctx, cfg, identity, state, loaded, local, preferred region,
// observed at).
using meshConfigApplyFunc = std::function<void(
    const Context&, const config::Config&, const state::Identity&, syntheticMeshState&,
    const loadedSyntheticMeshConfig&, const mesh::PeerIdentity&, std::string_view, const Time&)>;

// Reloads and re-applies the configuration for a trigger, at most once per
// backoff (closer triggers are counted as suppressed). Records the attempt
// in the state: "unsupported" ("control_plane_synthetic_config_required"
// unless the configuration came from the control plane with a client and no
// scoped file; "approved_identity_required" without both identity ids),
// "failed" with the load error (returned; the state keeps its
// configuration), or "succeeded" with the new version and route count.
// Nothing happens without a state, its peer cache or a trigger route id.
Status refreshSyntheticMeshConfigForRouteHealthFeedback(
    const Context& ctx, const config::Config& cfg, const state::Identity& identity,
    const client::Client* api, syntheticMeshState* state,
    const meshRouteHealthFeedbackTrigger& trigger, const Time& observedAt,
    const meshConfigApplyFunc& apply);

// One probing pass: each route-health route (or configured route) that
// starts at this node is probed in turn (5 s each) and reported with
// ReportMeshLink as "reachable" (latency and score) or "unreachable" (the
// failure reason); a failed report ends the pass with its error. The first
// trigger of the pass then runs the feedback refresh, whose error is
// returned. Without a state, its runtime or a client: nothing.
Status reportSyntheticRouteHealth(const Context& ctx, const config::Config& cfg,
                                  const client::Client* api, const state::Identity& identity,
                                  syntheticMeshState* state, const meshConfigApplyFunc& apply);

}  // namespace qim::node_agent

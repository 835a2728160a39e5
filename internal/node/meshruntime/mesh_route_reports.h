// The heartbeat's route-health and path-decision reports: how the node
// turned the control plane's route path decisions into route-health routes,
// how its feedback refreshes went, and which path decisions it holds.
//
//   json::Object r = meshRouteHealthConfigReport(state, id, now);
//
// Each returns a fresh map (written with sorted keys) sharing nothing with
// the state; detail lists hold at most 20 entries, "truncated" telling
// whether there were more.
//
// Thread-safety: main thread only (pure readers of the mesh state).
#pragma once

#include <string_view>

#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

class syntheticMeshState;

inline constexpr std::string_view MeshRouteHealthConfigReportSchemaVersion =
    "c17z20.mesh_route_health_config_report.v1";
inline constexpr std::string_view MeshRouteHealthFeedbackRefreshReportSchemaVersion =
    "c17z20.mesh_route_health_feedback_refresh_report.v1";
inline constexpr std::string_view MeshRoutePathDecisionReportSchemaVersion =
    "c17z18.mesh_route_path_decision_report.v1";
inline constexpr size_t meshRouteReportDetailLimit = 20;
// The periodic configuration refresh interval the reports name.
inline constexpr std::int64_t meshConfigRefreshIntervalMs = 20000;

// The route-health routes (or the configured routes when there are none),
// with counts over all of them: decisions applied, stale-relay replacements
// and drift candidates (hops differing from the decision's, compared trimmed).
json::Object meshRouteHealthConfigReport(const syntheticMeshState& state, const state::Identity& id,
                                         const Time& observedAt);

// The four feedback refresh counters and the last attempt; its detail keys
// only after a first attempt.
json::Object meshRouteHealthFeedbackRefreshReport(const syntheticMeshState& state,
                                                  const state::Identity& id,
                                                  const Time& observedAt);

// The control plane's decision report: its own counts, counts over all its
// decisions seen from this node, and the first 20 decisions with every field.
json::Object meshRoutePathDecisionReport(const syntheticMeshState& state, const state::Identity& id,
                                         const Time& observedAt);

}  // namespace qim::node_agent

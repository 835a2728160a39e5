/*
 * Turns two sources into JSON for the heartbeat: a flow scheduler snapshot, and a store of
 * endpoint health observations. The snapshot goes key by key into a fixed set of fields, with
 * words put in for an empty level or action. The store's report copies its map under the mutex,
 * then sorts, cuts and counts that private copy after the lock is released. The reporter id lies
 * outside the mutex: the factory sets it before it hands the store out, and Report only reads it.
 */
#include "cmd/qim-node-agent/heartbeat_vpn_reports.h"

#include <algorithm>

#include "internal/platform/strings.h"

namespace qim::node_agent {

json::Object vpnFabricFlowPressureReport(const FabricFlowSchedulerSnapshot& s) {
  auto of = [](const auto& v) { return json::Any::of(v); };
  // The order of the entries here is free, because the encoded object lists its keys sorted, as
  // the test's expected text shows.
  return json::Object{
      {"schema_version", of(std::string("qim.vpn_fabric_flow_pressure.v1"))},
      {"pressure_level", of(s.PressureLevel.empty() ? std::string("nominal") : s.PressureLevel)},
      {"pressure_score", of(s.PressureScore)},
      {"pressure_reasons", of(s.PressureReasons)},
      {"recommended_action",
       of(s.RecommendedAction.empty() ? std::string("observe") : s.RecommendedAction)},
      {"pressure_history", of(s.PressureHistory)},
      {"backpressure_active", of(s.BackpressureActive)},
      {"bulk_pressure_active", of(s.BulkPressureActive)},
      {"bulk_pressure_channel_count", of(s.BulkPressureChannelCount)},
      {"interactive_or_control_channels", of(s.InteractiveOrControlCount)},
      {"route_recovered_channel_count", of(s.RouteRecoveredChannelCount)},
      {"route_switch_count", of(s.RouteSwitchCount)},
      {"route_recovery_max_ms", of(s.RouteRecoveryMaxMillis)},
      {"route_recovery_avg_ms", of(s.RouteRecoveryAvgMillis)},
      {"route_switch_reason_counts", of(s.RouteSwitchReasonCounts)},
      {"adaptive_backpressure_active", of(s.AdaptiveBackpressureActive)},
      {"adaptive_backpressure_reason", of(s.AdaptiveBackpressureReason)},
      {"quality_window_failure_count", of(s.QualityWindowFailureCount)},
      {"quality_window_slow_count", of(s.QualityWindowSlowCount)},
      {"quality_window_drop_count", of(s.QualityWindowDropCount)},
      {"recommended_parallel_windows", of(s.RecommendedParallelWindows)},
      {"adaptive_policy_fingerprint", of(s.AdaptivePolicyFingerprint)},
  };
}

json::Object vpnFabricEndpointObservationStore::Report(const Time& at, size_t maxEntries) const {
  // The zero time is replaced before the conversion, so either way the report carries UTC.
  const Time now = (at.is_zero() ? Time::now() : at).utc();
  std::vector<mesh::EndpointCandidateHealthObservation> list;
  {
    // The lock covers only the copying; sorting and encoding a long list don't hold up other users
    // of the store.
    std::lock_guard lk(mu);
    list.reserve(observations.size());
    for (const auto& [id, o] : observations) list.push_back(o);
  }
  // Newest first; equal times (and observations without a time, last) by id.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    // When just one of the two has a time, that one goes first.
    if (a.ObservedAt.is_zero() != b.ObservedAt.is_zero()) return b.ObservedAt.is_zero();
    // The operands are swapped on purpose: the later time counts as smaller and so comes first.
    if (a.ObservedAt != b.ObservedAt) return b.ObservedAt < a.ObservedAt;
    return a.EndpointID < b.EndpointID;
  });
  // Taken before the cut, so nothing is lost silently: 40 observations with maxEntries 32 give
  // total 40, reported 32 and dropped 8.
  const size_t total = list.size();
  // The second test keeps resize from growing a short list with blank observations.
  if (maxEntries > 0 && maxEntries < total) list.resize(maxEntries);
  const auto reported = static_cast<std::int64_t>(list.size());
  return json::Object{
      {"schema_version", json::Any::of(std::string("qim.vpn_fabric_endpoint_health_report.v1"))},
      {"reporter_node_id", json::Any::of(reporterNodeID)},
      {"observed_at", json::Any::of(now)},
      {"total", json::Any::of(static_cast<std::int64_t>(total))},
      {"reported", json::Any::of(reported)},
      {"dropped", json::Any::of(static_cast<std::int64_t>(total) - reported)},
      {"observations", json::Any::of(list)},
  };
}

std::shared_ptr<vpnFabricEndpointObservationStore> newVPNFabricEndpointObservationStore(
    std::initializer_list<std::string_view> reporterNodeIDs) {
  auto store = std::make_shared<vpnFabricEndpointObservationStore>();
  // An empty list has no element to dereference. Only the first id counts, even a blank one: {"",
  // "b"} leaves the reporter empty.
  if (reporterNodeIDs.size() > 0) {
    store->reporterNodeID = std::string(strings::TrimSpace(*reporterNodeIDs.begin()));
  }
  return store;
}

}  // namespace qim::node_agent

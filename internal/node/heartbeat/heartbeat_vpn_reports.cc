/*
 * Builds the two VPN health reports of the heartbeat: the flow pressure report, a direct rendering
 * of a scheduler snapshot, and the endpoint health report, drawn from a store of per-endpoint
 * observations. The three Observe calls share one path that locks the store, edits the endpoint's
 * entry, stamps it and prunes. Snapshot and Report prune under the same lock before they copy, so
 * old entries disappear even when nothing new is observed. The observing and reading functions
 * accept a null store, which ignores observations and reads as empty.
 */
#include "internal/node/heartbeat/heartbeat_vpn_reports.h"

#include <algorithm>
#include <set>

#include "internal/platform/strings.h"

namespace qim::node_agent {

// An empty level or action is replaced by "nominal" or "observe", so a default-constructed
// snapshot still gives a complete report. The other values pass through as they are.
json::Object vpnFabricFlowPressureReport(const FabricFlowSchedulerSnapshot& s) {
  auto of = [](const auto& v) { return json::Any::of(v); };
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

namespace {

// Newest first; equal times by endpoint id; observations without a time last.
bool newerObservation(const mesh::EndpointCandidateHealthObservation& a,
                      const mesh::EndpointCandidateHealthObservation& b) {
  // When just one of the two has no time, the dated one sorts first. Without this line a zero time
  // would be compared as if it were a real one.
  if (a.ObservedAt.is_zero() != b.ObservedAt.is_zero()) return b.ObservedAt.is_zero();
  if (a.ObservedAt != b.ObservedAt) return b.ObservedAt < a.ObservedAt;
  // The id decides between equal times, so the order does not depend on how the entries were
  // stored.
  return a.EndpointID < b.EndpointID;
}

}  // namespace

// Takes the lock because observe() and Snapshot() read the clock while holding it. An empty
// function brings back the real time.
void vpnFabricEndpointObservationStore::SetClockForTest(std::function<Time()> now) {
  std::lock_guard lk(mu);
  clock = std::move(now);
}

// Takes no lock itself; the callers here already hold mu, which also guards clock.
Time vpnFabricEndpointObservationStore::now() const { return (clock ? clock() : Time::now()).utc(); }

// The caller must hold mu. Entries go by age first and by count second, so expired ones do not use
// up places under the cap.
void vpnFabricEndpointObservationStore::pruneLocked(const Time& now, std::chrono::nanoseconds maxAge,
                                                    size_t maxEntries) {
  if (observations.empty()) return;
  if (!now.is_zero() && maxAge > std::chrono::nanoseconds::zero()) {
    const std::int64_t limit = now.unix_nanos() - maxAge.count();
    std::erase_if(observations, [&](const auto& kv) {
      // Strictly older than the limit: an entry exactly maxAge old stays. Entries without a time
      // are exempt here and go first when the cap applies.
      return !kv.second.ObservedAt.is_zero() && kv.second.ObservedAt.unix_nanos() < limit;
    });
  }
  // A cap of 0 means no cap. With 5 entries and a cap of 3, the 3 newest are kept and 2 are
  // erased.
  if (maxEntries == 0 || observations.size() <= maxEntries) return;
  std::vector<const mesh::EndpointCandidateHealthObservation*> order;
  order.reserve(observations.size());
  for (const auto& [id, o] : observations) order.push_back(&o);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return newerObservation(*a, *b); });
  // Holds copies of the ids, since the pointers in order would dangle once erasing starts.
  // Matching them against the map keys relies on observe() storing each entry under its own
  // EndpointID.
  std::set<std::string, std::less<>> keep;
  for (size_t i = 0; i < maxEntries; ++i) keep.insert(order[i]->EndpointID);
  std::erase_if(observations, [&](const auto& kv) { return !keep.contains(kv.first); });
}

// A null store or a blank id is ignored. Trimming serves only that test; the id is stored as
// given. The edit runs with mu held, so it must not call back into the store.
template <class Edit>
void vpnFabricEndpointObservationStore::observe(vpnFabricEndpointObservationStore* s,
                                                std::string_view endpointID, Edit edit) {
  if (!s || strings::TrimSpace(endpointID).empty()) return;
  std::lock_guard lk(s->mu);
  auto it = s->observations.find(endpointID);
  if (it == s->observations.end()) it = s->observations.emplace(std::string(endpointID), mesh::EndpointCandidateHealthObservation{}).first;
  mesh::EndpointCandidateHealthObservation& o = it->second;
  o.EndpointID = std::string(endpointID);
  o.Source = std::string(kSource);
  o.ReporterNodeID = s->reporterNodeID;
  edit(o);
  const Time t = s->now();
  o.ObservedAt = t;
  // Pruning may erase map entries, so o must not be used after this call.
  s->pruneLocked(t, kMaxAge, kMaxEntries);
}

void vpnFabricEndpointObservationStore::ObserveSuccess(vpnFabricEndpointObservationStore* s,
                                                       std::string_view endpointID,
                                                       std::chrono::nanoseconds latency) {
  observe(s, endpointID, [&](mesh::EndpointCandidateHealthObservation& o) {
    ++o.SuccessCount;
    // The cast drops fractions, so 1.9 ms is stored as 1.
    o.LastLatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
    o.ReliabilityScore = 100;
    o.LastFailureReason.clear();
  });
}

void vpnFabricEndpointObservationStore::ObserveFailure(vpnFabricEndpointObservationStore* s,
                                                       std::string_view endpointID,
                                                       std::string_view reason) {
  observe(s, endpointID, [&](mesh::EndpointCandidateHealthObservation& o) {
    // The last latency and the success count stay, so the entry still shows how the endpoint did
    // before it failed.
    ++o.FailureCount;
    o.LastFailureReason = std::string(strings::TrimSpace(reason));
    o.ReliabilityScore = 35;
  });
}

void vpnFabricEndpointObservationStore::ObserveCapacity(vpnFabricEndpointObservationStore* s,
                                                        std::string_view endpointID) {
  observe(s, endpointID, [](mesh::EndpointCandidateHealthObservation& o) {
    o.LastFailureReason = "capacity_limited";
    // Being full is not a failure, so no counter moves. Only an endpoint without a positive score
    // gets 90; an earlier 35 or 100 stands.
    if (o.ReliabilityScore <= 0) o.ReliabilityScore = 90;
  });
}

mesh::EndpointCandidateHealthObservations vpnFabricEndpointObservationStore::Snapshot(
    vpnFabricEndpointObservationStore* s) {
  if (!s) return {};
  std::lock_guard lk(s->mu);
  s->pruneLocked(s->now(), kMaxAge, kMaxEntries);
  // The copy is made before the lock is released, so the caller can read it freely.
  return s->observations;
}

json::Object vpnFabricEndpointObservationStore::Report(vpnFabricEndpointObservationStore* s,
                                                       const Time& at, size_t maxEntries) {
  // Uses the caller's time and not the store's clock, so pruning and observed_at agree with the
  // rest of the heartbeat.
  const Time now = (at.is_zero() ? Time::now() : at).utc();
  std::vector<mesh::EndpointCandidateHealthObservation> list;
  if (s) {
    std::lock_guard lk(s->mu);
    s->pruneLocked(now, kMaxAge, kMaxEntries);
    list.reserve(s->observations.size());
    for (const auto& [id, o] : s->observations) list.push_back(o);
  }
  // Sorting works on the copy, outside the lock, and must come before the cut so that the oldest
  // entries are the ones dropped.
  std::stable_sort(list.begin(), list.end(), newerObservation);
  const size_t total = list.size();
  // A limit of 0 reports everything. With 5 entries and a limit of 3, total is 5, reported 3 and
  // dropped 2.
  if (maxEntries > 0 && maxEntries < total) list.resize(maxEntries);
  const auto reported = static_cast<std::int64_t>(list.size());
  return json::Object{
      {"schema_version", json::Any::of(std::string("qim.vpn_fabric_endpoint_health_report.v1"))},
      {"reporter_node_id", json::Any::of(s ? s->reporterNodeID : std::string())},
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
  // Only the first id is used, with surrounding spaces trimmed; further ones are ignored.
  if (reporterNodeIDs.size() > 0) {
    store->reporterNodeID = std::string(strings::TrimSpace(*reporterNodeIDs.begin()));
  }
  return store;
}

}  // namespace qim::node_agent

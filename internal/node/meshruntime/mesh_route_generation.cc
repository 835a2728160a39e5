/*
 * Compares each route path report with the active records left by the previous application and
 * turns the difference into counters and a bounded withdrawal history. Apply builds a complete new
 * active map beside the old one, derives withdrawals from keys that disappeared and from stale
 * relay replacements, and only then puts the new map in place. The key helpers join trimmed ids
 * with NUL and return an empty string for "no key", which their callers check or avoid. The report
 * functions only read the tracker, so their counts describe the latest Apply.
 */
#include "internal/node/meshruntime/mesh_route_generation.h"

#include <algorithm>
#include <set>

#include "internal/node/meshruntime/mesh_runtime_reports.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

namespace {

constexpr char kNUL = '\0';

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// An absent hop list becomes an empty one, so a decision that switches between absent and empty
// hops still compares as the same.
std::vector<std::string> hopsOf(const std::optional<std::vector<std::string>>& hops) {
  return hops ? *hops : std::vector<std::string>{};
}

// The separator keeps element boundaries visible: {"ab", "c"} and {"a", "bc"} give different
// strings, which plain concatenation would not.
std::string joinNUL(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(kNUL);
    out += items[i];
  }
  return out;
}

json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }

}  // namespace

meshRouteGenerationDecisionState routeGenerationDecisionState(const client::RoutePathDecision& d,
                                                              const Time& observedAt) {
  meshRouteGenerationDecisionState s;
  s.DecisionID = d.DecisionID;
  s.RouteID = d.RouteID;
  s.Generation = d.Generation;
  s.DecisionSource = d.DecisionSource;
  s.LocalRole = d.LocalRole;
  s.PreviousHopID = d.PreviousHopID;
  s.NextHopID = d.NextHopID;
  s.SelectedRelayID = d.SelectedRelayID;
  s.StaleRelayNodeID = d.StaleRelayNodeID;
  s.RendezvousLeaseID = d.RendezvousLeaseID;
  s.EffectiveHops = hopsOf(d.EffectiveHops);
  s.OriginalHops = hopsOf(d.OriginalHops);
  s.PathScore = d.PathScore;
  s.Status = "active";
  s.ApplyStatus = "applied";
  s.WithdrawStatus = "not_withdrawn";
  s.AppliedAt = observedAt;
  s.ControlPlaneOnly = d.ControlPlaneOnly;
  s.ProductionForwarding = d.ProductionForwarding;
  return s;
}

// Describes the path being given up, not the new one: the stale relay becomes the next hop and the
// original hops become the effective ones. The generation is that of the decision that replaced
// it, and AppliedAt stays zero because this record was never active.
meshRouteGenerationDecisionState routeGenerationReplacementWithdrawnDecisionState(
    const client::RoutePathDecision& d, const Time& observedAt) {
  meshRouteGenerationDecisionState s;
  // Built from route and relay, so it differs from the id of the replacing decision: route "r1"
  // and relay "x" give "r1-path-withdrawn-stale-relay-x".
  s.DecisionID = trimmed(d.RouteID) + "-path-withdrawn-stale-relay-" + trimmed(d.StaleRelayNodeID);
  s.RouteID = d.RouteID;
  s.Generation = d.Generation;
  s.DecisionSource = "stale_relay_withdrawn";
  s.LocalRole = d.LocalRole;
  s.PreviousHopID = d.PreviousHopID;
  s.NextHopID = d.StaleRelayNodeID;
  s.SelectedRelayID = d.SelectedRelayID;
  s.StaleRelayNodeID = d.StaleRelayNodeID;
  s.RendezvousLeaseID = d.RendezvousLeaseID;
  s.OriginalHops = hopsOf(d.OriginalHops);
  // Without original hops, the replacing decision's own hops are the only path available to
  // record.
  s.EffectiveHops = s.OriginalHops.empty() ? hopsOf(d.EffectiveHops) : s.OriginalHops;
  s.PathScore = d.PathScore;
  s.Status = "withdrawn";
  s.ApplyStatus = "not_active";
  s.WithdrawStatus = "withdrawn_by_replacement";
  s.WithdrawnAt = observedAt;
  s.ControlPlaneOnly = d.ControlPlaneOnly;
  s.ProductionForwarding = d.ProductionForwarding;
  return s;
}

// A decision id "d1" is the key by itself. With a blank decision id, route "r1" on node "b" gives
// "r1", NUL, "b"; a blank node id still yields a key, since only the route id is required.
std::string routeGenerationDecisionKey(const client::RoutePathDecision& d) {
  if (std::string id = trimmed(d.DecisionID); !id.empty()) return id;
  std::string route = trimmed(d.RouteID);
  if (route.empty()) return {};
  route.push_back(kNUL);
  route += strings::TrimSpace(d.LocalNodeID);
  return route;
}

std::string routeGenerationRouteRelayKey(std::string_view routeID, std::string_view relayNodeID) {
  std::string route = trimmed(routeID);
  std::string relay = trimmed(relayNodeID);
  if (route.empty() || relay.empty()) return {};
  route.push_back(kNUL);
  route += relay;
  return route;
}

// An ordinary withdrawal often names no stale relay; its next hop then stands for the relay, so a
// later replacement of the same route and hop finds this key and adds no second record.
std::string routeGenerationWithdrawnRelayKey(const meshRouteGenerationDecisionState& s) {
  std::string_view relay = strings::TrimSpace(s.StaleRelayNodeID);
  if (relay.empty()) relay = strings::TrimSpace(s.NextHopID);
  return routeGenerationRouteRelayKey(s.RouteID, relay);
}

// Fields left out of this comparison, such as PathScore, LocalRole and RendezvousLeaseID, can
// change without the decision counting as newly applied. Ids are compared untrimmed, unlike in the
// keys.
bool routeGenerationDecisionSame(const meshRouteGenerationDecisionState& previous,
                                 const client::RoutePathDecision& d) {
  return previous.Generation == d.Generation && previous.RouteID == d.RouteID &&
         previous.DecisionSource == d.DecisionSource && previous.NextHopID == d.NextHopID &&
         previous.SelectedRelayID == d.SelectedRelayID &&
         joinNUL(previous.EffectiveHops) == joinNUL(hopsOf(d.EffectiveHops));
}

void meshRouteGenerationTracker::Apply(const client::RoutePathDecisionReport* report,
                                       const Time& observedAt) {
  const Time at = observedAt.is_zero() ? Time::now() : observedAt.utc();
  // Must precede the next assignment, which overwrites the generation being remembered.
  PreviousGeneration = Generation;
  Generation = report ? trimmed(report->Generation) : std::string();
  LastAppliedAt = at;
  // The Last counters restart with each application, while the Total counters keep growing over
  // the tracker's life.
  LastAppliedCount = 0;
  LastWithdrawnCount = 0;
  LastUnchangedCount = 0;

  // Route and relay pairs that already have a withdrawal record. Seeding it from the kept history
  // stops a replacement from being recorded again for as long as its earlier record remains among
  // the kept ones.
  std::set<std::string> relayKeys;
  for (const auto& w : Withdrawn) {
    if (std::string k = routeGenerationWithdrawnRelayKey(w); !k.empty()) relayKeys.insert(k);
  }

  std::map<std::string, meshRouteGenerationDecisionState> next;
  std::set<std::string> seen;
  std::vector<const client::RoutePathDecision*> replacements;
  if (report) {
    for (const auto& d : report->Decisions) {
      auto record = routeGenerationDecisionState(d, at);
      std::string key = routeGenerationDecisionKey(d);
      if (key.empty()) continue;
      // Copies the key before it is moved into the new map below; the withdrawal pass relies on
      // this set to tell which old records are still reported.
      seen.insert(key);
      auto found = Active.find(key);
      // The lookup goes to the previous application's map, not the one being built, so the order
      // of decisions within a report does not affect this result.
      if (found != Active.end() && routeGenerationDecisionSame(found->second, d)) {
        // Only the status and the first application time carry over. The rest comes from the new
        // decision, so a changed PathScore reaches the active record even though it counts as
        // unchanged.
        record.ApplyStatus = "unchanged";
        record.AppliedAt = found->second.AppliedAt;
        ++LastUnchangedCount;
      } else {
        ++LastAppliedCount;
        ++TotalAppliedCount;
        // Only newly applied decisions get here, so repeating the same report creates no further
        // replacement records. The stored pointers refer into the caller's report and are used
        // only within this call.
        if (d.DecisionSource == "stale_relay_replacement" &&
            !strings::TrimSpace(d.StaleRelayNodeID).empty()) {
          replacements.push_back(&d);
        }
      }
      // If a key occurs twice in one report, the later record takes the place of the earlier one.
      next.insert_or_assign(std::move(key), std::move(record));
    }
  }

  std::vector<meshRouteGenerationDecisionState> fresh;  // in the order they go to the front
  // Runs before the replacements so that its relay keys are known to them. If an active decision
  // for "r1" through "x" disappears while a replacement names "x" as stale for "r1", one record
  // results, not two.
  for (const auto& [key, record] : Active) {
    if (seen.contains(key)) continue;
    // Works on a copy, which keeps AppliedAt, so the record shows both when the decision took
    // effect and when it ended.
    auto w = record;
    w.Status = "withdrawn";
    w.ApplyStatus = "not_active";
    w.WithdrawStatus = "withdrawn";
    w.WithdrawnAt = at;
    if (std::string k = routeGenerationWithdrawnRelayKey(w); !k.empty()) relayKeys.insert(k);
    fresh.push_back(std::move(w));
    ++LastWithdrawnCount;
    ++TotalWithdrawnCount;
  }
  for (const auto* d : replacements) {
    std::string k = routeGenerationRouteRelayKey(d->RouteID, d->StaleRelayNodeID);
    if (relayKeys.contains(k)) continue;
    // Also catches two replacements of the same route and relay within one report.
    relayKeys.insert(k);
    fresh.push_back(routeGenerationReplacementWithdrawnDecisionState(*d, at));
    ++LastWithdrawnCount;
    ++TotalWithdrawnCount;
  }
  // Each record went to the front in turn: the last one made is the newest.
  std::reverse(fresh.begin(), fresh.end());
  // With w1 and w2 withdrawn and then r1 made by a replacement, the list now starts r1, w2, w1,
  // followed by the older records.
  Withdrawn.insert(Withdrawn.begin(), std::make_move_iterator(fresh.begin()),
                   std::make_move_iterator(fresh.end()));
  // Drops the oldest records from the end: 19 kept plus 3 fresh make 22, so 2 go. The withdrawal
  // counters still include every record made.
  if (Withdrawn.size() > meshRouteGenerationWithdrawnLimit) {
    Withdrawn.resize(meshRouteGenerationWithdrawnLimit);
  }

  // A new generation counts as a change even if all decisions stayed the same. A first application
  // with no decisions and an empty generation leaves the time at zero.
  if (LastAppliedCount > 0 || LastWithdrawnCount > 0 || Generation != PreviousGeneration) {
    LastChangedAt = at;
  }
  // Has to come last, since both the comparison and the withdrawal pass read the old map.
  Active = std::move(next);
}

std::vector<meshRouteGenerationDecisionState> meshRouteGenerationTracker::activeList() const {
  std::vector<meshRouteGenerationDecisionState> out;
  out.reserve(Active.size());
  for (const auto& [key, record] : Active) out.push_back(record);
  // The map is ordered by decision key, which usually starts with the decision id, so grouping by
  // route needs this separate sort.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.RouteID != b.RouteID) return a.RouteID < b.RouteID;
    return a.DecisionID < b.DecisionID;
  });
  return out;
}

// Since the new tracker has no active records, each decision with a key counts as applied and none
// as unchanged.
std::unique_ptr<meshRouteGenerationTracker> newMeshRouteGenerationTracker(
    const client::RoutePathDecisionReport* report, const Time& observedAt) {
  auto tracker = std::make_unique<meshRouteGenerationTracker>();
  tracker->Apply(report, observedAt);
  return tracker;
}

std::vector<json::Object> routeGenerationDecisionDetails(
    const std::vector<meshRouteGenerationDecisionState>& states, size_t limit) {
  std::vector<json::Object> out;
  // Takes entries from the front, so the caller's order decides which ones are listed: the newest
  // for withdrawals, the lowest route ids for active decisions.
  for (size_t i = 0; i < states.size() && i < limit; ++i) {
    const auto& s = states[i];
    json::Object e;
    e["decision_id"] = text(s.DecisionID);
    e["route_id"] = text(s.RouteID);
    e["generation"] = text(s.Generation);
    e["decision_source"] = text(s.DecisionSource);
    e["local_role"] = text(s.LocalRole);
    e["previous_hop_id"] = text(s.PreviousHopID);
    e["next_hop_id"] = text(s.NextHopID);
    e["selected_relay_id"] = text(s.SelectedRelayID);
    e["stale_relay_node_id"] = text(s.StaleRelayNodeID);
    e["rendezvous_lease_id"] = text(s.RendezvousLeaseID);
    e["effective_hops"] = json::Any::of(s.EffectiveHops);
    e["original_hops"] = json::Any::of(s.OriginalHops);
    e["path_score"] = json::Any::of(s.PathScore);
    e["status"] = text(s.Status);
    e["apply_status"] = text(s.ApplyStatus);
    e["withdraw_status"] = text(s.WithdrawStatus);
    e["applied_at"] = text(formatOptionalTime(s.AppliedAt));
    e["withdrawn_at"] = text(formatOptionalTime(s.WithdrawnAt));
    e["control_plane_only"] = json::Any::of(s.ControlPlaneOnly);
    e["production_forwarding"] = json::Any::of(s.ProductionForwarding);
    out.push_back(std::move(e));
  }
  return out;
}

json::Object meshRouteGenerationReport(const meshRouteGenerationTracker* tracker,
                                       std::string_view configSource,
                                       std::string_view configVersion, const state::Identity& id,
                                       const Time& observedAt) {
  json::Object r;
  r["schema_version"] = text(MeshRouteGenerationReportSchemaVersion);
  r["cluster_id"] = text(id.ClusterID);
  r["node_id"] = text(id.NodeID);
  r["tracker_contract"] = text("node_side_route_generation_apply_withdraw");
  // These flags are constants of the report and do not follow the flags of the individual
  // decisions, which appear in the detail entries.
  r["control_plane_only"] = json::Any::of(true);
  r["production_payload_forwarding"] = json::Any::of(false);
  r["service_workload_traffic"] = json::Any::of(false);
  r["route_path_forwarding_runtime"] = json::Any::of(false);
  r["observed_at"] = text(observedAt.utc().format_rfc3339());
  // Defaults let a report without a tracker carry the same counts and lists as empty values. The
  // last_applied_at, last_changed_at and truncated entries are added only when a tracker exists.
  r["config_source"] = text("");
  r["config_version"] = text("");
  r["generation"] = text("");
  r["previous_generation"] = text("");
  r["active_decision_count"] = json::Any::of(0);
  r["applied_decision_count"] = json::Any::of(0);
  r["unchanged_decision_count"] = json::Any::of(0);
  r["withdrawn_decision_count"] = json::Any::of(0);
  r["total_applied_decision_count"] = json::Any::of(0);
  r["total_withdrawn_decision_count"] = json::Any::of(0);
  r["generation_changed"] = json::Any::of(false);
  r["active_decisions"] = json::Any::of(std::vector<json::Object>{});
  r["withdrawn_decisions"] = json::Any::of(std::vector<json::Object>{});
  if (!tracker) return r;

  r["config_source"] = text(configSource);
  r["config_version"] = text(configVersion);
  r["generation"] = text(tracker->Generation);
  r["previous_generation"] = text(tracker->PreviousGeneration);
  r["last_applied_at"] = text(formatOptionalTime(tracker->LastAppliedAt));
  r["last_changed_at"] = text(formatOptionalTime(tracker->LastChangedAt));
  // The full count, which may exceed the number of entries listed below.
  r["active_decision_count"] = json::Any::of(tracker->Active.size());
  r["applied_decision_count"] = json::Any::of(tracker->LastAppliedCount);
  r["unchanged_decision_count"] = json::Any::of(tracker->LastUnchangedCount);
  r["withdrawn_decision_count"] = json::Any::of(tracker->LastWithdrawnCount);
  r["total_applied_decision_count"] = json::Any::of(tracker->TotalAppliedCount);
  r["total_withdrawn_decision_count"] = json::Any::of(tracker->TotalWithdrawnCount);
  r["generation_changed"] = json::Any::of(tracker->PreviousGeneration != tracker->Generation);
  r["active_decisions"] = json::Any::of(
      routeGenerationDecisionDetails(tracker->activeList(), meshRouteGenerationDetailLimit));
  r["withdrawn_decisions"] = json::Any::of(
      routeGenerationDecisionDetails(tracker->Withdrawn, meshRouteGenerationDetailLimit));
  // With 21 active decisions, 20 are listed and this is true. The withdrawal list needs no such
  // check, because Apply caps it at the same number, 20.
  r["truncated"] = json::Any::of(tracker->Active.size() > meshRouteGenerationDetailLimit);
  return r;
}

}  // namespace qim::node_agent

// The route generation tracker: which of the control plane's route path
// decisions are active on this node, which were newly applied, changed or
// left unchanged by the last configuration, and which were withdrawn
// (dropped from the report, or their stale relay replaced). Bookkeeping only:
// it changes no route, forwarding state or connection.
//
//   auto tracker = newMeshRouteGenerationTracker(&report, Time::now());
//   tracker->Apply(&nextReport, Time::now());   // on every re-application
//   json::Object r = meshRouteGenerationReport(tracker.get(), source, version, id, now);
//
// Thread-safety: none; the tracker lives in the mesh state and is used only on
// the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/mesh_policy_records.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

inline constexpr std::string_view MeshRouteGenerationReportSchemaVersion =
    "c17z18.mesh_route_generation_report.v1";
// Withdrawal records kept, newest first; also the detail entries a report lists.
inline constexpr size_t meshRouteGenerationWithdrawnLimit = 20;
inline constexpr size_t meshRouteGenerationDetailLimit = 20;

// One decision as the tracker records it, active or withdrawn.
struct meshRouteGenerationDecisionState {
  std::string DecisionID = {};
  std::string RouteID = {};
  std::string Generation = {};
  std::string DecisionSource = {};
  std::string LocalRole = {};
  std::string PreviousHopID = {};
  std::string NextHopID = {};
  std::string SelectedRelayID = {};
  std::string StaleRelayNodeID = {};
  std::string RendezvousLeaseID = {};
  std::vector<std::string> EffectiveHops = {};
  std::vector<std::string> OriginalHops = {};
  std::int64_t PathScore = 0;
  std::string Status = {};          // "active" or "withdrawn"
  std::string ApplyStatus = {};     // "applied", "unchanged" or "not_active"
  std::string WithdrawStatus = {};  // "not_withdrawn", "withdrawn" or "withdrawn_by_replacement"
  Time AppliedAt = {};
  Time WithdrawnAt = {};
  bool ControlPlaneOnly = false;
  bool ProductionForwarding = false;

  bool operator==(const meshRouteGenerationDecisionState&) const = default;
};

class meshRouteGenerationTracker {
 public:
  std::string Generation = {};          // trimmed generation of the last report applied
  std::string PreviousGeneration = {};  // Generation before the last application
  Time LastAppliedAt = {};
  Time LastChangedAt = {};  // last application that changed something; zero until then
  std::int64_t LastAppliedCount = 0;
  std::int64_t LastWithdrawnCount = 0;
  std::int64_t LastUnchangedCount = 0;
  std::int64_t TotalAppliedCount = 0;
  std::int64_t TotalWithdrawnCount = 0;
  std::map<std::string, meshRouteGenerationDecisionState> Active = {};  // by decision key
  std::vector<meshRouteGenerationDecisionState> Withdrawn = {};         // newest first, at most 20

  // One application of `report` at `observedAt` (zero: now), in UTC. An
  // absent report counts as one with an empty generation and no decisions,
  // so it withdraws every active decision. Decisions without a key are
  // ignored; a decision equal to its active record stays "unchanged" with its
  // first AppliedAt; active records no longer reported are withdrawn; an
  // applied "stale_relay_replacement" adds one withdrawal record for its
  // route and stale relay unless one is already kept.
  void Apply(const client::RoutePathDecisionReport* report, const Time& observedAt);

  // Every active record, sorted by RouteID, then DecisionID (byte order).
  std::vector<meshRouteGenerationDecisionState> activeList() const;
};

// An empty tracker after Apply(report, observedAt).
std::unique_ptr<meshRouteGenerationTracker> newMeshRouteGenerationTracker(
    const client::RoutePathDecisionReport* report, const Time& observedAt);

// The active record of a decision applied at `observedAt`.
meshRouteGenerationDecisionState routeGenerationDecisionState(const client::RoutePathDecision& d,
                                                              const Time& observedAt);
// The withdrawal record a stale-relay replacement makes for the path that
// used the stale relay.
meshRouteGenerationDecisionState routeGenerationReplacementWithdrawnDecisionState(
    const client::RoutePathDecision& d, const Time& observedAt);

// The trimmed decision id; else the trimmed route id, NUL, the trimmed local
// node id; "" (no key) when both ids are blank.
std::string routeGenerationDecisionKey(const client::RoutePathDecision& d);
// Both trimmed and joined by NUL; "" when either is blank.
std::string routeGenerationRouteRelayKey(std::string_view routeID, std::string_view relayNodeID);
// The route-relay key of a withdrawal record: its stale relay, or its next
// hop when the stale relay is blank.
std::string routeGenerationWithdrawnRelayKey(const meshRouteGenerationDecisionState& s);
// Same generation, route id, decision source, next hop, selected relay and
// effective hops, exactly as stored.
bool routeGenerationDecisionSame(const meshRouteGenerationDecisionState& previous,
                                 const client::RoutePathDecision& d);

// The first `limit` records as report entries.
std::vector<json::Object> routeGenerationDecisionDetails(
    const std::vector<meshRouteGenerationDecisionState>& states, size_t limit);

// "c17z18.mesh_route_generation_report.v1" of the mesh state's tracker (null:
// none; then the configuration source and version are reported as "") at
// `observedAt`.
json::Object meshRouteGenerationReport(const meshRouteGenerationTracker* tracker,
                                       std::string_view configSource,
                                       std::string_view configVersion, const state::Identity& id,
                                       const Time& observedAt);

}  // namespace qim::node_agent

// The service-channel route manager: which VPN routes the control plane's
// rebuild decisions withdraw, which of them have a replacement, and the
// transition record from one manager to the next.
//
//   auto m = NewFabricServiceChannelRouteManager(decisions, "cfg-7", Time::now());
//   m.isWithdrawn("r1");           // true for an "applied" or "pending_degraded_fallback" decision
//   m.replacementRouteID("r1");    // "r2" when an "applied" decision names it
//   auto t = newFabricServiceChannelRouteManagerTransition(previous, m, now);
//
// Thread-safety: immutable values once built; copies are independent.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::vpnruntime {

inline constexpr std::string_view FabricServiceChannelRouteManagerSchemaVersion =
    "qim.fabric_service_channel_route_manager_rebuild.v1";
inline constexpr std::string_view FabricServiceChannelRouteManagerTransitionSchemaVersion =
    "qim.fabric_service_channel_route_manager_transition.v1";

struct FabricServiceChannelRouteManagerDecision {
  std::string RouteID = {};                     // "route_id"
  std::string ReplacementRouteID = {};          // "replacement_route_id", omitted when empty
  std::string RebuildRequestID = {};            // "rebuild_request_id", omitted when empty
  std::string RebuildStatus = {};               // "rebuild_status", omitted when empty
  std::string RebuildReason = {};               // "rebuild_reason", omitted when empty
  std::int64_t RebuildAttempt = 0;              // "rebuild_attempt", omitted when 0
  std::string DecisionSource = {};              // "decision_source", omitted when empty
  std::string Generation = {};                  // "generation", omitted when empty
  std::vector<std::string> EffectiveHops = {};  // "effective_hops", omitted when empty

  bool operator==(const FabricServiceChannelRouteManagerDecision&) const = default;
};
void write_json(json::Writer& w, const FabricServiceChannelRouteManagerDecision& d);

class FabricServiceChannelRouteManager {
 public:
  std::string SchemaVersion = {};  // "schema_version"
  std::string Generation = {};     // "generation", omitted when empty
  std::int64_t RebuildRequestCount = 0;
  std::int64_t RebuildAppliedCount = 0;
  std::int64_t WithdrawnRouteCount = 0;  // a route named twice counts twice
  std::int64_t PendingFallbackCount = 0;
  std::string LastAppliedAt = {};  // RFC 3339 in UTC; empty for the zero time
  std::vector<FabricServiceChannelRouteManagerDecision> Decisions = {};

  // Trimmed ids of the withdrawn routes.
  std::set<std::string, std::less<>> withdrawnRouteIDs() const;
  bool isWithdrawn(std::string_view routeID) const;
  // The replacement of a withdrawn ("applied") route, or empty.
  std::string replacementRouteID(std::string_view routeID) const;
  // A copy for reports: no internal maps, the schema version filled in.
  FabricServiceChannelRouteManager snapshot() const;

 private:
  friend FabricServiceChannelRouteManager NewFabricServiceChannelRouteManager(
      const std::vector<FabricServiceChannelRouteManagerDecision>&, std::string_view, const Time&);
  bool built_ = false;  // the zero manager answers from its decision list
  std::map<std::string, FabricServiceChannelRouteManagerDecision, std::less<>> withdrawnRoutes_;
  std::map<std::string, std::string, std::less<>> replacements_;
};
void write_json(json::Writer& w, const FabricServiceChannelRouteManager& m);

struct FabricServiceChannelRouteManagerTransition {
  std::string SchemaVersion = {};           // "schema_version"
  std::string PreviousGeneration = {};      // "previous_generation", omitted when empty
  std::string Generation = {};              // "generation", omitted when empty
  std::string Status = {};                  // "status", omitted when empty
  std::string ObservedAt = {};              // "observed_at", omitted when empty
  std::int64_t DecisionCount = 0;           // "decision_count"
  std::int64_t WithdrawnRouteCount = 0;     // "withdrawn_route_count"
  std::int64_t RestoredRouteCount = 0;      // "restored_route_count"
  std::string ClearedSelectedRouteID = {};  // "cleared_selected_route_id", omitted when empty
  std::int64_t PendingFallbackCount = 0;    // "pending_degraded_fallback_count"
  std::int64_t RebuildAppliedCount = 0;     // "rebuild_applied_count"

  FabricServiceChannelRouteManagerTransition snapshot() const;
  bool operator==(const FabricServiceChannelRouteManagerTransition&) const = default;
};
void write_json(json::Writer& w, const FabricServiceChannelRouteManagerTransition& t);

// Keeps decisions with a route id and a status (both trimmed, as are the
// replacement and request ids); "applied" and "pending_degraded_fallback"
// withdraw their route, an "applied" replacement is remembered.
FabricServiceChannelRouteManager NewFabricServiceChannelRouteManager(
    const std::vector<FabricServiceChannelRouteManagerDecision>& decisions,
    std::string_view generation, const Time& observedAt);

// Status: "restored_by_new_config", "applied_rebuild",
// "pending_degraded_fallback", "empty" or "decisions_observed".
FabricServiceChannelRouteManagerTransition newFabricServiceChannelRouteManagerTransition(
    const FabricServiceChannelRouteManager& previous, const FabricServiceChannelRouteManager& next,
    const Time& observedAt);

}  // namespace qim::vpnruntime

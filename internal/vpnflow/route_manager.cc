/*
 * Turns a list of rebuild decisions into a manager that tells which routes are withdrawn and what
 * replaces them, then compares two managers to describe the change. The builder trims and filters
 * the decisions, counts them by status and fills two maps. Queries read those maps when built_ is
 * set and otherwise scan Decisions, which is how a default-constructed manager or a snapshot()
 * copy answers. The transition record takes its counts from the next manager and finds restored
 * routes by comparing both sets of withdrawn ids. The write_json overloads give the JSON form of
 * each type.
 */
#include "internal/vpnflow/route_manager.h"

#include "internal/platform/strings.h"

namespace qim::vpnruntime {

namespace {

// Exact match, so callers trim the status first. The builder's branches must name the same two
// statuses, or built managers and decision scans would disagree.
bool withdraws(std::string_view status) {
  return status == "applied" || status == "pending_degraded_fallback";
}

// An empty result makes field_omitempty drop the timestamp from the JSON.
std::string timeText(const Time& t) {
  return t.is_zero() ? std::string() : t.utc().format_rfc3339();
}

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

}  // namespace

FabricServiceChannelRouteManager NewFabricServiceChannelRouteManager(
    const std::vector<FabricServiceChannelRouteManagerDecision>& decisions,
    std::string_view generation, const Time& observedAt) {
  FabricServiceChannelRouteManager m;
  m.built_ = true;
  m.SchemaVersion = std::string(FabricServiceChannelRouteManagerSchemaVersion);
  m.Generation = trimmed(generation);
  m.LastAppliedAt = timeText(observedAt);
  // Taken by value, so trimming and the final move leave the caller's list untouched.
  for (FabricServiceChannelRouteManagerDecision d : decisions) {
    d.RouteID = trimmed(d.RouteID);
    d.ReplacementRouteID = trimmed(d.ReplacementRouteID);
    d.RebuildStatus = trimmed(d.RebuildStatus);
    d.RebuildRequestID = trimmed(d.RebuildRequestID);
    // Skipped before any counting, which keeps RebuildRequestCount equal to Decisions.size(). A
    // decision with some other status is still counted and kept, but withdraws nothing.
    if (d.RouteID.empty() || d.RebuildStatus.empty()) continue;
    ++m.RebuildRequestCount;
    if (d.RebuildStatus == "applied") {
      ++m.RebuildAppliedCount;
      ++m.WithdrawnRouteCount;
      // A repeated route overwrites its entry while the counters rise again: two applied decisions
      // for r1 give a WithdrawnRouteCount of 2 and one map key.
      m.withdrawnRoutes_[d.RouteID] = d;
      if (!d.ReplacementRouteID.empty()) m.replacements_[d.RouteID] = d.ReplacementRouteID;
    } else if (d.RebuildStatus == "pending_degraded_fallback") {
      ++m.PendingFallbackCount;
      ++m.WithdrawnRouteCount;
      // No replacement is recorded for a pending route, even if the decision names one.
      m.withdrawnRoutes_[d.RouteID] = d;
    }
    // Moved last because the maps above copy from d.
    m.Decisions.push_back(std::move(d));
  }
  return m;
}

std::set<std::string, std::less<>> FabricServiceChannelRouteManager::withdrawnRouteIDs() const {
  std::set<std::string, std::less<>> out;
  if (built_) {
    for (const auto& [id, _] : withdrawnRoutes_) {
      if (auto t = trimmed(id); !t.empty()) out.insert(std::move(t));
    }
    return out;
  }
  for (const auto& d : Decisions) {
    if (withdraws(strings::TrimSpace(d.RebuildStatus))) {
      if (auto t = trimmed(d.RouteID); !t.empty()) out.insert(std::move(t));
    }
  }
  return out;
}

bool FabricServiceChannelRouteManager::isWithdrawn(std::string_view routeID) const {
  const std::string_view id = strings::TrimSpace(routeID);
  // Without this, a blank query would match a listed decision whose own route id is blank.
  if (id.empty()) return false;
  if (built_) return withdrawnRoutes_.contains(id);
  for (const auto& d : Decisions) {
    if (strings::TrimSpace(d.RouteID) == id && withdraws(strings::TrimSpace(d.RebuildStatus)))
      return true;
  }
  return false;
}

std::string FabricServiceChannelRouteManager::replacementRouteID(std::string_view routeID) const {
  const std::string_view id = strings::TrimSpace(routeID);
  if (id.empty()) return {};
  if (built_) {
    auto it = replacements_.find(id);
    return it == replacements_.end() ? std::string() : trimmed(it->second);
  }
  for (const auto& d : Decisions) {
    // Pending routes are passed over, as in the builder, so only an applied decision yields a
    // replacement.
    if (strings::TrimSpace(d.RouteID) == id && strings::TrimSpace(d.RebuildStatus) == "applied") {
      return trimmed(d.ReplacementRouteID);
    }
  }
  return {};
}

FabricServiceChannelRouteManager FabricServiceChannelRouteManager::snapshot() const {
  // built_ and the maps stay at their defaults, so fields are copied one by one; a new public
  // field must be added here to reach reports.
  FabricServiceChannelRouteManager c;
  c.SchemaVersion = SchemaVersion.empty()
                        ? std::string(FabricServiceChannelRouteManagerSchemaVersion)
                        : SchemaVersion;
  c.Generation = Generation;
  c.RebuildRequestCount = RebuildRequestCount;
  c.RebuildAppliedCount = RebuildAppliedCount;
  c.WithdrawnRouteCount = WithdrawnRouteCount;
  c.PendingFallbackCount = PendingFallbackCount;
  c.LastAppliedAt = LastAppliedAt;
  c.Decisions = Decisions;
  return c;
}

FabricServiceChannelRouteManagerTransition FabricServiceChannelRouteManagerTransition::snapshot()
    const {
  auto c = *this;
  if (c.SchemaVersion.empty())
    c.SchemaVersion = std::string(FabricServiceChannelRouteManagerTransitionSchemaVersion);
  return c;
}

FabricServiceChannelRouteManagerTransition newFabricServiceChannelRouteManagerTransition(
    const FabricServiceChannelRouteManager& previous, const FabricServiceChannelRouteManager& next,
    const Time& observedAt) {
  FabricServiceChannelRouteManagerTransition t{
      .SchemaVersion = std::string(FabricServiceChannelRouteManagerTransitionSchemaVersion),
      .PreviousGeneration = trimmed(previous.Generation),
      .Generation = trimmed(next.Generation),
      .ObservedAt = timeText(observedAt),
      .DecisionCount = static_cast<std::int64_t>(next.Decisions.size()),
      .WithdrawnRouteCount = next.WithdrawnRouteCount,
      .PendingFallbackCount = next.PendingFallbackCount,
      .RebuildAppliedCount = next.RebuildAppliedCount,
  };
  const auto now = next.withdrawnRouteIDs();
  // Counts distinct ids: with r1 and r2 withdrawn before and only r2 now, the result is 1.
  for (const auto& id : previous.withdrawnRouteIDs()) {
    if (!now.contains(id)) ++t.RestoredRouteCount;
  }
  // The order sets the priority. Restoration comes first, or a new config with no decisions that
  // frees r1 would be reported as empty. With one applied and one pending decision the status is
  // applied_rebuild.
  if (t.RestoredRouteCount > 0 && t.WithdrawnRouteCount == 0) {
    t.Status = "restored_by_new_config";
  } else if (t.RebuildAppliedCount > 0) {
    t.Status = "applied_rebuild";
  } else if (t.PendingFallbackCount > 0) {
    t.Status = "pending_degraded_fallback";
  } else if (t.DecisionCount == 0) {
    t.Status = "empty";
  } else {
    t.Status = "decisions_observed";
  }
  return t;
}

void write_json(json::Writer& w, const FabricServiceChannelRouteManagerDecision& d) {
  json::ObjectWriter o(w);
  o.field("route_id", d.RouteID)
      .field_omitempty("replacement_route_id", d.ReplacementRouteID)
      .field_omitempty("rebuild_request_id", d.RebuildRequestID)
      .field_omitempty("rebuild_status", d.RebuildStatus)
      .field_omitempty("rebuild_reason", d.RebuildReason)
      .field_omitempty("rebuild_attempt", d.RebuildAttempt)
      .field_omitempty("decision_source", d.DecisionSource)
      .field_omitempty("generation", d.Generation)
      .field_omitempty("effective_hops", d.EffectiveHops);
}

void write_json(json::Writer& w, const FabricServiceChannelRouteManager& m) {
  json::ObjectWriter o(w);
  // Counts are written even at 0. The version is written as it stands, so a default-constructed
  // manager needs snapshot() to fill it in.
  o.field("schema_version", m.SchemaVersion)
      .field_omitempty("generation", m.Generation)
      .field("rebuild_request_count", m.RebuildRequestCount)
      .field("rebuild_applied_count", m.RebuildAppliedCount)
      .field("withdrawn_route_count", m.WithdrawnRouteCount)
      .field("pending_degraded_fallback_count", m.PendingFallbackCount)
      .field_omitempty("last_applied_at", m.LastAppliedAt)
      .field_omitempty("decisions", m.Decisions);
}

void write_json(json::Writer& w, const FabricServiceChannelRouteManagerTransition& t) {
  json::ObjectWriter o(w);
  // The counts appear even at 0, while empty texts other than the schema version are left out.
  o.field("schema_version", t.SchemaVersion)
      .field_omitempty("previous_generation", t.PreviousGeneration)
      .field_omitempty("generation", t.Generation)
      .field_omitempty("status", t.Status)
      .field_omitempty("observed_at", t.ObservedAt)
      .field("decision_count", t.DecisionCount)
      .field("withdrawn_route_count", t.WithdrawnRouteCount)
      .field("restored_route_count", t.RestoredRouteCount)
      .field_omitempty("cleared_selected_route_id", t.ClearedSelectedRouteID)
      .field("pending_degraded_fallback_count", t.PendingFallbackCount)
      .field("rebuild_applied_count", t.RebuildAppliedCount);
}

}  // namespace qim::vpnruntime

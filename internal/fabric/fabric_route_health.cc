/*
 * Keeps failure records under trimmed route ids and overlays them on route sets. MarkFailure
 * starts or renews a quarantine, MarkSuccess removes it, and Apply flags affected routes in a copy
 * while dropping expired records it meets. The calls share one map under one mutex.
 */
#include "internal/fabric/fabric_route_health.h"

#include "internal/fabric/saturating.h"

namespace qim::mesh {
namespace {

Time orNow(const Time& t) { return t.is_zero() ? Time::now() : t; }

// A zero RetryAfter counts as a quarantine without end. The comparison is strict, so a route is
// free at exactly RetryAfter.
bool quarantined(const FabricRouteHealthEntry& e, const Time& now) {
  return e.RetryAfter.is_zero() || now < e.RetryAfter;
}

}  // namespace

void write_json(json::Writer& w, const FabricRouteHealthEntry& e) {
  json::ObjectWriter o(w);
  o.field_omitempty("reason", e.Reason)
      .field("failures", e.Failures)
      .field("last_failure", e.LastFailure)
      .field("retry_after", e.RetryAfter);
}

void write_json(json::Writer& w, const FabricRouteHealthSnapshot& s) {
  json::ObjectWriter o(w);
  o.field_omitempty("quarantined", s.Quarantined);
}

FabricRouteHealthTracker::FabricRouteHealthTracker(std::chrono::nanoseconds ttl)
    : ttl_(ttl.count() > 0 ? ttl : std::chrono::nanoseconds(DefaultFabricRouteQuarantineTTL)) {}

void FabricRouteHealthTracker::MarkFailure(std::string_view routeID, std::string_view reason, Time now) {
  std::string_view id = trimSpace(routeID);
  if (id.empty()) return;
  now = orNow(now);
  std::lock_guard lk(mu_);
  // A first failure creates a zeroed entry, so the count becomes 1. An expired entry not yet
  // dropped is reused and its count goes on.
  FabricRouteHealthEntry& e = entries_[std::string(id)];
  e.Failures = satAdd(e.Failures, std::uint64_t{1});
  e.Reason = std::string(trimSpace(reason));
  e.LastFailure = now;
  e.RetryAfter = now + ttl_;
}

void FabricRouteHealthTracker::MarkSuccess(std::string_view routeID) {
  std::string_view id = trimSpace(routeID);
  if (id.empty()) return;
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

FabricRouteSet FabricRouteHealthTracker::Apply(const FabricRouteSet& routeSet, Time now) {
  now = orNow(now);
  std::lock_guard lk(mu_);
  if (entries_.empty()) return routeSet;
  return mapFabricRouteSet(routeSet, [&](const FabricRoute& route) {
    auto it = entries_.find(route.RouteID);
    if (it == entries_.end()) return route;
    if (!quarantined(it->second, now)) {
      // Deleting the entry restarts the count at the next failure. Entries whose routes are not in
      // the applied set stay held.
      entries_.erase(it);
      return route;
    }
    FabricRoute marked = route;
    marked.Healthy = false;
    marked.Degraded = true;
    return marked;
  });
}

FabricRouteHealthSnapshot FabricRouteHealthTracker::Snapshot(Time now) const {
  now = orNow(now);
  FabricRouteHealthSnapshot out;
  std::lock_guard lk(mu_);
  for (const auto& [id, e] : entries_) {
    // Expired entries are skipped, not erased, since this method is const.
    if (quarantined(e, now)) out.Quarantined.emplace(id, e);
  }
  return out;
}

}  // namespace qim::mesh

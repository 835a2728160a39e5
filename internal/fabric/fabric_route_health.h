// The route health tracker: quarantines a route for a fixed time after a send
// over it failed, so the scheduler passes it over.
//
//   FabricRouteHealthTracker health(30s);
//   health.MarkFailure("r1", "dial timeout", {});    // {}: now
//   FabricRouteSet adjusted = health.Apply(stored, {});  // r1 unhealthy + degraded in the copy
//   health.MarkSuccess("r1");                         // quarantine over at once
//
// Apply returns an adjusted copy and never changes the set it is given, so a
// stored route set keeps its configured flags; a route whose quarantine ended
// shows exactly those flags again. A zero `now` means the current time (UTC).
//
// Thread-safety: one mutex guards the entries, held for map work only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/fabric/fabric_route.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

inline constexpr std::chrono::seconds DefaultFabricRouteQuarantineTTL{30};

// One route's failure record. JSON: "reason" (omitted when empty),
// "failures", "last_failure", "retry_after".
struct FabricRouteHealthEntry {
  std::string Reason = {};           // trimmed reason of the last failure
  std::uint64_t Failures = 0;   // failures since the entry was created (saturating)
  Time LastFailure = {};
  Time RetryAfter = {};         // end of the quarantine

  bool operator==(const FabricRouteHealthEntry&) const = default;
};

// JSON: "quarantined" (route id to entry), omitted when empty.
struct FabricRouteHealthSnapshot {
  std::map<std::string, FabricRouteHealthEntry> Quarantined = {};

  bool operator==(const FabricRouteHealthSnapshot&) const = default;
};

// Report JSON in the key order above.
void write_json(json::Writer& w, const FabricRouteHealthEntry& e);
void write_json(json::Writer& w, const FabricRouteHealthSnapshot& s);

class FabricRouteHealthTracker {
 public:
  // `ttl` 0 or less means 30 seconds.
  explicit FabricRouteHealthTracker(std::chrono::nanoseconds ttl);
  FabricRouteHealthTracker(const FabricRouteHealthTracker&) = delete;
  FabricRouteHealthTracker& operator=(const FabricRouteHealthTracker&) = delete;

  // Records a failure of the (trimmed) route id: one more failure, the trimmed
  // reason (replacing the last, even by an empty one), last failure `now`,
  // quarantine until now + TTL. A blank id does nothing.
  void MarkFailure(std::string_view routeID, std::string_view reason, Time now);
  // Ends the route's quarantine at once. A blank id does nothing.
  void MarkSuccess(std::string_view routeID);
  // A copy of the set in which each route (looked up by its id as stored)
  // still in quarantine is unhealthy and degraded; entries whose quarantine
  // has ended (now at or after RetryAfter) are deleted.
  FabricRouteSet Apply(const FabricRouteSet& routeSet, Time now);
  // The entries still in quarantine at `now` (expired ones stay held until
  // the next Apply).
  FabricRouteHealthSnapshot Snapshot(Time now) const;

  std::chrono::nanoseconds QuarantineTTL() const { return ttl_; }

 private:
  const std::chrono::nanoseconds ttl_;
  mutable std::mutex mu_;
  std::map<std::string, FabricRouteHealthEntry, std::less<>> entries_;
};

}  // namespace qim::mesh

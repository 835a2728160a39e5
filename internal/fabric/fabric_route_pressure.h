// The route pressure tracker: counts the channels this node has open on each
// route, so the scheduler's pressure percentage reflects the node's own load.
//
//   FabricRoutePressureTracker pressure;
//   FabricRouteSet adjusted = pressure.Apply(stored);   // + open channels, in a copy
//   auto release = pressure.Acquire(choice.Route.RouteID);
//   ... send ...
//   release();                                          // idempotent
//
// Apply returns an adjusted copy and never changes the set it is given.
// Counters saturate instead of wrapping. Release functions stay safe to call
// after the tracker is gone (they then count into state nobody reads).
//
// Thread-safety: one mutex guards the counters, held for map and counter work
// only; release functions may run on any task, any number of times.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/fabric/fabric_route.h"
#include "internal/platform/json.h"

namespace qim::mesh {

// Ends one channel counted by Acquire; every call after the first does nothing.
using FabricRouteRelease = std::function<void()>;

// JSON: "active", "max_active", "active_total", "max_active_total",
// "acquired_total", "released_total", "last_acquired_route" and
// "last_released_route" (the last two omitted when empty).
struct FabricRoutePressureSnapshot {
  std::map<std::string, std::int64_t> Active = {};     // routes with at least one open channel
  std::map<std::string, std::int64_t> MaxActive = {};  // highest count seen per route
  std::int64_t ActiveTotal = 0;                        // sum of Active
  std::int64_t MaxActiveTotal = 0;                     // highest sum right after an acquisition
  std::uint64_t AcquiredTotal = 0;
  std::uint64_t ReleasedTotal = 0;
  std::string LastAcquiredRoute = {};
  std::string LastReleasedRoute = {};

  bool operator==(const FabricRoutePressureSnapshot&) const = default;
};

// Report JSON in the key order above.
void write_json(json::Writer& w, const FabricRoutePressureSnapshot& s);

class FabricRoutePressureTracker {
 public:
  FabricRoutePressureTracker();
  FabricRoutePressureTracker(const FabricRoutePressureTracker&) = delete;
  FabricRoutePressureTracker& operator=(const FabricRoutePressureTracker&) = delete;

  // Counts one open channel on the trimmed route id and returns the function
  // that ends it. A blank id counts nothing and returns a release that does
  // nothing.
  FabricRouteRelease Acquire(std::string_view routeID);
  // A copy of the counters.
  FabricRoutePressureSnapshot SnapshotPressure() const;
  // A copy of the set with each route's open channels (looked up by its id as
  // stored) added to its ActiveChannels.
  FabricRouteSet Apply(const FabricRouteSet& routeSet) const;

  struct State;

 private:
  std::shared_ptr<State> state_ = {};
};

}  // namespace qim::mesh

/*
 * Counts open channels per route behind one mutex and overlays those counts on copies of route
 * sets. Acquire raises the counters and hands back a closure that lowers them once;
 * SnapshotPressure copies everything under the lock, and Apply works from such a snapshot, so the
 * lock is not held while routes are copied and adjusted. The counters live in a State shared by
 * the tracker and each closure returned for a non-blank id.
 */
#include "internal/fabric/fabric_route_pressure.h"

#include <atomic>
#include <mutex>

#include "internal/fabric/saturating.h"

namespace qim::mesh {

// Shared with the release functions, which may outlive the tracker.
struct FabricRoutePressureTracker::State {
  mutable std::mutex mu;
  std::map<std::string, std::int64_t, std::less<>> active;
  // Entries stay after a release, so this map keeps one key for each distinct route id ever
  // acquired.
  std::map<std::string, std::int64_t, std::less<>> maxActive;
  std::uint64_t acquiredTotal = 0;
  std::uint64_t releasedTotal = 0;
  std::int64_t maxActiveTotal = 0;
  std::string lastAcquiredRoute;
  std::string lastReleasedRoute;

  // The caller must already hold mu. It is not recursive, so locking it here would deadlock
  // Acquire and SnapshotPressure.
  std::int64_t activeSumLocked() const {
    std::int64_t sum = 0;
    for (const auto& [id, n] : active) sum = satAdd(sum, n);
    return sum;
  }

  void release(const std::string& id) {
    std::lock_guard lk(mu);
    if (auto it = active.find(id); it != active.end()) {
      if (it->second > 1) {
        --it->second;
      } else {
        // Dropping the key with the last channel keeps only open routes in the map, which lets
        // Apply return early when nothing is open.
        active.erase(it);
      }
    }
    releasedTotal = satAdd(releasedTotal, std::uint64_t{1});
    lastReleasedRoute = id;
  }
};

void write_json(json::Writer& w, const FabricRoutePressureSnapshot& s) {
  json::ObjectWriter o(w);
  o.field("active", s.Active)
      .field("max_active", s.MaxActive)
      .field("active_total", s.ActiveTotal)
      .field("max_active_total", s.MaxActiveTotal)
      .field("acquired_total", s.AcquiredTotal)
      .field("released_total", s.ReleasedTotal)
      .field_omitempty("last_acquired_route", s.LastAcquiredRoute)
      .field_omitempty("last_released_route", s.LastReleasedRoute);
}

FabricRoutePressureTracker::FabricRoutePressureTracker() : state_(std::make_shared<State>()) {}

FabricRouteRelease FabricRoutePressureTracker::Acquire(std::string_view routeID) {
  std::string id(trimSpace(routeID));
  if (id.empty()) return [] {};
  {
    std::lock_guard lk(state_->mu);
    std::int64_t& n = state_->active[id];
    n = satAdd(n, std::int64_t{1});
    std::int64_t& peak = state_->maxActive[id];
    if (peak < n) peak = n;
    state_->acquiredTotal = satAdd(state_->acquiredTotal, std::uint64_t{1});
    state_->lastAcquiredRoute = id;
    // Summed after the increment, so the maximum counts channels open together, not the sum of
    // route peaks: open and close a, then open b, and it stays 1 although both routes have a peak
    // of 1.
    std::int64_t sum = state_->activeSumLocked();
    if (state_->maxActiveTotal < sum) state_->maxActiveTotal = sum;
  }
  // One allocation holds everything the release needs; the function itself
  // then carries a single pointer, which std::function keeps inline.
  struct Token {
    std::shared_ptr<State> state;
    std::string id;
    std::atomic<bool> released{false};
  };
  auto token = std::make_shared<Token>(state_, std::move(id));
  return [token] {
    // exchange returns the old value, so among concurrent callers exactly one sees false and goes
    // on to decrement.
    if (token->released.exchange(true)) return;
    token->state->release(token->id);
  };
}

FabricRoutePressureSnapshot FabricRoutePressureTracker::SnapshotPressure() const {
  FabricRoutePressureSnapshot s;
  std::lock_guard lk(state_->mu);
  s.Active.insert(state_->active.begin(), state_->active.end());
  s.MaxActive.insert(state_->maxActive.begin(), state_->maxActive.end());
  s.ActiveTotal = state_->activeSumLocked();
  s.MaxActiveTotal = state_->maxActiveTotal;
  s.AcquiredTotal = state_->acquiredTotal;
  s.ReleasedTotal = state_->releasedTotal;
  s.LastAcquiredRoute = state_->lastAcquiredRoute;
  s.LastReleasedRoute = state_->lastReleasedRoute;
  return s;
}

FabricRouteSet FabricRoutePressureTracker::Apply(const FabricRouteSet& routeSet) const {
  const FabricRoutePressureSnapshot snap = SnapshotPressure();
  if (snap.Active.empty()) return routeSet;
  auto add = [&](FabricRoute& route) {
    auto it = snap.Active.find(route.RouteID);
    if (it != snap.Active.end() && it->second > 0) {
      route.ActiveChannels = satAdd(route.ActiveChannels, it->second);
    }
  };
  FabricRouteSet out = routeSet;
  add(out.Primary);
  for (FabricRoute& r : out.WarmStandby) add(r);
  for (FabricRoute& r : out.ColdFallbacks) add(r);
  return out;
}

}  // namespace qim::mesh

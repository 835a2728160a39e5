/*
 * Remembers per endpoint how recent connects went and uses that to reorder a route set before
 * dialling. Marks go through one recording path that finds or creates the slot, applies the change
 * and evicts if the map grew. Apply only reads: it sorts the routes into quarantined and proven
 * under the lock, then marks a copy of the set after releasing it. Slots are keyed by the
 * connection pool's key, so marking, lookup, Apply and Retain must all build it the same way.
 */
#include "internal/fabric/fabric_endpoint_memory.h"

#include <algorithm>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/saturating.h"

namespace qim::mesh {
namespace {

Time orNow(const Time& t) { return t.is_zero() ? Time::now() : t; }

// The pool key of a route's dial target; empty when it has none.
std::string routeKey(const FabricRoute& route, std::string_view peerID) {
  Result<FabricTransportTarget> target = FabricTransportTargetForRoute(route);
  if (!target) return {};
  // Fills in the peer before the key is built, so that the result matches the key under which
  // connects to that peer were recorded.
  if (trimSpace(target->PeerID).empty()) target->PeerID = std::string(peerID);
  return quicFabricConnKey(*target);
}

}  // namespace

// Non-positive or zero arguments fall back to defaults, so eviction never works with a capacity of
// 0. A base above the five-minute cap is accepted here and cut down when a failure is marked.
FabricEndpointMemory::FabricEndpointMemory(std::chrono::nanoseconds quarantine,
                                           std::size_t capacity,
                                           FabricEndpointSteadyClock steadyNow)
    : quarantine_(quarantine.count() > 0
                      ? quarantine
                      : std::chrono::nanoseconds(DefaultFabricEndpointQuarantine)),
      capacity_(capacity > 0 ? capacity : DefaultFabricEndpointMemoryCapacity),
      steadyNow_(std::move(steadyNow)) {}

// The end is exclusive: at retryAt itself the endpoint may be tried again.
bool FabricEndpointMemory::quarantinedAt(const slot& s, SteadyTime at) {
  return s.retryAt && at < *s.retryAt;
}

// A failure leaves LastSuccess in place, so the count must be checked too. An endpoint whose
// quarantine has run out but which has not succeeded since is therefore neither quarantined nor
// proven.
bool FabricEndpointMemory::provenSlot(const slot& s) {
  return !s.entry.LastSuccess.is_zero() && s.entry.ConsecutiveFailures == 0;
}

void FabricEndpointMemory::MarkFailure(const FabricTransportTarget& target, std::string_view reason,
                                       Time now) {
  record(target, now, [&](slot& s, const Time& at, SteadyTime steady) {
    FabricEndpointMemoryEntry& e = s.entry;
    e.ConsecutiveFailures = satAdd(e.ConsecutiveFailures, std::uint64_t{1});
    e.Reason = std::string(trimSpace(reason));
    e.LastFailure = at;
    // Doubling per failure in a row, up to the cap (no overflow on the way).
    std::chrono::nanoseconds span = quarantine_;
    // With the 30 s base, failures in a row give 30, 60, 120 and 240 s; the fifth reaches 480 and
    // is cut to 300. The loop stops once the cap is reached, so a huge failure count costs no
    // extra rounds.
    for (std::uint64_t i = 1; i < e.ConsecutiveFailures && span < MaxFabricEndpointQuarantine;
         ++i) {
      span *= 2;
    }
    span = std::min<std::chrono::nanoseconds>(span, MaxFabricEndpointQuarantine);
    // The same span is laid on two clocks: RetryAfter is for reporting, while retryAt is what
    // decides.
    e.RetryAfter = at + span;
    s.retryAt = steady + span;
  });
}

// Reason and LastFailure stay as a record of the last failure; only what keeps the endpoint back
// is cleared.
void FabricEndpointMemory::MarkSuccess(const FabricTransportTarget& target, Time now) {
  record(target, now, [](slot& s, const Time& at, SteadyTime) {
    s.entry.ConsecutiveFailures = 0;
    s.entry.RetryAfter = {};
    s.entry.LastSuccess = at;
    s.retryAt.reset();
  });
}

void FabricEndpointMemory::record(
    const FabricTransportTarget& target, Time now,
    const std::function<void(slot&, const Time&, SteadyTime)>& change) {
  const std::string key = quicFabricConnKey(target);
  // Empty keys are never stored, which lets Apply look up a route without a target and simply find
  // nothing.
  if (key.empty()) return;
  now = orNow(now);
  const SteadyTime steady = steadyNow();
  std::lock_guard lk(mu_);
  auto [it, fresh] = entries_.try_emplace(key);
  // The identity fields are taken from the key itself, so they hold its normalised forms and need
  // setting only once per slot.
  if (fresh) {
    QUICFabricConnKeyParts parts = parseQUICFabricConnKey(key);
    it->second.entry.PeerID = std::move(parts.PeerID);
    it->second.entry.Endpoint = std::move(parts.Endpoint);
    it->second.entry.CertSHA256 = std::move(parts.CertSHA256);
  }
  change(it->second, now, steady);
  // Must come before the eviction: a new slot starts with a default time stamp and could otherwise
  // be taken for the oldest and dropped at once.
  it->second.touched = steady;
  if (fresh) evictLocked();
}

// The pointer leads into the map, so callers may use it only while they still hold the lock.
const FabricEndpointMemory::slot* FabricEndpointMemory::findLocked(
    const FabricTransportTarget& target) const {
  const std::string key = quicFabricConnKey(target);
  if (key.empty()) return nullptr;
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

bool FabricEndpointMemory::Quarantined(const FabricTransportTarget& target) const {
  const SteadyTime at = steadyNow();
  std::lock_guard lk(mu_);
  const slot* s = findLocked(target);
  return s && quarantinedAt(*s, at);
}

bool FabricEndpointMemory::Proven(const FabricTransportTarget& target) const {
  std::lock_guard lk(mu_);
  const slot* s = findLocked(target);
  return s && provenSlot(*s);
}

FabricRouteSet FabricEndpointMemory::Apply(const FabricRouteSet& routeSet,
                                           std::string_view peerID) const {
  const SteadyTime at = steadyNow();
  std::set<std::string> quarantined, proven;
  {
    std::lock_guard lk(mu_);
    if (entries_.empty()) return routeSet;
    for (const FabricRoute& route : flattenFabricRouteSet(routeSet)) {
      auto it = entries_.find(routeKey(route, peerID));
      if (it == entries_.end()) continue;
      // Quarantine is checked first, so a route lands in at most one of the two groups.
      if (quarantinedAt(it->second, at)) {
        quarantined.insert(route.RouteID);
      } else if (provenSlot(it->second)) {
        proven.insert(route.RouteID);
      }
    }
  }
  if (quarantined.empty() && proven.empty()) return routeSet;
  // Both flags need a whole pass before any route is marked, because the treatment of one route
  // depends on the others. Routes already unhealthy do not count as something left to use.
  bool otherLeft = false, provenLeft = false;
  for (const FabricRoute& route : flattenFabricRouteSet(routeSet)) {
    if (route.Healthy && !quarantined.contains(route.RouteID)) otherLeft = true;
    if (route.Healthy && proven.contains(route.RouteID)) provenLeft = true;
  }
  return mapFabricRouteSet(routeSet, [&](const FabricRoute& route) {
    FabricRoute marked = route;
    // With r1 quarantined and r2 healthy, r1 becomes unhealthy and degraded. If r1 is the only
    // healthy route it keeps its health and is merely degraded.
    if (quarantined.contains(route.RouteID)) {
      if (otherLeft) marked.Healthy = false;
      marked.Degraded = true;
    } else if (provenLeft && !proven.contains(route.RouteID)) {
      // Known to work beats untried: each untried candidate that is dead
      // would cost a packet its connect share.
      marked.Degraded = true;
    }
    return marked;
  });
}

void FabricEndpointMemory::Retain(const std::set<std::string>& keys) {
  std::lock_guard lk(mu_);
  // An empty key set clears the whole memory.
  std::erase_if(entries_, [&](const auto& kv) { return !keys.contains(kv.first); });
}

std::set<std::string> FabricEndpointMemory::KeysOf(
    const std::map<std::string, FabricRouteSet>& sets) {
  std::set<std::string> keys;
  for (const auto& [peer, set] : sets) {
    for (const FabricRoute& route : flattenFabricRouteSet(set)) {
      // A set collapses routes that share an endpoint into one key, and routes without a usable
      // target add none.
      if (std::string key = routeKey(route, trimSpace(peer)); !key.empty())
        keys.insert(std::move(key));
    }
  }
  return keys;
}

std::vector<FabricEndpointMemoryEntry> FabricEndpointMemory::Snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<FabricEndpointMemoryEntry> out;
  out.reserve(entries_.size());
  for (const auto& [key, s] : entries_) out.push_back(s.entry);
  return out;
}

// The caller must hold the lock. Finding the oldest slot scans the whole map, but this runs only
// after an insertion, so normally a single slot goes.
void FabricEndpointMemory::evictLocked() {
  while (entries_.size() > capacity_) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
    entries_.erase(oldest);
  }
}

}  // namespace qim::mesh

// FabricEndpointMemory: what connects have learnt about each way of reaching
// a peer (a quarantine after a failed connect, the last success), kept above
// the forward transports. A configuration re-application builds those
// transports afresh, and a route-health failure itself asks for one; handed
// the same memory, the new transports do not dial a candidate first that
// has just been found dead.
//
// An endpoint is the pool's key (quicFabricConnKey): peer node id, address
// and pin. A candidate whose address or pin changed is another endpoint and
// starts with nothing learnt.
//
//   auto memory = std::make_shared<FabricEndpointMemory>();
//   memory->MarkFailure(target, "connect_failed", {});   // {}: now
//   FabricRouteSet adjusted = memory->Apply(set, "node-b");
//   memory->MarkSuccess(target, {});                     // quarantine over at once
//
// A quarantine lasts the base time (30 s) after the first failure and
// doubles with each further failure in a row, up to 5 minutes; a success
// ends it and resets the count. Quarantines are measured on the steady
// clock (a step of the system clock neither lengthens nor ends one); the
// wall-clock times of an entry are what it reports. Apply never makes a peer unreachable by what
// it remembers: a quarantined route is taken out (unhealthy and degraded)
// only while the set keeps another healthy route that is not quarantined,
// else it is only degraded, so it is still tried, last. While the set holds
// a healthy route whose endpoint worked at its last connect, the routes not
// yet known to work are degraded too: the one that works is dialled first,
// the untried ones when it fails.
//
// Bounded: at most `capacity` endpoints (the least recently touched goes
// first), and Retain drops those no longer configured.
//
// Thread-safety: one mutex guards the entries, held for map work only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fabric/fabric_route.h"
#include "internal/fabric/fabric_transport.h"
#include "internal/platform/time.h"

namespace qim::mesh {

inline constexpr std::chrono::seconds DefaultFabricEndpointQuarantine{30};
inline constexpr std::chrono::minutes MaxFabricEndpointQuarantine{5};
inline constexpr std::size_t DefaultFabricEndpointMemoryCapacity = 1024;

// The clock quarantines are measured on; empty: the steady clock.
using FabricEndpointSteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct FabricEndpointMemoryEntry {
  std::string PeerID = {};
  std::string Endpoint = {};    // normalised as the pool keys it
  std::string CertSHA256 = {};  // normalised pin; empty: none
  std::string Reason = {};      // trimmed reason of the last failure
  std::uint64_t ConsecutiveFailures = 0;
  Time LastFailure = {};
  Time RetryAfter = {};  // end of the quarantine as reported; zero: none
  Time LastSuccess = {};

  bool operator==(const FabricEndpointMemoryEntry&) const = default;
};

class FabricEndpointMemory {
 public:
  // `quarantine` 0 or less: 30 s; `capacity` 0: 1024.
  explicit FabricEndpointMemory(std::chrono::nanoseconds quarantine = {}, std::size_t capacity = 0,
                                FabricEndpointSteadyClock steadyNow = {});
  FabricEndpointMemory(const FabricEndpointMemory&) = delete;
  FabricEndpointMemory& operator=(const FabricEndpointMemory&) = delete;

  // A failed connect to the target's endpoint: quarantined from now; `now`
  // (zero: the current time) is the failure's reported time. A target
  // without a peer id or address does nothing.
  void MarkFailure(const FabricTransportTarget& target, std::string_view reason, Time now);
  // A connect that worked: the quarantine ends, the failure count resets.
  void MarkSuccess(const FabricTransportTarget& target, Time now);
  bool Quarantined(const FabricTransportTarget& target) const;
  // Whether the endpoint's last connect worked (one has, and none failed since).
  bool Proven(const FabricTransportTarget& target) const;

  // A copy of the set with quarantined routes marked as the file comment
  // says. A route's endpoint is its dial target (FabricTransportTargetForRoute),
  // with `peerID` when the target names no peer.
  FabricRouteSet Apply(const FabricRouteSet& routeSet, std::string_view peerID) const;

  // Forgets every endpoint whose key is not in `keys` (quicFabricConnKey).
  void Retain(const std::set<std::string>& keys);
  // The keys of every route's endpoint in `sets`, with the set's trimmed key
  // as peer when a route's target names none (as a forward send does).
  static std::set<std::string> KeysOf(const std::map<std::string, FabricRouteSet>& sets);

  // Every entry, by key order.
  std::vector<FabricEndpointMemoryEntry> Snapshot() const;
  std::chrono::nanoseconds BaseQuarantine() const { return quarantine_; }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct slot {
    FabricEndpointMemoryEntry entry;
    std::optional<SteadyTime> retryAt;  // end of the quarantine; none: not quarantined
    SteadyTime touched{};
  };
  using Entries = std::map<std::string, slot, std::less<>>;
  SteadyTime steadyNow() const { return steadyNow_ ? steadyNow_() : std::chrono::steady_clock::now(); }
  // Runs `change` under the lock on the target's slot (made when new) with
  // the reported time and the steady one; nothing for a target without
  // peer or address.
  void record(const FabricTransportTarget& target, Time now,
              const std::function<void(slot&, const Time&, SteadyTime)>& change);
  // The target's slot, or null; under the lock.
  const slot* findLocked(const FabricTransportTarget& target) const;
  static bool quarantinedAt(const slot& s, SteadyTime at);
  static bool provenSlot(const slot& s);
  // Past the capacity, drops the least recently touched entries.
  void evictLocked();

  const std::chrono::nanoseconds quarantine_;
  const std::size_t capacity_;
  const FabricEndpointSteadyClock steadyNow_;
  mutable std::mutex mu_;
  Entries entries_;
};

}  // namespace qim::mesh

// Admission to a bounded resource by max-min fair share.
//
// Every bounded resource that remote peers or clients can fill (connections
// at a listener, stream tasks, WebSocket or pass-on places) admits through a
// FairShare:
//   - below the bound nothing is refused for where it comes from;
//   - at the bound a newcomer takes a place from the holder that holds the
//     most, and is itself refused when its own holder already holds the most;
//   - within the holder that gives a place up, the sub-holder (a connection)
//     holding the most gives first, and within it what is idle or stalled
//     first, then the oldest; a place still in its newcomer grace is never
//     taken;
//   - optionally, a reserve of places that only known holders (the node's
//     mesh peers) may take: strangers share the rest under the same rule.
// A holder is an IPv4 address or an IPv6 /64 (HolderKey), the same at every
// listener.
//
//   FairShare share({.capacity = 4096});
//   auto a = share.admit(HolderKey(ip), conn_id);
//   if (!a.admitted) refuse();            // capacity: the client retries later
//   if (a.victim) close(a.victim);        // then share.release(a.victim) when gone
//   ... share.set_idle(a.place, true);  ... share.release(a.place);
//
// A victim is no longer counted for its holder nor against the bound from the
// moment it is named (its owner is closing it); its place is released by its
// owner as usual.
//
// Thread-safety: every member is safe to call from any thread; no callback is
// run under the internal lock, so it may be called under a caller's own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/netaddr.h"

namespace qim::platform {

// "resource at capacity": a refusal for capacity, which says nothing of the
// peer's health; the caller waits and retries.
extern const Error ErrAtCapacity;

// The holder an address counts under: an IPv4 address (an IPv4-mapped IPv6
// one alike) as its dotted quad, an IPv6 address as its /64 ("2001:db8::/64").
std::string HolderKey(const netaddr::IP& ip);
// The same for an address's text ("10.0.0.1", "[fd00::1]:443", "fd00::1");
// text that is no IP literal is its own holder.
std::string HolderKeyOf(std::string_view address);
// The holders of a list of addresses (IP literals, with or without a port);
// a name, which no client address can match, is skipped.
std::unordered_set<std::string> KnownHolders(const std::vector<std::string>& addresses);

struct FairShareOptions {
  // Places in all; 0 means unbounded (every admission succeeds).
  size_t capacity = 0;
  // Of capacity, places only known holders may take.
  size_t reserve = 0;
  // A place admitted less than this long ago is not taken for a newcomer
  // (a connection must be given the time to send its request's head).
  std::chrono::milliseconds newcomer_grace{0};
};

class FairShare {
 public:
  using Clock = std::chrono::steady_clock;
  using Place = uint64_t;  // 0: none

  struct Admission {
    bool admitted = false;
    Place place = 0;   // the newcomer's place when admitted
    Place victim = 0;  // a place that must give way for it (0: none)
  };

  // The holder that must give a place up for a newcomer, and its places in
  // the order they should be asked: the sub-holder with the most first,
  // idle or stalled before busy, oldest first. Empty when the newcomer fits,
  // or when it is refused (`refused`).
  struct Verdict {
    bool fits = false;
    bool refused = false;
    std::vector<Place> candidates;
  };

  explicit FairShare(FairShareOptions opts);
  FairShare(const FairShare&) = delete;
  FairShare& operator=(const FairShare&) = delete;

  // Decides and takes in one step: the first candidate is the victim.
  Admission admit(std::string_view holder, uint64_t sub = 0, bool known = false);
  // For owners whose places may refuse to give way: decide, ask candidates in
  // order, name the one that gave with give_way(), then add() the newcomer.
  Verdict decide(std::string_view holder, bool known = false) const;
  void give_way(Place victim);
  Place add(std::string_view holder, uint64_t sub = 0, bool known = false);

  // Waits up to `wait` (and while ctx lives) for a place without taking one;
  // waiters are served holder by holder, the holder holding fewest first.
  // Past the wait it falls back to admit(): ErrAtCapacity when refused, and
  // the victim, if one was named, to be made to give way by the caller.
  Result<Admission> acquire(const Context& ctx, std::string_view holder,
                            std::chrono::milliseconds wait, uint64_t sub = 0, bool known = false);

  void release(Place place);
  // Idle or stalled places give way first within their holder.
  void set_idle(Place place, bool idle);
  // Whether a place was named a victim (its owner should end it).
  bool giving_way(Place place) const;
  // A protected place is never named a candidate (a connection still given
  // the time to send its request's head); unlike newcomer_grace, its owner
  // says when it ends, so it may protect only some of a holder's places.
  void set_protected(Place place, bool on);
  // The place now counts for `holder` (a connection through a trusted front
  // whose client is known only once it has spoken); a place giving way
  // stays where it is.
  void move(Place place, std::string_view holder);
  // Whether `holder` holds less than its max-min fair share: the capacity
  // over the holders holding a place, `holder` counted among them (always
  // when unbounded).
  bool below_fair_share(std::string_view holder) const;

  size_t capacity() const { return opts_.capacity; }
  // Places held, not counting those giving way.
  size_t used() const;
  size_t held_by(std::string_view holder) const;
  // Callers waiting in acquire().
  size_t waiters() const;
  // Times a waiter in acquire() was woken to see whether a place is its own
  // (each freed place wakes one waiter, not every one).
  uint64_t wakeups() const;
  // used / capacity, 0 when unbounded.
  double load() const;
  // A wait granted to a holder, shrunk as the resource nears its bound: the
  // full `base` up to half full, then linearly down to a quarter of it at
  // the bound, so a crowd of slow holders turns over in seconds.
  Clock::duration scaled(Clock::duration base) const;
  template <class D>
  D scaled_as(D base) const {
    return std::chrono::duration_cast<D>(scaled(std::chrono::duration_cast<Clock::duration>(base)));
  }

 private:
  struct PlaceInfo {
    std::string holder;
    uint64_t sub = 0;
    bool known = false;
    bool idle = false;
    bool giving = false;
    bool protect = false;
    uint64_t seq = 0;       // admission order
    uint64_t idle_seq = 0;  // order of becoming idle
    Clock::time_point admitted;
  };
  struct HolderInfo {
    size_t count = 0;  // places held, not giving way
    bool known = false;
    std::map<uint64_t, size_t> subs;   // sub-holder -> places held
    std::unordered_set<Place> places;  // giving way ones too, until released
  };

  Verdict decide_locked(const std::string& holder, bool known, Clock::time_point now) const;
  Place add_locked(const std::string& holder, uint64_t sub, bool known, Clock::time_point now);
  void give_way_locked(Place victim);
  bool room_locked(bool known) const;
  // Wakes one waiter of the waiting holder that holds fewest: the one a
  // freed place goes to.
  void wake_next_locked();

  const FairShareOptions opts_;
  mutable std::mutex mu_;
  std::unordered_map<Place, PlaceInfo> places_;
  std::unordered_map<std::string, HolderInfo> holders_;
  size_t used_ = 0;            // not giving way
  size_t strangers_used_ = 0;  // of used_, by holders not known
  uint64_t next_place_ = 1;
  uint64_t next_seq_ = 1;
  // Waiters in acquire(), by holder: how many wait, and what wakes them
  // (one holder's waiters are woken apart from the others').
  struct Waiting {
    size_t count = 0;
    std::condition_variable_any cv;
  };
  std::unordered_map<std::string, Waiting> waiting_;
  uint64_t wakeups_ = 0;
};

}  // namespace qim::platform

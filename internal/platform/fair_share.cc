/*
 * Shares a bounded number of places among holders and picks who gives one up when there is no
 * room. Admission goes through decide_locked, which finds room, names candidates or refuses;
 * give_way_locked then uncounts the victim and add_locked books the newcomer. A victim's record
 * stays until release, so counts and records are dropped at different times. Callers in acquire
 * wait by holder, and a release wakes one of them. One mutex guards all of this state, and the
 * functions ending in _locked expect it to be held.
 */
#include "internal/platform/fair_share.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace qim::platform {

const Error ErrAtCapacity = Error::sentinel("resource at capacity");

std::string HolderKey(const netaddr::IP& ip) {
  if (ip.Is4()) return ip.String();
  // Clearing the last 8 of 16 bytes leaves the /64 prefix, so 2001:db8:1:2:3:4:5:6 counts under
  // 2001:db8:1:2::/64.
  auto bytes = ip.Bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return netaddr::IP::FromBytes(bytes).String() + "/64";
}

// The forms are tried in turn: a bare address, an address with a port, then a bracketed address
// without one. Anything else becomes its own key.
std::string HolderKeyOf(std::string_view address) {
  if (auto ip = netaddr::ParseIP(address)) return HolderKey(*ip);
  if (auto parts = netaddr::SplitHostPort(address)) {
    if (auto ip = netaddr::ParseIP(parts->first)) return HolderKey(*ip);
  }
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    if (auto ip = netaddr::ParseIP(address.substr(1, address.size() - 2))) return HolderKey(*ip);
  }
  return std::string(address);
}

std::unordered_set<std::string> KnownHolders(const std::vector<std::string>& addresses) {
  std::unordered_set<std::string> out;
  for (const std::string& a : addresses) {
    std::string key = HolderKeyOf(a);
    // HolderKeyOf gives text that is no IP literal back as it is.
    if (key != a || netaddr::ParseIP(a)) out.insert(std::move(key));
  }
  return out;
}

FairShare::FairShare(FairShareOptions opts) : opts_(opts) {}

// With capacity 10 and reserve 4, strangers fit while they hold fewer than 6 places, even if
// others stand free; known holders fit until all 10 are used. A reserve above the capacity leaves
// strangers no room.
bool FairShare::room_locked(bool known) const {
  if (opts_.capacity == 0) return true;
  if (used_ >= opts_.capacity) return false;
  if (known) return true;
  const size_t open = opts_.capacity - std::min(opts_.reserve, opts_.capacity);
  return strangers_used_ < open;
}

FairShare::Verdict FairShare::decide_locked(const std::string& holder, bool known,
                                            Clock::time_point now) const {
  Verdict v;
  if (room_locked(known)) {
    v.fits = true;
    return v;
  }
  // A stranger past the strangers' share takes only from strangers; anyone
  // else from whoever holds the most.
  const size_t open = opts_.capacity - std::min(opts_.reserve, opts_.capacity);
  const bool strangers_only = !known && strangers_used_ >= open;
  // A holder without an entry counts as holding 0.
  size_t own = 0;
  if (auto it = holders_.find(holder); it != holders_.end()) own = it->second.count;

  // Holders that hold more than the newcomer's own, most first.
  std::vector<std::pair<size_t, const std::string*>> richer;
  for (const auto& [key, h] : holders_) {
    // Equal counts are skipped too, so a newcomer cannot take from a holder no richer than itself:
    // with 3 places against a largest holding of 3 it is refused.
    if (key == holder || h.count <= own) continue;
    if (strangers_only && h.known) continue;
    richer.emplace_back(h.count, &key);
  }
  // Ties go by key, so the choice does not depend on the hash map's order.
  std::sort(richer.begin(), richer.end(), [](const auto& a, const auto& b) {
    return std::tie(b.first, *b.second) < std::tie(a.first, *a.second);
  });
  for (const auto& [count, key] : richer) {
    const HolderInfo& h = holders_.at(*key);
    struct Cand {
      size_t sub_count;
      bool idle;
      uint64_t order;
      Place place;
    };
    std::vector<Cand> cands;
    for (const Place place : h.places) {
      const PlaceInfo& info = places_.at(place);
      if (info.giving || info.protect) continue;
      if (opts_.newcomer_grace.count() > 0 && now - info.admitted < opts_.newcomer_grace) continue;
      const size_t sub_count = h.subs.count(info.sub) ? h.subs.at(info.sub) : 0;
      // Idle places are ordered by when they became idle, busy ones by admission. The sort
      // compares idle before order, so the two are not mixed.
      cands.push_back({sub_count, info.idle, info.idle ? info.idle_seq : info.seq, place});
    }
    // A holder whose places are all giving way, protected or in their grace is passed over for the
    // next richest.
    if (cands.empty()) continue;
    std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
      if (a.sub_count != b.sub_count) return a.sub_count > b.sub_count;
      if (a.idle != b.idle) return a.idle;
      return a.order < b.order;
    });
    for (const auto& c : cands) v.candidates.push_back(c.place);
    return v;
  }
  v.refused = true;
  return v;
}

FairShare::Place FairShare::add_locked(const std::string& holder, uint64_t sub, bool known,
                                       Clock::time_point now) {
  const Place p = next_place_++;
  PlaceInfo& info = places_[p];
  info.holder = holder;
  info.sub = sub;
  info.known = known;
  info.seq = next_seq_++;
  info.admitted = now;
  HolderInfo& h = holders_[holder];
  ++h.count;
  // Once a known place is added, the holder stays known until its entry is erased.
  h.known = h.known || known;
  ++h.subs[sub];
  h.places.insert(p);
  ++used_;
  if (!known) ++strangers_used_;
  return p;
}

void FairShare::give_way_locked(Place victim) {
  auto it = places_.find(victim);
  // A place gives way once; a second call must not lower the counts again.
  if (it == places_.end() || it->second.giving) return;
  PlaceInfo& info = it->second;
  info.giving = true;
  // The holder's entry is kept even at count 0, because it still lists this place until release.
  if (auto h = holders_.find(info.holder); h != holders_.end()) {
    --h->second.count;
    if (auto s = h->second.subs.find(info.sub); s != h->second.subs.end() && --s->second == 0)
      h->second.subs.erase(s);
  }
  --used_;
  if (!info.known) --strangers_used_;
}

FairShare::Admission FairShare::admit(std::string_view holder, uint64_t sub, bool known) {
  const auto now = Clock::now();
  const std::string key(holder);
  std::lock_guard lk(mu_);
  Verdict v = decide_locked(key, known, now);
  Admission a;
  if (v.refused) return a;
  if (!v.fits) {
    a.victim = v.candidates.front();
    // Uncounting the victim before adding the newcomer leaves used_ unchanged by the exchange.
    give_way_locked(a.victim);
  }
  a.admitted = true;
  a.place = add_locked(key, sub, known, now);
  return a;
}

FairShare::Verdict FairShare::decide(std::string_view holder, bool known) const {
  std::lock_guard lk(mu_);
  return decide_locked(std::string(holder), known, Clock::now());
}

void FairShare::give_way(Place victim) {
  std::lock_guard lk(mu_);
  give_way_locked(victim);
}

FairShare::Place FairShare::add(std::string_view holder, uint64_t sub, bool known) {
  std::lock_guard lk(mu_);
  return add_locked(std::string(holder), sub, known, Clock::now());
}

Result<FairShare::Admission> FairShare::acquire(const Context& ctx, std::string_view holder,
                                                std::chrono::milliseconds wait, uint64_t sub,
                                                bool known) {
  const std::string key(holder);
  std::unique_lock lk(mu_);
  // Free room alone is not enough: with others waiting, a newcomer queues instead of overtaking
  // them.
  if (room_locked(known) && waiting_.empty()) {
    Admission a;
    a.admitted = true;
    a.place = add_locked(key, sub, known, Clock::now());
    return a;
  }
  // The reference stays valid while the map grows, and the entry is erased only when its last
  // waiter leaves.
  Waiting& mine = waiting_[key];
  ++mine.count;
  // A place freed goes to the waiting holder that holds fewest.
  bool first = true;
  auto my_turn = [&] {
    // The first check comes before any sleep and is not counted as a wakeup.
    if (!std::exchange(first, false)) ++wakeups_;
    if (!room_locked(known)) return false;
    auto count_of = [&](const std::string& h) {
      auto it = holders_.find(h);
      return it == holders_.end() ? size_t{0} : it->second.count;
    };
    const size_t own = count_of(key);
    // If this holder has 2 places and another waiting holder has 1, this one keeps waiting. Equal
    // holdings do not hold each other back.
    for (const auto& [h, w] : waiting_)
      if (w.count > 0 && h != key && count_of(h) < own) return false;
    return true;
  };
  const auto until = Clock::now() + wait;
  const bool got = ctx.wait_until(mine.cv, lk, until, my_turn);
  // This must come before wake_next_locked, which would otherwise count the leaving caller as
  // still waiting.
  if (--mine.count == 0) waiting_.erase(key);
  if (got) {
    Admission a;
    a.admitted = true;
    a.place = add_locked(key, sub, known, Clock::now());
    // Room may be left for the next waiter.
    wake_next_locked();
    return a;
  }
  // Leaving, this holder no longer stands before the others.
  wake_next_locked();
  // A context that has ended gets its error; only a plain timeout goes on to take a place from
  // another holder.
  if (auto err = ctx.err()) return fail(*err);
  Verdict v = decide_locked(key, known, Clock::now());
  if (v.refused) return fail(ErrAtCapacity);
  Admission a;
  if (!v.fits) {
    a.victim = v.candidates.front();
    give_way_locked(a.victim);
  }
  a.admitted = true;
  a.place = add_locked(key, sub, known, Clock::now());
  return a;
}

void FairShare::wake_next_locked() {
  if (opts_.capacity != 0 && used_ >= opts_.capacity) return;  // no room for anyone
  Waiting* next = nullptr;
  size_t fewest = 0;
  for (auto& [h, w] : waiting_) {
    if (w.count == 0) continue;
    auto it = holders_.find(h);
    const size_t n = it == holders_.end() ? 0 : it->second.count;
    if (!next || n < fewest) {
      next = &w;
      fewest = n;
    }
  }
  if (next) next->cv.notify_one();
}

void FairShare::release(Place place) {
  std::lock_guard lk(mu_);
  auto it = places_.find(place);
  if (it == places_.end()) return;
  // A named victim was already uncounted, so only a place still in use is uncounted here.
  if (!it->second.giving) give_way_locked(place);
  // Copied because erasing the place destroys the string.
  const std::string holder = it->second.holder;
  places_.erase(it);
  if (auto h = holders_.find(holder); h != holders_.end()) {
    h->second.places.erase(place);
    if (h->second.places.empty()) holders_.erase(h);
  }
  wake_next_locked();
}

void FairShare::set_idle(Place place, bool idle) {
  std::lock_guard lk(mu_);
  auto it = places_.find(place);
  // Repeating the same state returns early, so a place keeps its position among the idle ones.
  if (it == places_.end() || it->second.idle == idle) return;
  it->second.idle = idle;
  if (idle) it->second.idle_seq = next_seq_++;
}

bool FairShare::giving_way(Place place) const {
  std::lock_guard lk(mu_);
  auto it = places_.find(place);
  return it != places_.end() && it->second.giving;
}

void FairShare::set_protected(Place place, bool on) {
  std::lock_guard lk(mu_);
  if (auto it = places_.find(place); it != places_.end()) it->second.protect = on;
}

void FairShare::move(Place place, std::string_view holder) {
  std::lock_guard lk(mu_);
  auto it = places_.find(place);
  // A place giving way is already uncounted for its holder; moving it would count it again.
  if (it == places_.end() || it->second.giving || it->second.holder == holder) return;
  PlaceInfo& info = it->second;
  if (auto h = holders_.find(info.holder); h != holders_.end()) {
    --h->second.count;
    if (auto s = h->second.subs.find(info.sub); s != h->second.subs.end() && --s->second == 0)
      h->second.subs.erase(s);
    h->second.places.erase(place);
    if (h->second.places.empty()) holders_.erase(h);
  }
  info.holder = std::string(holder);
  HolderInfo& h = holders_[info.holder];
  ++h.count;
  // The known flag travels with the place, which is why strangers_used_ needs no change.
  h.known = h.known || info.known;
  ++h.subs[info.sub];
  h.places.insert(place);
}

bool FairShare::below_fair_share(std::string_view holder) const {
  if (opts_.capacity == 0) return true;
  std::lock_guard lk(mu_);
  size_t holders = 0, own = 0;
  bool counted = false;
  for (const auto& [key, h] : holders_) {
    if (h.count == 0) continue;
    ++holders;
    if (key == holder) {
      counted = true;
      own = h.count;
    }
  }
  // A holder with no counted place is still included in the division.
  if (!counted) ++holders;
  // Multiplying avoids rounding: with capacity 10 and 3 holders, 3 places are below the share (9 <
  // 10) and 4 are not (12).
  return own * holders < opts_.capacity;
}

size_t FairShare::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

size_t FairShare::held_by(std::string_view holder) const {
  std::lock_guard lk(mu_);
  auto it = holders_.find(std::string(holder));
  return it == holders_.end() ? 0 : it->second.count;
}

size_t FairShare::waiters() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [h, w] : waiting_) n += w.count;
  return n;
}

uint64_t FairShare::wakeups() const {
  std::lock_guard lk(mu_);
  return wakeups_;
}

double FairShare::load() const {
  if (opts_.capacity == 0) return 0;
  std::lock_guard lk(mu_);
  return static_cast<double>(used_) / static_cast<double>(opts_.capacity);
}

FairShare::Clock::duration FairShare::scaled(Clock::duration base) const {
  // load() takes the mutex itself, so this must not be called with it held.
  const double l = std::clamp(load(), 0.0, 1.0);
  if (l <= 0.5) return base;
  // 1 at half full, 1/4 at the bound.
  const double factor = 1.0 - (l - 0.5) / 0.5 * 0.75;
  return std::chrono::duration_cast<Clock::duration>(base * factor);
}

}  // namespace qim::platform

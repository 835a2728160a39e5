// The one discipline of the node's packet queues: CoDel (RFC 8289) on each
// queue, by the sojourn time of what leaves it, and a hard bound for a
// receiver that stopped taking.
//
//   DropCounters drops;
//   CoDelQueue<Batch> q({}, &drops);
//   q.push(std::move(batch), bytes, now);
//   std::optional<Batch> next = q.pop(now);   // may drop heads of a standing queue
//
// A queue stands when the smallest sojourn over codelInterval stays above
// codelTarget; only then does pop drop, from the head, at CoDel's rising
// rate (interval / sqrt(count)), and it stops as soon as an item leaves
// below the target or the queue drains. A receiver that takes everything at
// each poll drains the queue every time, so whatever each item waited for
// that poll, nothing is dropped; a receiver that takes less than arrives
// keeps the sojourn near the target. A receiver that takes nothing never
// reaches pop: its queue holds at most its byte and item limits, and items
// older than the maximum wait leave at the next push or take (a bound on
// memory, not on latency).
//
// Thread-safety: a queue is not; its owner locks. DropCounters are atomic,
// read from anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace qim::vpnqueue {

using Clock = std::chrono::steady_clock;

// A sojourn the queue may keep without standing: a few batch flushes and a
// scheduling hiccup of a busy machine, well under what a ping or a TCP
// round trip notices.
inline constexpr std::chrono::milliseconds codelTarget{50};
// How long the sojourn must stay above the target before the queue counts as
// standing. It must cover a receiver's poll round trip: a long-poll receiver
// on a 600 ms path is away 600 ms between takes, and with 2 s the queue sees
// at least three takes (and drains, for a receiver that keeps up) before it
// judges; a shorter interval would drop from a slow but healthy path.
inline constexpr std::chrono::milliseconds codelInterval{2000};
// While a queue stands, what waited longer than this leaves dropped at once,
// beside CoDel's rising rate: that rate is gentle enough for TCP, which
// slows at one drop, but takes minutes to match a flow that does not slow
// (UDP at twice the road's rate), whose excess would stand meanwhile.
inline constexpr std::chrono::milliseconds codelStandingMaxSojourn = 4 * codelTarget;
// The oldest an item may grow in a queue whose receiver stopped taking: about
// memory, not latency (a receiver that takes is held by CoDel long before).
inline constexpr std::chrono::milliseconds stalledReceiverMaxWait{4000};

enum class DropCause : std::uint8_t {
  Standing,  // CoDel: the queue stood above its target for an interval
  Stalled,   // nobody took since it was queued, past the maximum wait
  Full,      // no room (items, bytes, a share of a budget)
};

// A reading of DropCounters, or the drops between two readings.
struct DropCounts {
  std::uint64_t standing = 0, stalled = 0, full = 0;

  std::uint64_t total() const { return standing + stalled + full; }
  // What the reports call "expired": dropped for the time it waited.
  std::uint64_t waited() const { return standing + stalled; }
  DropCounts operator-(const DropCounts& o) const {
    return {standing - o.standing, stalled - o.stalled, full - o.full};
  }
  DropCounts& operator+=(const DropCounts& o) {
    standing += o.standing;
    stalled += o.stalled;
    full += o.full;
    return *this;
  }
};

// Items dropped, by cause.
struct DropCounters {
  std::atomic<std::uint64_t> standing{0}, stalled{0}, full{0};

  void count(DropCause cause, std::uint64_t n = 1) {
    switch (cause) {
      case DropCause::Standing:
        standing += n;
        break;
      case DropCause::Stalled:
        stalled += n;
        break;
      case DropCause::Full:
        full += n;
        break;
    }
  }
  DropCounts counts() const { return {standing.load(), stalled.load(), full.load()}; }
  std::uint64_t total() const { return counts().total(); }
  std::uint64_t waited() const { return counts().waited(); }
};

struct CoDelParams {
  Clock::duration target = codelTarget;
  Clock::duration interval = codelInterval;
  Clock::duration standingMaxSojourn = codelStandingMaxSojourn;
  Clock::duration maxWait = stalledReceiverMaxWait;  // zero or less: no bound
  // What may stay behind a leaving item for the queue to count as drained
  // (RFC 8289's one packet; 0 for queues of whole batches).
  std::size_t drainedBytes = 0;
  std::size_t maxItems = 0;  // 0: no bound
  std::size_t maxBytes = 0;  // 0: no bound
};

// A queue held by its limits alone, for tests whose clock is not the
// packets' (a slow machine's pauses are no queue standing).
inline constexpr CoDelParams limitsOnly{.target = Clock::duration::max(), .maxWait = {}};

// CoDel's control state (RFC 8289 section 5), apart from the storage, with
// two additions for flows that do not slow down: while dropping, a head past
// codelStandingMaxSojourn (plus the time the receiver was away before this
// take) is dropped whatever the rate says; and a queue that stood less than
// an interval ago stands again as soon as a head leaves above the target
// (the RFC waits a whole interval, in which such a flow builds the queue up
// again). A queue that drains at every take never stands at all.
class CoDel {
 public:
  explicit CoDel(const CoDelParams& p)
      : target_(p.target), interval_(p.interval), maxSojourn_(p.standingMaxSojourn) {}

  // Whether the head that leaves now after `sojourn` (`drained` when what
  // stays behind counts as empty) may be dropped (RFC 8289's ok_to_drop).
  bool okToDrop(Clock::duration sojourn, bool drained, Clock::time_point now) {
    sojourn_ = sojourn;
    if (drained) {
      firstAbove_.reset();
      return false;
    }
    // What waited only for the receiver to come back is no standing queue.
    if (sojourn < target_ || sojourn - away_ < target_) {
      firstAbove_.reset();
      return false;
    }
    if (lastSpellEnd_ && now - *lastSpellEnd_ < interval_) return true;
    if (!firstAbove_) {
      // An interval spans a few of the receiver's round trips however slow
      // its path: one that takes a batch a poll on a path with a long round
      // trip works off a burst in a few polls.
      firstAbove_ = now + std::max(interval_, pollsPerInterval * away_);
      return false;
    }
    return now >= *firstAbove_;
  }
  // The queue was found empty.
  void empty() {
    firstAbove_.reset();
    stopDropping(std::nullopt);
  }
  // How long the receiver was away before this take (a long poll's round
  // trip): that much of a head's sojourn was spent waiting for the receiver,
  // not standing, so it counts neither against the target nor against
  // codelStandingMaxSojourn.
  void receiverAway(Clock::duration away) { away_ = away; }
  static constexpr int pollsPerInterval = 6;

  // The RFC's dequeue around a `look` that returns the head's judgement
  // (nullopt when the queue is empty, else okToDrop's answer) and a `drop`
  // that drops the head: drops what the law says, and returns whether an
  // item is left at the head to deliver.
  template <class Look, class Drop>
  bool dequeue(Clock::time_point now, Look&& look, Drop&& drop) {
    std::optional<bool> ok = look();
    if (ok && *ok && !dropping_) {
      drop();
      dropping_ = true;
      // Dropping again soon after the last spell: start near its rate.
      const std::uint32_t delta = count_ - lastCount_;
      count_ = delta > 1 && now - dropNext_ < 16 * interval_ ? delta : 1;
      dropNext_ = controlLaw(now);
      lastCount_ = count_;
      ok = look();
    }
    // What stands far past the target goes now, not at the law's pace.
    for (;;) {
      if (!ok) {
        stopDropping(std::nullopt);
        return false;
      }
      if (!*ok) stopDropping(now);
      const bool byLaw = now >= dropNext_;
      if (!dropping_ || !(byLaw || sojourn_ > maxSojourn_ + away_)) return true;
      drop();
      ++count_;
      if (byLaw) dropNext_ = controlLaw(dropNext_);
      ok = look();
    }
  }

 private:
  void stopDropping(std::optional<Clock::time_point> now) {
    if (dropping_ && now) lastSpellEnd_ = now;
    dropping_ = false;
  }

  Clock::time_point controlLaw(Clock::time_point t) const {
    return t + std::chrono::duration_cast<Clock::duration>(
                   interval_ / std::sqrt(static_cast<double>(std::max<std::uint32_t>(count_, 1))));
  }

  Clock::duration target_;
  Clock::duration interval_;
  Clock::duration maxSojourn_;
  Clock::duration sojourn_{};  // of the head last looked at
  Clock::duration away_{};
  std::optional<Clock::time_point> firstAbove_;
  std::optional<Clock::time_point> lastSpellEnd_;
  bool dropping_ = false;
  std::uint32_t count_ = 0;
  std::uint32_t lastCount_ = 0;
  Clock::time_point dropNext_{};
};

// A FIFO held by CoDel, with item and byte limits and the stalled bound.
template <class T>
class CoDelQueue {
 public:
  struct Item {
    T value;
    std::size_t bytes;
    Clock::time_point at;  // queued; a join keeps the first part's time
  };

  // What a dropped item counts as (its packets, say); null: one.
  using Weigh = std::uint64_t (*)(const T&);

  explicit CoDelQueue(CoDelParams p = {}, DropCounters* drops = nullptr, Weigh weigh = nullptr)
      : p_(p), codel_(p), drops_(drops), weigh_(weigh) {}

  // Whether `bytes` more fit the limits (after stalled heads left).
  bool fits(std::size_t bytes) const {
    return (p_.maxItems == 0 || items_.size() < p_.maxItems) &&
           (p_.maxBytes == 0 || bytes_ + bytes <= p_.maxBytes);
  }
  // Queues the item; false (counted Full) when it does not fit.
  bool push(T value, std::size_t bytes, Clock::time_point now) {
    dropStalled(now);
    if (!fits(bytes)) {
      count(DropCause::Full);
      return false;
    }
    bytes_ += bytes;
    items_.push_back({std::move(value), bytes, now});
    return true;
  }
  // The next item to deliver, after CoDel dropped what stands; nullopt when
  // none is left.
  std::optional<T> pop(Clock::time_point now) {
    std::optional<Item> item = popItem(now);
    if (!item) return std::nullopt;
    return std::move(item->value);
  }
  // As pop, with the item's bytes and queueing time.
  std::optional<Item> popItem(Clock::time_point now) {
    // A receiver back after the stalled bound gets nothing that old.
    dropStalled(now);
    // Takes within a millisecond are one poll.
    if (lastPop_ && now - *lastPop_ > std::chrono::milliseconds(1)) {
      codel_.receiverAway(now - *lastPop_);
    }
    lastPop_ = now;
    auto look = [&]() -> std::optional<bool> {
      if (items_.empty()) {
        codel_.empty();
        return std::nullopt;
      }
      const Item& head = items_.front();
      const bool drained = items_.size() == 1 || bytes_ - head.bytes <= p_.drainedBytes;
      return codel_.okToDrop(now - head.at, drained, now);
    };
    auto drop = [&] { dropFront(DropCause::Standing); };
    if (!codel_.dequeue(now, look, drop)) return std::nullopt;
    Item item = std::move(items_.front());
    bytes_ -= item.bytes;
    items_.pop_front();
    return item;
  }
  // Drops the heads queued more than the maximum wait ago: Stalled when
  // nothing was taken since they were queued, else Standing (a receiver that
  // takes, but so little that CoDel's rate has not caught up yet).
  std::size_t dropStalled(Clock::time_point now) {
    if (p_.maxWait <= Clock::duration::zero()) return 0;
    std::size_t n = 0;
    while (!items_.empty() && now - items_.front().at > p_.maxWait) {
      dropFront(lastPop_ && *lastPop_ >= items_.front().at ? DropCause::Standing
                                                           : DropCause::Stalled);
      ++n;
    }
    return n;
  }
  // Puts an item taken by popItem back at the head (it did not fit the
  // receiver's batch): it leaves first next time.
  void unpop(Item item) {
    bytes_ += item.bytes;
    items_.push_front(std::move(item));
  }
  // Drops the head for `cause` (room made for others: Full).
  void dropFront(DropCause cause) {
    count(cause, weigh_ ? weigh_(items_.front().value) : 1);
    (void)takeFront();
  }
  // The oldest item, taken without judgement.
  T takeFront() {
    T v = std::move(items_.front().value);
    bytes_ -= items_.front().bytes;
    items_.pop_front();
    return v;
  }
  // The newest item, for a join: grow it with addBytes.
  Item& back() { return items_.back(); }
  const Item& front() const { return items_.front(); }
  void addBytes(std::size_t n) {
    items_.back().bytes += n;
    bytes_ += n;
  }
  void clear() {
    items_.clear();
    bytes_ = 0;
  }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t bytes() const { return bytes_; }
  const CoDelParams& params() const { return p_; }
  void count(DropCause cause, std::uint64_t n = 1) {
    if (drops_) drops_->count(cause, n);
  }

 private:
  CoDelParams p_;
  CoDel codel_;
  DropCounters* drops_;
  Weigh weigh_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  std::optional<Clock::time_point> lastPop_;
};

}  // namespace qim::vpnqueue

// The heartbeat ticker: ticks at start + k * interval on the steady clock.
//
// At most one tick stays pending: ticks that fall due while the caller is busy
// are merged into one, which the next wait returns at once; missed ticks are
// not made up. So a pass longer than the interval is followed by exactly one
// immediate pass, and the ticks after it keep their phase. A wake makes a
// tick pending at once (merged like the others) and leaves the phase as it
// is. A refresh wake asks for the configuration refresh alone: it is
// pending until a wait returns it, unless a tick or a wake is pending too,
// whose pass includes the refresh and takes it along.
//
// Thread-safety: one caller waits at a time; stop may be called from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/platform/context.h"

namespace qim::node_agent {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts ticking now; the first tick falls due one interval from now.
  // `interval` must be positive (the configuration guarantees it); a due
  // time beyond the clock's range is held at its end, so such a tick never
  // falls due.
  explicit Ticker(Clock::duration interval);

  // What a wait ended on.
  enum class Due { stopped, pass, refresh };

  // Waits for a tick, a wake or a refresh wake, or for `ctx` to end:
  // stopped when `ctx` is done (also when something is pending then: the
  // stop wins) or the ticker was stopped and `ctx` ended; pass for a tick
  // or a wake; refresh for a refresh wake alone.
  Due next(const Context& ctx);

  // next(), with a refresh wake counted as a tick: true for either.
  bool wait(const Context& ctx);

  // A tick is pending from now on (no effect once stopped). Any thread.
  void wake();
  // A refresh is pending from now on (no effect once stopped). Any thread.
  void wake_refresh();

  // No tick falls due after this; waits end only with their context.
  void stop();

 private:
  const Clock::duration interval_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point next_;
  bool stopped_ = false;
  bool woken_ = false;
  bool refresh_ = false;
};

}  // namespace qim::node_agent

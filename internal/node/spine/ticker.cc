#include "internal/node/spine/ticker.h"

namespace qim::node_agent {

namespace {

// `t + d` for a positive `d`, held at the clock's end instead of wrapping: an
// interval of centuries (the largest duration the settings accept) then
// means "never", not a due time in the past that would tick without pause.
Ticker::Clock::time_point saturating_add(Ticker::Clock::time_point t, Ticker::Clock::duration d) {
  if (d > Ticker::Clock::time_point::max() - t) return Ticker::Clock::time_point::max();
  return t + d;
}

}  // namespace

Ticker::Ticker(Clock::duration interval)
    : interval_(interval), next_(saturating_add(Clock::now(), interval)) {}

bool Ticker::wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (ctx.done()) return false;
    if (stopped_) {
      ctx.wait(cv_, lk, [] { return false; });
      return false;
    }
    Clock::time_point due = next_;
    if (!woken_) ctx.wait_until(cv_, lk, due, [&] { return stopped_ || woken_; });
    if (ctx.done() || stopped_) continue;
    auto now = Clock::now();
    if (woken_) {
      // The wake is the pending tick; one that fell due too is merged in.
      woken_ = false;
      if (now >= due) next_ = saturating_add(due + ((now - due) / interval_) * interval_, interval_);
      return true;
    }
    if (now < due) continue;  // spurious wake-up
    // Consume the pending tick (however many fell due) and schedule the first
    // tick after now, on the original phase.
    auto missed = (now - due) / interval_;
    next_ = saturating_add(due + missed * interval_, interval_);
    return true;
  }
}

void Ticker::wake() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    woken_ = true;
  }
  cv_.notify_all();
}

void Ticker::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace qim::node_agent

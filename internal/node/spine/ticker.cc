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

Ticker::Due Ticker::next(const Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (ctx.done()) return Due::stopped;
    if (stopped_) {
      ctx.wait(cv_, lk, [] { return false; });
      return Due::stopped;
    }
    Clock::time_point due = next_;
    if (!woken_ && !refresh_) {
      ctx.wait_until(cv_, lk, due, [&] { return stopped_ || woken_ || refresh_; });
    }
    if (ctx.done() || stopped_) continue;
    auto now = Clock::now();
    if (woken_ || now >= due) {
      // A tick or a wake is pending: one pass, which takes a pending
      // refresh along; ticks that fell due meanwhile are merged in, and the
      // next one keeps the original phase.
      woken_ = false;
      refresh_ = false;
      if (now >= due) next_ = saturating_add(due + ((now - due) / interval_) * interval_, interval_);
      return Due::pass;
    }
    if (refresh_) {
      refresh_ = false;
      return Due::refresh;
    }
    // A spurious wake-up.
  }
}

bool Ticker::wait(const Context& ctx) { return next(ctx) != Due::stopped; }

void Ticker::wake() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    woken_ = true;
  }
  cv_.notify_all();
}

void Ticker::wake_refresh() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    refresh_ = true;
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

#include "cmd/qim-node-agent/ticker.h"

namespace qim::node_agent {

Ticker::Ticker(Clock::duration interval) : interval_(interval), next_(Clock::now() + interval) {}

bool Ticker::wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (ctx.done()) return false;
    if (stopped_) {
      ctx.wait(cv_, lk, [] { return false; });
      return false;
    }
    Clock::time_point due = next_;
    ctx.wait_until(cv_, lk, due, [&] { return stopped_; });
    if (ctx.done() || stopped_) continue;
    auto now = Clock::now();
    if (now < due) continue;  // spurious wake-up
    // Consume the pending tick (however many fell due) and schedule the first
    // tick after now, on the original phase.
    auto missed = (now - due) / interval_;
    next_ = due + (missed + 1) * interval_;
    return true;
  }
}

void Ticker::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace qim::node_agent

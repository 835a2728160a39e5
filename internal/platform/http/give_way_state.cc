/*
 * Tracks one request at a time under a single mutex and decides whether it can be asked to give
 * way. The connection side reports progress through begin(), wait_context(), body_reading() and
 * stop_waiting(); the asking side looks with gives_way_since() and then calls ask(), which decides
 * again under the lock because the request may have moved on in between.
 */
#include "internal/platform/http/give_way_state.h"

namespace qim::platform::http {

void GiveWayState::begin() {
  std::lock_guard lk(mu_);
  request_began_ = Clock::now();
  reading_body_ = false;
  body_arrivals_.clear();
  body_arrived_ = 0;
  waiting_ = false;
  asked_ = false;
  wait_ctx_.reset();
  wait_cancel_.reset();
}

Context GiveWayState::wait_context(const Context& request_ctx, bool may_wait) {
  std::lock_guard lk(mu_);
  if (!wait_ctx_) {
    auto [ctx, cancel] = with_cancel(request_ctx);
    // The request may have been asked during its body read, before this context existed; a handler
    // that waits now must find it already ended.
    if (asked_) cancel();
    wait_ctx_ = std::move(ctx);
    wait_cancel_ = std::move(cancel);
  }
  if (may_wait) waiting_ = true;
  return *wait_ctx_;
}

bool GiveWayState::asked() const {
  std::lock_guard lk(mu_);
  return asked_;
}

void GiveWayState::stop_waiting() {
  std::lock_guard lk(mu_);
  waiting_ = false;
}

void GiveWayState::body_reading(bool on, size_t got) {
  std::lock_guard lk(mu_);
  reading_body_ = on;
  if (got == 0) return;
  const auto now = Clock::now();
  body_arrivals_.emplace_back(now, got);
  body_arrived_ += got;
  drop_old_arrivals_locked(now);
}

void GiveWayState::drop_old_arrivals_locked(Clock::time_point now) {
  // With a minimum of 100 and arrivals of 60, 50 and 70, the 60 goes (120 remain) and the 50 stays
  // (70 would not do), so the deque stays short without changing the verdict.
  while (!body_arrivals_.empty() && (now - body_arrivals_.front().first > window_ ||
                                     body_arrived_ - body_arrivals_.front().second >= min_bytes_)) {
    body_arrived_ -= body_arrivals_.front().second;
    body_arrivals_.pop_front();
  }
}

bool GiveWayState::gives_way_locked(Clock::time_point now) {
  if (asked_) return false;
  if (waiting_) return true;
  if (!reading_body_ || window_.count() <= 0) return false;
  // A request younger than the window has not had the time to bring the minimum.
  if (now - request_began_ < window_) return false;
  drop_old_arrivals_locked(now);
  return body_arrived_ < min_bytes_;
}

std::optional<GiveWayState::Clock::time_point> GiveWayState::gives_way_since(
    Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (!gives_way_locked(now)) return std::nullopt;
  return request_began_;
}

GiveWayState::Ask GiveWayState::ask(Clock::time_point now, std::optional<CancelFunc>& cancel) {
  std::lock_guard lk(mu_);
  if (!gives_way_locked(now)) return Ask::refused;
  asked_ = true;
  if (waiting_) {
    waiting_ = false;
    cancel = wait_cancel_;
    return Ask::end_wait;
  }
  return Ask::end_body;
}

}  // namespace qim::platform::http

// Cancellation contexts: a tree of cancellation signals with optional deadlines.
//
// A Context is a cheap handle; copies share one state. A child is done when it
// is cancelled, when its deadline passes, or when its parent is done (it then
// reports its parent's error). Errors read "context canceled" and
// "context deadline exceeded" (the sentinels ErrCanceled, ErrDeadlineExceeded).
//
// Blocking code waits through the context so it wakes on cancellation:
//   std::unique_lock lk(mu_);
//   if (!ctx.wait(cv_, lk, [&] { return ready_; })) return fail(*ctx.err());
// and I/O that cannot wait on a condition variable registers a callback:
//   auto reg = ctx.on_done([&] { socket.shutdown(); });
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/platform/error.h"

namespace qim {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// Unregisters its callback when destroyed (waiting for a run in progress).
class CancelCallback {
 public:
  CancelCallback() = default;
  explicit CancelCallback(std::unique_ptr<std::stop_callback<std::function<void()>>> cb)
      : cb_(std::move(cb)) {}

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class CancelFunc;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // The root: never done, no deadline.
  static Context background();

  bool done() const;
  // The reason once done; empty while not done.
  std::optional<Error> err() const;
  // The effective deadline (the earliest along the chain), if any.
  std::optional<Clock::time_point> deadline() const;
  // Stop is requested exactly when the context becomes done.
  std::stop_token stop_token() const;

  // Waits until `pred()` holds or the context is done. Returns pred()'s last value.
  template <typename Lock, typename Pred>
  bool wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, stop_token(), std::move(pred));
  }
  // As wait, also returning at `until`.
  template <typename Lock, typename Pred>
  bool wait_until(std::condition_variable_any& cv, Lock& lock, Clock::time_point until,
                  Pred pred) const {
    return cv.wait_until(lock, stop_token(), until, std::move(pred));
  }
  // Sleeps for `d`; returns false when the context ended the sleep early.
  bool sleep_for(Clock::duration d) const;

  // Runs `fn` once when the context is done: at once on this thread when it
  // already is, otherwise on the thread that cancels it. Keep the handle alive
  // for as long as `fn` may run.
  [[nodiscard]] CancelCallback on_done(std::function<void()> fn) const;

  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  friend std::pair<Context, CancelFunc> with_cancel(const Context& parent);
  friend std::pair<Context, CancelFunc> with_deadline(const Context& parent, Clock::time_point at);
  std::shared_ptr<State> s_;
};

// Cancels its context with ErrCanceled; idempotent; callable from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<Context::State> s_;
};

// now + d on the steady clock, held at the clock's ends, so a configured
// interval of centuries never wraps into the past.
Context::Clock::time_point steady_after(Context::Clock::duration d);

std::pair<Context, CancelFunc> with_cancel(const Context& parent);
std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point at);
std::pair<Context, CancelFunc> with_timeout(const Context& parent, Context::Clock::duration d);

namespace detail {
// Deadlines the process-wide timer still holds: one per context with a
// deadline of its own that has not yet ended or been destroyed. For tests.
size_t deadline_timer_entries();
}  // namespace detail

}  // namespace qim

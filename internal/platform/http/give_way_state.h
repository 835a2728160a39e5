// Internal to the http server: whether the request in progress on a
// connection can give its connection's place up at the bound, and asking it
// to.
//
// Two kinds of request can: one whose body arrives slower than a minimum
// rate (fewer than `slow_body_min_bytes` in the last `slow_body_window`,
// and read for at least that long), and one whose handler waits on its
// give-way context without having started its reply (a long poll).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/platform/context.h"

namespace qim::platform::http {

class GiveWayState {
 public:
  using Clock = std::chrono::steady_clock;

  GiveWayState(std::chrono::milliseconds slow_body_window, size_t slow_body_min_bytes)
      : window_(slow_body_window), min_bytes_(slow_body_min_bytes) {}

  // A new request begins: nothing of the last one is kept.
  void begin();
  // A child of `request_ctx` that ask() may end; while `may_wait` (no reply
  // started, not hijacked) the request counts as waiting from now on.
  Context wait_context(const Context& request_ctx, bool may_wait);
  // The request was asked to give way.
  bool asked() const;
  // The reply started (or the request ended): the wait is over.
  void stop_waiting();
  // A body read begins (`on`) or ends having brought `got` bytes.
  void body_reading(bool on, size_t got);

  // When the request began, if it can give way now.
  std::optional<Clock::time_point> gives_way_since(Clock::time_point now);

  enum class Ask {
    refused,   // it cannot (any more)
    end_wait,  // a waiting handler: `cancel` ends its give-way context
    end_body,  // a slow body: the read in progress is to fail
  };
  // Asks the request to give way, if it still can. `cancel` is to be run
  // without the caller's locks.
  Ask ask(Clock::time_point now, std::optional<CancelFunc>& cancel);

 private:
  bool gives_way_locked(Clock::time_point now);
  // Drops the oldest arrivals once the rest make the minimum or they are
  // older than the window.
  void drop_old_arrivals_locked(Clock::time_point now);

  const std::chrono::milliseconds window_;
  const size_t min_bytes_;
  mutable std::mutex mu_;
  Clock::time_point request_began_{};
  bool reading_body_ = false;  // waiting for body bytes
  std::deque<std::pair<Clock::time_point, size_t>> body_arrivals_;
  size_t body_arrived_ = 0;  // their sum
  bool waiting_ = false;     // on wait_ctx_, no reply yet
  bool asked_ = false;
  std::optional<Context> wait_ctx_;
  std::optional<CancelFunc> wait_cancel_;
};

}  // namespace qim::platform::http

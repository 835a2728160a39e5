// Test support: a gate that holds every call passing it until it is opened,
// and counts them, so a test waits for the calls it means to hold (not for
// a time) and then lets them all go.
//
//   HoldGate gate;
//   handler = [&](const Context& ctx, ...) { gate.pass(ctx, 60s); return ...; };
//   ASSERT_TRUE(gate.waitHeld(64, 60s));
//   gate.open();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "internal/platform/context.h"

namespace qim::test_support {

class HoldGate {
 public:
  ~HoldGate() { open(); }
  // Holds the caller until open(), its context ends or `limit` passes.
  void pass(const Context& ctx, std::chrono::nanoseconds limit) {
    std::unique_lock lk(mu_);
    ++entered_;
    ++held_;
    cv_.notify_all();
    ctx.wait_until(cv_, lk, steady_after(limit), [&] { return open_; });
    --held_;
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Calls that passed (or are passing) the gate.
  std::size_t entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }
  // Waits until `n` calls are held at once; false past `limit`.
  bool waitHeld(std::size_t n, std::chrono::nanoseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return held_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t entered_ = 0;
  std::size_t held_ = 0;
  bool open_ = false;
};

}  // namespace qim::test_support

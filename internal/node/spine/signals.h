// The stop on SIGINT and SIGTERM: the first of them cancels one context.
//
// No asynchronous handler runs: the two signals are blocked in the thread
// that creates the SignalCanceller (and so in every thread started after it),
// and one thread of the canceller takes them with sigwait(3). The first
// signal calls the cancel function; further signals are taken and change
// nothing.
//
// Thread-safety: create and release on the main thread, before other threads
// are started (a thread started earlier keeps its own mask and could receive
// the signal with its default action).
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "internal/platform/context.h"

namespace qim::node_agent {

class SignalCanceller {
 public:
  explicit SignalCanceller(CancelFunc cancel);
  // Releases the signal handling (see release).
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

  // Ends the waiting thread; idempotent. The two signals stay blocked in the
  // creating thread, so one that arrives while the process finishes its stop
  // is discarded at exit instead of killing the process midway.
  void release();

 private:
  void run(sigset_t set);

  CancelFunc cancel_;
  std::atomic<bool> releasing_{false};
  std::jthread waiter_;
};

}  // namespace qim::node_agent

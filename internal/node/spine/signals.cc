#include "internal/node/spine/signals.h"

#include <pthread.h>

namespace qim::node_agent {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalCanceller::SignalCanceller(CancelFunc cancel) : cancel_(std::move(cancel)) {
  sigset_t set = stop_signals();
  // Blocked before the waiter starts, so the waiter inherits the mask too and
  // no thread of the process ever takes these signals asynchronously.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::jthread([this, set] { run(set); });
}

SignalCanceller::~SignalCanceller() { release(); }

void SignalCanceller::run(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // release() wakes this thread with a signal of its own; a real signal
    // that arrives during the release is as good a wake-up.
    if (releasing_.load()) return;
    cancel_();  // idempotent: a second signal changes nothing
  }
}

void SignalCanceller::release() {
  if (!waiter_.joinable()) return;
  releasing_.store(true);
  // A thread-directed signal stays pending for the waiter alone (it is
  // blocked everywhere) and ends its sigwait.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
}

}  // namespace qim::node_agent

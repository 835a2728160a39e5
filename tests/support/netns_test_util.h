// Test support for tests that change network state: the test program enters
// a fresh network namespace in main (before any thread starts), and further
// namespaces live on threads of their own. Nothing is named, so nothing is
// left behind: a namespace ends with the last thread and socket in it.
#pragma once

#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/platform/exec/exec.h"

namespace qim::vpnruntime::testing {

// Why the namespace tests cannot run here, or empty when they can.
inline std::string& netnsSkipReason() {
  static std::string reason = "the test program did not enter a network namespace";
  return reason;
}

inline ino_t currentNetnsInode() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// Called first in main: moves the whole process into a fresh network
// namespace, so the host's own is never touched.
inline void enterFreshProcessNetns() {
  auto& reason = netnsSkipReason();
  if (::geteuid() != 0) {
    reason = "needs root to create network namespaces";
    return;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    reason = "no /dev/net/tun";
    return;
  }
  const ino_t host = currentNetnsInode();
  if (::unshare(CLONE_NEWNET) != 0) {
    reason = "unshare(CLONE_NEWNET) refused";
    return;
  }
  if (host == 0 || currentNetnsInode() == host) {
    reason = "the new network namespace is not distinct from the host's";
    return;
  }
  reason.clear();
}

// A thread in a network namespace of its own; run() executes work there.
// Sockets and TUN devices made there stay in that namespace whatever thread
// later uses them; programs started there run there.
class NetnsThread {
 public:
  NetnsThread() {
    std::promise<std::string> started;
    auto fut = started.get_future();
    thread_ = std::jthread([this, &started](std::stop_token stop) {
      if (::unshare(CLONE_NEWNET) != 0) {
        started.set_value("unshare(CLONE_NEWNET) refused");
        return;
      }
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      started.set_value("");
      loop(stop);
    });
    std::string err = fut.get();
    if (!err.empty()) error_ = err;
  }
  ~NetnsThread() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  const std::optional<std::string>& error() const { return error_; }
  pid_t tid() const { return tid_; }

  template <typename F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    {
      std::lock_guard lk(mu_);
      work_.emplace_back([&task] { task(); });
    }
    cv_.notify_all();
    return fut.get();
  }

 private:
  void loop(std::stop_token) {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || !work_.empty(); });
      if (work_.empty()) return;
      auto w = std::move(work_.front());
      work_.pop_front();
      lk.unlock();
      w();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  pid_t tid_ = 0;
  std::optional<std::string> error_;
  std::jthread thread_;
};

// Runs a program in the calling thread's namespace; its output, or the
// failure with the output appended.
inline std::string command(const std::vector<std::string>& argv, bool* failed = nullptr) {
  platform::exec::SystemRunner runner;
  auto r = runner.Run(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (failed) *failed = r.Err.has_value();
  if (r.Err) return r.Err->message() + ": " + r.Output;
  return r.Output;
}

}  // namespace qim::vpnruntime::testing

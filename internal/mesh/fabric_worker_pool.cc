#include "internal/mesh/fabric_worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace qim::mesh {

const Error ErrFabricTaskLimitReached = Error::sentinel("fabric task limit reached");
const Error ErrFabricTaskPoolClosed = Error::sentinel("fabric task pool is closed");

struct fabricWorkerPool::State : std::enable_shared_from_this<State> {
  struct Worker {
    std::jthread thread;
    std::condition_variable cv;
    std::function<void()> task;
  };

  explicit State(fabricWorkerPoolOptions o) : options(std::move(o)) {}

  ~State() {
    // Runs on a worker only when that worker dropped the last reference on
    // its way out: its own thread cannot join itself.
    for (Worker& w : workers) {
      if (w.thread.joinable() && w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
    }
    if (retired.joinable() && retired.get_id() == std::this_thread::get_id()) retired.detach();
  }

  const fabricWorkerPoolOptions options;
  std::mutex mu;
  bool closed = false;
  std::list<Worker> workers;
  std::vector<Worker*> idle;  // most recently idle last: the warm one is reused first
  std::jthread retired;       // the last worker that ended, joined by the next or by Close

  Status submit(std::function<void()> task, bool idleOnly = false) {
    std::unique_lock lk(mu);
    if (closed) return fail(ErrFabricTaskPoolClosed);
    if (idleOnly && idle.empty()) return fail(ErrFabricTaskLimitReached);
    if (!idle.empty()) {
      Worker* w = idle.back();
      idle.pop_back();
      w->task = std::move(task);
      // Notified under the lock: a worker that retires frees its record, so
      // no notification may still be on its way once the lock is released.
      w->cv.notify_one();
      return ok();
    }
    if (workers.size() >= std::max<std::size_t>(options.MaxWorkers, 1)) {
      return fail(ErrFabricTaskLimitReached);
    }
    try {
      auto it = workers.emplace(workers.end());
      it->task = std::move(task);
      try {
        auto body = [self = shared_from_this(), w = &*it] { self->run(w); };
        it->thread = options.StartThread ? options.StartThread(body) : std::jthread(body);
      } catch (...) {
        workers.erase(it);
        throw;
      }
    } catch (const std::exception& e) {
      return fail(errorf("start fabric task: {}", e.what()));
    } catch (...) {
      return fail("start fabric task: unknown failure");
    }
    return ok();
  }

  void run(Worker* w) {
    std::unique_lock lk(mu);
    for (;;) {
      while (!w->task && !closed) {
        const bool timedOut = w->cv.wait_for(lk, options.RetireAfter) == std::cv_status::timeout;
        if (timedOut && !w->task && !closed && workers.size() > options.KeepIdle) {
          retire(w, lk);
          return;
        }
      }
      if (!w->task) return;  // closed
      std::function<void()> task = std::move(w->task);
      w->task = nullptr;
      lk.unlock();
      try {
        task();
      } catch (...) {
        // A task's failure is the task's own; the worker goes on.
      }
      task = nullptr;  // its captures go before the worker is offered again
      lk.lock();
      if (closed) return;
      idle.push_back(w);
    }
  }

  // Ends an idle worker: off the idle list (no Submit can pick it any more),
  // its record freed, its thread left for the next retiree or Close to join.
  void retire(Worker* w, std::unique_lock<std::mutex>& lk) {
    idle.erase(std::remove(idle.begin(), idle.end(), w), idle.end());
    std::jthread previous = std::move(retired);
    for (auto it = workers.begin(); it != workers.end(); ++it) {
      if (&*it == w) {
        retired = std::move(it->thread);
        workers.erase(it);
        break;
      }
    }
    lk.unlock();
    // `previous` ended before this worker retired: joined here at once.
  }

  void close() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lk(mu);
      closed = true;
      for (Worker& w : workers) {
        w.cv.notify_one();
        if (w.thread.joinable() && w.thread.get_id() != std::this_thread::get_id()) {
          threads.push_back(std::move(w.thread));
        }
      }
      idle.clear();
      if (retired.joinable() && retired.get_id() != std::this_thread::get_id()) {
        threads.push_back(std::move(retired));
      }
    }
    threads.clear();  // joins, outside the lock: running tasks finish first
  }
};

fabricWorkerPool::fabricWorkerPool(fabricWorkerPoolOptions options)
    : s_(std::make_shared<State>(std::move(options))) {}

fabricWorkerPool::~fabricWorkerPool() { s_->close(); }

Status fabricWorkerPool::Submit(std::function<void()> task) { return s_->submit(std::move(task)); }

Status fabricWorkerPool::SubmitToIdle(std::function<void()> task) {
  return s_->submit(std::move(task), true);
}

void fabricWorkerPool::Close() { s_->close(); }

std::size_t fabricWorkerPool::Workers() const {
  std::lock_guard lk(s_->mu);
  return s_->workers.size();
}

std::size_t fabricWorkerPool::Busy() const {
  std::lock_guard lk(s_->mu);
  return s_->workers.size() - s_->idle.size();
}

}  // namespace qim::mesh

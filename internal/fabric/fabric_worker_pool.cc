#include "internal/fabric/fabric_worker_pool.h"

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

namespace {

// A pool as the other pools of the process see it.
struct idleHolder {
  virtual ~idleHolder() = default;
  // Ends every idle worker (the kept floor included) and hands their
  // threads, to be joined, to `out`.
  virtual void giveUpIdle(std::vector<std::jthread>& out) = 0;
};

// Every pool of the process. The process's task limit counts all their
// threads, so a pool that cannot start one has the others end their idle
// workers and tries again: idle threads of one pool never keep another from
// starting a task. Never destroyed: pools may outlive static destruction.
struct poolRegistry {
  std::mutex mu;
  std::vector<std::weak_ptr<idleHolder>> pools;

  static poolRegistry& get() {
    static auto* r = new poolRegistry;
    return *r;
  }

  void add(const std::shared_ptr<idleHolder>& pool) {
    std::lock_guard lk(mu);
    std::erase_if(pools, [](const auto& p) { return p.expired(); });
    pools.push_back(pool);
  }

  // Ends the idle workers of every pool but `except` and waits until their
  // threads are gone; returns how many there were.
  std::size_t shedIdle(const idleHolder* except) {
    std::vector<std::shared_ptr<idleHolder>> live;
    {
      std::lock_guard lk(mu);
      for (const auto& p : pools) {
        if (auto pool = p.lock(); pool && pool.get() != except) live.push_back(std::move(pool));
      }
    }
    std::vector<std::jthread> threads;
    for (const auto& pool : live) pool->giveUpIdle(threads);
    const std::size_t n = threads.size();
    threads.clear();  // joins, with no pool's lock held
    return n;
  }
};

// Tries to start a thread again after other pools gave up idle ones: an
// ended thread leaves the kernel's count a moment after its join returns.
constexpr int kStartRetries = 5;
constexpr std::chrono::milliseconds kStartRetryPause{1};

}  // namespace

struct fabricWorkerPool::State : idleHolder, std::enable_shared_from_this<State> {
  struct Worker {
    std::jthread thread;
    // Shared with a Submit that notifies after unlocking: by then the worker
    // may have run the task and retired, freeing this record.
    std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
    std::function<void()> task;
    bool givenUp = false;  // its thread was taken by giveUpIdle: end, freeing the record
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
    for (int attempt = 0;; ++attempt) {
      std::unique_lock lk(mu);
      if (closed) return fail(ErrFabricTaskPoolClosed);
      if (idleOnly && idle.empty()) return fail(ErrFabricTaskLimitReached);
      if (!idle.empty()) {
        Worker* w = idle.back();
        idle.pop_back();
        w->task = std::move(task);
        // Handed to this worker alone, and woken once the lock is free, so it
        // does not wake only to wait for the lock.
        std::shared_ptr<std::condition_variable> cv = w->cv;
        lk.unlock();
        cv->notify_one();
        return ok();
      }
      if (workers.size() >= std::max<std::size_t>(options.MaxWorkers, 1)) {
        return fail(ErrFabricTaskLimitReached);
      }
      Status started = startWorker(task);
      if (started || attempt == kStartRetries) return started;
      lk.unlock();
      // Other pools' idle threads may be what the process is short of.
      if (attempt == 0 && poolRegistry::get().shedIdle(this) == 0) return started;
      if (attempt > 0) std::this_thread::sleep_for(kStartRetryPause);
    }
  }

  // A new worker for `task` (left as it is on an error); under `mu`.
  Status startWorker(std::function<void()>& task) {
    try {
      auto it = workers.emplace(workers.end());
      try {
        auto body = [self = shared_from_this(), w = &*it] { self->run(w); };
        it->thread = options.StartThread ? options.StartThread(body) : std::jthread(body);
      } catch (...) {
        workers.erase(it);
        throw;
      }
      // The thread waits for `mu` before it looks at its task.
      it->task = std::move(task);
    } catch (const std::exception& e) {
      return fail(errorf("start fabric task: {}", e.what()));
    } catch (...) {
      return fail("start fabric task: unknown failure");
    }
    return ok();
  }

  void giveUpIdle(std::vector<std::jthread>& out) override {
    std::lock_guard lk(mu);
    for (Worker* w : idle) {
      w->givenUp = true;
      out.push_back(std::move(w->thread));
      w->cv->notify_one();
    }
    idle.clear();
    if (retired.joinable()) out.push_back(std::move(retired));
  }

  void run(Worker* w) {
    std::unique_lock lk(mu);
    for (;;) {
      while (!w->task && !closed) {
        if (w->givenUp) {
          // Another pool joins this thread; the record goes with it.
          workers.remove_if([w](const Worker& x) { return &x == w; });
          return;
        }
        const bool timedOut = w->cv->wait_for(lk, options.RetireAfter) == std::cv_status::timeout;
        if (timedOut && !w->task && !closed && !w->givenUp && workers.size() > options.KeepIdle) {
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
        w.cv->notify_one();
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
    : s_(std::make_shared<State>(std::move(options))) {
  poolRegistry::get().add(s_);
}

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

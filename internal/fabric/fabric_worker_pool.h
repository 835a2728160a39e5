// fabricWorkerPool: the bounded set of threads the fabric server runs its
// connection and stream tasks on.
//
// Tasks block (they read QUIC streams and call handlers that may forward to
// the next hop), so each running task holds one thread; the pool bounds how
// many there are and reuses them: a task goes to an idle worker, or to a new
// one while fewer than the bound exist, or is refused. No thread is created
// per task once the pool has grown to the load, and workers idle for longer
// than the retire time end (down to a floor kept warm), each joined by the
// next worker that retires or by Close. The process's task limit counts the
// threads of every pool: a pool that cannot start a thread has the other
// pools of the process end their idle workers (floors included) and tries
// again, so idle threads of one pool never keep another from starting a task.
//
//   fabricWorkerPool pool({.MaxWorkers = 1024});
//   if (auto st = pool.Submit([s] { serve(s); }); !st) refuse(s, st.error());
//   pool.Close();   // refuses new tasks, waits for running ones
//
// An exception leaving a task is contained: the worker goes on with the
// next task.
//
// Thread-safety: all operations may be called from any thread, Submit from a
// task too; Close from a task joins every worker but the calling one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "internal/platform/error.h"

namespace qim::mesh {

// "fabric task limit reached": every worker is busy and the bound is reached.
extern const Error ErrFabricTaskLimitReached;
// "fabric task pool is closed".
extern const Error ErrFabricTaskPoolClosed;

struct fabricWorkerPoolOptions {
  std::size_t MaxWorkers = 1;  // the bound on threads (at least 1)
  std::size_t KeepIdle = 0;    // idle workers kept however long they idle
  std::chrono::nanoseconds RetireAfter =
      std::chrono::seconds(30);  // idle time before a worker ends
  // Starts a worker's thread; for tests that make it fail. Empty: std::jthread.
  std::function<std::jthread(std::function<void()>)> StartThread = {};
};

class fabricWorkerPool {
 public:
  explicit fabricWorkerPool(fabricWorkerPoolOptions options);
  // Closes the pool.
  ~fabricWorkerPool();
  fabricWorkerPool(const fabricWorkerPool&) = delete;
  fabricWorkerPool& operator=(const fabricWorkerPool&) = delete;

  // Runs `task` on a worker. Errors: ErrFabricTaskLimitReached,
  // ErrFabricTaskPoolClosed, or "start fabric task: <reason>" when a new
  // worker's thread cannot be started, even once the other pools gave up
  // their idle threads; `task` is then not run.
  Status Submit(std::function<void()> task);
  // Runs `task` on an idle worker only; never starts a thread. Fails with
  // ErrFabricTaskLimitReached when no worker is idle (or the pool's closed
  // error); `task` is then not run.
  Status SubmitToIdle(std::function<void()> task);
  // Refuses further tasks, wakes idle workers and joins every worker (all
  // but the calling one) once its task is done. Idempotent.
  void Close();

  // Workers alive, and those running a task.
  std::size_t Workers() const;
  std::size_t Busy() const;

 private:
  struct State;
  // Workers hold the state too, so a task may drop the pool's last owner.
  std::shared_ptr<State> s_;
};

}  // namespace qim::mesh

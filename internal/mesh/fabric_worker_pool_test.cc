/*
 * Exercises the worker pool with real threads: its bound, reuse of idle workers, throwing tasks,
 * retirement and closing. Latches hold tasks in place where a test needs several workers busy at
 * once, and a bounded poll waits for states the pool reaches on its own time. A counter in the
 * thread starter shows whether a worker was reused or a new thread was made.
 */
#include "internal/mesh/fabric_worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

// Pool options that count the threads the pool starts.
fabricWorkerPoolOptions counted(std::atomic<int>& starts, std::size_t max) {
  // `KeepIdle` equals the maximum, so no worker retires and the start count stays exact. `starts`
  // is held by reference and must outlive the pool.
  return {.MaxWorkers = max,
          .KeepIdle = max,
          .RetireAfter = 30s,
          .StartThread = [&starts](std::function<void()> body) {
            ++starts;
            return std::jthread(std::move(body));
          }};
}

// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred) {
  // Sleeps at most 1000 times 5 ms, about 5 seconds. `pred` runs once more after the loop, so it
  // must tolerate repeated calls.
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  return pred();
}

// SubmitToIdle never starts a thread: with no worker idle it refuses, with
// one idle it runs the task there.
TEST(FabricWorkerPool, SubmitToIdleUsesOnlyAnIdleWorker) {
  std::atomic<int> starts{0};
  fabricWorkerPool pool(counted(starts, 4));
  std::atomic<int> ran{0};
  auto none = pool.SubmitToIdle([&] { ++ran; });
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrFabricTaskLimitReached));
  EXPECT_EQ(starts.load(), 0);
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  // The count alone is not enough: it rises inside the task, before the worker is back on the idle
  // list, and `SubmitToIdle` could still be refused.
  ASSERT_TRUE(eventually([&] { return ran.load() == 1 && pool.Busy() == 0; }));
  ASSERT_TRUE(pool.SubmitToIdle([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran.load() == 2; }));
  EXPECT_EQ(starts.load(), 1);
  pool.Close();
  auto closed = pool.SubmitToIdle([] {});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is(closed.error(), ErrFabricTaskPoolClosed));
}

TEST(FabricWorkerPool, RefusesPastTheBoundAndReusesItsWorkers) {
  std::atomic<int> starts{0};
  fabricWorkerPool pool(counted(starts, 2));
  std::latch release(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      // Keeps both workers occupied, so the third submission meets a full pool.
      release.wait();
      ++ran;
    }));
  }
  auto refused = pool.Submit([] {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrFabricTaskLimitReached));
  release.count_down();
  ASSERT_TRUE(eventually([&] { return pool.Busy() == 0; }));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit([&] { ++ran; }));
    ASSERT_TRUE(eventually([&] { return pool.Busy() == 0; }));
  }
  // 2 held tasks plus 50 submitted one by one.
  EXPECT_EQ(ran.load(), 52);
  EXPECT_EQ(starts.load(), 2);  // no thread per task
  EXPECT_EQ(pool.Workers(), 2u);
}

TEST(FabricWorkerPool, ATaskThatThrowsLeavesItsWorkerServing) {
  std::atomic<int> starts{0};
  // With a single worker allowed, later submissions succeed only if that worker survives the
  // exception and becomes idle again.
  fabricWorkerPool pool(counted(starts, 1));
  ASSERT_TRUE(pool.Submit([] { throw std::bad_alloc(); }));
  ASSERT_TRUE(eventually([&] { return pool.Busy() == 0; }));
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("task failed"); }));
  ASSERT_TRUE(eventually([&] { return pool.Busy() == 0; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([&] { ran = true; }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(starts.load(), 1);
}

TEST(FabricWorkerPool, IdleWorkersRetireDownToTheFloor) {
  fabricWorkerPool pool({.MaxWorkers = 4, .KeepIdle = 1, .RetireAfter = 50ms});
  std::latch allIn(4);
  // No task returns until all four have arrived, so none can reuse another's worker and four must
  // exist.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { allIn.arrive_and_wait(); }));
  EXPECT_EQ(pool.Workers(), 4u);
  EXPECT_TRUE(eventually([&] { return pool.Workers() == 1; }));
  // The one kept serves, and new ones are made again when needed.
  std::latch both(2);
  // The two tasks wait for each other, so the kept worker cannot serve both and a second one has
  // to be started.
  ASSERT_TRUE(pool.Submit([&] { both.arrive_and_wait(); }));
  ASSERT_TRUE(pool.Submit([&] { both.arrive_and_wait(); }));
  both.wait();
}

TEST(FabricWorkerPool, CloseWaitsForRunningTasksAndRefusesNewOnes) {
  fabricWorkerPool pool({.MaxWorkers = 2});
  std::atomic<bool> finished{false};
  std::latch started(1);
  ASSERT_TRUE(pool.Submit([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  started.wait();
  // A task may close the pool too: every worker but its own is joined.
  ASSERT_TRUE(pool.Submit([&] { pool.Close(); }));
  ASSERT_TRUE(eventually([&] { return !pool.Submit([] {}).has_value(); }));
  // If the task's own close already took the first worker's thread, this call joins the closing
  // worker, which returns only after that join. Either way the first task has finished.
  pool.Close();
  EXPECT_TRUE(finished.load());
  auto after = pool.Submit([] {});
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), ErrFabricTaskPoolClosed));
}

}  // namespace
}  // namespace qim::mesh

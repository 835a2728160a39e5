#include "internal/fabric/fabric_worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "internal/fabric/task_limit_test_util.h"
#include "internal/platform/sanitizer_test_util.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using sanitizer::sanitizerScaled;

// Pool options that count the threads the pool starts.
fabricWorkerPoolOptions counted(std::atomic<int>& starts, std::size_t max) {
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
  EXPECT_EQ(ran.load(), 52);
  EXPECT_EQ(starts.load(), 2);  // no thread per task
  EXPECT_EQ(pool.Workers(), 2u);
}

TEST(FabricWorkerPool, ATaskThatThrowsLeavesItsWorkerServing) {
  std::atomic<int> starts{0};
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
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { allIn.arrive_and_wait(); }));
  EXPECT_EQ(pool.Workers(), 4u);
  EXPECT_TRUE(eventually([&] { return pool.Workers() == 1; }));
  // The one kept serves, and new ones are made again when needed.
  std::latch both(2);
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
  pool.Close();
  EXPECT_TRUE(finished.load());
  auto after = pool.Submit([] {});
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), ErrFabricTaskPoolClosed));
}

// The child of the test below: a pool takes every thread the task limit
// leaves, and once its tasks are done another pool still starts one.
TEST(FabricWorkerPoolTaskLimitChild, DISABLED_IdleWorkersOfOnePoolGiveWayToAnother) {
  if (!testing::isTaskLimitChild()) GTEST_SKIP() << testing::kTaskLimitChildOnly;
  // Both keep their idle workers warm for far longer than the test runs.
  const fabricWorkerPoolOptions options{.MaxWorkers = 64, .KeepIdle = 64, .RetireAfter = 300s};
  fabricWorkerPool first(options), second(options);
  ASSERT_TRUE(testing::limitTasks(4).has_value());

  std::latch release(1);
  int started = 0;
  for (; started < 64; ++started) {
    auto st = first.Submit([&] { release.wait(); });
    if (!st) {
      EXPECT_NE(st.error().message().find("start fabric task: "), std::string::npos) << st.error().message();
      break;
    }
  }
  ASSERT_GT(started, 0);
  ASSERT_LT(started, 64) << "the limit never bound";
  release.count_down();
  ASSERT_TRUE(eventually([&] { return first.Busy() == 0; }));
  ASSERT_EQ(first.Workers(), static_cast<std::size_t>(started));

  std::atomic<bool> ran{false};
  auto st = second.Submit([&] { ran = true; });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  // The first pool still serves, on a thread of its own again.
  std::atomic<bool> ranFirst{false};
  ASSERT_TRUE(eventually([&] { return first.Submit([&] { ranFirst = true; }).has_value(); }));
  EXPECT_TRUE(eventually([&] { return ranFirst.load(); }));
}

// Under a task limit, the idle workers one pool keeps warm never keep another
// pool from starting a task: they are given up for it.
TEST(FabricWorkerPool, IdleWorkersOfOnePoolNeverKeepAnotherFromStartingATask) {
  if (auto why = testing::taskLimitUnavailable()) GTEST_SKIP() << *why;
  auto child = testing::startTaskLimitChild(
      "FabricWorkerPoolTaskLimitChild.DISABLED_IdleWorkersOfOnePoolGiveWayToAnother", {});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const test_support::ExitStatus st = (*child)->wait(sanitizerScaled(60s));
  EXPECT_TRUE(st.success()) << st.describe() << "\n" << (*child)->stdout_text() << (*child)->stderr_text();
  EXPECT_NE((*child)->stdout_text().find("[  PASSED  ] 1 test"), std::string::npos) << (*child)->stdout_text();
}

}  // namespace
}  // namespace qim::mesh

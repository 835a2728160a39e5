#include "internal/platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace qim {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
}

TEST(Context, CancelReachesChildrenAndRunsCallbacks) {
  auto [parent, cancel] = with_cancel(Context::background());
  auto [child, child_cancel] = with_timeout(parent, 1h);
  std::atomic<int> calls{0};
  auto reg = child.on_done([&] { calls++; });
  cancel();
  cancel();  // idempotent
  EXPECT_TRUE(child.done());
  ASSERT_TRUE(child.err());
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_TRUE(is(*child.err(), ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  // Registered after the fact: runs at once.
  auto late = child.on_done([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto [parent, cancel] = with_cancel(Context::background());
  auto [child, child_cancel] = with_cancel(parent);
  child_cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, DeadlineFiresAndWakesWaiters) {
  auto [ctx, cancel] = with_timeout(Context::background(), 50ms);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  bool ready = ctx.wait(cv, lk, [] { return false; });
  EXPECT_FALSE(ready);
  ASSERT_TRUE(ctx.err());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
}

TEST(Context, ChildKeepsTheEarlierParentDeadline) {
  auto [parent, c1] = with_timeout(Context::background(), 20ms);
  auto [child, c2] = with_timeout(parent, 1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_FALSE(child.sleep_for(1h));
  EXPECT_TRUE(is(*child.err(), ErrDeadlineExceeded));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = with_timeout(Context::background(), -1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
}

TEST(Context, CancelFromAnotherThreadEndsSleep) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_FALSE(ctx.sleep_for(1h));
}

}  // namespace
}  // namespace qim

namespace qim {
namespace {

TEST(Context, HugeDurationsNeverWrapIntoThePast) {
  auto huge = Context::Clock::duration::max();
  auto [ctx, cancel] = with_timeout(Context::background(), huge);
  EXPECT_FALSE(ctx.done());
  ASSERT_TRUE(ctx.deadline());
  EXPECT_GT(*ctx.deadline(), Context::Clock::now());
  // A sleep of the longest duration still waits: it ends only by cancellation.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  EXPECT_FALSE(ctx.sleep_for(huge));
  auto [past, c2] = with_timeout(Context::background(), Context::Clock::duration::min());
  EXPECT_TRUE(past.done());
}

}  // namespace
}  // namespace qim

#include "internal/platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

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

// The deadline thread is woken only for a deadline sooner than its own next
// look at the table: each of these must still fire in time.
TEST(Context, DeadlinesFireWhateverWasAddedOrRemovedBefore) {
  struct Case {
    const char* name;
    std::chrono::milliseconds earlier;  // added first
    bool cancelEarlier;
    std::chrono::milliseconds later;  // added second; the one waited for
  };
  const Case cases[] = {
      {"sooner after a long pending one", 1h, false, 50ms},
      {"after a sooner one that was cancelled", 100ms, true, 300ms},
      {"after a sooner one that fired", 30ms, false, 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [first, cancelFirst] = with_timeout(Context::background(), c.earlier);
    if (c.cancelEarlier) cancelFirst();
    auto [second, cancelSecond] = with_timeout(Context::background(), c.later);
    // Well before the minute runs out unless the deadline is missed.
    EXPECT_FALSE(second.sleep_for(60s));
    ASSERT_TRUE(second.err());
    EXPECT_TRUE(is(*second.err(), ErrDeadlineExceeded));
    cancelFirst();
  }
  // Deadlines that wake the thread but are gone before it looks (other
  // threads add and drop them all the time) must not leave it deaf to the
  // next one.
  std::atomic<bool> stop{false};
  std::vector<std::jthread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&] {
      while (!stop) auto [gone, cancelGone] = with_timeout(Context::background(), 10s);
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto [next, cancelNext] = with_timeout(Context::background(), 1ms);
    EXPECT_FALSE(next.sleep_for(30s)) << i;
    if (!next.done()) break;
  }
  stop = true;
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

// A reply wait with a long deadline that ends early must not leave its entry
// behind for the deadline's full length: at high rates that grows without bound.
TEST(Context, FinishedWaitsLeaveNoDeadlineEntries) {
  struct Case {
    const char* name;
    void (*end)(Context& parent);
  };
  const Case cases[] = {
      {"cancelled",
       [](Context& parent) {
         auto [ctx, cancel] = with_timeout(parent, 30s);
         cancel();
       }},
      {"dropped uncancelled",
       [](Context& parent) { auto [ctx, cancel] = with_timeout(parent, 30s); }},
      {"parent cancelled",
       [](Context&) {
         auto [parent, cancel_parent] = with_cancel(Context::background());
         auto [ctx, cancel] = with_timeout(parent, 30s);
         cancel_parent();
         EXPECT_TRUE(ctx.done());
       }},
      {"finished wait",
       [](Context& parent) {
         auto [ctx, cancel] = with_timeout(parent, 30s);
         std::mutex mu;
         std::condition_variable_any cv;
         std::unique_lock lk(mu);
         EXPECT_TRUE(ctx.wait_until(cv, lk, Context::Clock::now() + 1h, [] { return true; }));
         cancel();
       }},
  };
  // A wait still pending keeps its entry until it ends.
  auto [pending, cancel_pending] = with_timeout(Context::background(), 1h);
  size_t before = detail::deadline_timer_entries();
  ASSERT_GE(before, 1u);
  auto parent = Context::background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 1000; ++i) c.end(parent);
    EXPECT_EQ(detail::deadline_timer_entries(), before);
  }
  cancel_pending();
  EXPECT_EQ(detail::deadline_timer_entries(), before - 1);
}

// A context with a deadline that goes away while its parent is being
// cancelled on another thread: the parent's cancel runs the child's link
// and takes the child's deadline entry, the child's end removes it too.
// Both must see one value of it (ThreadSanitizer checks), and no entry is
// left behind.
TEST(Context, ChildEndingWhileItsParentIsCancelledLeavesNoEntry) {
  const size_t before = detail::deadline_timer_entries();
  for (int i = 0; i < 200; ++i) {
    auto [parent, cancel_parent] = with_cancel(Context::background());
    std::vector<Context> children;
    for (int j = 0; j < 8; ++j) children.push_back(with_timeout(parent, 1h).first);
    std::atomic<bool> go{false};
    std::jthread canceller([&go, c = cancel_parent] {
      while (!go.load()) std::this_thread::yield();
      c();
    });
    go = true;
    children.clear();
  }
  EXPECT_EQ(detail::deadline_timer_entries(), before);
}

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

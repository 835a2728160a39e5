#include "internal/node/spine/ticker.h"

#include <thread>

#include <gtest/gtest.h>

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, TicksThatFellDueWhileBusyMergeIntoOne) {
  Ticker t(1s);
  // Busy for two and a half intervals: the ticks at 1 s and 2 s are due.
  std::this_thread::sleep_for(2500ms);
  // One pending tick is returned at once...
  EXPECT_TRUE(t.wait(Context::background()));
  // ...and no second one: the next tick is at 3 s, after this wait's bound.
  auto [ctx, cancel] = with_timeout(Context::background(), 200ms);
  EXPECT_FALSE(t.wait(ctx));
  // The phase is kept: the tick at 3 s still comes.
  EXPECT_TRUE(t.wait(Context::background()));
}

// A wake from another thread ends the wait at once; wakes before a wait
// merge into one pending tick, and the ticks keep their phase.
TEST(TickerTest, AWakeIsOnePendingTickOnTheSamePhase) {
  Ticker t(1h);
  std::jthread waker([&] {
    std::this_thread::sleep_for(20ms);
    t.wake();
  });
  EXPECT_TRUE(t.wait(Context::background()));
  t.wake();
  t.wake();
  EXPECT_TRUE(t.wait(Context::background()));
  auto [ctx, cancel] = with_timeout(Context::background(), 100ms);
  EXPECT_FALSE(t.wait(ctx));  // the two wakes were one
  t.stop();
  t.wake();
  auto [ctx2, cancel2] = with_timeout(Context::background(), 50ms);
  EXPECT_FALSE(t.wait(ctx2));  // stopped: a wake does nothing
}

// A refresh wake ends the wait at once as a refresh alone, and merges like
// a wake; a pending wake or tick takes a pending refresh along in its pass.
TEST(TickerTest, ARefreshWakeIsARefreshUnlessAPassIsPending) {
  Ticker t(1h);
  std::jthread waker([&] {
    std::this_thread::sleep_for(20ms);
    t.wake_refresh();
  });
  EXPECT_EQ(t.next(Context::background()), Ticker::Due::refresh);
  t.wake_refresh();
  t.wake_refresh();
  EXPECT_EQ(t.next(Context::background()), Ticker::Due::refresh);
  t.wake_refresh();
  t.wake();
  EXPECT_EQ(t.next(Context::background()), Ticker::Due::pass);
  auto [ctx, cancel] = with_timeout(Context::background(), 100ms);
  EXPECT_EQ(t.next(ctx), Ticker::Due::stopped);  // the refresh went with the pass

  Ticker due(10ms);
  std::this_thread::sleep_for(30ms);
  due.wake_refresh();
  EXPECT_EQ(due.next(Context::background()), Ticker::Due::pass);
  t.stop();
  t.wake_refresh();
  auto [ctx2, cancel2] = with_timeout(Context::background(), 50ms);
  EXPECT_EQ(t.next(ctx2), Ticker::Due::stopped);
}

TEST(TickerTest, CancelEndsTheWaitAndWinsOverAPendingTick) {
  Ticker t(10ms);
  std::this_thread::sleep_for(30ms);
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  EXPECT_FALSE(t.wait(ctx));

  Ticker slow(1h);
  auto [ctx2, cancel2] = with_cancel(Context::background());
  std::jthread canceller([c = cancel2] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(slow.wait(ctx2));
}

TEST(TickerTest, StoppedTickerNoLongerTicks) {
  Ticker t(10ms);
  t.stop();
  auto [ctx, cancel] = with_timeout(Context::background(), 100ms);
  EXPECT_FALSE(t.wait(ctx));
}

TEST(TickerTest, LongestIntervalNeverFallsDue) {
  // The settings accept intervals up to about 292 years: the due time is held
  // at the clock's end instead of wrapping into the past (which would tick
  // at once, again and again).
  for (auto interval : {Ticker::Clock::duration::max(), Ticker::Clock::duration::max() - 1h}) {
    Ticker t(interval);
    auto [ctx, cancel] = with_timeout(Context::background(), 50ms);
    EXPECT_FALSE(t.wait(ctx));
  }
}

}  // namespace
}  // namespace qim::node_agent

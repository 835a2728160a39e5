#include "internal/platform/chan.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>

#include "internal/platform/sanitizer_test_util.h"
namespace qim {
namespace {
using namespace std::chrono_literals;
TEST(Chan, BoundedSendWaitsAndRecvWakes) {
  Chan<int> c(1);
  EXPECT_TRUE(c.try_send(1));
  EXPECT_FALSE(c.try_send(2));
  std::jthread t([c] { c.send(Context::background(), 2); });
  EXPECT_EQ(c.recv(Context::background()), 1);
  EXPECT_EQ(c.recv(Context::background()), 2);
}
TEST(Chan, SendEndsWithContext) {
  Chan<int> c(1);
  c.try_send(1);
  auto [ctx, cancel] = with_timeout(Context::background(), 20ms);
  EXPECT_FALSE(c.send(ctx, 2));
  EXPECT_EQ(c.size(), 1u);
}
TEST(Chan, SelectPrefersFirstAndTimesOut) {
  auto g = std::make_shared<ChanGroup>();
  Chan<int> a(2, g);
  Chan<std::string> b(2, g);
  b.try_send("e");
  a.try_send(7);
  auto r = select_recv(Context::background(), a, b);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 7);
  r = select_recv(Context::background(), a, b);
  ASSERT_EQ(r.index(), 2u);
  r = select_recv(Context::background(), a, b, std::chrono::steady_clock::now() + 10ms);
  EXPECT_EQ(r.index(), 0u);
}
// Waits on both sides of one group at once: each wakes for what it waits
// for. The waits are bounded, so a wake-up that never comes fails the test.
TEST(Chan, GroupWaitersWakeForTheirOwnSide) {
  auto [ctx, cancel] = with_timeout(Context::background(), sanitizer::sanitizerScaled(10s));
  auto g = std::make_shared<ChanGroup>();
  Chan<int> a(1, g);
  Chan<int> b(1, g);

  // A receiver of both channels wakes for an item of the second.
  std::variant<std::monostate, int, int> selected;
  std::jthread selector([&] { selected = select_recv(ctx, a, b); });
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(b.try_send(5));
  selector.join();
  ASSERT_EQ(selected.index(), 2u);
  EXPECT_EQ(std::get<2>(selected), 5);

  // A sender waiting for room in `a` wakes when a receive frees it, while a
  // receiver of `b` waits beside it and wakes for its own item later.
  ASSERT_TRUE(a.try_send(1));
  std::optional<int> fromB;
  std::jthread receiverB([&] { fromB = b.recv(ctx); });
  std::jthread sender([&] { EXPECT_TRUE(a.send(ctx, 2)); });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(a.recv(ctx), 1);
  EXPECT_EQ(a.recv(ctx), 2);
  sender.join();
  ASSERT_TRUE(b.try_send(9));
  receiverB.join();
  EXPECT_EQ(fromB, 9);
}
}  // namespace
}  // namespace qim

#include "internal/platform/chan.h"
#include <gtest/gtest.h>
#include <thread>
#include <string>
namespace qim { namespace {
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
}}

#include "internal/platform/fair_share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qim::platform {
namespace {

using namespace std::chrono_literals;

TEST(HolderKeyTest, IPv4AloneAndIPv6ByItsSlash64) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.1:443", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"[::ffff:10.0.0.1]:9", "10.0.0.1"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:bbbb::7]:7443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not-an-ip", "not-an-ip"},
  };
  for (const auto& c : cases) EXPECT_EQ(HolderKeyOf(c.in), c.want) << c.in;
}

TEST(HolderKeyTest, KnownHoldersSkipNames) {
  auto got = KnownHolders({"10.0.0.1", "10.0.0.2:19443", "[2001:db8::5]:1", "2001:db8::9",
                           "node-b.example:19443", "node-c"});
  EXPECT_EQ(got, (std::unordered_set<std::string>{"10.0.0.1", "10.0.0.2", "2001:db8::/64"}));
}

// A table of fills: who holds what when the resource is full, who comes, and
// whether it is admitted and whom it takes from.
TEST(FairShareTest, AtTheBoundTheHolderWithTheMostGivesWay) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> held;  // in admission order
    std::string newcomer;
    bool admitted;
    std::string victim_holder;  // "" when none
  } cases[] = {
      {"below the bound one address takes all it asks", {{"a", 3}}, "a", true, ""},
      {"full: a fresh address takes from the richest", {{"a", 6}, {"b", 2}}, "c", true, "a"},
      {"full: the richest is refused", {{"a", 6}, {"b", 2}}, "a", false, ""},
      {"full and even: a holder at the top is refused", {{"a", 4}, {"b", 4}}, "b", false, ""},
      {"full: a poorer holder takes from the richest", {{"a", 5}, {"b", 3}}, "b", true, "a"},
      {"full of one-place holders: a newcomer takes one",
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}, {"g", 1}, {"h", 1}},
       "z",
       true,
       "*"},
  };
  for (const auto& c : cases) {
    FairShare share({.capacity = 8});
    std::map<FairShare::Place, std::string> owner;
    for (const auto& [holder, n] : c.held)
      for (int i = 0; i < n; ++i) {
        auto a = share.admit(holder);
        ASSERT_TRUE(a.admitted) << c.name;
        ASSERT_EQ(a.victim, 0u) << c.name;
        owner[a.place] = holder;
      }
    auto a = share.admit(c.newcomer);
    EXPECT_EQ(a.admitted, c.admitted) << c.name;
    if (c.victim_holder == "*") {
      EXPECT_NE(a.victim, 0u) << c.name;
      EXPECT_NE(owner[a.victim], c.newcomer) << c.name;
    } else {
      EXPECT_EQ(a.victim ? owner[a.victim] : "", c.victim_holder) << c.name;
    }
    EXPECT_LE(share.used(), 8u) << c.name;
  }
}

TEST(FairShareTest, ManyBehindOneAddressAreServedUpToTheWholeBound) {
  FairShare share({.capacity = 4096});
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(share.admit("10.0.0.1").admitted) << i;
  EXPECT_EQ(share.held_by("10.0.0.1"), 4096u);
  // A second address still gets in, at the first one's expense.
  auto a = share.admit("10.0.0.2");
  EXPECT_TRUE(a.admitted);
  EXPECT_NE(a.victim, 0u);
  EXPECT_EQ(share.held_by("10.0.0.1"), 4095u);
}

TEST(FairShareTest, ManyAddressesCannotPushOutOneThatHoldsOne) {
  FairShare share({.capacity = 64});
  ASSERT_TRUE(share.admit("healthy").admitted);
  // 64 attacker addresses keep coming; each admission takes from the richest.
  for (int round = 0; round < 10; ++round)
    for (int i = 0; i < 64; ++i) (void)share.admit("attacker-" + std::to_string(i % 16));
  EXPECT_EQ(share.held_by("healthy"), 1u);
  EXPECT_EQ(share.used(), 64u);
}

TEST(FairShareTest, WithinTheGivingHolderIdleThenTheBusiestConnectionThenTheOldest) {
  FairShare share({.capacity = 6});
  auto a1 = share.admit("a", /*sub=*/1).place;
  auto a2 = share.admit("a", 2).place;
  auto a3 = share.admit("a", 2).place;
  auto a4 = share.admit("a", 2).place;
  (void)share.admit("b", 9);
  (void)share.admit("b", 9);
  // Connection 2 holds the most of a: its oldest goes first.
  EXPECT_EQ(share.admit("c").victim, a2);
  // Then an idle place of the same connection before a busy one.
  share.set_idle(a4, true);
  auto v = share.admit("d");
  // a now holds 3 (a1, a3, a4), b 2: a gives, connection 2 (a3, a4) first, idle a4.
  EXPECT_EQ(v.victim, a4);
  (void)a1;
  (void)a3;
}

TEST(FairShareTest, ANewcomersPlaceIsNotTakenWithinItsGrace) {
  FairShare share({.capacity = 2, .newcomer_grace = 1h});
  ASSERT_TRUE(share.admit("a").admitted);
  ASSERT_TRUE(share.admit("a").admitted);
  // Every place of a is in its grace: nothing can be taken.
  EXPECT_FALSE(share.admit("b").admitted);
}

TEST(FairShareTest, AVictimStopsCountingAtOnceAndIsReleasedByItsOwner) {
  FairShare share({.capacity = 2});
  (void)share.admit("a");
  (void)share.admit("a");
  auto b = share.admit("b");
  ASSERT_TRUE(b.admitted);
  ASSERT_NE(b.victim, 0u);
  EXPECT_TRUE(share.giving_way(b.victim));
  EXPECT_EQ(share.used(), 2u);
  EXPECT_EQ(share.held_by("a"), 1u);
  share.release(b.victim);
  EXPECT_EQ(share.used(), 2u);
  share.release(b.place);
  EXPECT_EQ(share.used(), 1u);
  EXPECT_EQ(share.held_by("b"), 0u);
}

TEST(FairShareTest, TheReserveKeepsRoomForKnownPeers) {
  FairShare share({.capacity = 8, .reserve = 2});
  // Strangers from many addresses fill what is theirs.
  for (int i = 0; i < 32; ++i) (void)share.admit("stranger-" + std::to_string(i % 4));
  EXPECT_EQ(share.used(), 6u);
  // A known peer gets in without taking anything, twice.
  auto k1 = share.admit("peer", 0, /*known=*/true);
  auto k2 = share.admit("peer", 0, true);
  EXPECT_TRUE(k1.admitted && k2.admitted);
  EXPECT_EQ(k1.victim, 0u);
  EXPECT_EQ(k2.victim, 0u);
  // Past it a known peer takes from whoever holds the most.
  auto k3 = share.admit("peer2", 0, true);
  EXPECT_TRUE(k3.admitted);
  EXPECT_NE(k3.victim, 0u);
  // A crowd of fresh strangers may take back what known peers hold past the
  // reserve, never the reserve itself, and both peers stay served.
  for (int round = 0; round < 4; ++round)
    for (int i = 0; i < 16; ++i) (void)share.admit("stranger-x" + std::to_string(i));
  EXPECT_GE(share.held_by("peer") + share.held_by("peer2"), 2u);
  EXPECT_GE(share.held_by("peer"), 1u);
  EXPECT_GE(share.held_by("peer2"), 1u);
  EXPECT_EQ(share.used(), 8u);
}

TEST(FairShareTest, WaitsShrinkAsTheResourceFills) {
  FairShare share({.capacity = 4});
  EXPECT_EQ(share.scaled_as(std::chrono::seconds(60)), 60s);
  (void)share.admit("a");
  (void)share.admit("a");
  EXPECT_EQ(share.scaled_as(std::chrono::seconds(60)), 60s);
  (void)share.admit("a");
  EXPECT_EQ(share.scaled_as(std::chrono::milliseconds(60000)), 37500ms);
  (void)share.admit("a");
  EXPECT_EQ(share.scaled_as(std::chrono::seconds(60)), 15s);
}

TEST(FairShareTest, AcquireWaitsBrieflyForAPlaceInsteadOfRefusing) {
  FairShare share({.capacity = 1});
  auto first = share.admit("a");
  ASSERT_TRUE(first.admitted);
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);
    share.release(first.place);
  });
  auto got = share.acquire(Context::background(), "a", 30s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->admitted);
  EXPECT_EQ(got->victim, 0u);
}

TEST(FairShareTest, AcquirePastItsWaitTakesFromTheRichestOrIsRefused) {
  FairShare share({.capacity = 2});
  (void)share.admit("a");
  (void)share.admit("a");
  auto other = share.acquire(Context::background(), "b", 10ms);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->victim, 0u);
  auto again = share.acquire(Context::background(), "a", 10ms);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is(again.error(), ErrAtCapacity));
}

TEST(FairShareTest, AFreedPlaceGoesToTheWaiterWhoseHolderHoldsFewest) {
  FairShare share({.capacity = 3});
  auto a1 = share.admit("a");
  (void)share.admit("a");
  (void)share.admit("b");
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<bool> a_got{false}, c_got{false};
  std::jthread wa([&, ctx = ctx] {
    auto r = share.acquire(ctx, "a", 60s);
    a_got = r.has_value();
  });
  std::jthread wc([&, ctx = ctx] {
    auto r = share.acquire(ctx, "c", 60s);
    c_got = r.has_value();
  });
  for (int i = 0; i < 30000 && share.waiters() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(share.waiters(), 2u);
  share.release(a1.place);
  for (int i = 0; i < 30000 && !c_got; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(c_got);
  EXPECT_FALSE(a_got);
  // a's waiter ends with its context.
  cancel();
  wa.join();
  EXPECT_FALSE(a_got);
}

// Each freed place wakes one waiter, not every waiter: a crowd waiting at
// the bound, given the one place in turn, is woken about once a hand-off,
// where waking every waiter each time would wake the crowd's square.
TEST(FairShareTest, EachFreedPlaceWakesOneWaiterNotTheCrowd) {
  constexpr int kWaiters = 16;
  FairShare share({.capacity = 1});
  auto first = share.admit("holder");
  ASSERT_TRUE(first.admitted);
  std::mutex mu;
  std::vector<FairShare::Place> taken;  // held until the test lets them go
  std::atomic<int> refused{0};
  std::vector<std::jthread> crowd;
  for (int i = 0; i < kWaiters; ++i) {
    crowd.emplace_back([&, i] {
      auto got = share.acquire(Context::background(), "waiter-" + std::to_string(i), 600s);
      if (!got || got->victim != 0) {
        ++refused;
        return;
      }
      std::lock_guard lk(mu);
      taken.push_back(got->place);
    });
  }
  for (int i = 0; i < 60000 && share.waiters() < kWaiters; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(share.waiters(), static_cast<size_t>(kWaiters));
  auto served = [&] {
    std::lock_guard lk(mu);
    return taken.size();
  };
  FairShare::Place held = first.place;
  for (size_t k = 1; k <= kWaiters; ++k) {
    share.release(held);
    for (int i = 0; i < 60000 && served() < k && refused.load() == 0; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(served(), k);
    std::lock_guard lk(mu);
    held = taken.back();
  }
  crowd.clear();
  EXPECT_EQ(refused.load(), 0);
  // A waiter woken for a place another took first waits on: a few of those
  // per hand-off at most.
  EXPECT_LE(share.wakeups(), static_cast<uint64_t>(3 * kWaiters));
}

// A protected place is passed over; the next of its holder, or the next
// richer holder, gives instead; with every place protected nothing can go.
TEST(FairShareTest, AProtectedPlaceIsNeverTaken) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> held;  // in admission order
    std::vector<int> protect;                       // indexes into the admissions
    std::string newcomer;
    bool admitted;
    int victim;  // index into the admissions; -1: none
  } cases[] = {
      {"the oldest is protected: the next gives", {{"a", 3}, {"b", 1}}, {0}, "c", true, 1},
      {"all of the richest protected: the next richer gives",
       {{"a", 3}, {"b", 1}},
       {0, 1, 2},
       "d",
       true,
       3},
      {"everything protected: refused", {{"a", 2}, {"b", 2}}, {0, 1, 2, 3}, "c", false, -1},
      {"protection lifted again", {{"a", 4}}, {}, "b", true, 0},
  };
  for (const auto& c : cases) {
    FairShare share({.capacity = 4});
    std::vector<FairShare::Place> places;
    for (const auto& [holder, n] : c.held)
      for (int i = 0; i < n; ++i) places.push_back(share.admit(holder).place);
    for (int i : c.protect) share.set_protected(places[i], true);
    if (c.protect.empty()) {
      share.set_protected(places[0], true);
      share.set_protected(places[0], false);
    }
    auto a = share.admit(c.newcomer);
    EXPECT_EQ(a.admitted, c.admitted) << c.name;
    EXPECT_EQ(a.victim, c.victim < 0 ? 0 : places[c.victim]) << c.name;
  }
}

// The fair share is the capacity over the holders holding a place, the one
// asked about counted in; moving a place moves its count.
TEST(FairShareTest, FairShareAndMovingAPlaceToAnotherHolder) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<std::pair<std::string, int>> held;
    std::string holder;
    bool below;
  } cases[] = {
      {"empty", 12, {}, "a", true},
      {"the only holder, full", 12, {{"a", 12}}, "a", false},
      {"the only holder, not full", 12, {{"a", 11}}, "a", true},
      {"a newcomer beside one holder", 12, {{"a", 12}}, "b", true},
      {"at its share of two", 12, {{"a", 6}, {"b", 6}}, "b", false},
      {"under its share of three", 12, {{"a", 8}, {"b", 3}, {"c", 1}}, "b", true},
      {"at its share of three", 12, {{"a", 7}, {"b", 4}, {"c", 1}}, "b", false},
      {"one place, a newcomer", 1, {{"a", 1}}, "b", true},
  };
  for (const auto& c : cases) {
    FairShare share({.capacity = c.capacity});
    for (const auto& [holder, n] : c.held)
      for (int i = 0; i < n; ++i) (void)share.admit(holder);
    EXPECT_EQ(share.below_fair_share(c.holder), c.below) << c.name;
  }
  EXPECT_TRUE(FairShare({}).below_fair_share("a"));

  FairShare share({.capacity = 3});
  auto front = share.admit("front-1");
  (void)share.admit("10.0.0.1");
  share.move(front.place, "10.0.0.1");
  EXPECT_EQ(share.held_by("front-1"), 0u);
  EXPECT_EQ(share.held_by("10.0.0.1"), 2u);
  EXPECT_EQ(share.used(), 2u);
  // At the bound 10.0.0.1, which now holds the most, gives its oldest: the
  // moved place.
  (void)share.admit("10.0.0.2");
  auto c = share.admit("10.0.0.3");
  EXPECT_TRUE(c.admitted);
  EXPECT_EQ(c.victim, front.place);
  EXPECT_EQ(share.held_by("10.0.0.1"), 1u);
  // A place giving way is not moved.
  share.move(front.place, "10.0.0.9");
  EXPECT_EQ(share.held_by("10.0.0.9"), 0u);
}

}  // namespace
}  // namespace qim::platform

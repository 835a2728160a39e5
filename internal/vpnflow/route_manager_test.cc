// The route manager's withdrawn set, replacements and transition statuses.
#include "internal/vpnflow/route_manager.h"

#include <gtest/gtest.h>

namespace qim::vpnruntime {
namespace {

using D = FabricServiceChannelRouteManagerDecision;

TEST(RouteManagerTest, KeepsWithdrawsAndReplaces) {
  // The padded " applied " counts and withdraws R1, while "Applied" on R4 does neither, so
  // statuses are trimmed but matched by case. R1, R3 and R4 carry a status and make three
  // requests; R5 has none. The withdrawn two are the applied R1 and the pending R3.
  auto m = NewFabricServiceChannelRouteManager(
      {D{.RouteID = "R1", .ReplacementRouteID = "R2", .RebuildStatus = " applied "},
       D{.RouteID = "R3", .RebuildStatus = "pending_degraded_fallback"},
       D{.RouteID = "R4", .RebuildStatus = "Applied"}, D{.RouteID = "R5"}},
      "g1", Time{});
  EXPECT_EQ(m.RebuildRequestCount, 3);
  EXPECT_EQ(m.RebuildAppliedCount, 1);
  EXPECT_EQ(m.PendingFallbackCount, 1);
  EXPECT_EQ(m.WithdrawnRouteCount, 2);
  EXPECT_TRUE(m.isWithdrawn("R1"));
  EXPECT_TRUE(m.isWithdrawn("R3"));
  EXPECT_FALSE(m.isWithdrawn("R4"));
  EXPECT_EQ(m.replacementRouteID("R1"), "R2");
  EXPECT_EQ(m.replacementRouteID("R3"), "");
  // R1 was applied, yet the zero Time handed in leaves the stamp empty.
  EXPECT_TRUE(m.LastAppliedAt.empty());
}

TEST(RouteManagerTest, TransitionStatuses) {
  const auto none = NewFabricServiceChannelRouteManager({}, "", Time{});
  const auto r1r3 =
      NewFabricServiceChannelRouteManager({D{.RouteID = "R1", .RebuildStatus = "applied"},
                                           D{.RouteID = "R3", .RebuildStatus = "applied"}},
                                          "a", Time{});
  const auto other = NewFabricServiceChannelRouteManager(
      {D{.RouteID = "R9", .RebuildStatus = "observed"}}, "b", Time{});
  const auto pending = NewFabricServiceChannelRouteManager(
      {D{.RouteID = "R3", .RebuildStatus = "pending_degraded_fallback"}}, "c", Time{});
  const auto r1 = NewFabricServiceChannelRouteManager(
      {D{.RouteID = "R1", .RebuildStatus = "applied"}}, "d", Time{});
  struct Case {
    const char* name;
    // The cases hold references, so the managers above must outlive the loop. The temporary in the
    // first case lives as long as the array, because brace initialization of the aggregate extends
    // its lifetime.
    const FabricServiceChannelRouteManager& prev;
    const FabricServiceChannelRouteManager& next;
    std::string status;
    std::int64_t restored;
  };
  // Restored counts the routes withdrawn before and no longer withdrawn. From r1 to pending, R1
  // comes back and R3 goes, giving 1, yet the status is the pending one, so pending outranks
  // restored.
  const Case cases[] = {
      {"empty", FabricServiceChannelRouteManager{}, none, "empty", 0},
      {"restored", r1r3, other, "restored_by_new_config", 2},
      {"pending", r1, pending, "pending_degraded_fallback", 1},
      {"applied", none, r1, "applied_rebuild", 0},
  };
  for (const auto& c : cases) {
    auto t = newFabricServiceChannelRouteManagerTransition(c.prev, c.next, Time{});
    EXPECT_EQ(t.Status, c.status) << c.name;
    EXPECT_EQ(t.RestoredRouteCount, c.restored) << c.name;
  }
}

}  // namespace
}  // namespace qim::vpnruntime

// The scheduler's pressure verdict from real admissions.
#include <gtest/gtest.h>

#include "internal/vpnruntime/flow_scheduler.h"
#include "internal/vpnruntime/packet_test_util.h"

namespace qim::vpnruntime {
namespace {

TEST(FlowSnapshotTest, CapacityOneVerdict) {
  auto s = NewFabricFlowScheduler(0, 1);
  const auto p = testing::ipv4({.proto = 17, .payload = testing::udpDatagram(8)});
  // The same packet twice gives both entries one flow key. One is expected to leave in a batch and
  // the other to be refused, and that single refusal has to be enough for the critical verdict
  // below.
  std::vector<Packet> packets{p, p};
  auto got = s->scheduleClientPackets("c1", "", packets);
  ASSERT_EQ(got.Batches.size(), 1u);
  EXPECT_EQ(got.Refused, 1u);
  auto snap = s->Snapshot();
  EXPECT_EQ(snap.PressureLevel, "critical");
  EXPECT_EQ(snap.PressureScore, 40);
  EXPECT_EQ(snap.PressureReasons,
            (std::vector<std::string>{"drops", "bulk_window_reduced_to_protect_interactive",
                                      "backpressure"}));
  EXPECT_EQ(snap.RecommendedAction, "shed_or_reroute");
}

TEST(FlowSnapshotTest, FreshSchedulerIsNominalAndRecordsOnce) {
  auto s = NewFabricFlowScheduler(0, 0);
  // Nothing is scheduled between the two snapshots, so the second call must leave the pressure
  // history at one entry instead of adding a duplicate.
  auto a = s->Snapshot();
  auto b = s->Snapshot();
  EXPECT_EQ(a.PressureLevel, "nominal");
  EXPECT_EQ(a.RecommendedAction, "observe");
  EXPECT_EQ(b.PressureHistory.size(), 1u);
  for (const auto& [cls, w] : a.RecommendedParallelWindows) EXPECT_EQ(w, 8) << cls;
}

}  // namespace
}  // namespace qim::vpnruntime

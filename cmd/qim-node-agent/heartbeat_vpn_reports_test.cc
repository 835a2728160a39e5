// The VPN figures the heartbeat reports without a mesh state: the flow
// pressure report's fixed shape and the empty endpoint observation store.
#include "cmd/qim-node-agent/heartbeat_vpn_reports.h"

#include <gtest/gtest.h>

#include <string>

namespace qim::node_agent {
namespace {

// Gives the whole report as one string, so that a missing, extra or renamed key fails a comparison
// just as a wrong value does.
std::string encode(const json::Object& o) { return std::string(json::Any::of(o).json()); }

// Compares the complete text of a filled snapshot. The channel, route and quality figures mostly
// differ from one another, so two keys that swapped their sources would show. The route switch
// count is the largest unsigned 64-bit value, 2^64 - 1, which would come out changed if it passed
// through a signed integer or a double on its way to the text.
TEST(FlowPressureReportTest, EveryKeyIsPresentWithTheSnapshotsFigures) {
  // Designated initializers must follow the order in which the struct declares its fields, which
  // is why related figures stand apart here; reordering them doesn't compile.
  FabricFlowSchedulerSnapshot s{
      .BackpressureActive = true,
      .PressureLevel = "warning",
      .PressureScore = 55,
      .PressureReasons = {"queue_depth"},
      .RecommendedAction = "reduce_bulk_window",
      .PressureHistory = {{.ObservedAt = "2026-06-15T08:00:00Z",
                           .PressureLevel = "nominal",
                           .RecommendedAction = "observe"},
                          {.ObservedAt = "2026-06-15T08:00:05Z",
                           .PressureLevel = "warning",
                           .PressureScore = 55,
                           .PressureReasons = {"queue_depth"},
                           .RecommendedAction = "reduce_bulk_window"}},
      .AdaptiveBackpressureActive = true,
      .AdaptiveBackpressureReason = "bulk_window_reduced_to_protect_interactive",
      .RecommendedParallelWindows = {{"interactive", 8}, {"bulk", 2}},
      .AdaptivePolicyFingerprint = "fp1",
      .BulkPressureActive = true,
      .BulkPressureChannelCount = 3,
      .InteractiveOrControlCount = 1,
      .RouteRecoveredChannelCount = 2,
      .RouteSwitchCount = 18446744073709551615u,
      .RouteRecoveryMaxMillis = 40,
      .RouteRecoveryAvgMillis = 25,
      .RouteSwitchReasonCounts = {{"route_failed", 2}},
      .QualityWindowFailureCount = 4,
      .QualityWindowSlowCount = 5,
      .QualityWindowDropCount = 6,
  };
  // A history sample without reasons has no "pressure_reasons" key, while the
  // report's own is always there.
  EXPECT_EQ(
      encode(vpnFabricFlowPressureReport(s)),
      R"({"adaptive_backpressure_active":true,)"
      R"("adaptive_backpressure_reason":"bulk_window_reduced_to_protect_interactive",)"
      R"("adaptive_policy_fingerprint":"fp1","backpressure_active":true,"bulk_pressure_active":true,)"
      R"("bulk_pressure_channel_count":3,"interactive_or_control_channels":1,)"
      R"("pressure_history":[{"observed_at":"2026-06-15T08:00:00Z","pressure_level":"nominal",)"
      R"("pressure_score":0,"recommended_action":"observe"},)"
      R"({"observed_at":"2026-06-15T08:00:05Z","pressure_level":"warning","pressure_score":55,)"
      R"("pressure_reasons":["queue_depth"],"recommended_action":"reduce_bulk_window"}],)"
      R"("pressure_level":"warning","pressure_reasons":["queue_depth"],"pressure_score":55,)"
      R"("quality_window_drop_count":6,"quality_window_failure_count":4,)"
      R"("quality_window_slow_count":5,"recommended_action":"reduce_bulk_window",)"
      R"("recommended_parallel_windows":{"bulk":2,"interactive":8},)"
      R"("route_recovered_channel_count":2,"route_recovery_avg_ms":25,"route_recovery_max_ms":40,)"
      R"("route_switch_count":18446744073709551615,"route_switch_reason_counts":{"route_failed":2},)"
      R"("schema_version":"qim.vpn_fabric_flow_pressure.v1"})");
}

// Pins what a consumer reads when the scheduler has nothing to tell: the two words put in for
// empty strings, a plain zero score, and lists and maps that are empty rather than null.
TEST(FlowPressureReportTest, AnEmptySnapshotReadsNominalWithEmptyListsAndMaps) {
  auto r = vpnFabricFlowPressureReport(FabricFlowSchedulerSnapshot{});
  // Adding or removing a report key means changing this count, the header's stated number and the
  // expected text of the test above.
  EXPECT_EQ(r.size(), 22u);
  EXPECT_EQ(r["pressure_level"].json(), R"("nominal")");
  EXPECT_EQ(r["recommended_action"].json(), R"("observe")");
  EXPECT_EQ(r["pressure_score"].json(), "0");
  EXPECT_EQ(r["pressure_reasons"].json(), "[]");
  EXPECT_EQ(r["pressure_history"].json(), "[]");
  EXPECT_EQ(r["recommended_parallel_windows"].json(), "{}");
  EXPECT_EQ(r["route_switch_reason_counts"].json(), "{}");
}

TEST(EndpointObservationStoreTest, ANewStoreReportsItsReporterAndNothingElse) {
  // The instant is 08:00 UTC, held at an offset of two hours, so its local clock reads 10:00. The
  // expected "08:00:00Z" below therefore also proves the conversion to UTC.
  const Time at = Time::from_unix(1781510400, 0).in_offset(2 * 3600);
  struct Case {
    const char* name;
    // Held by shared pointer, as the factory returns it; a store can't be copied into the table
    // because it contains a mutex.
    std::shared_ptr<vpnFabricEndpointObservationStore> store;
    std::string reporter;
  } cases[] = {
      {"one id, trimmed", newVPNFabricEndpointObservationStore({"  node-1 \n"}), "node-1"},
      {"the first of several", newVPNFabricEndpointObservationStore({"a", "b"}), "a"},
      {"none", newVPNFabricEndpointObservationStore(), ""},
  };
  for (const auto& c : cases) {
    // With nothing stored, the limit of 32 cuts nothing and all three counts stay 0; the cases
    // differ only in the reporter id.
    EXPECT_EQ(encode(c.store->Report(at, 32)),
              R"({"dropped":0,"observations":[],"observed_at":"2026-06-15T08:00:00Z",)"
              R"("reported":0,"reporter_node_id":")" +
                  c.reporter +
                  R"(","schema_version":"qim.vpn_fabric_endpoint_health_report.v1","total":0})")
        << c.name;
  }
  // The zero time stands for now.
  auto now = newVPNFabricEndpointObservationStore({"n"})->Report(Time{}, 0);
  // The current time can't be predicted, so this checks only that the zero time didn't reach the
  // report.
  EXPECT_NE(now["observed_at"].json(), R"("0001-01-01T00:00:00Z")");
}

}  // namespace
}  // namespace qim::node_agent

// The VPN figures the heartbeat reports without a mesh state: the flow
// pressure report's fixed shape and the empty endpoint observation store.
#include "internal/node/heartbeat/heartbeat_vpn_reports.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace qim::node_agent {
namespace {

// Copies the text of the whole object, so the tests compare byte for byte: key order, omitted keys
// and number form all count. In the expected texts a report's own keys are in alphabetical order,
// while history samples and observations keep an order of their own.
std::string encode(const json::Object& o) { return std::string(json::Any::of(o).json()); }

// Gives nearly every field a value of its own, so that two figures swapped under each other's key
// would show. The windows go in with "interactive" first and must come out with "bulk" first, and
// the first history sample sets no score, which must read 0.
TEST(FlowPressureReportTest, EveryKeyIsPresentWithTheSnapshotsFigures) {
  // The designated initializers have to follow the declaration order of the snapshot's fields.
  // RouteSwitchCount is the largest 64-bit unsigned value: it must come out digit for digit, which
  // a detour through a double would not give, since that rounds it to 18446744073709551616.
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

TEST(FlowPressureReportTest, AnEmptySnapshotReadsNominalWithEmptyListsAndMaps) {
  auto r = vpnFabricFlowPressureReport(FabricFlowSchedulerSnapshot{});
  // Counted before the lookups below, so that a subscript that adds a missing key could not change
  // the figure. The 22 include "schema_version".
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
  // The instant is 08:00 UTC but carries an offset of two hours, so its local reading is 10:00.
  // The expected "observed_at" of 08:00:00Z therefore shows that the report converts to UTC.
  const Time at = Time::from_unix(1781510400, 0).in_offset(2 * 3600);
  struct Case {
    const char* name;
    std::shared_ptr<vpnFabricEndpointObservationStore> store;
    std::string reporter;
  } cases[] = {
      {"one id, trimmed", newVPNFabricEndpointObservationStore({"  node-1 \n"}), "node-1"},
      {"the first of several", newVPNFabricEndpointObservationStore({"a", "b"}), "a"},
      {"none", newVPNFabricEndpointObservationStore(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.store->Report(at, 32)),
              R"({"dropped":0,"observations":[],"observed_at":"2026-06-15T08:00:00Z",)"
              R"("reported":0,"reporter_node_id":")" +
                  c.reporter +
                  R"(","schema_version":"qim.vpn_fabric_endpoint_health_report.v1","total":0})")
        << c.name;
  }
  // The zero time stands for now.
  auto now = newVPNFabricEndpointObservationStore({"n"})->Report(Time{}, 0);
  // No clock is set on this store, so the exact time is unknown; the test can only require that
  // the zero time, which would print as year 1, was replaced.
  EXPECT_NE(now["observed_at"].json(), R"("0001-01-01T00:00:00Z")");
}

// A store on a clock the test moves.
struct ClockedStore {
  // Starts at 2026-06-15T08:00:00Z, the base of the times expected below.
  Time now = Time::from_unix(1781510400, 0);
  std::shared_ptr<vpnFabricEndpointObservationStore> store =
      newVPNFabricEndpointObservationStore({" node-a "});
  ClockedStore() {
    // The clock reads the member through this at each call, so advance takes effect without
    // setting the clock again. A copy of the struct would share the store and still follow the
    // original's time, and the store must not be used after the struct is gone.
    store->SetClockForTest([this] { return now; });
  }
  // Works in whole seconds; the minutes that the tests pass convert to seconds without loss.
  void advance(std::chrono::seconds d) { now = Time::from_unix(now.unix_seconds() + d.count(), 0); }
};

// Walks four endpoints through different orders of events, because the resulting score and reason
// depend on what came before.
TEST(EndpointObservationStoreTest, ObservationsFollowSuccessesFailuresAndCapacity) {
  ClockedStore c;
  auto& s = *c.store;
  // Blank ids, whether empty or only spaces, must leave no entry behind in any of the three
  // operations.
  s.ObserveSuccess("   ", std::chrono::milliseconds(5));
  s.ObserveFailure("", "x");
  s.ObserveCapacity(" ");
  EXPECT_TRUE(s.Snapshot().empty());

  // Latency is cut to whole milliseconds, not rounded: 12900 microseconds would read 12 and 7999
  // read 7. The second success replaces the first one's latency, so the report shows 7 with a
  // success count of 2.
  s.ObserveSuccess("ep-1", std::chrono::microseconds(12900));
  s.ObserveSuccess("ep-1", std::chrono::microseconds(7999));
  c.advance(std::chrono::seconds(1));
  // The failure lowers ep-1 from 100 to 35 and trims the reason, while the latency of 7 and both
  // successes remain.
  s.ObserveFailure("ep-1", "  session_open_failed \n");
  // ep-2 has seen nothing but a capacity event, so it takes the score 90, and its zero latency and
  // counts are left out of the report.
  s.ObserveCapacity("ep-2");
  s.ObserveSuccess("ep-3", std::chrono::milliseconds(4));
  // ep-3 already has the score 100 from its success, so the capacity event changes only the reason
  // and the 90 is not applied.
  s.ObserveCapacity("ep-3");
  s.ObserveFailure("ep-4", "stream_open_failed");
  // A success after a failure clears the reason and lifts the score from 35 to 100, but the
  // failure count of 1 stays.
  s.ObserveSuccess("ep-4", std::chrono::milliseconds(9));
  // The last write to each of the four endpoints was at 08:00:01, so the order in the list comes
  // from the endpoint ids alone.
  EXPECT_EQ(encode(s.Report(c.now, 0)),
            R"({"dropped":0,"observations":[)"
            R"({"endpoint_id":"ep-1","source":"local_vpn_fabric_session","reporter_node_id":"node-a",)"
            R"("last_latency_ms":7,"success_count":2,"failure_count":1,)"
            R"("last_failure_reason":"session_open_failed","reliability_score":35,)"
            R"("observed_at":"2026-06-15T08:00:01Z"},)"
            R"({"endpoint_id":"ep-2","source":"local_vpn_fabric_session","reporter_node_id":"node-a",)"
            R"("last_failure_reason":"capacity_limited","reliability_score":90,)"
            R"("observed_at":"2026-06-15T08:00:01Z"},)"
            R"({"endpoint_id":"ep-3","source":"local_vpn_fabric_session","reporter_node_id":"node-a",)"
            R"("last_latency_ms":4,"success_count":1,"last_failure_reason":"capacity_limited",)"
            R"("reliability_score":100,"observed_at":"2026-06-15T08:00:01Z"},)"
            R"({"endpoint_id":"ep-4","source":"local_vpn_fabric_session","reporter_node_id":"node-a",)"
            R"("last_latency_ms":9,"success_count":1,"failure_count":1,"reliability_score":100,)"
            R"("observed_at":"2026-06-15T08:00:01Z"}],)"
            R"("observed_at":"2026-06-15T08:00:01Z","reported":4,"reporter_node_id":"node-a",)"
            R"("schema_version":"qim.vpn_fabric_endpoint_health_report.v1","total":4})");
}

// Uses a separate store for each of the three limits: the store's capacity, the report's maximum
// and the age.
TEST(EndpointObservationStoreTest, PruningByAgeAndCount) {
  ClockedStore c;
  auto& s = *c.store;
  // 300 endpoints within a minute, some at equal times: the 256 newest stay,
  // equal times broken by endpoint id.
  for (int i = 0; i < 300; ++i) {
    // Also true for i = 0, so the endpoints fall into 50 groups of six, each group one second
    // after the last. The zero-padded ids make text order equal to number order within a group.
    if (i % 6 == 0) c.advance(std::chrono::seconds(1));
    s.ObserveSuccess(fmt::format("ep-{:03}", i), std::chrono::milliseconds(1));
  }
  auto snap = s.Snapshot();
  ASSERT_EQ(snap.size(), 256u);
  // ep-000 to ep-041 were older; of the six at ep-042's time the lower ids
  // come first and stay.
  EXPECT_FALSE(snap.contains("ep-041"));
  // 300 less 256 leaves 44 to drop: the seven oldest groups, ep-000 to ep-041, make 42, and the
  // other two come from the group ep-042 to ep-047. Lower ids rank first there, so ep-046 and
  // ep-047 go.
  EXPECT_TRUE(snap.contains("ep-045"));
  EXPECT_FALSE(snap.contains("ep-046"));
  EXPECT_TRUE(snap.contains("ep-299"));

  // 40 observations, a maximum of 32: the 32 newest, 8 dropped; 0 lists all.
  ClockedStore d;
  // Each endpoint gets its own second, so ep-39 is the single newest, and 40 entries stay well
  // below the store's limit of 256.
  for (int i = 0; i < 40; ++i) {
    d.advance(std::chrono::seconds(1));
    d.store->ObserveFailure(fmt::format("ep-{:02}", i), "x");
  }
  // The maximum shortens only the list: the 8 dropped entries stay in the store, as the later
  // report with 0, which lists all 40, shows.
  auto r = d.store->Report(d.now, 32);
  EXPECT_EQ(r["total"].json(), "40");
  EXPECT_EQ(r["reported"].json(), "32");
  EXPECT_EQ(r["dropped"].json(), "8");
  EXPECT_TRUE(r["observations"].json().starts_with(R"([{"endpoint_id":"ep-39")"));
  EXPECT_EQ(d.store->Report(d.now, 0)["reported"].json(), "40");

  // Exactly 30 minutes old stays; 31 minutes old is gone from the next
  // snapshot and report, with nothing new written.
  ClockedStore e;
  // The timeline in minutes: "old" is written at 0 and "young" at 1. At 30 their ages are 30 and
  // 29 and both stay; at 31 "old" is 31 and goes; at 32 "young" is 31 and goes too.
  e.store->ObserveSuccess("old", std::chrono::milliseconds(1));
  e.advance(std::chrono::minutes(1));
  e.store->ObserveSuccess("young", std::chrono::milliseconds(1));
  e.advance(std::chrono::minutes(29));
  EXPECT_EQ(e.store->Snapshot().size(), 2u);
  e.advance(std::chrono::minutes(1));
  EXPECT_EQ(e.store->Snapshot().size(), 1u);
  e.advance(std::chrono::minutes(1));
  EXPECT_EQ(e.store->Report(e.now, 32)["total"].json(), "0");
}

TEST(EndpointObservationStoreTest, AMissingStoreIsEmpty) {
  // The static forms receive the store as an argument, so null can be passed; the member forms
  // would have to be called through the null pointer.
  vpnFabricEndpointObservationStore::ObserveSuccess(nullptr, "ep", std::chrono::seconds(1));
  EXPECT_TRUE(vpnFabricEndpointObservationStore::Snapshot(nullptr).empty());
  auto r = vpnFabricEndpointObservationStore::Report(nullptr, Time::from_unix(1781510400, 0), 32);
  // The given time is still reported, while the reporter, which only a store could supply, is
  // empty.
  EXPECT_EQ(encode(r),
            R"({"dropped":0,"observations":[],"observed_at":"2026-06-15T08:00:00Z",)"
            R"("reported":0,"reporter_node_id":"",)"
            R"("schema_version":"qim.vpn_fabric_endpoint_health_report.v1","total":0})");
}

}  // namespace
}  // namespace qim::node_agent

// Service-channel access statistics: what each kind of record raises, which
// last values it leaves, and exact totals under concurrent observers.
#include "internal/node/meshruntime/service_channel_access_stats.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qim::node_agent {
namespace {

using Entry = mesh::FabricServiceChannelAccessLogEntry;

const Time kAt = Time::from_unix(1781000000, 750000000);

const std::vector<std::string> kCounters = {
    "total",
    "signed",
    "introspection",
    "legacy_unsigned",
    "backend_fallback",
    "backend_fallback_blocked",
    "fabric_route_send_failure",
    "data_plane_contract",
    "accepted_by_signed",
    "accepted_by_introspection",
    "accepted_by_legacy_unsigned",
};
const std::vector<std::string> kLastValues = {
    "last_data_plane_mode",
    "last_working_data_transport",
    "last_steady_state_transport",
    "last_backend_relay_policy",
    "last_logical_flow_mode",
    "last_data_plane_violation_status",
    "last_data_plane_violation_reason",
};

std::string text(const json::Any& a) {
  std::string s;
  if (!json::unmarshal(a.json(), s)) return "<" + std::string(a.json()) + ">";
  return s;
}

Entry violation(std::string status, std::string reason = "route down") {
  Entry e;
  e.Event = std::string(mesh::FabricServiceChannelEventDataPlaneViolation);
  e.ViolationStatus = std::move(status);
  e.ViolationReason = std::move(reason);
  e.OccurredAt = kAt;
  return e;
}

Entry access(std::string acceptedBy) {
  Entry e;
  e.Event = std::string(mesh::FabricServiceChannelEventAccessAccepted);
  e.AcceptedBy = std::move(acceptedBy);
  e.OccurredAt = kAt;
  return e;
}

struct StatsCase {
  std::string name;
  Entry entry;
  std::map<std::string, std::uint64_t> raised;  // counters above zero
  std::map<std::string, std::string> last;      // optional keys present
};

void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

Entry withContract(Entry e) {
  e.DataPlaneValid = true;
  e.DataPlaneMode = " production_fabric ";
  e.WorkingDataTransport = "fabric_quic";
  e.SteadyStateTransport = "fabric_quic ";
  e.BackendRelayPolicy = "degraded_only";
  e.LogicalFlowMode = "per_class";
  return e;
}

Entry forced(Entry e, std::string policy) {
  e.ForceBackendFallback = true;
  e.BackendRelayPolicy = std::move(policy);
  return e;
}

const StatsCase kCases[] = {
    {"SignedWithBlanks",
     access(" signed "),
     {{"total", 1}, {"signed", 1}, {"accepted_by_signed", 1}},
     {}},
    {"Introspection",
     access("introspection"),
     {{"total", 1}, {"introspection", 1}, {"accepted_by_introspection", 1}},
     {}},
    {"LegacyUnsigned",
     access("legacy_unsigned"),
     {{"total", 1}, {"legacy_unsigned", 1}, {"accepted_by_legacy_unsigned", 1}},
     {}},
    {"UnknownAcceptedBy", access("Signed"), {{"total", 1}}, {}},
    {"ForcedFallbackAllowed",
     forced(access("signed"), "degraded_only"),
     {{"total", 1}, {"signed", 1}, {"accepted_by_signed", 1}, {"backend_fallback", 1}},
     {}},
    {"ForcedFallbackEmptyPolicy",
     forced(access("signed"), ""),
     {{"total", 1}, {"signed", 1}, {"accepted_by_signed", 1}, {"backend_fallback", 1}},
     {}},
    {"ForcedFallbackDisabled",
     forced(access("signed"), " disabled "),
     {{"total", 1}, {"signed", 1}, {"accepted_by_signed", 1}},
     {}},
    {"ContractTrimmed",
     withContract(access("introspection")),
     {{"total", 1},
      {"introspection", 1},
      {"accepted_by_introspection", 1},
      {"data_plane_contract", 1}},
     {{"last_data_plane_mode", "production_fabric"},
      {"last_working_data_transport", "fabric_quic"},
      {"last_steady_state_transport", "fabric_quic"},
      {"last_backend_relay_policy", "degraded_only"},
      {"last_logical_flow_mode", "per_class"}}},
    {"ContractFieldsWithoutValidFlag",
     [] {
       Entry e = withContract(access("signed"));
       e.DataPlaneValid = false;
       return e;
     }(),
     {{"total", 1}, {"signed", 1}, {"accepted_by_signed", 1}},
     {}},
    {"FallbackBlockedByPolicy",
     violation(" backend_fallback_blocked_by_policy ", " policy "),
     {{"total", 1}, {"backend_fallback_blocked", 1}},
     {{"last_data_plane_violation_status", "backend_fallback_blocked_by_policy"},
      {"last_data_plane_violation_reason", "policy"}}},
    {"SendFailed",
     violation("fabric_route_send_failed_backend_fallback_blocked"),
     {{"total", 1}, {"backend_fallback_blocked", 1}, {"fabric_route_send_failure", 1}},
     {{"last_data_plane_violation_status", "fabric_route_send_failed_backend_fallback_blocked"},
      {"last_data_plane_violation_reason", "route down"}}},
    {"ReceiveFailed",
     violation("fabric_route_receive_failed_backend_fallback_blocked"),
     {{"total", 1}},
     {{"last_data_plane_violation_status", "fabric_route_receive_failed_backend_fallback_blocked"},
      {"last_data_plane_violation_reason", "route down"}}},
    {"ViolationWithoutReason",
     violation("backend_fallback_blocked_by_policy", "  "),
     {{"total", 1}, {"backend_fallback_blocked", 1}},
     {{"last_data_plane_violation_status", "backend_fallback_blocked_by_policy"}}},
};

class AccessStatsRecord : public ::testing::TestWithParam<StatsCase> {};

TEST_P(AccessStatsRecord, RaisesItsCountersAndLastValues) {
  const StatsCase& c = GetParam();
  fabricServiceChannelAccessStats stats;
  stats.Observe(c.entry);
  json::Object report = stats.Report(kAt);

  for (const std::string& key : kCounters) {
    auto it = c.raised.find(key);
    std::string want = std::to_string(it == c.raised.end() ? 0 : it->second);
    ASSERT_TRUE(report.contains(key)) << key;
    EXPECT_EQ(report[key].json(), want) << key;
  }
  for (const std::string& key : kLastValues) {
    auto it = c.last.find(key);
    if (it == c.last.end()) {
      EXPECT_FALSE(report.contains(key)) << key;
    } else {
      ASSERT_TRUE(report.contains(key)) << key;
      EXPECT_EQ(text(report[key]), it->second) << key;
    }
  }
  // Every record, violations too, moves the last accepted time (whole seconds).
  ASSERT_TRUE(report.contains("last_accepted_at"));
  EXPECT_EQ(text(report["last_accepted_at"]), Time::from_unix(1781000000).format_rfc3339());
  EXPECT_EQ(report.size(), 2 + kCounters.size() + c.last.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Records, AccessStatsRecord, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(AccessStats, FreshReportHasZeroCountersAndNoOptionalKey) {
  fabricServiceChannelAccessStats stats;
  json::Object report = stats.Report(kAt);
  EXPECT_EQ(text(report["schema_version"]), "v18u52.fabric_service_channel_access_report.v1");
  EXPECT_EQ(text(report["observed_at"]), "2026-06-09T10:13:20.75Z");
  for (const std::string& key : kCounters) EXPECT_EQ(report[key].json(), "0") << key;
  EXPECT_EQ(report.size(), 2 + kCounters.size());
  // Sorted keys when serialised.
  std::string body = json::marshal(report).value();
  EXPECT_LT(body.find("\"accepted_by_introspection\""), body.find("\"backend_fallback\""));
  EXPECT_LT(body.find("\"total\""), body.size());
}

TEST(AccessStats, ZeroTimesMeanNow) {
  fabricServiceChannelAccessStats stats;
  Time before = Time::now();
  stats.Observe(access("signed"));  // dated kAt
  Entry undated = access("signed");
  undated.OccurredAt = Time{};
  stats.Observe(undated);
  json::Object report = stats.Report(Time{});
  Time after = Time::now();

  auto last = Time::parse_rfc3339(text(report["last_accepted_at"]));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->nanosecond(), 0);
  EXPECT_GE(last->unix_seconds(), before.unix_seconds());
  EXPECT_LE(last->unix_seconds(), after.unix_seconds());
  auto observed = Time::parse_rfc3339(text(report["observed_at"]));
  ASSERT_TRUE(observed.has_value());
  EXPECT_FALSE(observed->before(before));
  EXPECT_FALSE(observed->after(after));
  EXPECT_EQ(report["total"].json(), "2");
}

TEST(AccessStats, LaterRecordsReplaceLastValuesOnlyWhenTheyCarryThem) {
  fabricServiceChannelAccessStats stats;
  stats.Observe(withContract(access("signed")));
  stats.Observe(violation("fabric_route_send_failed_backend_fallback_blocked"));
  stats.Observe(access("signed"));  // no contract, no violation: keeps both
  json::Object report = stats.Report(kAt);
  EXPECT_EQ(text(report["last_data_plane_mode"]), "production_fabric");
  EXPECT_EQ(text(report["last_data_plane_violation_status"]),
            "fabric_route_send_failed_backend_fallback_blocked");
  EXPECT_EQ(report["total"].json(), "3");
  EXPECT_EQ(report["data_plane_contract"].json(), "1");
}

// Run under ThreadSanitizer too (scripts/build tsan): no lock spans fields, so
// only per-field atomicity keeps the totals exact.
TEST(AccessStats, ConcurrentObserversGiveExactTotals) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100000;
  fabricServiceChannelAccessStats stats;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stats, t] {
      Entry signedAccess = withContract(access("signed"));
      signedAccess.DataPlaneMode = "mode-" + std::to_string(t);
      Entry failed = violation("fabric_route_send_failed_backend_fallback_blocked",
                               "thread " + std::to_string(t));
      for (int i = 0; i < kPerThread; ++i) {
        stats.Observe(i % 2 == 0 ? signedAccess : failed);
        if (i % 10000 == 0) (void)stats.Report(kAt);
      }
    });
  }
  threads.clear();

  json::Object report = stats.Report(kAt);
  const std::string all = std::to_string(kThreads * kPerThread);
  const std::string half = std::to_string(kThreads * kPerThread / 2);
  EXPECT_EQ(report["total"].json(), all);
  EXPECT_EQ(report["signed"].json(), half);
  EXPECT_EQ(report["data_plane_contract"].json(), half);
  EXPECT_EQ(report["backend_fallback_blocked"].json(), half);
  EXPECT_EQ(report["fabric_route_send_failure"].json(), half);
  EXPECT_EQ(report["introspection"].json(), "0");
  EXPECT_EQ(text(report["last_data_plane_mode"]).rfind("mode-", 0), 0u);
  EXPECT_EQ(text(report["last_data_plane_violation_reason"]).rfind("thread ", 0), 0u);
}

}  // namespace
}  // namespace qim::node_agent

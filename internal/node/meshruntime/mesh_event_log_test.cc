// The mesh's logger callbacks: one line per event, the failure line when the
// entry cannot be encoded, and the access logger counting first either way.
#include "internal/node/meshruntime/mesh_event_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/node/spine/log_capture_test_util.h"

namespace qim::node_agent {
namespace {

// A time the JSON writer refuses (year past 9999).
const Time kUnwritable = Time::from_civil(10000, 1, 1, 0, 0, 0, 0);

// Each case logs the same event twice, first with the current time and then with the refused one,
// so a single logger is taken through both its success and its failure path.
TEST(MeshEventLog, OneLinePerEventOrItsFailureLine) {
  struct Case {
    std::string name;
    std::function<void(const Time&)> log;
    std::string line;     // prefix of the event line
    std::string failure;  // prefix of the failure line
  };
  // The expected event lines stop after the first JSON field, because the time encoded later
  // differs from run to run.
  const std::vector<Case> cases = {
      {"synthetic",
       [](const Time& at) {
         logMeshSyntheticEvent({.Event = "fabric_probe_rejected", .OccurredAt = at});
       },
       "mesh_synthetic_event={\"event\":\"fabric_probe_rejected\"",
       "mesh synthetic event marshal failed: "},
      {"production forward",
       [](const Time& at) {
         logMeshProductionForwardEvent(
             {.Event = "production_forward_forwarded", .MessageID = "m-1", .OccurredAt = at});
       },
       "mesh_production_forward_event={\"event\":\"production_forward_forwarded\"",
       "mesh production forward event marshal failed: "},
      {"service-channel access",
       [](const Time& at) {
         // The null statistics pointer also covers logging without counting.
         logFabricServiceChannelAccessEvent(nullptr, {.Event = "accepted", .OccurredAt = at});
       },
       "fabric_service_channel_access_event={\"event\":\"accepted\"",
       "fabric service channel access event marshal failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case and before its calls, so the line count below covers that case
    // alone.
    testutil::StderrCapture log;
    c.log(Time::now());
    c.log(kUnwritable);
    const auto lines = log.lines();
    // Fatal on purpose: the checks below index both lines and must not run on a shorter list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    EXPECT_TRUE(lines[1].starts_with(c.failure)) << lines[1];
  }
}

// Only the second entry fails to encode, so a total of 2 beside one event line and one failure
// line shows that counting does not depend on marshalling.
TEST(MeshEventLog, AccessLoggerCountsEveryEntryWithItsStatistics) {
  auto stats = std::make_shared<fabricServiceChannelAccessStats>();
  auto logger = fabricServiceChannelAccessLogger(stats);
  testutil::StderrCapture log;
  logger({.Event = "accepted", .AcceptedBy = "signed_lease", .OccurredAt = Time::now()});
  logger({.Event = "accepted", .AcceptedBy = "signed_lease", .OccurredAt = kUnwritable});
  const std::string report = *json::marshal(stats->Report(Time::now()));
  EXPECT_NE(report.find(R"("total":2)"), std::string::npos) << report;
  EXPECT_EQ(log.linesStartingWith("fabric_service_channel_access_event=").size(), 1u);
  EXPECT_EQ(log.linesStartingWith("fabric service channel access event marshal failed").size(), 1u);
}

}  // namespace
}  // namespace qim::node_agent

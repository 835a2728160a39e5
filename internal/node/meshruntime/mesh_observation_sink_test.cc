/*
 * Checks that a capacity of zero or less gives neither a sink nor output, and that the metrics
 * line appears only on passes where the counts moved. Standard error is captured throughout. The
 * second test keeps one sink and one last set over its passes, so each pass builds on the one
 * before.
 */
#include "internal/node/meshruntime/mesh_observation_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/node/spine/log_capture_test_util.h"

namespace qim::node_agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::shared_ptr<mesh::ProductionEnvelopeObservationSink> sinkOf(std::int64_t capacity) {
  config::Config cfg;
  cfg.MeshProductionObservationSinkCapacity = capacity;
  return productionEnvelopeObservationSinkFromConfig(cfg);
}

void observe(mesh::ProductionEnvelopeObservationSink& s) {
  // ASSERT_TRUE ends only this helper, so after a failed observation the failure is recorded but
  // the calling test goes on.
  ASSERT_TRUE(s.Observe(Context::background(), mesh::ProductionEnvelopeObservation{}).has_value());
}

TEST(ProductionObservationSink, CapacityZeroMeansNoSinkAndNoLines) {
  for (std::int64_t capacity : {0, -1}) {
    testutil::StderrCapture log;
    auto sink = sinkOf(capacity);
    EXPECT_EQ(sink, nullptr);
    std::optional<mesh::ProductionEnvelopeObservationSinkMetrics> last;
    for (int pass = 0; pass < 3; ++pass) logProductionObservationSinkMetrics(sink.get(), last);
    EXPECT_FALSE(last.has_value());
    EXPECT_EQ(log.text(), "");
  }
}

TEST(ProductionObservationSink, MetricsLineOnlyWhenTheCountsChanged) {
  testutil::StderrCapture log;
  auto sink = sinkOf(1);
  ASSERT_NE(sink, nullptr);
  std::optional<mesh::ProductionEnvelopeObservationSinkMetrics> last;
  struct Pass {
    int observations;  // before the pass
    std::vector<std::string> lines;
  };
  const std::string prefix = "production envelope observation sink metrics: ";
  // The sink has room for one entry. The fifth pass adds two more to a full sink, so accepted goes
  // from 1 to 3, dropped from 0 to 2, and the depth stays 1.
  std::vector<Pass> passes = {
      {0,
       {prefix +
        "capacity=1 current_depth=0 accepted_total=0 dropped_oldest=0 payload_storage=false"}},
      {0, {}},
      {0, {}},
      {1,
       {prefix +
        "capacity=1 current_depth=1 accepted_total=1 dropped_oldest=0 payload_storage=false"}},
      {2,
       {prefix +
        "capacity=1 current_depth=1 accepted_total=3 dropped_oldest=2 payload_storage=false"}},
      {0, {}},
  };
  EXPECT_THAT(
      log.lines(),
      ElementsAre(
          "production envelope observation sink enabled: capacity=1 payload_storage=false"));
  // Starts at 1 because of the start-up line, so each pass is compared only with the lines it
  // added.
  size_t seen = log.lines().size();
  for (size_t i = 0; i < passes.size(); ++i) {
    SCOPED_TRACE(i);
    for (int n = 0; n < passes[i].observations; ++n) observe(*sink);
    logProductionObservationSinkMetrics(sink.get(), last);
    auto lines = log.lines();
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
    EXPECT_EQ(fresh, passes[i].lines);
    seen = lines.size();
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(productionObservationSinkMetricsEqual(*last, sink->Metrics()));
  }
}

}  // namespace
}  // namespace qim::node_agent

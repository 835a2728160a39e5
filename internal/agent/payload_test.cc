/*
 * Checks the payload builders by marshalling what they return and comparing it with expected JSON,
 * held either in a golden file from the test data directory or in a literal. The telemetry request
 * carries live readings, so its test checks ranges and single entries instead of one whole text.
 * The last test calls the process reader directly while an extra thread is running.
 */
#include "internal/agent/payload.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/telemetry.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"

namespace qim::agent {
namespace {

// The base heartbeat is compared byte for byte: key order is part of what the
// control plane reads.
TEST(HeartbeatPayloadTest, MatchesGoldenBytes) {
  auto golden = file::read_file(QIM_AGENT_TESTDATA "/base_heartbeat.json");
  ASSERT_TRUE(golden) << golden.error().message();
  auto body = json::marshal(HeartbeatPayload());
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, *golden);
}

TEST(HeartbeatPayloadTest, EveryCallGivesFreshObjects) {
  auto a = HeartbeatPayload();
  (*a.Metadata)["stage"] = json::Any::of(std::string("c17z20"));
  (*a.Capabilities)["mesh_listener_diagnostics"] = json::Any::of(true);
  // The second call comes after both objects of the first result were changed, so a builder that
  // handed out shared objects would show the added keys here.
  EXPECT_EQ(json::marshal(HeartbeatPayload()).value(),
            file::read_file(QIM_AGENT_TESTDATA "/base_heartbeat.json").value());
}

TEST(MeshSelfObservationPayloadTest, NamesTheNodeOnBothEnds) {
  state::Identity id;
  id.NodeID = "node-7";
  id.ClusterID = "cluster-1";
  auto body = json::marshal(MeshSelfObservationPayload(id));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body,
            R"({"source_node_id":"node-7","target_node_id":"node-7","link_status":"reachable",)"
            R"("metadata":{"observation_type":"self","stage":"c6","traffic_forwarding":false}})");
}

TEST(TelemetryPayloadTest, CarriesProcessReadingsAndUptime) {
  state::Identity id;
  id.NodeName = "worker-3";
  // A start 90.9 s in the past tells cutting from rounding: cutting gives 90, rounding would give
  // 91.
  const Time start = Time::from_unix_nanos(Time::now().unix_nanos() - 90'900'000'000);
  auto req = TelemetryPayload(id, start);

  ASSERT_TRUE(req.ProcessCount.has_value());
  EXPECT_GE(*req.ProcessCount, 1);
  ASSERT_TRUE(req.MemoryTotalBytes.has_value());
  EXPECT_GT(*req.MemoryTotalBytes, 0);
  ASSERT_TRUE(req.MemoryUsedBytes.has_value());
  EXPECT_GE(*req.MemoryUsedBytes, 0);
  EXPECT_FALSE(req.CPUPercent || req.DiskUsedBytes || req.DiskTotalBytes || req.NetworkRxBytes ||
               req.NetworkTxBytes);
  EXPECT_EQ(req.ObservedAt.offset_seconds(), 0);

  ASSERT_TRUE(req.Payload.has_value());
  const json::Object& p = *req.Payload;
  EXPECT_EQ(p.at("agent").json(), R"("qim-node-agent")");
  EXPECT_EQ(p.at("agent_version").json(), R"("0.2.294-relaycertpin")");
  EXPECT_EQ(p.at("node_name").json(), R"("worker-3")");
  EXPECT_EQ(p.at("os").json(), R"("linux")");
  EXPECT_EQ(p.at("telemetry_source").json(), R"("testing_flag")");
  EXPECT_EQ(p.at("goroutines").json(), std::to_string(*req.ProcessCount));
  // 90.9 s (plus the little this test took): the fraction is cut off.
  EXPECT_EQ(p.at("uptime_seconds").json(), "90");
  // The size also accounts for "arch", the one entry not compared above; its value depends on the
  // build target.
  EXPECT_EQ(p.size(), 8u);
}

// The figures are read from the process, not fixed: more threads show up.
TEST(ProcessFiguresTest, ThreadCountFollowsTheProcess) {
  const auto before = ReadProcessFigures();
  std::int64_t during = 0;
  {
    // The jthread joins when the block ends, so the write to `during` is finished before it is
    // read below, and the reading counts the very thread that takes it.
    std::jthread t([&] { during = ReadProcessFigures().thread_count; });
  }
  EXPECT_GE(during, before.thread_count + 1);
}

}  // namespace
}  // namespace qim::agent

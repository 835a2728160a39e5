// The program's mesh steps as wiring binds them, against the dev control
// plane: the mesh start with its stop, the observation sink's set-up and
// metrics lines over heartbeat passes, and the heartbeat carrying the mesh
// state's reports.
#include <gtest/gtest.h>

#include <string>

#include "cmd/qim-node-agent/wiring.h"
#include "internal/node/spine/log_capture_test_util.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;

// Every test gets its own control plane and a config that points at it, with the mesh runtime,
// QUIC fabric and fabric sessions switched on.
class WiringMeshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cp = devcp::ControlPlane::start({});
    // A failed assertion here ends SetUp, and gtest then skips the test body, so the tests can use
    // cp_ without checking it.
    ASSERT_TRUE(cp.has_value()) << cp.error().message();
    cp_ = std::move(*cp);
    ASSERT_TRUE(devcp::register_core_routes(*cp_).has_value());
    cfg_.BackendURL = cp_->base_url();
    cfg_.MeshSyntheticRuntimeEnabled = true;
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    cfg_.MeshListenAddr = "127.0.0.1:0";
    cfg_.MeshQUICFabricEnabled = true;
    cfg_.MeshFabricSessionEnabled = true;
    cfg_.MeshQUICFabricListenAddr = "127.0.0.1:0";
    // The expected log lines below contain this capacity.
    cfg_.MeshProductionObservationSinkCapacity = 1;
    id_.ClusterID = "c1";
    id_.NodeID = "n1";
  }

  std::unique_ptr<devcp::ControlPlane> cp_;
  config::Config cfg_;
  state::Identity id_;
};

TEST_F(WiringMeshTest, SinkLinesOverThreePassesAndTheHeartbeatsMeshReports) {
  auto [ctx, cancel] = with_cancel(Context::background());
  // Declared outside the inner block so that it still captures what the steps log while they are
  // destroyed; the last check relies on that.
  testutil::StderrCapture log;
  {
    Steps steps = ProductionSteps(cfg_);
    ASSERT_TRUE(steps.start_mesh_endpoint);
    ASSERT_TRUE(steps.log_production_observation_sink_metrics);
    std::function<void()> stop = steps.start_mesh_endpoint(ctx, cancel, cfg_, id_);
    ASSERT_TRUE(stop);
    for (int pass = 0; pass < 3; ++pass) steps.log_production_observation_sink_metrics();
    // Three passes give a single metrics line: the counters stay at zero, and passes two and three
    // add nothing.
    EXPECT_EQ(log.linesStartingWith("production envelope observation sink"),
              (std::vector<std::string>{
                  "production envelope observation sink enabled: capacity=1 payload_storage=false",
                  "production envelope observation sink metrics: capacity=1 current_depth=0 "
                  "accepted_total=0 dropped_oldest=0 payload_storage=false"}));

    ASSERT_TRUE(steps.send_heartbeat(ctx, cfg_, id_).has_value());
    auto calls = cp_->calls("heartbeat");
    ASSERT_EQ(calls.size(), 1u);
    const std::string& body = calls[0].body;
    // Looks for the quoted keys as plain text in the body, which proves their presence but not
    // their values.
    for (std::string_view key :
         {"\"mesh_listener_report\"", "\"fabric_session_endpoint_report\"", "\"tls_cert_sha256\"",
          "\"fabric_service_channel_access_report\"", "\"mesh_route_generation_report\"",
          "\"fabric_service_channel_runtime_report\""}) {
      EXPECT_NE(body.find(key), std::string::npos) << key;
    }
    // The order matters: the listener gets its grace first, then the context is cancelled, and the
    // block's end destroys the steps.
    stop();
    cancel();
  }  // the steps' shared objects go: QUIC endpoint and carrier closed, tasks joined
  EXPECT_EQ(log.linesStartingWith("synthetic mesh endpoint shutdown failed").size(), 0u);
}

// One flag overrides the other mesh settings, which SetUp leaves on. The stop function must still
// be callable with no mesh, and the metrics step must return quietly.
TEST_F(WiringMeshTest, RuntimeOffStartsNothingAndLogsNoSinkLine) {
  cfg_.MeshSyntheticRuntimeEnabled = false;
  auto [ctx, cancel] = with_cancel(Context::background());
  testutil::StderrCapture log;
  Steps steps = ProductionSteps(cfg_);
  std::function<void()> stop = steps.start_mesh_endpoint(ctx, cancel, cfg_, id_);
  ASSERT_TRUE(stop);
  stop();
  steps.log_production_observation_sink_metrics();
  EXPECT_TRUE(log.lines().empty());
  cancel();
}

}  // namespace
}  // namespace qim::node_agent

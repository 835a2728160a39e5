// The real qim-node-agent with the mesh runtime on: SIGTERM while a request
// through its mesh listener hangs ends the process with "node-agent
// stopped" and status 0 once the listener's 5 s grace is over, with the QUIC
// endpoint closed and every mesh task joined.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "internal/platform/httpclient/client.h"
#include "internal/state/identity.h"
#include "tests/support/process.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim {
namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::TempDir;
using ::testing::HasSubstr;

constexpr auto kBound = 60s;  // upper bound of every wait that is not the stop's own

TEST(MeshStopTest, SigtermWithAHungRequestEndsCleanlyAfterTheGrace) {
  auto cp = devcp::ControlPlane::start({});
  ASSERT_TRUE(cp.has_value()) << cp.error().message();
  ASSERT_TRUE(devcp::register_core_routes(**cp).has_value());
  // A control-plane call that answers only when its client goes away.
  std::atomic<bool> hung{false};
  ASSERT_TRUE((*cp)
                  ->route("slow", "GET", "/slow",
                          [&](platform::http::ResponseWriter& w, platform::http::Request& r,
                              const devcp::Params&) {
                            hung = true;
                            r.context().sleep_for(kBound);
                            w.write_header(204);
                          })
                  .has_value());

  TempDir dir;
  const auto stateDir = (dir / "state").string();
  state::Identity id;
  id.NodeID = "node-stop";
  id.ClusterID = "cluster-stop";
  id.NodeName = "stop";
  id.IdentityStatus = "approved";
  id.CreatedAt = Time::now();
  ASSERT_TRUE(state::Save(state::IdentityPath(stateDir), id));

  auto p = Process::start({.program = QIM_AGENT_BINARY,
                           .env = test_support::minimal_env({
                               "QIM_BACKEND_URL=" + (*cp)->base_url(),
                               "QIM_NODE_STATE_DIR=" + stateDir,
                               "QIM_HEARTBEAT_INTERVAL_SECONDS=1",
                               "QIM_MESH_SYNTHETIC_RUNTIME_ENABLED=1",
                               "QIM_MESH_LISTEN_ADDR=127.0.0.1:0",
                               "QIM_MESH_QUIC_FABRIC_ENABLED=1",
                               "QIM_MESH_QUIC_FABRIC_LISTEN_ADDR=127.0.0.1:0",
                           })});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->wait_for_stderr("quic fabric endpoint enabled", kBound)) << (*p)->stderr_text();
  std::smatch m;
  const std::string started = (*p)->stderr_text();
  ASSERT_TRUE(std::regex_search(started, m, std::regex("effective_listen_addr=(\\S+)"))) << started;
  const std::string listener = m[1];

  // A client's request through the node's backend proxy, held open by the
  // control plane.
  std::jthread client([listener] {
    platform::httpclient::Client http;
    (void)http.send(Context::background(), {.url = "http://" + listener + "/api/v1/slow"});
  });
  for (int i = 0; i < 600 && !hung; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(hung.load());

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE((*p)->signal(SIGTERM));
  // The listener's grace (5 s) is the only wait of the stop; the rest of it
  // gets room for a loaded machine, still far short of the hung call's 60 s.
  auto status = (*p)->wait(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  const std::string err = (*p)->stderr_text();
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << err;
  EXPECT_THAT(err, HasSubstr("node-agent stopped\n"));
  EXPECT_GE(took, 4s) << "the hung request ended before the grace";
}

}  // namespace
}  // namespace qim

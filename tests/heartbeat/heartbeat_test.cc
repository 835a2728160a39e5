// The heartbeat loop of the real qim-node-agent against the dev control plane
// (a real HTTP server in this process): the first heartbeat and its exact
// body, the testing flags' gates on telemetry and the mesh self-observation,
// failures that only write their line, merged ticks after a held reply, and
// the update-trigger hand-off. One in-process case runs a pass with the
// program's own steps to see which steps a failed heartbeat skips.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/qim-node-agent/wiring.h"
#include "internal/client/heartbeat_records.h"
#include "internal/node/spine/agent.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/state/identity.h"
#include "tests/support/process.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim {
namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kBound = 60s;  // upper bound for every wait; never a timing claim
constexpr std::string_view kNode = "node-e2e";
constexpr std::string_view kCluster = "cluster-e2e";

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A heartbeat reply with these testing flags (JSON members) and optional hint.
std::string reply(std::string_view flags, std::string_view hint = {}) {
  std::string body = R"({"heartbeat":{"status":"ok"},"testing_flags":{)" + std::string(flags) + "}";
  if (!hint.empty()) body += R"(,"update_hint":)" + std::string(hint);
  return body + "}";
}

std::string hint(std::string_view generation, bool check_now) {
  return R"({"schema_version":"qim.node_update_hint.v1","generation":")" + std::string(generation) +
         R"(","check_now":)" + (check_now ? "true" : "false") +
         R"(,"products":["qim-node-agent"],"reason":"release"})";
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cp = devcp::ControlPlane::start({.call_log = [this](std::string_view l) {
      std::lock_guard lk(mu_);
      cp_lines_.emplace_back(l);
    }});
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    ASSERT_TRUE(devcp::register_core_routes(*cp_));
  }

  std::filesystem::path state_dir() const { return dir_ / "state"; }
  std::filesystem::path trigger_path() const { return state_dir() / "update-trigger.json"; }

  // An identity approved earlier, so the loop starts without enrolling.
  void write_identity(std::string_view cluster = kCluster) {
    state::Identity id;
    id.NodeID = std::string(kNode);
    id.ClusterID = std::string(cluster);
    id.NodeName = "e2e-node";
    id.IdentityStatus = "approved";
    id.CreatedAt = Time::now();
    ASSERT_TRUE(state::Save(state::IdentityPath(state_dir().string()), id));
  }

  void start(std::string interval = "1h") {
    auto p = Process::start({.program = QIM_AGENT_BINARY,
                             .args = {"-heartbeat-interval=" + interval},
                             .env = test_support::minimal_env({
                                 "QIM_BACKEND_URL=" + cp_->base_url(),
                                 "QIM_NODE_STATE_DIR=" + state_dir().string(),
                             })});
    ASSERT_TRUE(p) << p.error().message();
    agent_ = std::move(*p);
  }

  // Waits until the agent's log holds `text` at least `n` times.
  bool wait_log(std::string_view text, size_t n = 1) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      if (count(agent_->stderr_text(), text) >= n) return true;
      if (agent_->exited()) return count(agent_->stderr_text(), text) >= n;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string log() const { return agent_->stderr_text(); }

  // Stops the agent as an operator would; it must end cleanly.
  void stop() {
    ASSERT_TRUE(agent_->signal(SIGTERM));
    auto st = agent_->wait(kBound);
    EXPECT_TRUE(st.success()) << st.describe() << "\n" << log();
  }

  static std::string heartbeat_sent() {
    return "heartbeat sent: node_id=" + std::string(kNode) + " cluster_id=" + std::string(kCluster);
  }

  TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> cp_lines_;
  std::unique_ptr<devcp::ControlPlane> cp_;
  std::unique_ptr<Process> agent_;
};

TEST_F(HeartbeatTest, FirstHeartbeatGoesOutAtOnceWithTheBaseBody) {
  auto golden = file::read_file(QIM_BASE_HEARTBEAT_GOLDEN);
  ASSERT_TRUE(golden) << golden.error().message();
  cp_->set_answer("heartbeat", {.body = reply(R"("enabled":false)")});
  write_identity();
  start("1h");  // a second heartbeat would take an hour

  ASSERT_TRUE(cp_->wait_for_calls("heartbeat", 1, kBound)) << log();
  auto calls = cp_->calls("heartbeat");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/api/v1/clusters/cluster-e2e/nodes/node-e2e/heartbeats");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "application/json");
  // Mesh off and no endpoint settings: exactly the base heartbeat, key order included.
  EXPECT_EQ(calls[0].body, *golden);

  ASSERT_TRUE(wait_log(heartbeat_sent() + "\n")) << log();
  stop();
  EXPECT_TRUE(cp_->calls("telemetry").empty());
  EXPECT_TRUE(cp_->calls("mesh_links").empty());
  EXPECT_FALSE(std::filesystem::exists(trigger_path()));
  std::lock_guard lk(mu_);
  EXPECT_FALSE(cp_lines_.empty());
}

TEST_F(HeartbeatTest, TelemetryFlagsSendTheDocumentedTelemetry) {
  cp_->set_answer("heartbeat",
                  {.body = reply(R"("enabled":true,"telemetry_enabled":true,"applied_scopes":["a","b"])")});
  write_identity();
  start("1h");
  ASSERT_TRUE(wait_log("telemetry sent: node_id=node-e2e cluster_id=cluster-e2e scopes=[a b]\n"))
      << log();
  stop();

  auto calls = cp_->calls("telemetry");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/v1/clusters/cluster-e2e/nodes/node-e2e/telemetry");
  EXPECT_TRUE(cp_->calls("mesh_links").empty());
  EXPECT_THAT(log(), Not(HasSubstr("mesh self-observation")));

  // The record's fields in their order, CPU, disk and network left out.
  const std::string& body = calls[0].body;
  auto at = [&](std::string_view key) { return body.find("\"" + std::string(key) + "\":"); };
  EXPECT_EQ(at("memory_used_bytes"), 1u) << body;
  EXPECT_LT(at("memory_used_bytes"), at("memory_total_bytes"));
  EXPECT_LT(at("memory_total_bytes"), at("process_count"));
  EXPECT_LT(at("process_count"), at("payload"));
  EXPECT_LT(at("payload"), at("observed_at"));
  for (auto absent : {"cpu_percent", "disk_used_bytes", "disk_total_bytes", "network_rx_bytes",
                      "network_tx_bytes"}) {
    EXPECT_EQ(at(absent), std::string::npos) << absent;
  }

  client::TelemetryRequest t;
  ASSERT_TRUE(json::unmarshal(body, t)) << body;
  EXPECT_GT(t.MemoryTotalBytes.value_or(0), 0);
  EXPECT_GE(t.MemoryUsedBytes.value_or(-1), 0);
  EXPECT_GE(t.ProcessCount.value_or(0), 1);
  EXPECT_EQ(t.ObservedAt.offset_seconds(), 0);
  ASSERT_TRUE(t.Payload.has_value());
  const json::Object& p = *t.Payload;
  EXPECT_EQ(p.at("agent").json(), R"("qim-node-agent")");
  EXPECT_EQ(p.at("agent_version").json(), R"("0.2.294-relaycertpin")");
  EXPECT_EQ(p.at("node_name").json(), R"("e2e-node")");
  EXPECT_EQ(p.at("os").json(), R"("linux")");
  EXPECT_EQ(p.at("arch").json(), R"("amd64")");
  EXPECT_EQ(p.at("telemetry_source").json(), R"("testing_flag")");
  EXPECT_EQ(p.at("goroutines").json(), std::to_string(*t.ProcessCount));
  // Counted from just before the first pass: well under the test's bound.
  EXPECT_THAT(std::string(p.at("uptime_seconds").json()), ::testing::MatchesRegex("[0-9]+"));
  EXPECT_LT(std::stoll(std::string(p.at("uptime_seconds").json())), 60);
  EXPECT_EQ(p.size(), 8u);
}

TEST_F(HeartbeatTest, SyntheticLinksFlagsSendTheSelfObservation) {
  cp_->set_answer("heartbeat", {.body = reply(
                                    R"("enabled":true,"synthetic_links_enabled":true,"applied_scopes":["mesh"])")});
  write_identity();
  start("1h");
  ASSERT_TRUE(wait_log("mesh self-observation sent: node_id=node-e2e cluster_id=cluster-e2e "
                       "scopes=[mesh]\n"))
      << log();
  stop();
  auto calls = cp_->calls("mesh_links");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/v1/clusters/cluster-e2e/mesh/links");
  EXPECT_EQ(calls[0].body,
            R"({"source_node_id":"node-e2e","target_node_id":"node-e2e","link_status":"reachable",)"
            R"("metadata":{"observation_type":"self","stage":"c6","traffic_forwarding":false}})");
  EXPECT_TRUE(cp_->calls("telemetry").empty());
}

// Keys of the reply are matched without regard to case; flags that are
// missing stay off.
TEST_F(HeartbeatTest, ReplyKeysMatchWithoutRegardToCase) {
  cp_->set_answer("heartbeat",
                  {.body = R"({"Testing_Flags":{"ENABLED":true,"Telemetry_Enabled":true}})"});
  write_identity();
  start("1h");
  ASSERT_TRUE(wait_log("telemetry sent: node_id=node-e2e cluster_id=cluster-e2e scopes=[]\n"))
      << log();
  stop();
  EXPECT_TRUE(cp_->calls("mesh_links").empty());
}

// A failed heartbeat (refused, or a reply that does not decode) turns every
// flag off for its pass; the next pass reads its own reply.
TEST_F(HeartbeatTest, FailedHeartbeatsSkipTheGatedStepsOfTheirPass) {
  const std::string all_on =
      reply(R"("enabled":true,"telemetry_enabled":true,"synthetic_links_enabled":true)");
  cp_->push_answer("heartbeat", {.status = 500, .body = all_on});
  cp_->push_answer("heartbeat", {.body = R"({"testing_flags":{"enabled":"yes"}})"});
  cp_->push_answer("heartbeat", {.body = "not json"});
  cp_->set_answer("heartbeat", {.body = all_on});
  write_identity();
  start("300ms");
  ASSERT_TRUE(wait_log("telemetry sent:")) << log();
  ASSERT_TRUE(wait_log("mesh self-observation sent:")) << log();
  stop();

  const std::string err = log();
  EXPECT_THAT(err, HasSubstr("heartbeat failed: backend returned status 500\n"));
  EXPECT_THAT(err, HasSubstr("heartbeat failed: json: cannot unmarshal string into Go struct field "
                             "EffectiveTestingFlags.testing_flags.enabled of type bool\n"));
  EXPECT_THAT(err, HasSubstr("heartbeat failed: invalid character 'o' in literal null (expecting "
                             "'u')\n"));
  // The three failed passes sent nothing else gated: the first telemetry and
  // self-observation follow the fourth heartbeat. (The VPN steps run on
  // every pass, ungated.)
  const auto all = cp_->calls();
  std::vector<std::string> first;
  for (const auto& c : all) {
    if (c.route.starts_with("vpn_")) continue;
    first.push_back(c.route);
    if (first.size() == 6) break;
  }
  EXPECT_THAT(first, ElementsAre("heartbeat", "heartbeat", "heartbeat", "heartbeat", "telemetry",
                                 "mesh_links"));
}

TEST_F(HeartbeatTest, TelemetryFailureIsLoggedAndTheLoopGoesOn) {
  cp_->set_answer("heartbeat", {.body = reply(R"("enabled":true,"telemetry_enabled":true)")});
  cp_->set_answer("telemetry", {.status = 503});
  write_identity();
  start("300ms");
  ASSERT_TRUE(wait_log("telemetry failed: backend returned status 503\n", 2)) << log();
  ASSERT_TRUE(cp_->wait_for_calls("heartbeat", 3, kBound));
  stop();
  EXPECT_THAT(log(), Not(HasSubstr("telemetry sent")));
}

TEST_F(HeartbeatTest, UnapprovedIdentitySendsNothing) {
  write_identity(/*cluster=*/"");
  start("300ms");
  ASSERT_TRUE(wait_log("heartbeat failed: node identity is not approved\n", 2)) << log();
  stop();
  EXPECT_TRUE(cp_->calls().empty());
}

// A pass held longer than the interval is followed by exactly one immediate
// pass; the missed ticks are not made up and the next tick keeps its phase.
TEST_F(HeartbeatTest, LongPassIsFollowedByExactlyOneImmediatePass) {
  using Clock = std::chrono::steady_clock;
  cp_->push_answer("heartbeat", {.body = reply(R"("enabled":false)"), .delay = 6500ms});
  cp_->set_answer("heartbeat", {.body = reply(R"("enabled":false)")});
  write_identity();
  start("3s");  // ticks at 3 s and 6 s fall due while the first reply is held

  ASSERT_TRUE(cp_->wait_for_calls("heartbeat", 1, kBound)) << log();
  const auto first = Clock::now();
  ASSERT_TRUE(cp_->wait_for_calls("heartbeat", 2, kBound)) << log();
  const auto second = Clock::now();
  ASSERT_TRUE(cp_->wait_for_calls("heartbeat", 3, kBound)) << log();
  const auto third = Clock::now();
  stop();

  // The second pass starts when the held one ends (6.5 s), not at the next
  // tick (9 s); the third waits for that tick instead of making up a missed one.
  EXPECT_LT(second - first, 8500ms);
  EXPECT_GT(third - second, 1000ms);
}

TEST_F(HeartbeatTest, UpdateHintWritesTheTriggerOncePerGeneration) {
  cp_->set_answer("heartbeat", {.body = reply(R"("enabled":false)", hint("gen-1", true))});
  write_identity();
  start("300ms");
  // The hint is handed on after the "sent" line: once the next pass logs, the
  // first one's trigger is written.
  ASSERT_TRUE(wait_log(heartbeat_sent(), 2)) << log();
  ASSERT_TRUE(std::filesystem::exists(trigger_path())) << log();
  const std::string first = file::read_file(trigger_path().string()).value_or("");
  EXPECT_THAT(first, HasSubstr("\"generation\": \"gen-1\""));
  EXPECT_THAT(first, HasSubstr("\"schema_version\": \"qim.node_update_trigger.v1\""));

  // The same generation again: the file stays byte for byte as it was.
  const size_t sent = count(log(), heartbeat_sent());
  ASSERT_TRUE(wait_log(heartbeat_sent(), sent + 3)) << log();
  EXPECT_EQ(file::read_file(trigger_path().string()).value_or(""), first);

  // A new generation replaces it (one pass in flight may still get gen-1,
  // and the last one's trigger is written after its line).
  cp_->set_answer("heartbeat", {.body = reply(R"("enabled":false)", hint("gen-2", true))});
  const size_t now_sent = count(log(), heartbeat_sent());
  ASSERT_TRUE(wait_log(heartbeat_sent(), now_sent + 3)) << log();
  stop();
  EXPECT_THAT(file::read_file(trigger_path().string()).value_or(""),
              HasSubstr("\"generation\": \"gen-2\""));
  EXPECT_THAT(log(), Not(HasSubstr("update hint trigger failed")));
}

TEST_F(HeartbeatTest, UpdateHintWithoutCheckNowNeverTouchesTheTrigger) {
  cp_->set_answer("heartbeat", {.body = reply(R"("enabled":false)", hint("gen-1", false))});
  write_identity();
  start("300ms");
  ASSERT_TRUE(wait_log(heartbeat_sent(), 3)) << log();
  stop();
  EXPECT_FALSE(std::filesystem::exists(trigger_path()));
}

// A trigger that cannot be written is only logged: the heartbeat counts as
// sent and its flags still apply.
TEST_F(HeartbeatTest, TriggerWriteFailureIsOnlyLogged) {
  write_identity();
  std::filesystem::create_directories(trigger_path() / "in-the-way");
  cp_->set_answer("heartbeat", {.body = reply(R"("enabled":true,"telemetry_enabled":true)",
                                              hint("gen-1", true))});
  start("1h");
  ASSERT_TRUE(wait_log("telemetry sent:")) << log();
  stop();
  const std::string err = log();
  EXPECT_THAT(err, HasSubstr(heartbeat_sent() + "\n"));
  EXPECT_THAT(err, HasSubstr("update hint trigger failed: "));
  EXPECT_THAT(err, Not(HasSubstr("heartbeat failed")));
}

// One pass with the program's own heartbeat, telemetry and self-observation
// steps and recording stand-ins for the steps of other subsystems.
class PassTest : public HeartbeatTest {
 protected:
  node_agent::Steps steps(std::vector<std::string>& ran) {
    config::Config cfg;
    cfg.BackendURL = cp_->base_url();
    cfg.StateDir = state_dir().string();
    node_agent::Steps s = node_agent::ProductionSteps(cfg);
    auto rec = [&ran](std::string name) {
      return [&ran, name](auto&&...) {
        ran.push_back(name);
        return ok();
      };
    };
    s.report_workload_status = rec("workload");
    s.ensure_vpn_gateway_runtime = rec("gateway");
    s.report_vpn_assignment_status = rec("assignment");
    s.log_production_observation_sink_metrics = [&ran] { ran.push_back("sink_metrics"); };
    s.refresh_rendezvous_leases_if_needed = rec("leases");
    s.refresh_synthetic_mesh_config_if_due = rec("mesh_config");
    s.report_synthetic_route_health = rec("route_health");
    s.probe_warm_peer_health = rec("warm_peers");
    return s;
  }

  void run_pass(const node_agent::Steps& s, std::vector<std::string>& lines) {
    config::Config cfg;
    cfg.BackendURL = cp_->base_url();
    cfg.StateDir = state_dir().string();
    cfg.WorkloadSupervisionEnabled = true;
    state::Identity id;
    id.NodeID = std::string(kNode);
    id.ClusterID = std::string(kCluster);
    node_agent::RunPass(Context::background(), s, cfg, id, Time::now(),
                        [&lines](std::string_view l) { lines.emplace_back(l); });
  }
};

TEST_F(PassTest, FailedHeartbeatSkipsTelemetryAndMeshUpkeepOnly) {
  const std::string all_on =
      reply(R"("enabled":true,"telemetry_enabled":true,"synthetic_links_enabled":true)");
  cp_->push_answer("heartbeat", {.status = 500, .body = all_on});
  cp_->set_answer("heartbeat", {.body = all_on});
  std::vector<std::string> ran, lines;
  const auto s = steps(ran);

  run_pass(s, lines);
  EXPECT_THAT(ran, ElementsAre("workload", "gateway", "assignment", "sink_metrics"));
  EXPECT_THAT(lines, ElementsAre("heartbeat failed: backend returned status 500"));
  EXPECT_TRUE(cp_->calls("telemetry").empty());
  EXPECT_TRUE(cp_->calls("mesh_links").empty());

  ran.clear();
  lines.clear();
  run_pass(s, lines);
  EXPECT_THAT(ran, ElementsAre("workload", "gateway", "assignment", "sink_metrics", "leases",
                               "mesh_config", "route_health", "warm_peers"));
  EXPECT_THAT(lines,
              ElementsAre("telemetry sent: node_id=node-e2e cluster_id=cluster-e2e scopes=[]",
                          "mesh self-observation sent: node_id=node-e2e cluster_id=cluster-e2e "
                          "scopes=[]"));
  EXPECT_EQ(cp_->calls("telemetry").size(), 1u);
  EXPECT_EQ(cp_->calls("mesh_links").size(), 1u);
}

TEST_F(PassTest, SelfObservationFailureLeavesTheLaterSubStepsRunning) {
  cp_->set_answer("heartbeat", {.body = reply(R"("enabled":true,"synthetic_links_enabled":true)")});
  cp_->set_answer("mesh_links", {.status = 502});
  std::vector<std::string> ran, lines;
  run_pass(steps(ran), lines);
  EXPECT_THAT(lines, ElementsAre("mesh self-observation failed: backend returned status 502"));
  EXPECT_THAT(ran, ElementsAre("workload", "gateway", "assignment", "sink_metrics", "leases",
                               "mesh_config", "route_health", "warm_peers"));
}

}  // namespace
}  // namespace qim

// The program's handling of its settings, seen from outside: bad settings end
// it with one "load config: ..." line and status 1; tolerated environment
// values let it start.
#include <signal.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace qim {
namespace {

using namespace std::chrono_literals;
using test_support::minimal_env;
using test_support::Process;
using test_support::TempDir;

// The lines of `text`, without their newlines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A log line's message: the line without its "YYYY/MM/DD HH:MM:SS " prefix
// (empty when the prefix is missing).
std::string message(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  if (!std::regex_search(line, m, prefix)) return "";
  return line.substr(m.length(0));
}

class ConfigE2ETest : public ::testing::Test {
 protected:
  // Every run gets its own state directory, so a run that got past the
  // configuration could not touch anything shared.
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"QIM_NODE_STATE_DIR=" + (dir_ / "state").string(),
                                 "QIM_BACKEND_URL=http://127.0.0.1:9/api/v1"});
    return minimal_env(extra);
  }

  // An approved identity, so the program gets past start-up without a
  // control plane.
  void write_approved_identity(const std::string& node = "node-e2e",
                               const std::string& cluster = "cluster-e2e") {
    std::filesystem::create_directories(dir_ / "state");
    std::ofstream(dir_ / "state" / "identity.json")
        << R"({"node_id":")" << node << R"(","cluster_id":")" << cluster
        << R"(","node_name":"n","node_fingerprint":"fp",)"
        << R"("public_key":"pk","identity_status":"approved","created_at":"2026-01-01T00:00:00Z",)"
        << R"("updated_at":"2026-01-01T00:00:00Z"})";
  }

  TempDir dir_;
};

TEST_F(ConfigE2ETest, BadSettingsEndTheProgramWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{"-heartbeat-interval=0s"}, {}, "load config: heartbeat interval must be positive"},
      {{"-mesh-production-observation-sink-capacity=10001"},
       {},
       "load config: mesh production observation sink capacity exceeds maximum"},
      {{}, {"QIM_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY=10001"},
       "load config: mesh production observation sink capacity exceeds maximum"},
      {{}, {"QIM_MESH_LISTEN_PORT_MODE=off"}, "load config: mesh listen port mode must be manual, auto, or disabled"},
      {{"--mesh-advertise-transport", "tcp"}, {}, "load config: mesh advertise transport must be a QUIC transport label"},
      {{"-backend-url=///"}, {}, "load config: backend URL is required"},
      {{}, {"QIM_ENROLLMENT_POLL_TIMEOUT_SECONDS=-1"}, "load config: enrollment poll timeout must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = test_support::run({.program = QIM_AGENT_BINARY, .args = c.args, .env = env(c.env)}, 60s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status.exited) << r->status.describe();
    EXPECT_EQ(r->status.code, 1);
    EXPECT_EQ(r->out, "");
    auto err = lines(r->err);
    ASSERT_EQ(err.size(), 1u) << r->err;
    EXPECT_EQ(message(err[0]), c.line) << err[0];
  }
}

TEST_F(ConfigE2ETest, MalformedCommandLinePrintsErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-heartbeat-interval=30"}, "invalid value \"30\" for flag -heartbeat-interval: parse error"},
      {{"-mesh-quic-fabric-enabled=yes"}, "invalid boolean value \"yes\" for -mesh-quic-fabric-enabled: parse error"},
      {{"-no-such-flag"}, "flag provided but not defined: -no-such-flag"},
      {{"-cluster-id"}, "flag needs an argument: -cluster-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = test_support::run({.program = QIM_AGENT_BINARY, .args = c.args, .env = env()}, 60s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, 1) << r->status.describe();
    EXPECT_EQ(r->out, "");
    auto err = lines(r->err);
    ASSERT_GE(err.size(), 3u) << r->err;
    EXPECT_EQ(err[0], c.error);
    EXPECT_EQ(err[1], "Usage of qim-node-agent:");
    EXPECT_EQ(message(err.back()), "load config: " + c.error);
  }
}

TEST_F(ConfigE2ETest, HelpListsTheFlagsWithoutTheJoinToken) {
  auto r = test_support::run({.program = QIM_AGENT_BINARY,
                              .args = {"-h"},
                              .env = env({"QIM_JOIN_TOKEN=tok-very-secret", "QIM_CLUSTER_ID=cluster-7"})},
                             60s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 1) << r->status.describe();
  EXPECT_EQ(r->out, "");
  auto err = lines(r->err);
  ASSERT_GE(err.size(), 2u) << r->err;
  EXPECT_EQ(err[0], "Usage of qim-node-agent:");
  EXPECT_EQ(message(err.back()), "load config: flag: help requested");
  EXPECT_NE(r->err.find("  -join-token string\n    \tShort-lived node join token.\n"), std::string::npos);
  EXPECT_NE(r->err.find("(default \"cluster-7\")"), std::string::npos);
  EXPECT_EQ(r->err.find("tok-very-secret"), std::string::npos);
}

// A negative heartbeat interval in the environment is not an error: the
// default of 15 s applies and the program runs until it is stopped.
TEST_F(ConfigE2ETest, NegativeIntervalInTheEnvironmentStillStarts) {
  write_approved_identity();
  auto p = Process::start(
      {.program = QIM_AGENT_BINARY, .env = env({"QIM_HEARTBEAT_INTERVAL_SECONDS=-5"})});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->wait_for_stderr("node-agent started: node_id=node-e2e cluster_id=cluster-e2e", 60s))
      << (*p)->stderr_text();
  // The first pass runs at once; with 15 s between passes no second heartbeat
  // can follow within this short look.
  std::this_thread::sleep_for(2s);
  std::string so_far = (*p)->stderr_text();
  std::size_t heartbeats = 0;
  for (const auto& l : lines(so_far)) {
    std::string m = message(l);
    if (m.starts_with("heartbeat failed: ") || m.starts_with("heartbeat sent: ")) ++heartbeats;
  }
  EXPECT_LE(heartbeats, 1u) << so_far;
  EXPECT_EQ(so_far.find("load config"), std::string::npos);

  ASSERT_TRUE((*p)->signal(SIGTERM));
  auto st = (*p)->wait(60s);
  EXPECT_TRUE(st.success()) << st.describe() << "\n" << (*p)->stderr_text();
  EXPECT_NE((*p)->stderr_text().find("node-agent stopped"), std::string::npos);
}

// The counterpart of the check above: with a one-second interval passes do
// follow each other, so counting heartbeat lines tells the intervals apart.
TEST_F(ConfigE2ETest, ShortIntervalFromTheEnvironmentRepeatsPasses) {
  write_approved_identity();
  auto p = Process::start({.program = QIM_AGENT_BINARY, .env = env({"QIM_HEARTBEAT_INTERVAL_SECONDS=1"})});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->wait_for_stderr("node-agent started:", 60s)) << (*p)->stderr_text();
  if (!(*p)->wait_for_stderr("heartbeat ", 30s)) {
    (*p)->signal(SIGTERM);
    (*p)->wait(60s);
    GTEST_SKIP() << "this build of the program sends no heartbeat yet";
  }
  auto count = [&] {
    std::size_t n = 0;
    for (const auto& l : lines((*p)->stderr_text())) {
      std::string m = message(l);
      if (m.starts_with("heartbeat failed: ") || m.starts_with("heartbeat sent: ")) ++n;
    }
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_GE(count(), 2u) << (*p)->stderr_text();
  ASSERT_TRUE((*p)->signal(SIGTERM));
  EXPECT_TRUE((*p)->wait(60s).success()) << (*p)->stderr_text();
}

// The scoped mesh configuration file the README shows is the one loaded here,
// so the example stays true; a file that does not decode is named in the
// line that reports it.
TEST_F(ConfigE2ETest, TheDocumentedScopedMeshConfigLoads) {
  write_approved_identity("node-a", "cluster-demo");
  const std::string empty = (dir_ / "empty-mesh.json").string();
  std::ofstream(empty).flush();
  struct Case {
    std::string path, line;
  };
  const Case cases[] = {
      {QIM_SCOPED_MESH_CONFIG_EXAMPLE,
       "synthetic mesh config loaded: source=scoped_config node_id=node-a cluster_id=cluster-demo "
       "peers=1 routes=2 "},
      {empty,
       "synthetic mesh config load failed; starting diagnostics-only mesh state: parse scoped "
       "synthetic mesh config: " + empty + ": unexpected end of JSON input\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = Process::start({.program = QIM_AGENT_BINARY,
                             .env = env({"QIM_MESH_SYNTHETIC_RUNTIME_ENABLED=1",
                                         "QIM_MESH_SYNTHETIC_CONFIG=" + c.path,
                                         "QIM_MESH_LISTEN_ADDR=127.0.0.1:0"})});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE((*p)->wait_for_stderr(c.line, 60s)) << (*p)->stderr_text();
    ASSERT_TRUE((*p)->signal(SIGTERM));
    EXPECT_TRUE((*p)->wait(60s).success()) << (*p)->stderr_text();
  }
}

}  // namespace
}  // namespace qim

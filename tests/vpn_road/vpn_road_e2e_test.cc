// The VPN road with real processes: a VPN client in namespace "client"
// reaches a host behind the exit node c, plain and over a WebSocket: up a ->
// b -> c as mesh envelopes, down either the same way back ("fabric_mesh") or
// over a fabric session c dials straight to a ("fabric_session", where c's
// carrier must not pile up sessions). On the first path c is then killed and
// restarted on its state folder: a keeps answering uploads, a and b live on,
// c renews its lease and the road returns. The recovery cases restart the
// middle node b or the entry a, or cut the b-c link, and bound how soon the
// road carries again; another pings on through configuration refreshes
// while a dead candidate leads a's advertised endpoints. The demo script
// makes the namespaces and processes and removes them all at its end; its
// lines reach our stderr as it writes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/process.h"

namespace qim {
namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::TempDir;
using ::testing::HasSubstr;

std::string netnsList() {
  std::string out;
  if (FILE* f = ::popen("ip netns list 2>/dev/null", "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

// Namespaces an earlier run of the demo left behind (its process killed
// before its cleanup ran): "qv<pid>-..." whose pid no longer exists.
void removeStaleRoadNamespaces() {
  std::istringstream lines(netnsList());
  const std::regex tagged(R"(^(qv([0-9]{1,9})-[A-Za-z0-9-]+)(\s|$))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, tagged)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(m[2].str()));
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::cerr << "removing namespace " << m[1].str() << " left by a run that is gone\n";
    const std::string cmd = "ip netns del " + m[1].str() + " 2>/dev/null";
    (void)std::system(cmd.c_str());
  }
}

// What one run of the demo script printed and how it ended.
struct RoadRun {
  test_support::ExitStatus status;
  std::string err;
  pid_t pid = -1;
};

// Runs the demo script with `env` (on top of the settings every run has)
// in a fresh TMPDIR, copying its lines to our stderr as they come. A run
// still going after `bound` is stopped with SIGTERM to its whole group, so
// the script's cleanup still removes what it made (a kill would leave the
// namespaces behind); the bound stays well inside the test's time limit
// (tests/vpn_road/CMakeLists.txt) so that cleanup has its time.
RoadRun runRoad(const std::string& tree, std::vector<std::string> env, std::string_view done,
                std::chrono::seconds bound = 600s) {
  removeStaleRoadNamespaces();
  TempDir tmp;
  env.insert(env.end(), {"QIM_DEMO_PREBUILT=1", "QIM_BUILD_DIR=" + tree,
                         "TMPDIR=" + tmp.path().string(), "QIM_VPN_DEMO_EXIT=1"});
  auto p = Process::start({.program = "bash",
                           .args = {QIM_RUN_VPN_DEMO_SCRIPT},
                           .env = test_support::minimal_env(env)});
  RoadRun run;
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return run;
  }
  run.pid = (*p)->pid();
  std::size_t shown = 0;
  auto show = [&] {
    const std::string err = (*p)->stderr_text();
    if (err.size() > shown) std::cerr << err.substr(shown) << std::flush;
    shown = err.size();
  };
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool finished = false;
  while (std::chrono::steady_clock::now() < deadline) {
    finished = (*p)->wait_for_stderr(done, 1s);
    show();
    if (finished || (*p)->exited()) break;
  }
  if (!finished && !(*p)->exited()) {
    std::cerr << "the road's run passed its " << bound.count() << " s; stopping it\n";
    ::kill(-(*p)->pid(), SIGTERM);
  }
  run.status = (*p)->wait(60s);
  show();
  run.err = (*p)->stderr_text();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the work folder is removed";
  const std::string ns = netnsList();
  const std::string tag = "qv" + std::to_string(run.pid) + "-";
  EXPECT_EQ(ns.find(tag), std::string::npos) << ns;
  return run;
}

// The seconds a line "<prefix>N s after..." of `err` gives, or -1.
double secondsOf(const std::string& err, const std::string& prefix) {
  const std::string at = prefix;
  const auto i = err.find(at);
  if (i == std::string::npos) return -1;
  std::smatch m;
  const std::string rest = err.substr(i + at.size(), 32);
  if (!std::regex_search(rest, m, std::regex(R"(^([0-9]+\.[0-9]) s after)"))) return -1;
  return std::stod(m[1].str());
}

// One run of the demo script on `path` with the binaries of `tree`,
// `bytes` of TCP each way per client mode; `restart` adds the exit's kill
// and restart; `exitSessions` switches c's fabric-session transport on.
void checkRoad(const std::string& path, const std::string& tree, std::size_t bytes, bool restart,
               bool exitSessions = false) {
  RoadRun run = runRoad(tree,
                        {
                            "QIM_VPN_DEMO_BYTES=" + std::to_string(bytes),
                            "QIM_VPN_DEMO_RESTART_EXIT=" + std::string(restart ? "1" : ""),
                            "QIM_VPN_DEMO_PINGS=20",
                            "QIM_VPN_DEMO_PATH=" + path,
                            "QIM_VPN_DEMO_EXIT_SESSIONS=" + std::string(exitSessions ? "1" : ""),
                        },
                        "the VPN road works both ways");
  const std::string& err = run.err;
  ASSERT_TRUE(run.status.success()) << run.status.describe() << "\n" << err;
  for (const char* mode : {"[plain]", "[websocket]"}) {
    SCOPED_TRACE(mode);
    EXPECT_THAT(err, HasSubstr(std::string(mode) + " ping target=10.203.0.2 answered=20 sent=20"));
    EXPECT_THAT(err, HasSubstr(std::string(mode) + " tcp bytes=" + std::to_string(bytes) + " "));
  }
  EXPECT_EQ(err.find("equal=false"), std::string::npos) << err;
  // A ping after a pause is answered like any other: not only after a long
  // poll the entry node passed on to the control plane has come back (about
  // 2 s with the client's 2 s poll). The bound leaves a loaded sanitizer
  // build far more than a ping needs.
  {
    std::smatch m;
    const std::regex quiet(
        R"(\[plain\] after 10 s quiet: ping target=10\.203\.0\.2 answered=1 sent=1 p50_ms=([0-9.]+))");
    ASSERT_TRUE(std::regex_search(err, m, quiet)) << err;
    EXPECT_LT(std::stod(m[1].str()), 1000.0) << m[0].str();
  }
  EXPECT_THAT(err, HasSubstr("observed_status=assigned relay_transport=" + path));
  if (path == "fabric_session") {
    EXPECT_THAT(err, ::testing::ContainsRegex("c's dials: [1-9][0-9]* selected"));
    // Sessions do not pile up although every pass dials a new one.
    EXPECT_THAT(err, ::testing::ContainsRegex(
                         "c's fabric sessions to a after 10 passes: [0-2] now, at most [0-2] "));
  }
  // c killed: a still takes uploads (itself or through the control plane),
  // nobody else falls over; c restarted renews its lease and serves again.
  if (restart) {
    EXPECT_THAT(err, HasSubstr("[restart] an upload to a while c is down: post status=202 "));
    EXPECT_THAT(err, HasSubstr("[restart] a is still running"));
    EXPECT_THAT(err, HasSubstr("[restart] b is still running"));
    EXPECT_THAT(err, HasSubstr("[restart] c: vpn lease renewed: vpn_connection_id=vpn-demo "));
    EXPECT_THAT(err, ::testing::ContainsRegex("\\[restart\\] status: .*observed_status=assigned "
                                              "relay_transport=" +
                                              path));
    EXPECT_THAT(
        err, HasSubstr("[restart] after the restart: ping target=10.203.0.2 answered=20 sent=20"));
    // Within 3 s of c's start, with the sanitizer build's slack (it took
    // 20 s: c waited for its first periodic refresh to take b's envelopes).
    const double echo = secondsOf(err, "[restart] first echo ");
    EXPECT_GE(echo, 0) << "no first echo line";
    EXPECT_LE(echo, 3 + 7);
  }
  EXPECT_THAT(err, HasSubstr("the VPN road works both ways"));
}

// The tree the recovery cases run (the release one when scripts/test names
// it: its figures are the ones the bounds are about) and the slack they
// allow on top of a bound. Measuring takes up to about half a second; a
// neighbour learns a restarted b's new endpoint only at its next
// route-health feedback refresh (up to a one-second round late); a loaded
// sanitizer build is slower still. Before the mends the restart took 20 s
// (fabric_session: still 7.2 s while a's probes toward b's old endpoint
// waited out their 5 s).
std::string recoveryTree(double& slack) {
  const char* tree = std::getenv("QIM_ROAD_RELEASE_TREE");
  if (tree != nullptr && *tree != '\0') {
    slack = 5;
    return tree;
  }
  slack = 7;
  return QIM_BUILD_TREE;
}

// After the fault: the first echo and b's forwards each way it carries on
// `path` within `bound` seconds of `label`'s reference, then the pings and
// a transfer whole.
void checkRecovery(const std::string& err, const std::string& label, const std::string& path,
                   const std::string& firstEcho, double bound) {
  SCOPED_TRACE(label);
  const double echo = secondsOf(err, "[" + label + "] first echo ");
  EXPECT_GE(echo, 0) << "no first echo line";
  EXPECT_LE(echo, bound) << firstEcho;
  std::vector<std::string> dirs = {"up (r-up)"};
  if (path == "fabric_mesh") dirs.push_back("down (r-down)");
  for (const std::string& dir : dirs) {
    const double again = secondsOf(err, "[" + label + "] b forwards " + dir + " again ");
    EXPECT_GE(again, 0) << dir << ": no line";
    EXPECT_LE(again, bound) << dir;
  }
  EXPECT_THAT(err, HasSubstr("[" + label + "] then: ping target=10.203.0.2 answered=20 sent=20"));
  EXPECT_THAT(err,
              ::testing::ContainsRegex("\\[" + label + "\\] then: tcp bytes=262144 .*equal=true"));
  EXPECT_THAT(err, HasSubstr("the VPN road works both ways"));
}

bool canMakeRoad(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root: network namespaces, TUN devices, iptables";
    return false;
  }
  if (!std::filesystem::exists("/dev/net/tun")) {
    why = "no /dev/net/tun";
    return false;
  }
  return true;
}

class VPNRoadTest : public ::testing::TestWithParam<std::string> {};

// The sanitizer build's binaries: every check, 1 MiB each way.
TEST_P(VPNRoadTest, PingsAndTransfersCrossBothWaysPlainAndWebSocket) {
  std::string why;
  if (!canMakeRoad(why)) GTEST_SKIP() << why;
  const std::string path = GetParam();
  // The exit's restart runs on one path only, so each run stays well inside
  // the test's time limit in the sanitizer build.
  checkRoad(path, QIM_BUILD_TREE, 1 << 20, path == "fabric_mesh");
}

// c with the fabric-session transport on, its route down c -> b -> a: a
// session would end at b, whose inbox nobody reads, so c keeps the mesh
// envelopes and the road works as on the plain mesh path.
TEST(VPNRoadExitSessionsTest, RouteThroughTheMiddleNodeKeepsTheEnvelopes) {
  std::string why;
  if (!canMakeRoad(why)) GTEST_SKIP() << why;
  checkRoad("fabric_mesh", QIM_BUILD_TREE, 64 << 10, false, true);
}

class VPNRoadReleaseTest : public ::testing::TestWithParam<std::string> {};

// Optimised binaries, as an operator runs them: 16 MiB each way, which the
// sanitizer build carries too slowly for a test. scripts/test builds them
// and names their tree in QIM_ROAD_RELEASE_TREE.
TEST_P(VPNRoadReleaseTest, SixteenMebibytesCrossBothWaysPlainAndWebSocket) {
  std::string why;
  if (!canMakeRoad(why)) GTEST_SKIP() << why;
  const char* tree = std::getenv("QIM_ROAD_RELEASE_TREE");
  if (tree == nullptr || *tree == '\0') {
    GTEST_SKIP() << "QIM_ROAD_RELEASE_TREE names no release build (scripts/test builds one)";
  }
  checkRoad(GetParam(), tree, 16 << 20, false);
}

// b killed and restarted 5 s later with the same command line and state
// folder: the road carries through it within 3 s of its start, well before
// b's first periodic configuration refresh (20 s). On the mesh
// path b carries both ways; on fabric_session only up, and a must see its
// probes toward b's old endpoint fail at once (ICMP port unreachable).
class VPNRoadRecoveryTest : public ::testing::TestWithParam<std::string> {};

// One node restarted 5 s after its kill (`setting` names it to the demo
// script, `label` is its lines' tag): the road carries within 3 s of its start.
void checkRestart(const std::string& path, const std::string& setting, const std::string& label) {
  std::string why;
  if (!canMakeRoad(why)) GTEST_SKIP() << why;
  double slack = 0;
  const std::string tree = recoveryTree(slack);
  RoadRun run = runRoad(tree,
                        {"QIM_VPN_DEMO_MODES=", "QIM_VPN_DEMO_PINGS=20",
                         "QIM_VPN_DEMO_BYTES=262144", "QIM_VPN_DEMO_PATH=" + path, setting + "=5"},
                        "the VPN road works both ways");
  // The run's lines are on stderr above.
  ASSERT_TRUE(run.status.success()) << run.status.describe();
  checkRecovery(run.err, label, path, "first echo after the restart", 3 + slack);
}

TEST_P(VPNRoadRecoveryTest, RestartedMiddleNodeCarriesWithinThreeSeconds) {
  checkRestart(GetParam(), "QIM_VPN_DEMO_RESTART_MIDDLE", "restart-b");
}

// The entry a killed and restarted 5 s later with the same command line
// and state folder, its client started again on a's new address: the road
// carries within 3 s of a's start. b's sends toward a's old endpoint fail
// and bring b's configuration refresh forward, so b learns a's new endpoint
// without waiting for its next periodic refresh (up to 20 s).
TEST_P(VPNRoadRecoveryTest, RestartedEntryNodeCarriesWithinThreeSeconds) {
  checkRestart(GetParam(), "QIM_VPN_DEMO_RESTART_ENTRY", "restart-a");
}

// The b-c link cut for 20 or 40 s (iptables in the exit's namespace), a
// ping a second meanwhile: the road carries within 5 s of the link's
// return, with either client mode. The 40 s cut outlasts every send and
// poll deadline on the way, so a send or session kept on the dead path
// would show here (the WebSocket client's first echo once came 20 s after
// such a cut's end).
class VPNRoadCutTest : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(VPNRoadCutTest, CutLinkCarriesWithinFiveSecondsOfItsReturn) {
  std::string why;
  if (!canMakeRoad(why)) GTEST_SKIP() << why;
  double slack = 0;
  const std::string tree = recoveryTree(slack);
  const auto& [mode, seconds] = GetParam();
  RoadRun run = runRoad(tree,
                        {"QIM_VPN_DEMO_MODES=", "QIM_VPN_DEMO_PINGS=20",
                         "QIM_VPN_DEMO_BYTES=262144", "QIM_VPN_DEMO_PATH=fabric_mesh",
                         "QIM_VPN_DEMO_FAULT_MODE=" + mode,
                         "QIM_VPN_DEMO_CUT_LINK=" + std::to_string(seconds)},
                        "the VPN road works both ways");
  // The run's lines are on stderr above.
  ASSERT_TRUE(run.status.success()) << run.status.describe();
  checkRecovery(run.err, "cut", "fabric_mesh", "first echo after the link's return", 5 + slack);
}

// 300 ms each way on the b-c link and nothing else wrong: a slow but
// healthy path, on which nothing may be lost for being slow. Pings wait 5 s
// for their echo (a round trip is over 600 ms); 100 of 100 come back and
// a transfer crosses each way intact: no queue on the road, the plain
// client's own upload queue included, drops a packet for waiting the path's
// delay, and over a WebSocket each of the entry's lane sends carries what
// queued while the previous one was on its way.
class VPNRoadSlowLinkTest : public ::testing::TestWithParam<std::string> {};

TEST_P(VPNRoadSlowLinkTest, NothingIsLostOnALinkWithLongDelay) {
  std::string why;
  if (!canMakeRoad(why)) GTEST_SKIP() << why;
  double slack = 0;
  const std::string tree = recoveryTree(slack);
  const std::string mode = GetParam();
  const std::size_t bytes = 4 << 20;
  RoadRun run = runRoad(tree,
                        {"QIM_VPN_DEMO_MODES=" + mode, "QIM_VPN_DEMO_PINGS=100",
                         "QIM_VPN_DEMO_BYTES=" + std::to_string(bytes),
                         "QIM_VPN_DEMO_PATH=fabric_mesh",
                         "QIM_VPN_DEMO_IMPAIR=--delay-ms 300 --jitter-ms 0 --reorder 0",
                         "QIM_VPN_DEMO_PING_TIMEOUT_MS=5000"},
                        "the VPN road works both ways");
  const std::string& err = run.err;
  ASSERT_TRUE(run.status.success()) << run.status.describe();
  EXPECT_THAT(err, HasSubstr("the b-c link is impaired"));
  EXPECT_THAT(err, HasSubstr("[" + mode + "] ping target=10.203.0.2 answered=100 sent=100"));
  EXPECT_THAT(err, ::testing::ContainsRegex("\\[" + mode + "\\] tcp bytes=" +
                                            std::to_string(bytes) + " .*equal=true"));
  EXPECT_EQ(err.find("equal=false"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, VPNRoadSlowLinkTest, ::testing::Values("plain", "websocket"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Paths, VPNRoadRecoveryTest,
                         ::testing::Values("fabric_mesh", "fabric_session"),
                         [](const auto& info) { return info.param; });
// a's first advertised candidate answers nothing and every node also
// advertises addresses no QUIC listener serves: one ping every 0.5 s across
// two configuration refreshes all come back, each within 3 s: a refresh
// costs no ping and sends no upload on to the control plane.
TEST(VPNRoadDeadCandidateTest, PingsCrossEveryRefreshWithADeadFirstCandidate) {
  std::string why;
  if (!canMakeRoad(why)) GTEST_SKIP() << why;
  double slack = 0;
  const std::string tree = recoveryTree(slack);
  RoadRun run = runRoad(tree, {"QIM_VPN_DEMO_MODES=", "QIM_VPN_DEMO_DEAD_CANDIDATE=1"},
                        "the VPN road works both ways");
  // The run's lines are on stderr above.
  ASSERT_TRUE(run.status.success()) << run.status.describe();
  std::smatch m;
  const std::regex pings(R"(\[dead-candidate\] pings every 0\.5 s: )"
                         R"(answered=([0-9]+) sent=([0-9]+))");
  ASSERT_TRUE(std::regex_search(run.err, m, pings)) << "no pings line";
  EXPECT_EQ(m[1].str(), m[2].str()) << "every ping answered";
  EXPECT_GE(std::stoi(m[2].str()), 10);
}

INSTANTIATE_TEST_SUITE_P(Modes, VPNRoadCutTest,
                         ::testing::Combine(::testing::Values("plain", "websocket"),
                                            ::testing::Values(20, 40)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "s";
                         });

INSTANTIATE_TEST_SUITE_P(Paths, VPNRoadReleaseTest,
                         ::testing::Values("fabric_mesh", "fabric_session"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Paths, VPNRoadTest, ::testing::Values("fabric_mesh", "fabric_session"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qim

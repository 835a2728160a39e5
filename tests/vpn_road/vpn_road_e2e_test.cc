// The VPN road with real processes: a VPN client in namespace "client"
// reaches a host behind the exit node c, plain and over a WebSocket: up a ->
// b -> c as mesh envelopes, down either the same way back ("fabric_mesh") or
// over a fabric session c dials straight to a ("fabric_session", where c's
// carrier must not pile up sessions). On the first path c is then killed and
// restarted on its state folder: a keeps answering uploads, a and b live on,
// c renews its lease and the road returns. The demo script makes the
// namespaces and processes and removes them all at its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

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

// One run of the demo script on `path` with the binaries of `tree`,
// `bytes` of TCP each way per client mode; `restart` adds the exit's kill
// and restart; `exitSessions` switches c's fabric-session transport on.
void checkRoad(const std::string& path, const std::string& tree, std::size_t bytes, bool restart,
               bool exitSessions = false) {
  TempDir tmp;
  auto p = Process::start({.program = "bash",
                           .args = {QIM_RUN_VPN_DEMO_SCRIPT},
                           .env = test_support::minimal_env({
                               "QIM_DEMO_PREBUILT=1",
                               "QIM_BUILD_DIR=" + tree,
                               "TMPDIR=" + tmp.path().string(),
                               "QIM_VPN_DEMO_EXIT=1",
                               "QIM_VPN_DEMO_BYTES=" + std::to_string(bytes),
                               "QIM_VPN_DEMO_RESTART_EXIT=" + std::string(restart ? "1" : ""),
                               "QIM_VPN_DEMO_PINGS=20",
                               "QIM_VPN_DEMO_PATH=" + path,
                               "QIM_VPN_DEMO_EXIT_SESSIONS=" + std::string(exitSessions ? "1" : ""),
                           })});
  ASSERT_TRUE(p) << p.error().message();
  // A run past its bound is stopped with SIGTERM to its whole group, so the
  // script's cleanup still removes what it made (a kill would leave the
  // namespaces behind). The bound leaves a loaded sanitizer build about
  // twice what a quiet one takes.
  if (!(*p)->wait_for_stderr("the VPN road works both ways", 420s)) {
    ::kill(-(*p)->pid(), SIGTERM);
  }
  auto status = (*p)->wait(40s);
  const std::string err = (*p)->stderr_text();
  ASSERT_TRUE(status.success()) << status.describe() << "\n" << err;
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
  }
  EXPECT_THAT(err, HasSubstr("the VPN road works both ways"));
  // Everything it made is gone.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the work folder is removed";
  const std::string ns = netnsList();
  const std::string tag = "qv" + std::to_string((*p)->pid()) + "-";
  EXPECT_EQ(ns.find(tag), std::string::npos) << ns;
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

INSTANTIATE_TEST_SUITE_P(Paths, VPNRoadReleaseTest,
                         ::testing::Values("fabric_mesh", "fabric_session"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Paths, VPNRoadTest, ::testing::Values("fabric_mesh", "fabric_session"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qim

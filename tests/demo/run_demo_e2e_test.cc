// scripts/run-demo and scripts/run-mesh-demo as a newcomer runs them, on the
// binaries of this build tree: a stop signal sent to the script alone ends
// the agents cleanly, then the dev control plane and everything else it
// started, and removes its folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace qim {
namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::TempDir;
using ::testing::HasSubstr;

constexpr auto kBound = 60s;  // upper bound for every wait; never a timing claim

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string comm;
};

// What /proc says of `pid`; nullopt once it is gone.
std::optional<ProcInfo> proc_info(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  info.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  rest >> info.state >> info.ppid;
  return info;
}

// Every process below `root`, its children's children included.
std::vector<ProcInfo> descendants(pid_t root) {
  std::vector<ProcInfo> all;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto info = proc_info(static_cast<pid_t>(std::stol(name)))) all.push_back(*info);
  }
  std::vector<ProcInfo> out;
  std::set<pid_t> parents = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (parents.contains(p.ppid) && !parents.contains(p.pid)) {
        parents.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

// Gone, or a zombie nobody reaps (it runs nothing any more).
bool ended(pid_t pid) {
  auto info = proc_info(pid);
  return !info || info->state == 'Z' || info->state == 'X';
}

bool has_comm(const std::vector<ProcInfo>& ps, std::string_view prefix) {
  for (const auto& p : ps)
    if (p.comm.starts_with(prefix)) return true;
  return false;
}

std::string describe(const std::vector<ProcInfo>& ps) {
  std::string out;
  for (const auto& p : ps) out += std::to_string(p.pid) + " " + p.comm + "\n";
  return out;
}

TEST(RunDemoTest, StopSignalToTheScriptEndsEverythingItStarted) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir tmp;
    auto p = Process::start({.program = "bash",
                             .args = {QIM_RUN_DEMO_SCRIPT},
                             .env = test_support::minimal_env({
                                 "QIM_DEMO_PREBUILT=1",
                                 std::string("QIM_BUILD_DIR=") + QIM_BUILD_TREE,
                                 "TMPDIR=" + tmp.path().string(),
                                 "QIM_HEARTBEAT_INTERVAL_SECONDS=1",
                                 "QIM_ENROLLMENT_POLL_INTERVAL_SECONDS=1",
                             })});
    ASSERT_TRUE(p) << p.error().message();
    // The agent enrolled and its first heartbeat reached the control plane.
    ASSERT_TRUE((*p)->wait_for_stderr("route=heartbeat status=200", kBound)) << (*p)->stderr_text();

    const auto started = descendants((*p)->pid());
    ASSERT_TRUE(has_comm(started, "qim-node-agent")) << describe(started);
    ASSERT_TRUE(has_comm(started, "qim-dev-contro")) << describe(started);
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1)
        << "one demo folder while it runs";

    ASSERT_TRUE((*p)->signal(sig));
    auto status = (*p)->wait(kBound);
    const std::string err = (*p)->stderr_text();
    EXPECT_TRUE(status.success()) << status.describe() << "\n" << err;
    EXPECT_THAT(err, HasSubstr("node-agent stopped\n"));

    // Nothing it started outlives it; its children are waited for, so this
    // holds when the script has ended, without waiting longer.
    for (const auto& child : started)
      EXPECT_TRUE(ended(child.pid)) << child.pid << " " << child.comm;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the demo folder is removed";
  }
}

TEST(RunMeshDemoTest, OneBatchCrossesTheMeshAndAStopSignalEndsEverything) {
  struct Stop {
    const char* name;
    int sig;
    bool group;  // to the script's whole process group, as Ctrl-C in a terminal
  };
  for (const Stop& stop : {Stop{"SIGTERM to the script", SIGTERM, false},
                           Stop{"SIGINT to the script", SIGINT, false},
                           Stop{"Ctrl-C", SIGINT, true}}) {
    SCOPED_TRACE(stop.name);
    TempDir tmp;
    auto p = Process::start({.program = "bash",
                             .args = {QIM_RUN_MESH_DEMO_SCRIPT},
                             .env = test_support::minimal_env({
                                 "QIM_DEMO_PREBUILT=1",
                                 std::string("QIM_BUILD_DIR=") + QIM_BUILD_TREE,
                                 "TMPDIR=" + tmp.path().string(),
                             })});
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE((*p)->wait_for_stderr("the batch crossed the mesh", 2 * kBound))
        << (*p)->stderr_text();
    const std::string shown = (*p)->stderr_text();
    EXPECT_THAT(shown, HasSubstr("node a answered 202"));
    EXPECT_THAT(shown, HasSubstr("production_forward_forwarded"));
    EXPECT_THAT(shown, HasSubstr("production_forward_delivered"));

    const auto started = descendants((*p)->pid());
    int agents = 0;
    for (const auto& c : started) agents += c.comm.starts_with("qim-node-agent") ? 1 : 0;
    EXPECT_EQ(agents, 3) << describe(started);
    ASSERT_TRUE(has_comm(started, "qim-dev-contro")) << describe(started);

    if (stop.group) {
      ASSERT_EQ(::kill(-(*p)->pid(), stop.sig), 0) << std::strerror(errno);
    } else {
      ASSERT_TRUE((*p)->signal(stop.sig));
    }
    auto status = (*p)->wait(kBound);
    const std::string err = (*p)->stderr_text();
    EXPECT_TRUE(status.success()) << status.describe() << "\n" << err;
    // Each node's log, shown prefixed by its name, ends with its clean stop.
    std::set<std::string> stopped;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 3 && line[1] == ':' && line.ends_with("node-agent stopped"))
        stopped.insert(line.substr(0, 1));
    }
    EXPECT_EQ(stopped, (std::set<std::string>{"a", "b", "c"})) << err;
    for (const auto& child : started)
      EXPECT_TRUE(ended(child.pid)) << child.pid << " " << child.comm;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the demo folder is removed";
  }
}

}  // namespace
}  // namespace qim

// The real qim-node-agent as a child process: a running heartbeat loop ends on
// SIGTERM or SIGINT with "node-agent stopped" and status 0; start-up failures
// end with their line and status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "internal/state/identity.h"
#include "tests/support/process.h"

namespace qim {
namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kBound = 60s;  // upper bound for every wait; never a timing claim

// A loopback port with nothing listening: calls to it fail at once.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 9;
  }
  close(fd);
  return ntohs(a.sin_port);
}

std::string read_all(const std::filesystem::path& p) {
  return file::read_file(p.string()).value_or("<unreadable>");
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SpineTest : public ::testing::Test {
 protected:
  std::filesystem::path state_dir() const { return dir_ / "state"; }

  // An identity that was approved earlier, so the loop starts without enrolling.
  void write_approved_identity() {
    state::Identity id;
    id.NodeID = "node-e2e";
    id.ClusterID = "cluster-e2e";
    id.NodeName = "e2e";
    id.IdentityStatus = "approved";
    id.CreatedAt = Time::now();
    ASSERT_TRUE(state::Save(state::IdentityPath(state_dir().string()), id));
  }

  Result<std::unique_ptr<Process>> start(std::string backend, std::vector<std::string> args = {}) {
    return Process::start({.program = QIM_AGENT_BINARY,
                           .args = std::move(args),
                           .env = test_support::minimal_env({
                               "QIM_BACKEND_URL=" + backend,
                               "QIM_NODE_STATE_DIR=" + state_dir().string(),
                               "QIM_HEARTBEAT_INTERVAL_SECONDS=1",
                           })});
  }

  std::string backend() const { return "http://127.0.0.1:" + std::to_string(port_); }

  TempDir dir_;
  int port_ = closed_port();
};

TEST_F(SpineTest, StopSignalsEndTheLoopCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    write_approved_identity();
    const auto identity_path = state::IdentityPath(state_dir().string());
    const std::string before = read_all(identity_path);
    auto p = start(backend());
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE((*p)->wait_for_stderr("node-agent started", kBound)) << (*p)->stderr_text();
    ASSERT_TRUE((*p)->signal(sig));
    auto status = (*p)->wait(kBound);
    const std::string err = (*p)->stderr_text();
    EXPECT_TRUE(status.success()) << status.describe() << "\n" << err;
    EXPECT_THAT(err, HasSubstr("node-agent started: node_id=node-e2e cluster_id=cluster-e2e backend=" +
                               backend() + "\n"));
    EXPECT_EQ(count(err, "node-agent stopped\n"), 1u) << err;
    // A node with a node id neither enrolls nor rewrites its identity.
    EXPECT_EQ(read_all(identity_path), before);
  }
}

TEST_F(SpineTest, ASecondSignalChangesNothing) {
  write_approved_identity();
  auto p = start(backend());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->wait_for_stderr("node-agent started", kBound)) << (*p)->stderr_text();
  ASSERT_TRUE((*p)->signal(SIGTERM));
  (void)(*p)->signal(SIGINT);  // may find the process already gone
  auto status = (*p)->wait(kBound);
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << (*p)->stderr_text();
  EXPECT_EQ(count((*p)->stderr_text(), "node-agent stopped\n"), 1u);
}

TEST_F(SpineTest, BackendCredentialsAreNotLogged) {
  write_approved_identity();
  auto p = start("http://operator:s3cret@127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->wait_for_stderr("node-agent started", kBound)) << (*p)->stderr_text();
  ASSERT_TRUE((*p)->signal(SIGTERM));
  EXPECT_TRUE((*p)->wait(kBound).success());
  const std::string err = (*p)->stderr_text();
  EXPECT_THAT(err, HasSubstr("backend=" + backend() + "\n"));
  EXPECT_THAT(err, Not(HasSubstr("s3cret")));
  EXPECT_THAT(err, Not(HasSubstr("operator")));
}

TEST_F(SpineTest, StartUpFailuresEndWithStatusOne) {
  {
    SCOPED_TRACE("configuration");
    auto r = test_support::run({.program = QIM_AGENT_BINARY,
                                .args = {"-no-such-flag"},
                                .env = test_support::minimal_env(
                                    {"QIM_NODE_STATE_DIR=" + state_dir().string()})},
                               kBound);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status.exited && r->status.code == 1) << r->status.describe();
    EXPECT_THAT(r->err, HasSubstr("load config: flag provided but not defined: -no-such-flag\n"));
    EXPECT_FALSE(std::filesystem::exists(state_dir()));
  }
  {
    SCOPED_TRACE("malformed identity file");
    std::filesystem::create_directories(state_dir());
    const auto path = state_dir() / "identity.json";
    std::ofstream(path) << "{\"node_id\": \"n\",";
    auto p = start(backend());
    ASSERT_TRUE(p) << p.error().message();
    auto status = (*p)->wait(kBound);
    EXPECT_TRUE(status.exited && status.code == 1) << status.describe();
    EXPECT_THAT((*p)->stderr_text(), HasSubstr("load identity state: "));
    EXPECT_EQ(read_all(path), "{\"node_id\": \"n\",");
    std::filesystem::remove(path);
  }
  {
    SCOPED_TRACE("no node id and no way to enroll");
    auto p = start(backend());
    ASSERT_TRUE(p) << p.error().message();
    auto status = (*p)->wait(kBound);
    EXPECT_TRUE(status.exited && status.code == 1) << status.describe();
    EXPECT_THAT((*p)->stderr_text(), HasSubstr("bootstrap node identity: "));
    // The identity was still created at start-up, private to its owner.
    struct stat st {};
    ASSERT_EQ(stat((state_dir() / "identity.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(read_all(state_dir() / "identity.json"), HasSubstr("\"identity_status\": \"new\""));
  }
}

}  // namespace
}  // namespace qim

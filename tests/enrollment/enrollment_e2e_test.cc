// The real qim-node-agent enrolling against the dev control plane's
// enrollment (a real HTTP server in this process, signing with a real
// Ed25519 key): approval with verification and pinning, refusals that leave
// the identity pending, resume after a restart, the poll deadline, and a stop
// signal while waiting.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/authority/ed25519_signer.h"
#include "internal/authority/signature.h"
#include "internal/platform/file.h"
#include "internal/state/identity.h"
#include "tests/support/process.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/enrollment.h"

namespace qim {
namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the agent binary as a child process against an enrollment server living in the test
// process. Each test sets the service's decision and signing hooks, starts one or more agents, and
// checks the result from the agent's stderr and exit status, the calls the server recorded, and
// the identity file on disk. The state directory outlives a single agent, so a second start in the
// same test sees what the first one stored. Tests wait for a stderr line before they signal an
// agent, which fixes the stage at which the signal arrives.
constexpr auto kBound = 60s;  // upper bound for every wait; never a timing claim

// A new fixture is built for each test, so call counts and the state directory start out empty.
// Within one test both accumulate, and tests with several cases must compare counts or clear the
// directory themselves.
class EnrollmentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<devcp::EnrollmentService>(
        *authority::Ed25519Signer::generate(), devcp::EnrollmentOptions{.join_token = "token-e2e"});
    auto cp = devcp::ControlPlane::start({});
    ASSERT_TRUE(cp.has_value()) << cp.error().message();
    cp_ = std::move(*cp);
    // The routes are added to a server that is already running. No agent can miss them, because
    // agents are started from test bodies, after SetUp has returned.
    ASSERT_TRUE(service_->register_routes(cp_->api_mux()).has_value());
    backend_ = cp_->base_url();
  }

  size_t enroll_count() const { return cp_->calls(devcp::EnrollRoute).size(); }
  // The join request id of every bootstrap poll, in arrival order.
  std::vector<std::string> polled_ids() const {
    std::vector<std::string> ids;
    for (const devcp::Call& c : cp_->calls(devcp::BootstrapRoute)) {
      std::string_view p = c.path;
      // Cuts the path down to the id: "/enrollments/jr-1/x", whatever stands before it, becomes
      // "jr-1/x" here and "jr-1" on the next line.
      p.remove_prefix(p.find("/enrollments/") + std::string_view("/enrollments/").size());
      // The id is copied into a string of its own, since the view points into the recorded call.
      ids.emplace_back(p.substr(0, p.find('/')));
    }
    return ids;
  }

  // A child of the temporary directory, so a test can remove it whole to get an agent with no
  // history while the parent stays in place.
  std::string state_dir() const { return (dir_ / "state").string(); }
  std::string identity_path() const { return state::IdentityPath(state_dir()).string(); }

  Result<std::unique_ptr<Process>> start(std::vector<std::string> extra_env = {},
                                         std::vector<std::string> args = {}) {
    // `extra_env` entries replace the defaults of the same name.
    std::vector<std::string> env;
    for (std::string d : {"QIM_BACKEND_URL=" + backend_, "QIM_NODE_STATE_DIR=" + state_dir(),
                          std::string("QIM_JOIN_TOKEN=token-e2e"),
                          std::string("QIM_HEARTBEAT_INTERVAL_SECONDS=60")}) {
      // The name keeps its "=", so an override matches that exact variable and not a longer name
      // with the same beginning. "QIM_JOIN_TOKEN=" matches too: the default is dropped and the
      // agent gets an empty token.
      std::string name = d.substr(0, d.find('=') + 1);
      if (std::none_of(extra_env.begin(), extra_env.end(),
                       [&](const std::string& e) { return e.starts_with(name); })) {
        env.push_back(d);
      }
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // A short interval lets tests that need several polls finish quickly; the one-second deadline
    // test relies on fitting in at least two.
    args.insert(args.begin(), "-enrollment-poll-interval=100ms");
    return Process::start({.program = QIM_AGENT_BINARY,
                           .args = std::move(args),
                           .env = test_support::minimal_env(env)});
  }

  // Reads the file afresh at each call. A failed load is recorded as a test failure and gives an
  // empty identity, so the caller's comparisons still run.
  state::Identity identity() const {
    auto id = state::Load(identity_path());
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(state::Identity{});
  }

  // The state a later start needs in order to resume: the request id is kept, while no node id and
  // no authority fingerprint have been stored from an approval that was not accepted.
  void expect_still_pending(const std::string& join_request_id) const {
    state::Identity id = identity();
    EXPECT_EQ(id.NodeID, "");
    EXPECT_EQ(id.IdentityStatus, "pending_approval");
    EXPECT_EQ(id.PendingJoinRequestID, join_request_id);
    EXPECT_EQ(id.ClusterAuthorityFingerprint, "");
  }

  // Declared first and so destroyed last, after the server and the service. The Process objects
  // are locals of the test bodies and are gone before any of these.
  TempDir dir_;
  std::unique_ptr<devcp::EnrollmentService> service_;  // outlives the server that calls it
  std::unique_ptr<devcp::ControlPlane> cp_;
  std::string backend_;
};

TEST_F(EnrollmentE2ETest, VerifiedApprovalIsPinnedInTheIdentityFile) {
  // One poll fails with 503, one is answered pending, then approval. The
  // payload goes out pretty-printed and reordered, with blanks added after
  // signing: only its canonical form is signed.
  cp_->push_answer(std::string(devcp::BootstrapRoute), {.status = 503});
  // The count is the number of pending answers before the approval. With the queued 503 in front,
  // the polls see 503, pending, approved, hence the three expected below.
  service_->set_decision("approved", 1);
  service_->set_after_sign([](std::string& p) { p = " \n" + p + "\n\t"; });
  auto p = start({"QIM_CLUSTER_ID=cluster-e2e",
                  "QIM_CLUSTER_AUTHORITY_FINGERPRINT=" + service_->fingerprint(),
                  "QIM_CLUSTER_AUTHORITY_PUBLIC_KEY=" + service_->key().public_key_base64()});
  ASSERT_TRUE(p) << p.error().message();
  // A stop signal before this line would cancel the enrollment and end the agent with status 1, so
  // the test must see the start first.
  ASSERT_TRUE((*p)->wait_for_stderr("node-agent started", kBound)) << (*p)->stderr_text();
  ASSERT_TRUE((*p)->signal(SIGTERM));
  auto status = (*p)->wait(kBound);
  const std::string err = (*p)->stderr_text();
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << err;

  ASSERT_EQ(enroll_count(), 1u);
  const std::vector<std::string> polls = polled_ids();
  // Must stop the test on a mismatch, because the next line indexes the first element.
  ASSERT_EQ(polls.size(), 3u);
  const std::string jr = polls[0];
  // The failed poll did not lead to a new request: all three ask about the same id.
  EXPECT_EQ(polls, std::vector<std::string>(3, jr));
  EXPECT_THAT(err, HasSubstr("enrollment submitted: status=pending_approval join_request_id=" + jr +
                             " identity_file=" + identity_path() + "\n"));
  EXPECT_THAT(err, HasSubstr("enrollment bootstrap poll failed: backend returned status 503\n"));
  EXPECT_THAT(err, HasSubstr("enrollment waiting for approval: status=pending_approval "
                             "join_request_id=" + jr + "\n"));

  state::Identity id = identity();
  EXPECT_THAT(id.NodeID, ::testing::StartsWith("node-"));
  EXPECT_EQ(id.ClusterID, "cluster-e2e");
  EXPECT_EQ(id.IdentityStatus, "active");
  EXPECT_EQ(id.PendingJoinRequestID, "");
  EXPECT_EQ(id.ClusterAuthorityFingerprint, service_->fingerprint());
  EXPECT_EQ(id.ClusterAuthorityPublicKey, service_->key().public_key_base64());
  EXPECT_THAT(err, HasSubstr("enrollment approved: node_id=" + id.NodeID +
                             " cluster_id=cluster-e2e authority=" + service_->fingerprint() + "\n"));
  EXPECT_THAT(err, HasSubstr("node-agent started: node_id=" + id.NodeID + " cluster_id=cluster-e2e"));

  // Two-space layout, the quorum re-indented with the rest, no final newline.
  const std::string text = file::read_file(identity_path()).value_or("");
  EXPECT_TRUE(text.starts_with("{\n  \"node_id\": \"" + id.NodeID + "\",\n")) << text;
  EXPECT_THAT(text, HasSubstr("\n  \"cluster_authority_quorum\": {\n    \"schema_version\": "
                              "\"qim.cluster_authority.quorum.v1\",\n"));
  EXPECT_THAT(text, HasSubstr("\n    \"members\": [\n      {\n        \"role\": \"control_plane\",\n"));
  EXPECT_TRUE(text.ends_with("\n}")) << text;
  // Once approved, the pending key is absent from the file, not merely empty.
  EXPECT_THAT(text, Not(HasSubstr("pending_join_request_id")));

  // Approved: the next start neither submits nor polls.
  auto again = start({"QIM_CLUSTER_ID=cluster-e2e"});
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE((*again)->wait_for_stderr("node-agent started", kBound)) << (*again)->stderr_text();
  ASSERT_TRUE((*again)->signal(SIGTERM));
  EXPECT_TRUE((*again)->wait(kBound).success());
  EXPECT_EQ(enroll_count(), 1u);
  EXPECT_EQ(polled_ids().size(), 3u);
}

// All cases share one server and one service, so each resets the service, clears the state
// directory and counts polls from where the previous case stopped. One poll per case is the point:
// a refusal is final, while a 503 is polled again.
TEST_F(EnrollmentE2ETest, RefusedApprovalsEndStartUpAndLeaveTheIdentityPending) {
  // Gives a well-formed fingerprint that belongs to a different key than the one the service signs
  // with.
  auto other_key = authority::Ed25519Signer::generate();
  ASSERT_TRUE(other_key.has_value());
  struct Case {
    std::string name;
    std::function<void(devcp::EnrollmentService&)> steer;
    std::vector<std::string> env;
    std::string want;
  };
  // The hook used decides which check must fire. A change before signing carries a valid
  // signature, so only the payload comparison can refuse it; a change after signing must fail on
  // the signature.
  const Case cases[] = {
      {"control_plane_only_false",
       [](auto& s) { s.set_before_sign([](devcp::Approval& a) { a.member("control_plane_only") = "false"; }); },
       {}, "node bootstrap authority payload mismatch"},
      {"pinned_fingerprint_differs", [](auto&) {},
       {"QIM_CLUSTER_AUTHORITY_FINGERPRINT=" + authority::Fingerprint(other_key->public_key())},
       "node bootstrap pinned authority fingerprint mismatch"},
      {"value_changed_after_signing",
       [](auto& s) {
         // Swaps three characters for three, "dev-operator" to "Dev-operator", so the payload
         // stays well-formed JSON of the same length and only a signed value differs.
         s.set_after_sign([](std::string& p) { p.replace(p.find("dev-operator"), 3, "Dev"); });
       },
       {}, "verify node bootstrap authority signature: invalid cluster authority signature"},
      {"rejected", [](auto& s) { s.set_decision("rejected"); }, {}, "enrollment rejected"},
      {"approved_without_bootstrap",
       [this](auto&) {
         // Replaces the service's own reply for one poll. The case polls exactly once, which uses
         // the answer up.
         cp_->push_answer(std::string(devcp::BootstrapRoute), {.body = R"({"status":"approved"})"});
       },
       {}, "approved enrollment missing bootstrap contract"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state_dir());
    // Undoes what the previous case set; without this its decision or hooks would leak into the
    // next one.
    service_->set_decision("approved");
    service_->set_before_sign(nullptr);
    service_->set_after_sign(nullptr);
    c.steer(*service_);
    std::vector<std::string> env = c.env;
    env.push_back("QIM_CLUSTER_ID=cluster-e2e");
    const size_t polls_before = polled_ids().size();
    auto p = start(env);
    ASSERT_TRUE(p) << p.error().message();
    auto status = (*p)->wait(kBound);
    const std::string err = (*p)->stderr_text();
    EXPECT_TRUE(status.exited && status.code == 1) << status.describe() << "\n" << err;
    // The closing newline pins the end of the message, so extra text after the expected reason
    // would fail.
    EXPECT_THAT(err, HasSubstr("bootstrap node identity: " + c.want + "\n"));
    EXPECT_THAT(err, Not(HasSubstr("node-agent started")));
    const auto polls = polled_ids();
    // Proves that this case polled, so the last id in the list is its own and not one from an
    // earlier case.
    ASSERT_EQ(polls.size(), polls_before + 1) << err;
    expect_still_pending(polls.back());
  }
}

TEST_F(EnrollmentE2ETest, NothingIsSubmittedWithoutClusterOrAcceptedToken) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string want;
  };
  // The first case keeps the default token and lacks the cluster id, the second blanks the token,
  // and the third gets as far as the server, which answers 403.
  const Case cases[] = {
      {"no_cluster_id", {}, "cluster ID is required for enrollment"},
      {"no_join_token", {"QIM_CLUSTER_ID=cluster-e2e", "QIM_JOIN_TOKEN="},
       "join token is required for first enrollment"},
      {"token_refused", {"QIM_CLUSTER_ID=cluster-e2e", "QIM_JOIN_TOKEN=wrong"},
       "enroll node: backend returned status 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state_dir());
    auto p = start(c.env);
    ASSERT_TRUE(p) << p.error().message();
    auto status = (*p)->wait(kBound);
    const std::string err = (*p)->stderr_text();
    EXPECT_TRUE(status.exited && status.code == 1) << status.describe() << "\n" << err;
    EXPECT_THAT(err, HasSubstr("bootstrap node identity: " + c.want + "\n"));
    // The identity file exists even though enrollment failed: the agent stores a new identity
    // before it submits anything.
    EXPECT_EQ(identity().IdentityStatus, "new");
    EXPECT_EQ(identity().PendingJoinRequestID, "");
  }
  // Checked once after the loop, since recorded polls add up over all cases.
  EXPECT_TRUE(polled_ids().empty());
}

TEST_F(EnrollmentE2ETest, PendingAtTheDeadlineThenResumedAfterRestart) {
  // Statuses are compared exactly: this one only waits.
  service_->set_decision("Approved ");
  // Taken before the process starts, so the measured time includes the whole wait and cannot come
  // out shorter than it.
  const auto started = std::chrono::steady_clock::now();
  auto p = start({"QIM_CLUSTER_ID=cluster-e2e"}, {"-enrollment-poll-timeout=1s"});
  ASSERT_TRUE(p) << p.error().message();
  auto status = (*p)->wait(kBound);
  // The deadline counts from after the submission and the program ends right
  // after its last poll: that poll came at or after the deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  std::string err = (*p)->stderr_text();
  // Running out of time is a normal end with status 0, unlike a refusal or a cancellation, which
  // end with status 1.
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << err;
  ASSERT_EQ(enroll_count(), 1u);
  const std::string jr = polled_ids().at(0);
  // Two spaces follow "Approved": one belongs to the status itself, which is logged untrimmed.
  EXPECT_THAT(err, HasSubstr("enrollment waiting for approval: status=Approved  join_request_id=" +
                             jr + "\n"));
  EXPECT_THAT(err, HasSubstr("enrollment still pending: join_request_id=" + jr +
                             " identity_file=" + identity_path() + "\n"));
  EXPECT_THAT(err, Not(HasSubstr("node-agent started")));
  expect_still_pending(jr);
  // Taken after the first agent has exited, so no late poll of its own can be counted against the
  // restart.
  const size_t polls_before = polled_ids().size();
  EXPECT_GE(polls_before, 2u);

  // The restart submits nothing and polls the stored request at once; the
  // cluster id now comes from the identity file alone, and the (short-lived)
  // join token is no longer needed.
  service_->set_decision("approved");
  auto again = start({"QIM_JOIN_TOKEN="});
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE((*again)->wait_for_stderr("node-agent started", kBound)) << (*again)->stderr_text();
  ASSERT_TRUE((*again)->signal(SIGTERM));
  EXPECT_TRUE((*again)->wait(kBound).success());
  err = (*again)->stderr_text();
  EXPECT_THAT(err, Not(HasSubstr("enrollment submitted")));
  EXPECT_EQ(enroll_count(), 1u);
  const auto polls = polled_ids();
  ASSERT_EQ(polls.size(), polls_before + 1) << err;
  EXPECT_EQ(polls.back(), jr);
  EXPECT_THAT(cp_->calls(devcp::BootstrapRoute).back().body,
              HasSubstr(R"("cluster_id":"cluster-e2e")"));
  EXPECT_EQ(identity().ClusterID, "cluster-e2e");
  EXPECT_NE(identity().NodeID, "");
}

TEST_F(EnrollmentE2ETest, StopSignalWhileWaitingEndsWithTheCancellation) {
  service_->set_decision("pending_approval");
  auto p = start({"QIM_CLUSTER_ID=cluster-e2e"});
  ASSERT_TRUE(p) << p.error().message();
  // By this line the request has been submitted and answered as pending, so the signal lands in
  // the polling loop.
  ASSERT_TRUE((*p)->wait_for_stderr("enrollment waiting for approval", kBound)) << (*p)->stderr_text();
  ASSERT_TRUE((*p)->signal(SIGTERM));
  auto status = (*p)->wait(kBound);
  const std::string err = (*p)->stderr_text();
  // The same signal ends a started agent with success; during enrollment it counts as a failed
  // start.
  EXPECT_TRUE(status.exited && status.code == 1) << status.describe() << "\n" << err;
  EXPECT_THAT(err, HasSubstr("bootstrap node identity: context canceled\n"));
  expect_still_pending(polled_ids().at(0));
}

TEST_F(EnrollmentE2ETest, OneStateDirectoryServesOneAgentAtATime) {
  const std::string in_use =
      "load identity state: state directory " + state_dir() + " is in use by another agent\n";
  // A second agent on the directory ends at once with status 1, before it
  // enrolls or starts.
  auto expect_refused = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto p = start({"QIM_CLUSTER_ID=cluster-e2e"});
    ASSERT_TRUE(p) << p.error().message();
    auto status = (*p)->wait(kBound);
    const std::string err = (*p)->stderr_text();
    EXPECT_TRUE(status.exited && status.code == 1) << status.describe() << "\n" << err;
    EXPECT_THAT(err, HasSubstr(in_use));
    EXPECT_THAT(err, Not(HasSubstr("enrollment")));
    EXPECT_THAT(err, Not(HasSubstr("node-agent started")));
    EXPECT_EQ(enroll_count(), 1u);
  };

  // The first agent holds the directory while it waits for its approval...
  service_->set_decision("pending_approval");
  auto first = start({"QIM_CLUSTER_ID=cluster-e2e"});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE((*first)->wait_for_stderr("enrollment waiting for approval", kBound))
      << (*first)->stderr_text();
  expect_refused("while the first enrolls");

  // ... and while it runs as the approved node.
  service_->set_decision("approved");
  // The first agent is still polling, so it picks up the changed decision without a restart.
  ASSERT_TRUE((*first)->wait_for_stderr("node-agent started", kBound)) << (*first)->stderr_text();
  const std::string node_id = identity().NodeID;
  ASSERT_NE(node_id, "");
  expect_refused("while the first runs");
  // The refused agent must not have disturbed the one that holds the directory.
  EXPECT_FALSE((*first)->exited()) << (*first)->stderr_text();

  // Its exit releases the directory: the next agent is the same node, and the
  // identity file is as enrollment left it.
  ASSERT_TRUE((*first)->signal(SIGTERM));
  EXPECT_TRUE((*first)->wait(kBound).success()) << (*first)->stderr_text();
  auto next = start({"QIM_CLUSTER_ID=cluster-e2e"});
  ASSERT_TRUE(next) << next.error().message();
  // The space after the id stops a longer id with the same beginning from matching.
  ASSERT_TRUE((*next)->wait_for_stderr("node-agent started: node_id=" + node_id + " ", kBound))
      << (*next)->stderr_text();
  ASSERT_TRUE((*next)->signal(SIGTERM));
  EXPECT_TRUE((*next)->wait(kBound).success()) << (*next)->stderr_text();
  EXPECT_EQ(enroll_count(), 1u);
  EXPECT_EQ(identity().NodeID, node_id);
  EXPECT_EQ(identity().IdentityStatus, "active");

  // Two started at once on a fresh directory: one enrolls and runs, the other
  // ends at once.
  std::filesystem::remove_all(state_dir());
  auto a = start({"QIM_CLUSTER_ID=cluster-e2e"});
  auto b = start({"QIM_CLUSTER_ID=cluster-e2e"});
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // Either agent may win, so the loop waits for whichever exits first; the deadline keeps it from
  // hanging if both stay up.
  while (!(*a)->exited() && !(*b)->exited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  Process& loser = (*a)->exited() ? **a : **b;
  Process& winner = (*a)->exited() ? **b : **a;
  auto lost = loser.wait(kBound);
  EXPECT_TRUE(lost.exited && lost.code == 1) << lost.describe() << "\n" << loser.stderr_text();
  EXPECT_THAT(loser.stderr_text(), HasSubstr(in_use));
  // The decision is still "approved" from above, so the winner enrolls without further steering.
  ASSERT_TRUE(winner.wait_for_stderr("node-agent started", kBound)) << winner.stderr_text();
  ASSERT_TRUE(winner.signal(SIGTERM));
  EXPECT_TRUE(winner.wait(kBound).success()) << winner.stderr_text();
  // One enrollment from the first directory and one from the winner; the loser added none.
  EXPECT_EQ(enroll_count(), 2u);
  EXPECT_NE(identity().NodeID, "");
}

}  // namespace
}  // namespace qim

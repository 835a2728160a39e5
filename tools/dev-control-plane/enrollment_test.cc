// The dev control plane's enrollment over a real HTTP server and the agent's
// own client, with its approvals checked by the agent's verification.
#include "tools/dev-control-plane/enrollment.h"

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "internal/client/client.h"
#include "internal/node/authority/enrollment_verify.h"
#include "tests/support/process.h"
#include "tools/dev-control-plane/cluster_key.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::devcp {
namespace {

// Holds one service, the control plane it is routed on and a client. id_ plays the agent's
// identity: submit stores the pending request id in it, poll sends that id, and verify checks a
// reply against it, so submit has to come before poll.
class DevEnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<EnrollmentService>(*authority::Ed25519Signer::generate(),
                                                   EnrollmentOptions{.join_token = "token-1"});
    auto cp = ControlPlane::start({});
    ASSERT_TRUE(cp.has_value()) << cp.error().message();
    cp_ = std::move(*cp);
    ASSERT_TRUE(service_->register_routes(cp_->api_mux()).has_value());
    client_ = std::make_unique<client::Client>(cp_->base_url());
    id_.ClusterID = "cluster-1";
    id_.NodeFingerprint = "qim-node-fp_abc";
    id_.PublicKey = "qim-node-pub_def";
  }

  // Submits a join request; the identity then holds its id.
  void submit() {
    client::EnrollRequest req{.ClusterID = "cluster-1", .JoinToken = "token-1",
                              .NodeFingerprint = id_.NodeFingerprint, .PublicKey = id_.PublicKey};
    auto r = client_->Enroll(Context::background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Status, "pending_approval");
    auto doc = json::Document::parse(r->JoinRequest.bytes);
    ASSERT_TRUE(doc.has_value());
    id_.PendingJoinRequestID = *doc->root().find("id")->as_string();
  }

  Result<client::EnrollmentBootstrapResponse> poll() {
    return client_->BootstrapEnrollment(
        Context::background(), id_.PendingJoinRequestID,
        {.ClusterID = "cluster-1", .NodeFingerprint = id_.NodeFingerprint, .PublicKey = id_.PublicKey});
  }

  // ASSERT macros need a void function, so a missing bootstrap is recorded by EXPECT and then
  // returned as an error before the optional is dereferenced.
  Status verify(const client::EnrollmentBootstrapResponse& r) {
    EXPECT_TRUE(r.Bootstrap.has_value());
    if (!r.Bootstrap) return fail("no bootstrap");
    return node_agent::verifyEnrollmentBootstrap(*r.Bootstrap, id_, cfg_);
  }

  // Members are destroyed in reverse order, so being declared first makes it go last.
  std::unique_ptr<EnrollmentService> service_;  // outlives the server that calls it
  std::unique_ptr<ControlPlane> cp_;
  std::unique_ptr<client::Client> client_;
  state::Identity id_;
  config::Config cfg_;
};

TEST_F(DevEnrollmentTest, PendingThenApprovedWithAPayloadTheAgentAccepts) {
  service_->set_decision("approved", 2);
  submit();
  // With pending_polls at 2, the service sees counters 0 and 1 here; the poll after the loop sees
  // 2 and gets the decision.
  for (int i = 0; i < 2; ++i) {
    auto r = poll();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Status, "pending_approval");
    EXPECT_FALSE(r->Bootstrap.has_value());
  }
  auto r = poll();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Status, "approved");
  // Sent pretty-printed and reordered; signed over the canonical form.
  const std::string& payload = r->Bootstrap->AuthorityPayload.bytes;
  // production_forwarding is the last member approved_reply adds, so reversing the order sends it
  // first.
  EXPECT_TRUE(payload.starts_with("{\n  \"production_forwarding\": false,")) << payload;
  EXPECT_TRUE(verify(*r).has_value()) << verify(*r).error().message();
  EXPECT_EQ(r->Bootstrap->ClusterAuthority->PublicKeyFingerprint, service_->fingerprint());
  EXPECT_EQ(cp_->calls(EnrollRoute).size(), 1u);
  // Two pending polls plus the approving one.
  EXPECT_EQ(cp_->calls(BootstrapRoute).size(), 3u);

  // With the control plane's key pinned, the same approval still verifies.
  cfg_.ClusterAuthorityFingerprint = service_->fingerprint();
  cfg_.ClusterAuthorityPublicKey = service_->key().public_key_base64();
  EXPECT_TRUE(verify(*r).has_value());
}

// Polls one request repeatedly; with no pending polls set, each poll builds and signs a new
// approval, so a changed hook shows in the next reply.
TEST_F(DevEnrollmentTest, EditsBeforeAndAfterSigning) {
  submit();
  // Whitespace only: the canonical form, and so the signature, holds.
  service_->set_after_sign([](std::string& p) { p = "\n\t " + p + " \r\n"; });
  auto r = poll();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(verify(*r).has_value());

  // Turns "dev-operator" into "Dev-operator": still valid JSON, but a value differs, so the
  // canonical form no longer matches the signature.
  service_->set_after_sign([](std::string& p) { p.replace(p.find("dev-operator"), 3, "Dev"); });
  r = poll();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(verify(*r).error().message(),
            "verify node bootstrap authority signature: invalid cluster authority signature");

  // Clearing this hook first leaves the before-sign edit as the only cause of the next failure.
  service_->set_after_sign(nullptr);
  // The edit is signed along with the rest, so the signature holds and the agent's check fails on
  // the payload's content instead.
  service_->set_before_sign([](Approval& a) { a.member("control_plane_only") = "false"; });
  r = poll();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(verify(*r).error().message(), "node bootstrap authority payload mismatch");
}

TEST_F(DevEnrollmentTest, DecisionsAndRefusals) {
  submit();
  // pending_polls defaults to 0, so the very first poll already gets the decision.
  service_->set_decision("rejected");
  auto r = poll();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "rejected");
  EXPECT_FALSE(r->Bootstrap.has_value());

  // No listed request has this id, so the lookup in bootstrap answers 404, which the client
  // reports as an error.
  id_.PendingJoinRequestID = "jr-unknown";
  EXPECT_EQ(poll().error().message(), "backend returned status 404");

  // The cluster id is filled in so that the request gets past the 400 check and is refused for its
  // token.
  client::EnrollRequest wrong{.ClusterID = "cluster-1", .JoinToken = "other"};
  EXPECT_EQ(client_->Enroll(Context::background(), wrong).error().message(),
            "backend returned status 403");
  // The accepted call from submit is recorded too, hence the look at the last one.
  EXPECT_EQ(cp_->calls(EnrollRoute).back().status, 403);
}

// The first call creates the key at a path with no file yet; the second must load that same key,
// which equal public keys show.
TEST(ClusterKey, StoredKeySurvivesRestarts) {
  test_support::TempDir dir;
  const std::string path = (dir / "cluster.key").string();
  auto first = LoadOrCreateClusterKey(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto again = LoadOrCreateClusterKey(path);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(first->public_key(), again->public_key());

  // The temporary stream truncates the file, and closes it at the end of the statement, so the
  // text is on disk before the next load.
  std::ofstream(path) << "not a key";
  auto bad = LoadOrCreateClusterKey(path);
  // Unreadable content has to be an error rather than a reason to generate a new key, and the
  // message has to name the path.
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("cluster key " + path + ": ")) << bad.error().message();
}

}  // namespace
}  // namespace qim::devcp

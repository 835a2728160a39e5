// The dev control plane's enrollment over a real HTTP server and the agent's
// own client, with its approvals checked by the agent's verification.
#include "tools/dev-control-plane/enrollment.h"

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "cmd/qim-node-agent/enrollment_verify.h"
#include "internal/client/client.h"
#include "internal/platform/http/listener.h"
#include "internal/platform/http/server.h"
#include "tests/support/process.h"
#include "tools/dev-control-plane/cluster_key.h"

namespace qim::devcp {
namespace {
namespace http = platform::http;

class DevEnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<EnrollmentService>(*authority::Ed25519Signer::generate(),
                                                   EnrollmentOptions{.join_token = "token-1"});
    auto mux = std::make_shared<http::ServeMux>();
    ASSERT_TRUE(service_->register_routes(*mux).has_value());
    server_ = std::make_unique<http::Server>(mux);
    auto l = http::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().message();
    base_ = "http://" + l->addr();
    ASSERT_TRUE(server_->start(std::move(*l)).has_value());
    client_ = std::make_unique<client::Client>(base_);
    id_.ClusterID = "cluster-1";
    id_.NodeFingerprint = "qim-node-fp_abc";
    id_.PublicKey = "qim-node-pub_def";
  }
  void TearDown() override { server_->close(); }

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

  Status verify(const client::EnrollmentBootstrapResponse& r) {
    EXPECT_TRUE(r.Bootstrap.has_value());
    if (!r.Bootstrap) return fail("no bootstrap");
    return node_agent::verifyEnrollmentBootstrap(*r.Bootstrap, id_, cfg_);
  }

  std::shared_ptr<EnrollmentService> service_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<client::Client> client_;
  std::string base_;
  state::Identity id_;
  config::Config cfg_;
};

TEST_F(DevEnrollmentTest, PendingThenApprovedWithAPayloadTheAgentAccepts) {
  service_->set_decision("approved", 2);
  submit();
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
  EXPECT_TRUE(payload.starts_with("{\n  \"production_forwarding\": false,")) << payload;
  EXPECT_TRUE(verify(*r).has_value()) << verify(*r).error().message();
  EXPECT_EQ(r->Bootstrap->ClusterAuthority->PublicKeyFingerprint, service_->fingerprint());
  EXPECT_EQ(service_->enroll_count(), 1);
  EXPECT_EQ(service_->polled_ids(), std::vector<std::string>(3, id_.PendingJoinRequestID));

  // With the control plane's key pinned, the same approval still verifies.
  cfg_.ClusterAuthorityFingerprint = service_->fingerprint();
  cfg_.ClusterAuthorityPublicKey = service_->key().public_key_base64();
  EXPECT_TRUE(verify(*r).has_value());
}

TEST_F(DevEnrollmentTest, EditsBeforeAndAfterSigning) {
  submit();
  // Whitespace only: the canonical form, and so the signature, holds.
  service_->set_after_sign([](std::string& p) { p = "\n\t " + p + " \r\n"; });
  auto r = poll();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(verify(*r).has_value());

  service_->set_after_sign([](std::string& p) { p.replace(p.find("dev-operator"), 3, "Dev"); });
  r = poll();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(verify(*r).error().message(),
            "verify node bootstrap authority signature: invalid cluster authority signature");

  service_->set_after_sign(nullptr);
  service_->set_before_sign([](Approval& a) { a.member("control_plane_only") = "false"; });
  r = poll();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(verify(*r).error().message(), "node bootstrap authority payload mismatch");
}

TEST_F(DevEnrollmentTest, DecisionsFailuresAndRefusals) {
  submit();
  service_->fail_next_polls(1, 503);
  auto failed = poll();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "backend returned status 503");

  service_->set_decision("rejected");
  auto r = poll();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "rejected");
  EXPECT_FALSE(r->Bootstrap.has_value());

  id_.PendingJoinRequestID = "jr-unknown";
  EXPECT_EQ(poll().error().message(), "backend returned status 404");

  client::EnrollRequest wrong{.ClusterID = "cluster-1", .JoinToken = "other"};
  EXPECT_EQ(client_->Enroll(Context::background(), wrong).error().message(),
            "backend returned status 403");
  EXPECT_EQ(service_->enroll_count(), 1);
}

TEST(ClusterKey, StoredKeySurvivesRestarts) {
  test_support::TempDir dir;
  const std::string path = (dir / "cluster.key").string();
  auto first = LoadOrCreateClusterKey(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto again = LoadOrCreateClusterKey(path);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(first->public_key(), again->public_key());

  std::ofstream(path) << "not a key";
  auto bad = LoadOrCreateClusterKey(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("cluster key " + path + ": ")) << bad.error().message();
}

}  // namespace
}  // namespace qim::devcp

/*
 * Drives the assignment service through a real control plane over HTTP and checks the outcome both
 * in the replies and through the service's own accessors. The service reads its time from a field
 * of the fixture, so leases expire when the test moves that field and no test has to sleep. The
 * single test is one long story: each step depends on the lease left by the steps before it.
 */
#include "tools/dev-control-plane/vpn_assignments.h"

#include <gtest/gtest.h>

#include "internal/platform/httpclient/client.h"
#include "internal/platform/json.h"

namespace qim::devcp {
namespace {

using namespace std::chrono_literals;

class VPNAssignmentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only "c" resolves, to "node-c"; any other exit name would be used as the node id itself.
    vpn = std::make_unique<VPNAssignmentService>(VPNAssignmentOptions{
        .resolve_node_id = [](std::string_view name) -> std::optional<std::string> {
          if (name == "c") return std::string("node-c");
          return std::nullopt;
        },
        .now = [this] { return clock; }});
    auto started = ControlPlane::start({});
    ASSERT_TRUE(started);
    cp = std::move(*started);
    ASSERT_TRUE(register_core_routes(*cp, {.handlers = vpn->handlers()}));
  }
  // The path starts with the node id, since the prefix ends in "/nodes/". A failed send is
  // recorded as a test failure and yields an empty response, so the caller's own checks still run.
  platform::httpclient::Response call(std::string method, std::string path, std::string body = "") {
    auto r = http.send(Context::background(), {.method = std::move(method),
                                               .url = cp->base_url() + "/clusters/c1/nodes/" + path,
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body = std::move(body)});
    EXPECT_TRUE(r);
    return r ? *r : platform::httpclient::Response{};
  }
  std::vector<client::NodeVPNAssignment> list(std::string node) {
    auto r = call("GET", node + "/vpn/assignments");
    auto doc = json::Document::parse(r.body);
    EXPECT_TRUE(doc);
    std::vector<client::NodeVPNAssignment> out;
    EXPECT_TRUE(json::decode(*doc->root().find("vpn_assignments"), out));
    return out;
  }

  // Moved only between calls, each of which waits for its reply, so no handler reads it during a
  // change.
  Time clock = Time::from_unix(1'800'000'000);
  // Declared before cp so that it is destroyed after it: the control plane holds handlers that
  // point into this service.
  std::unique_ptr<VPNAssignmentService> vpn;
  std::unique_ptr<ControlPlane> cp;
  platform::httpclient::Client http;
};

TEST_F(VPNAssignmentServiceTest, AcquireWhileNoLeaseLivesRenewForTheOwnerOnly) {
  ASSERT_TRUE(vpn->set("v1", "c"));
  // A blank id is refused and adds nothing, which is why the list below has one entry.
  EXPECT_FALSE(vpn->set(" ", "c"));
  auto listed = list("node-a");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].AssignmentReason, "eligible_candidate");
  EXPECT_EQ(listed[0].PlacementPolicy.bytes, R"({"exit_node_id":"node-c"})");
  EXPECT_FALSE(listed[0].ActiveLease);

  auto got = call("POST", "node-c/vpn/assignments/v1/lease/acquire", R"({"ttl_seconds":300})");
  ASSERT_EQ(got.status, 200) << got.body;
  auto lease = vpn->lease("v1");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->OwnerNodeID, "node-c");
  EXPECT_EQ(lease->LeaseGeneration, 1);
  EXPECT_EQ(lease->ExpiresAt, clock + 300s);
  // Held: another node is refused, the owner gets the same lease.
  EXPECT_EQ(call("POST", "node-a/vpn/assignments/v1/lease/acquire", "{}").status, 409);
  EXPECT_EQ(call("POST", "node-c/vpn/assignments/v1/lease/acquire", "{}").status, 200);
  // The owner's second acquire kept the lease id, so it was not a new grant.
  EXPECT_EQ(vpn->lease("v1")->LeaseID, lease->LeaseID);
  EXPECT_EQ(list("node-c")[0].AssignmentReason, "active_owner");
  EXPECT_EQ(list("node-a")[0].AssignmentReason, "eligible_candidate");
  EXPECT_TRUE(list("node-a")[0].ActiveLease);

  clock = clock + 100s;
  const std::string renew = "/vpn/assignments/v1/lease/" + lease->LeaseID + "/renew";
  // The right lease id from the wrong node is refused, and so is the wrong id from the right node:
  // a renewal needs both.
  EXPECT_EQ(call("POST", "node-a" + renew, R"({"ttl_seconds":300})").status, 409);
  EXPECT_EQ(call("POST", "node-c/vpn/assignments/v1/lease/other/renew", "{}").status, 409);
  EXPECT_EQ(call("POST", "node-c" + renew, R"({"ttl_seconds":300})").status, 200);
  // The clock stands 100 s past the grant, so the lease now ends 400 s after it and not at the
  // first 300 s.
  EXPECT_EQ(vpn->lease("v1")->ExpiresAt, clock + 300s);

  // Expired: anyone may take it, under a new id and generation.
  clock = clock + 301s;
  EXPECT_FALSE(vpn->lease("v1"));
  EXPECT_EQ(call("POST", "node-c" + renew, "{}").status, 409);
  EXPECT_EQ(call("POST", "node-a/vpn/assignments/v1/lease/acquire", "{}").status, 200);
  EXPECT_EQ(vpn->lease("v1")->OwnerNodeID, "node-a");
  // The count goes on from the expired lease although the owner is a different node.
  EXPECT_EQ(vpn->lease("v1")->LeaseGeneration, 2);

  // An unknown connection is 404, while a body that is broken JSON, or an array where an object is
  // expected, is 400.
  EXPECT_EQ(call("POST", "node-a/vpn/assignments/none/lease/acquire", "{}").status, 404);
  EXPECT_EQ(call("POST", "node-a/vpn/assignments/v1/lease/acquire", "{bad").status, 400);
  EXPECT_EQ(call("POST", "node-a/vpn/assignments/v1/status", "[]").status, 400);
  EXPECT_EQ(
      call(
          "POST", "node-a/vpn/assignments/v1/status",
          R"({"observed_status":"assigned","status_payload":{},"observed_at":"2026-01-01T00:00:00Z"})")
          .status,
      202);
  ASSERT_EQ(vpn->statuses("v1").size(), 1u);
  EXPECT_EQ(vpn->statuses("v1")[0].observed_status, "assigned");
}

}  // namespace
}  // namespace qim::devcp

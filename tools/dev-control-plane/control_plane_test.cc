#include "tools/dev-control-plane/control_plane.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/httpclient/client.h"

namespace qim::devcp {
namespace {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;
namespace http = platform::http;

class DevControlPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start({.call_log = [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    }});
    ASSERT_TRUE(started) << started.error().message();
    cp_ = std::move(*started);
    ASSERT_TRUE(register_core_routes(*cp_));
  }
  Result<hc::Response> post(const std::string& path, std::string body) {
    return client_.send(Context::background(),
                        {.method = "POST",
                         .url = cp_->base_url() + path,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = std::move(body)});
  }
  // Declared first: the server, destroyed before them, logs into them.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<ControlPlane> cp_;
  hc::Client client_{{.timeout = 20s}};
};

TEST_F(DevControlPlane, RecordsCallsAndAnswersHeartbeats) {
  auto r = post("/clusters/c1/nodes/n1/heartbeats", "{\"status\":\"healthy\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_NE(r->body.find("\"testing_flags\":{\"enabled\":true,\"telemetry_enabled\":true"),
            std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find("\"node_id\":\"n1\""), std::string::npos);

  auto calls = cp_->calls("heartbeat");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/api/v1/clusters/c1/nodes/n1/heartbeats");
  EXPECT_EQ(calls[0].body, "{\"status\":\"healthy\"}");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(calls[0].headers.has("Accept"));
  EXPECT_EQ(calls[0].status, 200);
  std::lock_guard lk(mu_);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "dev_control_plane_call method=POST path=/api/v1/clusters/c1/nodes/n1/heartbeats "
            "query=\"\" route=heartbeat status=200 body_bytes=20");
}

TEST_F(DevControlPlane, AnswersAreSteeredPerRoute) {
  cp_->push_answer("telemetry", {.status = 500, .body = "boom"});
  cp_->set_answer("telemetry", {.status = 201});
  auto r = post("/clusters/c/nodes/n/telemetry", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "boom");
  r = post("/clusters/c/nodes/n/telemetry", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  cp_->clear_answers("telemetry");
  r = post("/clusters/c/nodes/n/telemetry", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);

  // A delay longer than the client's time-out holds the request.
  cp_->push_answer("heartbeat", {.delay = 5s});
  hc::Client impatient({.timeout = 200ms});
  auto held = impatient.send(Context::background(),
                             {.method = "POST", .url = cp_->base_url() + "/clusters/c/nodes/n/heartbeats"});
  ASSERT_FALSE(held);
  EXPECT_TRUE(is(held.error(), hc::ErrTimeout));
}

TEST_F(DevControlPlane, UnknownPathsAndRouteFiles) {
  auto r = client_.send(Context::background(), {.url = cp_->base_url() + "/nope"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  ASSERT_EQ(cp_->calls("").size(), 1u);

  // A route file's own pattern is its name.
  ASSERT_TRUE(cp_->api_mux().handle_func("/node-agents/enroll", [](http::ResponseWriter& w,
                                                                  http::Request&) {
    w.write_header(201);
  }));
  r = post("/node-agents/enroll", "{\"join_token\":\"s3cret\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  ASSERT_EQ(cp_->calls("/node-agents/enroll").size(), 1u);
  EXPECT_FALSE(cp_->route("heartbeat", "GET", "/x", nullptr));

  // Query values that may be secrets never reach the log.
  r = client_.send(Context::background(),
                   {.url = cp_->base_url() + "/x?timeout_ms=5&token=abc&join_token=zz"});
  std::lock_guard lk(mu_);
  for (const auto& l : lines_) {
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    EXPECT_EQ(l.find("abc"), std::string::npos) << l;
  }
  EXPECT_NE(lines_.back().find("query=\"timeout_ms=5&token=redacted&join_token=redacted\""),
            std::string::npos)
      << lines_.back();
}

TEST_F(DevControlPlane, PacketPollWaitsThenFindsNothing) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = client_.send(Context::background(),
                        {.url = cp_->base_url() +
                                "/clusters/c/vpn-connections/v/tunnel/gateway/packets?batch=true&"
                                "timeout_ms=100"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    (void)post("/clusters/c/mesh/links", "{}");
  });
  EXPECT_TRUE(cp_->wait_for_calls("mesh_links", 1, 10s));
  later.join();
  EXPECT_FALSE(cp_->wait_for_calls("mesh_links", 2, 50ms));
}

}  // namespace
}  // namespace qim::devcp

/*
 * Exercises the dev control plane over real HTTP on loopback: replies, steering, call history, log
 * lines and waiting. The fixture starts a server with the core routes and collects its log lines,
 * and its tests send requests and then compare the reply, the recorded call and the line. The
 * history and report tests start servers of their own because they need other options. Log
 * callbacks run on the server's side, so the collected lines are read and written under a mutex.
 */
#include "tools/dev-control-plane/control_plane.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/httpclient/client.h"
#include "internal/platform/json.h"

namespace qim::devcp {
namespace {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;
namespace http = platform::http;

// GoogleTest builds a new fixture for each test, so calls, answers and log lines do not carry over
// from one test to another.
class DevControlPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start({.call_log = [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    }});
    // A fatal failure here keeps the test body from running, so no test uses a null cp_.
    ASSERT_TRUE(started) << started.error().message();
    cp_ = std::move(*started);
    ASSERT_TRUE(register_core_routes(*cp_));
  }
  // `path` is given without the API prefix, which base_url() adds.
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
  // The time-out is far above what the requests need; it only keeps a hung server from blocking
  // the test run.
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
  // The handler saw the path without the prefix, while the record has it as sent.
  EXPECT_EQ(calls[0].path, "/api/v1/clusters/c1/nodes/n1/heartbeats");
  EXPECT_EQ(calls[0].body, "{\"status\":\"healthy\"}");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "application/json");
  // Recorded headers are those received, so this also shows that the client adds no Accept of its
  // own.
  EXPECT_FALSE(calls[0].headers.has("Accept"));
  EXPECT_EQ(calls[0].status, 200);
  std::lock_guard lk(mu_);
  ASSERT_EQ(lines_.size(), 1u);
  // The body {"status":"healthy"} has 20 bytes. The empty query is quoted, while the plain method,
  // path and route are not.
  EXPECT_EQ(lines_[0],
            "dev_control_plane_call method=POST path=/api/v1/clusters/c1/nodes/n1/heartbeats "
            "query=\"\" route=heartbeat status=200 body_bytes=20");
}

TEST_F(DevControlPlane, AnswersAreSteeredPerRoute) {
  cp_->push_answer("telemetry", {.status = 500, .body = "boom"});
  // Set after the push, yet the queued 500 must come first: queued answers win whatever the order
  // of the two calls.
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
  // 202 is the route's own answer. It differs from the steered 500 and 201, so it proves that the
  // handler is back in use.
  EXPECT_EQ(r->status, 202);

  // A delay longer than the client's time-out holds the request.
  cp_->push_answer("heartbeat", {.delay = 5s});
  // This needs its own client: the fixture's waits 20 s and would outlast the 5 s delay and get
  // the answer.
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
  // A call that reached no route is recorded under the empty name.
  ASSERT_EQ(cp_->calls("").size(), 1u);

  // A route file's own pattern is its name.
  ASSERT_TRUE(cp_->api_mux().handle_func("/node-agents/enroll", [](http::ResponseWriter& w,
                                                                  http::Request&) {
    w.write_header(201);
  }));
  // The token is in the body, of which the log line gives only the size; the loop below checks
  // that it does not show up.
  r = post("/node-agents/enroll", "{\"join_token\":\"s3cret\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  ASSERT_EQ(cp_->calls("/node-agents/enroll").size(), 1u);
  // The core routes already use this name, so registration fails although method and path are new.
  // The null handler is therefore never stored.
  EXPECT_FALSE(cp_->route("heartbeat", "GET", "/x", nullptr));

  // Query values that may be secrets never reach the log.
  r = client_.send(Context::background(),
                   {.url = cp_->base_url() + "/x?timeout_ms=5&token=abc&join_token=zz"});
  // Taken after the last request: held during one, it would block the log callback on the server's
  // side.
  std::lock_guard lk(mu_);
  for (const auto& l : lines_) {
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    EXPECT_EQ(l.find("abc"), std::string::npos) << l;
  }
  // "join_token" is redacted because it contains "token"; "timeout_ms" contains none of the listed
  // words and keeps its value.
  EXPECT_NE(lines_.back().find("query=\"timeout_ms=5&token=redacted&join_token=redacted\""),
            std::string::npos)
      << lines_.back();
}

TEST_F(DevControlPlane, LogLinesEscapeWhatRequestsCarry) {
  struct Case {
    std::string target;    // as sent, after the API prefix
    std::string path;      // as the line shows it
    std::string raw_path;  // as the call record keeps it, decoded
  };
  // The second case carries an escaped line feed followed by text that looks like a log line of
  // its own; unquoted, it would show up as a second call. The NUL case passes its length, 16,
  // because a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"/plain/path", "/api/v1/plain/path", "/api/v1/plain/path"},
      {"/x%0Adev_control_plane_call%20method=GET",
       "\"/api/v1/x\\ndev_control_plane_call method=GET\"",
       "/api/v1/x\ndev_control_plane_call method=GET"},
      {"/nul%00byte", "\"/api/v1/nul\\x00byte\"", std::string("/api/v1/nul\0byte", 16)},
      {"/cr%0Dtab%09", "\"/api/v1/cr\\rtab\\t\"", "/api/v1/cr\rtab\t"},
      {"/esc%1B%5B31m%7F", "\"/api/v1/esc\\x1b[31m\\x7f\"", "/api/v1/esc\x1b[31m\x7f"},
      {"/bad-utf8%FF", "\"/api/v1/bad-utf8\\xff\"", "/api/v1/bad-utf8\xff"},
      {"/line-sep%E2%80%A8", "\"/api/v1/line-sep\\u2028\"", "/api/v1/line-sep\u2028"},
      {"/caf%C3%A9", "\"/api/v1/caf\u00e9\"", "/api/v1/caf\u00e9"},
      {"/quote%22back%5C", "\"/api/v1/quote\\\"back\\\\\"", "/api/v1/quote\"back\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Calls and lines are emptied for each case, so the sizes of 1 and the index 0 below refer to
    // this request alone.
    cp_->clear_calls();
    {
      std::lock_guard lk(mu_);
      lines_.clear();
    }
    // The query is logged without being decoded, so its %0A and %00 must appear as typed and need
    // no further escape.
    auto r = client_.send(Context::background(), {.url = cp_->base_url() + c.target + "?a=%0A%00"});
    ASSERT_TRUE(r) << r.error().message();
    auto calls = cp_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, c.raw_path) << "the record keeps the bytes";
    // Locked within the loop body, so it is released before the next case sends its request.
    std::lock_guard lk(mu_);
    ASSERT_EQ(lines_.size(), 1u);
    const std::string& line = lines_[0];
    // The blanks around the fields are part of the search text, so a path or status that merely
    // begins or ends alike does not pass.
    EXPECT_NE(line.find(" path=" + c.path + " query=\"a=%0A%00\" route=- status=404 "),
              std::string::npos)
        << line;
    // The bytes are read as unsigned: those of "é", 0xC3 and 0xA9, would be negative in a signed
    // char and fail the comparison with a blank.
    for (unsigned char ch : line) EXPECT_TRUE(ch >= ' ' && ch != 0x7f) << int(ch) << " in " << line;
  }
}

TEST(DevControlPlaneHistory, KeepsTheRecentCallsWithinCountAndBytes) {
  // Bounds small enough to reach with a few posts: three calls, or 2500 bytes including path and
  // headers.
  auto started = ControlPlane::start({.max_recorded_calls = 3, .max_recorded_call_bytes = 2500});
  ASSERT_TRUE(started) << started.error().message();
  auto& cp = **started;
  ASSERT_TRUE(register_core_routes(cp));
  hc::Client client({.timeout = 20s});
  // ASSERT_TRUE returns from the function it stands in, so it ends only this lambda and not the
  // test.
  auto post = [&](std::string body) {
    auto r = client.send(Context::background(), {.method = "POST",
                                                 .url = cp.base_url() + "/clusters/c/mesh/links",
                                                 .body = std::move(body)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 202);
  };
  // The first two characters, "b0" to "b9", tell the posts apart whatever their padding.
  auto bodies = [&] {
    std::vector<std::string> out;
    for (const auto& c : cp.calls()) out.push_back(c.body.substr(0, 2));
    return out;
  };

  // By count: the oldest go first; counts and waits see every call.
  for (int i = 0; i < 5; ++i) post("b" + std::to_string(i));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"b2", "b3", "b4"}));
  EXPECT_EQ(cp.calls("mesh_links").size(), 3u);
  EXPECT_TRUE(cp.wait_for_calls("mesh_links", 5, 10s));
  // Only five calls were made, so this must time out; a short wait is enough as no sixth is on its
  // way.
  EXPECT_FALSE(cp.wait_for_calls("mesh_links", 6, 1ms));

  // By bytes: two bodies of 1000 fit, a third does not.
  for (int i = 5; i < 8; ++i) post("b" + std::to_string(i) + std::string(998, 'x'));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"b6", "b7"}));

  // The newest call stays, even alone above the bound.
  post("b8" + std::string(4000, 'y'));
  ASSERT_EQ(cp.calls().size(), 1u);
  EXPECT_EQ(cp.calls()[0].body.size(), 4002u);
  // 5 + 3 + 1 posts make nine, though the history holds one.
  EXPECT_TRUE(cp.wait_for_calls("mesh_links", 9, 10s));

  cp.clear_calls();
  EXPECT_TRUE(cp.calls().empty());
  EXPECT_FALSE(cp.wait_for_calls("mesh_links", 1, 1ms));
  // Counting starts again at zero after clear_calls(), so this one post satisfies a wait for one.
  post("b9");
  EXPECT_TRUE(cp.wait_for_calls("mesh_links", 1, 10s));
}

TEST(DevControlPlaneReports, LogsEachReportBodyAsOneJSONLine) {
  // Declared before the server, so they are destroyed after it and its callback never writes to a
  // dead vector.
  std::mutex mu;
  std::vector<std::string> reports;
  auto started = ControlPlane::start({.report_log = [&](std::string_view l) {
    std::lock_guard lk(mu);
    reports.emplace_back(l);
  }});
  ASSERT_TRUE(started) << started.error().message();
  auto& cp = **started;
  ASSERT_TRUE(register_core_routes(cp));
  // Registered so that the enrollment case reaches a real route; its absence from the reports is
  // then due to its name and not to a 404.
  ASSERT_TRUE(cp.api_mux().handle_func("/node-agents/enroll", [](http::ResponseWriter& w,
                                                                  http::Request&) {
    w.write_header(201);
  }));
  hc::Client client({.timeout = 20s});
  struct Case {
    std::string path;  // after the API prefix
    std::string body;
    std::string route;      // empty: not a report, nothing logged
    std::string body_json;  // the line's "body" as it should read
  };
  // The first body loses its line breaks but keeps its blanks. In the second, \n is an escape of
  // two characters inside a JSON string and stays. The third is not JSON, so it appears as a
  // string with its line feed escaped.
  const Case cases[] = {
      {"/clusters/c/nodes/n/heartbeats", "{\n  \"health_status\": \"warning\",\r\n  \"a\": [1, 2]\n}",
       "heartbeat", R"({  "health_status": "warning",  "a": [1, 2]})"},
      {"/clusters/c/nodes/n/telemetry", R"({"text":"two\nlines"})", "telemetry",
       R"({"text":"two\nlines"})"},
      {"/clusters/c/mesh/links", "not json\n", "mesh_links", R"("not json\n")"},
      {"/clusters/c/nodes/n/vpn/assignments/v/status", "{}", "vpn_assignment_status", "{}"},
      {"/clusters/c/nodes/n/workloads/rdp-worker/status", "[]", "workload_status", "[]"},
      {"/node-agents/enroll", R"({"join_token":"s3cret"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard lk(mu);
      reports.clear();
    }
    auto r = client.send(Context::background(),
                         {.method = "POST", .url = cp.base_url() + c.path, .body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    std::lock_guard lk(mu);
    if (c.route.empty()) {
      // GoogleTest evaluates the streamed message only on failure, so front() is not called on an
      // empty vector.
      EXPECT_TRUE(reports.empty()) << reports.front();
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    const std::string& line = reports[0];
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // Parsing the whole line shows that a body inserted as plain text leaves it valid JSON.
    auto doc = json::Document::parse(line, {.strict = true});
    ASSERT_TRUE(doc) << line;
    auto text = [&](std::string_view key) {
      auto v = doc->root().find(key);
      return v ? v->as_string().value_or("") : std::string("(none)");
    };
    EXPECT_EQ(text("route"), c.route);
    EXPECT_EQ(text("path"), "/api/v1" + c.path);
    EXPECT_FALSE(text("at").empty()) << line;
    auto status = doc->root().find("status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->as_int<int>().value_or(0), r->status);
    // Compared as text, since parsing would hide changed blanks. The closing brace in the search
    // text shows that the body is the last member.
    EXPECT_NE(line.find(",\"body\":" + c.body_json + "}"), std::string::npos) << line;
  }
}

TEST_F(DevControlPlane, PacketPollWaitsThenFindsNothing) {
  // Taken before sending, and from a steady clock that adjustments of the system time do not move.
  auto t0 = std::chrono::steady_clock::now();
  auto r = client_.send(Context::background(),
                        {.url = cp_->base_url() +
                                "/clusters/c/vpn-connections/v/tunnel/gateway/packets?batch=true&"
                                "timeout_ms=100"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // The request asks for timeout_ms=100 and no packet is there, so the 204 must not come sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  // The post is delayed by 50 ms so that the wait below can begin first and has to be woken by the
  // call.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    (void)post("/clusters/c/mesh/links", "{}");
  });
  EXPECT_TRUE(cp_->wait_for_calls("mesh_links", 1, 10s));
  // Joined before the fixture goes away, because the thread uses its client and server; destroying
  // a thread still joinable would also end the program.
  later.join();
  EXPECT_FALSE(cp_->wait_for_calls("mesh_links", 2, 50ms));
}

}  // namespace
}  // namespace qim::devcp

/*
 * Runs the control plane client against a scripted server on loopback and checks both directions:
 * the bytes that go out for a call and the value or error text that a reply turns into. A test
 * sets the next raw reply on FakeControlPlane, makes a call, then compares the outcome or the
 * requests the server recorded. The calls() table holds one entry per kind of call, so the request
 * format, status and unreachable tests run over the same list; its order must match the list of
 * expected requests. message() flattens a Status to text, so one comparison covers success and
 * failure.
 */
#include "internal/client/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpclient/raw_server_test_util.h"

namespace qim::client {
namespace {

using namespace std::chrono_literals;
using platform::httpclient::testing::RawRequest;
using platform::httpclient::testing::RawServer;
using platform::httpclient::testing::reply;

// A control plane on loopback whose next answers the test sets.
class FakeControlPlane {
 public:
  // The handler runs answer_ while holding mu_, so answers are computed one at a time and a swap
  // cannot happen in the middle of one. An answer function must not call answer() itself: the
  // mutex is not recursive.
  FakeControlPlane()
      : srv_([this](const RawRequest& q) {
          std::lock_guard lk(mu_);
          return answer_(q);
        }) {}

  void answer(std::function<std::string(const RawRequest&)> fn) {
    std::lock_guard lk(mu_);
    answer_ = std::move(fn);
  }
  // The lambda owns the bytes and hands out a copy per request, so the same reply is served until
  // the next answer() replaces it.
  void answer_always(std::string raw) {
    answer([raw = std::move(raw)](const RawRequest&) { return raw; });
  }
  std::string base() const { return srv_.url("/api/v1"); }
  int port() const { return srv_.port(); }
  // The whole header line with its CRLF, ready to be spliced into an expected request. The port
  // comes from the running server, so it cannot be a constant in the expected text.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(srv_.port()) + "\r\n"; }
  std::vector<RawRequest> requests() const { return srv_.requests(); }

 private:
  std::mutex mu_;
  // Until a test sets an answer, requests get an empty JSON object, which the calls that read JSON
  // accept as a record with its fields absent.
  std::function<std::string(const RawRequest&)> answer_ = [](const RawRequest&) {
    return reply(200, "{}");
  };
  // Declared last on purpose: members are built in this order and destroyed in reverse, so the
  // mutex and the answer function exist before the server can call the handler and are still there
  // while the server shuts down.
  RawServer srv_;
};

// Drops the value and keeps the error, so that calls with different result types fit the one
// signature of Call::run.
template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return fail(r.error());
  return ok();
}

std::string message(const Status& s) { return s ? "ok" : s.error().message(); }

// The part after the colon is the JSON decoder's own end-of-input error; the part before it is
// added by the client.
constexpr const char* kEmptyReply = "empty reply from control plane: EOF";

// One call of every kind with small, fixed arguments.
enum class Reads { Nothing, JSON, Packets };

struct Call {
  const char* name;
  // What the call does with the body of a success reply: leaves it unread, decodes a record, or
  // decodes a packet batch. StatusRules derives its expected outcome from this, so a wrong value
  // here shows up as a failure there.
  Reads reads;
  std::function<Status(const Client&, const Context&)> run;
};

// Built once, on first use. The order matters: EveryCallSendsExactlyItsRequest pairs entry i with
// expected request i, so a new entry needs its request at the same position.
const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"Enroll", Reads::JSON,
       [](const Client& c, const Context& ctx) {
         return status_of(c.Enroll(ctx, {.ClusterID = "c1", .JoinToken = "tok", .NodeName = "n"}));
       }},
      {"BootstrapEnrollment", Reads::JSON,
       [](const Client& c, const Context& ctx) {
         return status_of(c.BootstrapEnrollment(ctx, "j1", {.ClusterID = "c1"}));
       }},
      {"Heartbeat", Reads::JSON,
       [](const Client& c, const Context& ctx) {
         // This call fills a record of the caller's instead of returning one; the table needs only
         // the status, so the record is dropped.
         HeartbeatResponse out;
         return c.Heartbeat(ctx, "c1", "n1", {.HealthStatus = "healthy"}, out);
       }},
      {"ReportTelemetry", Reads::Nothing,
       [](const Client& c, const Context& ctx) { return c.ReportTelemetry(ctx, "c1", "n1", {}); }},
      {"ReportMeshLink", Reads::Nothing,
       [](const Client& c, const Context& ctx) {
         return c.ReportMeshLink(ctx, "c1", {.SourceNodeID = "a"});
       }},
      {"SyntheticMeshConfig", Reads::JSON,
       [](const Client& c, const Context& ctx) {
         return status_of(c.SyntheticMeshConfig(ctx, "c1", "n1"));
       }},
      {"DesiredWorkloads", Reads::JSON,
       [](const Client& c, const Context& ctx) {
         return status_of(c.DesiredWorkloads(ctx, "c1", "n1"));
       }},
      {"ReportWorkloadStatus", Reads::Nothing,
       [](const Client& c, const Context& ctx) {
         return c.ReportWorkloadStatus(ctx, "c1", "n1", "svc", {.ReportedState = "running"});
       }},
      {"NodeVPNAssignments", Reads::JSON,
       [](const Client& c, const Context& ctx) {
         return status_of(c.NodeVPNAssignments(ctx, "c1", "n1"));
       }},
      {"ReportNodeVPNAssignmentStatus", Reads::Nothing,
       [](const Client& c, const Context& ctx) {
         return c.ReportNodeVPNAssignmentStatus(ctx, "c1", "n1", "v1", {.ObservedStatus = "up"});
       }},
      {"AcquireNodeVPNAssignmentLease", Reads::JSON,
       [](const Client& c, const Context& ctx) {
         return status_of(c.AcquireNodeVPNAssignmentLease(ctx, "c1", "n1", "v1", {.TTLSeconds = 30}));
       }},
      {"RenewNodeVPNAssignmentLease", Reads::Nothing,
       [](const Client& c, const Context& ctx) {
         return c.RenewNodeVPNAssignmentLease(ctx, "c1", "n1", "v1", "l1", 45);
       }},
      {"SendVPNGatewayPacketBatch", Reads::Nothing,
       [](const Client& c, const Context& ctx) {
         // One packet of two bytes, which goes out as a four-byte length and the data: 0 0 0 2 1
         // 2.
         std::vector<Packet> packets = {{1, 2}};
         return c.SendVPNGatewayPacketBatch(ctx, "c1", "v1", packets);
       }},
      {"ReceiveVPNGatewayPacketBatch", Reads::Packets,
       [](const Client& c, const Context& ctx) {
         // 1900us is not a whole number of milliseconds, so the expected timeout_ms=1 also shows
         // that the wait is cut, not rounded up to 2.
         return status_of(c.ReceiveVPNGatewayPacketBatch(ctx, "c1", "v1", 1900us));
       }},
  };
  return all;
}

TEST(ClientTest, EveryCallSendsExactlyItsRequest) {
  FakeControlPlane cp;
  // Tunnel calls get an empty 204 because the two bytes "{}" would be decoded as a packet batch
  // and fail as a truncated header.
  cp.answer([](const RawRequest& q) {
    return q.path().find("/tunnel/") != std::string::npos ? reply(204, "") : reply(200, "{}");
  });
  Client c = New(cp.base());
  // Stops at the first failure: a call that sent nothing would shift the requests after it against
  // the expected list.
  for (const auto& call : calls()) ASSERT_EQ(message(call.run(c, Context::background())), "ok") << call.name;

  // Builds the complete request text, which is compared byte for byte. Header order is therefore
  // part of the check, and a header the client adds beyond these three fails the test.
  auto post = [&](const std::string& path, const std::string& type, const std::string& body) {
    return "POST /api/v1" + path + " HTTP/1.1\r\n" + cp.host() + "Content-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto json = [&](const std::string& path, const std::string& body) {
    return post(path, "application/json", body);
  };
  // A GET carries neither Content-Type nor Content-Length; the last CRLF is the blank line that
  // ends the head.
  auto get = [&](const std::string& path) {
    return "GET /api/v1" + path + " HTTP/1.1\r\n" + cp.host() + "\r\n";
  };
  // Fields the table leaves unset show their zero forms here: "" for text, null for absent lists
  // and maps, year 1 for a time. The packet body is given an explicit length of 6, since a C
  // string would end at its first zero byte.
  std::vector<std::string> want = {
      json("/node-agents/enroll",
           R"({"cluster_id":"c1","join_token":"tok","node_name":"n","node_fingerprint":"",)"
           R"("public_key":"","reported_capabilities":null,"reported_facts":null,"requested_roles":null})"),
      json("/node-agents/enrollments/j1/bootstrap",
           R"({"cluster_id":"c1","node_fingerprint":"","public_key":""})"),
      json("/clusters/c1/nodes/n1/heartbeats",
           R"({"health_status":"healthy","capabilities":null,"service_states":null,"metadata":null})"),
      json("/clusters/c1/nodes/n1/telemetry",
           R"({"payload":null,"observed_at":"0001-01-01T00:00:00Z"})"),
      json("/clusters/c1/mesh/links",
           R"({"source_node_id":"a","target_node_id":"","link_status":"","metadata":null})"),
      get("/clusters/c1/nodes/n1/mesh/synthetic-config"),
      get("/clusters/c1/nodes/n1/workloads/desired"),
      json("/clusters/c1/nodes/n1/workloads/svc/status",
           R"({"reported_state":"running","runtime_mode":"","status_payload":null})"),
      get("/clusters/c1/nodes/n1/vpn/assignments"),
      json("/clusters/c1/nodes/n1/vpn/assignments/v1/status",
           R"({"observed_status":"up","status_payload":null,"observed_at":"0001-01-01T00:00:00Z"})"),
      json("/clusters/c1/nodes/n1/vpn/assignments/v1/lease/acquire", R"({"ttl_seconds":30})"),
      json("/clusters/c1/nodes/n1/vpn/assignments/v1/lease/l1/renew", R"({"ttl_seconds":45})"),
      post("/clusters/c1/vpn-connections/v1/tunnel/gateway/packets?batch=true",
           "application/octet-stream", std::string("\0\0\0\2\1\2", 6)),
      get("/clusters/c1/vpn-connections/v1/tunnel/gateway/packets?batch=true&timeout_ms=1"),
  };
  auto got = cp.requests();
  // Must hold before the loop, which indexes got by the positions of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(got[i].head + got[i].body, want[i]) << calls()[i].name;
}

TEST(ClientTest, StatusRules) {
  FakeControlPlane cp;
  Client c = New(cp.base());
  // Short enough that a call which waited for an error reply's body would
  // fail with the time-out instead of the status.
  c.setTimeout(3s);
  // The expected text is a function of the call because one reply can mean different things: an
  // empty 201 is an error for a call that reads JSON and success for the others.
  struct Case {
    std::string raw_reply;
    std::function<std::string(const Call&)> want;
  } cases[] = {
      // The body of an error reply is never read, even when it never ends.
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\n404 page",
       [](const Call&) { return "backend returned status 404"; }},
      {reply(500, ""), [](const Call&) { return "backend returned status 500"; }},
      {reply(302, "") /* no Location: a reply like any other */,
       [](const Call&) { return "backend returned status 302"; }},
      // Any 2xx is success; an empty body where a record is read is the
      // end-of-input error, where packets are read it is no packets.
      {reply(201, ""),
       [](const Call& call) { return call.reads == Reads::JSON ? kEmptyReply : "ok"; }},
      {reply(202, ""),
       [](const Call& call) { return call.reads == Reads::JSON ? kEmptyReply : "ok"; }},
      {"HTTP/1.1 204 No Content\r\n\r\n",
       [](const Call& call) { return call.reads == Reads::JSON ? kEmptyReply : "ok"; }},
      {reply(299, "{}"),
       [](const Call& call) {
         // Two bytes are no packet batch: the body was read and decoded.
         return call.reads == Reads::Packets ? "truncated vpn packet batch header" : "ok";
       }},
  };
  // Runs the 7 replies against the 14 calls, 98 exchanges, all through one client, so a body left
  // unread by one call must not disturb the next.
  for (const auto& cs : cases) {
    cp.answer_always(cs.raw_reply);
    for (const auto& call : calls())
      EXPECT_EQ(message(call.run(c, Context::background())), cs.want(call))
          << call.name << " <- " << cs.raw_reply;
  }

  // A success reply whose body never ends does not hold up a call that does
  // not read it; a call that reads it fails with the time-out.
  cp.answer_always("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{");
  for (const auto& call : calls()) {
    if (call.reads == Reads::Nothing) {
      EXPECT_EQ(message(call.run(c, Context::background())), "ok") << call.name;
    }
  }
  // Lowered only now, because the next call is meant to run into the limit and would otherwise
  // take the full 3 seconds.
  c.setTimeout(300ms);
  HeartbeatResponse out;
  Status st = c.Heartbeat(Context::background(), "c1", "n1", {}, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), platform::httpclient::ErrTimeout)) << st.error().message();
}

TEST(ClientTest, JSONRepliesAreTheFirstValueOfTheBody) {
  FakeControlPlane cp;
  Client c = New(cp.base());
  HeartbeatResponse out;
  // Dirties the record before a call, so that a failed call which left it untouched would differ
  // from a fresh HeartbeatResponse.
  auto fill = [&] {
    out = HeartbeatResponse{};
    out.TestingFlags.Enabled = true;
  };

  // The text after the first object, {"more", is not valid JSON itself, so success here shows that
  // decoding stops where the first value ends.
  cp.answer_always(reply(200, R"({"testing_flags":{"Enabled":true,"telemetry_enabled":true}} {"more")"));
  fill();
  ASSERT_EQ(message(c.Heartbeat(Context::background(), "c1", "n1", {}, out)), "ok");
  EXPECT_TRUE(out.TestingFlags.TelemetryEnabled);

  // A body of white space counts as empty. The third reply announces 40 bytes, sends 17 and
  // closes, so the input ends inside a value, which gives a different error from no input at all.
  // In "nope" the n starts the literal null and the o breaks it.
  struct Case {
    std::string raw_reply;
    std::string want;
  } failures[] = {
      {reply(200, ""), kEmptyReply},
      {reply(200, "  \n"), kEmptyReply},
      {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\nConnection: close\r\n\r\n{\"testing_flags\":",
       "unexpected EOF"},
      {reply(200, R"({"testing_flags":"x"})"),
       "json: cannot unmarshal string into Go struct field HeartbeatResponse.testing_flags of type "
       "client.EffectiveTestingFlags"},
      {reply(200, "nope"), "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const auto& f : failures) {
    cp.answer_always(f.raw_reply);
    // Repeated in every round, since the failure before it has zeroed the record.
    fill();
    EXPECT_EQ(message(c.Heartbeat(Context::background(), "c1", "n1", {}, out)), f.want) << f.raw_reply;
    EXPECT_EQ(out, HeartbeatResponse{}) << "reply record zeroed on error";
  }
}

TEST(ClientTest, AnEmptyReplyBodySaysSoAndKeepsTheDecodersError) {
  FakeControlPlane cp;
  cp.answer_always(reply(200, ""));
  Client c = New(cp.base());
  HeartbeatResponse out;
  Status st = c.Heartbeat(Context::background(), "c1", "n1", {}, out);
  ASSERT_FALSE(st);
  // Callers can match the sentinel with is(), while the text below still carries the decoder's
  // EOF; both have to survive the wrapping.
  EXPECT_TRUE(is(st.error(), ErrEmptyReply));
  EXPECT_EQ(st.error().message(), kEmptyReply);
}

// A faulty or hostile control plane cannot make a JSON call hold more than
// the cap; the packet relay keeps its own limit.
TEST(ClientTest, JSONReplyBodiesAreCapped) {
  // The 64 MiB replies are built one at a time, each byte written once:
  // under ThreadSanitizer every byte copied is checked, and the spare copies
  // of whole replies made this case outlast its limit on a loaded machine.
  const std::string fits = R"({"testing_flags":{"enabled":true}})";
  // Pads a small valid object with trailing spaces up to the cap. White space changes nothing in
  // the decoded value, so only the size separates a reply that passes from one that is refused.
  std::string at_cap = fits;
  at_cap.resize(kMaxJSONReplyBytes, ' ');
  // Announces and sends the cap plus extra bytes. Reserving the final size after the header is
  // formatted keeps the appends from moving the large buffer again.
  auto plain = [&](size_t extra) {
    std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n",
                                  at_cap.size() + extra);
    out.reserve(out.size() + at_cap.size() + extra);
    out += at_cap;
    out.append(extra, ' ');
    return out;
  };
  // Sends the same body without announcing its length, so the client can notice the excess only
  // while reading. The spare 1024 bytes cover the framing: 64 chunks of 1 MiB need 10 bytes each,
  // six hex digits and two CRLFs, which makes 640.
  auto chunked = [&](size_t extra) {
    std::string body_end(extra, ' ');
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    out.reserve(out.size() + at_cap.size() + extra + 1024);
    for (size_t off = 0; off < at_cap.size(); off += 1 << 20) {
      // Chunk sizes are written in hexadecimal, and the last chunk is shorter if the cap is not a
      // multiple of 1 MiB.
      const size_t n = std::min<size_t>(1 << 20, at_cap.size() - off);
      out += fmt::format("{:x}\r\n", n);
      out.append(at_cap, off, n);
      out += "\r\n";
    }
    // Skipped when there is nothing extra, because a chunk of size 0 marks the end of the body.
    if (extra > 0) out += fmt::format("{:x}\r\n", extra) + body_end + "\r\n";
    return out + "0\r\n\r\n";
  };
  const std::string too_large =
      fmt::format("control plane reply too large: more than {} bytes", kMaxJSONReplyBytes);
  struct Case {
    const char* name;
    std::function<std::string()> raw_reply;
    std::string want;
  } cases[] = {
      {"exactly the cap", [&] { return plain(0); }, "ok"},
      {"one byte over", [&] { return plain(1); }, too_large},
      {"one byte over, chunked", [&] { return chunked(1); }, too_large},
      // Refused at the headers: not one byte of the announced body is sent.
      {"announced 1 GiB",
       [] { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"); },
       too_large},
      {"announced beyond any size",
       [] {
         // This length does not fit in 64 bits. It has to be reported as too large like the
         // others, not as a malformed header.
         return std::string(
             "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n");
       },
       too_large},
  };
  FakeControlPlane cp;
  Client c = New(cp.base());
  // 64 MiB under the sanitizers on a loaded machine can outlast the default
  // limit; this test is about the size cap, not the time limit.
  c.setTimeout(60s);
  for (const auto& cs : cases) {
    cp.answer_always(cs.raw_reply());
    HeartbeatResponse out;
    Status st = c.Heartbeat(Context::background(), "c1", "n1", {}, out);
    EXPECT_EQ(message(st), cs.want) << cs.name;
    if (!st) {
      EXPECT_TRUE(is(st.error(), ErrReplyTooLarge)) << cs.name;
    }
    // The flag is true only if the body was decoded, so a refused reply must leave the fresh
    // record at false.
    EXPECT_EQ(out.TestingFlags.Enabled, st.has_value()) << cs.name;
  }
  // The client goes on serving after a refused reply.
  cp.answer_always(reply(200, fits));
  HeartbeatResponse out;
  EXPECT_EQ(message(c.Heartbeat(Context::background(), "c1", "n1", {}, out)), "ok");
}

// The join token travels only to the control plane it was configured for: a
// redirect of an enrollment call to another scheme, host or port is the
// call's answer, never followed; other calls keep the usual redirect rules.
TEST(ClientTest, EnrollmentCallsFollowNoRedirectToAnotherServer) {
  // Answers with a valid enrollment record, so a redirect that was followed here would end in "ok"
  // and fail the comparison with the status text.
  FakeControlPlane elsewhere;
  elsewhere.answer_always(reply(200, R"({"status":"pending","join_request":{"id":"j1"}})"));
  FakeControlPlane cp;
  Client c = New(cp.base());
  auto enroll = [&] {
    return status_of(
        c.Enroll(Context::background(), {.ClusterID = "c1", .JoinToken = "tok-secret"}));
  };
  auto bootstrap = [&] {
    return status_of(c.BootstrapEnrollment(Context::background(), "j1", {.ClusterID = "c1"}));
  };
  const std::string other_port = elsewhere.base() + "/node-agents/enroll";
  // The same listener under another name is another host.
  const std::string other_host =
      "http://localhost:" + std::to_string(cp.port()) + "/api/v1/node-agents/enroll";
  const std::string other_scheme =
      "https://127.0.0.1:" + std::to_string(cp.port()) + "/api/v1/node-agents/enroll";
  // Covers the redirects that may turn a POST into a GET (301, 302, 303) and those that keep
  // method and body (307, 308); the rule holds for both.
  for (int status : {301, 302, 303, 307, 308}) {
    for (const std::string& target : {other_port, other_host, other_scheme}) {
      cp.answer_always(reply(status, "", "Location: " + target + "\r\n"));
      // The localhost target leads back to this same server, so following it would not show up in
      // elsewhere. Counting does show it: the two calls must add exactly two requests.
      const size_t before = cp.requests().size();
      const std::string want = fmt::format("backend returned status {}", status);
      EXPECT_EQ(message(enroll()), want) << target;
      EXPECT_EQ(message(bootstrap()), want) << target;
      EXPECT_EQ(cp.requests().size(), before + 2) << target;
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty());

  // The same server under another path: followed, the body resent on 307.
  cp.answer([](const RawRequest& q) {
    if (q.path() == "/api/v1/node-agents/enroll")
      return reply(307, "", "Location: /api/v2/node-agents/enroll\r\n");
    return reply(200, R"({"status":"pending","join_request":{"id":"j1"}})");
  });
  const size_t before = cp.requests().size();
  ASSERT_EQ(message(enroll()), "ok");
  auto reqs = cp.requests();
  ASSERT_EQ(reqs.size(), before + 2);
  // The last request is the redirected one, and the token in it proves that the body was sent
  // again.
  EXPECT_NE(reqs.back().body.find("tok-secret"), std::string::npos);

  // A heartbeat carries no secret: it follows a redirect to another port.
  elsewhere.answer_always(reply(200, R"({"testing_flags":{"enabled":true}})"));
  cp.answer_always(reply(307, "", "Location: " + elsewhere.base() + "/x\r\n"));
  HeartbeatResponse out;
  EXPECT_EQ(message(c.Heartbeat(Context::background(), "c1", "n1", {}, out)), "ok");
  // Exactly one, because the enrollment calls above left this server without a request; the one
  // recorded is the heartbeat.
  EXPECT_EQ(elsewhere.requests().size(), 1u);
}

TEST(ClientTest, ABodyThatCannotBeEncodedIsNeverSent) {
  FakeControlPlane cp;
  Client c = New(cp.base());
  TelemetryRequest t;
  // JSON has no form for NaN, so encoding fails before a request goes out, and the server must
  // have recorded nothing.
  t.CPUPercent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(message(c.ReportTelemetry(Context::background(), "c1", "n1", t)),
            "json: unsupported value: NaN");
  EXPECT_TRUE(cp.requests().empty());
}

TEST(ClientTest, ReplyEnvelopes) {
  FakeControlPlane cp;
  Client c = New(cp.base());
  // The uneven spacing and the unknown key "zzz" are deliberate: Raw has to hold the value byte
  // for byte, without the spaces around it in the envelope.
  const std::string cfg = "{\"enabled\" :true,\n  \"routes\": [ ] , \"zzz\":1 }";
  cp.answer_always(reply(200, "{ \"synthetic_mesh_config\" :  " + cfg + " }"));
  auto got = c.SyntheticMeshConfig(Context::background(), "c1", "n1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Raw.bytes, cfg);
  EXPECT_TRUE(got->Enabled);

  // A missing envelope key is no error: Raw stays empty and the fields keep their defaults. The
  // null below is told apart from this by Raw holding the text "null".
  cp.answer_always(reply(200, R"({"other":1})"));
  got = c.SyntheticMeshConfig(Context::background(), "c1", "n1");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Raw.empty());
  EXPECT_FALSE(got->Enabled);

  cp.answer_always(reply(200, R"({"synthetic_mesh_config":null})"));
  got = c.SyntheticMeshConfig(Context::background(), "c1", "n1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Raw.bytes, "null");

  cp.answer_always(reply(200, R"({"desired_workloads":[{"service_type":"s1"},{"service_type":"s2"}]})"));
  auto workloads = c.DesiredWorkloads(Context::background(), "c1", "n1");
  ASSERT_TRUE(workloads);
  ASSERT_EQ(workloads->size(), 2u);
  EXPECT_EQ((*workloads)[1].ServiceType, "s2");

  // Absent lists decode to empty ones and an absent lease to a zero lease, all as success, so a
  // caller must look at the lease itself to see whether one was granted.
  cp.answer_always(reply(200, "{}"));
  EXPECT_TRUE(c.DesiredWorkloads(Context::background(), "c1", "n1")->empty());
  EXPECT_TRUE(c.NodeVPNAssignments(Context::background(), "c1", "n1")->empty());
  auto zero = c.AcquireNodeVPNAssignmentLease(Context::background(), "c1", "n1", "v1", {});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, NodeVPNAssignmentLease{});

  cp.answer_always(reply(200, R"({"lease":{"lease_id":"l9","lease_generation":3}})"));
  auto lease = c.AcquireNodeVPNAssignmentLease(Context::background(), "c1", "n1", "v1", {});
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->LeaseID, "l9");
  EXPECT_EQ(lease->LeaseGeneration, 3);

  cp.answer_always(reply(200, R"({"vpn_assignments":[{"vpn_connection_id":"v1","route_policy":{"a" : 1}}]})"));
  auto assignments = c.NodeVPNAssignments(Context::background(), "c1", "n1");
  ASSERT_TRUE(assignments);
  EXPECT_EQ(assignments->at(0).RoutePolicy.bytes, R"({"a" : 1})");

  cp.answer_always(reply(200, R"({"status":"pending","join_request":{"id":"j1"}})"));
  auto enrolled = c.Enroll(Context::background(), {});
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->Status, "pending");
  EXPECT_EQ(enrolled->JoinRequest.bytes, R"({"id":"j1"})");
}

TEST(ClientTest, PacketRelay) {
  FakeControlPlane cp;
  Client c = New(cp.base());

  // Nothing to send: no request at all.
  EXPECT_EQ(message(c.SendVPNGatewayPacketBatch(Context::background(), "c1", "v1", {})), "ok");
  // Packets without data are not worth a frame; a batch made only of them is treated like an empty
  // batch.
  std::vector<Packet> empties = {{}, {}};
  EXPECT_EQ(message(c.SendVPNGatewayPacketBatch(Context::background(), "c1", "v1", empties)), "ok");
  EXPECT_TRUE(cp.requests().empty());

  std::vector<Packet> mixed = {{}, {0xAA}, {}, {1, 2, 3}};
  cp.answer_always(reply(204, ""));
  ASSERT_EQ(message(c.SendVPNGatewayPacketBatch(Context::background(), "c1", "v1", mixed)), "ok");
  ASSERT_EQ(cp.requests().size(), 1u);
  // Empty packets are dropped and the order of the rest is kept. Each packet left is framed by a
  // four-byte big-endian length: 4+1 and 4+3 bytes make 12.
  EXPECT_EQ(cp.requests()[0].body, std::string("\0\0\0\1\xAA\0\0\0\3\1\2\3", 12));

  auto receive = [&](std::chrono::nanoseconds wait = 0ns) {
    return c.ReceiveVPNGatewayPacketBatch(Context::background(), "c1", "v1", wait);
  };
  cp.answer_always("HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_TRUE(receive()->empty());
  cp.answer_always(reply(200, ""));
  EXPECT_TRUE(receive()->empty());

  cp.answer_always(reply(200, std::string("\0\0\0\2\7\7", 6)));
  auto one = receive();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<Packet>{{7, 7}}));

  // The length bytes 0 1 0 0 mean 65536, one more than the 65535 that the full-size items below
  // use and that is accepted.
  cp.answer_always(reply(200, std::string("\0\1\0\0", 4) + std::string(65536, 'x')));
  EXPECT_EQ(message(status_of(receive())), "invalid vpn packet batch item size");

  // 64 full-size items are 4194496 bytes: the reply is cut at 4194304, so
  // the last item is truncated.
  std::string item = std::string("\0\0\xFF\xFF", 4) + std::string(65535, 'p');
  std::string big;
  for (int i = 0; i < 64; ++i) big += item;
  cp.answer_always(reply(200, big));
  EXPECT_EQ(message(status_of(receive())), "truncated vpn packet batch item");
  // 63 items of 65539 bytes are 4128957 bytes, which stays under the limit, so the whole batch
  // decodes.
  big.resize(63 * item.size());
  cp.answer_always(reply(200, big));
  EXPECT_EQ(receive()->size(), 63u);

  // The wait goes out in whole milliseconds, truncated.
  cp.answer_always(reply(204, ""));
  // Earlier receives are already recorded, so the three requests below are found relative to this
  // count. A wait under one millisecond, such as 999us, becomes 0.
  size_t before = cp.requests().size();
  (void)receive(1900us);
  (void)receive(999us);
  (void)receive(25s);
  auto reqs = cp.requests();
  ASSERT_EQ(reqs.size(), before + 3);
  EXPECT_TRUE(reqs[before].path().ends_with("?batch=true&timeout_ms=1"));
  EXPECT_TRUE(reqs[before + 1].path().ends_with("?batch=true&timeout_ms=0"));
  EXPECT_TRUE(reqs[before + 2].path().ends_with("?batch=true&timeout_ms=25000"));
}

// An id must not add, remove or change path segments. A lone "." or ".." is escaped since URL
// handling gives these segments a meaning, while "..." has none. A percent sign is escaped too, so
// the id can be recovered, and text outside ASCII is escaped byte by byte.
TEST(ClientTest, IdsAreOnePathSegmentEach) {
  EXPECT_EQ(escapePathSegment("node-1_a.b~c"), "node-1_a.b~c");
  EXPECT_EQ(escapePathSegment("id:1@h!$&'()*+,;="), "id:1@h!$&'()*+,;=");
  EXPECT_EQ(escapePathSegment("a/b?c#d%e"), "a%2Fb%3Fc%23d%25e");
  EXPECT_EQ(escapePathSegment("."), "%2E");
  EXPECT_EQ(escapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(escapePathSegment("..."), "...");
  EXPECT_EQ(escapePathSegment("a b\r\n\xC3\xA9"), "a%20b%0D%0A%C3%A9");
  EXPECT_EQ(escapePathSegment(""), "");

  FakeControlPlane cp;
  Client c = New(cp.base());
  HeartbeatResponse out;
  ASSERT_EQ(message(c.Heartbeat(Context::background(), "../admin", "..", {}, out)), "ok");
  ASSERT_EQ(message(c.RenewNodeVPNAssignmentLease(Context::background(), "c1", "n1", "v/1",
                                                  "l?x=1#f", 1)),
            "ok");
  auto reqs = cp.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // In "../admin" only the slash needs escaping, as the segment is then no longer just dots; the
  // node id ".." has its dots escaped.
  EXPECT_EQ(reqs[0].path(), "/api/v1/clusters/..%2Fadmin/nodes/%2E%2E/heartbeats");
  EXPECT_EQ(reqs[1].path(), "/api/v1/clusters/c1/nodes/n1/vpn/assignments/v%2F1/lease/l%3Fx=1%23f/renew");
}

TEST(ClientTest, HeldRequestEndsAtTheTimeOutOrOnCancel) {
  FakeControlPlane cp;
  cp.answer_always("HOLD");
  Client c = New(cp.base());
  c.setTimeout(300ms);
  // The 25s wait is far longer than the client's 300ms, so the error has to come from the client's
  // own limit.
  auto r = c.ReceiveVPNGatewayPacketBatch(Context::background(), "c1", "v1", 25s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), platform::httpclient::ErrTimeout)) << r.error().message();

  // Cancelling the caller's context ends a held request well before the
  // client's own time-out.
  c.setTimeout(kRequestTimeout);
  auto [ctx, cancel] = with_cancel(Context::background());
  // The thread keeps its own copy of cancel. The 100ms pause is there to let the heartbeat below
  // get under way, so that a held request is cancelled and not one yet to start.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  HeartbeatResponse out;
  Status st = c.Heartbeat(ctx, "c1", "n1", {}, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCanceled)) << st.error().message();
  // A loose bound that tolerates a slow machine; the check for ErrCanceled above is what tells
  // cancelling from timing out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ClientTest, OneClientServesSeveralThreadsAtOnce) {
  FakeControlPlane cp;
  cp.answer([](const RawRequest& q) {
    if (q.path().find("/tunnel/") == std::string::npos) return reply(200, R"({"testing_flags":{"enabled":true}})");
    // A GET on the tunnel path is a receive and gets one packet of one byte; a POST is a send and
    // needs no body back.
    return q.line().starts_with("GET") ? reply(200, std::string("\0\0\0\1\x45", 5)) : reply(204, "");
  });
  const Client c = New(cp.base());
  std::atomic<int> failures{0};
  {
    // The inner block matters: leaving it joins the threads, so the counters below are read after
    // the last call has ended.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run; the client and
      // the failure counter are shared by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          std::vector<Packet> one = {{static_cast<std::uint8_t>(t)}};
          HeartbeatResponse out;
          bool ok = (t % 2 == 0)
                        ? c.SendVPNGatewayPacketBatch(Context::background(), "c1", "v1", one) &&
                              c.ReceiveVPNGatewayPacketBatch(Context::background(), "c1", "v1", 0ns)
                                      ->size() == 1
                        : c.Heartbeat(Context::background(), "c1", "n1", {}, out) &&
                              out.TestingFlags.Enabled;
          if (!ok) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Threads 0 and 2 make two requests per round and threads 1 and 3 make one: 2*25*2 + 2*25 = 150.
  // A failed send would skip its receive and lower the count as well.
  EXPECT_EQ(cp.requests().size(), 150u);
}

TEST(ClientTest, UnreachableControlPlaneFailsEveryCall) {
  Client c = New("http://127.0.0.1:1/api/v1");
  // Relies on nothing listening on port 1 of loopback. Only failure is checked, since the error
  // text depends on the system.
  for (const auto& call : calls()) EXPECT_NE(message(call.run(c, Context::background())), "ok") << call.name;
}

}  // namespace
}  // namespace qim::client

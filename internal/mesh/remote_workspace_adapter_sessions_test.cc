// The adapter-session API over a real mesh HTTP server and a real HTTP
// client: probes go through the service-channel route with leases signed by
// the dev control plane's service-channel key, and an adapter reads, waits,
// resumes and controls its sessions.
#include "internal/mesh/remote_workspace_adapter_sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "internal/mesh/remote_workspace_adapter_test_util.h"
#include "tests/support/netns_test_util.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using namespace qim::mesh::testing;

// Three waits on one session: one that runs out, one ended by a new event, and one answered at
// once. The state carries over from each to the next, so their order matters.
TEST_F(AdapterSessionAPITest, LongPollTimesOutOrWakesOnABatch) {
  const std::string id = probe();
  // Empties the mailbox of the first probe's event; otherwise the waits below would be answered
  // immediately.
  ASSERT_EQ(get(mailbox(id, "drain=true")).status, 200);

  auto t0 = std::chrono::steady_clock::now();
  auto r = get(mailbox(id, "wait_ms=100"));
  // The handler may not answer early: an empty mailbox is reported only once the deadline has
  // passed, and the last sleep is cut to end at it.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(field(r.body, "waited"), "true");
  EXPECT_EQ(field(r.body, "wait_timeout"), "true");
  EXPECT_EQ(field(r.body, "wait_ms"), "100");
  EXPECT_EQ(field(r.body, "empty"), "true");
  EXPECT_EQ(field(r.body, "events"), "null");
  EXPECT_TRUE(r.body.ends_with("}\n"));

  // Adds an event from another thread while the main thread is held in the request below. The 40
  // ms give that request time to start waiting.
  std::jthread later([&] {
    std::this_thread::sleep_for(40ms);
    probe();
  });
  // No drain here, so the event that ends this wait stays in the mailbox and answers the next
  // request. The 5 s are only an upper bound.
  r = get(mailbox(id, "wait_ms=5000"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(field(r.body, "waited"), "true");
  // A false flag is left out of the JSON, and field() shows a missing key as "<absent>".
  EXPECT_EQ(field(r.body, "wait_timeout"), "<absent>");
  EXPECT_EQ(field(r.body, "returned_count"), "1");
  later.join();

  // A wait above 30 s is taken as 30 s (answered at once here: an event waits).
  r = get(mailbox(id, "wait_ms=60000"));
  EXPECT_EQ(field(r.body, "wait_ms"), "30000");
  EXPECT_EQ(field(r.body, "waited"), "<absent>");
  // Of the three waits only the first ran out, so the total is 1.
  EXPECT_EQ(reportValue("mailbox_wait_timeout_total"), "1");
}

// The client gives up after 80 ms of a 1000 ms wait. The poll sees its context end during a sleep
// and returns an error, and the handler leaves before the telemetry call.
TEST_F(AdapterSessionAPITest, ClientHangingUpMidWaitLeavesNoRecordedRead) {
  const std::string id = probe();
  ASSERT_EQ(get(mailbox(id, "drain=true")).status, 200);
  // Taken after the drain, which is itself a recorded read. The comparison at the end thus covers
  // the abandoned request alone.
  const std::string before = reportValue("mailbox_read_total");
  hc::Client client({.timeout = 20s});
  // The context is the limit that ends the request; the client's own 20 s timeout is far too long
  // to interfere.
  auto [ctx, cancel] = with_timeout(Context::background(), 80ms);
  auto r = client.send(ctx, {.method = "GET", .url = loop->url(mailbox(id, "wait_ms=1000"))});
  EXPECT_FALSE(r);
  // Past the wait the request would have asked for: nothing was recorded.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(reportValue("mailbox_read_total"), before);
  // Still zero because the drain asked for no wait and the abandoned wait was never recorded.
  EXPECT_EQ(reportValue("mailbox_wait_total"), "0");
}

// Stopping the server must not be held up by a 30 s poll. Shutdown gets a 300 ms grace, after
// which the waiting request has to end without being recorded.
TEST_F(AdapterSessionAPITest, AWaitEndsWithTheListenersGraceAtStop) {
  const std::string id = probe();
  ASSERT_EQ(get(mailbox(id, "drain=true")).status, 200);
  const std::string before = reportValue("mailbox_read_total");
  // Set on the waiter's thread and read on this one, hence atomic. It becomes true when send
  // returns, whatever the result was.
  std::atomic<bool> answered{false};
  std::jthread waiter([&] {
    hc::Client client({.timeout = 60s});
    (void)client.send(Context::background(),
                      {.method = "GET", .url = loop->url(mailbox(id, "wait_ms=30000"))});
    answered = true;
  });
  // Lets the request reach the handler and begin polling, so that shutdown meets a wait in
  // progress.
  std::this_thread::sleep_for(100ms);
  auto [grace, cancel] = with_timeout(Context::background(), 300ms);
  const auto t0 = std::chrono::steady_clock::now();
  (void)loop->server().shutdown(grace);
  // Joined before the clock is read, so the 10 s bound covers the end of the client's request and
  // not just the return of shutdown.
  waiter.join();
  // Far below the 30 s the request asked for: the grace ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(answered);
  EXPECT_EQ(reportValue("mailbox_read_total"), before);
}

// Runs one table of requests against one session. The rows depend on each other near the end: the
// accepted "close" ends the session, and the last two rows then look for it among the terminal
// sessions.
TEST_F(AdapterSessionAPITest, ParametersAreCheckedInOrderWithTheirTexts) {
  const std::string id = probe();
  probe();
  // Makes "known" a consumer whose acknowledgement is at 1. The "resume_from=ACK" row relies on
  // this when it expects after_sequence and resume_sequence to be 1.
  ASSERT_EQ(get(mailbox(id, "consumer_id=known&ack_sequence=1")).status, 200);
  // Has the form of a session id but belongs to no session, so it gets "not found", where
  // "not-a-session" gets "invalid".
  const std::string other = "qim-rw-adapter-session-" + std::string(24, 'a');
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // the whole body for errors, a fragment for 200
  };
  // Some rows break several rules at once to pin the order of the checks: drain with
  // after_sequence=3 and the bad consumer "a/b" must get the drain text. Others pin trimming: "
  // TRUE " is accepted for reset_consumer, while " true" does not switch on include_terminal.
  const std::vector<Case> cases = {
      {"GET", kSessions + "?limit=0", "", 400,
       "invalid remote workspace adapter session snapshot limit\n"},
      {"GET", kSessions + "?limit=x", "", 400,
       "invalid remote workspace adapter session snapshot limit\n"},
      {"GET", mailbox(id, "limit=0"), "", 400,
       "invalid remote workspace adapter session mailbox limit\n"},
      {"GET", mailbox(id, "wait_ms=-1"), "", 400,
       "invalid remote workspace adapter session mailbox wait\n"},
      {"GET", mailbox(id, "after_sequence=-2"), "", 400,
       "invalid remote workspace adapter session mailbox after sequence\n"},
      {"GET", mailbox(id, "drain=TRUE&after_sequence=3&consumer_id=a/b"), "", 400,
       "remote workspace adapter session mailbox after sequence cannot drain\n"},
      {"GET", mailbox(id, "consumer_id=a/b"), "", 400,
       "invalid remote workspace adapter mailbox consumer\n"},
      {"GET", mailbox(id, "resume_from=head&consumer_id=known"), "", 400,
       "invalid remote workspace adapter mailbox resume cursor\n"},
      {"GET", mailbox(id, "resume_from=ack"), "", 400,
       "remote workspace adapter mailbox consumer required for resume\n"},
      {"GET", mailbox(id, "resume_from=ack&consumer_id=known&after_sequence=1"), "", 400,
       "remote workspace adapter mailbox resume cannot combine with after sequence\n"},
      {"GET", mailbox(id, "resume_from=ack&consumer_id=known&drain=true"), "", 400,
       "remote workspace adapter mailbox resume cannot drain\n"},
      {"GET", mailbox(id, "reset_consumer=maybe"), "", 400,
       "invalid remote workspace adapter mailbox consumer reset\n"},
      {"GET", mailbox(id, "reset_consumer=%20TRUE%20"), "", 400,
       "remote workspace adapter mailbox consumer required for reset\n"},
      {"GET", mailbox(id, "reset_consumer=true&consumer_id=known&resume_from=ack"), "", 400,
       "remote workspace adapter mailbox resume cannot reset consumer\n"},
      {"GET", mailbox(id, "consumer_id=known&ack_sequence=-1"), "", 400,
       "invalid remote workspace adapter mailbox ack sequence\n"},
      {"GET", mailbox(id, "resume_from=ack&consumer_id=stranger"), "", 400,
       "remote workspace adapter mailbox consumer not found\n"},
      {"GET", mailbox(id, "resume_from=ACK&consumer_id=known"), "", 200,
       "\"after_sequence\":1,\"resume_from\":\"ack\",\"resume_sequence\":1,"},
      {"GET", mailbox(other), "", 400, "remote workspace adapter session not found\n"},
      {"GET", mailbox("not-a-session"), "", 400, "invalid remote workspace adapter session id\n"},
      {"GET", kSessions + id + "/mailbox/consumers?limit=0", "", 400,
       "invalid remote workspace adapter mailbox consumer snapshot limit\n"},
      {"GET", kSessions + id + "/mailbox/consumers", "", 200, "\"consumer_id\":\"known\""},
      {"GET", kSessions + id + "/mailbox/preflight", "", 400,
       "remote workspace adapter mailbox consumer required for preflight\n"},
      {"GET", kSessions + id + "/mailbox/preflight?consumer_id=a/b", "", 400,
       "invalid remote workspace adapter mailbox consumer\n"},
      {"GET", kSessions + id + "/mailbox/preflight?consumer_id=known&resume_from=x", "", 400,
       "invalid remote workspace adapter mailbox resume cursor\n"},
      {"GET", kSessions + id + "/mailbox/preflight?consumer_id=known&limit=0", "", 400,
       "invalid remote workspace adapter mailbox preflight limit\n"},
      {"GET", kSessions + id + "/mailbox/preflight?consumer_id=known&resume_from=ack", "", 200,
       "\"diagnostic_state\":\"ready\""},
      {"GET", kSessions + id + "/control", "", 405, ""},
      {"POST", mailbox(id), "{}", 404, "404 page not found\n"},
      {"POST", kSessions, "{}", 404, "404 page not found\n"},
      {"POST", kSessions + id + "/control",
       R"({"action":"close","reason":")" + std::string(20000, 'r') + "\"}", 400,
       "invalid remote workspace adapter session control payload\n"},
      {"POST", kSessions + id + "/control", "", 400,
       "invalid remote workspace adapter session control payload\n"},
      {"POST", kSessions + "qim-rw-adapter-session-XYZ/control", R"({"action":"close"})", 400,
       "invalid remote workspace adapter session id\n"},
      {"POST", kSessions + other + "/control", R"({"action":"close"})", 400,
       "remote workspace adapter session not found\n"},
      // Keys fold as in every record; only the first JSON value counts.
      {"POST", kSessions + id + "/control", R"({"ACTION":" Close ","Reason":"done"} trailing)", 200,
       "\"action\":\"close\",\"accepted\":true,\"previous_state\":\"probe_bound\""},
      {"GET", kSessions + "?include_terminal=TRUE", "", 200, "\"terminal_sessions\":[{"},
      {"GET", kSessions + "?include_terminal=%20true", "", 200,
       "\"terminal_session_count\":1,\"sessions\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 160));
    auto r = call(c.method, loop->url(c.target), {}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A 200 holds values that vary from run to run, so only a fragment is looked for. Error bodies
    // must match in full, line feed included.
    if (c.status == 200) {
      EXPECT_NE(r.body.find(c.answer), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer);
    }
  }
}

// Calls the router directly with a recorder, so the paths with repeated slashes reach it exactly
// as written.
TEST_F(AdapterSessionAPITest, RouterAnswers404ForASlashOnlyID) {
  Server s = server();
  // After the prefix and the suffix are cut, these leave "//", nothing and "/". Trimming the
  // slashes makes each an empty id, which must be a 404.
  for (std::string path :
       {kSessions + "///mailbox", kSessions + "/mailbox/consumers", kSessions + "//control"}) {
    SCOPED_TRACE(path);
    auto r = platform::http::Request::make(path.ends_with("control") ? "POST" : "GET", path,
                                           "{\"action\":\"close\"}");
    ASSERT_TRUE(r);
    // A loopback peer, so that the request passes the caller check and the answer comes from the
    // path parsing, not from the 403.
    r->remote_addr = "127.0.0.1:5000";
    platform::http::ResponseRecorder w;
    handleRemoteWorkspaceAdapterSessionControl(s, w, *r);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
  // The local address is empty here and plays no part, since a loopback peer is accepted before it
  // is parsed.
  EXPECT_TRUE(isLocalRemoteWorkspaceAdapterCaller("[::1]:80", ""));
  EXPECT_TRUE(isLocalRemoteWorkspaceAdapterCaller("127.9.0.1:80", "10.0.0.1:1"));
  EXPECT_TRUE(isLocalRemoteWorkspaceAdapterCaller("10.0.0.1:80", "10.0.0.1:1"));
  // The same IPv4 address in its mapped IPv6 form, as a dual-stack socket reports it. Both sides
  // turn into the same 16 bytes.
  EXPECT_TRUE(isLocalRemoteWorkspaceAdapterCaller("[::ffff:10.0.0.1]:80", "10.0.0.1:1"));
  EXPECT_FALSE(isLocalRemoteWorkspaceAdapterCaller("10.0.0.2:80", "10.0.0.1:1"));
  // Equal texts are not enough: neither side is an address, so the caller is refused.
  EXPECT_FALSE(isLocalRemoteWorkspaceAdapterCaller("", ""));
}

// Follows one consumer through reading, acknowledging, resuming and falling behind. Three probes
// give sequences 1 to 3, and the numbers expected below build on that.
TEST_F(AdapterSessionAPITest, ReconnectingAdapterResumesAfterItsAckAndSeesDrops) {
  const std::string id = probe();
  probe();
  probe();
  auto r = get(mailbox(id, "consumer_id=adapter"));
  EXPECT_EQ(field(r.body, "consumer_checkpoint_sequence"), "3");
  // Reading after sequence 3 returns no events, yet the acknowledgement is stored: a consumer can
  // acknowledge without fetching anything again.
  r = get(mailbox(id, "consumer_id=adapter&ack_sequence=2&after_sequence=3"));
  EXPECT_EQ(field(r.body, "consumer_ack_sequence"), "2");

  // The adapter reconnects and resumes right after its acknowledgement.
  r = get(mailbox(id, "consumer_id=adapter&resume_from=ack"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(field(r.body, "resume_from"), "\"ack\"");
  EXPECT_EQ(field(r.body, "resume_sequence"), "2");
  EXPECT_EQ(field(r.body, "after_sequence"), "2");
  // The cursor is 2 and the newest sequence is 3, so exactly one event is left to deliver.
  EXPECT_EQ(field(r.body, "returned_count"), "1");

  // While it is away the mailbox overflows: sequences 8..23 stay, 1..7 dropped.
  for (int i = 0; i < 20; ++i) probe();
  r = get(kSessions + id + "/mailbox/preflight?consumer_id=adapter&resume_from=ack");
  EXPECT_EQ(field(r.body, "diagnostic_state"), "\"stale_cursor_gap\"");
  // The consumer has acknowledged up to 2 and everything up to 7 is dropped, so it can no longer
  // get 3, 4, 5, 6 and 7: five events, not all seven that were dropped.
  EXPECT_EQ(field(r.body, "missing_dropped_count"), "5");
  EXPECT_EQ(field(r.body, "operator_status"), "\"resync_required\"");

  // After a restart of the node the session is gone.
  start();
  // Sessions do not outlive the node's restart, so an old id gets the text for an unknown session
  // and the adapter cannot resume with it.
  r = get(mailbox(id, "consumer_id=adapter&resume_from=ack"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "remote workspace adapter session not found\n");
}

// A caller on another host reaches the node over a veth pair between two
// network namespaces of the test's own; a caller on the node's own address
// is local.
TEST_F(AdapterSessionAPITest, CallersOnOtherHostsAreRefused) {
  // Creating network namespaces needs privileges, so the test is skipped for an ordinary user
  // instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  using vpnruntime::testing::command;
  vpnruntime::testing::NetnsThread node, remote;
  if (node.error() || remote.error())
    GTEST_SKIP() << "cannot create network namespaces: "
                 << node.error().value_or(remote.error().value_or(""));
  bool failed = false;
  std::string out = node.run([&] {
    std::string log;
    // The order matters: the pair must exist before one end can be moved, and the move names the
    // other namespace by a thread living in it. The loopback device starts out down in a new
    // namespace and is needed for the node's calls to its own address.
    for (auto argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "rwn0", "type", "veth", "peer", "name", "rwr0"},
             {"ip", "link", "set", "rwr0", "netns", std::to_string(remote.tid())},
             {"ip", "addr", "add", "10.224.0.1/24", "dev", "rwn0"},
             {"ip", "link", "set", "rwn0", "up"}}) {
      bool f = false;
      log += command(argv, &f);
      failed = failed || f;
    }
    return log;
  });
  if (failed) GTEST_SKIP() << "veth set-up failed: " << out;
  // The far end gets its address only now, from inside its new namespace, because moving a device
  // between namespaces drops the addresses it had.
  out = remote.run([&] {
    bool f1 = false, f2 = false;
    std::string log = command({"ip", "addr", "add", "10.224.0.2/24", "dev", "rwr0"}, &f1) +
                      command({"ip", "link", "set", "rwr0", "up"}, &f2);
    failed = f1 || f2;
    return log;
  });
  ASSERT_FALSE(failed) << out;

  const std::string id = probe();
  std::unique_ptr<platform::http::Server> srv;
  // A socket belongs to the namespace of the thread that opens it, so the listener has to be
  // created through node.run. Port 0 lets the system pick a free port, and the address is read
  // before the listener is moved into the server.
  std::string addr = node.run([&] {
    auto l = platform::http::Listener::listen("10.224.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return std::string();
    std::string a = l->addr();
    srv = std::make_unique<platform::http::Server>(server().Handler());
    EXPECT_TRUE(srv->start(std::move(*l)));
    return a;
  });
  ASSERT_FALSE(addr.empty());
  // Taken before the refused calls, so that the check after the loop can show that none of them
  // was counted as a read.
  const std::string readsBefore = reportValue("mailbox_read_total");
  const std::string denied =
      "remote workspace adapter session api is restricted to local callers\n";
  // The list, a draining read and a close: the last two would leave marks if they got through, as
  // a drained event or a closed session.
  for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", kSessions, ""},
           {"GET", mailbox(id, "drain=true"), ""},
           {"POST", kSessions + id + "/control", R"({"action":"close"})"}}) {
    SCOPED_TRACE(target);
    auto r = remote.run([&] {
      hc::Client client({.timeout = 5s});
      return client.send(Context::background(),
                         {.method = method, .url = "http://" + addr + target, .body = body});
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, denied);
  }
  EXPECT_EQ(reportValue("mailbox_read_total"), readsBefore);
  // The session is still active and nothing was drained, so the 403 came before the close and the
  // drain could take effect.
  EXPECT_EQ(reportValue("active_session_count"), "1");
  EXPECT_EQ(reportValue("mailbox_drained_total"), "0");

  // From the node's own address the API answers.
  auto local = node.run([&] {
    hc::Client client({.timeout = 5s});
    return client.send(Context::background(),
                       {.method = "GET", .url = "http://" + addr + kSessions});
  });
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200) << local->body;
  srv->close();
}

}  // namespace
}  // namespace qim::mesh

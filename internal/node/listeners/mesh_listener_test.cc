/*
 * Checks the mesh HTTP listener over real loopback sockets and its configuration helpers by plain
 * comparison. A server test starts a listener from a config and a swappable handler, takes the
 * port from the returned report, sends hand-written requests through RawConn or the raw client
 * helpers, and calls Stop. Where threads overlap, a Gate, promise or counter shows that a request
 * is inside its handler before the test updates, stops or crowds the server. Captured stderr ties
 * the log lines to the report's fields. The key, overlay, options and JSON tests open no socket.
 */
#include "internal/node/listeners/mesh_listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "internal/node/spine/log_capture_test_util.h"
#include "internal/platform/http/raw_client_test_util.h"
#include "internal/platform/http/response.h"
#include "internal/platform/sanitizer_test_util.h"

namespace qim::node_agent {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Searches for the last colon, so "[::]:30001" gives 30001 despite the colons in the host. The
// address must end in a port: for the empty address of a listener that is off, std::stoi throws.
int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A plain TCP connection to 127.0.0.1:port.
class RawConn {
 public:
  // Keeps the outcome of connect instead of asserting it, so the caller decides: get() turns a
  // refused connection into an empty Reply, other tests assert connected().
  explicit RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Set after connect, so it limits each recv and not the connecting. If the server neither
    // sends nor closes, a read gives up after 30 s instead of hanging the test.
    timeval tv{30, 0};  // upper bound only
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The object owns its descriptor, so tests that keep many connections open store them through
  // unique_ptr and never copy one.
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error that the
  // expectation reports; a SIGPIPE would end the whole test process.
  void send(std::string_view data) {
    EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }
  // Everything until the server closes (or the upper bound passes).
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 means the server closed, -1 a time-out or a reset. All end the loop alike, and the text
      // received so far is returned, so a caller can't tell them apart.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A status of 0 means that no HTTP/1.1 status line arrived, for example because the connection was
// refused.
struct Reply {
  int status = 0;
  std::string body;
};

// "HTTP/1.1 " takes 9 characters, so the three status digits sit at offsets 9 to 11 and 12 is the
// shortest usable length: "HTTP/1.1 404 Not Found" gives 404. The body is whatever follows the
// first blank line, taken raw, with no transfer coding undone.
Reply parse(const std::string& raw) {
  Reply r;
  if (raw.size() >= 12 && raw.starts_with("HTTP/1.1 ")) r.status = std::stoi(raw.substr(9, 3));
  auto end = raw.find("\r\n\r\n");
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  return r;
}

// Opens a new connection for each request. "Connection: close" matters because readAll() returns
// only when the server closes; on a kept-alive connection it would sit until the receive limit.
Reply get(int port, std::string_view path = "/") {
  RawConn c(port);
  if (!c.connected()) return {};
  c.send(fmt::format("GET {} HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n", path));
  return parse(c.readAll());
}

// The lambda holds its own copy of the text, so the handler can outlive the caller's string. The
// write result is dropped because a client may already have gone.
http::HandlerPtr answer(std::string text) {
  return http::handler_func(
      [text](http::ResponseWriter& w, http::Request&) { (void)w.write(text); });
}

// A handler that waits until released (or its request's context ends).
class Gate {
 public:
  // Counts the entry and wakes waitEntered() before it blocks, all under the mutex, so a test
  // can't miss the arrival. The handler keeps a pointer to this Gate, which must therefore outlive
  // the requests running on it.
  http::HandlerPtr handler(std::string text) {
    return http::handler_func([this, text](http::ResponseWriter& w, http::Request& r) {
      std::unique_lock lk(mu_);
      ++entered_;
      cv_.notify_all();
      // Waiting through the request's context lets a server that ends the request free this thread
      // without open(). The text is written in both cases, so a test must judge by what the client
      // receives.
      r.context().wait(cv_, lk, [&] { return open_; });
      // Released before writing, so a slow client can't keep the mutex from open() or from other
      // requests.
      lk.unlock();
      (void)w.write(text);
    });
  }
  // The count only grows, so n is the total of entries since construction, not of requests waiting
  // now. A failed ASSERT_TRUE returns from this helper alone; the calling test runs on with the
  // failure recorded.
  void waitEntered(int n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return entered_ >= n; }));
  }
  // Opening is permanent: a request that enters afterwards finds the condition true and does not
  // wait.
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int entered_ = 0;
  bool open_ = false;
};

// These two values reappear as node_id=node-a and cluster_id=cluster-1 in the expected log lines,
// so change them together.
state::Identity identity() {
  state::Identity id;
  id.NodeID = "node-a";
  id.ClusterID = "cluster-1";
  return id;
}

// The scan range is filled in for manual mode too, where no scan happens; the config key test
// expects both numbers, 19131 and 19231, in its text.
config::Config listenerConfig(std::string addr, std::string mode = "manual") {
  config::Config cfg;
  cfg.MeshListenAddr = std::move(addr);
  cfg.MeshListenPortMode = std::move(mode);
  cfg.MeshListenAutoPortStart = 19131;
  cfg.MeshListenAutoPortEnd = 19231;
  return cfg;
}

// A random high port range for this run; others may hold some of its ports.
int randomPortBase() {
  // The remainder is 0 to 24999, so the base lies in 30000 to 54999. The tests add at most 30,
  // which stays below the port limit of 65535.
  std::random_device rd;
  return 30000 + static_cast<int>(rd() % 25000);
}

// Listeners holding ports for a test.
std::vector<http::Listener> hold(const std::vector<std::string>& addrs) {
  // An address that can't be bound is skipped without an error, since its port is then taken by
  // someone else, which serves the test as well. The ports stay held as long as the returned
  // vector lives.
  std::vector<http::Listener> out;
  for (auto& a : addrs)
    if (auto l = http::Listener::listen(a)) out.push_back(std::move(*l));
  return out;
}

// The fixed arguments 2, 3, true and false come back in the starting log line as peers=2,
// routes=3, the forwarding gate enabled and the forwarding runtime not enabled. The default
// context never ends, so such a server runs until Stop.
meshHTTPListenerStart start(const config::Config& cfg, std::shared_ptr<dynamicHTTPHandler> h,
                            const Context& ctx = Context::background()) {
  return startSyntheticMeshHTTPServer(ctx, cfg, identity(), std::move(h), 2, 3, true, false);
}

// One running server goes through no handler, a handler and none again on the same port, which
// shows that Update takes effect without a restart and that a null handler is a valid value
// meaning 404.
TEST(DynamicHTTPHandler, WithoutAHandlerEveryRequestIsNotFound) {
  auto h = newDynamicHTTPHandler(nullptr);
  auto started = start(listenerConfig("127.0.0.1:0"), h);
  int port = portOf(started.Report.EffectiveListenAddr);
  Reply r = get(port, "/mesh/v1/health");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  h->Update(answer("served"));
  EXPECT_EQ(get(port).body, "served");
  h->Update(nullptr);
  EXPECT_EQ(get(port).status, 404);
  started.Stop();
}

TEST(DynamicHTTPHandler, UpdateDuringASlowRequestAffectsOnlyLaterRequests) {
  Gate gate;
  auto h = newDynamicHTTPHandler(gate.handler("old"));
  auto started = start(listenerConfig("127.0.0.1:0"), h);
  int port = portOf(started.Report.EffectiveListenAddr);
  auto slow = std::async(std::launch::async, [&] { return get(port); });
  // The first request must be inside the old handler before the update. Without this wait it could
  // arrive later and be answered by the new one.
  gate.waitEntered(1);
  h->Update(answer("new"));
  // This answer arrives while the first request is still blocked, so Update neither waits for
  // running requests nor holds up new ones.
  EXPECT_EQ(get(port).body, "new");
  gate.open();
  EXPECT_EQ(slow.get().body, "old");
  started.Stop();
}

TEST(DynamicHTTPHandler, RequestsRunWhollyOnOneHandlerWhileUpdatesLoop) {
  auto h = newDynamicHTTPHandler(answer("A"));
  auto started = start(listenerConfig("127.0.0.1:0"), h);
  int port = portOf(started.Report.EffectiveListenAddr);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, served{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&] {
      while (!done) {
        Reply r = get(port);
        // An empty body, from a refused or cut connection, counts as bad too, so the test also
        // catches requests lost during an update.
        if (r.body != "A" && r.body != "B") ++bad;
        ++served;
      }
    });
  auto a = answer("A"), b = answer("B");
  // Runs at least 2000 updates and goes on until 100 requests were served, so that on a slow
  // machine the updates still overlap real traffic.
  for (int i = 0; i < 2000 || served < 100; ++i) h->Update(i % 2 ? a : b);
  done = true;
  // The clients are joined before the server stops; a request sent during the shutdown could fail
  // and be counted as bad.
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  started.Stop();
}

TEST(StartSyntheticMeshHTTPServer, ListenerThatStaysOff) {
  struct Case {
    std::string name, addr, mode, reason, line;
  };
  const std::string disabledLine =
      "synthetic mesh endpoint disabled by listen port mode: node_id=node-a cluster_id=cluster-1";
  const std::string emptyLine =
      "synthetic mesh runtime enabled, but QIM_MESH_LISTEN_ADDR is empty; inbound endpoint "
      "disabled";
  for (const Case& c : {
           Case{"disabled with an address", "127.0.0.1:0", "disabled", "listen_disabled",
                disabledLine},
           Case{"disabled without an address", "", "disabled", "listen_addr_empty", emptyLine},
           Case{"manual with a blank address", "  ", "manual", "listen_addr_empty", emptyLine},
           Case{"auto without an address", "", "auto", "listen_addr_empty", emptyLine},
       }) {
    SCOPED_TRACE(c.name);
    // Created before the start and anew for each case, so the check below sees exactly the one
    // line this start wrote.
    testutil::StderrCapture log;
    auto started = start(listenerConfig(c.addr, c.mode), newDynamicHTTPHandler(nullptr));
    const meshListenerReport& r = started.Report;
    EXPECT_EQ(r.Status, "disabled");
    EXPECT_EQ(r.FailureReason, c.reason);
    EXPECT_EQ(r.InboundReachability, "unavailable");
    EXPECT_TRUE(r.OneWayConnectivity);
    EXPECT_EQ(r.EffectiveListenAddr, "");
    EXPECT_EQ(r.ListenPortMode, c.mode);
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
    started.Stop();  // does nothing
  }
}

TEST(StartSyntheticMeshHTTPServer, BindingAndThePortScan) {
  const int base = randomPortBase();
  const std::string configured = fmt::format("127.0.0.1:{}", base);
  struct Case {
    std::string name;
    std::string addr, mode;
    // Both ends belong to the range: with base 40000 and a scan from 40001 to 40020, either of
    // those two ports may be chosen.
    int scanFrom, scanTo;
    std::vector<std::string> taken;
    std::string status;
    bool autoSelected;
    // The host part of the expected address. A scan keeps the configured host, and a configured
    // address without one is reported as "[::]:" with the port.
    std::string effectivePrefix;  // when listening
  };
  // Cases that need a conflict hold the configured port itself, so the first bind must fail; the
  // mode then decides whether a scan follows. In the third case the range is just two ports, both
  // held, so the scan runs out. The last case uses base + 30, outside the ranges the others scan.
  for (const Case& c : {
           Case{"auto rebinds in the range",
                configured,
                "auto",
                base + 1,
                base + 20,
                {configured},
                "auto_rebound",
                true,
                "127.0.0.1:"},
           Case{"auto without host scans every address",
                fmt::format(":{}", base),
                "auto",
                base + 1,
                base + 20,
                {fmt::format(":{}", base)},
                "auto_rebound",
                true,
                "[::]:"},
           Case{"auto with the range taken",
                configured,
                "auto",
                base + 1,
                base + 2,
                {configured, fmt::format("127.0.0.1:{}", base + 1),
                 fmt::format("127.0.0.1:{}", base + 2)},
                "listen_failed",
                false,
                ""},
           Case{"manual does not scan",
                configured,
                "manual",
                base + 1,
                base + 20,
                {configured},
                "listen_failed",
                false,
                ""},
           Case{"an unknown mode acts as manual",
                configured,
                "sideways",
                base + 1,
                base + 20,
                {configured},
                "listen_failed",
                false,
                ""},
           Case{"free port in manual mode",
                fmt::format("127.0.0.1:{}", base + 30),
                "",
                base + 1,
                base + 20,
                {},
                "listening",
                false,
                "127.0.0.1:"},
       }) {
    SCOPED_TRACE(c.name);
    // Must come before start() so the ports are already taken, and must stay alive through the
    // case; leaving the loop body frees them for the next case.
    auto held = hold(c.taken);
    config::Config cfg = listenerConfig(c.addr, c.mode);
    cfg.MeshListenAutoPortStart = c.scanFrom;
    cfg.MeshListenAutoPortEnd = c.scanTo;
    testutil::StderrCapture log;
    auto started = start(cfg, newDynamicHTTPHandler(answer("up")));
    const meshListenerReport& r = started.Report;
    // Only the case that expects a free port may be skipped, and only for a port conflict. Any
    // other failure goes on to the expectations below.
    if (c.status == "listening" && r.Status == "listen_failed" && r.PortConflict) {
      started.Stop();
      continue;  // another program holds that port
    }
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.AutoPortSelected, c.autoSelected);
    // An unknown mode is reported as written, "sideways", although it behaves like manual; an
    // empty mode is reported as "manual".
    EXPECT_EQ(r.ListenPortMode, c.mode.empty() ? "manual" : c.mode);
    EXPECT_EQ(r.ConfiguredListenAddr, c.addr);
    if (c.status == "listen_failed") {
      EXPECT_EQ(r.FailureReason, "bind_failed");
      // The error names the configured address, not one tried during the scan, even in the case
      // where auto mode found its whole range taken.
      EXPECT_EQ(r.FailureError, fmt::format("listen tcp {}: bind: address already in use", c.addr));
      EXPECT_TRUE(r.PortConflict);
      EXPECT_EQ(r.EffectiveListenAddr, "");
      EXPECT_EQ(r.InboundReachability, "unavailable");
      EXPECT_THAT(log.lines(),
                  ElementsAre(fmt::format(
                      "synthetic mesh endpoint unavailable: listen_addr={} mode={} node_id=node-a "
                      "cluster_id=cluster-1 err={}",
                      c.addr, r.ListenPortMode, r.FailureError)));
    } else {
      EXPECT_THAT(r.EffectiveListenAddr, ::testing::StartsWith(c.effectivePrefix));
      int port = portOf(r.EffectiveListenAddr);
      if (c.autoSelected) {
        EXPECT_GE(port, c.scanFrom);
        EXPECT_LE(port, c.scanTo);
      }
      EXPECT_EQ(get(port).body, "up");
      EXPECT_EQ(r.FailureReason, "");
      EXPECT_FALSE(r.PortConflict);
      EXPECT_THAT(log.linesStartingWith("synthetic mesh endpoint starting:"),
                  ElementsAre(fmt::format(
                      "synthetic mesh endpoint starting: listen_addr={} effective_listen_addr={} "
                      "mode={} node_id=node-a cluster_id=cluster-1 peers=2 routes=3 "
                      "production_forwarding_gate_enabled=true "
                      "production_forwarding_runtime_enabled=false",
                      c.addr, r.EffectiveListenAddr, r.ListenPortMode)));
    }
    started.Stop();
  }
}

TEST(StartSyntheticMeshHTTPServer, ReportOfAListeningNodeFollowsItsConnectivityMode) {
  struct Case {
    std::string mode, reachability;
    bool oneWay;
  };
  // The mode changes what is reported, not whether the node listens: each case expects the status
  // "listening". Only outbound_only counts as one-way, and matching is exact, so " direct" with
  // its leading blank gives "unknown".
  for (const Case& c :
       {Case{"direct", "public", false}, Case{"private_lan", "private", false},
        Case{"outbound_only", "outbound_only", true}, Case{"relay_required", "relay", false},
        Case{"", "unknown", false}, Case{" direct", "unknown", false}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(reachabilityFromConnectivityMode(c.mode), c.reachability);
    config::Config cfg = listenerConfig("127.0.0.1:0");
    cfg.MeshConnectivityMode = c.mode;
    auto started = start(cfg, newDynamicHTTPHandler(nullptr));
    EXPECT_EQ(started.Report.Status, "listening");
    EXPECT_EQ(started.Report.InboundReachability, c.reachability);
    EXPECT_EQ(started.Report.OneWayConnectivity, c.oneWay);
    started.Stop();
  }
}

// The listening socket this process holds on `port`, or -1.
int listeningSocketOn(int port) {
  // Tries descriptor numbers in turn, starting after the three standard streams. Unused numbers
  // and files that aren't sockets make getsockopt fail, and connected sockets report no listening
  // state, so both are passed over.
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage a{};
    socklen_t alen = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) continue;
    // Only IPv4 sockets match; a listener on [::] would not be found. The port is stored in
    // network byte order and must be converted before comparing.
    if (a.ss_family == AF_INET &&
        ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) == static_cast<uint16_t>(port)) {
      return fd;
    }
  }
  return -1;
}

TEST(StartSyntheticMeshHTTPServer, ServingThatEndsOnItsOwnIsLoggedAndReportedStopped) {
  testutil::StderrCapture log;
  auto started = start(listenerConfig("127.0.0.1:0"), newDynamicHTTPHandler(answer("up")));
  ASSERT_EQ(started.Report.Status, "listening");
  ASSERT_TRUE(started.Serving);
  const int port = portOf(started.Report.EffectiveListenAddr);
  ASSERT_EQ(get(port).body, "up");
  // While the server runs, the current report equals the one from the start, field for field.
  EXPECT_EQ(currentMeshListenerReport(started.Report, started.Serving.get()), started.Report);

  // The listening socket breaks under the server.
  const int fd = listeningSocketOn(port);
  ASSERT_GE(fd, 0);
  // Shutting the socket down, unlike closing it, leaves the descriptor with the server, so its
  // number can't be reused by another file. On Linux a pending accept then fails with EINVAL, the
  // "Invalid argument" expected below.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  const auto end = Clock::now() + 10s;
  while (!started.Serving->endError() && Clock::now() < end) std::this_thread::sleep_for(5ms);
  // The log is read right after this, so the check relies on the line being written before
  // endError() becomes visible.
  ASSERT_TRUE(started.Serving->endError());
  EXPECT_THAT(
      log.linesStartingWith("synthetic mesh endpoint stopped unexpectedly:"),
      ElementsAre("synthetic mesh endpoint stopped unexpectedly: accept: Invalid argument"));
  const meshListenerReport now = currentMeshListenerReport(started.Report, started.Serving.get());
  EXPECT_EQ(now.Status, "listen_failed");
  EXPECT_EQ(now.FailureReason, "serve_stopped");
  EXPECT_EQ(now.FailureError, "accept: Invalid argument");
  EXPECT_EQ(now.InboundReachability, "unavailable");
  // The address stays in the report after the failure; only the status, the failure fields and the
  // reachability tell that nobody answers there any more.
  EXPECT_EQ(now.EffectiveListenAddr, started.Report.EffectiveListenAddr);
  started.Stop();

  // A shutdown is no unexpected end.
  auto other = start(listenerConfig("127.0.0.1:0"), newDynamicHTTPHandler(answer("up")));
  ASSERT_EQ(other.Report.Status, "listening");
  // Keeps the serving state alive past the reset of "other", so its end can still be examined once
  // everything has been joined.
  auto serving = other.Serving;
  other.Stop();
  other = {};  // the last stop operation closes the listener and joins its tasks
  EXPECT_FALSE(serving->endError());
  // The capture spans both servers, so the one line is the first server's and the clean stop added
  // none.
  EXPECT_EQ(log.linesStartingWith("synthetic mesh endpoint stopped unexpectedly:").size(), 1u);
  // Without a serving state the report is returned unchanged, even though this server has ended.
  EXPECT_EQ(currentMeshListenerReport(started.Report, nullptr), started.Report);
}

TEST(MeshListenerReport, JSONKeysInOrderWithTheirOmissions) {
  meshListenerReport r;
  r.ListenPortMode = "manual";
  // 500 ns after the second prints as ".0000005": the fraction drops its trailing zeros.
  r.ObservedAt = Time::from_unix(1700000000, 500);
  EXPECT_EQ(
      json::marshal(r).value(),
      R"({"schema_version":"c17z21.mesh_listener_report.v1","listen_port_mode":"manual","status":"disabled",)"
      R"("inbound_reachability":"unavailable","control_plane_reachable":true,"one_way_connectivity":true,)"
      R"("observed_at":"2023-11-14T22:13:20.0000005Z"})");
  // Empty texts and false flags for conflict and auto selection were left out above. Once set,
  // they appear at their fixed places between the other keys, not at the end.
  r.ConfiguredListenAddr = "127.0.0.1:1";
  r.EffectiveListenAddr = "127.0.0.1:2";
  r.FailureReason = "bind_failed";
  r.FailureError = "x";
  r.PortConflict = true;
  r.AutoPortSelected = true;
  EXPECT_EQ(
      json::marshal(r).value(),
      R"({"schema_version":"c17z21.mesh_listener_report.v1","configured_listen_addr":"127.0.0.1:1",)"
      R"("effective_listen_addr":"127.0.0.1:2","listen_port_mode":"manual","status":"disabled",)"
      R"("inbound_reachability":"unavailable","control_plane_reachable":true,"one_way_connectivity":true,)"
      R"("failure_reason":"bind_failed","failure_error":"x","port_conflict":true,"auto_port_selected":true,)"
      R"("observed_at":"2023-11-14T22:13:20.0000005Z"})");
}

TEST(MeshListenerConfigKey, ThirteenNormalisedTextsJoined) {
  config::Config cfg = listenerConfig(" 127.0.0.1:19131 ", "manual");
  EXPECT_EQ(meshListenerConfigKey(cfg),
            "127.0.0.1:19131|manual|19131|19231||||||false|false|false|");
  // Thirteen values need twelve separators. Empty values keep theirs, as in the run of six bars
  // after 19231, so a value can't slide into its neighbour's place and make two different
  // configurations look equal.
  const std::string key = meshListenerConfigKey(cfg);
  EXPECT_EQ(std::count(key.begin(), key.end(), '|'), 12);
  cfg.MeshListenPortMode = " AUTO ";
  cfg.MeshAdvertiseEndpoint = " quic://10.0.0.1:19443// ";
  cfg.MeshAdvertiseTransport = " quic ";
  cfg.MeshConnectivityMode = "direct ";
  cfg.MeshNATType = " none";
  cfg.MeshRegion = " eu ";
  cfg.MeshProductionForwardingEnabled = true;
  cfg.VPNFabricSessionTransportEnabled = true;
  cfg.MeshQUICFabricEnabled = true;
  cfg.MeshQUICFabricListenAddr = " :19443 ";
  // Blanks around the texts are gone, " AUTO " became "auto", and the endpoint lost both trailing
  // slashes, so such spelling differences do not change the key.
  EXPECT_EQ(meshListenerConfigKey(cfg),
            "127.0.0.1:19131|auto|19131|19231|quic://"
            "10.0.0.1:19443|quic|direct|none|eu|true|true|true|:19443");
}

TEST(MeshListenerRuntimeConfig, ControlPlaneRecordOverlays) {
  config::Config base = listenerConfig("127.0.0.1:19131", "manual");
  EXPECT_EQ(meshListenerRuntimeConfig(base, std::nullopt), base);

  using Rec = client::MeshListenerConfig;
  struct Case {
    std::string name;
    Rec rec;
    // Names only the fields expected to change. The comparison is against the whole config, so an
    // overlay that touches any other compared field fails the case.
    std::function<void(config::Config&)> want;  // applied to the base
  };
  // An unset field keeps the base value, but a listen address of blanks is a value and empties it.
  // An end port of 0 keeps the base's 19231 while the start port 20000 replaces 19131. The desired
  // state outweighs the mode: "paused" with "auto" gives "disabled".
  std::vector<Case> cases = {
      {"empty record keeps everything", Rec{}, [](config::Config&) {}},
      {"texts trimmed, mode lower-cased and not checked",
       Rec{.ListenAddr = " 0.0.0.0:7000 ",
           .ListenPortMode = " Sideways ",
           .AdvertiseEndpoint = " quic://a:1/// ",
           .ConnectivityMode = " direct ",
           .NATType = " full_cone ",
           .Region = " eu "},
       [](config::Config& c) {
         c.MeshListenAddr = "0.0.0.0:7000";
         // An unknown mode passes through lower-cased instead of being rejected here; the listener
         // start treats it as manual.
         c.MeshListenPortMode = "sideways";
         c.MeshAdvertiseEndpoint = "quic://a:1";
         c.MeshConnectivityMode = "direct";
         c.MeshNATType = "full_cone";
         c.MeshRegion = "eu";
       }},
      {"blank listen address empties it", Rec{.ListenAddr = "   "},
       [](config::Config& c) { c.MeshListenAddr = ""; }},
      {"desired state other than enabled disables",
       Rec{.DesiredState = "paused", .ListenPortMode = "auto"},
       [](config::Config& c) { c.MeshListenPortMode = "disabled"; }},
      {"desired state enabled keeps the mode",
       Rec{.DesiredState = "enabled", .ListenPortMode = "auto"},
       [](config::Config& c) { c.MeshListenPortMode = "auto"; }},
      {"positive ports replace", Rec{.AutoPortStart = 20000, .AutoPortEnd = 0},
       [](config::Config& c) { c.MeshListenAutoPortStart = 20000; }},
      {"advertise transport quic switches QUIC on at the HTTP address",
       Rec{.AdvertiseTransport = " quic "},
       [](config::Config& c) {
         c.MeshAdvertiseTransport = "quic";
         c.MeshFabricSessionEnabled = true;
         c.MeshQUICFabricEnabled = true;
         // The base has no QUIC address, so the HTTP listen address is used. Both can share the
         // number 19131 because QUIC runs over UDP and HTTP here over TCP.
         c.MeshQUICFabricListenAddr = "127.0.0.1:19131";
       }},
      {"non-QUIC transport switches nothing", Rec{.AdvertiseTransport = "carrier-pigeon"},
       [](config::Config& c) { c.MeshAdvertiseTransport = "carrier-pigeon"; }},
      {"production forwarding from the record", Rec{.ProductionForwarding = true},
       [](config::Config& c) { c.MeshProductionForwardingEnabled = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config want = base;
    c.want(want);
    EXPECT_EQ(meshListenerRuntimeConfig(base, c.rec), want);
  }

  // A QUIC transport of the settings themselves also switches QUIC on, and a
  // configured QUIC address stays.
  config::Config quicBase = base;
  quicBase.MeshAdvertiseTransport = "direct_quic";
  quicBase.MeshQUICFabricListenAddr = ":19443";
  // The record sets only a region, so QUIC is switched on by the transport already in the
  // settings; "direct_quic" counts as a QUIC transport as well as "quic".
  config::Config got = meshListenerRuntimeConfig(quicBase, Rec{.Region = "us"});
  EXPECT_TRUE(got.MeshQUICFabricEnabled);
  EXPECT_TRUE(got.MeshFabricSessionEnabled);
  EXPECT_EQ(got.MeshQUICFabricListenAddr, ":19443");
  EXPECT_EQ(got.MeshRegion, "us");
  // Forwarding on in the settings stays on.
  quicBase.MeshProductionForwardingEnabled = true;
  EXPECT_TRUE(meshListenerRuntimeConfig(quicBase, Rec{}).MeshProductionForwardingEnabled);
}

// The trusted fronts setting is a comma-separated list; blanks and empty
// entries go.
TEST(MeshListenerServerOptions, TrustedFrontsFromTheSetting) {
  struct Case {
    std::string setting;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"10.0.0.0/8", {"10.0.0.0/8"}},
      {" 10.0.0.0/8, ,fd00::/8 ,", {"10.0.0.0/8", "fd00::/8"}},
  };
  // In the third case the commas yield four pieces, one of them a blank and the last one empty;
  // two trimmed networks remain, in their written order.
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.MeshListenTrustedFronts = c.setting;
    EXPECT_EQ(meshListenerServerOptions(cfg).trusted_fronts, c.want) << c.setting;
  }
  // Without a config the options carry the default limits. The tests below start from these and
  // shrink single values to reach a bound quickly.
  const auto options = meshListenerServerOptions();
  EXPECT_EQ(options.max_connections, meshListenerMaxConnections);
  EXPECT_EQ(options.protected_heads_per_address, meshListenerProtectedHeadsPerAddress);
  EXPECT_EQ(options.slow_body_window, std::chrono::seconds(15));
}

TEST(StartSyntheticMeshHTTPServer, PartialHeaderIsClosedAfterFiveSeconds) {
  auto started = start(listenerConfig("127.0.0.1:0"), newDynamicHTTPHandler(answer("up")));
  RawConn c(portOf(started.Report.EffectiveListenAddr));
  ASSERT_TRUE(c.connected());
  // Taken after connecting, so a time-out that the server counts from an earlier moment may seem
  // short here; the 4.5 s bound leaves half a second for that.
  auto t0 = Clock::now();
  // The blank line that ends the head is missing, so the server can't start a handler and has to
  // wait for more.
  c.send("GET / HTTP/1.1\r\nHost: node\r\n");
  std::string got = c.readAll();  // ends when the server closes
  EXPECT_GE(Clock::now() - t0, 4500ms);
  EXPECT_THAT(got, ::testing::Not(HasSubstr("200 OK")));
  started.Stop();
}

TEST(StartSyntheticMeshHTTPServer, StopFinishesRequestsWithinTheGraceAndFreesThePort) {
  // A promise can be fulfilled only once, so this handler may serve a single request; a second
  // would throw from set_value().
  auto entered = std::make_shared<std::promise<void>>();
  auto slow = http::handler_func([entered](http::ResponseWriter& w, http::Request&) {
    entered->set_value();
    std::this_thread::sleep_for(1s);
    (void)w.write("finished");
  });
  auto started = start(listenerConfig("127.0.0.1:0"), newDynamicHTTPHandler(slow));
  const std::string addr = started.Report.EffectiveListenAddr;
  auto reply = std::async(std::launch::async, [&] { return get(portOf(addr)); });
  // Stop must meet a request that is already running. Called earlier, it could close the listener
  // before the request was accepted.
  ASSERT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);
  started.Stop();
  EXPECT_EQ(reply.get().body, "finished");
  // Binding the same address at once, with no retry, shows that the port is free by the time Stop
  // returns.
  auto again = http::Listener::listen(addr);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST(StartSyntheticMeshHTTPServer, StopReturnsAfterTheGraceWithAHungRequest) {
  // Declared before the server and so destroyed after it, because the handler points into the
  // gate.
  Gate gate;
  auto started = start(listenerConfig("127.0.0.1:0"), newDynamicHTTPHandler(gate.handler("late")));
  const std::string addr = started.Report.EffectiveListenAddr;
  auto reply = std::async(std::launch::async, [&] { return get(portOf(addr)); });
  gate.waitEntered(1);
  auto t0 = Clock::now();
  started.Stop();
  EXPECT_GE(Clock::now() - t0, 4500ms);
  // The ended context may let the handler reach its write, but by then the client must no longer
  // receive the text.
  EXPECT_NE(reply.get().body, "late");
  auto again = http::Listener::listen(addr);
  EXPECT_TRUE(again.has_value()) << again.error().message();
  gate.open();
}

TEST(StartSyntheticMeshHTTPServer, EndOfTheProcessContextShutsTheListenerDown) {
  auto [ctx, cancel] = with_cancel(Context::background());
  auto started = start(listenerConfig("127.0.0.1:0"), newDynamicHTTPHandler(answer("up")), ctx);
  const std::string addr = started.Report.EffectiveListenAddr;
  EXPECT_EQ(get(portOf(addr)).body, "up");
  // No Stop is called here. The shutdown runs on another thread at its own pace, which is why the
  // loop below retries the bind every 20 ms for up to 10 s.
  cancel();
  // Starts as a failure so that error() has a message to print if the loop ends without a
  // successful bind.
  Result<http::Listener> again = fail(Error("not tried"));
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if ((again = http::Listener::listen(addr))) break;
  EXPECT_TRUE(again.has_value()) << again.error().message();
  started.Stop();  // after the watcher's shutdown: returns at once
}

// The 64 KiB header field that once ended the process: answered 431 on the
// real listener, which goes on serving.
TEST(StartSyntheticMeshHTTPServer, OversizedHeaderFieldIsAnswered431AndTheNodeServesOn) {
  auto started = start(listenerConfig("127.0.0.1:0"), newDynamicHTTPHandler(answer("up")));
  const int port = portOf(started.Report.EffectiveListenAddr);
  // The limit is inclusive and measured on the value alone: exactly kMaxHeaderFieldBytes
  // characters get 200, one more gets 431.
  for (size_t n : {http::kMaxHeaderFieldBytes, http::kMaxHeaderFieldBytes + 1, size_t{65535}}) {
    SCOPED_TRACE(n);
    RawConn c(port);
    ASSERT_TRUE(c.connected());
    c.send("GET /mesh/v1/health HTTP/1.1\r\nHost: node\r\nConnection: close\r\nX-Pad: " +
           std::string(n, 'p') + "\r\n\r\n");
    Reply r = parse(c.readAll());
    EXPECT_EQ(r.status, n > http::kMaxHeaderFieldBytes ? 431 : 200);
  }
  EXPECT_EQ(get(port).body, "up");
  started.Stop();
}

// With the bound full of idle keep-alive connections, a new client is
// answered at once (not after the 120 s idle time-out); the idlest gives way.
TEST(StartSyntheticMeshHTTPServer, IdleKeepAliveConnectionsGiveWayAtTheBound) {
  auto options = meshListenerServerOptions();
  options.max_connections = 8;
  auto started =
      startSyntheticMeshHTTPServer(Context::background(), listenerConfig("127.0.0.1:0"), identity(),
                                   newDynamicHTTPHandler(answer("up")), 2, 3, true, false, options);
  const int port = portOf(started.Report.EffectiveListenAddr);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (size_t i = 0; i < options.max_connections; ++i) {
    auto c = std::make_unique<RawConn>(port);
    ASSERT_TRUE(c->connected());
    // No "Connection: close" here, so the connection stays open after its answer and keeps its
    // slot.
    c->send("GET / HTTP/1.1\r\nHost: node\r\n\r\n");
    char buf[512];
    // Waiting for the answer makes sure the server has taken this connection in before the next
    // one is opened, so all eight count toward the bound.
    ASSERT_GT(::recv(c->fd(), buf, sizeof buf, 0), 0);  // its answer; it stays open
    idle.push_back(std::move(c));
  }
  // The first of these needs an idle connection to give way; it closes its own afterwards, so the
  // following ones may find that slot free.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(port).body, "up");
  started.Stop();
}

// Clients that stopped reading their answers do not hold the bound: with it
// full of them a new client is answered once their writes have stalled a few
// seconds, well before the write time-out would end them.
TEST(StartSyntheticMeshHTTPServer, ClientsThatStopReadingGiveWayAtTheBound) {
  auto options = meshListenerServerOptions();
  EXPECT_EQ(options.write_timeout, meshListenerWriteTimeout);
  options.max_connections = 4;
  // The handler refers to this counter, so it is declared before the server and outlives it.
  std::atomic<int> streaming{0};
  auto stream = http::handler_func([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/big") return (void)w.write("up");
    streaming++;
    const std::string chunk(64 << 10, 'z');
    // 4096 chunks of 64 KiB are far more than the socket buffers take, so the write blocks once
    // the client stops reading. A failed write ends the loop.
    for (int i = 0; i < 4096 && w.write(chunk); ++i) {  // 256 MiB at most
    }
  });
  auto started =
      startSyntheticMeshHTTPServer(Context::background(), listenerConfig("127.0.0.1:0"), identity(),
                                   newDynamicHTTPHandler(stream), 2, 3, true, false, options);
  const int port = portOf(started.Report.EffectiveListenAddr);
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (size_t i = 0; i < options.max_connections; ++i) {
    stalled.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(stalled.back()->connected());
    stalled.back()->send("GET /big HTTP/1.1\r\nHost: node\r\n\r\n");
  }
  // Waits up to 10 s until all four requests are inside the handler; before that the bound might
  // not yet be full of streaming connections.
  for (int i = 0; i < 1000 && streaming.load() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(streaming.load(), 4);
  // From another address (one of the first's own would be refused at the
  // bound while none of its connections has stalled long enough).
  const std::string addr = started.Report.EffectiveListenAddr;
  auto fresh = std::async(std::launch::async, [&] {
    return parse(http::testing::raw_exchange_from(
        addr, "127.0.0.2", "GET / HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n",
        std::chrono::milliseconds(meshListenerWriteTimeout)));
  });
  // Half the write time-out separates the two explanations: an answer by then can't be due to a
  // stalled client simply running into that time-out.
  ASSERT_EQ(fresh.wait_for(meshListenerWriteTimeout / 2), std::future_status::ready);
  EXPECT_EQ(fresh.get().body, "up");
  // Closing these sockets makes the blocked writes fail, so the handlers can end and Stop need not
  // wait out its grace for them.
  stalled.clear();
  started.Stop();
}

// A body that stops arriving ends its request with 408 and frees the slot.
TEST(StartSyntheticMeshHTTPServer, StalledBodyIsAnswered408) {
  auto options = meshListenerServerOptions();
  // With a single slot, the request after the 408 succeeds only if the stalled one has really
  // given its slot back.
  options.max_connections = 1;
  options.body_read_timeout = 300ms;
  auto echo = http::handler_func([](http::ResponseWriter& w, http::Request& r) {
    auto body = r.read_body(1 << 20);
    (void)w.write(body ? *body : body.error().message());
  });
  auto started =
      startSyntheticMeshHTTPServer(Context::background(), listenerConfig("127.0.0.1:0"), identity(),
                                   newDynamicHTTPHandler(echo), 2, 3, true, false, options);
  const int port = portOf(started.Report.EffectiveListenAddr);
  RawConn c(port);
  ASSERT_TRUE(c.connected());
  // Announces 1000000000 bytes and sends one, so the body never completes. The handler sets no
  // status itself; the 408 must come from the server.
  c.send("POST /api/v1/x HTTP/1.1\r\nHost: node\r\nContent-Length: 1000000000\r\n\r\nx");
  EXPECT_EQ(parse(c.readAll()).status, 408);
  EXPECT_EQ(get(port).status, 200);
  started.Stop();
}

// Thousands of connections from one address whose bodies trickle, each within
// the body time-outs, fill the bound, and the address's further connections
// are refused; a client from another address is still answered, within the
// slow-body window or the request deadline shrunk at the bound (15 s), not
// the 60 s it is with room. (The bound is made small.)
TEST(StartSyntheticMeshHTTPServer, TricklingBodiesFromOneAddressLeaveRoomForAnother) {
  constexpr size_t kTricklers = 4200;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // One descriptor per client plus 512 for the server's side and the rest of the process: 4712 in
  // all. A process can't normally raise its hard limit, so the test is skipped if that is lower.
  if (lim.rlim_max < kTricklers + 512)
    GTEST_SKIP() << "needs " << kTricklers + 512 << " descriptors";
  // Raises the soft limit but never lowers it. The change stays in force for the tests that run
  // later in this process.
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, kTricklers + 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto options = meshListenerServerOptions();
  options.max_connections = 64;
  auto echo = http::handler_func([](http::ResponseWriter& w, http::Request& r) {
    auto body = r.read_body(1 << 20);
    (void)w.write(body ? "read" : body.error().message());
  });
  auto started =
      startSyntheticMeshHTTPServer(Context::background(), listenerConfig("127.0.0.1:0"), identity(),
                                   newDynamicHTTPHandler(echo), 2, 3, true, false, options);
  const std::string addr = started.Report.EffectiveListenAddr;
  std::vector<int> tricklers;
  tricklers.reserve(kTricklers);
  for (size_t i = 0; i < kTricklers; ++i) {
    const int fd = http::testing::raw_connect(addr);
    ASSERT_GE(fd, 0) << "connection " << i;
    tricklers.push_back(fd);
    // One byte of 100000 is sent with the head. At a byte every 2 s the body would take over two
    // days, so these requests can't finish by themselves during the test.
    const std::string_view head =
        "POST /api/v1/up HTTP/1.1\r\nHost: node\r\nContent-Length: 100000\r\n\r\nx";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // A byte every 2 s each, well inside the 10 s without progress.
  std::atomic<bool> stop{false};
  // Until the join below, checks must be EXPECT and not ASSERT: an early return would destroy a
  // joinable thread, which ends the process.
  std::thread trickle([&] {
    while (!stop) {
      // Results are ignored on purpose: many of these connections were refused and closed by the
      // server, and a full buffer must not hold up the round.
      for (int fd : tricklers) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The 2 s pause is cut into 20 steps of 100 ms, so the thread notices the stop flag quickly.
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  const std::string other = http::testing::raw_exchange_from(
      addr, "127.0.0.2", "GET / HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n",
      std::chrono::milliseconds(45s));
  EXPECT_EQ(parse(other).status, 200) << other;
  // The text "read" comes from the handler, so the other client was really served and not just
  // given a status by the server.
  EXPECT_EQ(parse(other).body, "read");
  stop = true;
  // The thread must be finished before the descriptors are closed; otherwise it could write to a
  // number already reused for another file.
  trickle.join();
  for (int fd : tricklers) ::close(fd);
  started.Stop();
}

}  // namespace
}  // namespace qim::node_agent

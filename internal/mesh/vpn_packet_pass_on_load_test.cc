// Many idle VPN packet WebSockets whose writers poll the control plane: the
// node's own calls still find the control plane with room. The control
// plane here is a real HTTP server with a fixed number of workers, as a
// real one has; a call that finds them all busy waits for one. And clients
// that never read their passed-on downloads: other clients' downloads still
// pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/client/client.h"
#include "internal/mesh/http_surface_test_util.h"
#include "internal/mesh/vpn_packet_websocket_test_util.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using namespace qim::mesh::testing;
namespace http = platform::http;

// Raises this process's open-file limit to at least `n`; false when its
// hard limit is lower.
bool raiseOpenFileLimit(rlim_t n) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < n) return false;
  lim.rlim_cur = std::max(lim.rlim_cur, n);
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Heartbeats and packet polls, each served by one of `workers` workers.
class BusyControlPlane {
 public:
  explicit BusyControlPlane(std::size_t workers)
      : workers_(workers),
        loop_(http::handler_func(
            [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); })) {}

  std::string baseURL() const { return loop_.url("/api/v1"); }

  std::size_t heartbeats() const {
    std::lock_guard lk(mu_);
    return heartbeats_;
  }
  // Heartbeats that arrived while every worker was busy.
  std::size_t heartbeatsQueued() const {
    std::lock_guard lk(mu_);
    return heartbeatsQueued_;
  }
  std::size_t pollingConnections() const {
    std::lock_guard lk(mu_);
    return polled_.size();
  }
  std::size_t polls() const {
    std::lock_guard lk(mu_);
    return polls_;
  }
  std::size_t mostBusy() const {
    std::lock_guard lk(mu_);
    return mostBusy_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    const bool heartbeat = r.path.ends_with("/heartbeats");
    {
      std::unique_lock lk(mu_);
      if (heartbeat) {
        ++heartbeats_;
        if (busy_ >= workers_) ++heartbeatsQueued_;
      } else {
        ++polls_;
        polled_.insert(r.path);
      }
      r.context().wait(freed_, lk, [&] { return busy_ < workers_; });
      ++busy_;
      mostBusy_ = std::max(mostBusy_, busy_);
    }
    if (heartbeat) {
      (void)r.read_body(1 << 20);
      w.header().set("Content-Type", "application/json");
      w.write_header(200);
      (void)w.write(R"({"heartbeat":{"cluster_id":"c1","node_id":"n1"},"testing_flags":{}})");
    } else {
      // A loaded control plane: an empty poll holds its worker longer than
      // the 50 ms it asked for.
      r.context().sleep_for(500ms);
      w.write_header(204);
    }
    {
      std::lock_guard lk(mu_);
      --busy_;
    }
    freed_.notify_one();
  }

  const std::size_t workers_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;
  std::size_t busy_ = 0, mostBusy_ = 0;
  std::size_t heartbeats_ = 0, heartbeatsQueued_ = 0, polls_ = 0;
  std::set<std::string> polled_;
  Loopback loop_;
};

TEST(VPNPassOnLoadTest, HeartbeatsFindRoomWhileTwoHundredWebSocketsPoll) {
  constexpr std::size_t kConns = 200;
  // More workers than pass-on calls may be in progress, fewer than the
  // connections polling.
  constexpr std::size_t kWorkers = 80;
  static_assert(maxConcurrentVPNPassOnCalls < kWorkers && kWorkers < kConns);
  if (!raiseOpenFileLimit(6 * kConns))
    GTEST_SKIP() << "needs " << 6 * kConns << " file descriptors";

  BusyControlPlane cp(kWorkers);
  auto ingress = std::make_shared<RecordingIngress>();
  ingress->keep_receives(false);
  ingress->set_max_wait(60s);  // each poll waits its own 50 ms
  Loopback node(surfaceHandler(
      Server{.Local = {.ClusterID = "c1", .NodeID = "n1"},
             .VPNPacketIngress = ingress,
             .BackendProxyBaseURL = cp.baseURL(),
             .VPNPacketDownloadBacklog = std::make_shared<VPNPacketDownloadBacklog>()}));

  std::vector<std::unique_ptr<WsClient>> clients;
  for (std::size_t i = 0; i < kConns; ++i) {
    clients.push_back(std::make_unique<WsClient>(
        node.addr(),
        "/api/v1/clusters/c1/vpn-connections/v" + std::to_string(i) + "/tunnel/client/packets/ws"));
    ASSERT_TRUE(clients.back()->ok()) << "connection " << i;
  }
  // Every writer's poll reaches the control plane in its turn; a slow
  // machine only makes the turns longer.
  for (int i = 0; i < 6000 && cp.pollingConnections() < kConns; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(cp.pollingConnections(), kConns);

  // The node's own calls, on its own client, while every writer polls.
  client::Client api(cp.baseURL());
  constexpr int kHeartbeats = 20;
  const std::size_t pollsBefore = cp.polls();
  const auto from = std::chrono::steady_clock::now();
  for (int i = 0; i < kHeartbeats; ++i) {
    client::HeartbeatResponse out;
    auto st = api.Heartbeat(Context::background(), "c1", "n1", {}, out);
    EXPECT_TRUE(st) << st.error().message();
    std::this_thread::sleep_for(100ms);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  std::printf("control-plane polls per second: %.0f; most workers busy: %zu of %zu\n",
              static_cast<double>(cp.polls() - pollsBefore) / seconds, cp.mostBusy(), kWorkers);
  EXPECT_EQ(cp.heartbeats(), static_cast<std::size_t>(kHeartbeats));
  EXPECT_EQ(cp.heartbeatsQueued(), 0u) << "heartbeats waited behind the writers' polls";
  EXPECT_LT(cp.mostBusy(), kWorkers);

  // Every writer keeps polling past the bound: its turn comes round.
  const std::size_t pollsAtEnd = cp.polls();
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(cp.polls(), pollsAtEnd);
  clients.clear();
}

// A control plane that answers every client download with `bytes` of batch
// body at once.
class BulkControlPlane {
 public:
  explicit BulkControlPlane(std::size_t bytes)
      : body_(bytes, 'p'),
        loop_(http::handler_func([this](http::ResponseWriter& w, http::Request&) {
          calls_.fetch_add(1);
          w.header().set("Content-Type", std::string(VPNPacketBatchMediaType));
          w.write_header(200);
          (void)w.write(body_);
        })) {}
  std::string baseURL() const { return loop_.url("/api/v1"); }
  std::size_t calls() const { return calls_.load(); }

 private:
  const std::string body_;
  std::atomic<std::size_t> calls_{0};
  Loopback loop_;
};

// A client that sends one request and never reads, with a receive buffer
// as small as the kernel allows.
class NeverReadingClient {
 public:
  NeverReadingClient(const std::string& addr, std::string_view request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
  }
  ~NeverReadingClient() { ::close(fd_); }
  NeverReadingClient(const NeverReadingClient&) = delete;
  NeverReadingClient& operator=(const NeverReadingClient&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// As many clients as there are pass-on places ask for downloads the control
// plane answers with the largest body, and never read them: another
// client's download is still passed on and answered in full, since a place
// is given back once the control plane has answered, not once the client
// has read.
TEST(VPNPassOnLoadTest, ClientsThatNeverReadHoldNoPassOnPlace) {
  constexpr std::size_t kStuck = maxConcurrentVPNPassOnCalls;
  if (!raiseOpenFileLimit(8 * kStuck))
    GTEST_SKIP() << "needs " << 8 * kStuck << " file descriptors";

  BulkControlPlane cp(maxVPNIngressBodyBytes);
  auto ingress = std::make_shared<RecordingIngress>();
  ingress->keep_receives(false);
  // The node's sockets keep a small send buffer (accepted sockets take the
  // listener's), so what a client does not read stays with the node's
  // writes rather than in loopback's megabytes of kernel buffers.
  auto listener = http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  int small = 4096;
  ASSERT_EQ(::setsockopt(listener->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string addr = listener->addr();
  http::Server node(surfaceHandler(Server{.Local = {.ClusterID = "c1", .NodeID = "n1"},
                                          .VPNPacketIngress = ingress,
                                          .BackendProxyBaseURL = cp.baseURL()}));
  ASSERT_TRUE(node.start(std::move(*listener)));

  const auto request = [&](std::size_t i) {
    return "GET /api/v1/clusters/c1/vpn-connections/v" + std::to_string(i) +
           "/tunnel/client/packets?batch=true&timeout_ms=1 HTTP/1.1\r\nHost: " + addr + "\r\n\r\n";
  };
  std::vector<std::unique_ptr<NeverReadingClient>> stuck;
  for (std::size_t i = 0; i < kStuck; ++i) {
    stuck.push_back(std::make_unique<NeverReadingClient>(addr, request(i)));
    ASSERT_TRUE(stuck.back()->ok()) << "client " << i;
  }
  for (int i = 0; i < 1000 && cp.calls() < kStuck; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(cp.calls(), kStuck);

  auto r = call("GET", "http://" + addr + "/api/v1/clusters/c1/vpn-connections/reader" +
                           "/tunnel/client/packets?batch=true&timeout_ms=1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.size(), maxVPNIngressBodyBytes);
  EXPECT_EQ(r.header("Content-Type").value_or(""), VPNPacketBatchMediaType);
  EXPECT_EQ(cp.calls(), kStuck + 1);
  stuck.clear();
  node.close();
}


// A raw client from `source` (a loopback address) that sends one request
// and then reads its answer's status line.
class RawRequest {
 public:
  RawRequest(const std::string& addr, const std::string& source, std::string_view request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
  }
  ~RawRequest() { ::close(fd_); }
  RawRequest(const RawRequest&) = delete;
  RawRequest& operator=(const RawRequest&) = delete;
  bool ok() const { return ok_; }
  // The answer's status code, or 0 when none came within `wait`.
  int status(std::chrono::milliseconds wait) {
    std::string head;
    char buf[512];
    const auto end = std::chrono::steady_clock::now() + wait;
    while (head.find("\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return 0;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(head.substr(9, 3));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A control plane whose answers to client downloads each take `hold` (a
// loaded one, or one that holds a long poll), but for paths that hold
// `quick`, counting those in progress.
class SlowControlPlane {
 public:
  explicit SlowControlPlane(std::chrono::milliseconds hold, std::string quick = "")
      : hold_(hold),
        quick_(std::move(quick)),
        loop_(http::handler_func([this](http::ResponseWriter& w, http::Request& r) {
          const std::size_t now = ++inProgress_;
          for (std::size_t seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
          }
          ++calls_;
          if (quick_.empty() || r.path.find(quick_) == std::string::npos) {
            r.context().sleep_for(hold_);
          }
          --inProgress_;
          w.write_header(204);
        })) {}
  std::string baseURL() const { return loop_.url("/api/v1"); }
  std::size_t calls() const { return calls_; }
  std::size_t inProgress() const { return inProgress_; }
  std::size_t most() const { return most_; }

 private:
  const std::chrono::milliseconds hold_;
  const std::string quick_;
  std::atomic<std::size_t> inProgress_{0}, most_{0}, calls_{0};
  Loopback loop_;
};

std::string downloadRequest(const std::string& addr, const std::string& vpn, int timeoutMs) {
  return "GET /api/v1/clusters/c1/vpn-connections/" + vpn +
         "/tunnel/client/packets?batch=true&timeout_ms=" + std::to_string(timeoutMs) +
         " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
}

// A healthy crowd of long polls from many addresses that end together all
// pass on to the control plane, in turns, ten times as many as there are
// places: none is refused (3,840 polls ending together every 25 s got 426
// refusals when a call waited for a place one second in no order).
TEST(VPNPassOnLoadTest, ABurstOfLongPollsEndingTogetherPassesOnInTurns) {
  constexpr std::size_t kPolls = 10 * maxConcurrentVPNPassOnCalls;
  if (!raiseOpenFileLimit(6 * kPolls))
    GTEST_SKIP() << "needs " << 6 * kPolls << " file descriptors";
  // Each answer takes the 50 ms the node asks the control plane to hold it.
  SlowControlPlane cp(vpnIngressPassOnDownloadWait);
  auto ingress = std::make_shared<RecordingIngress>();
  ingress->keep_receives(false);
  ingress->set_max_wait(60s);
  Loopback node(surfaceHandler(Server{.Local = {.ClusterID = "c1", .NodeID = "n1"},
                                      .VPNPacketIngress = ingress,
                                      .BackendProxyBaseURL = cp.baseURL()}));
  // The polls wait long enough for all of them to be in before the first ends.
  constexpr int kWaitMs = 3000;
  std::vector<std::unique_ptr<RawRequest>> polls;
  for (std::size_t i = 0; i < kPolls; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i % 200);
    polls.push_back(
        std::make_unique<RawRequest>(node.addr(), source, downloadRequest(node.addr(), "v" + std::to_string(i), kWaitMs)));
    ASSERT_TRUE(polls.back()->ok()) << "poll " << i;
  }
  std::map<int, std::size_t> statuses;
  for (auto& p : polls) ++statuses[p->status(60s)];
  EXPECT_EQ(statuses, (std::map<int, std::size_t>{{204, kPolls}}));
  EXPECT_EQ(cp.calls(), kPolls);
  EXPECT_LE(cp.most(), maxConcurrentVPNPassOnCalls);
}

// One address whose calls the control plane holds takes every place while
// no one else wants one; a client from another address still passes on,
// by taking a place from it once its turn's wait is over.
TEST(VPNPassOnLoadTest, OneAddressCannotHoldEveryPlaceAgainstOthers) {
  constexpr std::size_t kHogs = maxConcurrentVPNPassOnCalls + 8;
  if (!raiseOpenFileLimit(8 * kHogs)) GTEST_SKIP() << "needs " << 8 * kHogs << " file descriptors";
  SlowControlPlane cp(60s, "/vpn-connections/other/");
  auto ingress = std::make_shared<RecordingIngress>();
  ingress->keep_receives(false);
  Loopback node(surfaceHandler(Server{.Local = {.ClusterID = "c1", .NodeID = "n1"},
                                      .VPNPacketIngress = ingress,
                                      .BackendProxyBaseURL = cp.baseURL()}));
  std::vector<std::unique_ptr<RawRequest>> hogs;
  for (std::size_t i = 0; i < kHogs; ++i) {
    hogs.push_back(std::make_unique<RawRequest>(node.addr(), "127.0.2.1",
                                                downloadRequest(node.addr(), std::to_string(i), 1)));
    ASSERT_TRUE(hogs.back()->ok()) << "hog " << i;
  }
  for (int i = 0; i < 1000 && cp.inProgress() < maxConcurrentVPNPassOnCalls; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(cp.inProgress(), maxConcurrentVPNPassOnCalls);
  RawRequest other(node.addr(), "127.0.2.2", downloadRequest(node.addr(), "other", 1));
  ASSERT_TRUE(other.ok());
  // Past its wait it takes one of the hog's places and is answered.
  EXPECT_EQ(other.status(30s), 204);
  EXPECT_EQ(cp.calls(), maxConcurrentVPNPassOnCalls + 1);
  // The hog's calls past the places were refused for capacity, and so was
  // the call that gave its place up: never answered as a failed control
  // plane.
  std::map<int, std::size_t> hogStatuses;
  for (auto& h : hogs) ++hogStatuses[h->status(200ms)];
  EXPECT_EQ(hogStatuses[503], kHogs - maxConcurrentVPNPassOnCalls + 1);
  EXPECT_EQ(hogStatuses[0], maxConcurrentVPNPassOnCalls - 1) << "still held";
  hogs.clear();
}

}  // namespace
}  // namespace qim::mesh

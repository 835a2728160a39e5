// The mesh listener's connection bound with real clients on loopback: what
// healthy crowds behind one address can rely on, beside what a hostile crowd
// from many addresses can hold. 127.0.0.x addresses are distinct holders.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/node/listeners/mesh_listener.h"
#include "internal/platform/http/raw_client_test_util.h"
#include "internal/platform/sanitizer_test_util.h"

namespace qim::node_agent {
namespace {

namespace http = platform::http;
namespace ht = platform::http::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int status_of(const std::string& raw) {
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(raw.substr(9, 3));
}

bool raise_fd_limit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < want) return false;
  lim.rlim_cur = std::max(lim.rlim_cur, want);
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// "/poll": a long poll (waits on its give-way context until released, 204
// when it gave way); "/up": reads its body; anything else: "up".
class Node {
 public:
  explicit Node(size_t max_connections = meshListenerMaxConnections) {
    auto options = meshListenerServerOptions();
    options.max_connections = max_connections;
    auto h = http::handler_func([this](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/poll") {
        polling_++;
        const Context wait = r.give_way_context();
        {
          std::unique_lock lk(mu_);
          wait.wait(cv_, lk, [&] { return released_; });
        }
        polling_--;
        w.write_header(r.gave_way() ? 204 : 200);
        return;
      }
      if (r.path == "/up") {
        auto body = r.read_body(1 << 20);
        if (!body) return http::error(w, body.error().message(), 400);
        (void)w.write("read " + std::to_string(body->size()));
        return;
      }
      (void)w.write("up");
    });
    started_ = startSyntheticMeshHTTPServer(Context::background(), cfg(), {},
                                            newDynamicHTTPHandler(h), 0, 0, false, false, options);
    addr = started_.Report.EffectiveListenAddr;
  }
  ~Node() {
    release();
    started_.Stop();
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int polling() const { return polling_.load(); }

  std::string addr;

 private:
  static config::Config cfg() {
    config::Config c;
    c.MeshListenAddr = "127.0.0.1:0";
    c.MeshListenPortMode = "manual";
    return c;
  }
  meshHTTPListenerStart started_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
  std::atomic<int> polling_{0};
};

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait) {
  for (auto until = Clock::now() + wait; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (pred()) return true;
  return pred();
}

int send_all(int fd, std::string_view s) {
  return static_cast<int>(::send(fd, s.data(), s.size(), MSG_NOSIGNAL));
}

// Hundreds of long polls from one address, below the bound: none is
// refused, and a plain request from that address is served beside them.
TEST(MeshListenerBounds, ManyLongPollsFromOneAddressAreAllServed) {
  for (int n : {300, 400}) {
    SCOPED_TRACE(n);
    if (!raise_fd_limit(static_cast<rlim_t>(2 * n + 256))) GTEST_SKIP() << "descriptors";
    Node node;
    std::vector<int> polls;
    for (int i = 0; i < n; ++i) {
      const int fd = ht::raw_connect(node.addr);
      ASSERT_GE(fd, 0);
      send_all(fd, "GET /poll HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n");
      polls.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return node.polling() == n; }, sanitizer::sanitizerScaled(60s)))
        << node.polling();
    const std::string health = ht::raw_exchange(
        node.addr, "GET /health HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(health), 200) << health;
    node.release();
    std::map<int, int> statuses;
    for (int fd : polls) {
      ++statuses[status_of(ht::raw_read_all(fd, sanitizer::sanitizerScaled(20s)))];
      ::close(fd);
    }
    EXPECT_EQ(statuses, (std::map<int, int>{{200, n}}));
  }
}

// 130 users behind one address, each with the two connections a browser
// keeps, each making requests over both: every request is served.
TEST(MeshListenerBounds, PlainUsersBehindOneAddressAreServed) {
  constexpr int kUsers = 130;
  if (!raise_fd_limit(4 * kUsers + 256)) GTEST_SKIP() << "descriptors";
  Node node;
  std::vector<int> conns;
  for (int i = 0; i < 2 * kUsers; ++i) {
    const int fd = ht::raw_connect(node.addr);
    ASSERT_GE(fd, 0);
    conns.push_back(fd);
  }
  std::map<int, int> statuses;
  for (int round = 0; round < 3; ++round) {
    for (int fd : conns) send_all(fd, "GET /api HTTP/1.1\r\nHost: node\r\n\r\n");
    for (int fd : conns) {
      std::string got;
      for (auto until = Clock::now() + sanitizer::sanitizerScaled(20s);
           got.find("\r\n\r\nup") == std::string::npos && Clock::now() < until;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ++statuses[status_of(got)];
    }
  }
  for (int fd : conns) ::close(fd);
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 3 * 2 * kUsers}}));
}

// A crowd from many addresses keeps the listener full with uploads, reconnecting
// as soon as one ends. A normal client from a fresh address is still served; a
// healthy slow body (150 B/s in bursts 3 s apart) from another is read whole,
// not answered 408; and the crowd's connections turn over within the request
// deadline shrunk at the bound (15 s), not the 60 s granted with room.
TEST(MeshListenerBounds, AHostileCrowdFillingTheListenerTurnsOver) {
  struct Case {
    std::string name;
    int addresses;
    size_t chunk;  // sent every `every`
    std::chrono::milliseconds every;
  } cases[] = {
      {"16 addresses, uploads above the give-way rate", 16, 1500, 3000ms},
      {"64 addresses, trickling bodies", 64, 1, 2000ms},
  };
  constexpr size_t kBound = 128;
  if (!raise_fd_limit(8 * kBound + 512)) GTEST_SKIP() << "descriptors";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Node node(kBound);
    struct Attacker {
      int fd = -1;
      std::string from;
      Clock::time_point began, next_send;
      std::string got;
    };
    std::vector<Attacker> crowd;
    std::mutex mu;
    std::vector<std::chrono::milliseconds> lifetimes;  // of those answered 408
    std::atomic<int> refused{0};
    const std::string head = "POST /up HTTP/1.1\r\nHost: node\r\nContent-Length: 1000000\r\n\r\n";
    auto open = [&](Attacker& a) {
      a.fd = ht::raw_connect(node.addr, a.from.c_str());
      a.began = Clock::now();
      a.next_send = a.began + tc.every;
      a.got.clear();
      if (a.fd >= 0) send_all(a.fd, head);
    };
    // Twice the bound: the crowd always has a connection knocking.
    for (size_t i = 0; i < 2 * kBound; ++i) {
      Attacker a;
      a.from = "127.0.1." + std::to_string(1 + i % static_cast<size_t>(tc.addresses));
      crowd.push_back(std::move(a));
    }
    for (auto& a : crowd) open(a);
    std::atomic<bool> stop{false};
    std::thread driver([&] {
      const std::string chunk(tc.chunk, 'x');
      while (!stop) {
        const auto now = Clock::now();
        for (auto& a : crowd) {
          if (a.fd < 0) {
            open(a);
            continue;
          }
          if (now >= a.next_send) {
            (void)::send(a.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            a.next_send = now + tc.every;
          }
          char buf[512];
          const ssize_t n = ::recv(a.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) a.got.append(buf, static_cast<size_t>(n));
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            const int st = status_of(a.got);
            if (st == 408) {
              std::lock_guard lk(mu);
              lifetimes.push_back(
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - a.began));
            }
            if (st == 503) refused++;
            ::close(a.fd);
            a.fd = -1;
          }
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    ASSERT_TRUE(eventually([&] { return refused.load() > 0; }, sanitizer::sanitizerScaled(30s)));
    // A normal client from a fresh address.
    const std::string normal =
        ht::raw_exchange_from(node.addr, "127.0.0.200",
                              "GET /api HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n", 45s);
    EXPECT_EQ(status_of(normal), 200) << normal;
    // A healthy slow body: 450 B every 3 s.
    const int slow = ht::raw_connect(node.addr, "127.0.0.201");
    ASSERT_GE(slow, 0);
    send_all(
        slow,
        "POST /up HTTP/1.1\r\nHost: node\r\nContent-Length: 1800\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 4; ++i) {
      if (i > 0) std::this_thread::sleep_for(3s);
      send_all(slow, std::string(450, 's'));
    }
    const std::string slow_reply = ht::raw_read_all(slow, 45s);
    ::close(slow);
    EXPECT_EQ(status_of(slow_reply), 200) << slow_reply;
    EXPECT_NE(slow_reply.find("read 1800"), std::string::npos) << slow_reply;
    // The crowd turned over: its connections were ended well within the
    // deadline granted with room.
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard lk(mu);
          return !lifetimes.empty();
        },
        45s));
    stop = true;
    driver.join();
    for (auto& a : crowd)
      if (a.fd >= 0) ::close(a.fd);
    std::lock_guard lk(mu);
    ASSERT_FALSE(lifetimes.empty());
    const auto longest = *std::max_element(lifetimes.begin(), lifetimes.end());
    EXPECT_LT(longest, meshListenerRequestReadTimeout) << lifetimes.size();
    std::printf("%s: %zu of the crowd answered 408, the longest held %lld ms; %d refused 503\n",
                tc.name.c_str(), lifetimes.size(), static_cast<long long>(longest.count()),
                refused.load());
  }
}

}  // namespace
}  // namespace qim::node_agent

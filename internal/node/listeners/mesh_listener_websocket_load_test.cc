// Many idle VPN packet WebSockets held on the node's mesh listener: each
// costs its three threads and no growing memory, and its writer polls the
// ingress about every 50 ms.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "internal/mesh/http_surface_test_util.h"
#include "internal/mesh/vpn_packet_websocket_test_util.h"
#include "internal/node/listeners/mesh_listener.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory back to catch late uses; that hold
// fills over minutes of polling, each thread's own batch of it too (600
// threads here), and would read as growth of the program's own memory. This
// run measures what the listener holds, so it holds nothing back; the other
// tests keep the late-use checks.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}
#endif

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Client connections that only wait for messages, all on one I/O thread;
// Beast answers the server's pings while a read is pending.
class IdleWebSockets {
 public:
  IdleWebSockets() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~IdleWebSockets() {
    asio::post(ioc_, [this] {
      for (auto& c : conns_) {
        beast::error_code ignore;
        c->ws.next_layer().set_option(asio::socket_base::linger(true, 0), ignore);
        c->ws.next_layer().close(ignore);
      }
    });
    work_.reset();
    thread_.join();
  }

  // Opens one connection and starts waiting on it; false when the upgrade fails.
  bool open(const std::string& addr, const std::string& target) {
    auto c = std::make_unique<Conn>(ioc_);
    const auto colon = addr.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
    beast::error_code ec;
    c->ws.next_layer().connect(ep, ec);
    if (!ec) c->ws.handshake(addr, target, ec);
    if (ec) return false;
    c->ws.control_callback([this](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::ping && payload == "qim-vpn") ++pings_;
    });
    Conn* raw = c.get();
    conns_.push_back(std::move(c));
    asio::post(ioc_, [this, raw] { readNext(*raw); });
    return true;
  }

  std::size_t ended() const { return ended_; }
  std::size_t messages() const { return messages_; }
  std::size_t pings() const { return pings_; }

 private:
  struct Conn {
    explicit Conn(asio::io_context& ioc) : ws(ioc) {}
    bws::stream<tcp::socket> ws;
    beast::flat_buffer buf;
  };
  void readNext(Conn& c) {
    c.ws.async_read(c.buf, [this, &c](beast::error_code ec, std::size_t) {
      if (ec) {
        ++ended_;
        return;
      }
      ++messages_;
      c.buf.clear();
      readNext(c);
    });
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<std::size_t> ended_{0}, messages_{0}, pings_{0};
  std::thread thread_;
};

TEST(MeshListenerWebSocketLoadTest, TwoHundredIdleWebSocketsHeldForAMinute) {
  constexpr std::size_t kConns = 200;
  // Three threads per connection, all from one address, within the
  // listener's WebSocket bound.
  static_assert(kConns <= meshListenerMaxWebSockets);
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 4 * kConns) GTEST_SKIP() << "needs " << 4 * kConns << " file descriptors";
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 4 * kConns);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

  auto ingress = std::make_shared<mesh::testing::RecordingIngress>();
  ingress->keep_receives(false);
  ingress->set_max_wait(60s);  // each poll waits its own 50 ms
  mesh::Server server{
      .Local = {.ClusterID = "c1", .NodeID = "n1"},
      .VPNPacketIngress = ingress,
      .VPNPacketDownloadBacklog = std::make_shared<mesh::VPNPacketDownloadBacklog>()};
  config::Config cfg;
  cfg.MeshListenAddr = "127.0.0.1:0";
  cfg.MeshListenPortMode = "manual";
  state::Identity id;
  id.NodeID = "n1";
  id.ClusterID = "c1";
  auto listener = startSyntheticMeshHTTPServer(
      Context::background(), cfg, id, newDynamicHTTPHandler(server.Handler()), 0, 0, false, false);
  ASSERT_EQ(listener.Report.Status, "listening");
  const std::string addr = listener.Report.EffectiveListenAddr;

  auto clients = std::make_unique<IdleWebSockets>();
  const std::size_t threadsBefore = mesh::testing::processThreads();
  for (std::size_t i = 0; i < kConns; ++i) {
    ASSERT_TRUE(clients->open(addr, "/api/v1/clusters/c1/vpn-connections/v" + std::to_string(i) +
                                        "/tunnel/client/packets/ws"))
        << "connection " << i;
  }
  const auto opened = Clock::now();
  for (int i = 0; i < 500 && ingress->receive_counts().size() < kConns; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ingress->receive_counts().size(), kConns);
  const std::size_t threadsHeld = mesh::testing::processThreads() - threadsBefore;
  std::printf("threads per connection: %.2f\n", static_cast<double>(threadsHeld) / kConns);
  EXPECT_EQ(threadsHeld, 3 * kConns);

  std::this_thread::sleep_until(opened + 10s);
  const long rssAt10s = residentBytes();
  const auto countsAt10s = ingress->receive_counts();
  const auto from = Clock::now();
  std::this_thread::sleep_until(opened + 60s);
  const long grown = residentBytes() - rssAt10s;
  const auto countsAt60s = ingress->receive_counts();
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();

  std::printf("resident growth after 10 s: %ld KiB\n", grown / 1024);
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own per-thread history grows with every event of the
  // 600 threads, far past this bound; its run checks the races only.
  EXPECT_LT(grown, 8L << 20);
#endif
  double least = 1e9, most = 0, sum = 0;
  for (const auto& [vpn, n] : countsAt60s) {
    const double rate = static_cast<double>(n - countsAt10s.at(vpn)) / seconds;
    least = std::min(least, rate);
    most = std::max(most, rate);
    sum += rate;
  }
  std::printf("polls per connection per second: min %.1f, mean %.1f, max %.1f\n", least,
              sum / kConns, most);
  // A writer cycle lasts at least 50 ms: never more than 20 a second.
  EXPECT_LE(most, 20.5);
  EXPECT_GE(sum / kConns, 15.0);
  EXPECT_GE(least, 10.0);
  EXPECT_EQ(clients->ended(), 0u);
  EXPECT_EQ(clients->messages(), 0u);
  EXPECT_GE(clients->pings(), 3 * kConns);  // one every 15 s on each

  clients.reset();  // every connection reset at once
  std::size_t now = mesh::testing::processThreads();
  for (int i = 0; i < 500 && now > threadsBefore - 1; ++i) {
    std::this_thread::sleep_for(20ms);
    now = mesh::testing::processThreads();
  }
  EXPECT_LE(now, threadsBefore - 1);  // the clients' own I/O thread has gone too
  listener.Stop();
}

}  // namespace
}  // namespace qim::node_agent

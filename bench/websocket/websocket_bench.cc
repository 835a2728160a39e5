// The VPN packet WebSocket mode over loopback, each beside a bare Beast
// WebSocket server (one thread per connection, blocking reads) in the same run:
//   BM_Upload/bare:0          64 KiB batch messages into an ingress that counts them,
//   BM_Upload/bare:1          beside the bare server reading the same messages
//                             (aim: at least 0.6 of the bare messages/s; counter msgs_per_s;
//                             cpu_us_per_msg: process CPU per message, clients included)
//   BM_Download               three packets queued at a parked ingress receive until the
//   BM_EchoRoundTrip          client has their message, beside one bare echo round trip
//                             (aim: p50 at most 2 times; counters p50_us / p99_us)
//   BM_Idle/bare:0            200 idle connections: CPU share of one core (whole process,
//   BM_Idle/bare:1            clients included) and ingress polls per second, beside 200
//                             idle bare connections (aim: at most 0.15 of one core)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "internal/mesh/server.h"
#include "internal/mesh/vpn_packet_http.h"
#include "internal/platform/http/server.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Counts uploads and polls; a receive waits for deliver() or its timeout.
class BenchIngress : public VPNPacketIngress {
 public:
  // Parks the caller until deliver() fills ready_ or the timeout passes. A timeout returns an
  // empty batch, and the wait ends at once if a batch is already there.
  Result<std::vector<VPNPacket>> ReceiveClientPacketBatch(
      const Context& ctx, std::string_view, std::string_view,
      std::chrono::milliseconds timeout) override {
    // Counted on entry, so receives that time out with nothing count too; BM_Idle's polls_per_s is
    // built from these.
    polls_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lk(mu_);
    ++parked_;
    state_cv_.notify_all();
    ctx.wait_until(cv_, lk, steady_after(timeout), [&] { return !ready_.empty(); });
    --parked_;
    woke_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // The exchange runs with mu_ still held, so one receive takes the whole batch and leaves
    // ready_ empty for the next.
    return std::exchange(ready_, {});
  }
  Status SendClientPacketBatch(const Context&, std::string_view, std::string_view,
                               std::vector<VPNPacket> packets) override {
    std::lock_guard lk(mu_);
    ++batches_;
    packets_ += packets.size();
    return ok();
  }
  void wait_parked() {
    std::unique_lock lk(mu_);
    // After deliver() the woken receive still counts in parked_ until it gets the lock. Requiring
    // ready_ to be empty keeps that one from passing for a receive waiting for the next batch.
    state_cv_.wait(lk, [&] { return parked_ > 0 && ready_.empty(); });
  }
  void deliver(std::vector<VPNPacket> p) {
    std::lock_guard lk(mu_);
    // Replaces whatever is in ready_ instead of appending, so callers go through wait_parked()
    // first to keep an untaken batch from being lost.
    ready_ = std::move(p);
    cv_.notify_all();
  }
  std::size_t batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  std::size_t polls() const { return polls_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;        // deliveries
  std::condition_variable_any state_cv_;  // receives parking, for wait_parked()
  std::vector<VPNPacket> ready_;
  int parked_ = 0;
  std::size_t batches_ = 0, packets_ = 0;
  std::atomic<std::size_t> polls_{0};
  // Clock ticks since the epoch, kept as a plain number so that woke() can read it without taking
  // mu_.
  std::atomic<Clock::rep> woke_{0};

 public:
  // When the last receive returned.
  Clock::time_point woke() const {
    return Clock::time_point(Clock::duration(woke_.load(std::memory_order_relaxed)));
  }
};

// The node's HTTP surface on loopback.
struct Node {
  // mesh() reads ingress while server is being built, so ingress has to stay declared before
  // server.
  Node() : ingress(std::make_shared<BenchIngress>()), server(mesh().Handler()) {
    auto l = http::Listener::listen("127.0.0.1:0");
    // Port 0 lets the kernel pick a free port; it is read here because the listener is moved into
    // the server next.
    port = static_cast<unsigned short>(l->port());
    (void)server.start(std::move(*l));
  }
  ~Node() { server.close(); }
  Server mesh() const {
    return Server{.Local = {.ClusterID = "c1", .NodeID = "n1"},
                  .VPNPacketIngress = ingress,
                  .VPNPacketDownloadBacklog = std::make_shared<VPNPacketDownloadBacklog>()};
  }
  std::shared_ptr<BenchIngress> ingress;
  http::Server server;
  unsigned short port = 0;
};

// A bare Beast WebSocket server: one thread per connection reading whole
// messages, echoing each when `echo`.
class BareServer {
 public:
  explicit BareServer(bool echo)
      : echo_(echo), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] {
      while (true) {
        beast::error_code ec;
        tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        if (ec) return;
        s.set_option(tcp::no_delay(true), ec);
        std::lock_guard lk(mu_);
        // A list keeps its elements in place as it grows, so the reference each serving thread
        // holds stays valid while later connections are added.
        auto& c = conns_.emplace_back(std::move(s));
        threads_.emplace_back([this, &c] { serve(c); });
      }
    });
  }
  ~BareServer() {
    // A thread blocked in accept isn't woken on Linux by closing the socket alone; the shutdown
    // makes accept fail, which ends the accepting loop.
    beast::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    // Joined before mu_ is taken, since the accepting thread locks mu_ to add a connection and
    // would otherwise deadlock with this one. After the join no connection can be added.
    accepting_.join();
    std::lock_guard lk(mu_);
    // Ends the blocking reads so that each serve() returns and can be joined. serve() never takes
    // mu_, so joining under the lock is fine.
    for (auto& c : conns_) ::shutdown(c.next_layer().native_handle(), SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  std::size_t messages() const { return messages_.load(std::memory_order_relaxed); }
  unsigned short port = 0;

 private:
  void serve(bws::stream<tcp::socket>& ws) {
    beast::error_code ec;
    // A failed handshake leaves ec set, so the loop below is skipped and the thread ends.
    ws.accept(ec);
    beast::flat_buffer b;
    while (!ec) {
      ws.read(b, ec);
      if (ec) break;
      messages_.fetch_add(1, std::memory_order_relaxed);
      if (echo_) {
        ws.binary(ws.got_binary());
        ws.write(b.data(), ec);
      }
      // read() appends to the buffer, so without this the next echo would carry the earlier
      // messages as well.
      b.clear();
    }
  }

  bool echo_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread accepting_;
  std::mutex mu_;
  std::list<bws::stream<tcp::socket>> conns_;
  std::list<std::thread> threads_;
  std::atomic<std::size_t> messages_{0};
};

const std::string kTarget = "/api/v1/clusters/c1/vpn-connections/v1/tunnel/client/packets/ws";

// A blocking client: the constructor returns with the WebSocket handshake done and throws if
// connecting fails. ioc is declared before ws because the stream is built on it and must be
// destroyed first.
struct Client {
  Client(unsigned short port, const std::string& target = kTarget) : ws(ioc) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", target);
    ws.binary(true);
  }
  asio::io_context ioc;
  bws::stream<tcp::socket> ws;
};

// 64 items of 1020 bytes: 65536 bytes.
std::string uploadBatch() {
  return encodeVPNIngressPacketBatch(std::vector<VPNPacket>(64, VPNPacket(1020, 0x45)));
}

std::vector<VPNPacket> downloadPackets() {
  return std::vector<VPNPacket>(3, VPNPacket(1400, 0x45));
}

// User plus system time of all threads in the process so far; callers subtract two readings to get
// the cost of a stretch.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// A write returns once the kernel has taken the bytes, not when the server has read them. After
// the loop the benchmark therefore waits until the receiver's count has grown by the number sent,
// and only then stops the clock, so the rate is that of messages received.
void BM_Upload(benchmark::State& state) {
  const bool bare = state.range(0) == 1;
  std::optional<Node> node;
  std::optional<BareServer> server;
  if (bare) {
    server.emplace(false);
  } else {
    node.emplace();
  }
  Client c(bare ? server->port : node->port);
  const std::string msg = uploadBatch();
  auto received = [&] { return bare ? server->messages() : node->ingress->batches(); };
  const std::size_t before = received();
  const double cpu = cpuSeconds();
  const auto start = Clock::now();
  std::size_t sent = 0;
  for (auto _ : state) {
    c.ws.write(asio::buffer(msg));
    ++sent;
  }
  while (received() < before + sent) std::this_thread::yield();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["msgs_per_s"] = static_cast<double>(sent) / secs;
  // Whole process, client included: a figure the machine's load moves less.
  state.counters["cpu_us_per_msg"] = (cpuSeconds() - cpu) * 1e6 / static_cast<double>(sent);
  state.SetBytesProcessed(static_cast<int64_t>(sent * msg.size()));
  state.SetLabel(bare ? "bare Beast server" : "node ingress");
}
BENCHMARK(BM_Upload)->Arg(0)->Arg(1)->ArgName("bare")->UseRealTime()->MinTime(2.0);

// Sorts the samples in place and picks by index: with 5000 samples p50 is element 2500 and p99
// element 4950. No samples means no counters.
void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_Download(benchmark::State& state) {
  Node node;
  Client c(node.port);
  std::vector<double> us, wake;
  beast::flat_buffer b;
  for (auto _ : state) {
    // Starts the clock only with a receive already waiting, so the time between two polls stays
    // out of the sample.
    node.ingress->wait_parked();
    const auto start = Clock::now();
    node.ingress->deliver(downloadPackets());
    c.ws.read(b);
    const double d = std::chrono::duration<double>(Clock::now() - start).count();
    // Each 1400-byte packet takes 1404 bytes in the message, so three make 4212. Any other size
    // means the batch was split or altered.
    if (b.size() != 3 * 1404) state.SkipWithError("wrong message");
    // The part of the round spent until the ingress receive woke; the rest of d is the way from
    // there to the client.
    wake.push_back(std::chrono::duration<double>(node.ingress->woke() - start).count() * 1e6);
    b.clear();
    // Manual time limits the reported figure to deliver-to-read, leaving out wait_parked() and the
    // bookkeeping.
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  percentiles(state, us);
  std::sort(wake.begin(), wake.end());
  state.counters["receive_wake_p50_us"] = wake[wake.size() / 2];
}
BENCHMARK(BM_Download)->UseManualTime()->Iterations(5000);

void BM_EchoRoundTrip(benchmark::State& state) {
  BareServer server(true);
  Client c(server.port);
  // The same three packets as BM_Download, but crossing loopback twice, once each way.
  const std::string msg = encodeVPNIngressPacketBatch(downloadPackets());
  std::vector<double> us;
  beast::flat_buffer b;
  for (auto _ : state) {
    const auto start = Clock::now();
    c.ws.write(asio::buffer(msg));
    c.ws.read(b);
    const double d = std::chrono::duration<double>(Clock::now() - start).count();
    b.clear();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  percentiles(state, us);
}
BENCHMARK(BM_EchoRoundTrip)->UseManualTime()->Iterations(5000);

// Idle clients on one I/O thread, each with a read pending (Beast answers
// pings there).
class IdleClients {
 public:
  // Connects and handshakes one client after another on the calling thread; the reads queued here
  // complete only once the I/O thread starts. The work guard keeps run() from returning while the
  // clients are idle.
  IdleClients(unsigned short port, std::size_t n) : work_(asio::make_work_guard(ioc_)) {
    for (std::size_t i = 0; i < n; ++i) {
      auto& c = conns_.emplace_back(ioc_);
      c.ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      // Each client names its own connection, v0 to v199 for 200 clients, so that they don't share
      // one.
      c.ws.handshake("127.0.0.1", "/api/v1/clusters/c1/vpn-connections/v" + std::to_string(i) +
                                      "/tunnel/client/packets/ws");
      read(c);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~IdleClients() {
    // Closed on the I/O thread because the streams are in use there. Closing fails each pending
    // read, whose handler then starts no other, and with the guard released run() returns and the
    // join completes.
    asio::post(ioc_, [this] {
      for (auto& c : conns_) {
        beast::error_code ignore;
        c.ws.next_layer().close(ignore);
      }
    });
    work_.reset();
    thread_.join();
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& ioc) : ws(ioc) {}
    bws::stream<tcp::socket> ws;
    beast::flat_buffer buf;
  };
  // Keeps one read pending per connection: each completed read starts the next, until an error
  // ends the chain. The captured reference stays valid because conns_ is a list.
  void read(Conn& c) {
    c.ws.async_read(c.buf, [this, &c](beast::error_code ec, std::size_t) {
      if (ec) return;
      c.buf.clear();
      read(c);
    });
  }
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::list<Conn> conns_;
  std::thread thread_;
};

void BM_Idle(benchmark::State& state) {
  constexpr std::size_t kConns = 200;
  const bool bare = state.range(0) == 1;
  std::optional<Node> node;
  std::optional<BareServer> server;
  if (bare) {
    server.emplace(true);
  } else {
    node.emplace();
  }
  IdleClients clients(bare ? server->port : node->port, kConns);
  // Lets the work of setting up 200 connections settle before the measured window opens.
  std::this_thread::sleep_for(1s);
  for (auto _ : state) {
    const std::size_t polls = bare ? 0 : node->ingress->polls();
    const double cpu = cpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(5s);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // CPU seconds over wall seconds: 0.5 s of CPU in a 5 s window gives 0.1 of one core. It can
    // pass 1 when several threads are busy.
    state.counters["core_share"] = (cpuSeconds() - cpu) / wall;
    state.counters["polls_per_s"] =
        static_cast<double>((bare ? 0 : node->ingress->polls()) - polls) / wall;
  }
  state.SetLabel(bare ? "200 bare Beast connections" : "200 node connections");
}
// One iteration is one 5 s window; the counters are assigned, not summed, so more iterations would
// keep only the last window.
BENCHMARK(BM_Idle)->Arg(0)->Arg(1)->ArgName("bare")->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace qim::mesh

BENCHMARK_MAIN();

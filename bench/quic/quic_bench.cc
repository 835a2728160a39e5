// Loopback benchmark of the QUIC layer, each figure beside the same work over
// plain TCP (TLS-over-TCP for the handshake) measured in the same run.
//   scripts/bench-quic
//   qim_quic_bench road   only the figures bench/vpn_road sets beside the
//                         VPN road: one-stream bulk, its CPU per MB and the
//                         64 B round trip
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/quic/tcp_peer.h"
#include "internal/platform/quic/node_cert.h"
#include "internal/platform/quic/quic.h"

namespace qim::bench {
namespace {

using namespace platform::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAlpn = "qim-bench-v1";

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Dist {
  std::vector<double> v;
  double pct(double p) {
    std::sort(v.begin(), v.end());
    return v.empty()
               ? 0
               : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  }
};

Context ctx5() { return with_timeout(Context::background(), 10s).first; }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Stream modes as on the TCP server: 'E' echo, 'D' discard then "k".
void serve_stream(Stream s) {
  unsigned char mode;
  if (!s.read_exact(std::span<unsigned char>(&mode, 1))) return;
  std::vector<unsigned char> buf(64 * 1024);
  if (mode == 'E') {
    for (;;) {
      auto n = s.read(buf);
      if (!n || !s.write(std::span<const unsigned char>(buf.data(), *n))) break;
    }
    (void)s.close_write();
  } else {
    while (s.read(buf)) {
    }
    (void)s.write("k");
    (void)s.close_write();
  }
}

// Streams are served by a fixed pool of workers, so the figures measure the
// transport rather than thread creation.
class QuicServer {
 public:
  explicit QuicServer(const NodeCertificate& cert) {
    auto ep = Listen("127.0.0.1:0", node_server_tls(cert, {kAlpn}));
    if (!ep) die(ep.error().message());
    ep_.emplace(std::move(*ep));
    for (int i = 0; i < 24; ++i)
      workers_.emplace_back([this](std::stop_token st) {
        for (;;) {
          std::unique_lock lk(mu_);
          if (!stream_cv_.wait(lk, st, [&] { return !queue_.empty(); })) return;
          Stream s = std::move(queue_.front());
          queue_.pop_front();
          lk.unlock();
          serve_stream(std::move(s));
        }
      });
    // Connections go to a pool too: each pool thread takes one and hands its
    // streams to the workers until it ends. Streams and connections have a
    // condition variable each, and one new item wakes one thread.
    for (int i = 0; i < 16; ++i)
      conns_.emplace_back([this](std::stop_token st) {
        for (;;) {
          std::unique_lock lk(mu_);
          if (!conn_cv_.wait(lk, st, [&] { return !cqueue_.empty(); })) return;
          Connection c = std::move(cqueue_.front());
          cqueue_.pop_front();
          lk.unlock();
          for (;;) {
            auto s = c.accept_stream(Context::background());
            if (!s) break;
            {
              std::lock_guard g(mu_);
              queue_.push_back(std::move(*s));
            }
            stream_cv_.notify_one();
          }
        }
      });
    accept_ = std::jthread([this] {
      for (;;) {
        auto c = ep_->accept(Context::background());
        if (!c) return;
        {
          std::lock_guard lk(mu_);
          cqueue_.push_back(std::move(*c));
        }
        conn_cv_.notify_one();
      }
    });
  }
  ~QuicServer() {
    ep_->close();
    accept_.join();
    for (auto& w : conns_) w.request_stop();
    for (auto& w : workers_) w.request_stop();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(ep_->port()); }

 private:
  std::optional<Endpoint> ep_;
  std::mutex mu_;
  std::condition_variable_any stream_cv_, conn_cv_;
  std::deque<Stream> queue_;
  std::deque<Connection> cqueue_;
  std::vector<std::jthread> workers_;
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

// Context switches of this process (both peers run in it) and UDP datagrams
// sent on the host (from /proc/net/snmp, so other traffic on the machine
// counts too; a segmented send counts once), read before and after a case.
struct Probe {
  long switches = 0;
  uint64_t datagrams = 0;
  double cpu_us = 0;  // user and system time of the process

  static Probe now() {
    Probe p;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    p.switches = ru.ru_nvcsw + ru.ru_nivcsw;
    p.cpu_us = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    std::ifstream f("/proc/net/snmp");
    std::string line;
    bool header = true;
    while (std::getline(f, line)) {
      if (line.rfind("Udp:", 0) != 0) continue;
      if (header) {
        header = false;
        continue;
      }
      // Udp: InDatagrams NoPorts InErrors OutDatagrams ...
      std::istringstream in(line.substr(4));
      uint64_t v[4] = {};
      for (auto& x : v) in >> x;
      p.datagrams = v[3];
      break;
    }
    return p;
  }
};

// Per operation since `p0`: context switches, datagrams sent, CPU time.
struct Cost {
  double switches = -1, datagrams = -1, cpu_us = -1;
  static Cost since(const Probe& p0, double ops) {
    Probe p1 = Probe::now();
    return Cost{static_cast<double>(p1.switches - p0.switches) / ops,
                static_cast<double>(p1.datagrams - p0.datagrams) / ops,
                (p1.cpu_us - p0.cpu_us) / ops};
  }
};

void row(const char* what, const char* unit, double quic, double tcp, const char* target,
         Cost qc = {}, Cost tc = {}, const char* per = "op") {
  std::printf("%-44s %12.1f %12.1f %8.2f   %s\n", what, quic, tcp, tcp > 0 ? quic / tcp : 0,
              target);
  std::printf("  (%s", unit);
  if (qc.switches >= 0)
    std::printf("; per %s: QUIC %.2f cs, %.2f datagrams, %.1f us CPU; TCP %.2f cs, %.1f us CPU",
                per, qc.switches, qc.datagrams, qc.cpu_us, tc.switches, tc.cpu_us);
  std::printf(")\n");
}

Stream open_mode(Connection& c, char mode) {
  auto st = c.open_stream(ctx5());
  if (!st) die(st.error().message());
  if (!st->write(std::string_view(&mode, 1))) die("write mode");
  return *st;
}

int tcp_mode(uint16_t port, char mode) {
  int fd = tcp_connect(port);
  if (fd < 0 || !write_all(fd, &mode, 1)) die("tcp connect");
  return fd;
}

// Sequential request/response of `size` bytes; returns per-exchange micros.
Dist quic_pingpong(Stream& st, size_t size, int n) {
  std::vector<unsigned char> out(size, 'x'), in(size);
  Dist d;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!st.write(out) || !st.read_exact(in)) die("quic pingpong");
    d.v.push_back(us_since(t0));
  }
  return d;
}

Dist tcp_pingpong(int fd, size_t size, int n) {
  std::vector<unsigned char> out(size, 'x'), in(size);
  Dist d;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!write_all(fd, out.data(), size) || !read_all(fd, in.data(), size)) die("tcp pingpong");
    d.v.push_back(us_since(t0));
  }
  return d;
}

// Sends `total` bytes in `chunk`-byte writes on `streams` streams, spread
// over `conns` in turn; returns seconds.
double quic_send(std::vector<Connection> conns, int streams, size_t total, size_t chunk) {
  std::vector<unsigned char> buf(chunk, 'b');
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> ws;
    for (int i = 0; i < streams; ++i) {
      ws.emplace_back([&, i] {
        Stream st = open_mode(conns[static_cast<size_t>(i) % conns.size()], 'D');
        for (size_t sent = 0; sent < total / static_cast<size_t>(streams); sent += chunk)
          if (!st.write(buf)) die("quic send");
        (void)st.close_write();
        unsigned char k;
        if (!st.read_exact(std::span<unsigned char>(&k, 1))) die("quic send ack");
      });
    }
  }
  return us_since(t0) / 1e6;
}

double tcp_send(uint16_t port, int conns, size_t total, size_t chunk) {
  std::vector<unsigned char> buf(chunk, 'b');
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> ws;
    for (int i = 0; i < conns; ++i) {
      ws.emplace_back([&] {
        int fd = tcp_mode(port, 'D');
        for (size_t sent = 0; sent < total / static_cast<size_t>(conns); sent += chunk)
          if (!write_all(fd, buf.data(), chunk)) die("tcp send");
        ::shutdown(fd, SHUT_WR);
        char k;
        if (!read_all(fd, &k, 1)) die("tcp send ack");
        ::close(fd);
      });
    }
  }
  return us_since(t0) / 1e6;
}

// Request/responses per second with `par` requesters at once; the round
// trips of the first requester go to `first`.
double quic_rr_rate(Connection& c, int par, size_t size, int per, Dist* first = nullptr) {
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> ws;
    for (int i = 0; i < par; ++i)
      ws.emplace_back([&, i] {
        Stream st = open_mode(c, 'E');
        Dist d = quic_pingpong(st, size, per);
        if (i == 0 && first) *first = std::move(d);
      });
  }
  return par * per / (us_since(t0) / 1e6);
}

double tcp_rr_rate(uint16_t port, int par, size_t size, int per, Dist* first = nullptr) {
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> ws;
    for (int i = 0; i < par; ++i)
      ws.emplace_back([&, i] {
        int fd = tcp_mode(port, 'E');
        Dist d = tcp_pingpong(fd, size, per);
        if (i == 0 && first) *first = std::move(d);
        ::close(fd);
      });
  }
  return par * per / (us_since(t0) / 1e6);
}

// Cases to run: QIM_BENCH_CASES lists some of handshake, stream, bulk,
// oneway, rr (comma-separated), so one can be profiled alone; all by default.
// Parts of a case go by their own names too: bulk1, bulk8 (8 streams on one
// connection), bulk8c (8 connections), rr1, rr8.
bool wanted(const char* name, const char* part = nullptr) {
  const char* env = std::getenv("QIM_BENCH_CASES");
  if (env == nullptr || *env == 0) return true;
  std::string list = std::string(",") + env + ",";
  auto listed = [&](const char* n) {
    return list.find(std::string(",") + n + ",") != std::string::npos;
  };
  return listed(name) || (part != nullptr && listed(part));
}

int run() {
  auto cert = make_node_certificate("bench-node");
  if (!cert) die(cert.error().message());
  QuicServer qs(*cert);
  TcpServer ts(cert->credentials->native());
  ClientTls tls{{kAlpn}, cert->sha256, ""};
  auto client = Endpoint::client();
  if (!client) die(client.error().message());

  std::printf("%-44s %12s %12s %8s   %s\n", "", "QUIC", "TCP", "ratio", "target (ratio)");

  // Handshakes: a new connection each, closed at once.
  if (wanted("handshake")) {
    constexpr int kHandshakes = 200;
    Dist qh, th, qfirst;
    for (int i = 0; i < kHandshakes; ++i) {
      auto t0 = Clock::now();
      auto c = client->dial(ctx5(), qs.addr(), tls);
      if (!c) die(c.error().message());
      qh.v.push_back(us_since(t0));
      c->close(0, "");
    }
    for (int i = 0; i < kHandshakes; ++i) {
      auto t0 = Clock::now();
      if (!tls_handshake(ts.port(), cert->sha256)) die("tls handshake");
      th.v.push_back(us_since(t0));
    }
    for (int i = 0; i < kHandshakes; ++i) {
      auto t0 = Clock::now();
      auto c = client->dial(ctx5(), qs.addr(), tls);
      if (!c) die(c.error().message());
      Stream st = open_mode(*c, 'E');
      std::vector<unsigned char> buf(64, 'q');
      if (!st.write(buf) || !st.read_exact(buf)) die("first request");
      qfirst.v.push_back(us_since(t0));
      c->close(0, "");
    }
    double qh50 = qh.pct(0.5), th50 = th.pct(0.5);
    row("handshake p50 (QUIC vs TLS 1.3 over TCP)", "us", qh50, th50, "<= 1.6");
    row("handshake p99", "us", qh.pct(0.99), th.pct(0.99), "");
    row("first 64 B request after dial p50 (vs QUIC handshake)", "us", qfirst.pct(0.5), qh50,
        "<= 1.6");
  }

  auto pooled = client->dial(ctx5(), qs.addr(), tls);
  if (!pooled) die(pooled.error().message());

  // New stream per request on a pooled connection vs a request on an open TCP connection.
  if (wanted("stream")) {
    Dist qd;
    std::vector<unsigned char> buf(64, 'n');
    for (int i = 0; i < 2000; ++i) {
      auto t0 = Clock::now();
      Stream st = open_mode(*pooled, 'E');
      if (auto w = st.write(buf); !w) die("new stream rr: write: " + w.error().message());
      if (auto w = st.close_write(); !w) die("new stream rr: close: " + w.error().message());
      if (auto r = st.read_exact(buf); !r)
        die("new stream rr: read " + std::to_string(i) + ": " + r.error().message());
      qd.v.push_back(us_since(t0));
    }
    int fd = tcp_mode(ts.port(), 'E');
    Dist td = tcp_pingpong(fd, 64, 2000);
    ::close(fd);
    row("64 B request/response, new stream p50", "us", qd.pct(0.5), td.pct(0.5),
        "(lower is better)");
    row("64 B request/response, new stream p99", "us", qd.pct(0.99), td.pct(0.99), "");
  }
  if (wanted("stream")) {
    Stream st = open_mode(*pooled, 'E');
    Dist qd = quic_pingpong(st, 64, 5000);
    int fd = tcp_mode(ts.port(), 'E');
    Dist td = tcp_pingpong(fd, 64, 5000);
    ::close(fd);
    row("64 B request/response, open stream p50", "us", qd.pct(0.5), td.pct(0.5),
        "(lower is better)");
    row("64 B request/response, open stream p99", "us", qd.pct(0.99), td.pct(0.99), "");
  }
  if (wanted("bulk", "bulk1") || wanted("bulk", "bulk8") || wanted("bulk", "bulk8c")) {
    // Each on a connection of its own, as TCP gets fresh connections.
    constexpr size_t kBulk = 512u << 20;
    constexpr double kMB = kBulk / 1e6;
    auto fresh = [&] {
      auto c = client->dial(ctx5(), qs.addr(), tls);
      if (!c) die(c.error().message());
      return *c;
    };
    double q1 = 0, q8 = 0, t8 = 0;
    Cost tc8;
    if (wanted("bulk", "bulk1")) {
      Connection c1 = fresh();
      Probe p = Probe::now();
      q1 = kMB / quic_send({c1}, 1, kBulk, 64 * 1024);
      Cost qc1 = Cost::since(p, kMB);
      p = Probe::now();
      double t1 = kMB / tcp_send(ts.port(), 1, kBulk, 64 * 1024);
      Cost tc1 = Cost::since(p, kMB);
      row("bulk, one stream", "MB/s", q1, t1, ">= 0.25", qc1, tc1, "MB");
    }
    Cost qc8;
    if (wanted("bulk", "bulk8")) {
      Connection c8 = fresh();
      Probe p = Probe::now();
      q8 = kMB / quic_send({c8}, 8, kBulk, 64 * 1024);
      qc8 = Cost::since(p, kMB);
    }
    {
      Probe p = Probe::now();
      t8 = kMB / tcp_send(ts.port(), 8, kBulk, 64 * 1024);
      tc8 = Cost::since(p, kMB);
    }
    if (wanted("bulk", "bulk8c")) {
      std::vector<Connection> eight;
      for (int i = 0; i < 8; ++i) eight.push_back(fresh());
      Probe p = Probe::now();
      double q8c = kMB / quic_send(eight, 8, kBulk, 64 * 1024);
      Cost qc8c = Cost::since(p, kMB);
      row("bulk, 8 connections (TCP: 8 connections)", "MB/s", q8c, t8, ">= 0.15", qc8c, tc8,
          "MB");
    }
    if (wanted("bulk", "bulk8")) {
      row("bulk, 8 streams on one connection", "MB/s", q8, t8, "", qc8, tc8, "MB");
      if (q1 > 0) row("bulk, 8 streams vs one stream (both QUIC)", "MB/s", q8, q1, ">= 1.0");
    }
  }
  if (wanted("oneway")) {
    // The TCP reference swings between runs: the median of three is used.
    constexpr size_t kMsgs = 200000, kSize = 1400;
    Probe p = Probe::now();
    double q = kMsgs / quic_send({*pooled}, 1, kMsgs * kSize, kSize);
    Cost qc = Cost::since(p, kMsgs);
    std::vector<double> refs;
    Cost tc;
    for (int i = 0; i < 3; ++i) {
      p = Probe::now();
      refs.push_back(kMsgs / tcp_send(ts.port(), 1, kMsgs * kSize, kSize));
      if (i == 0) tc = Cost::since(p, kMsgs);
    }
    std::sort(refs.begin(), refs.end());
    row("1400 B one-way messages (TCP: median of 3)", "msgs/s", q, refs[1], ">= 1.2", qc, tc,
        "message");
  }
  constexpr int kPer1 = 5000, kPer8 = 3000;
  if (wanted("rr", "rr1")) {
    Dist qd, td;
    Probe p = Probe::now();
    double q1 = quic_rr_rate(*pooled, 1, 1400, kPer1, &qd);
    Cost qc1 = Cost::since(p, kPer1);
    p = Probe::now();
    double t1 = tcp_rr_rate(ts.port(), 1, 1400, kPer1, &td);
    Cost tc1 = Cost::since(p, kPer1);
    row("1400 B request/responses, 1 in flight", "req/s", q1, t1, ">= 0.5; <= 4 cs per exchange",
        qc1, tc1, "exchange");
    row("1400 B request/response, open stream p50", "us", qd.pct(0.5), td.pct(0.5),
        "(the fabric's raw round trip)");
  }
  if (wanted("rr", "rr8")) {
    Probe p = Probe::now();
    double q8 = quic_rr_rate(*pooled, 8, 1400, kPer8);
    Cost qc8 = Cost::since(p, 8 * kPer8);
    p = Probe::now();
    double t8 = tcp_rr_rate(ts.port(), 8, 1400, kPer8);
    Cost tc8 = Cost::since(p, 8 * kPer8);
    row("1400 B request/responses, 8 in flight", "req/s", q8, t8, ">= 0.25", qc8, tc8, "exchange");
  }
  pooled->close(0, "");
  return 0;
}

// The raw QUIC figures the VPN road is measured against, on one line:
// one-stream bulk as above (a fresh connection, 64 KiB writes) with the CPU
// time this process spent per MB of it (sender and receiver both run here),
// and the 64 B round trip on an open stream.
int road() {
  auto cert = make_node_certificate("bench-node");
  if (!cert) die(cert.error().message());
  QuicServer qs(*cert);
  ClientTls tls{{kAlpn}, cert->sha256, ""};
  auto client = Endpoint::client();
  if (!client) die(client.error().message());
  auto conn = client->dial(ctx5(), qs.addr(), tls);
  if (!conn) die(conn.error().message());
  Stream st = open_mode(*conn, 'E');
  Dist rr = quic_pingpong(st, 64, 5000);
  auto bulkConn = client->dial(ctx5(), qs.addr(), tls);
  if (!bulkConn) die(bulkConn.error().message());
  constexpr size_t kBulk = 512u << 20;
  const Probe p = Probe::now();
  const double mbps = (kBulk / 1e6) / quic_send({*bulkConn}, 1, kBulk, 64 * 1024);
  const Cost cost = Cost::since(p, kBulk / 1e6);
  std::printf(
      "quic bulk_one_stream_mbps=%.1f bulk_cpu_ms_per_mb=%.3f rr64_p50_us=%.1f "
      "rr64_p99_us=%.1f\n",
      mbps, cost.cpu_us / 1e3, rr.pct(0.5), rr.pct(0.99));
  conn->close(0, "");
  bulkConn->close(0, "");
  return 0;
}

}  // namespace
}  // namespace qim::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "road") return qim::bench::road();
  return qim::bench::run();
}

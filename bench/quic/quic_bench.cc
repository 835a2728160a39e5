// Loopback benchmark of the QUIC layer, each figure beside the same work over
// plain TCP (TLS-over-TCP for the handshake) measured in the same run.
//   scripts/bench-quic
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <functional>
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

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

struct Dist {
  std::vector<double> v;
  double pct(double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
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
          if (!cv_.wait(lk, st, [&] { return !queue_.empty(); })) return;
          Stream s = std::move(queue_.front());
          queue_.pop_front();
          lk.unlock();
          serve_stream(std::move(s));
        }
      });
    // Connections go to a pool too: each pool thread takes one and hands its
    // streams to the workers until it ends.
    for (int i = 0; i < 8; ++i)
      conns_.emplace_back([this](std::stop_token st) {
        for (;;) {
          std::unique_lock lk(mu_);
          if (!cv_.wait(lk, st, [&] { return !cqueue_.empty(); })) return;
          Connection c = std::move(cqueue_.front());
          cqueue_.pop_front();
          lk.unlock();
          for (;;) {
            auto s = c.accept_stream(Context::background());
            if (!s) break;
            std::lock_guard g(mu_);
            queue_.push_back(std::move(*s));
            cv_.notify_all();
          }
        }
      });
    accept_ = std::jthread([this] {
      for (;;) {
        auto c = ep_->accept(Context::background());
        if (!c) return;
        std::lock_guard lk(mu_);
        cqueue_.push_back(std::move(*c));
        cv_.notify_all();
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
  std::condition_variable_any cv_;
  std::deque<Stream> queue_;
  std::deque<Connection> cqueue_;
  std::vector<std::jthread> workers_;
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

void row(const char* what, const char* unit, double quic, double tcp, const char* target) {
  std::printf("%-44s %12.1f %12.1f %8.2f   %s\n", what, quic, tcp, tcp > 0 ? quic / tcp : 0, target);
  std::printf("%*s(%s)\n", 0, "", unit);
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

// Sends `total` bytes in `chunk`-byte writes on `streams` streams; returns seconds.
double quic_send(Connection& c, int streams, size_t total, size_t chunk) {
  std::vector<unsigned char> buf(chunk, 'b');
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> ws;
    for (int i = 0; i < streams; ++i) {
      ws.emplace_back([&] {
        Stream st = open_mode(c, 'D');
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

// Request/responses per second with `par` requesters at once.
double quic_rr_rate(Connection& c, int par, size_t size, int per) {
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> ws;
    for (int i = 0; i < par; ++i)
      ws.emplace_back([&] {
        Stream st = open_mode(c, 'E');
        quic_pingpong(st, size, per);
      });
  }
  return par * per / (us_since(t0) / 1e6);
}

double tcp_rr_rate(uint16_t port, int par, size_t size, int per) {
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> ws;
    for (int i = 0; i < par; ++i)
      ws.emplace_back([&] {
        int fd = tcp_mode(port, 'E');
        tcp_pingpong(fd, size, per);
        ::close(fd);
      });
  }
  return par * per / (us_since(t0) / 1e6);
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
  row("first 64 B request after dial p50 (vs QUIC handshake)", "us", qfirst.pct(0.5), qh50, "<= 1.6");

  auto pooled = client->dial(ctx5(), qs.addr(), tls);
  if (!pooled) die(pooled.error().message());

  // New stream per request on a pooled connection vs a request on an open TCP connection.
  {
    Dist qd;
    std::vector<unsigned char> buf(64, 'n');
    for (int i = 0; i < 2000; ++i) {
      auto t0 = Clock::now();
      Stream st = open_mode(*pooled, 'E');
      if (!st.write(buf) || !st.close_write() || !st.read_exact(buf)) die("new stream rr");
      qd.v.push_back(us_since(t0));
    }
    int fd = tcp_mode(ts.port(), 'E');
    Dist td = tcp_pingpong(fd, 64, 2000);
    ::close(fd);
    row("64 B request/response, new stream p50", "us", qd.pct(0.5), td.pct(0.5), "(lower is better)");
    row("64 B request/response, new stream p99", "us", qd.pct(0.99), td.pct(0.99), "");
  }
  {
    Stream st = open_mode(*pooled, 'E');
    Dist qd = quic_pingpong(st, 64, 5000);
    int fd = tcp_mode(ts.port(), 'E');
    Dist td = tcp_pingpong(fd, 64, 5000);
    ::close(fd);
    row("64 B request/response, open stream p50", "us", qd.pct(0.5), td.pct(0.5), "(lower is better)");
    row("64 B request/response, open stream p99", "us", qd.pct(0.99), td.pct(0.99), "");
  }
  {
    // Each on a connection of its own, as TCP gets fresh connections.
    constexpr size_t kBulk = 512u << 20;
    auto fresh = [&] {
      auto c = client->dial(ctx5(), qs.addr(), tls);
      if (!c) die(c.error().message());
      return *c;
    };
    Connection c1 = fresh();
    double q1 = kBulk / quic_send(c1, 1, kBulk, 64 * 1024) / 1e6;
    double t1 = kBulk / tcp_send(ts.port(), 1, kBulk, 64 * 1024) / 1e6;
    row("bulk, one stream", "MB/s", q1, t1, ">= 0.1");
    Connection c8 = fresh();
    double q8 = kBulk / quic_send(c8, 8, kBulk, 64 * 1024) / 1e6;
    double t8 = kBulk / tcp_send(ts.port(), 8, kBulk, 64 * 1024) / 1e6;
    row("bulk, 8 streams (TCP: 8 connections)", "MB/s", q8, t8, ">= 0.1");
  }
  {
    constexpr size_t kMsgs = 200000, kSize = 1400;
    double q = kMsgs / quic_send(*pooled, 1, kMsgs * kSize, kSize);
    double t = kMsgs / tcp_send(ts.port(), 1, kMsgs * kSize, kSize);
    row("1400 B one-way messages", "msgs/s", q, t, ">= 0.8");
  }
  {
    double q1 = quic_rr_rate(*pooled, 1, 1400, 5000);
    double t1 = tcp_rr_rate(ts.port(), 1, 1400, 5000);
    row("1400 B request/responses, 1 in flight", "req/s", q1, t1, ">= 0.35");
    double q8 = quic_rr_rate(*pooled, 8, 1400, 3000);
    double t8 = tcp_rr_rate(ts.port(), 8, 1400, 3000);
    row("1400 B request/responses, 8 in flight", "req/s", q8, t8, ">= 0.35");
  }
  pooled->close(0, "");
  return 0;
}

}  // namespace
}  // namespace qim::bench

int main() { return qim::bench::run(); }

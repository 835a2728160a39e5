// A probe, not a Google Benchmark program: a QUIC listener in this process
// under a flood of completed handshakes from several loopback addresses
// (each dial completes its handshake and closes at once), while one normal
// client on 127.0.0.1 dials every 100 ms. Each flooding address is a UDP
// relay sending from 127.0.0.N, so each is a holder of its own.
//
//   qim_quic_handshake_flood [--hosts 8] [--threads 8] [--seconds 10] [--no-rate-limit]
//
// --no-rate-limit sets the listener's busy threshold out of reach, as before
// the per-holder handshake rate existed. Prints one "handshake_flood:" line:
// the handshakes the flood completed a second, and the normal client's dial
// times (p50, p99, max) and failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/quic/node_cert.h"
#include "internal/platform/quic/quic.h"

namespace {

namespace quic = qim::platform::quic;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAlpn = "qim-probe-v1";

struct Options {
  int hosts = 8, threads = 8;
  double seconds = 10;
  bool rate_limit = true;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(
      stderr, "qim_quic_handshake_flood: %s\nusage: %s\n", why,
      "qim_quic_handshake_flood [--hosts N] [--threads N] [--seconds S] [--no-rate-limit]");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-rate-limit") {
      o.rate_limit = false;
      continue;
    }
    const double v = i + 1 < args.size() ? std::atof(std::string(args[i + 1]).c_str()) : -1;
    if (args[i] == "--hosts")
      o.hosts = static_cast<int>(v);
    else if (args[i] == "--threads")
      o.threads = static_cast<int>(v);
    else if (args[i] == "--seconds")
      o.seconds = v;
    else
      usage("unknown option");
    ++i;
  }
  if (o.hosts < 1 || o.hosts > 200 || o.threads < 1 || o.seconds <= 0) usage("bad value");
  return o;
}

// Carries datagrams between one client socket and the listener at `port`,
// sending from `host`.
class Relay {
 public:
  Relay(uint16_t port, const std::string& host) {
    front_ = bound("127.0.0.1");
    back_ = bound(host);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(port);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Relay() {
    thread_.request_stop();
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(front_port_); }

 private:
  int bound(const std::string& host) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) usage("bind failed");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (front_ < 0) front_port_ = ntohs(a.sin_port);
    return fd;
  }
  void run(std::stop_token st) {
    std::vector<unsigned char> buf(65536);
    sockaddr_in client{};
    socklen_t client_len = 0;
    while (!st.stop_requested()) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        client_len = sizeof(client);
        auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client),
                            &client_len);
        if (n > 0)
          ::sendto(back_, buf.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&server_), sizeof(server_));
      }
      if (p[1].revents & POLLIN) {
        auto n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0 && client_len > 0)
          ::sendto(front_, buf.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&client), client_len);
      }
    }
  }
  int front_ = -1, back_ = -1;
  uint16_t front_port_ = 0;
  sockaddr_in server_{};
  std::jthread thread_;
};

qim::Context timeout_ctx(std::chrono::milliseconds d) {
  return qim::with_timeout(qim::Context::background(), d).first;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  auto cert = quic::make_node_certificate("probe");
  if (!cert) usage("no certificate");
  quic::Config cfg;
  if (!o.rate_limit) cfg.busy_handshake_rate = 1e12;
  auto ln = quic::Endpoint::listen(":0", quic::node_server_tls(*cert, {kAlpn}), cfg);
  if (!ln) {
    std::fprintf(stderr, "listen: %s\n", ln.error().message().c_str());
    return 1;
  }
  const std::string port = std::to_string(ln->port());
  const quic::ClientTls tls{{kAlpn}, cert->sha256, ""};
  std::atomic<bool> stop{false};
  std::jthread acceptor([&] {
    // Kept a while rather than closed at once, so a dial never meets the
    // server's close before its own handshake is done; the clients close.
    std::deque<quic::Connection> kept;
    while (!stop) {
      auto c = ln->accept(timeout_ctx(200ms));
      if (!c) continue;
      kept.push_back(std::move(*c));
      if (kept.size() > 128) kept.pop_front();
    }
  });

  std::atomic<long> flood{0};
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<quic::Endpoint> clients;
  std::vector<std::jthread> flooders;
  quic::Config one;
  one.loop_threads = 1;  // one socket: its relay's client
  for (int h = 0; h < o.hosts; ++h) {
    relays.push_back(std::make_unique<Relay>(ln->port(), "127.0.0." + std::to_string(2 + h)));
    auto ep = quic::Endpoint::client(one);
    if (!ep) return 1;
    clients.push_back(*ep);
  }
  for (int h = 0; h < o.hosts; ++h) {
    const std::string addr = relays[h]->addr();
    for (int t = 0; t < o.threads; ++t) {
      flooders.emplace_back([&, addr, ep = clients[h]]() mutable {
        while (!stop) {
          if (auto c = ep.dial(timeout_ctx(2s), addr, tls)) {
            ++flood;
            c->close(0, "");
          }
        }
      });
    }
  }

  std::vector<double> ms;
  int failed = 0;
  auto normal = quic::Endpoint::client();
  if (!normal) return 1;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(o.seconds);
  const long flood_at_start = flood.load();
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    auto c = normal->dial(timeout_ctx(5s), "127.0.0.1:" + port, tls);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (c) {
      ms.push_back(took);
      c->close(0, "");
    } else {
      if (failed++ == 0) std::fprintf(stderr, "first failure: %s\n", c.error().message().c_str());
    }
    std::this_thread::sleep_for(100ms);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long flooded = flood.load() - flood_at_start;
  stop = true;
  flooders.clear();
  acceptor = {};
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    if (ms.empty()) return 0.0;
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
  };
  std::printf(
      "handshake_flood: rate_limit=%s hosts=%d threads=%d flood_handshakes_per_s=%.0f "
      "normal_dials=%zu failed=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f\n",
      o.rate_limit ? "on" : "off", o.hosts, o.threads, static_cast<double>(flooded) / elapsed,
      ms.size(), failed, pct(0.5), pct(0.99), ms.empty() ? 0.0 : ms.back());
  return 0;
}

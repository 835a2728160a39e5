// The VPN road's per-hop timeline (root only): pings from the client's
// namespace through the tunnel to the host, one at a time, each followed on
// every device it crosses by AF_PACKET sockets with kernel timestamps, and
// a table of how long each agent, the kernel and each wire held it.
// bench/vpn_road/trace runs it inside scripts/run-vpn-demo's road.
//
//   qim_vpn_road_trace -ns-client NS -ns-mesh NS -ns-exit NS -ns-host NS -entry-port PORT
//       -agent a=PID,ADDR:PORT -agent b=... -agent c=...
//       [-mode plain|websocket] [-title TEXT] [-pings 50] [-target 10.203.0.2]
//     each -agent names an agent's process and its fabric listener; the
//     client's tunnel (its TUN "qimc0") must be up. Exit 1 unless some ping
//     was traced to the end.
#include <arpa/inet.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/vpn_road/trace_capture.h"
#include "bench/vpn_road/trace_report.h"
#include "bench/vpn_road/trace_timeline.h"
#include "internal/vpnflow/checksum.h"

namespace {

using namespace qim::roadtrace;
using namespace std::chrono_literals;

struct Agent {
  std::string name;
  int pid = 0;
  std::uint32_t addr = 0;  // host byte order
  std::uint16_t listenPort = 0;
};

struct Options {
  std::string nsClient, nsMesh, nsExit, nsHost, mode = "plain", title, target = "10.203.0.2";
  std::uint16_t entryPort = 0;
  std::vector<Agent> agents;
  int pings = 50;
};

// "a=PID,ADDR:PORT".
std::optional<Agent> parseAgent(const std::string& text) {
  const auto eq = text.find('='), comma = text.find(','), colon = text.rfind(':');
  if (eq == std::string::npos || comma == std::string::npos || colon == std::string::npos ||
      !(eq < comma && comma < colon)) {
    return std::nullopt;
  }
  Agent a;
  a.name = text.substr(0, eq);
  in_addr addr{};
  if (::inet_pton(AF_INET, text.substr(comma + 1, colon - comma - 1).c_str(), &addr) != 1) {
    return std::nullopt;
  }
  a.addr = ntohl(addr.s_addr);
  a.pid = std::stoi(text.substr(eq + 1, comma - eq - 1));
  a.listenPort = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
  return a;
}

// -name value pairs; -agent may repeat.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string*> text{{"ns-client", &o.nsClient}, {"ns-mesh", &o.nsMesh},
                                           {"ns-exit", &o.nsExit},     {"ns-host", &o.nsHost},
                                           {"mode", &o.mode},          {"title", &o.title},
                                           {"target", &o.target}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i][0] == '-' ? argv[i] + 1 : "";
    const std::string value = argv[i + 1];
    if (auto it = text.find(name); it != text.end()) {
      *it->second = value;
    } else if (name == "entry-port") {
      o.entryPort = static_cast<std::uint16_t>(std::stoi(value));
    } else if (name == "pings") {
      o.pings = std::stoi(value);
    } else if (name == "agent") {
      auto agent = parseAgent(value);
      if (!agent) return std::nullopt;
      o.agents.push_back(*agent);
    } else {
      return std::nullopt;
    }
  }
  const bool complete = argc % 2 == 1 && !o.nsClient.empty() && !o.nsMesh.empty() &&
                        !o.nsExit.empty() && !o.nsHost.empty() && o.entryPort != 0 &&
                        o.agents.size() >= 2 && o.pings > 0 && o.pings <= 10000 &&
                        (o.mode == "plain" || o.mode == "websocket");
  if (!complete) return std::nullopt;
  return o;
}

Road roadFor(const Options& o) {
  Road r;
  r.links = {{o.nsClient, "qimc0"}, {o.nsClient, "qc-m"}, {o.nsMesh, "qm-c"},
             {o.nsMesh, "lo"},      {o.nsMesh, "qm-x"},   {o.nsExit, "qx-m"},
             {o.nsExit, "qimvpn0"}, {o.nsExit, "qx-h"},   {o.nsHost, "qh-x"}};
  r.entryPort = o.entryPort;
  const bool ws = o.mode == "websocket";
  r.upCarrier = ws ? "WebSocket message" : "POST";
  r.downCarrier = ws ? "WebSocket message" : "GET answer";
  return r;
}

// The agents' sockets as they are now, added to `owners`: a fabric session
// dials afresh, so each ping looks again before and after.
void addAgentPorts(const std::vector<Agent>& agents, PortOwners& owners) {
  for (const Agent& a : agents) {
    owners.addListener(a.addr, a.listenPort, a.name);
    for (std::uint16_t port : udpPortsOf(a.pid)) owners.add(a.addr, port, a.name);
  }
}

std::int64_t realtimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// ICMP echoes from the client's namespace: they take its route into the
// tunnel.
class Pinger {
 public:
  static std::optional<Pinger> open(const std::string& ns, const std::string& target) {
    Pinger p;
    if (::inet_pton(AF_INET, target.c_str(), &p.to_.sin_addr) != 1) return std::nullopt;
    p.to_.sin_family = AF_INET;
    InNamespace in(ns);
    if (!in.error().empty()) {
      std::fprintf(stderr, "qim_vpn_road_trace: %s\n", in.error().c_str());
      return std::nullopt;
    }
    p.fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (p.fd_ < 0) {
      std::perror("qim_vpn_road_trace: icmp socket");
      return std::nullopt;
    }
    return p;
  }
  Pinger(Pinger&& other) noexcept : fd_(std::exchange(other.fd_, -1)), to_(other.to_) {}
  ~Pinger() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::uint16_t seq, const std::vector<std::uint8_t>& mark) {
    std::uint8_t pkt[8 + kPingPayloadBytes] = {};
    pkt[0] = ICMP_ECHO;
    pkt[4] = id_ >> 8;
    pkt[5] = id_ & 0xff;
    pkt[6] = static_cast<std::uint8_t>(seq >> 8);
    pkt[7] = static_cast<std::uint8_t>(seq);
    std::memcpy(pkt + 8, mark.data(), mark.size());
    const std::uint16_t sum = qim::vpnruntime::checksum({pkt, sizeof pkt});
    pkt[2] = sum >> 8;
    pkt[3] = sum & 0xff;
    ::sendto(fd_, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

  // Waits for the echo reply `seq`; false after `timeout`.
  bool awaitReply(std::uint16_t seq, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      std::uint8_t buf[1500];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      const std::size_t ihl = n > 0 ? (buf[0] & 0x0f) * 4u : 0;
      if (n < 0 || static_cast<std::size_t>(n) < ihl + 8) continue;
      const std::uint8_t* icmp = buf + ihl;
      if (icmp[0] == ICMP_ECHOREPLY && (icmp[4] << 8 | icmp[5]) == id_ &&
          (icmp[6] << 8 | icmp[7]) == seq) {
        return true;
      }
    }
  }

 private:
  Pinger() = default;
  int fd_ = -1;
  sockaddr_in to_{};
  std::uint16_t id_ = static_cast<std::uint16_t>(::getpid());
};

// One ping: sent, answered and traced, or nothing when it got no answer.
std::optional<PingTrace> traceOne(Capture& capture, Pinger& pinger, Road& road,
                                  const std::vector<Agent>& agents, std::uint32_t run,
                                  std::uint16_t seq) {
  capture.discard();
  road.owners = PortOwners{};
  addAgentPorts(agents, road.owners);
  const std::vector<std::uint8_t> mark = pingMark(run, seq);
  const std::int64_t sent = realtimeNow();
  pinger.send(seq, mark);
  if (!pinger.awaitReply(seq, 2000ms)) return std::nullopt;
  // Every device saw the ping before the reply reached the socket; a moment
  // more lets the last copies reach the capture's queues.
  std::this_thread::sleep_for(2ms);
  std::vector<Packet> packets;
  capture.collect(packets);
  addAgentPorts(agents, road.owners);
  std::erase_if(packets, [&](const Packet& p) { return p.ns < sent; });
  std::stable_sort(packets.begin(), packets.end(),
                   [](const Packet& x, const Packet& y) { return x.ns < y.ns; });
  return tracePing(packets, road, mark);
}

int run(const Options& o) {
  Road road = roadFor(o);
  auto capture = Capture::open(road.links);
  if (!capture) {
    std::fprintf(stderr, "qim_vpn_road_trace: %s\n", capture.error().c_str());
    return 1;
  }
  auto pinger = Pinger::open(o.nsClient, o.target);
  if (!pinger) return 1;
  const auto runId = static_cast<std::uint32_t>(std::random_device{}());
  // The gap varies (20-80 ms, the same sequence every run), as the test
  // client's ping does, so that replies meet the entry's periodic work in
  // every phase.
  std::mt19937 gaps(7);
  std::uniform_int_distribution<int> gapMs(20, 79);
  Report report;
  for (int seq = 1; seq <= o.pings; ++seq) {
    if (auto trace =
            traceOne(*capture, *pinger, road, o.agents, runId, static_cast<std::uint16_t>(seq))) {
      report.add(*trace);
    } else {
      report.lost();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(gaps)));
  }
  report.print(stdout, o.title.empty() ? "mode=" + o.mode : o.title);
  return report.traced() > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options;
  try {
    options = parseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qim_vpn_road_trace: bad flag value: %s\n", e.what());
    return 2;
  }
  if (!options) {
    std::fprintf(stderr,
                 "usage: qim_vpn_road_trace -ns-client NS -ns-mesh NS -ns-exit NS -ns-host NS "
                 "-entry-port PORT -agent NAME=PID,ADDR:PORT ... [-mode plain|websocket] "
                 "[-title TEXT] [-pings N] [-target ADDR]\n");
    return 2;
  }
  return run(*options);
}

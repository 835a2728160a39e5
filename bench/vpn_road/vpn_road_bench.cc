// The VPN road benchmark's traffic: a UDP echo for the host behind the exit
// and a windowed load of 1000-byte UDP packets from the VPN client's side.
// A packet's size is that of the whole IPv4 packet (20-byte IP and 8-byte
// UDP headers included): the exit's device MTU is 1000, and a larger echo
// would leave it in two fragments, which measures the client kernel's
// reassembly rather than the road.
// bench/vpn_road/run drives both inside the namespaces run-vpn-demo makes.
//
//   qim_vpn_road_bench echo -listen 10.203.0.2:7100 [-seconds 600]
//     echoes every datagram to its sender until the time is up or SIGTERM.
//   qim_vpn_road_bench load -target 10.203.0.2:7100 [-flows 8] [-size 1000]
//       [-window 512] [-warmup 1] [-seconds 5]
//     sends from `flows` sockets (distinct source ports), keeping at most
//     window/flows packets of each unanswered; a flow silent for 300 ms
//     counts its unanswered packets lost and starts afresh. Prints
//     "load flows=.. echoed_mbps=.." for the measured seconds after the
//     warm-up (echoed IPv4 packet bytes, one direction).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kHeaders = 28;  // IPv4 and UDP headers of each load packet

bool parseHostPort(const std::string& text, sockaddr_in& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

int runEcho(const std::string& listen, int seconds) {
  sockaddr_in addr{};
  if (!parseHostPort(listen, addr)) {
    std::fprintf(stderr, "qim_vpn_road_bench: bad listen address %s\n", listen.c_str());
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("qim_vpn_road_bench: echo bind");
    return 1;
  }
  std::printf("echo serving %s\n", listen.c_str());
  std::fflush(stdout);
  constexpr int kBatch = 64;
  std::vector<std::uint8_t> data(kBatch * 2048);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  std::uint64_t echoed = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {data.data() + i * 2048, 2048};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int n = ::recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
    int at = 0;
    while (at < n) {
      const int w = ::sendmmsg(fd, msgs + at, static_cast<unsigned>(n - at), 0);
      if (w <= 0) break;
      at += w;
    }
    echoed += static_cast<std::uint64_t>(at);
  }
  std::printf("echo done echoed=%llu\n", static_cast<unsigned long long>(echoed));
  return 0;
}

struct Flow {
  int fd = -1;
  std::uint64_t nextSeq = 0;
  long inFlight = 0;
  Clock::time_point lastProgress;
};

int runLoad(const std::string& target, int flows, int size, int window, double warmup,
            double seconds) {
  sockaddr_in dst{};
  if (!parseHostPort(target, dst) || flows < 1 || flows > 64 || size < kHeaders + 16 || size > 1400 ||
      window < 1 || seconds <= 0 || seconds > 60 || warmup < 0 || warmup > 30) {
    std::fprintf(stderr, "qim_vpn_road_bench: bad load flags\n");
    return 2;
  }
  const long perFlow = std::max(1, window / flows);
  std::vector<Flow> fs(static_cast<std::size_t>(flows));
  std::vector<pollfd> pfds;
  for (auto& f : fs) {
    f.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int buf = 4 << 20;
    ::setsockopt(f.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (f.fd < 0 || ::connect(f.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      std::perror("qim_vpn_road_bench: load socket");
      return 1;
    }
    pfds.push_back({.fd = f.fd, .events = POLLIN, .revents = 0});
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size - kHeaders), 0x5a), in(2048);
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::duration<double>(warmup);
  const auto end = measureFrom + std::chrono::duration<double>(seconds);
  for (auto& f : fs) f.lastProgress = start;
  std::uint64_t sent = 0, echoed = 0, measured = 0, lost = 0;
  for (auto now = start; now < end; now = Clock::now()) {
    for (std::size_t i = 0; i < fs.size(); ++i) {
      Flow& f = fs[i];
      if (f.inFlight > 0 && now - f.lastProgress > 300ms) {
        lost += static_cast<std::uint64_t>(f.inFlight);
        f.inFlight = 0;
        f.lastProgress = now;
      }
      while (f.inFlight < perFlow) {
        const std::uint32_t id = static_cast<std::uint32_t>(i);
        std::memcpy(out.data(), &id, sizeof id);
        std::memcpy(out.data() + 4, &f.nextSeq, sizeof f.nextSeq);
        if (::send(f.fd, out.data(), out.size(), 0) < 0) break;
        ++f.nextSeq;
        ++f.inFlight;
        ++sent;
        if (f.inFlight == 1) f.lastProgress = now;
      }
    }
    if (::poll(pfds.data(), pfds.size(), 1) <= 0) continue;
    now = Clock::now();
    for (std::size_t i = 0; i < fs.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t n = ::recv(fs[i].fd, in.data(), in.size(), 0);
        if (n < 0) break;
        // Late echoes of packets already counted lost still count as echoed.
        fs[i].inFlight = std::max(0L, fs[i].inFlight - 1);
        fs[i].lastProgress = now;
        ++echoed;
        if (now >= measureFrom) measured += static_cast<std::uint64_t>(n) + kHeaders;
      }
    }
  }
  for (auto& f : fs) ::close(f.fd);
  std::printf(
      "load flows=%d size=%d window=%d sent=%llu echoed=%llu lost=%llu seconds=%.1f "
      "echoed_mbps=%.2f\n",
      flows, size, window, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(echoed), static_cast<unsigned long long>(lost), seconds,
      static_cast<double>(measured) / seconds / 1e6);
  return echoed > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> f;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (argv[i][0] != '-') break;
    f[argv[i] + 1] = argv[i + 1];
  }
  auto get = [&](const char* k, const char* d) { return f.count(k) ? f[k] : std::string(d); };
  const std::string cmd = argc > 1 ? argv[1] : "";
  try {
    if (cmd == "echo") return runEcho(get("listen", ""), std::stoi(get("seconds", "600")));
    if (cmd == "load") {
      return runLoad(get("target", ""), std::stoi(get("flows", "8")),
                     std::stoi(get("size", "1000")), std::stoi(get("window", "512")),
                     std::stod(get("warmup", "1")), std::stod(get("seconds", "5")));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qim_vpn_road_bench: bad flag value: %s\n", e.what());
    return 2;
  }
  std::fprintf(stderr, "usage: qim_vpn_road_bench echo|load -flag value ...\n");
  return 2;
}

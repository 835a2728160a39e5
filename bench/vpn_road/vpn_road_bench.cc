// The VPN road benchmark's traffic and yardsticks: a UDP echo for the host
// behind the exit, a windowed load of 1000-byte UDP packets from the VPN
// client's side, ICMP pings, and a naive TUN-UDP relay the road is set
// beside. A packet's size is that of the whole IPv4 packet (20-byte IP and
// 8-byte UDP headers included): the exit's device MTU is 1000, and a larger
// echo would leave it in two fragments, which measures the client kernel's
// reassembly rather than the road.
// bench/vpn_road/run drives them inside the namespaces run-vpn-demo makes
// and inside its own yardstick namespaces (bench/vpn_road/yardsticks).
//
//   qim_vpn_road_bench echo -listen 10.203.0.2:7100 [-seconds 600]
//     echoes every datagram to its sender until the time is up or SIGTERM.
//   qim_vpn_road_bench load -target 10.203.0.2:7100 [-flows 8] [-size 1000]
//       [-window 512] [-warmup 1] [-seconds 5] [-batch 64] [-cpu-pids a=PID,...]
//     sends from `flows` sockets (distinct source ports), keeping at most
//     window/flows packets of each unanswered; a flow silent for 300 ms
//     counts its unanswered packets lost and starts afresh. Sends and
//     receives go through sendmmsg and recvmmsg, up to `batch` packets a
//     call and never more than a flow's window (-batch 1: one packet per
//     system call, a diagnostic). Prints "load flows=.. echoed_mbps=.." for
//     the measured seconds after the warm-up (echoed IPv4 packet bytes, one
//     direction); with -cpu-pids also each named process's CPU time (user
//     and system, from /proc) over those seconds as cpu_ms_NAME=..
//   qim_vpn_road_bench overload -target 10.203.0.2:7100 -rate-mbps 20 [-flows 8]
//       [-size 1000] [-seconds 8] [-drain 3]
//     sends `rate-mbps` MB/s from `flows` sockets whatever comes back, each
//     packet stamped with its send time, then receives for `drain` more
//     seconds; prints "overload .. echo_p99_ms=.. echo_max_ms=.. late_1s=N
//     late_2s=N" (echoes answered 1 s, 2 s or more after their send).
//   qim_vpn_road_bench ping -target 10.213.0.2 [-count 100] [-interval-ms 20]
//       [-timeout-ms 1000]
//     ICMP echo over a raw socket (root); prints "ping target=.. answered=N
//     sent=M p50_ms=.. p99_ms=..", as qim-vpn-test-client's ping does.
//   qim_vpn_road_bench relay -tun qy0 -listen 10.211.0.2:7201
//       -peer 10.212.0.2:7200 [-seconds 600]
//     makes TUN device `tun` and carries each packet read from it in one
//     UDP datagram to `peer`, and each datagram from `peer` into it: no
//     crypto, no batching, one thread each way, until the time is up or
//     SIGTERM. Prints "relay up tun=.." once the device exists; the caller
//     gives it its address and routes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/vpnflow/checksum.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kHeaders = 28;  // IPv4 and UDP headers of each load packet
constexpr std::size_t kSlot = 2048;

bool parseHostPort(const std::string& text, sockaddr_in& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

int udpSocket(int flags) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return fd;
  const int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  return fd;
}

// Message headers over `count` slots of `slot` bytes each in `data`, for
// sendmmsg/recvmmsg on a connected socket (or with `from` for the sender).
struct Batch {
  std::vector<std::uint8_t> data;
  std::vector<iovec> iov;
  std::vector<mmsghdr> msgs;
  std::vector<sockaddr_in> from;

  Batch(int count, std::size_t slot, bool withFrom)
      : data(static_cast<std::size_t>(count) * slot),
        iov(static_cast<std::size_t>(count)),
        msgs(static_cast<std::size_t>(count)),
        from(withFrom ? static_cast<std::size_t>(count) : 0) {
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      iov[i] = {data.data() + i * slot, slot};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  std::uint8_t* slotData(std::size_t i) { return static_cast<std::uint8_t*>(iov[i].iov_base); }
  void resetFrom() {
    for (std::size_t i = 0; i < from.size(); ++i) {
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
  }
};

int runEcho(const std::string& listen, int seconds) {
  sockaddr_in addr{};
  if (!parseHostPort(listen, addr)) {
    std::fprintf(stderr, "qim_vpn_road_bench: bad listen address %s\n", listen.c_str());
    return 2;
  }
  const int fd = udpSocket(0);
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("qim_vpn_road_bench: echo bind");
    return 1;
  }
  std::printf("echo serving %s\n", listen.c_str());
  std::fflush(stdout);
  constexpr int kBatch = 64;
  Batch b(kBatch, kSlot, true);
  std::uint64_t echoed = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    b.resetFrom();
    for (auto& v : b.iov) v.iov_len = kSlot;
    const int n = ::recvmmsg(fd, b.msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) b.iov[i].iov_len = b.msgs[i].msg_len;
    int at = 0;
    while (at < n) {
      const int w = ::sendmmsg(fd, b.msgs.data() + at, static_cast<unsigned>(n - at), 0);
      if (w <= 0) break;
      at += w;
    }
    echoed += static_cast<std::uint64_t>(at);
  }
  std::printf("echo done echoed=%llu\n", static_cast<unsigned long long>(echoed));
  return 0;
}

// CPU time (user and system, all threads) a process has used so far, in ms;
// negative when it cannot be read.
double processCpuMs(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return -1;
  // The command name may hold spaces and parentheses: fields count from
  // the last ')', after which come state (field 3) ... utime (14), stime (15).
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(line.substr(close + 1));
  std::string skip;
  for (int field = 3; field < 14; ++field) in >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(in >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct CpuWatch {
  std::string name;
  int pid = 0;
  double fromMs = -1, toMs = -1;
};

// "a=123,b=456": names of letters, digits and '_', positive pids.
bool parseCpuPids(const std::string& text, std::vector<CpuWatch>& out) {
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto eq = item.find('=');
    if (eq == 0 || eq == std::string::npos) return false;
    CpuWatch w;
    w.name = item.substr(0, eq);
    for (const char c : w.name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    std::size_t used = 0;
    w.pid = std::stoi(item.substr(eq + 1), &used);
    if (used != item.size() - eq - 1 || w.pid <= 0) return false;
    out.push_back(w);
  }
  return out.size() <= 16;
}

struct Flow {
  int fd = -1;
  std::uint64_t nextSeq = 0;
  long inFlight = 0;
  Clock::time_point lastProgress;
};

int runLoad(const std::string& target, int flows, int size, int window, double warmup,
            double seconds, int batch, const std::string& cpuPids) {
  sockaddr_in dst{};
  std::vector<CpuWatch> cpu;
  if (!parseHostPort(target, dst) || flows < 1 || flows > 64 || size < kHeaders + 16 ||
      size > 1400 || window < 1 || window > 65536 || seconds <= 0 || seconds > 60 || warmup < 0 ||
      warmup > 30 || batch < 1 || batch > 1024 || !parseCpuPids(cpuPids, cpu)) {
    std::fprintf(stderr, "qim_vpn_road_bench: bad load flags\n");
    return 2;
  }
  const long perFlow = std::max(1, window / flows);
  const int perCall = static_cast<int>(std::min<long>(batch, perFlow));
  std::vector<Flow> fs(static_cast<std::size_t>(flows));
  std::vector<pollfd> pfds;
  for (auto& f : fs) {
    f.fd = udpSocket(SOCK_NONBLOCK);
    if (f.fd < 0 || ::connect(f.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      std::perror("qim_vpn_road_bench: load socket");
      return 1;
    }
    pfds.push_back({.fd = f.fd, .events = POLLIN, .revents = 0});
  }
  const std::size_t payload = static_cast<std::size_t>(size - kHeaders);
  Batch out(perCall, payload, false), in(perCall, kSlot, false);
  std::fill(out.data.begin(), out.data.end(), 0x5a);
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::duration<double>(warmup);
  const auto end = measureFrom + std::chrono::duration<double>(seconds);
  for (auto& f : fs) f.lastProgress = start;
  std::uint64_t sent = 0, echoed = 0, measured = 0, lost = 0;
  bool measuring = false;
  for (auto now = start; now < end; now = Clock::now()) {
    if (!measuring && now >= measureFrom) {
      measuring = true;
      for (auto& w : cpu) w.fromMs = processCpuMs(w.pid);
    }
    for (std::size_t i = 0; i < fs.size(); ++i) {
      Flow& f = fs[i];
      if (f.inFlight > 0 && now - f.lastProgress > 300ms) {
        lost += static_cast<std::uint64_t>(f.inFlight);
        f.inFlight = 0;
        f.lastProgress = now;
      }
      while (f.inFlight < perFlow) {
        const int k = static_cast<int>(std::min<long>(perCall, perFlow - f.inFlight));
        const std::uint32_t id = static_cast<std::uint32_t>(i);
        for (int j = 0; j < k; ++j) {
          const std::uint64_t seq = f.nextSeq + static_cast<std::uint64_t>(j);
          std::memcpy(out.slotData(j), &id, sizeof id);
          std::memcpy(out.slotData(j) + 4, &seq, sizeof seq);
        }
        const int n = ::sendmmsg(f.fd, out.msgs.data(), static_cast<unsigned>(k), 0);
        if (n <= 0) break;
        if (f.inFlight == 0) f.lastProgress = now;
        f.nextSeq += static_cast<std::uint64_t>(n);
        f.inFlight += n;
        sent += static_cast<std::uint64_t>(n);
        if (n < k) break;
      }
    }
    // One wait per sweep, returning as soon as any flow has echoes.
    if (::poll(pfds.data(), pfds.size(), 10) <= 0) continue;
    now = Clock::now();
    for (std::size_t i = 0; i < fs.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      for (;;) {
        const int n = ::recvmmsg(fs[i].fd, in.msgs.data(), static_cast<unsigned>(perCall),
                                 MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        // Late echoes of packets already counted lost still count as echoed.
        fs[i].inFlight = std::max(0L, fs[i].inFlight - n);
        fs[i].lastProgress = now;
        echoed += static_cast<std::uint64_t>(n);
        if (now >= measureFrom) {
          for (int j = 0; j < n; ++j) measured += in.msgs[j].msg_len + kHeaders;
        }
        if (n < perCall) break;
      }
    }
  }
  for (auto& w : cpu) w.toMs = processCpuMs(w.pid);
  for (auto& f : fs) ::close(f.fd);
  std::string cpuFields;
  for (const auto& w : cpu) {
    char field[96];
    std::snprintf(field, sizeof field, " cpu_ms_%s=%.1f", w.name.c_str(),
                  w.fromMs < 0 || w.toMs < 0 ? -1.0 : w.toMs - w.fromMs);
    cpuFields += field;
  }
  std::printf(
      "load flows=%d size=%d window=%d sent=%llu echoed=%llu lost=%llu seconds=%.1f "
      "echoed_mbps=%.2f%s\n",
      flows, size, window, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(echoed), static_cast<unsigned long long>(lost), seconds,
      static_cast<double>(measured) / seconds / 1e6, cpuFields.c_str());
  return echoed > 0 ? 0 : 1;
}

// Open-loop load: `flows` sockets send `rateMbps` MB/s of `size`-byte
// packets in all, whatever comes back, each stamped with its send time, for
// `seconds`; then only receives for `drain` seconds, so late echoes are
// seen too. An echo's delay is its arrival less its stamp.
int runOverload(const std::string& target, int flows, int size, double rateMbps, double seconds,
                double drain) {
  sockaddr_in dst{};
  if (!parseHostPort(target, dst) || flows < 1 || flows > 64 || size < kHeaders + 24 ||
      size > 1400 || rateMbps <= 0 || rateMbps > 10000 || seconds <= 0 || seconds > 120 ||
      drain < 0 || drain > 60) {
    std::fprintf(stderr, "qim_vpn_road_bench: bad overload flags\n");
    return 2;
  }
  constexpr int kPerCall = 64;
  std::vector<int> fds;
  std::vector<pollfd> pfds;
  for (int i = 0; i < flows; ++i) {
    const int fd = udpSocket(SOCK_NONBLOCK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      std::perror("qim_vpn_road_bench: overload socket");
      return 1;
    }
    fds.push_back(fd);
    pfds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
  }
  const std::size_t payload = static_cast<std::size_t>(size - kHeaders);
  Batch out(kPerCall, payload, false), in(kPerCall, kSlot, false);
  std::fill(out.data.begin(), out.data.end(), 0x5a);
  // Delays in 1 ms buckets; the last holds everything later.
  std::vector<std::uint64_t> delays(120001, 0);
  std::uint64_t sent = 0, unsent = 0, echoed = 0, echoedBytes = 0;
  double maxMs = 0;
  const double perSecond = rateMbps * 1e6 / static_cast<double>(size);
  const auto start = Clock::now();
  const auto stopSending = start + std::chrono::duration<double>(seconds);
  const auto end = stopSending + std::chrono::duration<double>(drain);
  std::uint64_t due = 0, seq = 0;
  std::size_t next = 0;  // the flow whose turn it is
  for (auto now = start; now < end; now = Clock::now()) {
    if (now < stopSending) {
      due = static_cast<std::uint64_t>(std::chrono::duration<double>(now - start).count() *
                                       perSecond);
      while (sent + unsent < due) {
        const int k = static_cast<int>(std::min<std::uint64_t>(kPerCall, due - sent - unsent));
        const std::int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       Clock::now().time_since_epoch())
                                       .count();
        for (int j = 0; j < k; ++j) {
          const std::uint64_t s = seq + static_cast<std::uint64_t>(j);
          std::memcpy(out.slotData(j), &s, sizeof s);
          std::memcpy(out.slotData(j) + 8, &stamp, sizeof stamp);
        }
        const int n = ::sendmmsg(fds[next], out.msgs.data(), static_cast<unsigned>(k), 0);
        const int done = std::max(n, 0);
        sent += static_cast<std::uint64_t>(done);
        // What the local socket does not take is not sent: the schedule goes on.
        unsent += static_cast<std::uint64_t>(k - done);
        seq += static_cast<std::uint64_t>(k);
        next = (next + 1) % fds.size();
      }
    }
    if (::poll(pfds.data(), pfds.size(), 1) <= 0) continue;
    const auto at = Clock::now();
    const std::int64_t atNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      for (;;) {
        const int n = ::recvmmsg(fds[i], in.msgs.data(), kPerCall, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int j = 0; j < n; ++j) {
          if (in.msgs[j].msg_len < 16) continue;
          std::int64_t stamp = 0;
          std::memcpy(&stamp, in.slotData(j) + 8, sizeof stamp);
          const double ms = static_cast<double>(atNs - stamp) / 1e6;
          maxMs = std::max(maxMs, ms);
          const auto bucket = static_cast<std::size_t>(std::clamp(ms, 0.0, 120000.0));
          ++delays[bucket];
          ++echoed;
          echoedBytes += in.msgs[j].msg_len + kHeaders;
        }
        if (n < kPerCall) break;
      }
    }
  }
  for (const int fd : fds) ::close(fd);
  auto pct = [&](double q) {
    const auto want = static_cast<std::uint64_t>(q * static_cast<double>(echoed));
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < delays.size(); ++b) {
      seen += delays[b];
      if (seen > want) return static_cast<double>(b);
    }
    return 0.0;
  };
  std::uint64_t late1 = 0, late = 0;
  for (std::size_t b = 1000; b < delays.size(); ++b) late1 += delays[b];
  for (std::size_t b = 2000; b < delays.size(); ++b) late += delays[b];
  std::printf(
      "overload flows=%d size=%d rate_mbps=%.2f seconds=%.1f sent=%llu unsent=%llu echoed=%llu "
      "echoed_mbps=%.2f echo_p50_ms=%.0f echo_p99_ms=%.0f echo_max_ms=%.1f late_1s=%llu "
      "late_2s=%llu\n",
      flows, size, rateMbps, seconds, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(unsent), static_cast<unsigned long long>(echoed),
      static_cast<double>(echoedBytes) / seconds / 1e6, pct(0.5), pct(0.99), maxMs,
      static_cast<unsigned long long>(late1), static_cast<unsigned long long>(late));
  return echoed > 0 ? 0 : 1;
}

int runPing(const std::string& target, int count, int intervalMs, int timeoutMs) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  if (::inet_pton(AF_INET, target.c_str(), &dst.sin_addr) != 1 || count < 1 || count > 100000 ||
      intervalMs < 0 || intervalMs > 10000 || timeoutMs < 1 || timeoutMs > 60000) {
    std::fprintf(stderr, "qim_vpn_road_bench: bad ping flags\n");
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    std::perror("qim_vpn_road_bench: icmp socket");
    return 1;
  }
  const auto id = static_cast<std::uint16_t>(::getpid());
  std::vector<double> rtts;
  for (int seq = 1; seq <= count; ++seq) {
    std::uint8_t pkt[64] = {};
    pkt[0] = ICMP_ECHO;
    pkt[4] = static_cast<std::uint8_t>(id >> 8);
    pkt[5] = static_cast<std::uint8_t>(id);
    pkt[6] = static_cast<std::uint8_t>(seq >> 8);
    pkt[7] = static_cast<std::uint8_t>(seq);
    const std::uint16_t sum = qim::vpnruntime::checksum({pkt, sizeof pkt});
    pkt[2] = static_cast<std::uint8_t>(sum >> 8);
    pkt[3] = static_cast<std::uint8_t>(sum);
    const auto sentAt = Clock::now();
    ::sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    const auto deadline = sentAt + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[1500];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 28) continue;
      const std::size_t ihl = (buf[0] & 0x0fu) * 4u;
      if (static_cast<std::size_t>(n) < ihl + 8) continue;
      const std::uint8_t* icmp = buf + ihl;
      if (icmp[0] != ICMP_ECHOREPLY || (icmp[4] << 8 | icmp[5]) != id ||
          (icmp[6] << 8 | icmp[7]) != (seq & 0xffff)) {
        continue;
      }
      rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
      break;
    }
    if (seq < count) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  ::close(fd);
  std::sort(rtts.begin(), rtts.end());
  auto pct = [&](double q) {
    return rtts.empty()
               ? 0.0
               : rtts[std::min(rtts.size() - 1,
                               static_cast<std::size_t>(q * static_cast<double>(rtts.size())))];
  };
  const int answered = static_cast<int>(rtts.size());
  std::printf("ping target=%s answered=%d sent=%d p50_ms=%.2f p99_ms=%.2f\n", target.c_str(),
              answered, count, pct(0.5), pct(0.99));
  return answered == count ? 0 : 1;
}

// Errors a connected UDP socket reports for an earlier datagram (the peer
// not listening yet, a full queue): the relay carries on.
bool transientSocketError(int err) {
  return err == EINTR || err == EAGAIN || err == ECONNREFUSED || err == ENOBUFS ||
         err == EHOSTUNREACH || err == ENETUNREACH;
}

int runRelay(const std::string& tun, const std::string& listen, const std::string& peer,
             int seconds) {
  sockaddr_in local{}, remote{};
  if (tun.empty() || tun.size() >= IFNAMSIZ || !parseHostPort(listen, local) ||
      !parseHostPort(peer, remote) || seconds < 1 || seconds > 86400) {
    std::fprintf(stderr, "qim_vpn_road_bench: bad relay flags\n");
    return 2;
  }
  // SIGTERM and SIGINT end the relay from the main thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int tfd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, tun.data(), tun.size());
  if (tfd < 0 || ::ioctl(tfd, TUNSETIFF, &ifr) != 0) {
    std::perror("qim_vpn_road_bench: relay tun");
    return 1;
  }
  const int ufd = udpSocket(0);
  if (ufd < 0 || ::bind(ufd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(ufd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    std::perror("qim_vpn_road_bench: relay socket");
    return 1;
  }
  std::printf("relay up tun=%s listen=%s peer=%s\n", ifr.ifr_name, listen.c_str(), peer.c_str());
  std::fflush(stdout);
  std::atomic<std::uint64_t> up{0}, down{0};
  std::thread toPeer([&] {
    std::uint8_t buf[kSlot];
    for (;;) {
      const ssize_t n = ::read(tfd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (::send(ufd, buf, static_cast<std::size_t>(n), 0) >= 0) {
        up.fetch_add(1, std::memory_order_relaxed);
      } else if (!transientSocketError(errno)) {
        break;
      }
    }
    std::perror("qim_vpn_road_bench: relay tun to peer");
  });
  std::thread fromPeer([&] {
    std::uint8_t buf[kSlot];
    for (;;) {
      const ssize_t n = ::recv(ufd, buf, sizeof buf, 0);
      if (n < 0 && transientSocketError(errno)) continue;
      if (n < 0) break;
      // The kernel drops what is no IP packet; the relay carries on.
      if (::write(tfd, buf, static_cast<std::size_t>(n)) >= 0) {
        down.fetch_add(1, std::memory_order_relaxed);
      }
    }
    std::perror("qim_vpn_road_bench: relay peer to tun");
  });
  toPeer.detach();
  fromPeer.detach();
  const timespec limit{.tv_sec = seconds, .tv_nsec = 0};
  while (::sigtimedwait(&stop, nullptr, &limit) < 0 && errno == EINTR) {
  }
  std::printf("relay done up=%llu down=%llu\n",
              static_cast<unsigned long long>(up.load(std::memory_order_relaxed)),
              static_cast<unsigned long long>(down.load(std::memory_order_relaxed)));
  std::fflush(stdout);
  // The carrying threads sit in blocking reads: end the process under them.
  ::_exit(0);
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
                     std::stod(get("warmup", "1")), std::stod(get("seconds", "5")),
                     std::stoi(get("batch", "64")), get("cpu-pids", ""));
    }
    if (cmd == "overload") {
      return runOverload(get("target", ""), std::stoi(get("flows", "8")),
                         std::stoi(get("size", "1000")), std::stod(get("rate-mbps", "0")),
                         std::stod(get("seconds", "8")), std::stod(get("drain", "3")));
    }
    if (cmd == "ping") {
      return runPing(get("target", ""), std::stoi(get("count", "100")),
                     std::stoi(get("interval-ms", "20")), std::stoi(get("timeout-ms", "1000")));
    }
    if (cmd == "relay") {
      return runRelay(get("tun", ""), get("listen", ""), get("peer", ""),
                      std::stoi(get("seconds", "600")));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qim_vpn_road_bench: bad flag value: %s\n", e.what());
    return 2;
  }
  std::fprintf(stderr, "usage: qim_vpn_road_bench echo|load|overload|ping|relay -flag value ...\n");
  return 2;
}

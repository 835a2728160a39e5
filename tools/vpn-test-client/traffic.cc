// Traffic for the road: ICMP echo, and a TCP service that hashes uploads and
// sends a fixed pattern for downloads.
#include <arpa/inet.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto.h"
#include "tools/vpn-test-client/tunnel.h"

namespace qim::vpntestclient {

namespace {

bool parseHostPort(const std::string& text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

bool sendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string readLine(int fd) {
  std::string line;
  char ch;
  while (line.size() < 64 && ::recv(fd, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

std::vector<std::uint8_t> pattern(std::int64_t n) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = patternByte(i);
  return out;
}

void serveOne(int fd) {
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string line = readLine(fd);
  const std::int64_t n = line.size() > 2 ? std::stoll(line.substr(2)) : 0;
  if (n < 0 || n > (std::int64_t{256} << 20)) {
    ::close(fd);
    return;
  }
  if (line.starts_with("U ")) {
    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(n));
    std::uint8_t buf[65536];
    while (static_cast<std::int64_t>(data.size()) < n) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      data.insert(data.end(), buf, buf + r);
    }
    const std::string hex = crypto::sha256_hex(std::string_view(
                                reinterpret_cast<const char*>(data.data()), data.size())) +
                            "\n";
    sendAll(fd, reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size());
  } else if (line.starts_with("D ")) {
    auto data = pattern(n);
    sendAll(fd, data.data(), data.size());
  }
  ::shutdown(fd, SHUT_WR);
  char drain[256];
  while (::recv(fd, drain, sizeof drain, 0) > 0) {
  }
  ::close(fd);
}

int connectTo(const sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint8_t patternByte(std::int64_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

int runPing(const std::string& target, int count, int timeoutMs) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  if (::inet_pton(AF_INET, target.c_str(), &dst.sin_addr) != 1) {
    std::fprintf(stderr, "qim-vpn-test-client: bad ping target %s\n", target.c_str());
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    std::perror("qim-vpn-test-client: icmp socket");
    return 1;
  }
  const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
  int answered = 0;
  std::vector<double> rtts;
  // The gap between pings varies (20-80 ms, the same sequence every run): a
  // fixed 50 ms gap kept step with the entry's 50 ms WebSocket download
  // polls, so every reply landed in the same phase of them and the figures
  // showed that one phase, not what a packet arriving at any time meets.
  std::mt19937 gaps(7);
  std::uniform_int_distribution<int> gapMs(20, 79);
  for (int seq = 1; seq <= count; ++seq) {
    std::uint8_t pkt[64] = {};
    pkt[0] = ICMP_ECHO;
    pkt[4] = id >> 8;
    pkt[5] = id & 0xff;
    pkt[6] = static_cast<std::uint8_t>(seq >> 8);
    pkt[7] = static_cast<std::uint8_t>(seq);
    std::uint16_t sum = checksum(pkt, sizeof pkt);
    pkt[2] = sum >> 8;
    pkt[3] = sum & 0xff;
    const auto sent = std::chrono::steady_clock::now();
    ::sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    const auto deadline = sent + std::chrono::milliseconds(timeoutMs);
    bool got = false;
    while (!got) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[1500];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 28) continue;
      const std::size_t ihl = (buf[0] & 0x0f) * 4u;
      if (static_cast<std::size_t>(n) < ihl + 8) continue;
      const std::uint8_t* icmp = buf + ihl;
      if (icmp[0] != ICMP_ECHOREPLY || ((icmp[4] << 8) | icmp[5]) != id ||
          ((icmp[6] << 8) | icmp[7]) != seq) {
        continue;
      }
      got = true;
      rtts.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
              .count());
    }
    if (got) ++answered;
    if (seq < count) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(gaps)));
  }
  ::close(fd);
  std::sort(rtts.begin(), rtts.end());
  auto pct = [&](double q) {
    return rtts.empty() ? 0.0 : rtts[std::min(rtts.size() - 1, std::size_t(q * rtts.size()))];
  };
  std::printf("ping target=%s answered=%d sent=%d p50_ms=%.2f p99_ms=%.2f\n", target.c_str(),
              answered, count, pct(0.5), pct(0.99));
  return answered == count ? 0 : 1;
}

int runTCPServe(const std::string& listen) {
  sockaddr_in addr{};
  if (!parseHostPort(listen, addr)) {
    std::fprintf(stderr, "qim-vpn-test-client: bad listen address %s\n", listen.c_str());
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::perror("qim-vpn-test-client: tcp listen");
    return 1;
  }
  std::printf("tcp serving %s\n", listen.c_str());
  std::fflush(stdout);
  while (true) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One connection at a time: the checks run one transfer after another.
    serveOne(c);
  }
}

int runTCPCheck(const std::string& target, std::int64_t bytes) {
  sockaddr_in addr{};
  if (!parseHostPort(target, addr) || bytes <= 0) {
    std::fprintf(stderr, "qim-vpn-test-client: bad tcp target %s\n", target.c_str());
    return 2;
  }
  // Upload: a pattern offset by one, so the two directions differ.
  std::vector<std::uint8_t> up(static_cast<std::size_t>(bytes));
  for (std::int64_t i = 0; i < bytes; ++i) up[static_cast<std::size_t>(i)] = patternByte(i + 1);
  const std::string upHash =
      crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(up.data()), up.size()));
  using Clock = std::chrono::steady_clock;
  auto msSince = [](Clock::time_point t) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  };
  const auto upStart = Clock::now();
  int fd = connectTo(addr);
  if (fd < 0) {
    std::perror("qim-vpn-test-client: tcp connect");
    return 1;
  }
  const std::string head = "U " + std::to_string(bytes) + "\n";
  sendAll(fd, reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  const bool sent = sendAll(fd, up.data(), up.size());
  const std::string remote = readLine(fd);
  ::close(fd);
  const long long upMs = msSince(upStart);

  const auto downStart = Clock::now();
  fd = connectTo(addr);
  if (fd < 0) {
    std::perror("qim-vpn-test-client: tcp connect");
    return 1;
  }
  const std::string dhead = "D " + std::to_string(bytes) + "\n";
  sendAll(fd, reinterpret_cast<const std::uint8_t*>(dhead.data()), dhead.size());
  std::vector<std::uint8_t> down;
  down.reserve(static_cast<std::size_t>(bytes));
  std::uint8_t buf[65536];
  while (static_cast<std::int64_t>(down.size()) < bytes) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    down.insert(down.end(), buf, buf + r);
  }
  ::close(fd);
  const long long downMs = msSince(downStart);
  const auto want = pattern(bytes);
  const std::string downHash =
      crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(down.data()), down.size()));
  const std::string wantHash =
      crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(want.data()), want.size()));
  const bool equal = sent && remote == upHash && downHash == wantHash;
  std::printf(
      "tcp bytes=%lld upload_sha256=%s remote_sha256=%s download_sha256=%s equal=%s upload_ms=%lld "
      "download_ms=%lld\n",
      static_cast<long long>(bytes), upHash.c_str(), remote.c_str(), downHash.c_str(),
      equal ? "true" : "false", upMs, downMs);
  return equal ? 0 : 1;
}

}  // namespace qim::vpntestclient

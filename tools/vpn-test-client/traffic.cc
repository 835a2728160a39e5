// Traffic for the road: ICMP echo, and a TCP service that hashes uploads and
// sends a fixed pattern for downloads.
#include <arpa/inet.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/crypto.h"
#include "tools/vpn-test-client/tunnel.h"

namespace qim::vpntestclient {

namespace {

// How long either end of a transfer waits for the other's next bytes. TCP
// carries a connection through a cut of a minute (it retries for about 15
// minutes), but its retransmission back-off means the first bytes after the
// cut may come as long again after it: a shorter wait here ended transfers
// TCP would have finished, and the truncated upload's hash read as if the
// road had changed bytes.
constexpr int kStallSeconds = 120;

void setStallTimeouts(int fd) {
  timeval tv{.tv_sec = kStallSeconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A whole decimal number, nothing else; nullopt otherwise.
std::optional<std::int64_t> parseCount(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Why a receive loop stopped: all it wanted came, the peer closed, no byte
// for kStallSeconds, or another error.
const char* endOf(std::int64_t got, std::int64_t want, ssize_t lastRecv, int lastErrno) {
  if (got >= want) return "whole";
  if (lastRecv == 0) return "eof";
  if (lastErrno == EAGAIN || lastErrno == EWOULDBLOCK) return "stalled";
  return "error";
}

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

std::string readLine(int fd, std::size_t most = 64) {
  std::string line;
  char ch;
  while (line.size() < most && ::recv(fd, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

std::vector<std::uint8_t> pattern(std::int64_t n) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = patternByte(i);
  return out;
}

void serveOne(int fd) {
  setStallTimeouts(fd);
  const std::string line = readLine(fd);
  const auto count = line.size() > 2 ? parseCount(std::string_view(line).substr(2)) : std::nullopt;
  const std::int64_t n = count.value_or(-1);
  if (n < 0 || n > (std::int64_t{256} << 20)) {
    ::close(fd);
    return;
  }
  if (line.starts_with("U ")) {
    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(n));
    std::uint8_t buf[65536];
    ssize_t r = 1;
    int err = 0;
    while (static_cast<std::int64_t>(data.size()) < n) {
      r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        err = errno;
        break;
      }
      data.insert(data.end(), buf, buf + r);
    }
    // The hash, then how many bytes it covers and why the upload ended, so
    // the client tells a short upload from changed bytes.
    const auto got = static_cast<std::int64_t>(data.size());
    const std::string hex = crypto::sha256_hex(std::string_view(
                                reinterpret_cast<const char*>(data.data()), data.size())) +
                            " " + std::to_string(got) + " " + endOf(got, n, r, err) + "\n";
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
  setStallTimeouts(fd);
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
  std::printf("ping target=%s answered=%d sent=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
              target.c_str(), answered, count, pct(0.5), pct(0.99), rtts.empty() ? 0.0 : rtts.back());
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
  // "<sha256> <bytes> <end>" from the server.
  const std::string answer = readLine(fd, 160);
  ::close(fd);
  const long long upMs = msSince(upStart);
  std::string remote = answer, upEnd = "unknown";
  std::int64_t upGot = -1;
  if (auto sp = answer.find(' '); sp != std::string::npos) {
    remote = answer.substr(0, sp);
    std::string_view rest = std::string_view(answer).substr(sp + 1);
    const auto sp2 = rest.find(' ');
    if (auto v = parseCount(rest.substr(0, sp2)); v && *v >= 0 && *v <= bytes) upGot = *v;
    if (sp2 != std::string_view::npos) upEnd = std::string(rest.substr(sp2 + 1));
  }
  if (answer.empty()) upEnd = "no_answer";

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
  ssize_t r = 1;
  int err = 0;
  while (static_cast<std::int64_t>(down.size()) < bytes) {
    r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) {
      err = errno;
      break;
    }
    // More than asked for is as wrong as a changed byte, and kept so.
    down.insert(down.end(), buf, buf + r);
  }
  ::close(fd);
  const long long downMs = msSince(downStart);
  const auto downGot = static_cast<std::int64_t>(down.size());
  const char* downEnd = endOf(std::min(downGot, bytes), bytes, r, err);
  const auto want = pattern(bytes);
  const std::string downHash =
      crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(down.data()), down.size()));
  const std::string wantHash =
      crypto::sha256_hex(std::string_view(reinterpret_cast<const char*>(want.data()), want.size()));
  const bool equal = sent && remote == upHash && downHash == wantHash;
  const bool complete = upGot == bytes && downGot == bytes;
  // Whether the bytes that did arrive are the ones sent: a short transfer
  // with intact=true lost time, not data; intact=false means changed bytes;
  // intact="no answer" that the upload got no answer to judge it by.
  const bool upIntact = upGot >= 0 && remote == crypto::sha256_hex(std::string_view(
                                                    reinterpret_cast<const char*>(up.data()),
                                                    static_cast<std::size_t>(upGot)));
  const bool downIntact = downGot <= bytes && std::equal(down.begin(), down.end(), want.begin());
  // Without the server's answer the upload's bytes cannot be judged: that
  // is said, unless the download already shows changed bytes.
  const char* intact = !downIntact      ? "false"
                       : answer.empty() ? "\"no answer\""
                       : upIntact       ? "true"
                                        : "false";
  std::printf(
      "tcp bytes=%lld upload_sha256=%s remote_sha256=%s download_sha256=%s equal=%s complete=%s "
      "intact=%s upload_bytes=%lld upload_end=%s download_bytes=%lld download_end=%s "
      "upload_ms=%lld download_ms=%lld\n",
      static_cast<long long>(bytes), upHash.c_str(), remote.c_str(), downHash.c_str(),
      equal ? "true" : "false", complete ? "true" : "false", intact, static_cast<long long>(upGot),
      upEnd.c_str(), static_cast<long long>(downGot), downEnd, upMs, downMs);
  return equal ? 0 : 1;
}

}  // namespace qim::vpntestclient

// link-impair on a veth pair between two network namespaces the test makes
// (root only): every datagram is held at least the delay each way, a
// constant delay keeps their order, the share let through at once is
// counted as such, and at the stop the program takes its rules away while a
// datagram it still holds arrives all the same. The holds are lower bounds,
// which a slow machine only lengthens; every wait is an upper bound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace qim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Process;

constexpr auto kBound = 30s;  // upper bound of every wait, never a timing claim
constexpr const char* kDevA = "li-a";
constexpr const char* kAddrA = "10.251.0.1";
constexpr const char* kAddrB = "10.251.0.2";
constexpr std::uint16_t kPort = 9000;
constexpr int kQueue = 9;

// Runs a program; its output, or nullopt (with the reason in `why`) when it failed.
std::optional<std::string> run(const std::vector<std::string>& argv, std::string* why = nullptr) {
  auto r = test_support::run({.program = argv[0],
                              .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                              .env = test_support::minimal_env()},
                             kBound);
  if (r && r->status.success()) return r->out;
  if (why) *why = r ? r->status.describe() + ": " + r->err : r.error().message();
  return std::nullopt;
}

// Why the test cannot run here, or empty.
std::string skipReason() {
  if (::geteuid() != 0) return "needs root: network namespaces and iptables rules";
  for (const char* tool : {"ip", "iptables", "python3"}) {
    if (!run({"sh", "-c", std::string("command -v ") + tool})) return std::string("no ") + tool;
  }
  return "";
}

// Two namespaces joined by a veth pair, a (kDevA, kAddrA) and b (kAddrB);
// removed with everything in them on destruction.
class VethPair {
 public:
  VethPair() {
    const std::string tag = "qli" + std::to_string(::getpid());
    a_ = tag + "-a";
    b_ = tag + "-b";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", a_},
        {"ip", "netns", "add", b_},
        {"ip", "link", "add", kDevA, "netns", a_, "type", "veth", "peer", "name", "li-b", "netns",
         b_},
        {"ip", "-n", a_, "addr", "add", std::string(kAddrA) + "/30", "dev", kDevA},
        {"ip", "-n", b_, "addr", "add", std::string(kAddrB) + "/30", "dev", "li-b"},
        {"ip", "-n", a_, "link", "set", kDevA, "up"},
        {"ip", "-n", b_, "link", "set", "li-b", "up"}};
    for (const auto& step : steps) {
      std::string why;
      if (!run(step, &why)) {
        error_ = step[0] + " " + step[1] + " " + step[2] + ": " + why;
        return;
      }
    }
  }
  ~VethPair() {
    (void)run({"ip", "netns", "del", a_});
    (void)run({"ip", "netns", "del", b_});
  }
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  const std::string& error() const { return error_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_, error_;
};

// A UDP socket bound to addr:kPort in namespace `ns`: made on a thread that
// enters it, and it stays there. -1 when that failed.
int udpSocketIn(const std::string& ns, const char* addr) {
  int fd = -1;
  std::thread([&] {
    const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (::setns(nsfd, CLONE_NEWNET) == 0) {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(kPort), .sin_addr = {}, .sin_zero = {}};
      ::inet_pton(AF_INET, addr, &sa.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::close(nsfd);
  }).join();
  return fd;
}

bool sendSeq(int fd, const char* to, std::uint32_t seq) {
  sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(kPort), .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, to, &sa.sin_addr);
  return ::sendto(fd, &seq, sizeof seq, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
         static_cast<ssize_t>(sizeof seq);
}

// The next datagram's sequence number, or nullopt when none came within the bound.
std::optional<std::uint32_t> receiveSeq(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) {
    return std::nullopt;
  }
  std::uint32_t seq = 0;
  if (::recv(fd, &seq, sizeof seq, 0) != static_cast<ssize_t>(sizeof seq)) return std::nullopt;
  return seq;
}

// link-impair started in namespace `ns` on kDevA, its counters to `stats`.
std::unique_ptr<Process> startImpair(const std::string& ns, const std::string& stats,
                                     const std::vector<std::string>& options) {
  std::vector<std::string> args = {"netns",  "exec", ns,      "python3",     QIM_LINK_IMPAIR,
                                   "--dev",  kDevA,  "--proto", "udp",       "--queue",
                                   std::to_string(kQueue), "--stats", stats};
  args.insert(args.end(), options.begin(), options.end());
  auto p = Process::start({.program = "ip", .args = args, .env = test_support::minimal_env()});
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return nullptr;
  }
  if (!(*p)->wait_for_stdout("link-impair ready", kBound)) {
    ADD_FAILURE() << "link-impair never got ready: " << (*p)->stderr_text();
    return nullptr;
  }
  return std::move(*p);
}

// A counter of the stats line, or -1.
long counter(const std::string& stats, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(stats, m, std::regex("\\b" + name + "=(-?[0-9]+)"))) return -1;
  return std::stol(m[1].str());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Stops the program as the road's clean-up does and returns its stats line;
// its rules must be gone then.
std::string stop(Process& impair, const VethPair& pair, const std::filesystem::path& stats) {
  EXPECT_TRUE(impair.signal(SIGTERM));
  const auto status = impair.wait(kBound);
  EXPECT_TRUE(status.success()) << status.describe() << ": " << impair.stderr_text();
  const auto rules = run({"ip", "netns", "exec", pair.a(), "iptables", "-t", "mangle", "-S"});
  EXPECT_TRUE(rules);
  if (rules) {
    EXPECT_EQ(rules->find("NFQUEUE"), std::string::npos) << *rules;
  }
  return readFile(stats);
}

// A veth pair with a UDP socket at each end and link-impair started on a's
// side with `options`; error() says what failed.
class ImpairedLink {
 public:
  explicit ImpairedLink(const std::vector<std::string>& options) {
    if (!pair_.error().empty()) {
      error_ = pair_.error();
      return;
    }
    a = udpSocketIn(pair_.a(), kAddrA);
    b = udpSocketIn(pair_.b(), kAddrB);
    if (a < 0 || b < 0) {
      error_ = "no UDP socket in the namespaces";
      return;
    }
    impair_ = startImpair(pair_.a(), stats().string(), options);
    if (!impair_) error_ = "link-impair did not start";
  }
  ~ImpairedLink() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;

  const std::string& error() const { return error_; }
  const std::string& nsA() const { return pair_.a(); }
  std::filesystem::path stats() const { return tmp_ / "stats"; }
  // Stops the program; its counters.
  std::string stop() { return qim::stop(*impair_, pair_, stats()); }

  int a = -1, b = -1;  // the sockets at kAddrA and kAddrB

 private:
  VethPair pair_;
  test_support::TempDir tmp_;
  std::unique_ptr<Process> impair_;  // stopped before the namespaces go
  std::string error_;
};

struct HoldCase {
  std::string name;
  std::vector<std::string> options;
  double heldAtLeastMs;  // each datagram's one-way time, either way
  bool inOrder;          // every datagram arrives in the order it was sent
  long delayed;          // of the 2 x kDatagrams seen; -1: some but not all
};

constexpr std::uint32_t kDatagrams = 20;

class LinkImpairTest : public ::testing::TestWithParam<HoldCase> {};

TEST_P(LinkImpairTest, HoldsEachDatagramEachWayAsTold) {
  if (const std::string why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  const HoldCase& c = GetParam();
  ImpairedLink link(c.options);
  ASSERT_EQ(link.error(), "");
  const int fa = link.a, fb = link.b;

  // Out from a, echoed back by b in the order b got them.
  std::vector<Clock::time_point> sentOut(kDatagrams), sentBack(kDatagrams);
  std::vector<std::uint32_t> atB, atA;
  for (std::uint32_t i = 0; i < kDatagrams; ++i) {
    sentOut[i] = Clock::now();
    ASSERT_TRUE(sendSeq(fa, kAddrB, i));
  }
  for (std::uint32_t i = 0; i < kDatagrams; ++i) {
    auto seq = receiveSeq(fb);
    ASSERT_TRUE(seq && *seq < kDatagrams) << "datagram " << i << " of " << kDatagrams << " at b";
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sentOut[*seq]).count();
    EXPECT_GE(ms, c.heldAtLeastMs) << "a to b, datagram " << *seq;
    atB.push_back(*seq);
    sentBack[*seq] = Clock::now();
    ASSERT_TRUE(sendSeq(fb, kAddrA, *seq));
  }
  for (std::uint32_t i = 0; i < kDatagrams; ++i) {
    auto seq = receiveSeq(fa);
    ASSERT_TRUE(seq && *seq < kDatagrams) << "datagram " << i << " of " << kDatagrams << " at a";
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - sentBack[*seq]).count();
    EXPECT_GE(ms, c.heldAtLeastMs) << "b to a, datagram " << *seq;
    atA.push_back(*seq);
  }
  if (c.inOrder) {
    for (std::uint32_t i = 0; i < kDatagrams; ++i) EXPECT_EQ(atB[i], i) << "at b";
    EXPECT_EQ(atA, atB) << "at a";
  }

  const std::string stats = link.stop();
  const long seen = 2 * kDatagrams;
  EXPECT_EQ(counter(stats, "seen"), seen) << stats;
  EXPECT_EQ(counter(stats, "delayed") + counter(stats, "immediate"), seen) << stats;
  if (c.delayed >= 0) {
    EXPECT_EQ(counter(stats, "delayed"), c.delayed) << stats;
  } else {
    EXPECT_GT(counter(stats, "delayed"), 0) << stats;
    EXPECT_GT(counter(stats, "immediate"), 0) << stats;
  }
  for (const char* lost : {"recv_errors", "queue_dropped", "user_dropped"}) {
    EXPECT_EQ(counter(stats, lost), 0) << lost << ": " << stats;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holds, LinkImpairTest,
    ::testing::Values(
        HoldCase{"ConstantDelayKeepsOrder", {"--delay-ms", "150"}, 150, true, 2 * kDatagrams},
        HoldCase{"EveryPacketLetThroughAtOnce", {"--delay-ms", "150", "--reorder", "1"}, 0,
                 false, 0},
        HoldCase{"JitterAndAShareAtOnce",
                 {"--delay-ms", "100", "--jitter-ms", "50", "--reorder", "0.5", "--seed", "1"},
                 0, false, -1}),
    [](const auto& info) { return info.param.name; });

// The number of packets queue kQueue holds in namespace `ns`, or -1.
long heldInQueue(const std::string& ns) {
  const auto table = run({"ip", "netns", "exec", ns, "cat", "/proc/net/netfilter/nfnetlink_queue"});
  if (!table) return -1;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cols(line);
    long queue = -1, port = -1, total = -1;
    if (cols >> queue >> port >> total && queue == kQueue) return total;
  }
  return -1;
}

// Stopped while it holds a datagram for a long delay: the rules go at once,
// the datagram still arrives, and the program ends cleanly.
TEST(LinkImpairStopTest, ADatagramHeldAtTheStopStillArrives) {
  if (const std::string why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  ImpairedLink link({"--delay-ms", "3000"});
  ASSERT_EQ(link.error(), "");
  const int fa = link.a, fb = link.b;

  ASSERT_TRUE(sendSeq(fa, kAddrB, 7));
  const auto until = Clock::now() + kBound;
  while (heldInQueue(link.nsA()) < 1 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(heldInQueue(link.nsA()), 1) << "the datagram never reached the queue";

  const std::string stats = link.stop();
  EXPECT_EQ(receiveSeq(fb), std::optional<std::uint32_t>(7));
  EXPECT_EQ(counter(stats, "delayed"), 1) << stats;
}

}  // namespace
}  // namespace qim

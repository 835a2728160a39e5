// Many idle long polls at once: each is held by one parked receive, costs
// little memory, and ends when its client goes away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "internal/mesh/http_surface_test_util.h"

namespace qim::mesh {
namespace {

// Resident memory one held poll may add. AddressSanitizer's shadow and
// redzones on each connection thread's stack make it about ten times larger, so the
// sanitized build is held to a bound that still catches a buffer per poll.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBytesPerPoll = 256 * 1024;
#else
constexpr long kBytesPerPoll = 64 * 1024;
#endif

using namespace std::chrono_literals;
using namespace qim::mesh::testing;

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int connectTo(const std::string& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(VPNPacketLongPollLoadTest, TwoThousandIdlePollsAreHeldAndEndWithTheirClients) {
  constexpr std::size_t kPolls = 2000;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 3 * kPolls) GTEST_SKIP() << "needs " << 3 * kPolls << " file descriptors";
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 3 * kPolls);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

  auto ingress = std::make_shared<RecordingIngress>();
  ingress->set_max_wait(60s);
  Server s{.VPNPacketIngress = ingress,
           .VPNPacketDownloadBacklog = std::make_shared<VPNPacketDownloadBacklog>()};
  Loopback loop(surfaceHandler(s));

  const long before = residentBytes();
  std::vector<int> clients;
  clients.reserve(kPolls);
  for (std::size_t i = 0; i < kPolls; ++i) {
    const int fd = connectTo(loop.addr());
    ASSERT_GE(fd, 0) << "connection " << i;
    const std::string req =
        "GET /api/v1/clusters/c1/vpn-connections/v" + std::to_string(i) +
        "/tunnel/client/packets?timeout_ms=30000 HTTP/1.1\r\nHost: node\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    clients.push_back(fd);
  }
  ASSERT_TRUE(ingress->wait_parked(kPolls, 60s)) << ingress->parked() << " parked";
  const long grown = residentBytes() - before;
  std::printf("resident growth: %ld bytes per held poll\n", grown / static_cast<long>(kPolls));
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer maps shadow memory and keeps a history for each of the
  // poll threads (over a megabyte each), far past a bound set for the real
  // allocator; its run checks the races only.
  EXPECT_LT(grown / static_cast<long>(kPolls), kBytesPerPoll) << "grew " << grown << " bytes";
#endif
  EXPECT_EQ(ingress->receives().size(), kPolls);

  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(ingress->wait_unparked(10s)) << ingress->parked() << " still parked";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loop.server().open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(loop.server().open_connections(), 0u);
  EXPECT_EQ(ingress->cancelled(), kPolls);
}

}  // namespace
}  // namespace qim::mesh

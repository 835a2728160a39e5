// The TCP transfer tools as the road's checks read them: tcp-check against a
// server on loopback that cuts a direction short or changes a byte must say
// which (a short transfer is not changed data), and tcp-serve must report how
// much of an upload its hash covers and survive a header that is not one.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kClient = QIM_VPN_TEST_CLIENT;

// Byte i of the download pattern the tools agree on.
std::uint8_t patternAt(std::int64_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

int listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int acceptWithin(int lfd, int ms) {
  pollfd p{.fd = lfd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, ms) != 1) return -1;
  return ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string readLine(int fd) {
  std::string line;
  char ch;
  while (line.size() < 200 && ::recv(fd, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

void sendAll(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    b += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::vector<std::uint8_t> recvUpTo(int fd, std::size_t n) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[8192];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

std::string sha(const std::vector<std::uint8_t>& v) {
  return qim::crypto::sha256_hex(
      std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

// How the fake server answers one tcp-check of kBytes each way.
struct Case {
  const char* name;
  std::size_t uploadKept;    // bytes of the upload it reads and hashes
  std::size_t downloadSent;  // bytes of the pattern it sends
  bool flipDownloadByte;     // change one byte of what it sends
  const char* want;          // what the line must hold
  bool answerUpload = true;  // false: it reads the upload and closes unanswered
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kBytes = 200000;

class TCPCheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(TCPCheckTest, SaysWhetherATransferWasShortOrChanged) {
  const Case c = GetParam();
  std::uint16_t port = 0;
  const int lfd = listenLoopback(port);
  ASSERT_GE(lfd, 0);
  std::jthread server([&] {
    // The upload: the header, then as much as this case keeps, answered
    // the way tcp-serve does when its peer closed early.
    if (int fd = acceptWithin(lfd, 20000); fd >= 0) {
      readLine(fd);
      auto got = recvUpTo(fd, c.uploadKept);
      if (!c.answerUpload) {
        ::close(fd);
        fd = -1;
      }
      const std::string answer = sha(got) + " " + std::to_string(got.size()) + " " +
                                 (got.size() == kBytes ? "whole" : "eof") + "\n";
      if (fd >= 0) {
        sendAll(fd, answer.data(), answer.size());
        ::close(fd);
      }
    }
    if (int fd = acceptWithin(lfd, 20000); fd >= 0) {
      readLine(fd);
      std::vector<std::uint8_t> down(c.downloadSent);
      for (std::size_t i = 0; i < down.size(); ++i)
        down[i] = patternAt(static_cast<std::int64_t>(i));
      if (c.flipDownloadByte) down[down.size() / 2] ^= 0x40;
      sendAll(fd, down.data(), down.size());
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  });
  auto run =
      qim::test_support::run({.program = kClient,
                              .args = {"tcp-check", "-target", "127.0.0.1:" + std::to_string(port),
                                       "-bytes", std::to_string(kBytes)},
                              .env = qim::test_support::minimal_env()},
                             60s);
  server.join();
  ::close(lfd);
  ASSERT_TRUE(run.has_value());
  EXPECT_THAT(run->out, HasSubstr(c.want)) << run->out << run->err;
  EXPECT_EQ(run->status.success(), std::string(c.want).starts_with("equal=true"))
      << run->status.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TCPCheckTest,
    ::testing::Values(
        Case{"whole", kBytes, kBytes, false,
             "equal=true complete=true intact=true upload_bytes=200000 upload_end=whole "
             "download_bytes=200000 download_end=whole"},
        Case{"short_upload", 70000, kBytes, false,
             "equal=false complete=false intact=true upload_bytes=70000 upload_end=eof "
             "download_bytes=200000 download_end=whole"},
        Case{"short_download", kBytes, 123457, false,
             "equal=false complete=false intact=true upload_bytes=200000 upload_end=whole "
             "download_bytes=123457 download_end=eof"},
        Case{"changed_download_byte", kBytes, kBytes, true,
             "equal=false complete=true intact=false"},
        Case{"short_and_changed", kBytes, 150000, true, "equal=false complete=false intact=false"},
        // Without an answer nobody can tell whether the upload arrived intact.
        Case{"no_upload_answer", kBytes, kBytes, false,
             "equal=false complete=false intact=\"no answer\" upload_bytes=-1 upload_end=no_answer "
             "download_bytes=200000 download_end=whole",
             false},
        Case{"no_upload_answer_and_changed", kBytes, kBytes, true,
             "equal=false complete=false intact=false upload_bytes=-1 upload_end=no_answer",
             false}),
    [](const auto& info) { return std::string(info.param.name); });

// tcp-serve's upload answer covers what arrived, and says how the upload
// ended; a header that is no count is refused without ending the server.
TEST(TCPServeTest, ReportsHowMuchOfAnUploadItsHashCovers) {
  std::uint16_t port = 0;
  {
    const int probe = listenLoopback(port);
    ASSERT_GE(probe, 0);
    ::close(probe);
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto started = qim::test_support::Process::start({.program = kClient,
                                                    .args = {"tcp-serve", "-listen", addr},
                                                    .env = qim::test_support::minimal_env()});
  ASSERT_TRUE(started.has_value());
  auto& server = *started;
  ASSERT_TRUE(server->wait_for_stdout("tcp serving", 10s)) << server->stderr_text();

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto dial = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    return fd;
  };

  for (const char* bad : {"U lots\n", "D -5\n", "U 99999999999999999999999\n"}) {
    const int fd = dial();
    sendAll(fd, bad, std::strlen(bad));
    char ch;
    EXPECT_EQ(::recv(fd, &ch, 1, 0), 0) << bad;  // closed, nothing sent
    ::close(fd);
  }

  std::vector<std::uint8_t> part(4000);
  for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<std::uint8_t>(i * 7);
  const int fd = dial();
  sendAll(fd, "U 10000\n", 8);
  sendAll(fd, part.data(), part.size());
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readLine(fd), sha(part) + " 4000 eof");
  ::close(fd);
  EXPECT_FALSE(server->exited()) << server->stderr_text();
}

}  // namespace

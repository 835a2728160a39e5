// A loopback UDP socket that reads and discards every datagram, for tests of
// peers that cannot be reached: a QUIC dial to it neither completes nor fails
// before its own handshake time-out, like a dial to an address that is
// routed nowhere.
//
//   test_support::UDPBlackHole dead("127.0.0.2");
//   dial("quic://" + dead.endpoint());   // hangs; dead.swallowed() grows
//   dial("quic://" + closedUDPEndpoint());  // fails at once
//
// Thread-safety: endpoint() and swallowed() may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace qim::test_support {

// "127.0.0.1:port" of a loopback UDP port nobody listens on (bound and
// closed again): a QUIC dial there fails at once, with ICMP port
// unreachable, as one to a restarted peer's old port does.
inline std::string closedUDPEndpoint() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

class UDPBlackHole {
 public:
  // Binds an ephemeral port on `host`, an IPv4 loopback address.
  explicit UDPBlackHole(const char* host) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, host, &a.sin_addr), 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    endpoint_ = std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
    // The reader wakes this often to see whether it is to stop.
    timeval tick{.tv_sec = 0, .tv_usec = 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    reader_ = std::jthread([this](std::stop_token stop) {
      char buf[2048];
      while (!stop.stop_requested()) {
        if (::recv(fd_, buf, sizeof buf, 0) > 0) ++swallowed_;
      }
    });
  }
  ~UDPBlackHole() {
    reader_.request_stop();
    reader_.join();
    ::close(fd_);
  }
  UDPBlackHole(const UDPBlackHole&) = delete;
  UDPBlackHole& operator=(const UDPBlackHole&) = delete;

  // "host:port" of the socket.
  const std::string& endpoint() const { return endpoint_; }
  // Datagrams read and dropped so far.
  int swallowed() const { return swallowed_.load(); }

 private:
  int fd_;
  std::string endpoint_;
  std::atomic<int> swallowed_{0};
  std::jthread reader_;
};

}  // namespace qim::test_support

// Test support: a UDP relay on loopback that reaches a server from another
// loopback address, so one machine can play peers of several addresses.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qim::mesh::testing {

// Forwards UDP datagrams between clients on 127.0.0.1 and a server, sending
// from another loopback address, so that a client dialling it reaches the
// server from that address.
class LoopbackRelay {
 public:
  LoopbackRelay(const std::string& server, const char* from) {
    front_ = udpSocket("127.0.0.1");
    back_ = udpSocket(from);
    const auto colon = server.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(server.substr(colon + 1))));
    inet_pton(AF_INET, server.substr(0, colon).c_str(), &to.sin_addr);
    EXPECT_EQ(connect(back_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    getsockname(front_, reinterpret_cast<sockaddr*>(&self), &len);
    addr_ = fmt::format("127.0.0.1:{}", ntohs(self.sin_port));
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~LoopbackRelay() {
    thread_.request_stop();
    thread_.join();
    close(front_);
    close(back_);
  }
  const std::string& addr() const { return addr_; }

 private:
  static int udpSocket(const char* ip) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    return fd;
  }
  void run(const std::stop_token& stop) {
    std::vector<char> buf(65536);
    sockaddr_in client{};
    socklen_t clientLen = 0;
    while (!stop.stop_requested()) {
      pollfd fds[] = {{.fd = front_, .events = POLLIN, .revents = 0},
                      {.fd = back_, .events = POLLIN, .revents = 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        client = from;
        clientLen = len;
        (void)::send(back_, buf.data(), static_cast<std::size_t>(n), 0);
      }
      for (ssize_t n; (n = recv(back_, buf.data(), buf.size(), 0)) >= 0;) {
        if (clientLen == 0) continue;
        (void)sendto(front_, buf.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&client), clientLen);
      }
    }
  }
  int front_ = -1, back_ = -1;
  std::string addr_;
  std::jthread thread_;
};

}  // namespace qim::mesh::testing

// A loopback UDP relay in front of one server, for tests of a slow but live
// path: it drops the client's first datagrams (a lost QUIC Initial) and holds
// every datagram it passes, either way, for a fixed delay.
//
//   test_support::UDPSlowRelay slow("127.0.0.3", server.endpoint(), 250ms);
//   dial("quic://" + slow.endpoint());   // completes, a retransmission later
//
// One client at a time: replies go to the address the last datagram came
// from. Thread-safety: endpoint(), dropped() and passed() from any thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace qim::test_support {

class UDPSlowRelay {
 public:
  // Binds an ephemeral port on `host` (an IPv4 loopback address) and relays
  // to `server` ("ipv4:port").
  UDPSlowRelay(const char* host, const std::string& server, std::chrono::milliseconds delay,
               int dropFirst = 1)
      : front_(::socket(AF_INET, SOCK_DGRAM, 0)),
        back_(::socket(AF_INET, SOCK_DGRAM, 0)),
        delay_(delay),
        dropFirst_(dropFirst) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, host, &a.sin_addr), 1);
    EXPECT_EQ(::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    endpoint_ = std::string(host) + ":" + std::to_string(ntohs(a.sin_port));

    const auto colon = server.rfind(':');
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<std::uint16_t>(std::stoi(server.substr(colon + 1))));
    EXPECT_EQ(::inet_pton(AF_INET, server.substr(0, colon).c_str(), &s.sin_addr), 1);
    EXPECT_EQ(::connect(back_, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);

    relay_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~UDPSlowRelay() {
    relay_.request_stop();
    relay_.join();
    ::close(front_);
    ::close(back_);
  }
  UDPSlowRelay(const UDPSlowRelay&) = delete;
  UDPSlowRelay& operator=(const UDPSlowRelay&) = delete;

  // "host:port" the client dials.
  const std::string& endpoint() const { return endpoint_; }
  int dropped() const { return dropped_.load(); }
  int passed() const { return passed_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct held {
    Clock::time_point due;
    bool toServer;
    std::vector<char> bytes;
  };

  void run(const std::stop_token& stop) {
    std::deque<held> queue;  // in due order: one delay for all
    sockaddr_in client{};
    bool haveClient = false;
    std::vector<char> buf(65536);
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{.fd = front_, .events = POLLIN, .revents = 0},
                       {.fd = back_, .events = POLLIN, .revents = 0}};
      ::poll(fds, 2, 5);
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          client = from;
          haveClient = true;
          if (dropped_.load() < dropFirst_) {
            ++dropped_;
          } else {
            queue.push_back({Clock::now() + delay_, true, {buf.begin(), buf.begin() + n}});
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0) queue.push_back({Clock::now() + delay_, false, {buf.begin(), buf.begin() + n}});
      }
      while (!queue.empty() && queue.front().due <= Clock::now()) {
        const held& h = queue.front();
        if (h.toServer) {
          (void)::send(back_, h.bytes.data(), h.bytes.size(), 0);
        } else if (haveClient) {
          (void)::sendto(front_, h.bytes.data(), h.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&client), sizeof client);
        }
        ++passed_;
        queue.pop_front();
      }
    }
  }

  int front_;
  int back_;
  const std::chrono::milliseconds delay_;
  const int dropFirst_;
  std::string endpoint_;
  std::atomic<int> dropped_{0};
  std::atomic<int> passed_{0};
  std::jthread relay_;
};

}  // namespace qim::test_support

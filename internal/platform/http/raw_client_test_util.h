// A raw loopback client for tests that send bytes no HTTP client library
// would (absolute-form targets, dot segments, upgrade requests), or that
// come from another loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace qim::platform::http::testing {

// A blocking TCP connection to "127.0.0.1:port" `addr` from the loopback
// address `source` (another client host to the server), with the receive
// buffer `rcvbuf` asked for before connecting (0: the system's); -1 when it
// fails.
inline int raw_connect(const std::string& addr, const char* source = "127.0.0.1", int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives on `fd` until the peer closes it or `wait` runs out.
inline std::string raw_read_all(int fd, std::chrono::milliseconds wait) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `request` to "127.0.0.1:port" `addr` from the loopback address
// `source` and returns what arrives until the server closes the connection
// or `wait` runs out; empty when the connection fails.
inline std::string raw_exchange_from(const std::string& addr, const char* source,
                                     std::string_view request,
                                     std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  const int fd = raw_connect(addr, source);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = raw_read_all(fd, wait);
  ::close(fd);
  return out;
}

// Sends `request` to "127.0.0.1:port" `addr` and returns what arrives until
// the server closes the connection or `wait` runs out.
inline std::string raw_exchange(const std::string& addr, std::string_view request,
                                std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  return raw_exchange_from(addr, "127.0.0.1", request, wait);
}

}  // namespace qim::platform::http::testing

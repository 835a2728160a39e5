// Socket addresses: parsing "host:port", resolving, and formatting.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/error.h"

namespace qim::platform::quic::detail {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  int family() const { return ss.ss_family; }
  uint16_t port() const;
  void set_port(uint16_t port);
};

// "host:port", "[v6]:port" or ":port" (empty host) into host and port.
Result<std::pair<std::string, std::string>> split_host_port(std::string_view addr);
// Resolves a host (IP literal or name) and numeric or service port for UDP.
Result<SockAddr> resolve_udp(const std::string& host, const std::string& port);
// IPv4 as an IPv4-mapped IPv6 address; IPv6 unchanged.
SockAddr to_v6(const SockAddr& a);
// "a.b.c.d:port" (also for IPv4-mapped IPv6) or "[v6]:port".
std::string format_addr(const SockAddr& a);

}  // namespace qim::platform::quic::detail

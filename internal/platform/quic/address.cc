/*
 * Turns address text into socket addresses and back. Text is split into host and port, getaddrinfo
 * resolves the pair into a SockAddr, and that can be mapped to IPv6 or printed again. The stored
 * family decides which sockaddr layout the storage is read as, and ports stay in network byte
 * order inside it. Bad text and failed lookups come back as error results.
 */
#include "internal/platform/quic/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <charconv>
#include <cstring>

namespace qim::platform::quic::detail {

uint16_t SockAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// With a family other than IPv4 or IPv6 this does nothing, so the family must be set first.
void SockAddr::set_port(uint16_t port) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
}

Result<std::pair<std::string, std::string>> split_host_port(std::string_view addr) {
  // The last colon is the separator: "[::1]:443" splits into "[::1]" and "443".
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return fail(errorf("address {}: missing port in address", addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" fails here too, so at least two characters remain and size() - 2 cannot wrap.
    if (host.back() != ']') return fail(errorf("address {}: missing ']' in address", addr));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Bare "::1" lands here: the split leaves ":" as host and "1" as port.
    return fail(errorf("address {}: too many colons in address", addr));
  }
  if (port.empty()) return fail(errorf("address {}: missing port in address", addr));
  return std::pair{std::string(host), std::string(port)};
}

Result<SockAddr> resolve_udp(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(errorf("lookup {}: {}", host, gai_strerror(rc)));
  SockAddr out;
  // Prefer the first IPv4 or IPv6 result, in the resolver's order.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
        ai->ai_addrlen <= sizeof(out.ss)) {
      std::memcpy(&out.ss, ai->ai_addr, ai->ai_addrlen);
      out.len = static_cast<socklen_t>(ai->ai_addrlen);
      break;
    }
  }
  freeaddrinfo(res);
  // A length still at zero means the loop copied no result.
  if (out.len == 0) return fail(errorf("lookup {}: no IP address", host));
  return out;
}

SockAddr to_v6(const SockAddr& a) {
  if (a.family() != AF_INET) return a;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
  SockAddr out;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = in->sin_port;
  in6->sin6_addr.s6_addr[10] = 0xff;
  in6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&in6->sin6_addr.s6_addr[12], &in->sin_addr, 4);
  out.len = sizeof(sockaddr_in6);
  return out;
}

std::string format_addr(const SockAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (a.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    // Undoes the mapping of to_v6, so a peer prints the same whichever form holds it.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof(buf));
      return std::string(buf) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return "";
}

}  // namespace qim::platform::quic::detail

/*
 * Turns a "host:port" text into a listening TCP socket. listen() splits the text, resolves the
 * host or takes the wildcard, then creates, binds and listens, closing the descriptor by hand on
 * failure because no Listener owns it yet. The address and port it stores are read back from the
 * bound socket. From then on the descriptor has one owner: a move or release() leaves -1 behind,
 * which the destructor takes as nothing to close.
 */
#include "internal/platform/http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qim::platform::http {

const Error ErrAddressInUse = Error::sentinel("address already in use");

namespace {

std::string sockaddr_text(const sockaddr_storage& ss, int* port) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    *port = ntohs(a->sin6_port);
    // An IPv4 address in mapped form is printed as plain IPv4, from the last four of its 16 bytes,
    // without brackets.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(*port);
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, *port);
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  *port = ntohs(a->sin_port);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(*port);
}

Error sys_error(std::string_view addr, std::string_view op, int err) {
  std::string text = std::strerror(err);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string msg = fmt::format("listen tcp {}: {}: {}", addr, op, text);
  // Wrapping the sentinel lets callers recognise a taken port without comparing message text.
  if (err == EADDRINUSE) return Error(msg, {ErrAddressInUse});
  return Error(msg);
}

}  // namespace

Result<Listener> Listener::listen(std::string_view addr) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80". An unbracketed
  // "::1:80" leaves a host with colons in it, which is refused below as ambiguous.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return fail(errorf("listen tcp {}: address {}: missing port in address", addr, addr));
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    return fail(errorf("listen tcp {}: address {}: too many colons in address", addr, addr));
  // Appended, not assigned: GCC 12 warns (-Wrestrict) on a string assigned a
  // literal once inlined here.
  if (port.empty()) port.push_back('0');

  sockaddr_storage ss{};
  socklen_t sslen = 0;
  bool dual = false;
  // No host means every local address: the IPv6 wildcard, which also takes IPv4 once IPV6_V6ONLY
  // is cleared below.
  if (host.empty()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    sslen = sizeof *a;
    dual = true;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res)
      return fail(errorf("listen tcp {}: lookup {}: {}", addr, host, gai_strerror(rc)));
    // Go listens on the first IPv4 address of a name when there is one.
    addrinfo* pick = res;
    for (addrinfo* p = res; p; p = p->ai_next)
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
    // Copied out before freeaddrinfo(), which frees the memory `pick` points into.
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    sslen = pick->ai_addrlen;
    freeaddrinfo(res);
  }
  char* end = nullptr;
  long pnum = std::strtol(port.c_str(), &end, 10);
  // The text must be used up to its end, so "80a" fails. Port 0 passes and lets the kernel choose
  // a free one.
  if (*end != '\0' || pnum < 0 || pnum > 65535)
    return fail(errorf("listen tcp {}: address {}: invalid port", addr, port));
  if (ss.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(pnum));
  else
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(pnum));

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only the wildcard falls back to IPv4; a host given as an IPv6 address fails with the socket
  // error instead.
  if (fd < 0 && dual) {
    // No IPv6 on this host: every IPv4 address instead.
    ss = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(pnum));
    sslen = sizeof *a;
    dual = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail(sys_error(addr, "socket", errno));
  // SO_REUSEADDR lets a restarted server bind while connections of the previous one linger in
  // TIME_WAIT.
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sslen) != 0) {
    // Saved first, because close() may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    return fail(sys_error(addr, "bind", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sys_error(addr, "listen", e));
  }
  // Asked of the kernel because a request for port 0 shows its real port only after bind().
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  Listener l;
  l.fd_ = fd;
  l.v6_ = bound.ss_family == AF_INET6;
  l.addr_ = sockaddr_text(bound, &l.port_);
  return l;
}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_), v6_(o.v6_), addr_(std::move(o.addr_)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this check, a self-assignment would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
    v6_ = o.v6_;
    addr_ = std::move(o.addr_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must close the returned descriptor; a second call returns -1.
int Listener::release() { return std::exchange(fd_, -1); }

}  // namespace qim::platform::http

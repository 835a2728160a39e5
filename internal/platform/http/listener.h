// A bound, listening TCP socket (Go's net.Listen("tcp", addr)).
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace qim::platform::http {

// The address is taken by another socket; listen errors wrap it.
extern const Error ErrAddressInUse;  // "address already in use"

// Move-only owner of the socket; the server takes it over in serve().
class Listener {
 public:
  // `addr` is "host:port", "[v6]:port" or ":port" (every local address, both
  // IPv6 and IPv4); port 0 picks a free port. Errors read as Go's:
  // "listen tcp 127.0.0.1:80: bind: address already in use".
  static Result<Listener> listen(std::string_view addr);

  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  // The bound address, "127.0.0.1:43117" or "[::]:19131".
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  bool ipv6() const { return v6_; }
  int fd() const { return fd_; }
  // Gives up ownership of the socket.
  int release();

 private:
  int fd_ = -1;
  int port_ = 0;
  bool v6_ = false;
  std::string addr_;
};

}  // namespace qim::platform::http

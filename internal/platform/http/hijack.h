// Taking a connection over from the server (Go's http.Hijacker), for the
// WebSocket upgrade and tunnels. Only code that speaks on the raw socket
// includes this header (it brings in Boost.Asio).
//
//   if (auto* hj = w.hijacker()) {
//     auto conn = hj->hijack();           // the server no longer touches it
//     ... conn->socket, conn->buffered (bytes already read past the headers)
//   }
//
// The socket stays bound to the server's I/O threads, so asynchronous
// operations on it run there; keep them on one strand per connection. The
// request's context still ends when the handler returns, and when the Server
// is destroyed; shutdown() does not wait for hijacked connections.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "internal/platform/error.h"

namespace qim::platform::http {

struct HijackedConn {
  boost::asio::ip::tcp::socket socket;
  std::string buffered;
};

class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // Fails with ErrHijacked when called twice, and when the reply has already
  // been started ("http: response already written").
  virtual Result<std::unique_ptr<HijackedConn>> hijack() = 0;
};

}  // namespace qim::platform::http

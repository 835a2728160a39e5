// Streaming reverse proxy (Go's httputil.ReverseProxy) over the platform
// HTTP client.
//
//   auto proxy = std::make_shared<http::ReverseProxy>(
//       http::ProxyTarget{.scheme = "https", .host = "cp.example:8443"},
//       http::ReverseProxyOptions{.set_headers = {{"X-Entry", "node-1"}}});
//   mux.handle("/api/", proxy);
//
// Each request goes to the target's scheme and host with the path (escaped,
// as the client sent it) and the raw query unchanged; the target never comes
// from an absolute-form request target or from the Host header. On the way
// up: hop-by-hop headers are dropped (also every header named by
// "Connection"), "Content-Length" and "Expect" are left to the client, the
// `set_headers` replace whatever the client sent under those names, the
// client's address is appended to "X-Forwarded-For", and "Host" becomes the
// target's host. On the way back: the upstream status, headers (hop-by-hop
// dropped) and body are relayed as they arrive.
//
// Bodies stream both ways: neither is ever held whole, so the memory a
// transfer takes does not grow with its size, and a slow reader on either
// side slows the other through TCP. There is no time limit; the client going
// away ends the upstream transfer.
//
// Answers of the proxy itself: 502 with an empty body when the upstream
// cannot be reached or gives no reply; 502 with nothing sent upstream for a
// protocol upgrade (not relayed) and for a request whose Host is the target
// itself (it would come back to this proxy); 405 with nothing sent upstream
// for CONNECT (no tunnel is relayed); 400 with nothing sent upstream for a
// path with a "." or ".." segment, escaped or not (it would leave the
// proxied subtree upstream; the multiplexer redirects such paths of other
// methods before they get here). An upstream body that fails
// midway aborts the reply, so the client sees it cut short rather than
// complete. Nothing is logged.
//
// Thread-safety: serve_http may run on many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/handler.h"
#include "internal/platform/http/headers.h"

namespace qim::platform::httpclient {
class Client;
}

namespace qim::platform::http {

struct ProxyTarget {
  std::string scheme;  // "http" or "https"
  std::string host;    // "host", "host:port" or "[v6]:port"
};

// The scheme (lower-cased) and host of an absolute URL, as Go's url.Parse
// finds them: user information is not part of the host, a port is digits.
// nullopt for text that does not parse or lacks a scheme or a host
// ("cp.example/api/v1", "http:///x").
std::optional<ProxyTarget> parse_proxy_target(std::string_view url);

struct ReverseProxyOptions {
  // Set on every outgoing request, replacing any value the client sent.
  Headers set_headers{};
  // The client that carries the requests; nullptr: one of the proxy's own,
  // without a time-out.
  std::shared_ptr<httpclient::Client> client{};
};

class ReverseProxy : public Handler {
 public:
  explicit ReverseProxy(ProxyTarget target, ReverseProxyOptions options = {});
  void serve_http(ResponseWriter& w, Request& r) override;

 private:
  ProxyTarget target_;
  ReverseProxyOptions options_;
};

// True for the headers that belong to one connection, never relayed
// ("Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
// "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade").
bool is_hop_by_hop_header(std::string_view name);

}  // namespace qim::platform::http

// The reverse proxy that passes the control plane's API and downloads
// through this node.
#include "internal/mesh/server.h"
#include "internal/platform/http/reverse_proxy.h"

namespace qim::mesh {

namespace http = platform::http;

http::HandlerPtr Server::backendProxy() const {
  auto target = http::parse_proxy_target(BackendProxyBaseURL);
  if (!target) {
    return http::handler_func([](http::ResponseWriter& w, http::Request&) {
      http::error(w, "backend proxy misconfigured", 503);
    });
  }
  http::ReverseProxyOptions options;
  options.set_headers.set(EntryNodeHeader, Local.NodeID);
  options.set_headers.set(EntryClusterHeader, Local.ClusterID);
  return std::make_shared<http::ReverseProxy>(std::move(*target), std::move(options));
}

}  // namespace qim::mesh

// The reverse proxy that passes the control plane's API and downloads
// through this node.
#include <optional>
#include <string>

#include "internal/mesh/server.h"
#include "internal/platform/http/reverse_proxy.h"

namespace qim::mesh {

namespace http = platform::http;

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme and host of an absolute URL, as Go's url.Parse finds them
// (scheme lower-cased, user information not part of the host); nullopt for
// text that does not parse or lacks either.
std::optional<http::ProxyTarget> parseBaseURL(std::string_view url) {
  auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  for (char c : authority) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\' || c == '"' || c == '<' || c == '>' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}')
      return std::nullopt;
  }
  // A port, when given, is digits (an IPv6 literal keeps its colons inside
  // brackets).
  std::string_view hostport = authority;
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostport.remove_prefix(close + 1);
    if (!hostport.empty() && hostport.front() != ':') return std::nullopt;
  } else if (auto c = hostport.find(':'); c != std::string_view::npos) {
    hostport.remove_prefix(c);
  } else {
    hostport = {};
  }
  if (!hostport.empty()) {
    for (char c : hostport.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return http::ProxyTarget{.scheme = std::move(scheme), .host = std::string(authority)};
}

}  // namespace

http::HandlerPtr Server::backendProxy() const {
  auto target = parseBaseURL(BackendProxyBaseURL);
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

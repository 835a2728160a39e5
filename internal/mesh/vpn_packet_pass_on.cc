// The pass-on of a VPN packet request to the control plane, for when the
// mesh cannot serve it.
#include "internal/mesh/server.h"
#include "internal/mesh/vpn_packet_http.h"
#include "internal/platform/http/headers.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/strings.h"

namespace qim::mesh {

namespace http = platform::http;
namespace httpclient = platform::httpclient;

namespace {

struct BaseURL {
  std::string scheme;
  std::string host;  // with the port, without user information
};

std::optional<BaseURL> parseBaseURL(std::string_view text) {
  // Go's url.Parse: a scheme is a letter followed by letters, digits, "+",
  // "-" or "."; the authority follows "//" up to the path, query or fragment.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return std::nullopt;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  for (unsigned char c : authority) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return BaseURL{strings::ToLowerASCII(scheme), std::string(authority)};
}

}  // namespace

bool proxyVPNPacketIngressToBackendPath(const Server& s, http::ResponseWriter& w, http::Request& r,
                                        std::optional<std::string_view> body,
                                        std::string_view backendPath) {
  const std::string_view baseText = strings::TrimSpace(s.BackendProxyBaseURL);
  if (baseText.empty()) return false;
  auto base = parseBaseURL(baseText);
  if (!base) return false;
  if (http::iequals(base->host, r.host)) return false;

  std::string target = base->scheme + "://" + base->host;
  if (!backendPath.empty()) {
    target += backendPath;
    if (!r.raw_query.empty()) target += "?" + r.raw_query;
  } else {
    target += r.raw_path.empty() ? "/" : r.raw_path;
    if (!r.raw_query.empty()) target += "?" + r.raw_query;
  }

  httpclient::Request req{.method = r.method, .url = std::move(target)};
  for (std::string_view name : {"Accept", "Content-Type"}) {
    if (auto v = r.headers.get(name); !v.empty()) req.headers.push_back({std::string(name), v});
  }
  req.headers.push_back({"X-QIM-Entry-Node", s.Local.NodeID});
  req.headers.push_back({"X-QIM-Entry-Cluster", s.Local.ClusterID});
  if (body && r.method != "GET") req.body = std::string(*body);

  bool answered = false;
  req.on_response = [&](const httpclient::Response& resp) {
    if (auto ct = resp.header("Content-Type"); ct && !ct->empty()) {
      w.header().set("Content-Type", *ct);
    }
    w.write_header(resp.status);
    answered = true;
    return true;
  };
  req.on_body = [&](std::string_view chunk) { return w.write(chunk).has_value(); };
  auto resp = httpclient::default_client().send(r.context(), req);
  return answered || resp.has_value();
}

}  // namespace qim::mesh

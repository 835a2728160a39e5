// The pass-on of a VPN packet request to the control plane, for when the
// mesh cannot serve it.
#include <condition_variable>
#include <mutex>

#include "internal/client/packet_batch.h"
#include "internal/mesh/server.h"
#include "internal/mesh/vpn_packet_http.h"
#include "internal/platform/http/headers.h"
#include "internal/platform/http/reverse_proxy.h"
#include "internal/platform/http/url.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/strings.h"

namespace qim::mesh {

namespace http = platform::http;
namespace httpclient = platform::httpclient;

const Error ErrVPNPassOnBusy =
    Error::sentinel("too many vpn packet calls to the control plane in progress");
const Error ErrVPNPassOnAnswerTooLarge =
    Error::sentinel("vpn packet answer from the control plane is too large");

namespace {

struct PassOnPlaces {
  std::mutex mu;
  std::condition_variable_any freed;
  std::size_t held = 0;
};

PassOnPlaces& passOnPlaces() {
  static PassOnPlaces* places = new PassOnPlaces();
  return *places;
}

}  // namespace

VPNPassOnPlace::~VPNPassOnPlace() {
  if (!held_) return;
  PassOnPlaces& places = passOnPlaces();
  {
    std::lock_guard lk(places.mu);
    --places.held;
  }
  places.freed.notify_one();
}

VPNPassOnPlace takeVPNPassOnPlace(const Context& ctx) {
  PassOnPlaces& places = passOnPlaces();
  VPNPassOnPlace place;
  std::unique_lock lk(places.mu);
  if (ctx.wait_until(places.freed, lk, steady_after(vpnPassOnPlaceWait),
                     [&] { return places.held < maxConcurrentVPNPassOnCalls; })) {
    ++places.held;
    place.held_ = true;
  }
  return place;
}

bool proxyVPNPacketIngressToBackendPath(const Server& s, http::ResponseWriter& w, http::Request& r,
                                        std::optional<std::string_view> body,
                                        std::string_view backendPath,
                                        std::optional<std::string_view> query) {
  const std::string_view baseText = strings::TrimSpace(s.BackendProxyBaseURL);
  if (baseText.empty()) return false;
  auto base = http::parse_proxy_target(baseText);
  if (!base) return false;
  if (http::iequals(base->host, r.host)) return false;

  std::string target = base->scheme + "://" + base->host;
  if (!backendPath.empty()) {
    target += backendPath;
  } else {
    target += r.raw_path.empty() ? "/" : r.raw_path;
  }
  const std::string_view rawQuery = query.value_or(std::string_view(r.raw_query));
  if (!rawQuery.empty()) {
    target += '?';
    target += rawQuery;
  }

  httpclient::Request req{.method = r.method, .url = std::move(target)};
  for (std::string_view name : {"Accept", "Content-Type"}) {
    if (auto v = r.headers.get(name); !v.empty()) req.headers.push_back({std::string(name), v});
  }
  req.headers.push_back({"X-QIM-Entry-Node", s.Local.NodeID});
  req.headers.push_back({"X-QIM-Entry-Cluster", s.Local.ClusterID});
  if (body && r.method != "GET") req.body = std::string(*body);

  // The answer is taken whole before the client sees any of it: a client
  // that reads slowly (or never) then holds no place, and the place is free
  // once the control plane has answered. Its packets have left the control
  // plane's queue by then, so the bound is the largest answer the node's own
  // relay client takes, not the bound on what a client sends.
  req.body_limit = client::vpnPacketBatchMaxBytes;
  httpclient::Response answer;
  {
    VPNPassOnPlace place = takeVPNPassOnPlace(r.context());
    if (!place) {
      http::error(w, ErrVPNPassOnBusy.message(), 503);
      return true;
    }
    auto [callCtx, cancelCall] = with_timeout(r.context(), s.VPNPassOnTimeout);
    auto resp = httpclient::default_client().send(callCtx, req);
    cancelCall();
    if (!resp) return false;
    answer = std::move(*resp);
  }
  if (answer.body_truncated) {
    http::error(w, ErrVPNPassOnAnswerTooLarge.message(), 502);
    return true;
  }
  // A body cut short is a failed transport, not an answer to relay in part.
  if (answer.body_error) return false;
  if (auto ct = answer.header("Content-Type"); ct && !ct->empty()) {
    w.header().set("Content-Type", *ct);
  }
  w.write_header(answer.status);
  if (!answer.body.empty()) (void)w.write(answer.body);
  return true;
}

std::string vpnIngressQueryWithWait(std::string_view rawQuery, std::chrono::milliseconds wait) {
  std::string out;
  std::size_t from = 0;
  while (from <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', from);
    if (end == std::string_view::npos) end = rawQuery.size();
    const std::string_view pair = rawQuery.substr(from, end - from);
    from = end + 1;
    if (pair.empty()) continue;
    // Compared decoded, as the control plane reads it ("timeout%5Fms" too).
    auto key = http::unescape_query(pair.substr(0, pair.find('=')));
    if (key && *key == "timeout_ms") continue;
    out.append(pair).push_back('&');
  }
  out += "timeout_ms=" + std::to_string(wait.count());
  return out;
}

}  // namespace qim::mesh

/*
 * Serves VPN client packets over plain HTTP: it recognises the direct and service-channel paths,
 * admits the request, then answers a GET with packets for the client or takes a POST toward the
 * gateway. Both route families reduce to one parameter struct, so the exchange code is shared and
 * differs only by the fallback settings it is given. A download tries the backlog, then the
 * ingress, then the control plane; an upload tries the ingress, then the control plane. Once a
 * pass-on reports true an answer exists, and nothing more may be written. WebSocket paths are
 * parsed and admitted here, then handed over.
 */
#include "internal/mesh/vpn_packet_http.h"

#include <array>
#include <charconv>
#include <limits>

#include "internal/client/packet_batch.h"
#include "internal/mesh/server.h"
#include "internal/mesh/vpn_packet_websocket.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/encoding.h"
#include "internal/platform/fair_share.h"
#include "internal/platform/http/url.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/strings.h"

namespace qim::mesh {

namespace http = platform::http;

namespace {

// The path's segments once every leading and trailing "/" is removed, when
// there are exactly `N`.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> splitSegments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The segments are views into the caller's `path`, so they are valid only as long as its text
  // is; the parsers below copy out what they keep.
  std::array<std::string_view, N> out;
  std::size_t n = 0;
  while (true) {
    const std::size_t slash = path.find('/');
    // Tested before the store, so a path with more than N segments cannot write past the array.
    if (n == N) return std::nullopt;
    // An inner "//" yields an empty segment rather than being skipped: "a//b" counts as three.
    // Without a slash left, `slash` is npos and substr takes the whole remainder.
    out[n++] = path.substr(0, slash);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (n != N) return std::nullopt;
  return out;
}

// `fixed` holds the expected segment, or "" where an identifier belongs
// (which must then be non-empty).
template <std::size_t N>
bool matchShape(const std::array<std::string_view, N>& segs,
                const std::array<std::string_view, N>& fixed) {
  for (std::size_t i = 0; i < N; ++i) {
    // An empty segment from a doubled "/" therefore fails in an identifier's place as well as in a
    // fixed one.
    if (fixed[i].empty() ? segs[i].empty() : segs[i] != fixed[i]) return false;
  }
  return true;
}

// The two shapes differ in length, 10 segments with the closing "ws" and 9 without, so no path can
// match both. Segment 3 is the cluster and segment 5 the VPN connection; ChannelID is left empty.
std::optional<vpnPacketPath> parseDirect(std::string_view path, bool ws) {
  if (ws) {
    auto s = splitSegments<10>(path);
    if (!s || !matchShape<10>(*s, {"api", "v1", "clusters", "", "vpn-connections", "", "tunnel",
                                   "client", "packets", "ws"})) {
      return std::nullopt;
    }
    return vpnPacketPath{std::string((*s)[3]), {}, std::string((*s)[5])};
  }
  auto s = splitSegments<9>(path);
  if (!s || !matchShape<9>(*s, {"api", "v1", "clusters", "", "vpn-connections", "", "tunnel",
                                "client", "packets"})) {
    return std::nullopt;
  }
  return vpnPacketPath{std::string((*s)[3]), {}, std::string((*s)[5])};
}

// Works as parseDirect does, with 11 or 10 segments: 3 is the cluster, 6 the channel and 8 the VPN
// connection. A direct WebSocket path also has 10 segments, but its fixed segments differ, so the
// families stay apart.
std::optional<vpnPacketPath> parseServiceChannel(std::string_view path, bool ws) {
  if (ws) {
    auto s = splitSegments<11>(path);
    if (!s || !matchShape<11>(*s, {"api", "v1", "clusters", "", "fabric", "service-channels", "",
                                   "vpn-connections", "", "packets", "ws"})) {
      return std::nullopt;
    }
    return vpnPacketPath{std::string((*s)[3]), std::string((*s)[6]), std::string((*s)[8])};
  }
  auto s = splitSegments<10>(path);
  if (!s || !matchShape<10>(*s, {"api", "v1", "clusters", "", "fabric", "service-channels", "",
                                 "vpn-connections", "", "packets"})) {
    return std::nullopt;
  }
  return vpnPacketPath{std::string((*s)[3]), std::string((*s)[6]), std::string((*s)[8])};
}

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // Reading into an unsigned type means from_chars takes no sign of its own, so "+-5" is refused
  // once the first sign is stripped. The check on `end` refuses trailing text such as "12s".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative number may be one larger in magnitude: 9223372036854775808 is refused with no sign
  // but accepted after "-".
  if (v > max + (negative ? 1 : 0)) return std::nullopt;
  // The smallest value is returned by name because its magnitude does not fit in int64_t and so
  // cannot be cast and then negated.
  if (negative)
    return v == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// Refuses an id over maxVPNConnectionIDBytes before anything is made for
// it: no service-channel check, inbox key, backlog entry or pass-on.
bool refuseOverlongVPNConnectionID(http::ResponseWriter& w, std::string_view vpnConnectionID) {
  // The limit counts bytes, not characters, and an id of exactly that size passes. True means the
  // 400 is already written, so callers must stop and report the path as handled.
  if (vpnConnectionID.size() <= maxVPNConnectionIDBytes) return false;
  http::error(w, "invalid vpn connection id", 400);
  return true;
}

bool batchMode(const http::Request& r) {
  // Only the exact text "true" selects batch mode; "1", "TRUE" or a missing parameter all mean a
  // single packet.
  return r.query("batch") == std::optional<std::string>("true");
}

// The download and upload exchanges; the WebSocket mode lives beside them.
class VPNPacketExchange {
 public:
  VPNPacketExchange(const Server& s, http::ResponseWriter& w, http::Request& r,
                    const vpnPacketRouteParams& p)
      : s_(s), w_(w), r_(r), p_(p) {}

  // Picks the packets in order of source, and moves to the next only when the one before gave
  // none. Whatever was received beyond this answer goes to the backlog for the next download.
  void download() {
    if (p_.ForceBackendFallback) {
      if (p_.BackendFallbackAllowed && passOn(std::nullopt)) return;
      // Blocked fallback answers a poll with 204, the same as a poll that found nothing; only the
      // violation log tells them apart. An upload in this state gets 503 instead, since its
      // packets were not taken.
      violation(FabricServiceChannelViolationFallbackBlocked, ErrRouteNotFound.message());
      w_.write_header(204);
      return;
    }
    const bool batch = batchMode(r_);
    std::vector<VPNPacket> packets;
    if (s_.VPNPacketDownloadBacklog) {
      auto& backlog = *s_.VPNPacketDownloadBacklog;
      // Leftovers of earlier answers are answered at once, without waiting on the ingress for more
      // to fill the batch.
      packets = batch ? backlog.takeBatch(p_.ClusterID, p_.VPNConnectionID, maxVPNIngressBodyBytes)
                      : backlog.take(p_.ClusterID, p_.VPNConnectionID, 1);
    }
    if (packets.empty()) {
      // At the listener's connection bound the wait may be cut short: the
      // poll then ends as one that waited in vain, with 204.
      auto received = s_.VPNPacketIngress->ReceiveClientPacketBatch(
          r_.give_way_context(), p_.ClusterID, p_.VPNConnectionID, vpnIngressTimeout(r_));
      // Giving way ends the poll only when it brought no packets. Packets already received are
      // still answered below, as dropping them here would lose them.
      if (r_.gave_way() && (!received || received->empty())) {
        w_.write_header(204);
        return;
      }
      if (!received) {
        http::error(w_, received.error().message(), vpnIngressStatusCode(received.error()));
        return;
      }
      // Empty packets go before the split, otherwise a single-packet answer could be a 200 with no
      // body. If nothing remains, the poll continues as one that received nothing.
      packets = cleanVPNIngressPacketBatch(std::move(*received));
      std::vector<VPNPacket> rest;
      if (batch) {
        rest = splitVPNPacketBatch(packets, maxVPNIngressBodyBytes);
      } else if (packets.size() > 1) {
        rest.assign(std::make_move_iterator(packets.begin() + 1),
                    std::make_move_iterator(packets.end()));
        // The packets after the first were moved into `rest`; this removes their emptied shells.
        packets.resize(1);
      }
      if (!rest.empty() && s_.VPNPacketDownloadBacklog) {
        s_.VPNPacketDownloadBacklog->put(p_.ClusterID, p_.VPNConnectionID, std::move(rest));
      }
    }
    // Reached when the wait ended without packets or when all that came were empty.
    if (packets.empty()) {
      // The client's wait is spent; the control plane only says what it holds
      // now, so what reaches this node meanwhile waits no longer than that.
      if (p_.BackendFallbackAllowed &&
          passOn(std::nullopt,
                 vpnIngressQueryWithWait(r_.raw_query, vpnIngressPassOnDownloadWait))) {
        return;
      }
      w_.write_header(204);
      return;
    }
    if (batch) {
      w_.header().set("Content-Type", VPNPacketBatchMediaType);
      w_.write_header(200);
      (void)w_.write(encodeVPNIngressPacketBatch(packets));
      return;
    }
    w_.header().set("Content-Type", "application/octet-stream");
    w_.write_header(200);
    const VPNPacket& first = packets.front();
    (void)w_.write(std::string_view(reinterpret_cast<const char*>(first.data()), first.size()));
  }

  // Checks the body, then offers its packets to the ingress, with the control plane as the second
  // choice. `body` is kept to the end because a pass-on sends the original bytes, while `packets`
  // may have been moved away by then.
  void upload() {
    auto body = r_.read_body(maxVPNIngressBodyBytes);
    if (!body) return http::error(w_, "invalid vpn packet payload", 400);
    const bool batch = batchMode(r_);
    // An empty body in batch mode is left to the decoder, which refuses it, so the client reads
    // "invalid vpn packet batch" there instead.
    if (!batch && body->empty()) return http::error(w_, "empty vpn packet payload", 400);
    std::vector<VPNPacket> packets;
    if (batch) {
      auto decoded = decodeVPNIngressPacketBatch(*body);
      if (!decoded) return http::error(w_, "invalid vpn packet batch", 400);
      packets = std::move(*decoded);
    } else {
      packets.emplace_back(body->begin(), body->end());
    }

    // This follows the body checks, so a malformed upload gets its 400 even when fallback is
    // forced, and is never passed on.
    if (p_.ForceBackendFallback) {
      if (p_.BackendFallbackAllowed && passOn(*body)) return;
      violation(FabricServiceChannelViolationFallbackBlocked, ErrRouteNotFound.message());
      return http::error(w_, ErrRouteNotFound.message(), 503);
    }

    // Must run before the send, which moves `packets` away.
    const std::string trafficClass =
        inferVPNPacketTrafficClass(r_.headers.get("X-QIM-Traffic-Class"), packets);
    VPNPacketIngress& ingress = *s_.VPNPacketIngress;
    Status sent;
    // The extension is not derived from VPNPacketIngress. The cast works across to it when the
    // ingress object inherits both, and gives null otherwise.
    if (auto* classed = dynamic_cast<VPNPacketIngressTrafficClass*>(&ingress)) {
      sent = classed->SendClientPacketBatchWithTrafficClass(
          r_.context(), p_.ClusterID, p_.VPNConnectionID, trafficClass, std::move(packets));
    } else {
      sent = ingress.SendClientPacketBatch(r_.context(), p_.ClusterID, p_.VPNConnectionID,
                                           std::move(packets));
    }
    if (!sent) {
      // The violation is logged only if the control plane did not answer either; a send rescued by
      // the pass-on leaves no violation from here.
      if (p_.BackendFallbackAllowed && passOn(*body)) return;
      violation(FabricServiceChannelViolationSendFailed, sent.error().message());
      return http::error(w_, sent.error().message(), vpnIngressStatusCode(sent.error()));
    }
    w_.write_header(202);
  }

 private:
  // `body` is nullopt for a download and the raw upload bytes otherwise. `query` is given only
  // where the wait must be shortened; without it the client's own query goes along.
  bool passOn(std::optional<std::string_view> body,
              std::optional<std::string_view> query = std::nullopt) {
    return proxyVPNPacketIngressToBackendPath(s_, w_, r_, body, p_.BackendFallbackPath, query);
  }
  void violation(std::string_view status, std::string_view reason) {
    logFabricServiceChannelViolation(s_, &r_, p_.ClusterID, p_.ChannelID, p_.VPNConnectionID,
                                     p_.BackendRelayPolicy, status, reason);
  }

  // All four are references, so the exchange must not outlive the handler call. The route
  // parameters are often a temporary in the caller's argument list, which lasts just until that
  // call returns.
  const Server& s_;
  http::ResponseWriter& w_;
  http::Request& r_;
  const vpnPacketRouteParams& p_;
};

}  // namespace

std::optional<vpnPacketPath> parseVPNClientPacketPath(std::string_view path) {
  return parseDirect(path, false);
}
std::optional<vpnPacketPath> parseVPNClientPacketWebSocketPath(std::string_view path) {
  return parseDirect(path, true);
}
std::optional<vpnPacketPath> parseFabricServiceChannelVPNPacketPath(std::string_view path) {
  return parseServiceChannel(path, false);
}
std::optional<vpnPacketPath> parseFabricServiceChannelVPNPacketWebSocketPath(
    std::string_view path) {
  return parseServiceChannel(path, true);
}

bool handleVPNPacketIngress(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // With no ingress the path counts as not ours and nothing is written, leaving the dispatcher to
  // go on.
  if (!s.VPNPacketIngress) return false;
  if (auto ws = parseVPNClientPacketWebSocketPath(r.path)) {
    if (refuseOverlongVPNConnectionID(w, ws->VPNConnectionID)) return true;
    handleVPNPacketWebSocket(s, w, r,
                             {.ClusterID = ws->ClusterID,
                              .VPNConnectionID = ws->VPNConnectionID,
                              .Holder = r.holder_key()});
    return true;
  }
  auto p = parseVPNClientPacketPath(r.path);
  if (!p) return false;
  if (refuseOverlongVPNConnectionID(w, p->VPNConnectionID)) return true;
  // The fallback fields keep their defaults: not forced, allowed, and an empty path, so a pass-on
  // repeats the request's own path.
  return handleVPNPacketHTTP(s, w, r,
                             {.ClusterID = p->ClusterID,
                              .VPNConnectionID = p->VPNConnectionID,
                              .Holder = r.holder_key()});
}

// The order matters: the path and id length are checked before the channel validation, and the
// access log and route preference come only after admission, so a refused request changes neither.
bool handleFabricServiceChannelVPNPacketIngress(const Server& s, http::ResponseWriter& w,
                                                http::Request& r) {
  if (!s.VPNPacketIngress) return false;
  bool websocket = true;
  auto p = parseFabricServiceChannelVPNPacketWebSocketPath(r.path);
  if (!p) {
    websocket = false;
    p = parseFabricServiceChannelVPNPacketPath(r.path);
  }
  if (!p) return false;
  if (refuseOverlongVPNConnectionID(w, p->VPNConnectionID)) return true;
  auto decision = validateFabricServiceChannelVPNRequest(s, w, r, p->ClusterID, p->ChannelID,
                                                         p->VPNConnectionID);
  // Returning true relies on the validation having written its refusal to `w`.
  if (!decision) return true;
  // Set before the exchange starts, since the handler writes the status itself.
  if (!websocket) w.header().set("X-QIM-Service-Channel-Accepted-By", decision->AcceptedBy);
  logFabricServiceChannelAccess(s, r, p->ClusterID, p->ChannelID, p->VPNConnectionID, *decision);
  // Comes before the packets are served, so an upload in this same request can already use the
  // preferred route.
  preferVPNPacketIngressRoute(s, decision->PreferredRouteID);
  if (websocket) {
    // A socket can outlast the decision that admitted it, so the expiry goes along. A plain
    // request needs none, being validated anew each time.
    handleVPNPacketWebSocket(s, w, r,
                             {.ClusterID = p->ClusterID,
                              .ChannelID = p->ChannelID,
                              .VPNConnectionID = p->VPNConnectionID,
                              .ForceBackendFallback = decision->ForceBackendFallback,
                              .BackendFallbackAllowed = decision->BackendFallbackAllowed(),
                              .BackendRelayPolicy = decision->BackendRelayPolicy,
                              .Holder = r.holder_key()},
                             decision->ExpiresAt);
    return true;
  }
  // A pass-on uses the direct route's shape instead of the service-channel path: cluster "c1" and
  // connection "v1" give "/api/v1/clusters/c1/vpn-connections/v1/tunnel/client/packets". Escaping
  // keeps each identifier within one segment.
  return handleVPNPacketHTTP(
      s, w, r,
      {.ClusterID = p->ClusterID,
       .ChannelID = p->ChannelID,
       .VPNConnectionID = p->VPNConnectionID,
       .BackendFallbackPath = "/api/v1/clusters/" + http::escape_path_segment(p->ClusterID) +
                              "/vpn-connections/" + http::escape_path_segment(p->VPNConnectionID) +
                              "/tunnel/client/packets",
       .ForceBackendFallback = decision->ForceBackendFallback,
       .BackendFallbackAllowed = decision->BackendFallbackAllowed(),
       .BackendRelayPolicy = decision->BackendRelayPolicy,
       .Holder = r.holder_key()});
}

std::optional<fabricServiceChannelRequestDecision> validateFabricServiceChannelVPNRequest(
    const Server& s, http::ResponseWriter& w, const http::Request& r, std::string_view clusterID,
    std::string_view channelID, std::string_view vpnConnectionID) {
  return validateFabricServiceChannelRequest(s, w, r, clusterID, channelID, vpnConnectionID,
                                             "vpn_packets", "vpn_packet");
}

void preferVPNPacketIngressRoute(const Server& s, std::string_view routeID) {
  routeID = strings::TrimSpace(routeID);
  if (routeID.empty() || !s.VPNPacketIngress) return;
  // An ingress without the extension is left as it is: the preference is a hint, and its absence
  // is no error.
  if (auto* pref = dynamic_cast<VPNPacketIngressRoutePreference*>(s.VPNPacketIngress.get())) {
    pref->PreferClientRoute(routeID);
  }
}

bool handleVPNPacketHTTP(const Server& s, http::ResponseWriter& w, http::Request& r,
                         const vpnPacketRouteParams& p) {
  // The route handlers above have already tested this, but the function can be called on its own,
  // and the exchange dereferences the ingress without a check.
  if (!s.VPNPacketIngress) {
    http::error(w, ErrForwardRuntimeUnavailable.message(), 503);
    return true;
  }
  VPNPacketExchange exchange(s, w, r, p);
  if (r.method == "GET") {
    exchange.download();
  } else if (r.method == "POST") {
    exchange.upload();
  } else {
    w.write_header(405);
  }
  return true;
}

std::chrono::milliseconds vpnIngressTimeout(const http::Request& r) {
  auto text = r.query("timeout_ms");
  if (!text) return defaultVPNIngressTimeout;
  auto v = parseDecimal(*text);
  // A number too large for int64_t fails to parse and so gives the default, not the maximum:
  // "45000" yields 30 s, but "99999999999999999999" yields 25 s. "1500" is used as it is.
  if (!v || *v <= 0) return defaultVPNIngressTimeout;
  if (*v > maxVPNIngressTimeout.count()) return maxVPNIngressTimeout;
  return std::chrono::milliseconds(*v);
}

// An upload whose send found no route thus gets 503, the same status as one whose forced fallback
// was blocked.
int vpnIngressStatusCode(const Error& err) {
  for (const Error* e :
       {&ErrForwardRuntimeUnavailable, &ErrRouteNotFound, &ErrForwardPeerUnavailable}) {
    if (err.same(*e)) return 503;
  }
  for (const Error* e : {&ErrUnauthorizedChannel, &ErrClusterMismatch, &ErrNodeMismatch}) {
    if (err.same(*e)) return 403;
  }
  return 502;
}

// With a limit of 262144 and three packets of 100000 bytes, each counts 100004: two make 200008, a
// third would make 300012, so two are kept and one is returned. An empty input leaves both lists
// empty.
std::vector<VPNPacket> splitVPNPacketBatch(std::vector<VPNPacket>& packets,
                                           std::size_t maxBatchBytes) {
  std::size_t kept = 0;
  std::size_t batchBytes = 0;
  while (kept < packets.size()) {
    const std::size_t more = vpnPacketBatchBytes(packets[kept]);
    // The first packet is kept whatever its size. Otherwise one packet over the limit would never
    // be sent and would hold back those behind it.
    if (kept > 0 && batchBytes + more > maxBatchBytes) break;
    batchBytes += more;
    ++kept;
  }
  std::vector<VPNPacket> rest(std::make_move_iterator(packets.begin() + kept),
                              std::make_move_iterator(packets.end()));
  // Only after the tail has been moved into `rest`; shrinking first would destroy those packets.
  packets.resize(kept);
  return rest;
}

std::string encodeVPNIngressPacketBatch(std::span<const VPNPacket> packets) {
  std::string out;
  client::appendVPNPacketBatch(out, packets);
  return out;
}

Result<std::vector<VPNPacket>> decodeVPNIngressPacketBatch(std::string_view body) {
  // A batch must hold something: an empty body is an error here, not a batch of zero packets.
  if (body.empty()) return fail(ErrForwardEnvelopeInvalid.wrap("empty vpn packet batch"));
  auto packets = client::decodeVPNPacketBatch(encoding::as_bytes(body));
  if (!packets) return fail(ErrForwardEnvelopeInvalid.wrap(packets.error()));
  return packets;
}

// Taken by value so that a caller which moves its list in, as the download does, filters it
// without copying packet bytes.
std::vector<VPNPacket> cleanVPNIngressPacketBatch(std::vector<VPNPacket> packets) {
  std::erase_if(packets, [](const VPNPacket& p) { return p.empty(); });
  return packets;
}

}  // namespace qim::mesh

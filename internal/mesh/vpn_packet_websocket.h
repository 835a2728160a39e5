// VPN client packets over one WebSocket: the "ws" forms of the direct and
// the service-channel VPN packet routes (vpn_packet_http.h) turn a GET into
// a long-lived connection carrying uploads and downloads both ways.
//
// Each binary message, in both directions, is one batch body (4-byte
// big-endian lengths, items of 1 to 65535 bytes, at least one). Text
// messages are skipped; a message over 262144 bytes or a malformed batch ends
// the connection. A reader hands each upload to the ingress (class from
// "X-QIM-Traffic-Class" at the upgrade); a writer polls the ingress every
// 50 ms and sends what arrived as one message, or a ping "qim-vpn" after
// 15 s without one. Each may fall back to the control plane's direct packet
// endpoint (base URL with its path, ids percent-encoded) when the relay
// policy allows it, and retries route failures when it does not. While the
// control plane holds a download poll that followed an empty ingress poll,
// what reaches the ingress is sent at once, and the poll's answer after it.
//
// A connection ends at the first reader or writer error, when the request's
// context ends, or when the admitting lease expires (the checks run once, at
// the upgrade). After the upgrade nothing is answered over HTTP and no close
// reason is sent. Violations go to the Server's access logger without
// method and path.
//
// Thread-safety: three threads per connection (the request's, a reader and
// a writer), and from the writer's first control-plane poll after an empty
// ingress poll a fourth, which runs those polls; the ingress is called from
// reader and writer of many connections at once.
#pragma once

#include <atomic>
#include <chrono>
#include <span>
#include <string_view>
#include <vector>

#include "internal/mesh/vpn_packet_http.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/websocket.h"
#include "internal/platform/time.h"

namespace qim::mesh {

struct Server;

inline constexpr std::size_t maxVPNWebSocketMessageBytes = 262144;
inline constexpr std::chrono::seconds vpnWebSocketWriteDeadline{5};
inline constexpr std::chrono::milliseconds vpnWebSocketPollWait{50};
inline constexpr std::chrono::seconds vpnWebSocketPingInterval{15};
inline constexpr std::string_view vpnWebSocketPingPayload = "qim-vpn";

// When set, called before each thread of a connection starts (reader,
// writer, control-plane poller); a throw stands for that start failing, as
// std::system_error does at the process's thread limit. For tests.
extern std::atomic<void (*)()> vpnWebSocketThreadStartHook;

// Serves one connection until it ends: 405 (no body) for a method other than
// GET, 503 with ErrForwardRuntimeUnavailable's text without an ingress, the
// facility's answer for a failed upgrade. `leaseExpiresAt` (zero: none) ends
// the connection at that instant. A reader or writer thread that cannot
// start ends the connection at once (closed, as after any end).
void handleVPNPacketWebSocket(const Server& s, platform::http::ResponseWriter& w,
                              platform::http::Request& r, const vpnPacketRouteParams& p,
                              const Time& leaseExpiresAt = {});

// The reader: until a read, decode or unrecoverable send error, or a forced
// fallback the policy blocks (ErrRouteNotFound).
Status readVPNPacketWebSocket(const Server& s, const Context& ctx, platform::http::WebSocket& ws,
                              const vpnPacketRouteParams& p, std::string_view trafficClass);
// The writer: until the context ends, a write or ping fails, or a poll fails
// while the fallback is blocked. The only caller of the connection's writes.
Status writeVPNPacketWebSocket(const Server& s, const Context& ctx, platform::http::WebSocket& ws,
                               const vpnPacketRouteParams& p);

// One upload: up to 6 attempts; with `retryRouteErrors` a retryable error is
// followed by a wait of 75 + 50·n ms (n from 0), cut short by the context.
// An ingress that keeps what it did not send (VPNPacketIngressKeepingUnsent)
// is retried with those packets alone, and not at all when none are left.
Status sendVPNPacketWebSocketBatch(const Server& s, const Context& ctx, std::string_view clusterID,
                                   std::string_view vpnConnectionID, std::string_view trafficClass,
                                   std::vector<VPNPacket> packets, bool retryRouteErrors);
// One download poll: up to 4 attempts with the same waits; after the fourth
// retryable failure, no packets and no error.
Result<std::vector<VPNPacket>> receiveVPNPacketWebSocketBatch(const Server& s, const Context& ctx,
                                                              std::string_view clusterID,
                                                              std::string_view vpnConnectionID,
                                                              std::chrono::milliseconds timeout,
                                                              bool retryRouteErrors);

// ErrRouteNotFound, ErrForwardRuntimeUnavailable, ErrForwardPeerUnavailable
// or ErrSyntheticPeerUnavailable, at any depth.
bool isRetryableVPNPacketIngressError(const Error& err);

// POST <base>/clusters/{cluster}/vpn-connections/{vpn}/tunnel/client/packets?batch=true
// with the batch bytes unchanged. ErrRouteNotFound without a base URL; the
// transport error; "backend vpn packet post failed: status=%d" outside 2xx.
Status backendVPNPacketPost(const Server& s, const Context& ctx, std::string_view clusterID,
                            std::string_view vpnConnectionID, std::string_view batch);
// GET of the same path with "&timeout_ms=" (50 when `timeout` <= 0) and the
// batch Accept. 204 or an empty body: no packets; "backend vpn packet get
// failed: status=%d" outside 2xx; at most 262144 body bytes are decoded.
Result<std::vector<VPNPacket>> backendVPNPacketGet(const Server& s, const Context& ctx,
                                                   std::string_view clusterID,
                                                   std::string_view vpnConnectionID,
                                                   std::chrono::milliseconds timeout);

}  // namespace qim::mesh

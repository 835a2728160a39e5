// VPN client packets over HTTP: a VPN client uploads (POST) and long-polls
// (GET) the packets of its VPN connection through this entry node.
//
// Four routes under "/api/v1/clusters/":
//   direct           {cluster}/vpn-connections/{vpn}/tunnel/client/packets[/ws]   no token
//   service channel  {cluster}/fabric/service-channels/{channel}/vpn-connections/{vpn}/packets[/ws]
//                    admitted by the service-channel checks (service_channel.h)
// Bodies of type "application/vnd.qim.vpn-packet-batch.v1" hold 4-byte
// big-endian lengths each followed by that many packet bytes. When the mesh
// cannot serve a request, it may be passed on to the control plane
// (proxyVPNPacketIngressToBackendPath).
//
// The handlers take the request from the cluster API dispatcher and return
// whether the path was theirs; a false return has written nothing.
//
// Fields of `Server` read here: Local, VPNPacketIngress (shared_ptr; the
// routes need it), BackendProxyBaseURL, FabricServiceChannelLogger,
// ClusterAuthorityPublicKey, and VPNPacketDownloadBacklog (shared_ptr, may be
// null: the packets of a single-packet download beyond the first are then
// discarded).
//
// Thread-safety: the handlers hold no state; many requests run at once. The
// ingress and the backlog guard their own state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/mesh/service_channel.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/vpnqueue/codel.h"

namespace qim::mesh {

struct Server;

inline constexpr std::string_view VPNPacketBatchMediaType =
    "application/vnd.qim.vpn-packet-batch.v1";
// Every body read on the VPN packet routes, from a client or the control plane.
inline constexpr std::size_t maxVPNIngressBodyBytes = 262144;
inline constexpr std::size_t maxVPNIngressPacketBytes = 65535;
inline constexpr std::chrono::milliseconds defaultVPNIngressTimeout{25000};
inline constexpr std::chrono::milliseconds maxVPNIngressTimeout{30000};

// The mesh server's way into the client-side VPN packet path. Called by many
// requests at once.
class VPNPacketIngress {
 public:
  virtual ~VPNPacketIngress() = default;
  // Waits at most `timeout` (and while `ctx` lasts) for packets queued toward
  // the client of that VPN connection. Empty with no error: nothing arrived.
  virtual Result<std::vector<VPNPacket>> ReceiveClientPacketBatch(
      const Context& ctx, std::string_view clusterID, std::string_view vpnConnectionID,
      std::chrono::milliseconds timeout) = 0;
  // Sends the packets toward the gateway with the default traffic class.
  virtual Status SendClientPacketBatch(const Context& ctx, std::string_view clusterID,
                                       std::string_view vpnConnectionID,
                                       std::vector<VPNPacket> packets) = 0;
};

// Optional extension, found by dynamic_cast: every upload then names its
// traffic class.
class VPNPacketIngressTrafficClass {
 public:
  virtual ~VPNPacketIngressTrafficClass() = default;
  virtual Status SendClientPacketBatchWithTrafficClass(const Context& ctx,
                                                       std::string_view clusterID,
                                                       std::string_view vpnConnectionID,
                                                       std::string_view trafficClass,
                                                       std::vector<VPNPacket> packets) = 0;
};

// Optional extension, found by dynamic_cast: an upload (with its traffic
// class) after which `packets` holds what it did not send, so a retry sends
// only that, never again a part that was delivered.
class VPNPacketIngressKeepingUnsent {
 public:
  virtual ~VPNPacketIngressKeepingUnsent() = default;
  virtual Status SendClientPacketBatchKeepingUnsent(const Context& ctx, std::string_view clusterID,
                                                    std::string_view vpnConnectionID,
                                                    std::string_view trafficClass,
                                                    std::vector<VPNPacket>& packets) = 0;
};

// Optional extension, found by dynamic_cast: a route to prefer for the
// following sends.
class VPNPacketIngressRoutePreference {
 public:
  virtual ~VPNPacketIngressRoutePreference() = default;
  virtual void PreferClientRoute(std::string_view routeID) = 0;
};

// Per VPN connection, the packets a download received but did not answer
// (a single-packet GET answers one), oldest first. Every download of that
// connection takes from here before asking the ingress, so no received
// packet is lost to the single-packet mode.
//
// Bounded: at most `max_entries` connections (the least recently stored is
// evicted), `max_entry_bytes` per connection (later packets dropped) and
// `max_total_bytes` in all (oldest connections evicted); an entry lives
// `ttl` after it was last stored to. Each connection's packets are held by
// CoDel (vpnqueue/codel.h, `discipline`): dropped at a take only while they
// stand (never for the next download's round trip), and past the stalled
// bound when no download came since their store. Every packet dropped is
// counted, by cause.
//
// Thread-safety: every operation may be called from any thread.
class VPNPacketDownloadBacklog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::size_t max_entries = 4096;
    std::chrono::milliseconds ttl{30000};
    std::size_t max_entry_bytes = 4 * maxVPNIngressBodyBytes;
    std::size_t max_total_bytes = 64u << 20;
    vpnqueue::CoDelParams discipline = {};        // its item and byte limits are not used
    std::function<Clock::time_point()> now = {};  // the steady clock when empty
  };

  VPNPacketDownloadBacklog();
  explicit VPNPacketDownloadBacklog(Options options);

  // Appends packets after any already held for the connection.
  void put(std::string_view clusterID, std::string_view vpnConnectionID,
           std::vector<VPNPacket> packets);
  // Removes and returns up to `max` packets, oldest first; empty when none.
  std::vector<VPNPacket> take(std::string_view clusterID, std::string_view vpnConnectionID,
                              std::size_t max);
  // Removes and returns the oldest packets whose batch body
  // (vpnPacketBatchBytes) fits in `maxBatchBytes`, at least one when any is
  // held; the rest stay for the next take.
  std::vector<VPNPacket> takeBatch(std::string_view clusterID, std::string_view vpnConnectionID,
                                   std::size_t maxBatchBytes);

  // Connections with packets held now (expired ones excluded once seen).
  std::size_t size() const;
  // Packets dropped by eviction, the discipline or the byte limits.
  std::uint64_t dropped() const { return dropped_.load() + drops_.total(); }
  // Of those, packets dropped for their wait (standing or stalled).
  std::uint64_t expired() const { return drops_.waited(); }
  const vpnqueue::DropCounters& drops() const { return drops_; }

 private:
  struct Entry {
    std::string key = {};
    vpnqueue::CoDelQueue<VPNPacket> packets{};  // oldest first
    Clock::time_point expires = {};
  };
  Clock::time_point now() const;
  std::vector<VPNPacket> takeWithin(std::string_view clusterID, std::string_view vpnConnectionID,
                                    std::size_t maxPackets, std::size_t maxBatchBytes);
  void dropEntry(std::list<Entry>::iterator it);
  void expireLocked(Clock::time_point now);

  Options options_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // least recently stored first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t total_bytes_ = 0;
  std::atomic<std::uint64_t> dropped_{0};  // evicted with their connection
  vpnqueue::DropCounters drops_;
};

// The identifiers of a VPN packet path; ChannelID empty on direct routes.
struct vpnPacketPath {
  std::string ClusterID = {};
  std::string ChannelID = {};
  std::string VPNConnectionID = {};

  bool operator==(const vpnPacketPath&) const = default;
};

// Path shapes, matched segment by segment (leading and trailing "/" removed,
// fixed segments exact, identifiers non-empty and untrimmed). nullopt when
// the path has another shape.
std::optional<vpnPacketPath> parseVPNClientPacketPath(std::string_view path);
std::optional<vpnPacketPath> parseVPNClientPacketWebSocketPath(std::string_view path);
std::optional<vpnPacketPath> parseFabricServiceChannelVPNPacketPath(std::string_view path);
std::optional<vpnPacketPath> parseFabricServiceChannelVPNPacketWebSocketPath(std::string_view path);

// The parameters both route families hand to the common handler.
struct vpnPacketRouteParams {
  std::string ClusterID = {};
  std::string ChannelID = {};  // empty on direct routes
  std::string VPNConnectionID = {};
  std::string BackendFallbackPath = {};  // empty: the request's own path and query
  bool ForceBackendFallback = false;
  bool BackendFallbackAllowed = true;
  std::string BackendRelayPolicy = {};
  // The client's holder (platform::HolderKey of its address), which the
  // calls passed on for it count under.
  std::string Holder = {};
};

// A VPN connection id over maxVPNConnectionIDBytes is answered 400 "invalid
// vpn connection id" on every route below, before anything else runs.
//
// The direct routes (no token). False for any other path.
bool handleVPNPacketIngress(const Server& s, platform::http::ResponseWriter& w,
                            platform::http::Request& r);
// The service-channel routes, after validateFabricServiceChannelVPNRequest.
// False for any other path.
bool handleFabricServiceChannelVPNPacketIngress(const Server& s, platform::http::ResponseWriter& w,
                                                platform::http::Request& r);

// validateFabricServiceChannelRequest with the VPN connection id as resource,
// service class "vpn_packets" and default channel class "vpn_packet".
std::optional<fabricServiceChannelRequestDecision> validateFabricServiceChannelVPNRequest(
    const Server& s, platform::http::ResponseWriter& w, const platform::http::Request& r,
    std::string_view clusterID, std::string_view channelID, std::string_view vpnConnectionID);

// Asks the ingress to prefer the route (trimmed) when it is non-empty and the
// ingress offers VPNPacketIngressRoutePreference.
void preferVPNPacketIngressRoute(const Server& s, std::string_view routeID);

// Serves one plain upload or download; always true.
//   GET   200 batch body ("batch=true") or the first packet
//         ("application/octet-stream"), 204 nothing, or the pass-on's answer
//   POST  202, 400 "invalid vpn packet payload" (unreadable or over 262144
//         bytes), 400 "empty vpn packet payload", 400 "invalid vpn packet
//         batch", 503 "mesh synthetic route not found" (fallback forced and
//         blocked), the send error with vpnIngressStatusCode
//   other 405, no body
// Waits (download, send, pass-on) end with the request's context.
bool handleVPNPacketHTTP(const Server& s, platform::http::ResponseWriter& w,
                         platform::http::Request& r, const vpnPacketRouteParams& p);

// "timeout_ms": missing, unparsable or <= 0 → 25 s; above 30000 → 30 s.
std::chrono::milliseconds vpnIngressTimeout(const platform::http::Request& r);

// 503 for ErrForwardRuntimeUnavailable, ErrRouteNotFound,
// ErrForwardPeerUnavailable; 403 for ErrUnauthorizedChannel,
// ErrClusterMismatch, ErrNodeMismatch; 502 otherwise. Identity only: a
// wrapped sentinel is "otherwise".
int vpnIngressStatusCode(const Error& err);

// The batch body of the non-empty packets, in order.
std::string encodeVPNIngressPacketBatch(std::span<const VPNPacket> packets);
// The size of that body for one packet: its bytes and their 4-byte length.
inline std::size_t vpnPacketBatchBytes(const VPNPacket& p) { return p.empty() ? 0 : 4 + p.size(); }
// Keeps in `packets` the first ones whose batch body fits in `maxBatchBytes`
// (at least one) and returns the rest, in order, for a later answer: no
// download answer or WebSocket message carries more than a client reads.
std::vector<VPNPacket> splitVPNPacketBatch(std::vector<VPNPacket>& packets,
                                           std::size_t maxBatchBytes);
// Fresh copies of the packets. Errors wrap ErrForwardEnvelopeInvalid: "empty
// vpn packet batch", "truncated vpn packet batch header", "invalid vpn packet
// batch item size" (0 or above 65535), "truncated vpn packet batch item".
Result<std::vector<VPNPacket>> decodeVPNIngressPacketBatch(std::string_view body);
// The non-empty packets, order kept.
std::vector<VPNPacket> cleanVPNIngressPacketBatch(std::vector<VPNPacket> packets);

// How long the control plane may hold a download the node passes on after
// its own wait found nothing: the client's wait is spent by then, and while
// the control plane holds the request nobody takes what reaches this node.
inline constexpr std::chrono::milliseconds vpnIngressPassOnDownloadWait{50};
// The longest a call passed on to the control plane may take: its longest
// held poll and a margin. A control plane that stalls then holds a pass-on
// place (and the client) no longer than this.
inline constexpr std::chrono::milliseconds vpnPassOnCallTimeout{45000};

// Passes the request on to the control plane: the base URL's scheme and host,
// then `backendPath` (plus "?" and the raw query when there is one) or, when
// empty, the request's own path and query; "Accept" and "Content-Type"
// copied, the entry headers set. `query`, when given, is sent instead of the
// request's raw query. False, with nothing written, when there is no usable
// base URL, its host is the request's Host (no self-loop), or the transport
// failed (a body cut short included); true once the control plane's answer
// is relayed, true after answering 503 with ErrVPNPassOnBusy's text and
// "Retry-After: 1" when no pass-on place (below) could be had or the call
// was cut short to give its place to another client, and true after answering 502 with
// ErrVPNPassOnAnswerTooLarge's text when the answer's body is over
// client::vpnPacketBatchMaxBytes (4 MiB). The answer is read whole, and its
// place given back, before any of it is written to the client.
bool proxyVPNPacketIngressToBackendPath(const Server& s, platform::http::ResponseWriter& w,
                                        platform::http::Request& r,
                                        std::optional<std::string_view> body,
                                        std::string_view backendPath,
                                        std::optional<std::string_view> query = std::nullopt);
// Control-plane calls that VPN clients cause (the plain routes' pass-on, the
// WebSocket mode's uploads and download polls) in progress at once in the
// process. However many clients poll through this node, the control plane
// then keeps room for the node's own calls (heartbeats, configuration,
// assignments), which go through the node's own client and never wait here.
// Places are shared by fair share over the clients' addresses
// (platform::FairShare): below the bound any client takes one; at the bound a
// call waits in a fair queue (the holder holding fewest is served first),
// and past the wait takes a place from the holder that holds the most,
// whose call is cut short, or is refused when its own holder holds the most.
// A held long poll that only waits for packets gives its place up at once,
// before any call that works; a long poll takes only a place no such call
// waits for, and waits for one in a line of its own (holder holding fewest
// first, then longest waiting), so every poller's turn comes round.
inline constexpr std::size_t maxConcurrentVPNPassOnCalls = 64;
// How long such a call waits in the fair queue for a place: a burst of
// polls that end together passes in turns, rather than being refused.
inline constexpr std::chrono::milliseconds vpnPassOnPlaceWait{5000};
// What a client refused for capacity is told to wait before it tries again
// ("Retry-After", seconds).
inline constexpr std::string_view vpnPassOnRetryAfterSeconds = "1";
// No place freed in time: "too many vpn packet calls to the control plane in progress".
extern const Error ErrVPNPassOnBusy;
// The control plane's answer to a pass-on is over
// client::vpnPacketBatchMaxBytes: "vpn packet answer from the control plane is
// too large".
extern const Error ErrVPNPassOnAnswerTooLarge;

// One of the maxConcurrentVPNPassOnCalls places, held while it lives.
class VPNPassOnPlace {
 public:
  VPNPassOnPlace() = default;
  VPNPassOnPlace(VPNPassOnPlace&& o) noexcept = default;
  VPNPassOnPlace& operator=(VPNPassOnPlace&&) = delete;
  ~VPNPassOnPlace();
  explicit operator bool() const { return state_ != nullptr; }
  // The context the call runs under: the caller's, cut short once the
  // place is taken for a newcomer. Only on a held place.
  const Context& context() const;
  // Whether the place was taken for a newcomer (the call was cut short for
  // capacity, which says nothing of the control plane).
  bool gaveWay() const;

  struct State;

 private:
  friend VPNPassOnPlace takeVPNPassOnPlace(const Context& ctx, std::string_view holder,
                                           bool idlePoll);
  std::shared_ptr<State> state_;
};
// Takes a place for a call of `holder` (platform::HolderKey of the client's
// address), waiting at most vpnPassOnPlaceWait (and while `ctx` lasts); an
// empty one when refused. `idlePoll`: a long poll that only waits for
// packets, which gives its place up first and waits in the long polls' line.
VPNPassOnPlace takeVPNPassOnPlace(const Context& ctx, std::string_view holder = {},
                                  bool idlePoll = false);
// The places' share of the bound in use (0 to 1), which shrinks the waits
// the node grants to calls it passes on.
double vpnPassOnLoad();
// Long polls waiting in their line for a place.
std::size_t vpnPassOnIdlePollsWaiting();
// `base` shrunk as the pass-on places fill (platform::FairShare::scaled).
std::chrono::milliseconds vpnPassOnScaledWait(std::chrono::milliseconds base);

// The raw query with every "timeout_ms" pair (by its decoded key) replaced
// by one "timeout_ms=<wait in ms>" at the end; other pairs kept as they are.
std::string vpnIngressQueryWithWait(std::string_view rawQuery, std::chrono::milliseconds wait);

}  // namespace qim::mesh

// VPN client packets over one WebSocket: the "ws" forms of the direct and
// the service-channel VPN packet routes (vpn_packet_http.h) turn a GET into
// a long-lived connection carrying uploads and downloads both ways.
//
// Each binary message, in both directions, is one batch body (4-byte
// big-endian lengths, items of 1 to 65535 bytes, at least one). Text
// messages are skipped; a message over 262144 bytes or a malformed batch ends
// the connection. A reader takes every message as it comes into the
// connection's upload lanes, and each lane's sender hands its uploads to the
// ingress (class from "X-QIM-Traffic-Class" at the upgrade), one at a time:
// a flow's packets always take the same lane (by addresses and protocol,
// fragments alike), so the sends in flight
// (vpnWebSocketUploadSendsInFlight) never reorder a flow. Each lane is held
// by CoDel (vpnqueue/codel.h): an upload is dropped for its wait only while
// its lane stands, or past the lane's share of the byte bound, counted by an
// ingress that offers
// VPNPacketIngressUploadDrops. A writer polls the ingress every 50 ms and
// sends what arrived as one message, and sends a ping "qim-vpn" once 15 s
// passed with neither a ping sent nor anything from the client, whatever
// else it waits for. Nothing from the client (a pong included) for two ping
// intervals ends the connection. Each may fall back to the control plane's
// direct packet endpoint (base URL with its path, ids percent-encoded) when
// the relay policy allows it, and retries route failures when it does not.
// The writer's control-plane download poll is a long poll
// (vpnWebSocketIdlePollWait) held beside the ingress polls: what reaches the
// ingress meanwhile is sent at once, and the poll's answer when it comes.
//
// A connection ends at the first reader or writer error, when the request's
// context ends, or when the admitting lease expires (the checks run once, at
// the upgrade). After the upgrade nothing is answered over HTTP and no close
// reason is sent. Violations go to the Server's access logger without
// method and path.
//
// Thread-safety: three threads per connection (the request's, a reader and
// a writer), from the writer's first control-plane poll after an empty
// ingress poll a fourth, which runs those polls, and a sender for each
// upload lane from the lane's first upload on; the ingress is called from
// the senders and writers of many connections at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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
#include "internal/vpnqueue/codel.h"

namespace qim::mesh {

struct Server;

inline constexpr std::size_t maxVPNWebSocketMessageBytes = 262144;
inline constexpr std::chrono::seconds vpnWebSocketWriteDeadline{5};
// How long each inbox poll of the writer waits: a download never waits
// longer than this behind anything else the writer does.
inline constexpr std::chrono::milliseconds vpnWebSocketPollWait{50};
// How long the control plane may hold the writer's download poll, as a long
// poll: the writer goes on serving the inbox and pinging meanwhile, so an idle
// connection costs the control plane one held call, not one every turn.
// Shrinks as the pass-on places fill (vpnPassOnScaledWait).
inline constexpr std::chrono::milliseconds vpnWebSocketIdlePollWait{25000};
// A call to the control plane ends this long past the wait it asked for (a
// post, which asks none, this long after it began): a hung control plane
// holds no pass-on place and no writer for ever.
inline constexpr std::chrono::milliseconds vpnBackendCallMargin{10000};
inline constexpr std::chrono::seconds vpnWebSocketPingInterval{15};
inline constexpr std::string_view vpnWebSocketPingPayload = "qim-vpn";
// Nothing from the client, not even a pong, for this many ping intervals
// ends the connection: a client that is gone holds no place.
inline constexpr int vpnWebSocketReadDeadlinePings = 2;
// Upload lanes of one connection, each with one send in flight.
inline constexpr std::size_t vpnWebSocketUploadSendsInFlight = 4;
// The upload lane of a packet, below vpnWebSocketUploadSendsInFlight: the
// same for every packet of a flow, whole or fragmented, chosen from its IP
// version, addresses and upper-layer protocol (an IPv6 packet's past its
// extension headers); 0 for what is not IP.
std::size_t vpnWebSocketUploadLane(const VPNPacket& packet);
// Bytes of uploads one connection holds waiting for their sends, shared by
// its lanes: past it the lane holding the most drops the oldest of its
// fattest flow (each holds at least the upload it was given last).
inline constexpr std::size_t vpnWebSocketUploadQueueMaxBytes =
    vpnWebSocketUploadSendsInFlight * maxVPNWebSocketMessageBytes;

// VPN WebSockets open at once, shared by fair share over the clients'
// addresses (platform::FairShare): below the bound any client opens one; at
// the bound a newcomer whose address holds less than another takes the place
// of one of the address that holds the most (idle ones first, then the
// oldest), which is closed with vpnWebSocketGiveWayCloseCode; one whose own
// address holds the most is refused 503 with "Retry-After: 1".
inline constexpr std::size_t vpnWebSocketMaxPlaces = 1024;
// "Try again later" (RFC 6455 7.4.1): the connection gave its place up.
inline constexpr std::uint16_t vpnWebSocketGiveWayCloseCode = 1013;
// How long the close frame of a connection giving way may take.
inline constexpr std::chrono::seconds vpnWebSocketGiveWayCloseWait{1};
// Refused at the bound: "too many vpn websockets open".
extern const Error ErrVPNWebSocketBusy;
// Closed to give its place to another client: "vpn websocket gave its place up".
extern const Error ErrVPNWebSocketGaveWay;

// The places of VPN WebSockets (one per process unless a test brings its
// own). Thread-safe.
class VPNWebSocketPlaces {
 public:
  explicit VPNWebSocketPlaces(std::size_t capacity = vpnWebSocketMaxPlaces);
  ~VPNWebSocketPlaces();
  VPNWebSocketPlaces(const VPNWebSocketPlaces&) = delete;
  VPNWebSocketPlaces& operator=(const VPNWebSocketPlaces&) = delete;

  // One connection's place, given back when it is destroyed.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Whether the place was taken for a newcomer: the connection must end.
    bool givingWay() const { return givingWay_; }
    // The connection carried data (either way).
    void carried();
    // Idle once it carried nothing for `after`: it then gives way first.
    void noteIdle(std::chrono::steady_clock::duration after);

   private:
    friend class VPNWebSocketPlaces;
    Place(VPNWebSocketPlaces& owner, std::uint64_t place);
    VPNWebSocketPlaces& owner_;
    const std::uint64_t place_;
    std::atomic<bool> givingWay_{false};
    std::atomic<std::chrono::steady_clock::rep> lastData_;
    bool idle_ = false;  // the writer's
  };

  // A place for a connection of `holder` (platform::HolderKey), or null when
  // refused; a connection named to give way is told so.
  std::unique_ptr<Place> admit(std::string_view holder);
  // Places held, not counting those giving way.
  std::size_t used() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Optional extension of the ingress, found by dynamic_cast: told of packets
// a WebSocket read from its client and dropped before sending them, so its
// report counts them.
class VPNPacketIngressUploadDrops {
 public:
  virtual ~VPNPacketIngressUploadDrops() = default;
  // Packets dropped, by cause: from a standing lane, past the wait of a lane
  // whose send took none, or with no room in the connection's upload lanes.
  // Their total is what was dropped, standing and stalled what expired.
  virtual void RecordClientUploadDropped(const vpnqueue::DropCounts& drops) = 0;
};

// When set, called before each thread of a connection starts (reader,
// writer, control-plane poller); a throw stands for that start failing, as
// std::system_error does at the process's thread limit. For tests.
extern std::atomic<void (*)()> vpnWebSocketThreadStartHook;

// Serves one connection until it ends: 405 (no body) for a method other than
// GET, 503 with ErrForwardRuntimeUnavailable's text without an ingress, 503
// with ErrVPNWebSocketBusy's text and "Retry-After: 1" when refused a place
// (Server::VPNWebSocketPlaces, or the process's own), the
// facility's answer for a failed upgrade. `leaseExpiresAt` (zero: none) ends
// the connection at that instant. A reader or writer thread that cannot
// start ends the connection at once (closed, as after any end).
void handleVPNPacketWebSocket(const Server& s, platform::http::ResponseWriter& w,
                              platform::http::Request& r, const vpnPacketRouteParams& p,
                              const Time& leaseExpiresAt = {});

// The reader: until a read, decode or unrecoverable send error, or a forced
// fallback the policy blocks (ErrRouteNotFound). Its lanes' senders are done
// when it returns (what they held when the read ended sent, or expired).
// `place`, when given, is told of the data carried.
Status readVPNPacketWebSocket(const Server& s, const Context& ctx, platform::http::WebSocket& ws,
                              const vpnPacketRouteParams& p, std::string_view trafficClass,
                              VPNWebSocketPlaces::Place* place = nullptr);
// The writer: until the context ends, a write or ping fails, or a poll fails
// while the fallback is blocked. The only caller of the connection's writes.
// With `place`, also until the place must give way: the client is then sent
// a close with vpnWebSocketGiveWayCloseCode and ErrVPNWebSocketGaveWay returned.
Status writeVPNPacketWebSocket(const Server& s, const Context& ctx, platform::http::WebSocket& ws,
                               const vpnPacketRouteParams& p,
                               VPNWebSocketPlaces::Place* place = nullptr);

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
// with the batch bytes unchanged, on a pass-on place of `holder`, bounded by
// vpnBackendCallMargin. ErrRouteNotFound without a base URL; ErrVPNPassOnBusy
// when no place could be had or the call gave its place up; the transport
// error; "backend vpn packet post failed: status=%d" outside 2xx.
Status backendVPNPacketPost(const Server& s, const Context& ctx, std::string_view clusterID,
                            std::string_view vpnConnectionID, std::string_view batch,
                            std::string_view holder = {});
// GET of the same path with "&timeout_ms=" (50 when `timeout` <= 0) and the
// batch Accept, on a pass-on place of `holder` (`idlePoll`: one that gives
// way first), bounded by that wait and vpnBackendCallMargin. 204, an empty
// body or a poll cut short for another call: no packets; ErrVPNPassOnBusy
// when no place could be had; "backend vpn packet get failed: status=%d"
// outside 2xx; at most 262144 body bytes are decoded.
Result<std::vector<VPNPacket>> backendVPNPacketGet(const Server& s, const Context& ctx,
                                                   std::string_view clusterID,
                                                   std::string_view vpnConnectionID,
                                                   std::chrono::milliseconds timeout,
                                                   std::string_view holder = {},
                                                   bool idlePoll = false);

}  // namespace qim::mesh

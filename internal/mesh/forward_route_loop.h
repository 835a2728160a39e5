// The route loop shared by the production and synthetic forward transports:
// choose a route toward the next node through the channel router, keep route
// health and pressure, carry one request frame on a fresh fabric session and
// bring back the one reply frame with the same sequence number.
//
//   forwardRouteCore core(routeSets, transport, {.StreamID = 1, ...}, options);
//   const FabricRouteSet* set = core.routeSet(" node-b ");   // trimmed lookup
//   Result<std::vector<std::uint8_t>> reply = core.sendWithRouteSet(ctx, *set, spec,
//   std::move(payload));
//
// A refusal of the carrier's own pool ("quic fabric stream limit reached":
// the connection toward a healthy next hop carries its limit of sessions)
// ends the send with that error as it is and marks no route failure, as
// does a session whose slot the pool gave to another upstream's; every
// other connect, send or wait failure quarantines the route.
//
// Each route of the set is tried at most once per send: once the router
// moves the channel back to a route already tried, the send ends with the
// last attempt's error, so attempts that each outlast the quarantine cannot
// alternate between two routes forever. The channel is the send's alone, so
// its router has no hold-down between reroutes. While usable routes are
// still untried, a connect to an endpoint not known to work (untried, or
// failed at its last connect) may take only its equal share of the time
// left before the caller's deadline and at most forwardConnectShare (1 s),
// with or without a deadline, so a route whose dial never completes is
// quarantined and left within about a second instead of the carrier's
// handshake time-out. An endpoint whose last connect worked gets
// forwardKnownEndpointConnect (3 s), a dial attempt's whole time: a live
// peer behind a slow path (a long round trip and one lost Initial) is not
// quarantined for being slow. A send whose caller has given up (its
// context ended) stops at once and quarantines nothing.
//
// A failed connect also quarantines the route's endpoint (peer, address,
// pin) in the endpoint memory, and a connect that works ends that
// quarantine. The memory may be shared with other transports and outlive
// this one, so a re-applied configuration does not dial a known-dead
// candidate first again.
//
// A next node whose every route is in quarantine is not cut off for the
// quarantine's whole length: with nowhere else to steer, one send at a time,
// once per forwardLastResortInterval after the last failure, tries its routes
// regardless, its connect held to forwardLastResortConnect (a link back after
// a cut carries again within seconds, not when the quarantine or the next
// re-application ends); the other sends meanwhile fail at once, as the
// quarantine has them. The endpoint quarantine and this interval run on the
// steady clock (a step of the system clock neither holds them nor ends
// them); the trackers' reported times are wall-clock.
//
// A send that ends failed after a connect to an endpoint failed on the way,
// other than by its caller cancelling or by a refusal for capacity (a
// listener's or our own pool's), is told to NextHopFailed (when set): the
// node's configuration may hold a next hop's old endpoint. An error answer
// or a reply that never came does not say that, and is not told.
//
// Thread-safety: the core is safe for any number of sends at once; the route
// sets, router and settings never change after construction, the counter is
// atomic and the trackers lock themselves. No lock is held across I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fabric/fabric_channel_router.h"
#include "internal/fabric/fabric_endpoint_memory.h"
#include "internal/fabric/fabric_route.h"
#include "internal/fabric/fabric_route_health.h"
#include "internal/fabric/fabric_route_pressure.h"
#include "internal/fabric/fabric_transport.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/time.h"

namespace qim::mesh {

// The frame limit every forward target is dialled with (1 MiB).
inline constexpr std::int64_t forwardMaxPayload = 1048576;
// The most a connect may take while other routes of the set are untried: a
// handshake that has not completed by then is treated as a dead candidate.
inline constexpr std::chrono::seconds forwardConnectShare{1};
// The most a connect to an endpoint whose last connect worked may take
// while other routes are left: a dial attempt's whole time.
inline constexpr std::chrono::seconds forwardKnownEndpointConnect{3};
// How often a next node whose every route is quarantined is tried all the same.
inline constexpr std::chrono::seconds forwardLastResortInterval{1};
// The most such a try's connect may take.
inline constexpr std::chrono::seconds forwardLastResortConnect{2};

// Settings a forward transport may be built with; zero values take the
// transport's defaults. The production assembly leaves them all zero.
struct ForwardTransportOptions {
  std::chrono::nanoseconds Timeout{0};        // reply wait; 0: 30 s production, 10 s synthetic
  std::chrono::nanoseconds QuarantineTTL{0};  // route quarantine after a failure; 0: 30 s
  std::function<Time()> Now = {};  // clock of trackers, router and channel; empty: Time::now()
  // Clock of the endpoint quarantine and the last-resort interval; empty: the steady clock.
  FabricEndpointSteadyClock SteadyNow = {};
  // The most a connect to an endpoint not known to work may take while other
  // routes are left; 0: forwardConnectShare.
  std::chrono::nanoseconds ConnectShare{0};
  // What connects learnt about endpoints, shared with other transports and
  // kept across configuration re-applications; empty: one of the transport's
  // own (with QuarantineTTL as its base quarantine).
  std::shared_ptr<FabricEndpointMemory> Endpoints = {};
  // Told of each send toward a next node that failed on a connect (see the
  // file comment), on the sending task; it must return quickly and not throw.
  std::function<void(std::string_view nextNodeID, const Error& err)> NextHopFailed = {};
};

// What differs between the two forward kinds inside the loop.
struct forwardKind {
  std::uint64_t StreamID = 0;              // stream id of request and reply frames
  const Error* PeerUnavailable = nullptr;  // sentinel of an unknown next node
  bool WrapAttemptErrors = false;          // wrap a failed attempt's error in PeerUnavailable
  std::chrono::nanoseconds DefaultTimeout{0};
};

// Both transports' snapshot: the trackers' reports, copies of live state.
struct forwardTransportSnapshot {
  FabricRoutePressureSnapshot RoutePressure = {};
  FabricRouteHealthSnapshot RouteHealth = {};

  bool operator==(const forwardTransportSnapshot&) const = default;
};

class forwardRouteCore {
 public:
  // Keeps every set whose key is not blank after trimming, under the trimmed
  // key. The router is built with MaxAckLatencyMs 2000 and no hold-down
  // between reroutes; the trackers start empty.
  forwardRouteCore(const std::map<std::string, FabricRouteSet>& routeSets,
                   std::shared_ptr<FabricTransport> transport, forwardKind kind,
                   ForwardTransportOptions options);

  // The set stored for the trimmed id, or null.
  const FabricRouteSet* routeSet(std::string_view nextNodeID) const;
  // The next value of the shared counter (the first call gives 1).
  std::uint64_t nextSequence() { return sequence_.fetch_add(1, std::memory_order_relaxed) + 1; }
  Time now() const { return now_ ? now_() : Time::now(); }

  // Runs the route loop for one request and returns the reply frame's
  // payload. Errors: the router's (ErrFabricChannelInvalid,
  // ErrFabricRouteNotFound), the route's dial target's, the connect, send or
  // wait error of the last attempt (wrapped in PeerUnavailable when the kind
  // says so), or `ctx`'s.
  Result<std::vector<std::uint8_t>> sendWithRouteSet(const Context& ctx,
                                                     const FabricRouteSet& routeSet,
                                                     const FabricChannelSpec& spec,
                                                     std::vector<std::uint8_t> payload);

  // The channel request of one send toward the trimmed `nextNodeID`:
  // target kind "node", traffic class "reliable", created now.
  FabricChannelSpec channelSpec(std::string channelID, std::string clusterID,
                                std::string sourceNodeID, std::string_view nextNodeID) const;

  // Encodes `message` as JSON once and runs the route loop with it.
  template <class Message>
  Result<std::vector<std::uint8_t>> sendMessage(const Context& ctx, const FabricRouteSet& routeSet,
                                                const FabricChannelSpec& spec,
                                                const Message& message) {
    Result<std::string> encoded = json::marshal(message);
    if (!encoded) return fail(encoded.error());
    return sendWithRouteSet(ctx, routeSet, spec,
                            std::vector<std::uint8_t>(encoded->begin(), encoded->end()));
  }

  forwardTransportSnapshot Snapshot() const;

  const std::map<std::string, FabricRouteSet>& RouteSets() const { return routeSets_; }
  const std::shared_ptr<FabricTransport>& Transport() const { return transport_; }
  const FabricChannelRouter& Router() const { return router_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  const std::shared_ptr<FabricRoutePressureTracker>& Pressure() const { return pressure_; }
  const std::shared_ptr<FabricRouteHealthTracker>& Health() const { return health_; }
  const std::shared_ptr<FabricEndpointMemory>& Endpoints() const { return endpoints_; }

 private:
  struct reply {
    std::vector<std::uint8_t> payload;
    std::int64_t latencyMs = 0;
  };

  // The stored set with the health tracker's, the endpoint memory's and the
  // pressure tracker's marks; `peerID` names the peer of routes whose
  // target names none.
  FabricRouteSet prepare(const FabricRouteSet& stored, std::string_view peerID,
                         const Time& at) const;
  // One next node's last-resort try: whether one runs, and when (steady
  // nanoseconds) the last one or the last failure ended; kNever: none yet.
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  struct lastResortSlot {
    std::atomic<bool> busy{false};
    std::atomic<std::int64_t> lastNanos{kNever};
  };
  // A send's hold on its next node's last-resort try, given back (stamped
  // with the time) when the send ends; slot null: the send is no such try.
  struct lastResortClaim {
    forwardRouteCore* core;
    lastResortSlot* slot;
    lastResortClaim(forwardRouteCore* c, lastResortSlot* s) : core(c), slot(s) {}
    lastResortClaim(const lastResortClaim&) = delete;
    lastResortClaim& operator=(const lastResortClaim&) = delete;
    ~lastResortClaim();
  };
  // The claim of a send whose every route toward its target is quarantined
  // while some would be usable but for that, when that node's try is free
  // and its interval has passed; otherwise a claim of nothing.
  lastResortClaim claimLastResort(const FabricRouteSet& routeSet, const FabricChannelSpec& spec,
                                  const Time& at);
  std::int64_t steadyNanos() const;
  // What one attempt on a route gave: the reply, or the failure with its
  // reason ("connect_failed", "capacity_refused", "response_failed");
  // `final` ends the send as it is (our own pool refused the session). A
  // "capacity_refused" attempt marks nothing against the route or endpoint.
  struct attemptOutcome {
    std::optional<reply> got = {};
    std::optional<Error> failure = {};
    std::string_view reason = {};
    bool final = false;
  };
  attemptOutcome attempt(const Context& ctx, const FabricRoute& route,
                         const FabricTransportTarget& target, std::size_t routesLeft,
                         bool lastResort, fabricproto::Frame& request);
  // The context a connect runs on: bounded while other routes are left (by
  // the endpoint's share) and on a last-resort try.
  std::pair<Context, CancelFunc> connectContext(const Context& ctx,
                                                const FabricTransportTarget& target,
                                                std::size_t routesLeft, bool lastResort) const;
  // The set one send sees at a time: the stored set as prepared, or with
  // only the pressure's marks on a last-resort try.
  struct routeView {
    const forwardRouteCore& core;
    const FabricRouteSet& stored;
    std::string_view targetID;
    bool lastResort = false;
    FabricRouteSet operator()(const Time& at) const;
  };
  // The dial target of `route`, its peer the channel's target when the
  // route names none.
  static Result<FabricTransportTarget> targetFor(const FabricRoute& route,
                                                 std::string_view channelTarget);
  // Marks the route's success, observes it on the channel, and gives the reply's payload.
  std::vector<std::uint8_t> delivered(FabricChannel& channel, const FabricRouteSet& current,
                                      const FabricRoute& route, const fabricproto::Frame& request,
                                      reply got);
  // Marks a failed attempt (the route, and the endpoint when the connect
  // failed, then `connectFailed` is set) and moves the channel to the
  // router's next route; the send's error when none is left to try.
  std::optional<Error> rerouteAfterFailure(FabricChannel& channel, const routeView& view,
                                           const FabricRoute& route,
                                           const FabricTransportTarget& target,
                                           const attemptOutcome& outcome,
                                           const std::set<std::string, std::less<>>& tried,
                                           bool& connectFailed);
  // The route loop of sendWithRouteSet; `connectFailed` is set when a
  // connect to an endpoint failed on the way.
  Result<std::vector<std::uint8_t>> runRouteLoop(const Context& ctx, const FabricRouteSet& routeSet,
                                                 const FabricChannelSpec& spec,
                                                 std::vector<std::uint8_t> payload,
                                                 bool& connectFailed);
  Result<reply> sendOnSession(const Context& ctx, FabricTransportSession& session,
                              fabricproto::Frame& request);
  Error attemptError(const Error& err) const;

  const std::map<std::string, FabricRouteSet> routeSets_;
  const std::shared_ptr<FabricTransport> transport_;
  const FabricChannelRouter router_;
  const forwardKind kind_;
  const std::chrono::nanoseconds timeout_;
  const std::function<Time()> now_;
  const FabricEndpointSteadyClock steadyNow_;
  const std::chrono::nanoseconds connectShare_;
  const std::function<void(std::string_view, const Error&)> nextHopFailed_;
  const std::shared_ptr<FabricRoutePressureTracker> pressure_;
  const std::shared_ptr<FabricRouteHealthTracker> health_;
  const std::shared_ptr<FabricEndpointMemory> endpoints_;
  std::atomic<std::uint64_t> sequence_{0};
  // One slot per stored set, made at construction and never added to, so
  // lookups need no lock.
  std::map<std::string, lastResortSlot, std::less<>> lastResort_;
};

// Parses a reply payload (strictly) into `Reply`; a reply whose `Error`
// member is not blank after trimming is the answering node's failure,
// returned as `peerUnavailable` wrapped with the untrimmed text.
template <class Reply>
Result<Reply> decodeForwardReply(std::span<const std::uint8_t> payload,
                                 const Error& peerUnavailable) {
  Reply reply;
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (auto st = json::unmarshal(text, reply, json::ParseOptions{.strict = true}); !st)
    return fail(st.error());
  if (!strings::TrimSpace(reply.Error).empty()) return fail(peerUnavailable.wrap(reply.Error));
  return reply;
}

}  // namespace qim::mesh

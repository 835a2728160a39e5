#include "internal/mesh/forward_route_loop.h"

#include <set>
#include <utility>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabricproto/frame.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {

namespace {

using namespace std::chrono_literals;

std::map<std::string, FabricRouteSet> trimmedRouteSets(
    const std::map<std::string, FabricRouteSet>& in) {
  std::map<std::string, FabricRouteSet> out;
  for (const auto& [key, set] : in) {
    std::string_view id = trimSpace(key);
    if (id.empty()) continue;
    out.insert_or_assign(std::string(id), set);
  }
  return out;
}

// Ends the wait context on every exit of the wait.
struct cancelOnExit {
  CancelFunc cancel;
  ~cancelOnExit() { cancel(); }
};

// Gives a route's pressure back once: early by a call, else on leaving scope.
class releaseOnExit {
 public:
  explicit releaseOnExit(FabricRouteRelease release) : release_(std::move(release)) {}
  releaseOnExit(const releaseOnExit&) = delete;
  releaseOnExit& operator=(const releaseOnExit&) = delete;
  ~releaseOnExit() { (*this)(); }
  void operator()() {
    if (release_) std::exchange(release_, nullptr)();
  }

 private:
  FabricRouteRelease release_;
};

// Usable routes of the prepared set, other than those tried, that a reroute
// could still move the channel to.
std::size_t untriedRoutes(const FabricRouteSet& prepared, const FabricChannelSpec& spec,
                          const std::set<std::string, std::less<>>& tried, const Time& at) {
  const std::set<std::string> forbidden = stringSet(spec.ForbiddenHops);
  std::set<std::string, std::less<>> left;
  for (const FabricRoute& r : flattenFabricRouteSet(prepared)) {
    if (!tried.contains(r.RouteID) && fabricRouteUsable(spec, r, forbidden, at)) {
      left.insert(r.RouteID);
    }
  }
  return left.size();
}

}  // namespace

forwardRouteCore::forwardRouteCore(const std::map<std::string, FabricRouteSet>& routeSets,
                                   std::shared_ptr<FabricTransport> transport, forwardKind kind,
                                   ForwardTransportOptions options)
    : routeSets_(trimmedRouteSets(routeSets)),
      transport_(std::move(transport)),
      // Each channel lives for one send: a hold-down between its reroutes
      // would only end the send when a route fails at once right after the
      // reroute away from a dead one while routes are left.
      router_(NewFabricChannelRouter({.MaxAckLatencyMs = 2000})),
      kind_(kind),
      timeout_(options.Timeout.count() > 0 ? options.Timeout : kind.DefaultTimeout),
      now_(std::move(options.Now)),
      steadyNow_(options.SteadyNow),
      connectShare_(options.ConnectShare.count() > 0
                        ? options.ConnectShare
                        : std::chrono::nanoseconds(forwardConnectShare)),
      nextHopFailed_(std::move(options.NextHopFailed)),
      pressure_(std::make_shared<FabricRoutePressureTracker>()),
      health_(std::make_shared<FabricRouteHealthTracker>(options.QuarantineTTL)),
      endpoints_(options.Endpoints ? std::move(options.Endpoints)
                                   : std::make_shared<FabricEndpointMemory>(
                                         options.QuarantineTTL, 0, std::move(options.SteadyNow))) {
  for (const auto& [key, set] : routeSets_) lastResort_.try_emplace(key);
}

const FabricRouteSet* forwardRouteCore::routeSet(std::string_view nextNodeID) const {
  auto it = routeSets_.find(std::string(trimSpace(nextNodeID)));
  return it == routeSets_.end() ? nullptr : &it->second;
}

FabricRouteSet forwardRouteCore::prepare(const FabricRouteSet& stored, std::string_view peerID,
                                         const Time& at) const {
  return pressure_->Apply(endpoints_->Apply(health_->Apply(stored, at), peerID));
}

std::int64_t forwardRouteCore::steadyNanos() const {
  const auto t = steadyNow_ ? steadyNow_() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

forwardRouteCore::lastResortClaim::~lastResortClaim() {
  if (!slot) return;
  slot->lastNanos.store(core->steadyNanos());
  slot->busy.store(false);
}

forwardRouteCore::lastResortClaim forwardRouteCore::claimLastResort(
    const FabricRouteSet& routeSet, const FabricChannelSpec& spec, const Time& at) {
  // Every route quarantined, some usable but for that (the channel's target
  // and forbidden hops allow it).
  if (untriedRoutes(prepare(routeSet, spec.TargetID, at), spec, {}, at) != 0 ||
      untriedRoutes(routeSet, spec, {}, at) == 0) {
    return {this, nullptr};
  }
  auto it = lastResort_.find(trimSpace(spec.TargetID));
  if (it == lastResort_.end()) return {this, nullptr};
  lastResortSlot& slot = it->second;
  if (slot.busy.exchange(true)) return {this, nullptr};
  const std::int64_t last = slot.lastNanos.load();
  const std::int64_t interval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(forwardLastResortInterval).count();
  if (last != kNever && steadyNanos() - last < interval) {
    slot.busy.store(false);
    return {this, nullptr};
  }
  return {this, &slot};
}

Error forwardRouteCore::attemptError(const Error& err) const {
  return kind_.WrapAttemptErrors ? kind_.PeerUnavailable->wrap(err) : err;
}

std::pair<Context, CancelFunc> forwardRouteCore::connectContext(
    const Context& ctx, const FabricTransportTarget& target, std::size_t routesLeft,
    bool lastResort) const {
  std::optional<std::chrono::nanoseconds> bound;
  // While other routes are left to try, a dial to an endpoint not known to
  // work gets only its equal share of the caller's remaining time, and never
  // more than the connect share: a candidate that swallows every datagram
  // would otherwise hold the dial for the carrier's whole handshake time-out
  // (or until the caller's deadline), and every packet behind it would wait
  // that long. A caller without a deadline (the gateway's downstream pump)
  // gets the bounded share too. One whose last connect worked gets a dial
  // attempt's whole time. The last route left gets whatever time there is.
  if (routesLeft > 0) {
    if (endpoints_->Proven(target)) {
      bound = forwardKnownEndpointConnect;
    } else {
      bound = connectShare_;
      if (const auto deadline = ctx.deadline()) {
        bound = std::min(*bound, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     (*deadline - Context::Clock::now()) /
                                     static_cast<std::int64_t>(routesLeft + 1)));
      }
    }
  }
  // A last-resort try's connect is a probe of a route that has failed:
  // held to forwardLastResortConnect, so a link that comes back is found
  // within that and the interval, not after the carrier's handshake
  // time-out.
  if (lastResort) {
    bound = std::min(bound.value_or(std::chrono::nanoseconds::max()),
                     std::chrono::nanoseconds(forwardLastResortConnect));
  }
  if (!bound) return {ctx, CancelFunc{}};
  return with_timeout(ctx, *bound);
}

forwardRouteCore::attemptOutcome forwardRouteCore::attempt(const Context& ctx,
                                                           const FabricRoute& route,
                                                           const FabricTransportTarget& target,
                                                           std::size_t routesLeft, bool lastResort,
                                                           fabricproto::Frame& request) {
  // Released on every way out of the attempt, exceptions included; the
  // reply path releases it early, after closing the session.
  releaseOnExit release{pressure_->Acquire(route.RouteID)};
  auto [connectCtx, endConnect] = connectContext(ctx, target, routesLeft, lastResort);
  auto session = transport_->Connect(connectCtx, target);
  endConnect();
  if (!session) {
    release();
    // A refusal of our own pool (the connection already carries its limit
    // of sessions) says nothing about the route: no failure is marked and
    // the send ends with it as it is. A listener that refused us for
    // capacity (the carrier already backed off and retried within this
    // connect's time) is busy, not failed: another route may be tried, but
    // nothing is marked against this one.
    if (isFabricCapacityRefusal(session.error())) {
      return {.failure = session.error(), .reason = "capacity_refused"};
    }
    return {.failure = session.error(),
            .reason = "connect_failed",
            .final = is(session.error(), errQUICFabricStreamLimitReached)};
  }
  endpoints_->MarkSuccess(target, now());
  Result<reply> got = sendOnSession(ctx, **session, request);
  (void)(*session)->Close();  // the pooled connection stays; only this stream ends
  release();
  if (!got) {
    // The peer's listener gave this connection's place to a newcomer.
    if (isFabricCapacityRefusal(got.error())) {
      return {.failure = got.error(), .reason = "capacity_refused"};
    }
    // Our own pool gave this session's slot to another upstream's: the
    // next hop is fine, and this send ends as refused for capacity.
    if (is(got.error(), errQUICFabricStreamLimitReached)) {
      return {.failure = got.error(), .reason = "capacity_refused", .final = true};
    }
    return {.failure = got.error(), .reason = "response_failed"};
  }
  return {.got = std::move(*got)};
}

Result<std::vector<std::uint8_t>> forwardRouteCore::sendWithRouteSet(
    const Context& ctx, const FabricRouteSet& routeSet, const FabricChannelSpec& spec,
    std::vector<std::uint8_t> payload) {
  if (!transport_) return fail(*kind_.PeerUnavailable);
  bool connectFailed = false;
  Result<std::vector<std::uint8_t>> out =
      runRouteLoop(ctx, routeSet, spec, std::move(payload), connectFailed);
  // Only a failed connect says the next hop may have moved: an error answer,
  // a slow reply, a listener's or our own pool's refusal for capacity does
  // not, and a caller that cancelled says nothing about it.
  const std::optional<Error> ended = ctx.err();
  if (!out && connectFailed && nextHopFailed_ && !(ended && is(*ended, ErrCanceled)) &&
      !is(out.error(), errQUICFabricStreamLimitReached) && !isFabricCapacityRefusal(out.error())) {
    // The hook is the caller's; what it does must not end the send's outcome.
    try {
      nextHopFailed_(spec.TargetID, out.error());
    } catch (...) {
    }
  }
  return out;
}

FabricRouteSet forwardRouteCore::routeView::operator()(const Time& at) const {
  return lastResort ? core.pressure_->Apply(stored) : core.prepare(stored, targetID, at);
}

Result<FabricTransportTarget> forwardRouteCore::targetFor(const FabricRoute& route,
                                                          std::string_view channelTarget) {
  Result<FabricTransportTarget> target = FabricTransportTargetForRoute(route);
  if (!target) return target;
  std::string peer(trimSpace(target->PeerID));
  target->PeerID = peer.empty() ? std::string(channelTarget) : std::move(peer);
  target->MaxPayload = forwardMaxPayload;
  return target;
}

std::vector<std::uint8_t> forwardRouteCore::delivered(FabricChannel& channel,
                                                      const FabricRouteSet& current,
                                                      const FabricRoute& route,
                                                      const fabricproto::Frame& request,
                                                      reply got) {
  health_->MarkSuccess(route.RouteID);
  const Time at = now();
  (void)router_.ObserveChannel(channel, current,
                               FabricChannelObservation{.ChannelID = channel.Spec.ChannelID,
                                                        .RouteID = route.RouteID,
                                                        .AckLatencyMs = got.latencyMs,
                                                        .BytesSent = request.Payload.size(),
                                                        .BytesRecv = got.payload.size(),
                                                        .FramesSent = 1,
                                                        .FramesRecv = 1,
                                                        .ObservedAt = at},
                               at);
  return std::move(got.payload);
}

std::optional<Error> forwardRouteCore::rerouteAfterFailure(
    FabricChannel& channel, const routeView& view, const FabricRoute& route,
    const FabricTransportTarget& target, const attemptOutcome& outcome,
    const std::set<std::string, std::less<>>& tried, bool& connectFailed) {
  const Time failedAt = now();
  if (outcome.reason != "capacity_refused") {
    health_->MarkFailure(route.RouteID, outcome.failure->message(), failedAt);
    // Only a connect says something about the endpoint itself; what is
    // learnt outlives this transport (see FabricEndpointMemory).
    if (outcome.reason == "connect_failed") {
      endpoints_->MarkFailure(target, outcome.reason, failedAt);
      connectFailed = true;
    }
    // The next last-resort try of this node comes an interval after this.
    if (auto it = lastResort_.find(channel.Spec.TargetID); it != lastResort_.end()) {
      it->second.lastNanos.store(steadyNanos());
    }
  }
  FabricChannelOutcome observed =
      router_.ObserveChannel(channel, view(failedAt),
                             FabricChannelObservation{.ChannelID = channel.Spec.ChannelID,
                                                      .RouteID = route.RouteID,
                                                      .Failed = true,
                                                      .Reason = std::string(outcome.reason),
                                                      .ObservedAt = failedAt},
                             failedAt);
  if (observed.Event.Type != FabricChannelRouteEventReroute) {
    // A busy next hop's send ends with the refusal itself, so that the
    // caller sees capacity and not a missing route.
    if (!observed.Err && outcome.reason != "capacity_refused") return observed.Err.error();
    return attemptError(*outcome.failure);
  }
  channel = std::move(observed.Channel);
  // Every route gets one attempt per send; a route tried before has
  // already failed this send, however long ago its quarantine ended.
  if (tried.contains(channel.RouteID)) return attemptError(*outcome.failure);
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> forwardRouteCore::runRouteLoop(
    const Context& ctx, const FabricRouteSet& routeSet, const FabricChannelSpec& spec,
    std::vector<std::uint8_t> payload, bool& connectFailed) {
  const Time openedAt = now();
  // This send may be the one that tries a next node's quarantined routes
  // all the same: it then sees the set without the quarantine's marks (the
  // pressure still counts), and whatever fails is quarantined again.
  const lastResortClaim lastResort = claimLastResort(routeSet, spec, openedAt);
  const routeView view{*this, routeSet, spec.TargetID, lastResort.slot != nullptr};
  FabricChannelOutcome opened = router_.OpenChannel(spec, view(openedAt), openedAt);
  if (!opened.Err) return fail(opened.Err.error());
  FabricChannel channel = std::move(opened.Channel);

  // One request frame per send; each attempt only gives it a new sequence.
  fabricproto::Frame request{.Type = fabricproto::FrameData,
                             .Flags = 0,
                             .TrafficClass = fabricproto::TrafficClassReliable,
                             .StreamID = kind_.StreamID,
                             .Payload = std::move(payload)};
  std::set<std::string, std::less<>> tried;

  for (;;) {
    const Time attemptAt = now();
    const FabricRouteSet current = view(attemptAt);
    std::optional<FabricRoute> route = findFabricRoute(current, channel.RouteID);
    if (!route) return fail(ErrFabricRouteNotFound);
    tried.insert(route->RouteID);
    Result<FabricTransportTarget> target = targetFor(*route, channel.Spec.TargetID);
    if (!target) return fail(target.error());

    attemptOutcome outcome =
        attempt(ctx, *route, *target, untriedRoutes(current, channel.Spec, tried, attemptAt),
                view.lastResort, request);
    if (outcome.got) return delivered(channel, current, *route, request, std::move(*outcome.got));
    if (outcome.final) return fail(*outcome.failure);
    // The caller gave up (the previous hop stopped its stream, a shutdown):
    // the route did not fail, and no further attempt can be answered.
    if (ctx.done()) return fail(attemptError(*outcome.failure));
    if (std::optional<Error> end =
            rerouteAfterFailure(channel, view, *route, *target, outcome, tried, connectFailed)) {
      return fail(*end);
    }
  }
}

Result<forwardRouteCore::reply> forwardRouteCore::sendOnSession(const Context& ctx,
                                                                FabricTransportSession& session,
                                                                fabricproto::Frame& request) {
  request.Sequence = nextSequence();
  if (auto st = session.Send(ctx, request); !st) return fail(st.error());
  auto [waitCtx, cancel] = with_timeout(ctx, timeout_);
  cancelOnExit guard{cancel};
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    Result<fabricproto::Frame> frame = session.Receive(waitCtx);
    if (!frame) return fail(frame.error());
    // Anything but this request's reply (another stream, an older sequence) is dropped.
    if (frame->Type != fabricproto::FrameData || frame->StreamID != kind_.StreamID ||
        frame->Sequence != request.Sequence) {
      continue;
    }
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return reply{.payload = std::move(frame->Payload), .latencyMs = latency.count()};
  }
}

FabricChannelSpec forwardRouteCore::channelSpec(std::string channelID, std::string clusterID,
                                                std::string sourceNodeID,
                                                std::string_view nextNodeID) const {
  return FabricChannelSpec{.ChannelID = std::move(channelID),
                           .ClusterID = std::move(clusterID),
                           .SourceNodeID = std::move(sourceNodeID),
                           .TargetKind = std::string(FabricChannelTargetKindNode),
                           .TargetID = std::string(trimSpace(nextNodeID)),
                           .TrafficClass = "reliable",
                           .CreatedAt = now()};
}

forwardTransportSnapshot forwardRouteCore::Snapshot() const {
  return forwardTransportSnapshot{.RoutePressure = pressure_->SnapshotPressure(),
                                  .RouteHealth = health_->Snapshot(now())};
}

}  // namespace qim::mesh

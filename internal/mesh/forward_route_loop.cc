#include "internal/mesh/forward_route_loop.h"

#include <set>
#include <tuple>
#include <utility>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabricproto/frame.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {

namespace {

using namespace std::chrono_literals;

// The router's least time between two reroutes of one channel.
constexpr std::chrono::milliseconds kRerouteHoldDown{50};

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
      router_(NewFabricChannelRouter(
          {.MaxAckLatencyMs = 2000, .MinRerouteInterval = kRerouteHoldDown})),
      kind_(kind),
      timeout_(options.Timeout.count() > 0 ? options.Timeout : kind.DefaultTimeout),
      now_(std::move(options.Now)),
      pressure_(std::make_shared<FabricRoutePressureTracker>()),
      health_(std::make_shared<FabricRouteHealthTracker>(options.QuarantineTTL)),
      endpoints_(options.Endpoints
                     ? std::move(options.Endpoints)
                     : std::make_shared<FabricEndpointMemory>(options.QuarantineTTL)) {
  for (const auto& [key, set] : routeSets_) lastResort_.try_emplace(key);
}

const FabricRouteSet* forwardRouteCore::routeSet(std::string_view nextNodeID) const {
  auto it = routeSets_.find(std::string(trimSpace(nextNodeID)));
  return it == routeSets_.end() ? nullptr : &it->second;
}

FabricRouteSet forwardRouteCore::prepare(const FabricRouteSet& stored, std::string_view peerID,
                                         const Time& at) const {
  return pressure_->Apply(endpoints_->Apply(health_->Apply(stored, at), peerID, at));
}

forwardRouteCore::lastResortSlot* forwardRouteCore::claimLastResort(std::string_view nextNodeID,
                                                                    const Time& at) {
  auto it = lastResort_.find(trimSpace(nextNodeID));
  if (it == lastResort_.end()) return nullptr;
  lastResortSlot& slot = it->second;
  if (slot.busy.exchange(true)) return nullptr;
  const std::int64_t last = slot.lastNanos.load();
  const std::int64_t interval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(forwardLastResortInterval).count();
  // A clock that went back does not hold the try off.
  if (last != 0 && at.unix_nanos() >= last && at.unix_nanos() - last < interval) {
    slot.busy.store(false);
    return nullptr;
  }
  return &slot;
}

Error forwardRouteCore::attemptError(const Error& err) const {
  return kind_.WrapAttemptErrors ? kind_.PeerUnavailable->wrap(err) : err;
}

Result<std::vector<std::uint8_t>> forwardRouteCore::sendWithRouteSet(
    const Context& ctx, const FabricRouteSet& routeSet, const FabricChannelSpec& spec,
    std::vector<std::uint8_t> payload) {
  if (!transport_) return fail(*kind_.PeerUnavailable);
  const Time openedAt = now();
  // Every route quarantined, some usable but for that (the channel's target
  // and forbidden hops allow it): this send may be the one that tries them
  // all the same. It then sees the set without the quarantine's marks (the
  // pressure still counts), and whatever fails is quarantined again.
  lastResortSlot* lastResort = nullptr;
  if (untriedRoutes(prepare(routeSet, spec.TargetID, openedAt), spec, {}, openedAt) == 0 &&
      untriedRoutes(routeSet, spec, {}, openedAt) > 0) {
    lastResort = claimLastResort(spec.TargetID, openedAt);
  }
  struct lastResortRelease {
    forwardRouteCore* core;
    lastResortSlot* slot;
    ~lastResortRelease() {
      if (!slot) return;
      slot->lastNanos.store(core->now().unix_nanos());
      slot->busy.store(false);
    }
  } releaseLastResort{this, lastResort};
  auto view = [&](const Time& at) {
    return lastResort ? pressure_->Apply(routeSet) : prepare(routeSet, spec.TargetID, at);
  };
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

    Result<FabricTransportTarget> target = FabricTransportTargetForRoute(*route);
    if (!target) return fail(target.error());
    std::string peer(trimSpace(target->PeerID));
    target->PeerID = peer.empty() ? channel.Spec.TargetID : std::move(peer);
    target->MaxPayload = forwardMaxPayload;

    // Released on every way out of the attempt, exceptions included; the
    // reply path releases it early, after closing the session.
    releaseOnExit release{pressure_->Acquire(route->RouteID)};
    std::optional<Error> failure;
    std::string_view reason;
    // While other routes are left to try, a dial gets only its equal share
    // of the caller's remaining time, and never more than forwardConnectShare:
    // a candidate that swallows every datagram would otherwise hold the dial
    // for the carrier's whole handshake time-out (or until the caller's
    // deadline), and every packet behind it would wait that long. A caller
    // without a deadline (the gateway's downstream pump) gets the bounded
    // share too. The last route left gets whatever time there is.
    Context connectCtx = ctx;
    CancelFunc endConnect;
    if (const std::size_t left = untriedRoutes(current, channel.Spec, tried, attemptAt); left > 0) {
      std::chrono::nanoseconds share = forwardConnectShare;
      if (const auto deadline = ctx.deadline()) {
        share = std::min(
            share, std::chrono::duration_cast<std::chrono::nanoseconds>(
                       (*deadline - Context::Clock::now()) / static_cast<std::int64_t>(left + 1)));
      }
      std::tie(connectCtx, endConnect) = with_timeout(ctx, share);
    }
    // A last-resort try's connect is a probe of a route that has failed:
    // held to forwardLastResortConnect, so a link that comes back is found
    // within that and the interval, not after the carrier's handshake
    // time-out.
    CancelFunc endProbe;
    if (lastResort) {
      std::tie(connectCtx, endProbe) = with_timeout(connectCtx, forwardLastResortConnect);
    }
    auto session = transport_->Connect(connectCtx, *target);
    endProbe();
    endConnect();
    if (!session) {
      release();
      // A refusal of our own pool (the connection already carries its
      // limit of sessions) says nothing about the route: no failure is
      // marked and the send ends with it as it is.
      if (is(session.error(), errQUICFabricStreamLimitReached)) return fail(session.error());
      failure = session.error();
      reason = "connect_failed";
    } else {
      endpoints_->MarkSuccess(*target, now());
      Result<reply> got = sendOnSession(ctx, **session, request);
      (void)(*session)->Close();  // the pooled connection stays; only this stream ends
      release();
      if (got) {
        health_->MarkSuccess(route->RouteID);
        const Time at = now();
        (void)router_.ObserveChannel(channel, current,
                                     FabricChannelObservation{.ChannelID = channel.Spec.ChannelID,
                                                              .RouteID = route->RouteID,
                                                              .AckLatencyMs = got->latencyMs,
                                                              .BytesSent = request.Payload.size(),
                                                              .BytesRecv = got->payload.size(),
                                                              .FramesSent = 1,
                                                              .FramesRecv = 1,
                                                              .ObservedAt = at},
                                     at);
        return std::move(got->payload);
      }
      failure = got.error();
      reason = "response_failed";
    }

    // The caller gave up (the previous hop stopped its stream, a shutdown):
    // the route did not fail, and no further attempt can be answered.
    if (ctx.done()) return fail(attemptError(*failure));

    const Time failedAt = now();
    health_->MarkFailure(route->RouteID, failure->message(), failedAt);
    // Only a connect says something about the endpoint itself; what is
    // learnt outlives this transport (see FabricEndpointMemory).
    if (reason == "connect_failed") endpoints_->MarkFailure(*target, reason, failedAt);
    // The channel is this send's alone: the router's hold-down between
    // reroutes, meant for channels that live on, would end the send when a
    // route fails at once right after the reroute away from a dead one
    // (an unreachable address after a silent one) while routes are left.
    // The next last-resort try of this node comes an interval after this.
    if (auto it = lastResort_.find(channel.Spec.TargetID); it != lastResort_.end()) {
      it->second.lastNanos.store(failedAt.unix_nanos());
    }
    const FabricRouteSet afterFailure = view(failedAt);
    Time observedAt = failedAt;
    if (!channel.LastReroute.is_zero() && observedAt < channel.LastReroute + kRerouteHoldDown &&
        untriedRoutes(afterFailure, channel.Spec, tried, failedAt) > 0) {
      observedAt = channel.LastReroute + kRerouteHoldDown;
    }
    FabricChannelOutcome observed =
        router_.ObserveChannel(channel, afterFailure,
                               FabricChannelObservation{.ChannelID = channel.Spec.ChannelID,
                                                        .RouteID = route->RouteID,
                                                        .Failed = true,
                                                        .Reason = std::string(reason),
                                                        .ObservedAt = observedAt},
                               observedAt);
    if (observed.Event.Type != FabricChannelRouteEventReroute) {
      if (!observed.Err) return fail(observed.Err.error());
      return fail(attemptError(*failure));
    }
    channel = std::move(observed.Channel);
    // Every route gets one attempt per send; a route tried before has
    // already failed this send, however long ago its quarantine ended.
    if (tried.contains(channel.RouteID)) return fail(attemptError(*failure));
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

/*
 * Keeps what a node needs to forward frames in an immutable view that is replaced whole, and
 * supplies the handlers that run on it. Settings flow from the mesh state through a newly built
 * view into a shared cell, where the next frame finds them. News flows back through the same cell:
 * route renewals and forward failures are noted under its lock, wake the owner's loop at a limited
 * rate, and wait there to be taken. Publish again after changing the state, since a view holds its
 * own copy of the routes.
 */
#include "internal/node/meshruntime/mesh_state.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <utility>

#include "internal/meshproto/errors.h"
#include "internal/node/meshruntime/mesh_event_log.h"

namespace qim::node_agent {

// Takes no lock on noteMu_. The caller gets its own reference, so a frame can finish on an old
// view while a new one is published. Access to view_ must stay with these atomic functions.
std::shared_ptr<const meshForwardingView> meshForwardingViewCell::load() const {
  return std::atomic_load(&view_);
}

void meshForwardingViewCell::publish(std::shared_ptr<const meshForwardingView> view) {
  std::atomic_store(&view_, std::move(view));
}

// With base wait B and F as the count of first waits, refreshes below F give B, F gives 2B and F +
// 1 gives 4B, up to the maximum. The loop ends at the maximum, so a huge count cannot overflow the
// wait.
std::chrono::nanoseconds meshForwardFailureRefreshWait(std::uint32_t refreshes, double jitter) {
  const std::chrono::nanoseconds most = meshForwardFailureRefreshMaxWait;
  std::chrono::nanoseconds wait = meshForwardFailureRefreshBackoff;
  // The first waits are all the base one; each after them doubles.
  for (std::uint32_t i = meshForwardFailureRefreshesAtFirstWait; i <= refreshes && wait < most;
       ++i) {
    wait *= 2;
  }
  wait = std::min(wait, most);
  jitter = std::clamp(jitter, 0.0, 1.0);
  // Jitter only shortens the wait, by a tenth at most, so the maximum still holds: 0.5 takes off 5
  // percent.
  return wait - std::chrono::duration_cast<std::chrono::nanoseconds>(wait * (jitter / 10));
}

meshForwardingViewCell::meshForwardingViewCell(SteadyClock steadyNow, Jitter jitter)
    : steadyNow_(std::move(steadyNow)), jitter_(std::move(jitter)) {}

// The caller holds noteMu_, because setSteadyClock replaces the function under it.
meshForwardingViewCell::SteadyTime meshForwardingViewCell::nowLocked() const {
  return steadyNow_ ? steadyNow_() : std::chrono::steady_clock::now();
}

bool meshForwardingViewCell::wakeDueLocked(std::optional<SteadyTime>& last,
                                           std::chrono::nanoseconds backoff) {
  const SteadyTime now = nowLocked();
  // A refused call leaves the stamp alone; otherwise steady calls would push the next wake out for
  // ever.
  if (last && now - *last < backoff) return false;
  last = now;
  return true;
}

// Needs noteMu_ held. Each hop has its own wait, so a hop that keeps failing does not hold back
// the first refresh for another.
bool meshForwardingViewCell::hopRefreshDueLocked(std::string_view nextHop) {
  const SteadyTime now = nowLocked();
  auto it = hopWaits_.find(nextHop);
  if (it == hopWaits_.end()) {
    // Full: the hop whose wait ended longest ago gives its place.
    if (hopWaits_.size() >= meshForwardFailureHopsKept) {
      // A hop removed here starts again from the base wait if it fails later.
      hopWaits_.erase(std::min_element(hopWaits_.begin(), hopWaits_.end(),
                                       [](const auto& a, const auto& b) {
                                         return a.second.dueAt < b.second.dueAt;
                                       }));
    }
    it = hopWaits_.emplace(std::string(nextHop), hopWait{}).first;
  } else if (now < it->second.dueAt) {
    return false;
  }
  thread_local std::minstd_rand random{std::random_device{}()};
  const double jitter =
      jitter_ ? jitter_() : std::uniform_real_distribution<double>(0.0, 1.0)(random);
  hopWait& w = it->second;
  w.dueAt = now + meshForwardFailureRefreshWait(w.refreshes, jitter);
  // Stops at the largest value, since wrapping to 0 would bring back the short first waits.
  if (w.refreshes < std::numeric_limits<std::uint32_t>::max()) ++w.refreshes;
  return true;
}

void meshForwardingViewCell::wake(std::function<void()> w) const {
  // Outside the lock: the loop's wake takes its own.
  if (w) w();
}

void meshForwardingViewCell::noteRouteRenewal(meshRouteRenewal renewal) {
  std::function<void()> w;
  {
    std::lock_guard lk(noteMu_);
    // The latest renewal replaces one not yet taken, even when the backoff holds back the wake.
    renewal_ = std::move(renewal);
    if (wake_ && wakeDueLocked(renewalWokeAt_, meshRouteRenewalRefreshBackoff)) w = wake_;
  }
  wake(std::move(w));
}

std::optional<meshRouteRenewal> meshForwardingViewCell::takeRouteRenewal() {
  std::lock_guard lk(noteMu_);
  return std::exchange(renewal_, std::nullopt);
}

void meshForwardingViewCell::noteForwardFailure(std::string_view nextHop, std::string_view error) {
  std::function<void()> w;
  {
    std::lock_guard lk(noteMu_);
    // The count adds up until it is taken, while hop and error are those of the latest failure.
    if (!failure_) failure_.emplace();
    failure_->NextHopNodeID = std::string(nextHop);
    failure_->Error = std::string(error.substr(0, meshForwardFailureErrorBytes));
    ++failure_->Failures;
    if (hopRefreshDueLocked(nextHop)) {
      failureRefreshAsked_ = true;
      w = refreshWake_ ? refreshWake_ : wake_;
    }
  }
  wake(std::move(w));
}

std::optional<meshForwardFailure> meshForwardingViewCell::takeForwardFailure() {
  std::lock_guard lk(noteMu_);
  // Failures within a wait stay noted until a refresh is due. If the first is taken at once and
  // four more fall within the wait, the next due one is taken with a count of 5.
  if (!std::exchange(failureRefreshAsked_, false)) return std::nullopt;
  return std::exchange(failure_, std::nullopt);
}

// The next failure of these hops is due at once; a failure already noted stays.
void meshForwardingViewCell::restartForwardFailureWaits(
    const std::set<std::string, std::less<>>& hops) {
  std::lock_guard lk(noteMu_);
  for (const std::string& hop : hops) hopWaits_.erase(hop);
}

// A wake copied out before this call may still run after it returns.
void meshForwardingViewCell::setWake(std::function<void()> wake,
                                     std::function<void()> refreshWake) {
  std::lock_guard lk(noteMu_);
  wake_ = std::move(wake);
  refreshWake_ = std::move(refreshWake);
}

void meshForwardingViewCell::setSteadyClock(SteadyClock steadyNow) {
  std::lock_guard lk(noteMu_);
  steadyNow_ = std::move(steadyNow);
}

std::function<void(std::string_view, const Error&)> noteForwardFailureIn(
    const std::shared_ptr<meshForwardingViewCell>& cell) {
  // Held weakly, since a transport in the cell's own view may keep this callback, and a strong
  // reference would then close a cycle.
  return [weak = std::weak_ptr<meshForwardingViewCell>(cell)](std::string_view nextHop,
                                                               const Error& err) {
    if (auto c = weak.lock()) c->noteForwardFailure(nextHop, err.message());
  };
}

std::shared_ptr<const meshForwardingView> makeMeshForwardingView(
    mesh::PeerIdentity local, bool forwardingEnabled,
    std::shared_ptr<mesh::ProductionForwardTransport> transport,
    std::vector<mesh::SyntheticRoute> routes,
    std::shared_ptr<mesh::ProductionEnvelopeObservationSink> sink,
    vpnruntime::FabricPacketInboxPtr inbox) {
  auto v = std::make_shared<meshForwardingView>();
  v->Local = std::move(local);
  v->ProductionForwardingEnabled = forwardingEnabled;
  v->ProductionForwardTransport = std::move(transport);
  v->Routes = std::move(routes);
  v->ProductionObservationSink = std::move(sink);
  v->VPNFabricInbox = std::move(inbox);

  mesh::Server& s = v->Forwarder;
  s.Local = v->Local;
  s.ProductionForwardingEnabled = v->ProductionForwardingEnabled;
  s.ProductionForwardTransport = v->ProductionForwardTransport;
  s.ProductionRoutes = v->Routes;
  // The callbacks capture the sink and the inbox, not the view, which would otherwise own itself
  // and never be freed.
  if (auto sinkRef = v->ProductionObservationSink) {
    s.ProductionEnvelopeObserver = [sinkRef](const Context& ctx,
                                             const mesh::ProductionEnvelopeObservation& o) {
      return sinkRef->Observe(ctx, o);
    };
  }
  if (auto inboxRef = v->VPNFabricInbox) {
    s.ProductionEnvelopeDelivery = [inboxRef](const Context& ctx,
                                              const mesh::ProductionEnvelope& envelope) {
      return inboxRef->DeliverProductionEnvelope(ctx, envelope);
    };
  }
  // Copied last, so both forwarders differ only in the logger. Settings meant for both must come
  // before this line.
  v->LoggedForwarder = s;
  v->LoggedForwarder.ProductionForwardLogger = logMeshProductionForwardEvent;
  return v;
}

void publishMeshForwardingView(syntheticMeshState& state) {
  state.ForwardingView->publish(
      makeMeshForwardingView(mesh::PeerIdentity{.ClusterID = state.NodeIdentity.ClusterID,
                                                .NodeID = state.NodeIdentity.NodeID},
                             state.ProductionForwardingEnabled, state.ProductionForwardTransport,
                             state.Routes, state.ProductionObservationSink, state.VPNFabricInbox));
}

mesh::ProductionForwardHandlerFunc productionForwardHandlerFromForwardingView(
    std::shared_ptr<meshForwardingViewCell> views, bool logEvents) {
  return [views = std::move(views), logEvents](
             const Context& ctx,
             const mesh::ProductionEnvelope& envelope) -> Result<mesh::ProductionForwardResult> {
    // One copy per frame: the whole forward runs on the view it found.
    const std::shared_ptr<const meshForwardingView> view = views ? views->load() : nullptr;
    if (!view) return fail(mesh::ErrForwardRuntimeUnavailable);
    const mesh::Server& forwarder = logEvents ? view->LoggedForwarder : view->Forwarder;
    auto result = forwarder.ForwardProduction(ctx, envelope);
    if (!result && is(result.error(), mesh::ErrRouteExpired)) {
      const Time now = Time::now();
      for (const mesh::SyntheticRoute& route : view->Routes) {
        if (route.RouteID != envelope.RouteID) continue;
        // Noted only when the route is still valid here but the envelope outlives it, a sign of a
        // later expiry known to the sender. With the route ending at 12:00 and the envelope at
        // 12:05, it is noted at 11:59 but not at 12:01. The frame still fails either way.
        if (route.ExpiresAt.after(now) && envelope.ExpiresAt.after(route.ExpiresAt)) {
          views->noteRouteRenewal({.RouteID = route.RouteID,
                                   .RouteExpiresAt = route.ExpiresAt,
                                   .EnvelopeExpiresAt = envelope.ExpiresAt});
        }
        break;
      }
    }
    return result;
  };
}

mesh::SyntheticForwardHandlerFunc syntheticForwardHandlerFromRuntime(
    std::shared_ptr<mesh::SyntheticRuntime> runtime) {
  return [runtime = std::move(runtime)](
             const Context& ctx,
             const mesh::SyntheticEnvelope& envelope) -> Result<mesh::SyntheticEnvelope> {
    // A null runtime is accepted when the handler is built and answered with an error on each
    // call.
    if (!runtime) return fail(mesh::ErrMeshRuntimeDisabled);
    return runtime->Receive(ctx, envelope);
  };
}

syntheticMeshState::~syntheticMeshState() { Shutdown(); }

void syntheticMeshState::Shutdown() {
  // The destructor calls this too, so an earlier explicit call must leave it nothing to do.
  if (shutDown_) return;
  shutDown_ = true;
  // The QUIC server first: its stream tasks are the ones that forward over
  // the carrier and deliver into the inbox.
  if (QUICFabricServer) (void)QUICFabricServer->Close();
  // Close errors are dropped so that the remaining steps still run.
  if (VPNFabricSessionPeers) (void)VPNFabricSessionPeers->Close();
  if (VPNFabricQUICTransport) (void)VPNFabricQUICTransport->Close();
  // The last copy of a listener's stop operation joins its tasks.
  StopListener = nullptr;
}

}  // namespace qim::node_agent

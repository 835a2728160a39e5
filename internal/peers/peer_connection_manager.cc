#include "internal/peers/peer_connection_manager.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/fabric/fabric_route_planner.h"
#include "internal/fabricproto/frame.h"
#include "internal/peers/scoped_config.h"
#include "internal/platform/strings.h"

namespace qim::mesh {
namespace {

using strings::TrimLower;
using strings::TrimSpace;

constexpr std::string_view kNonQUICProbeRejected = "non_quic_probe_rejected";
constexpr std::string_view kCapacityRefused = "capacity_refused";

// The endpoint trimmed, without trailing slashes; a view into `endpoint`.
std::string_view cleanedEndpoint(std::string_view endpoint) {
  std::string_view s = TrimSpace(endpoint);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strings::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::int64_t elapsedMs(const Time& start, const Time& end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The first of `a` and `b` not blank, trimmed (FirstNonEmpty as a view).
std::string_view firstNonBlank(std::string_view a, std::string_view b) {
  const std::string_view t = TrimSpace(a);
  return t.empty() ? TrimSpace(b) : t;
}

bool targetIsQUIC(std::string_view transport, std::string_view endpoint) {
  return isQUICOnlyCandidateTransport(transport) || startsWithFold(TrimSpace(endpoint), "quic://");
}

// probePeerTarget over views of the target.
Status probeTarget(const Context& ctx, const std::shared_ptr<QUICFabricTransport>& transport,
                   const peerConnectionProbeTargetView& target, std::string_view dialID,
                   std::chrono::nanoseconds timeout) {
  const std::string_view endpoint = cleanedEndpoint(target.Endpoint);
  const std::string_view label = TrimSpace(target.Transport);
  if (hasLegacyEndpointScheme(endpoint)) return fail(std::string(kNonQUICProbeRejected));
  if (!targetIsQUIC(label, endpoint)) return fail(std::string(kNonQUICProbeRejected));

  FabricTransportTarget dial;
  dial.EndpointID = std::string(target.CandidateID);
  dial.PeerID = std::string(dialID);
  dial.Endpoint = std::string(endpoint);
  dial.Transport = std::string(label);
  dial.PeerCertSHA256 = std::string(TrimSpace(target.PeerCertSHA256));
  dial.Timeout = timeout;
  FabricTransportChoice choice = FabricTransportForTarget(dial, transport);
  if (choice.Err) return fail(*choice.Err);

  auto session = choice.Transport->Connect(ctx, choice.Target);
  if (!session) return fail(session.error());
  // Opening a stream sends nothing, and a pooled connection may outlive its
  // peer until the idle time-out: only an answered ping proves the peer is up.
  Status exchanged = [&]() -> Status {
    if (Status sent = (*session)->Send(ctx, fabricproto::Frame{.Type = fabricproto::FramePing});
        !sent) {
      return sent;
    }
    for (;;) {
      Result<fabricproto::Frame> reply = (*session)->Receive(ctx);
      if (!reply) return fail(reply.error());
      if (reply->Type == fabricproto::FramePong) return ok();
    }
  }();
  Status closed = (*session)->Close();
  if (!exchanged) return exchanged;
  return closed;
}

// The peer's current state for a step that changes nothing, into `out`.
void connectionState(PeerConnectionTracker& tracker, const std::string& nodeID,
                     PeerConnectionState& out) {
  if (tracker.Lookup(nodeID, out)) return;
  out = PeerConnectionState{.NodeID = nodeID, .State = std::string(PeerStateDisconnected)};
}

}  // namespace

PeerConnectionManager::PeerConnectionManager(PeerConnectionManagerConfig config)
    : cache_(std::move(config.PeerCache)),
      tracker_(std::move(config.Tracker)),
      leases_(std::move(config.RendezvousLeases)),
      quic_(std::move(config.QUICTransport)),
      preferredRegion_(TrimSpace(config.PreferredRegion)),
      probeTimeout_(config.ProbeTimeout > std::chrono::nanoseconds::zero()
                        ? config.ProbeTimeout
                        : std::chrono::nanoseconds(DefaultPeerConnectionProbeTimeout)),
      clock_(config.Now ? std::move(config.Now) : std::function<Time()>(&Time::now)),
      lastCycle_(std::make_shared<const PeerConnectionManagerCycle>()) {}

std::shared_ptr<PeerConnectionManager> NewPeerConnectionManager(
    PeerConnectionManagerConfig config) {
  return std::make_shared<PeerConnectionManager>(std::move(config));
}

Time PeerConnectionManager::now() const { return normalizedNow(clock_()); }

std::shared_ptr<const PeerConnectionManagerCycle> PeerConnectionManager::ProbeOnce(
    const Context& ctx) {
  std::shared_ptr<PeerCache> cache;
  std::vector<PeerRendezvousLease> leases;
  {
    std::lock_guard lock(mu_);
    cache = cache_;
    leases = leases_;
  }
  if (!cache || !tracker_) return std::make_shared<const PeerConnectionManagerCycle>();

  const Time cycleTime = now();
  // Built in place as the kept cycle: the caller and LastCycle share it. It
  // is a recycled cycle when one has come back: every field is written.
  std::unique_ptr<PeerConnectionManagerCycle> made;
  std::vector<PeerConnectionState> states;
  {
    std::lock_guard lock(store_->mu);
    made = std::move(store_->spare);
    states.swap(store_->states);
  }
  if (!made) made = std::make_unique<PeerConnectionManagerCycle>();
  PeerConnectionManagerCycle& cycle = *made;
  // The cache is immutable and held for the whole cycle: plan over it in
  // place rather than over a copy.
  // The plan reads only the states: no counts are made.
  tracker_->States(states);
  PlanPeerRecovery(*cache, states, DefaultStablePeerTarget, DefaultRecoveryProbeLimit, cycleTime,
                   cycle.RecoveryPlan);
  const PeerRecoveryPlan& recovery = cycle.RecoveryPlan;
  // Each intent's entry comes with the plan, which has looked it up already.
  std::vector<const PeerCacheEntry*> entries;
  PlanPeerConnectionIntents(*cache, recovery, leases, preferredRegion_, cycleTime, entries,
                            cycle.IntentPlan);
  const PeerConnectionIntentPlan& intents = cycle.IntentPlan;
  {
    std::lock_guard lock(store_->mu);
    states.swap(store_->states);
  }

  cycle.Mode.assign(recovery.Mode);
  cycle.StartedAt = cycleTime;
  cycle.CompletedAt = {};
  cycle.ProbeTimeoutMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(probeTimeout_).count();
  cycle.IntentCount = intents.IntentCount;
  cycle.Attempted = 0;
  cycle.Succeeded = 0;
  cycle.Failed = 0;
  cycle.Deferred = 0;
  cycle.Skipped = 0;
  cycle.RendezvousRequiredCount = intents.RendezvousRequiredCount;
  cycle.RendezvousResolvedCount = intents.RendezvousResolvedCount;
  cycle.RelayControlCount = intents.RelayControlCount;

  cycle.Results.resize(intents.Intents.size());
  const PeerCacheEntry absent{};
  for (std::size_t i = 0; i < intents.Intents.size(); ++i) {
    const PeerCacheEntry* entry = entries[i];  // the first of an id
    PeerConnectionProbeResult& r = cycle.Results[i];
    probeIntent(ctx, intents.Intents[i], entry ? *entry : absent, *cache, r);
    if (r.LinkStatus == "reachable") {
      ++cycle.Attempted;
      ++cycle.Succeeded;
    } else if (r.LinkStatus == "unreachable") {
      ++cycle.Attempted;
      ++cycle.Failed;
    } else if (r.LinkStatus == "deferred") {
      ++cycle.Deferred;
    } else if (r.LinkStatus == "skipped") {
      ++cycle.Skipped;
    }
  }
  cycle.CompletedAt = now();
  // The last holder to let go hands the cycle back (or frees it when a
  // spare is kept already), outside the store's lock.
  std::shared_ptr<const PeerConnectionManagerCycle> shared(
      made.release(), [store = store_](const PeerConnectionManagerCycle* done) {
        std::unique_ptr<PeerConnectionManagerCycle> back(
            const_cast<PeerConnectionManagerCycle*>(done));
        std::lock_guard lock(store->mu);
        if (!store->spare) store->spare = std::move(back);
      });
  std::shared_ptr<const PeerConnectionManagerCycle> previous = shared;
  {
    std::lock_guard lock(mu_);
    lastCycle_.swap(previous);
  }
  return shared;  // the previous cycle is handed back outside the lock
}

PeerConnectionManagerSnapshot PeerConnectionManager::Snapshot() const {
  return {.LastCycle = *LastCycle()};
}

std::shared_ptr<const PeerConnectionManagerCycle> PeerConnectionManager::LastCycle() const {
  std::lock_guard lock(mu_);
  return lastCycle_;
}

void PeerConnectionManager::UpdatePeerConfig(std::shared_ptr<PeerCache> cache,
                                             std::vector<PeerRendezvousLease> leases) {
  std::lock_guard lock(mu_);
  cache_ = std::move(cache);
  leases_ = std::move(leases);
}

void PeerConnectionManager::UpdateQUICTransport(std::shared_ptr<QUICFabricTransport> transport) {
  std::lock_guard lock(mu_);
  quic_ = std::move(transport);
}

void PeerConnectionManager::probeIntent(const Context& ctx, const PeerConnectionIntent& intent,
                                        const PeerCacheEntry& entry, const PeerCache& cache,
                                        PeerConnectionProbeResult& result) {
  // Every field is written; texts are assigned so they keep their storage.
  result.NodeID.assign(intent.NodeID);
  result.LinkStatus.clear();
  result.Action.assign(intent.Action);
  result.Reason.assign(intent.Reason);
  result.Endpoint.assign(intent.Endpoint);
  result.SelectedCandidateID.clear();
  result.SelectedEndpoint.clear();
  result.TransportMode.assign(intent.TransportMode);
  result.RequiresRendezvous = intent.RequiresRendezvous;
  result.RendezvousResolved = intent.RendezvousResolved;
  result.DirectCandidate = intent.DirectCandidate;
  result.RelayCandidate = intent.RelayCandidate;
  result.RendezvousLeaseID.assign(intent.RendezvousLeaseID);
  result.RelayNodeID.assign(intent.RelayNodeID);
  result.RelayEndpoint.assign(intent.RelayEndpoint);
  result.LatencyMs = 0;
  result.FailureReason.clear();
  result.StartedAt = now();
  result.CompletedAt = {};
  // The candidate results in use; those past it are a recycled cycle's, kept
  // for their storage until the end.
  std::size_t dialled = 0;
  std::vector<PeerConnectionCandidateProbeResult>& candidates = result.CandidateResults;
  auto finish = [&] {
    candidates.resize(dialled);
    result.CompletedAt = now();
  };

  PeerConnectionTracker& tracker = *tracker_;
  const std::string_view pin = firstNonBlank(intent.BestPeerCertSHA256, entry.BestPeerCertSHA256);

  // Every peer the manager works on is recorded as warm, with its plan
  // reason; a dialled target's own endpoint and candidate id are recorded
  // while it is dialled.
  PeerConnectionSubject peer{.NodeID = intent.NodeID,
                             .Warm = true,
                             .WarmReason = intent.Reason,
                             .Endpoint = intent.Endpoint,
                             .BestCandidateID = intent.BestCandidateID,
                             .RendezvousLeaseID = intent.RendezvousLeaseID,
                             .RelayNodeID = intent.RelayNodeID,
                             .RelayEndpoint = intent.RelayEndpoint,
                             .RelayControl = intent.RelayCandidate};

  if (intent.RequiresRendezvous) {
    result.LinkStatus.assign("deferred");
    result.FailureReason.assign("rendezvous_required");
    tracker.RecordDeferred(peer, result.FailureReason, now(), result.ConnectionState);
    return finish();
  }
  if (TrimSpace(intent.Endpoint).empty() || (!intent.DirectCandidate && !intent.RelayCandidate)) {
    result.LinkStatus.assign("deferred");
    result.FailureReason.assign(intent.RelayCandidate ? "relay_candidate_unavailable"
                                                      : "direct_candidate_unavailable");
    tracker.RecordDeferred(peer, result.FailureReason, now(), result.ConnectionState);
    return finish();
  }
  // The cycle has just read the clock for this step: the backoff check uses
  // that reading.
  if (!tracker.ShouldProbe(intent.NodeID, result.StartedAt)) {
    result.LinkStatus.assign("skipped");
    result.FailureReason.assign("backoff_active");
    connectionState(tracker, intent.NodeID, result.ConnectionState);
    return finish();
  }

  const std::string_view dialID =
      intent.RelayCandidate && !intent.RelayNodeID.empty() ? intent.RelayNodeID : intent.NodeID;
  // A direct peer's targets are made as they are dialled; a relay has one.
  std::optional<peerConnectionProbeTargetSource> direct;
  std::optional<peerConnectionProbeTargetView> relay;
  if (intent.DirectCandidate) {
    direct.emplace(entry, intent, &cache);
  } else {
    relay = peerConnectionProbeTargetView{.CandidateID = intent.BestCandidateID,
                                          .Endpoint = intent.Endpoint,
                                          .Transport = intent.Transport,
                                          .PeerCertSHA256 = pin};
  }
  auto nextTarget = [&]() -> std::optional<peerConnectionProbeTargetView> {
    if (direct) return direct->next();
    return std::exchange(relay, std::nullopt);
  };
  std::shared_ptr<QUICFabricTransport> transport;
  {
    std::lock_guard lock(mu_);
    transport = quic_;
  }

  bool refusedForCapacity = false;
  while (std::optional<peerConnectionProbeTargetView> next = nextTarget()) {
    const peerConnectionProbeTargetView& target = *next;
    const std::string_view endpoint = cleanedEndpoint(target.Endpoint);
    if (endpoint.empty()) continue;
    // What is dialled: the target trimmed and cleaned, with the peer's pin
    // when it has none of its own.
    const std::string_view targetPin = TrimSpace(target.PeerCertSHA256);
    const peerConnectionProbeTargetView dial{.CandidateID = TrimSpace(target.CandidateID),
                                             .Endpoint = endpoint,
                                             .Transport = TrimSpace(target.Transport),
                                             .PeerCertSHA256 = targetPin.empty() ? pin : targetPin};
    peer.Endpoint = endpoint;
    peer.BestCandidateID = dial.CandidateID;
    const Time started = now();
    tracker.MarkProbing(peer, started);
    Status st = [&] {
      auto [dialCtx, cancel] = with_timeout(ctx, probeTimeout_);
      return probeTarget(dialCtx, transport, dial, dialID, probeTimeout_);
    }();
    const Time completed = now();
    if (dialled == candidates.size()) candidates.emplace_back();
    PeerConnectionCandidateProbeResult& cr = candidates[dialled++];
    cr.CandidateID.assign(target.CandidateID);
    cr.Endpoint.assign(endpoint);
    cr.Transport.assign(target.Transport);
    cr.LatencyMs = 0;
    cr.StartedAt = started;
    cr.CompletedAt = completed;
    if (st) {
      const std::int64_t latency = elapsedMs(started, completed);
      cr.LinkStatus.assign("reachable");
      cr.LatencyMs = latency;
      cr.FailureReason.clear();
      result.LinkStatus.assign("reachable");
      result.LatencyMs = latency;
      result.Endpoint.assign(cr.Endpoint);
      result.SelectedEndpoint.assign(cr.Endpoint);
      result.SelectedCandidateID.assign(cr.CandidateID);
      if (intent.RelayCandidate) {
        tracker.RecordRelayReady(peer, latency, completed, result.ConnectionState);
      } else {
        tracker.RecordSuccessForPeer(peer, latency, completed, result.ConnectionState);
      }
      return finish();
    }
    cr.LinkStatus.assign("unreachable");
    cr.FailureReason.assign(st.error().message());
    refusedForCapacity = refusedForCapacity || isFabricCapacityRefusal(st.error());
  }
  // A peer whose listener refused us for capacity is up and busy: deferred,
  // not failed, with a backoff before its next probe.
  if (refusedForCapacity) {
    result.LinkStatus.assign("deferred");
    result.FailureReason.assign(kCapacityRefused);
    tracker.RecordCapacityRefused(peer, result.FailureReason, now(), result.ConnectionState);
    return finish();
  }
  result.LinkStatus.assign("unreachable");
  // Every target dialled failed: the reason is the last one's error.
  result.FailureReason.assign(dialled == 0
                                  ? std::string_view("no_probe_endpoint_available")
                                  : std::string_view(candidates[dialled - 1].FailureReason));
  tracker.RecordFailure(intent.NodeID, result.FailureReason, now(), result.ConnectionState);
  finish();
}

bool candidateUsableForDirectProbe(const PeerEndpointCandidate& candidate) {
  // Compared trimmed and without regard to ASCII case, in place.
  using strings::EqualFoldASCII;
  const std::string_view address = TrimSpace(candidate.Address);
  if (address.empty() || startsWithFold(address, "relay://") ||
      startsWithFold(address, "outbound://")) {
    return false;
  }
  const std::string_view mode = TrimSpace(candidate.ConnectivityMode);
  const std::string_view reach = TrimSpace(candidate.Reachability);
  if (EqualFoldASCII(mode, "outbound_only") || EqualFoldASCII(mode, "relay_required") ||
      EqualFoldASCII(reach, "outbound_only") || EqualFoldASCII(reach, "relay")) {
    return false;
  }
  const std::string_view transport = TrimSpace(candidate.Transport);
  if (transport.empty() || strings::ContainsFoldASCII(transport, "direct_quic") ||
      EqualFoldASCII(transport, "quic") || EqualFoldASCII(transport, "lan_quic") ||
      EqualFoldASCII(transport, "ice_quic")) {
    return true;
  }
  return startsWithFold(address, "quic://");
}

std::optional<peerConnectionProbeTargetView> peerConnectionProbeTargetSource::next() {
  // The pin is read only once the target is known to be new.
  auto make = [&](std::string_view id, std::string_view endpoint, std::string_view transport,
                  const auto& pin) -> std::optional<peerConnectionProbeTargetView> {
    const std::string_view cleaned = cleanedEndpoint(endpoint);
    if (cleaned.empty()) return std::nullopt;
    const std::string_view trimmedID = TrimSpace(id);
    // Every target made is remembered, so there are at most
    // kMaxPeerProbeTargets to look through.
    const std::pair<std::string_view, std::string_view> key{trimmedID, cleaned};
    if (yielded_ == seen_.size()) return std::nullopt;
    // A repeat is the same text "id|endpoint", compared without joining.
    auto sameJoined = [&](const std::pair<std::string_view, std::string_view>& s) {
      if (s.first.size() + s.second.size() != key.first.size() + key.second.size()) return false;
      auto at = [](const std::pair<std::string_view, std::string_view>& k, std::size_t i) {
        if (i < k.first.size()) return k.first[i];
        return i == k.first.size() ? '|' : k.second[i - k.first.size() - 1];
      };
      const std::size_t n = key.first.size() + key.second.size() + 1;
      for (std::size_t i = 0; i < n; ++i) {
        if (at(s, i) != at(key, i)) return false;
      }
      return true;
    };
    if (std::any_of(seen_.begin(), seen_.begin() + yielded_, sameJoined)) return std::nullopt;
    seen_[yielded_++] = key;
    return peerConnectionProbeTargetView{.CandidateID = trimmedID,
                                         .Endpoint = cleaned,
                                         .Transport = TrimSpace(transport),
                                         .PeerCertSHA256 = TrimSpace(pin())};
  };
  // Each dial may take the whole probe time-out on the main loop: the ranked
  // candidates are capped so the intent's own endpoint always gets its turn.
  const std::vector<PeerEndpointCandidate>& candidates = entry_.EndpointCandidates;
  while (candidate_ < candidates.size()) {
    if (yielded_ + 1 >= kMaxPeerProbeTargets) {
      candidate_ = candidates.size();
      break;
    }
    const std::size_t at = candidate_++;
    const PeerEndpointCandidate& c = candidates[at];
    if (!candidateUsableForDirectProbe(c)) continue;
    auto pin = [&]() -> std::string_view {
      if (pins_) {
        if (std::optional<std::string_view> known = pins_->CandidatePin(entry_, at)) return *known;
      }
      pinRead_ = candidatePeerCertSHA256(c);
      return pinRead_;
    };
    if (auto t = make(c.EndpointID, c.Address, c.Transport, pin)) return t;
  }
  if (ownDone_) return std::nullopt;
  ownDone_ = true;
  return make(intent_.BestCandidateID, intent_.Endpoint, intent_.Transport,
              [&]() -> std::string_view { return entry_.BestPeerCertSHA256; });
}

std::vector<peerConnectionProbeTarget> peerConnectionProbeTargets(
    const PeerCacheEntry& entry, const PeerConnectionIntent& intent) {
  std::vector<peerConnectionProbeTarget> targets;
  peerConnectionProbeTargetSource source(entry, intent);
  while (auto t = source.next()) {
    targets.push_back({.CandidateID = std::string(t->CandidateID),
                       .Endpoint = std::string(t->Endpoint),
                       .Transport = std::string(t->Transport),
                       .PeerCertSHA256 = std::string(t->PeerCertSHA256)});
  }
  return targets;
}

bool peerConnectionTargetIsQUIC(const peerConnectionProbeTarget& target) {
  return targetIsQUIC(target.Transport, target.Endpoint);
}

Status probePeerTarget(const Context& ctx, const std::shared_ptr<QUICFabricTransport>& transport,
                       const peerConnectionProbeTarget& target, std::string_view dialID,
                       std::chrono::nanoseconds timeout) {
  return probeTarget(ctx, transport,
                     peerConnectionProbeTargetView{.CandidateID = target.CandidateID,
                                                   .Endpoint = target.Endpoint,
                                                   .Transport = target.Transport,
                                                   .PeerCertSHA256 = target.PeerCertSHA256},
                     dialID, timeout);
}

}  // namespace qim::mesh

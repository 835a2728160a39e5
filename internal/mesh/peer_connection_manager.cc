/*
 * Runs probe cycles over the peers worth contacting. ProbeOnce plans recovery and connection
 * intents from the cache, probes the intents one after another, and publishes the finished cycle
 * for readers. For each intent probeIntent defers, skips or dials targets until one answers,
 * telling the tracker about each step, while probePeerTarget does the actual ping over QUIC. The
 * mutex covers the cache, leases, transport and last cycle; these are copied out under it so that
 * no dial happens while it is held.
 */
#include "internal/mesh/peer_connection_manager.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/fabricproto/frame.h"
#include "internal/mesh/fabric_route_planner.h"
#include "internal/mesh/scoped_config.h"
#include "internal/platform/strings.h"

namespace qim::mesh {
namespace {

using strings::TrimLower;
using strings::TrimSpace;

// Returned by probePeerTarget both for legacy endpoint schemes and for targets that are not QUIC;
// it ends up as the candidate's FailureReason.
constexpr std::string_view kNonQUICProbeRejected = "non_quic_probe_rejected";

std::string cleanEndpoint(std::string_view endpoint) {
  std::string_view s = TrimSpace(endpoint);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Fractions are cut off, so 1.9 ms gives 1. A clock that steps back between the two readings gives
// 0 instead of a negative latency.
std::int64_t elapsedMs(const Time& start, const Time& end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The peer's current state for a step that changes nothing.
PeerConnectionState connectionState(PeerConnectionTracker& tracker, const std::string& nodeID) {
  // A peer the tracker does not know is reported as disconnected; that state is built here and not
  // recorded.
  if (auto s = tracker.Lookup(nodeID)) return *s;
  return PeerConnectionState{.NodeID = nodeID, .State = std::string(PeerStateDisconnected)};
}

}  // namespace

// A zero or negative ProbeTimeout falls back to the default, and an empty Now function to the
// system clock. lastCycle_ starts as an empty cycle, not null, which is what lets Snapshot
// dereference it unchecked.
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

// Without a cache or a tracker this returns an empty cycle and leaves the last published one in
// place. Intents are probed in sequence, so the call can last as long as all their dial time-outs
// added together.
PeerConnectionManagerCycle PeerConnectionManager::ProbeOnce(const Context& ctx) {
  std::shared_ptr<PeerCache> cache;
  std::vector<PeerRendezvousLease> leases;
  {
    // Working on copies means an UpdatePeerConfig during the cycle takes effect in the next one,
    // and the shared pointer keeps the old cache alive until this cycle ends.
    std::lock_guard lock(mu_);
    cache = cache_;
    leases = leases_;
  }
  if (!cache || !tracker_) return {};

  // One reading serves both planners and StartedAt, so the plans cannot disagree about what has
  // expired or is due.
  const Time cycleTime = now();
  // The cache is immutable and held for the whole cycle: plan over it in
  // place rather than over a copy.
  PeerRecoveryPlan recovery = PlanPeerRecovery(
      *cache, tracker_->Snapshot(), DefaultStablePeerTarget, DefaultRecoveryProbeLimit, cycleTime);
  PeerConnectionIntentPlan intents =
      PlanPeerConnectionIntents(*cache, recovery, leases, preferredRegion_, cycleTime);

  PeerConnectionManagerCycle cycle;
  cycle.Mode = recovery.Mode;
  cycle.StartedAt = cycleTime;
  cycle.ProbeTimeoutMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(probeTimeout_).count();
  cycle.IntentCount = intents.IntentCount;
  cycle.RendezvousRequiredCount = intents.RendezvousRequiredCount;
  cycle.RendezvousResolvedCount = intents.RendezvousResolvedCount;
  cycle.RelayControlCount = intents.RelayControlCount;

  if (!intents.Intents.empty()) {
    // An intent whose node is not in the cache is probed against this empty entry, which leaves
    // just the intent's own endpoint and pin to work with.
    const PeerCacheEntry absent{};
    cycle.Results.reserve(intents.Intents.size());
    for (const PeerConnectionIntent& intent : intents.Intents) {
      const PeerCacheEntry* entry = cache->Find(intent.NodeID);  // the first of an id
      PeerConnectionProbeResult r = probeIntent(ctx, intent, entry ? *entry : absent);
      // Attempted is the sum of Succeeded and Failed. Two reachable, one unreachable and one
      // deferred intent give Attempted 3, Succeeded 2, Failed 1 and Deferred 1. An intent with no
      // usable endpoint also ends as unreachable, so it counts as attempted although nothing was
      // dialled.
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
      cycle.Results.push_back(std::move(r));
    }
  }
  // The plans may be moved only now, because the loop above refers to elements inside intents.
  cycle.RecoveryPlan = std::move(recovery);
  cycle.IntentPlan = std::move(intents);
  cycle.CompletedAt = now();
  // The copy is made before locking. After the swap, kept holds the previous cycle, so if this was
  // its last owner it is destroyed after the lock is released.
  auto kept = std::make_shared<const PeerConnectionManagerCycle>(cycle);
  {
    std::lock_guard lock(mu_);
    lastCycle_.swap(kept);
  }
  return cycle;
}

// Copies the whole cycle; LastCycle shares it without copying.
PeerConnectionManagerSnapshot PeerConnectionManager::Snapshot() const {
  return {.LastCycle = *LastCycle()};
}

std::shared_ptr<const PeerConnectionManagerCycle> PeerConnectionManager::LastCycle() const {
  std::lock_guard lock(mu_);
  return lastCycle_;
}

// Both values change under one lock, so a cycle never pairs a new cache with old leases. A null
// cache makes later ProbeOnce calls return an empty cycle.
void PeerConnectionManager::UpdatePeerConfig(std::shared_ptr<PeerCache> cache,
                                             std::vector<PeerRendezvousLease> leases) {
  std::lock_guard lock(mu_);
  cache_ = std::move(cache);
  leases_ = std::move(leases);
}

// The transport is read once per intent, not once per cycle, so a swap can take effect between two
// intents of a running cycle. An intent already dialling keeps its own reference to the old
// transport.
void PeerConnectionManager::UpdateQUICTransport(std::shared_ptr<QUICFabricTransport> transport) {
  std::lock_guard lock(mu_);
  quic_ = std::move(transport);
}

// Three gates come before any dial: a missing rendezvous or endpoint defers the intent, and a
// refusal from ShouldProbe skips it. After that, targets are dialled in order until one succeeds.
// Each exit goes through finish, which fills in the connection state and completion time.
PeerConnectionProbeResult PeerConnectionManager::probeIntent(const Context& ctx,
                                                             const PeerConnectionIntent& intent,
                                                             const PeerCacheEntry& entry) {
  PeerConnectionProbeResult result{
      .NodeID = intent.NodeID,
      .LinkStatus = {},
      .Action = intent.Action,
      .Reason = intent.Reason,
      .Endpoint = intent.Endpoint,
      .SelectedCandidateID = {},
      .SelectedEndpoint = {},
      .ConnectionState = {},
      .TransportMode = intent.TransportMode,
      .RequiresRendezvous = intent.RequiresRendezvous,
      .RendezvousResolved = intent.RendezvousResolved,
      .DirectCandidate = intent.DirectCandidate,
      .RelayCandidate = intent.RelayCandidate,
      .RendezvousLeaseID = intent.RendezvousLeaseID,
      .RelayNodeID = intent.RelayNodeID,
      .RelayEndpoint = intent.RelayEndpoint,
      .LatencyMs = 0,
      .FailureReason = {},
      .CandidateResults = {},
      .StartedAt = now(),
      .CompletedAt = {},
  };
  // Dereferenced without a check: ProbeOnce returns early when there is no tracker, and another
  // caller would have to ensure the same.
  PeerConnectionTracker& tracker = *tracker_;
  // The intent's pin wins over the cached one. This value also stands in for any target that
  // brings no pin of its own.
  const std::string pin =
      strings::FirstNonEmpty({intent.BestPeerCertSHA256, entry.BestPeerCertSHA256});

  // Every peer the manager works on is recorded as warm, with its plan reason.
  PeerCacheEntry record;
  record.NodeID = intent.NodeID;
  record.Endpoint = intent.Endpoint;
  record.BestTransport = intent.Transport;
  record.BestCandidateID = intent.BestCandidateID;
  record.RecoverySeed = intent.RecoverySeed;
  record.RendezvousLeaseID = intent.RendezvousLeaseID;
  record.RelayNodeID = intent.RelayNodeID;
  record.RelayEndpoint = intent.RelayEndpoint;
  record.RelayControl = intent.RelayCandidate;
  record.BestPeerCertSHA256 = pin;
  record.Warm = true;
  record.WarmReason = intent.Reason;

  // Moves result out, so it must be the last use of result on a path. The tracker call passed as
  // its argument runs first, while FailureReason is still intact.
  auto finish = [&](PeerConnectionState state) {
    result.ConnectionState = std::move(state);
    result.CompletedAt = now();
    return std::move(result);
  };

  if (intent.RequiresRendezvous) {
    result.LinkStatus = "deferred";
    result.FailureReason = "rendezvous_required";
    return finish(tracker.RecordDeferred(record, result.FailureReason, now()));
  }
  // A blank endpoint, or an intent marked neither direct nor relay, leaves nothing to dial.
  // Waiting is recorded as a deferral, so it does not count as a failed attempt.
  if (TrimSpace(intent.Endpoint).empty() || (!intent.DirectCandidate && !intent.RelayCandidate)) {
    result.LinkStatus = "deferred";
    result.FailureReason =
        intent.RelayCandidate ? "relay_candidate_unavailable" : "direct_candidate_unavailable";
    return finish(tracker.RecordDeferred(record, result.FailureReason, now()));
  }
  // Checked after the deferrals, so a peer that cannot be dialled anyway is reported with that
  // reason and not as being in backoff. A skip records nothing in the tracker.
  if (!tracker.ShouldProbe(intent.NodeID, now())) {
    result.LinkStatus = "skipped";
    result.FailureReason = "backoff_active";
    return finish(connectionState(tracker, intent.NodeID));
  }

  // For a relay the far end of the connection is the relay node, so its ID is dialled when known.
  // Tracker records still use the intent's own node ID.
  const std::string dialID =
      intent.RelayCandidate && !intent.RelayNodeID.empty() ? intent.RelayNodeID : intent.NodeID;
  // A direct peer's targets are made as they are dialled; a relay has one.
  std::optional<peerConnectionProbeTargetSource> direct;
  std::optional<peerConnectionProbeTarget> relay;
  if (intent.DirectCandidate) {
    direct.emplace(entry, intent);
  } else {
    relay = peerConnectionProbeTarget{.CandidateID = intent.BestCandidateID,
                                      .Endpoint = intent.Endpoint,
                                      .Transport = intent.Transport,
                                      .PeerCertSHA256 = pin};
  }
  // The exchange empties relay, so the second call returns nothing and ends the loop after one
  // dial.
  auto nextTarget = [&]() -> std::optional<peerConnectionProbeTarget> {
    if (direct) return direct->next();
    return std::exchange(relay, std::nullopt);
  };
  std::shared_ptr<QUICFabricTransport> transport;
  {
    std::lock_guard lock(mu_);
    transport = quic_;
  }

  std::string lastError;
  // Targets are pulled one at a time, so those after the first success are never built.
  while (const std::optional<peerConnectionProbeTarget> next = nextTarget()) {
    const peerConnectionProbeTarget& target = *next;
    const std::string endpoint = cleanEndpoint(target.Endpoint);
    // A relay endpoint such as "/" is not blank to the gate above but is empty once cleaned. It
    // adds no candidate result, which leads to "no_probe_endpoint_available" below.
    if (endpoint.empty()) continue;
    // Each target gets its own copy, so one candidate's address or pin does not carry over to the
    // next.
    PeerCacheEntry probe = record;
    probe.Endpoint = endpoint;
    probe.BestCandidateAddr = endpoint;
    probe.BestCandidateID = std::string(TrimSpace(target.CandidateID));
    probe.BestTransport = std::string(TrimSpace(target.Transport));
    probe.BestPeerCertSHA256 = TrimSpace(target.PeerCertSHA256).empty()
                                   ? pin
                                   : std::string(TrimSpace(target.PeerCertSHA256));
    const Time started = now();
    tracker.BeginProbe(probe, started);
    // The time-out is created anew inside the loop, so every target gets the full probeTimeout_
    // and not a share of it: with 2 s and three silent targets, the intent may take about 6 s.
    Status st = [&] {
      auto [dialCtx, cancel] = with_timeout(ctx, probeTimeout_);
      return probePeerTarget(dialCtx, transport,
                             {.CandidateID = probe.BestCandidateID,
                              .Endpoint = endpoint,
                              .Transport = probe.BestTransport,
                              .PeerCertSHA256 = probe.BestPeerCertSHA256},
                             dialID, probeTimeout_);
    }();
    const Time completed = now();
    PeerConnectionCandidateProbeResult cr{.CandidateID = target.CandidateID,
                                          .Endpoint = endpoint,
                                          .Transport = target.Transport,
                                          .LinkStatus = {},
                                          .LatencyMs = 0,
                                          .FailureReason = {},
                                          .StartedAt = started,
                                          .CompletedAt = completed};
    if (st) {
      const std::int64_t latency = elapsedMs(started, completed);
      cr.LinkStatus = "reachable";
      cr.LatencyMs = latency;
      result.CandidateResults.push_back(std::move(cr));
      result.LinkStatus = "reachable";
      result.LatencyMs = latency;
      result.Endpoint = endpoint;
      result.SelectedEndpoint = endpoint;
      result.SelectedCandidateID = target.CandidateID;
      return finish(intent.RelayCandidate
                        ? tracker.RecordRelayReady(probe, latency, completed)
                        : tracker.RecordSuccessForPeer(probe, latency, completed));
    }
    // A failed target is noted just in the results here. The tracker hears of a failure once,
    // after the last target, so three dead candidates count as one failure of the peer.
    cr.LinkStatus = "unreachable";
    cr.FailureReason = st.error().message();
    lastError = cr.FailureReason;
    result.CandidateResults.push_back(std::move(cr));
  }
  // The summary carries the error of the last target dialled; earlier errors remain in
  // CandidateResults.
  result.LinkStatus = "unreachable";
  result.FailureReason =
      result.CandidateResults.empty() ? "no_probe_endpoint_available" : lastError;
  return finish(tracker.RecordFailure(intent.NodeID, result.FailureReason, now()));
}

bool candidateUsableForDirectProbe(const PeerEndpointCandidate& candidate) {
  const std::string address = TrimLower(candidate.Address);
  if (address.empty() || address.starts_with("relay://") || address.starts_with("outbound://")) {
    return false;
  }
  const std::string mode = TrimLower(candidate.ConnectivityMode);
  const std::string reach = TrimLower(candidate.Reachability);
  if (mode == "outbound_only" || mode == "relay_required" || reach == "outbound_only" ||
      reach == "relay") {
    return false;
  }
  const std::string transport = TrimLower(candidate.Transport);
  if (transport.empty() || transport.find("direct_quic") != std::string::npos ||
      transport == "quic" || transport == "lan_quic" || transport == "ice_quic") {
    return true;
  }
  return address.starts_with("quic://");
}

// Yields the usable cached candidates in their stored order, then the intent's own endpoint, then
// nothing. The position, the count and the set of seen targets live in the object, so each call
// resumes where the last one stopped.
std::optional<peerConnectionProbeTarget> peerConnectionProbeTargetSource::next() {
  // The pin is read only once the target is known to be new.
  auto make = [&](std::string_view id, std::string_view endpoint, std::string_view transport,
                  const auto& pin) -> std::optional<peerConnectionProbeTarget> {
    std::string cleaned = cleanEndpoint(endpoint);
    if (cleaned.empty()) return std::nullopt;
    std::string trimmedID(TrimSpace(id));
    if (!seen_.insert(trimmedID + "|" + cleaned).second) return std::nullopt;
    ++yielded_;
    return peerConnectionProbeTarget{.CandidateID = std::move(trimmedID),
                                     .Endpoint = std::move(cleaned),
                                     .Transport = std::string(TrimSpace(transport)),
                                     .PeerCertSHA256 = std::string(TrimSpace(pin()))};
  };
  // Each dial may take the whole probe time-out on the main loop: the ranked
  // candidates are capped so the intent's own endpoint always gets its turn.
  const std::vector<PeerEndpointCandidate>& candidates = entry_.EndpointCandidates;
  while (candidate_ < candidates.size()) {
    // The +1 keeps the last place free. With a limit of 4, for example, at most three candidates
    // are yielded; unusable and duplicate ones do not use up a place.
    if (yielded_ + 1 >= kMaxPeerProbeTargets) {
      candidate_ = candidates.size();
      break;
    }
    // The index advances before the checks, so a rejected candidate is not looked at again.
    const PeerEndpointCandidate& c = candidates[candidate_++];
    if (!candidateUsableForDirectProbe(c)) continue;
    if (auto t = make(c.EndpointID, c.Address, c.Transport,
                      [&] { return candidatePeerCertSHA256(c); })) {
      return t;
    }
  }
  // Set before make, which may itself return nothing when the intent's endpoint is blank or was
  // already yielded as a candidate. The source is exhausted either way.
  if (ownDone_) return std::nullopt;
  ownDone_ = true;
  return make(intent_.BestCandidateID, intent_.Endpoint, intent_.Transport,
              [&]() -> const std::string& { return entry_.BestPeerCertSHA256; });
}

// Collects the whole sequence at once, with the same order, cap and duplicate rule as the
// one-by-one source.
std::vector<peerConnectionProbeTarget> peerConnectionProbeTargets(
    const PeerCacheEntry& entry, const PeerConnectionIntent& intent) {
  std::vector<peerConnectionProbeTarget> targets;
  peerConnectionProbeTargetSource source(entry, intent);
  while (auto t = source.next()) targets.push_back(std::move(*t));
  return targets;
}

bool peerConnectionTargetIsQUIC(const peerConnectionProbeTarget& target) {
  return isQUICOnlyCandidateTransport(target.Transport) ||
         TrimLower(target.Endpoint).starts_with("quic://");
}

// Succeeds only when the target is QUIC, the session connects, a pong arrives and the session
// closes without error. Fields are trimmed again because callers may pass targets that were not
// cleaned.
Status probePeerTarget(const Context& ctx, const std::shared_ptr<QUICFabricTransport>& transport,
                       const peerConnectionProbeTarget& target, std::string_view dialID,
                       std::chrono::nanoseconds timeout) {
  peerConnectionProbeTarget t{.CandidateID = target.CandidateID,
                              .Endpoint = cleanEndpoint(target.Endpoint),
                              .Transport = std::string(TrimSpace(target.Transport)),
                              .PeerCertSHA256 = std::string(TrimSpace(target.PeerCertSHA256))};
  // Tested before the transport label, so a label that says QUIC cannot let a legacy address
  // through.
  if (hasLegacyEndpointScheme(t.Endpoint)) return fail(std::string(kNonQUICProbeRejected));
  if (!peerConnectionTargetIsQUIC(t)) return fail(std::string(kNonQUICProbeRejected));

  FabricTransportTarget dial;
  dial.EndpointID = t.CandidateID;
  dial.PeerID = std::string(dialID);
  dial.Endpoint = t.Endpoint;
  dial.Transport = t.Transport;
  dial.PeerCertSHA256 = t.PeerCertSHA256;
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
    // Frames other than a pong are read and dropped. The loop ends only on a pong or a Receive
    // error, so ctx needs a deadline; probeIntent supplies one.
    for (;;) {
      Result<fabricproto::Frame> reply = (*session)->Receive(ctx);
      if (!reply) return fail(reply.error());
      if (reply->Type == fabricproto::FramePong) return ok();
    }
  }();
  // Close runs even after a failed exchange, whose error takes precedence. If the ping was
  // answered but Close fails, the probe as a whole fails.
  Status closed = (*session)->Close();
  if (!exchanged) return exchanged;
  return closed;
}

}  // namespace qim::mesh

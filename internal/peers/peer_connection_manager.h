// The peer connection manager runs the node's peer probe cycle.
//
// ProbeOnce plans recovery and connection intents from the current peer
// cache and connection states, then works through the intents in plan
// order: it defers peers that need a relay it has no lease for, skips peers
// in backoff, and probes the others over the shared QUIC fabric carrier.
// A probe proves the peer answers: it opens one fabric session, sends one
// ping on stream 0 and waits for the pong within the probe time-out, then
// closes the session. A peer whose listener refused every dial for capacity
// (and none answered) is up and busy: its result is "deferred" with reason
// "capacity_refused" and the tracker backs it off without counting a
// failure. Probing is QUIC only: an endpoint that is not a QUIC
// endpoint is rejected without any traffic. Every outcome goes to the
// tracker and into the returned cycle, which is also kept as the last cycle.
//
//   auto manager = NewPeerConnectionManager({.PeerCache = cache, .Tracker = tracker,
//                                            .RendezvousLeases = leases,
//                                            .QUICTransport = carrier});
//   std::shared_ptr<const PeerConnectionManagerCycle> cycle = manager->ProbeOnce(ctx);
//
// A cycle dials at most kMaxPeerProbeTargets targets per intent, each within
// the probe time-out (2 s by default).
//
// Thread-safety: all operations may be called from any task. The manager's
// mutex guards the cache, leases, carrier and last cycle, and is held only to
// copy or replace them, never while planning or dialling, so Snapshot and the
// updates return at once during a cycle's dials. A cycle keeps the cache and
// leases it took at its start.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/peers/peer_cache.h"
#include "internal/peers/peer_connection_intent.h"
#include "internal/peers/peer_connection_state.h"
#include "internal/peers/peer_recovery_plan.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

inline constexpr std::chrono::seconds DefaultPeerConnectionProbeTimeout{2};
// Most targets dialled for one intent: the first seven usable ranked
// candidates, then the intent's own endpoint.
inline constexpr std::size_t kMaxPeerProbeTargets = 8;

// The input of NewPeerConnectionManager.
struct PeerConnectionManagerConfig {
  std::shared_ptr<mesh::PeerCache> PeerCache = {};
  std::shared_ptr<PeerConnectionTracker> Tracker = {};
  std::vector<PeerRendezvousLease> RendezvousLeases = {};   // copied
  std::shared_ptr<QUICFabricTransport> QUICTransport = {};  // the shared carrier
  std::string PreferredRegion = {};                         // stored trimmed
  std::chrono::nanoseconds ProbeTimeout{0};                 // per target; 0 or less: 2 s
  std::function<Time()> Now = {};                           // absent: the wall clock; normalised
};

// One dialled target.
struct PeerConnectionCandidateProbeResult {
  std::string CandidateID = {};    // "candidate_id", omitted when empty
  std::string Endpoint = {};       // "endpoint"
  std::string Transport = {};      // "transport", omitted when empty
  std::string LinkStatus = {};     // "link_status": "reachable" or "unreachable"
  std::int64_t LatencyMs = 0;      // "latency_ms", omitted when 0
  std::string FailureReason = {};  // "failure_reason", omitted when empty
  Time StartedAt = {};             // "started_at"
  Time CompletedAt = {};           // "completed_at"

  bool operator==(const PeerConnectionCandidateProbeResult&) const = default;
};

// The outcome for one intent.
struct PeerConnectionProbeResult {
  std::string NodeID = {};  // "node_id"
  // "link_status": "reachable", "unreachable", "deferred" or "skipped".
  std::string LinkStatus = {};
  std::string Action = {};                   // "action"
  std::string Reason = {};                   // "reason"
  std::string Endpoint = {};                 // "endpoint", omitted when empty
  std::string SelectedCandidateID = {};      // "selected_candidate_id", omitted when empty
  std::string SelectedEndpoint = {};         // "selected_endpoint", omitted when empty
  PeerConnectionState ConnectionState = {};  // "connection_state": after this step
  std::string TransportMode = {};            // "transport_mode"
  bool RequiresRendezvous = false;           // "requires_rendezvous"
  bool RendezvousResolved = false;           // "rendezvous_resolved"
  bool DirectCandidate = false;              // "direct_candidate"
  bool RelayCandidate = false;               // "relay_candidate"
  std::string RendezvousLeaseID = {};        // "rendezvous_lease_id", omitted when empty
  std::string RelayNodeID = {};              // "relay_node_id", omitted when empty
  std::string RelayEndpoint = {};            // "relay_endpoint", omitted when empty
  std::int64_t LatencyMs = 0;                // "latency_ms", omitted when 0
  // "failure_reason", omitted when empty: "rendezvous_required",
  // "direct_candidate_unavailable", "relay_candidate_unavailable",
  // "backoff_active", "no_probe_endpoint_available", "non_quic_probe_rejected",
  // "capacity_refused" (deferred: a target's listener refused the dial for
  // capacity and none answered) or the last dial error's text.
  std::string FailureReason = {};
  // "candidate_results", omitted when empty: every target dialled, in order.
  std::vector<PeerConnectionCandidateProbeResult> CandidateResults = {};
  Time StartedAt = {};    // "started_at"
  Time CompletedAt = {};  // "completed_at"

  bool operator==(const PeerConnectionProbeResult&) const = default;
};

// The record of one cycle.
struct PeerConnectionManagerCycle {
  std::string Mode = {};                                // "mode": the recovery plan's
  Time StartedAt = {};                                  // "started_at"
  Time CompletedAt = {};                                // "completed_at"
  std::int64_t ProbeTimeoutMs = 0;                      // "probe_timeout_ms"
  std::int64_t IntentCount = 0;                         // "intent_count"
  std::int64_t Attempted = 0;                           // "attempted" = succeeded + failed
  std::int64_t Succeeded = 0;                           // "succeeded"
  std::int64_t Failed = 0;                              // "failed"
  std::int64_t Deferred = 0;                            // "deferred"
  std::int64_t Skipped = 0;                             // "skipped"
  std::int64_t RendezvousRequiredCount = 0;             // "rendezvous_required_count"
  std::int64_t RendezvousResolvedCount = 0;             // "rendezvous_resolved_count"
  std::int64_t RelayControlCount = 0;                   // "relay_control_count"
  PeerRecoveryPlan RecoveryPlan = {};                   // "recovery_plan"
  PeerConnectionIntentPlan IntentPlan = {};             // "intent_plan"
  std::vector<PeerConnectionProbeResult> Results = {};  // "results", omitted when empty

  bool operator==(const PeerConnectionManagerCycle&) const = default;
};

void write_json(json::Writer& w, const PeerConnectionCandidateProbeResult& r);
void write_json(json::Writer& w, const PeerConnectionProbeResult& r);
void write_json(json::Writer& w, const PeerConnectionManagerCycle& r);

struct PeerConnectionManagerSnapshot {
  PeerConnectionManagerCycle LastCycle = {};  // zero until the first complete cycle
};

// One way to dial a peer: all texts trimmed, the endpoint cleaned.
struct peerConnectionProbeTarget {
  std::string CandidateID;
  std::string Endpoint;
  std::string Transport;
  std::string PeerCertSHA256;

  bool operator==(const peerConnectionProbeTarget&) const = default;
};

// A target as views into the texts it is made of.
struct peerConnectionProbeTargetView {
  std::string_view CandidateID;
  std::string_view Endpoint;
  std::string_view Transport;
  std::string_view PeerCertSHA256;
};

class PeerConnectionManager {
 public:
  explicit PeerConnectionManager(PeerConnectionManagerConfig config);
  PeerConnectionManager(const PeerConnectionManager&) = delete;
  PeerConnectionManager& operator=(const PeerConnectionManager&) = delete;

  // Runs one cycle and stores it as the last cycle; the cycle returned is
  // that same shared, never changed cycle (no copy of it is made). Without a
  // cache or a tracker: a zero cycle, nothing stored. A cancelled `ctx`
  // makes the remaining dials fail at once; the cycle still completes.
  std::shared_ptr<const PeerConnectionManagerCycle> ProbeOnce(const Context& ctx);
  // A copy of the last cycle.
  PeerConnectionManagerSnapshot Snapshot() const;
  // The last cycle itself, shared and never changed (a zero cycle before
  // the first): readers that only look need not copy it.
  std::shared_ptr<const PeerConnectionManagerCycle> LastCycle() const;
  // From the next cycle on: the new cache and a copy of the leases.
  void UpdatePeerConfig(std::shared_ptr<PeerCache> cache, std::vector<PeerRendezvousLease> leases);
  // From the next dial on: the carrier used for probes.
  void UpdateQUICTransport(std::shared_ptr<QUICFabricTransport> transport);

  std::chrono::nanoseconds ProbeTimeout() const { return probeTimeout_; }
  std::shared_ptr<PeerConnectionTracker> Tracker() const { return tracker_; }

 private:
  // Works on one intent, writing its outcome over `result` (a recycled
  // cycle's result: its texts and lists keep their storage).
  void probeIntent(const Context& ctx, const PeerConnectionIntent& intent,
                   const PeerCacheEntry& entry, const PeerCache& cache,
                   PeerConnectionProbeResult& result);
  Time now() const;

  // A cycle no one holds any more comes back here when its last holder lets
  // go, so the next cycle writes over its storage instead of freeing it and
  // allocating anew; likewise the states a cycle plans over. Holds at most
  // one cycle; shared with the cycles' deleters so it outlives the manager
  // while any cycle is held.
  struct cycleStore {
    std::mutex mu;
    std::unique_ptr<PeerConnectionManagerCycle> spare;
    // The tracker's states a cycle plans over, lent to one cycle at a time.
    std::vector<PeerConnectionState> states;
  };
  std::shared_ptr<cycleStore> store_ = std::make_shared<cycleStore>();

  std::shared_ptr<PeerCache> cache_;
  std::shared_ptr<PeerConnectionTracker> tracker_;
  std::vector<PeerRendezvousLease> leases_;
  std::shared_ptr<QUICFabricTransport> quic_;
  std::string preferredRegion_;
  std::chrono::nanoseconds probeTimeout_;
  std::function<Time()> clock_;
  mutable std::mutex mu_;
  std::shared_ptr<const PeerConnectionManagerCycle> lastCycle_;
};

// Probe timeout defaulted, leases copied, region trimmed, clock defaulted.
// Never null.
std::shared_ptr<PeerConnectionManager> NewPeerConnectionManager(PeerConnectionManagerConfig config);

// The targets of a direct candidate: the usable ranked candidates of the
// entry (their own pins), then the intent's own endpoint (the entry's pin);
// endpoints cleaned, empty ones and repeated (candidate id, endpoint) pairs
// dropped, at most kMaxPeerProbeTargets (the intent's own endpoint always
// among them).
std::vector<peerConnectionProbeTarget> peerConnectionProbeTargets(
    const PeerCacheEntry& entry, const PeerConnectionIntent& intent);

// The targets of peerConnectionProbeTargets one at a time, as views valid
// until the next call. Candidate pins come from `pins`, the cache holding
// `entry`, when it has them, else from each candidate's metadata. Borrows
// all three.
class peerConnectionProbeTargetSource {
 public:
  peerConnectionProbeTargetSource(const PeerCacheEntry& entry, const PeerConnectionIntent& intent,
                                  const PeerCache* pins = nullptr)
      : entry_(entry), intent_(intent), pins_(pins) {}
  std::optional<peerConnectionProbeTargetView> next();

 private:
  const PeerCacheEntry& entry_;
  const PeerConnectionIntent& intent_;
  const PeerCache* pins_;
  std::string pinRead_;        // a pin read from metadata, for the latest target
  std::size_t candidate_ = 0;  // the next ranked candidate to look at
  std::size_t yielded_ = 0;
  bool ownDone_ = false;  // the intent's own endpoint has had its turn
  // The (trimmed candidate id, cleaned endpoint) of each target made, as
  // views into the borrowed entry and intent; the first yielded_ are set.
  std::array<std::pair<std::string_view, std::string_view>, kMaxPeerProbeTargets> seen_{};
};

// Not a relay or outbound address or mode; a QUIC direct label, or a
// "quic://" address under another label.
bool candidateUsableForDirectProbe(const PeerEndpointCandidate& candidate);

// A QUIC-only transport label, or an endpoint starting with "quic://".
bool peerConnectionTargetIsQUIC(const peerConnectionProbeTarget& target);

// Dials one target as `dialID` and proves the peer answers (one ping, one
// pong) within `timeout`. Fails with "non_quic_probe_rejected" before any
// traffic for a legacy scheme or a non-QUIC target, else with the carrier's
// or the exchange's error.
Status probePeerTarget(const Context& ctx, const std::shared_ptr<QUICFabricTransport>& transport,
                       const peerConnectionProbeTarget& target, std::string_view dialID,
                       std::chrono::nanoseconds timeout);

}  // namespace qim::mesh

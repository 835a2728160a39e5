// Peer connection intents: for each peer of a recovery plan, what the node
// means to do (maintain, recover, probe), how the peer can be reached
// (direct, private or corporate network, outbound only, through a relay)
// and, when a relay is needed, which rendezvous lease to use.
//
//   PeerConnectionIntentPlan plan = PlanPeerConnectionIntents(
//       {.PeerCache = cacheSnap, .RecoveryPlan = recovery, .RendezvousLeases = leases,
//        .PreferredRegion = "eu-1", .Now = now});
//
// After planning, RequiresRendezvous is true exactly for the intents that
// need a relay and found no qualifying lease.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/peers/peer_cache.h"
#include "internal/peers/peer_recovery_plan.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

// The input of PlanPeerConnectionIntents.
struct PeerConnectionIntentPlanConfig {
  PeerCacheSnapshot PeerCache = {};
  PeerRecoveryPlan RecoveryPlan = {};
  std::vector<PeerRendezvousLease> RendezvousLeases = {};  // every lease of the configuration
  std::string PreferredRegion = {};                        // this node's mesh region
  Time Now = {};                                           // zero: now; used in UTC
};

struct PeerConnectionIntent {
  std::string NodeID = {};           // "node_id"
  std::string Action = {};           // "action": "maintain", "recover" or "probe"
  std::string Reason = {};           // "reason": the recovery candidate's reason
  std::string Endpoint = {};         // "endpoint", omitted when empty
  std::string ConnectionState = {};  // "connection_state"
  std::string Transport = {};        // "transport", omitted when empty
  // "transport_mode": "direct", "private_lan", "corporate_lan",
  // "outbound_only", "relay_required", "relay_control" or "unknown".
  std::string TransportMode = {};
  std::string Reachability = {};             // "reachability", omitted when empty
  std::string ConnectivityMode = {};         // "connectivity_mode", omitted when empty
  std::string NATType = {};                  // "nat_type", omitted when empty
  std::string Region = {};                   // "region", omitted when empty
  std::vector<std::string> PolicyTags = {};  // "policy_tags", omitted when empty
  bool RequiresRendezvous = false;           // "requires_rendezvous"
  bool RendezvousResolved = false;           // "rendezvous_resolved"
  bool DirectCandidate = false;              // "direct_candidate"
  bool RelayCandidate = false;               // "relay_candidate"
  std::string BestCandidateID = {};          // "best_candidate_id", omitted when empty
  std::string BestPeerCertSHA256 = {};       // "best_peer_cert_sha256", omitted when empty
  std::string RendezvousLeaseID = {};        // "rendezvous_lease_id", omitted when empty
  std::string RelayNodeID = {};              // "relay_node_id", omitted when empty
  std::string RelayEndpoint = {};            // "relay_endpoint", omitted when empty
  bool ControlPlaneOnly = false;             // "control_plane_only"
  bool RecoverySeed = false;                 // "recovery_seed"
  std::int64_t Priority = 0;                 // "priority"
  Time GeneratedAt = {};                     // "generated_at"

  bool operator==(const PeerConnectionIntent&) const = default;
};

struct PeerConnectionIntentPlan {
  std::string Mode = {};                           // "mode": the recovery plan's
  std::int64_t IntentCount = 0;                    // "intent_count"
  std::int64_t MaintainCount = 0;                  // "maintain_count"
  std::int64_t ProbeCount = 0;                     // "probe_count"
  std::int64_t RecoverCount = 0;                   // "recover_count"
  std::int64_t DirectCount = 0;                    // "direct_count"
  std::int64_t PrivateLANCount = 0;                // "private_lan_count"
  std::int64_t CorporateLANCount = 0;              // "corporate_lan_count"
  std::int64_t OutboundOnlyCount = 0;              // "outbound_only_count"
  std::int64_t RelayRequiredCount = 0;             // "relay_required_count"
  std::int64_t RelayControlCount = 0;              // "relay_control_count"
  std::int64_t RendezvousRequiredCount = 0;        // "rendezvous_required_count"
  std::int64_t RendezvousResolvedCount = 0;        // "rendezvous_resolved_count"
  std::int64_t RendezvousLeaseCount = 0;           // "rendezvous_lease_count"
  Time GeneratedAt = {};                           // "generated_at"
  std::vector<PeerConnectionIntent> Intents = {};  // "intents", omitted when empty

  bool operator==(const PeerConnectionIntentPlan&) const = default;
};

void write_json(json::Writer& w, const PeerConnectionIntent& r);
void write_json(json::Writer& w, const PeerConnectionIntentPlan& r);

// Cannot fail.
PeerConnectionIntentPlan PlanPeerConnectionIntents(const PeerConnectionIntentPlanConfig& config);
// The same plan over borrowed inputs (no copy of the cache).
PeerConnectionIntentPlan PlanPeerConnectionIntents(const PeerCacheSnapshot& cache,
                                                   const PeerRecoveryPlan& recovery,
                                                   const std::vector<PeerRendezvousLease>& leases,
                                                   std::string_view preferredRegion,
                                                   const Time& now);
// The same plan over a built cache, whose entries are found by its node id index.
PeerConnectionIntentPlan PlanPeerConnectionIntents(const PeerCache& cache,
                                                   const PeerRecoveryPlan& recovery,
                                                   const std::vector<PeerRendezvousLease>& leases,
                                                   std::string_view preferredRegion,
                                                   const Time& now);
// The same plan, and in `entries` each intent's cache entry as
// PeerCache::Find gives it (null for none), in intent order: a caller that
// goes on to work through the intents need not look them up again.
PeerConnectionIntentPlan PlanPeerConnectionIntents(const PeerCache& cache,
                                                   const PeerRecoveryPlan& recovery,
                                                   const std::vector<PeerRendezvousLease>& leases,
                                                   std::string_view preferredRegion,
                                                   const Time& now,
                                                   std::vector<const PeerCacheEntry*>& entries);
// The same plan written over `plan`, whose texts and lists keep their storage.
void PlanPeerConnectionIntents(const PeerCache& cache, const PeerRecoveryPlan& recovery,
                               const std::vector<PeerRendezvousLease>& leases,
                               std::string_view preferredRegion, const Time& now,
                               std::vector<const PeerCacheEntry*>& entries,
                               PeerConnectionIntentPlan& plan);

// The transport mode, whether a relay is needed, whether a direct dial may work.
struct PeerTransportClass {
  std::string Mode;
  bool RequiresRendezvous = false;
  bool DirectCandidate = false;
};
PeerTransportClass classifyPeerTransport(const PeerConnectionIntent& intent,
                                         std::string_view preferredRegion);

// The qualifying lease for the peer (complete relay, control-plane only,
// unexpired) of lowest priority (0 or less counting as 100), then latest
// expiry, then smallest lease id.
std::optional<PeerRendezvousLease> rendezvousLeaseForPeer(
    const std::vector<PeerRendezvousLease>& leases, std::string_view peerNodeID, const Time& now);

// Points the intent at the lease's relay ("relay_control").
void applyRendezvousLease(PeerConnectionIntent& intent, const PeerRendezvousLease& lease);

// True when the endpoint's host (URL host, port split off, brackets
// stripped) is a private, loopback or link-local IP address.
bool endpointHasPrivateHost(std::string_view endpoint);

// The values trimmed and lower-cased, blanks dropped.
std::set<std::string> lowerStringSet(const std::vector<std::string>& values);

// "recover", "maintain" or "probe" for the candidate's reason.
std::string connectionIntentAction(const PeerRecoveryCandidate& candidate);

}  // namespace qim::mesh

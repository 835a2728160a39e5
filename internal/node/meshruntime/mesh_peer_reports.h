// The heartbeat's peer figures: the on-demand peer plans, the rendezvous
// lease posture (the lease-driven refresh gate) and the four peer reports
// ("mesh_peer_recovery_report", "mesh_peer_connection_intent_report",
// "mesh_peer_connection_manager_report", "mesh_rendezvous_lease_report").
//
// They read the mesh state through PeerReportMeshView, a view of the fields
// they need, so they stay pure functions of what they are shown. The
// recovery and intent reports hand the plans they compute to the view's
// StorePlans (the mesh state's last plans).
//
//   PeerReportMeshView view{.PeerCache = state.PeerCache, ...};
//   json::Object r = meshPeerRecoveryReport(view, now);
//   meshRendezvousLeasePosture p = meshRendezvousLeasePostureForState(&view, identity, now);
//
// Every report time is UTC, RFC 3339 with up to nine fractional digits; the
// lease report writes an unset time as the empty text.
//
// Thread-safety: main thread only (the view's fields are the mesh state's);
// the tracker and the manager take their own locks in their snapshots.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/node/meshruntime/mesh_runtime_reports.h"
#include "internal/peers/peer_connection_manager.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

// The facts of the mesh state's last lease refresh that the lease report shows.
struct PeerReportLeaseRefresh {
  std::string Status = {};  // "attempted", "succeeded", "failed" or "unsupported"
  std::string Reason = {};
  std::string Error = {};
  Time AttemptedAt = {};  // zero when unset
  Time CompletedAt = {};  // zero when unset
  std::int64_t PreviousLeaseCount = 0;
  std::int64_t RefreshedLeaseCount = 0;
  std::string ConfigVersion = {};
};

// What the peer reports read of the mesh state.
struct PeerReportMeshView {
  std::shared_ptr<mesh::PeerCache> PeerCache = {};
  std::shared_ptr<mesh::PeerConnectionTracker> PeerConnections = {};
  std::shared_ptr<mesh::PeerConnectionManager> PeerConnectionManager = {};
  const std::vector<mesh::PeerRendezvousLease>* RendezvousLeases = nullptr;  // null: none
  std::string PreferredRegion = {};  // the listener runtime configuration's MeshRegion
  std::string Source = {};           // "control_plane", "scoped_config", ...
  std::string ConfigVersion = {};
  std::string PeerDirectoryVersion = {};
  std::string PolicyVersion = {};
  std::optional<PeerReportLeaseRefresh> LastLeaseRefresh = {};  // absent before the first
  std::int64_t LeaseRefreshAttempts = 0;
  std::int64_t LeaseRefreshSuccesses = 0;
  std::int64_t LeaseRefreshFailures = 0;
  // Stores the plans the recovery and intent reports compute as the mesh
  // state's last plans; empty: not stored.
  std::function<void(const mesh::PeerRecoveryPlan&, const mesh::PeerConnectionIntentPlan&)>
      StorePlans = {};
};

// The recovery plan of the view's cache and tracker at `now` (target 3, at
// most 6 candidates); the zero plan without a view or cache.
mesh::PeerRecoveryPlan peerRecoveryPlan(const PeerReportMeshView* mesh, const Time& now);
// The intent plan of `recovery` over the cache, leases and region; the zero
// plan without a view or cache.
mesh::PeerConnectionIntentPlan peerConnectionIntentPlan(const PeerReportMeshView* mesh,
                                                        const Time& now,
                                                        const mesh::PeerRecoveryPlan& recovery);

// "reachable", "unreachable", "degraded" for "deferred", else "unknown".
std::string meshLinkStatusFromPeerProbe(std::string_view status);

// "c17z9.mesh_peer_recovery_report.v1"; stores both plans through the view.
json::Object meshPeerRecoveryReport(const PeerReportMeshView& mesh, const Time& observedAt);
// "c17z12.mesh_peer_connection_intent_report.v1"; stores both plans too.
json::Object meshPeerConnectionIntentReport(const PeerReportMeshView& mesh, const Time& observedAt);
// "c17z25.mesh_peer_connection_manager_report.v1": the manager's last cycle;
// "enabled" false without a view or manager.
json::Object meshPeerConnectionManagerReport(const PeerReportMeshView* mesh,
                                             const Time& observedAt);

// Lease rules.
inline constexpr std::chrono::seconds meshRendezvousLeaseRenewalWindow{60};
inline constexpr std::chrono::seconds meshRendezvousLeaseRefreshBackoff{30};
inline constexpr std::size_t meshRendezvousLeaseReportLimit = 20;

// Complete, with an expiry, control-plane only.
bool meshRendezvousLeaseBaseValid(const mesh::PeerRendezvousLease& lease);
// Issue time plus two thirds of the lifetime (exact, in 128-bit arithmetic);
// the expiry minus 60 s without a usable issue time; zero without an expiry.
Time meshRendezvousLeaseRenewalAfter(const mesh::PeerRendezvousLease& lease);
// Usable and within 60 s of expiry or past its renewal time.
bool meshRendezvousLeaseRenewalNeeded(const mesh::PeerRendezvousLease& lease,
                                      const Time& observedAt, bool usable);
// The peer's state shows the relay failing this lease.
bool meshRendezvousLeaseStaleRelay(const mesh::PeerRendezvousLease& lease,
                                   const mesh::PeerConnectionState& connection);
// "self", "relay", "peer" or "entry_or_observer".
std::string meshRendezvousLeaseRole(const mesh::PeerRendezvousLease& lease,
                                    std::string_view localNodeID);
// The tracker's states by node id (blank ids skipped); empty without a tracker.
std::unordered_map<std::string, mesh::PeerConnectionState> meshRendezvousConnectionsByPeer(
    const PeerReportMeshView* mesh);

// Whether the node should fetch fresh leases now, and why.
struct meshRendezvousLeasePosture {
  bool RefreshNeeded = false;
  std::string Reason =
      {};  // "invalid_lease", "expired_lease", "stale_relay", "renewal_needed", "none"
  std::int64_t RefreshNeededCount = 0;
  std::int64_t RenewalNeededCount = 0;
  std::int64_t ExpiredCount = 0;
  std::int64_t InvalidCount = 0;
  std::int64_t StaleRelayCount = 0;

  bool operator==(const meshRendezvousLeasePosture&) const = default;
};
// The zero posture without a view.
meshRendezvousLeasePosture meshRendezvousLeasePostureForState(const PeerReportMeshView* mesh,
                                                              const state::Identity& identity,
                                                              const Time& observedAt);
// "c17z18.mesh_rendezvous_lease_report.v1": at most 20 lease details.
json::Object meshRendezvousLeaseReport(const PeerReportMeshView& mesh,
                                       const state::Identity& identity, const Time& observedAt);

// The four reports of one heartbeat, in the forms the functions above give
// (byte for byte), from one tracker snapshot and one pair of plans, which
// are stored once through the view.
struct PeerReports {
  json::Any Recovery = {};
  json::Any ConnectionIntent = {};
  json::Any ConnectionManager = {};
  json::Any RendezvousLease = {};
};
PeerReports meshPeerReports(const PeerReportMeshView& mesh, const state::Identity& identity,
                            const Time& observedAt);

// `value` unchanged unless blank after trimming, else `fallback`.
std::string defaultString(std::string_view value, std::string_view fallback);

}  // namespace qim::node_agent

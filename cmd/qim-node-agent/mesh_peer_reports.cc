/*
 * Builds the JSON reports on a node's peers and rendezvous leases from a view of the mesh state,
 * in which the peer cache, connection tracker, manager and lease list may each be absent. The
 * recovery and intent reports compute their plans afresh, the recovery plan feeding the intent
 * plan, and hand both to the view's StorePlans. The manager report only repeats the figures of its
 * last cycle. For leases, one judgement per lease, made from the time and the tracker's state for
 * that peer, drives both the refresh posture and the detailed report, so both must be given the
 * same moment and the same connection states to agree.
 */
#include "cmd/qim-node-agent/mesh_peer_reports.h"

#include <algorithm>
#include <limits>

#include "internal/platform/strings.h"

namespace qim::node_agent {
namespace {

using strings::TrimSpace;

template <class T>
json::Any of(const T& v) {
  return json::Any::of(v);
}
// String literals land here, because a plain function beats a template on an equal match; they are
// wrapped as strings rather than passed on as character arrays.
json::Any of(const char* s) { return json::Any::of(std::string(s)); }

std::string rfc3339(const Time& t) { return t.utc().format_rfc3339(); }

// Strips outer whitespace first and then trailing slashes, so " host:443// " becomes "host:443".
// Slashes further inside stay, and an endpoint made only of slashes becomes empty.
std::string cleanEndpoint(std::string_view endpoint) {
  std::string_view s = TrimSpace(endpoint);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Returns a reference into the view's list, or to one shared empty list when there is none, so
// callers can loop without a null check. The reference must not outlive the view's list.
const std::vector<mesh::PeerRendezvousLease>& leasesOf(const PeerReportMeshView& mesh) {
  static const std::vector<mesh::PeerRendezvousLease> none;
  return mesh.RendezvousLeases ? *mesh.RendezvousLeases : none;
}

// With `all` false the total, connecting and disconnected counts are left out; the manager report
// uses that shorter set.
void addTrackerCounts(json::Object& out, const mesh::PeerConnectionSnapshot& s, bool all) {
  if (all) out["peer_connection_total"] = of(s.Total);
  out["peer_connection_ready"] = of(s.Ready);
  out["peer_connection_relay_ready"] = of(s.RelayReady);
  out["peer_connection_degraded"] = of(s.Degraded);
  out["peer_connection_backoff"] = of(s.Backoff);
  out["peer_connection_waiting_rendezvous"] = of(s.Waiting);
  if (all) {
    out["peer_connection_connecting"] = of(s.Connecting);
    out["peer_connection_disconnected"] = of(s.Disconnected);
  }
}

// Recomputes both plans at `at` and stores them as the last plans.
std::pair<mesh::PeerRecoveryPlan, mesh::PeerConnectionIntentPlan> recomputePlans(
    const PeerReportMeshView& mesh, const Time& at) {
  // The recovery plan has to come first, since the intents are planned from it, and both use the
  // same time.
  mesh::PeerRecoveryPlan recovery = peerRecoveryPlan(&mesh, at);
  mesh::PeerConnectionIntentPlan intents = peerConnectionIntentPlan(&mesh, at, recovery);
  // The callback is optional. Two reports come through here, so the plans stored last are those of
  // whichever was built last.
  if (mesh.StorePlans) mesh.StorePlans(recovery, intents);
  // The plans are moved out only now, after StorePlans has read them.
  return {std::move(recovery), std::move(intents)};
}

// Whole milliseconds of a saturated nanosecond difference, toward zero.
std::int64_t ttlRemainingMs(const mesh::PeerRendezvousLease& l, const Time& at) {
  // Drops the fraction: 1,500,000 ns left gives 1, and 1,500,000 ns past the expiry gives -1. An
  // expired lease thus shows a negative value, or 0 within its first millisecond.
  return l.ExpiresAt.sub(at).count() / 1'000'000;
}

// An id the connection leaves empty rules nothing out; only a filled one that differs does. A
// connection naming neither lease nor relay therefore matches every lease it is compared with.
bool leaseMatchesConnection(const mesh::PeerRendezvousLease& lease,
                            const mesh::PeerConnectionState& s) {
  if (!s.RendezvousLeaseID.empty() && s.RendezvousLeaseID != lease.LeaseID) return false;
  if (!s.RelayNodeID.empty() && s.RelayNodeID != lease.RelayNodeID) return false;
  return true;
}

}  // namespace

// Only the test trims: a blank value gives the fallback, while " x " comes back with its spaces.
std::string defaultString(std::string_view value, std::string_view fallback) {
  return std::string(TrimSpace(value).empty() ? fallback : value);
}

// Without a peer cache there is nothing to plan over and a default plan comes back. A missing
// tracker is milder: the plan is made as if no connection had been recorded.
mesh::PeerRecoveryPlan peerRecoveryPlan(const PeerReportMeshView* mesh, const Time& now) {
  if (!mesh || !mesh->PeerCache) return {};
  mesh::PeerConnectionSnapshot conns =
      mesh->PeerConnections ? mesh->PeerConnections->Snapshot() : mesh::PeerConnectionSnapshot{};
  return mesh::PlanPeerRecovery(*mesh->PeerCache, conns, mesh::DefaultStablePeerTarget,
                                mesh::DefaultRecoveryProbeLimit, now);
}

mesh::PeerConnectionIntentPlan peerConnectionIntentPlan(const PeerReportMeshView* mesh,
                                                        const Time& now,
                                                        const mesh::PeerRecoveryPlan& recovery) {
  // Mirrors peerRecoveryPlan: no cache, no intents. A missing lease list is planned as an empty
  // one.
  if (!mesh || !mesh->PeerCache) return {};
  return mesh::PlanPeerConnectionIntents(*mesh->PeerCache, recovery, leasesOf(*mesh),
                                         mesh->PreferredRegion, now);
}

// The match is exact and case-sensitive. A deferred probe is reported as "degraded", and a status
// not listed here, the empty one included, as "unknown".
std::string meshLinkStatusFromPeerProbe(std::string_view status) {
  if (status == "reachable") return "reachable";
  if (status == "unreachable") return "unreachable";
  if (status == "deferred") return "degraded";
  return "unknown";
}

json::Object meshPeerRecoveryReport(const PeerReportMeshView& mesh, const Time& observedAt) {
  // Building this report has a side effect: the plans it computes replace the stored ones.
  auto [plan, intents] = recomputePlans(mesh, observedAt);
  json::Object out{
      {"schema_version", of("c17z9.mesh_peer_recovery_report.v1")},
      {"mode", of(plan.Mode)},
      {"healthy", of(plan.Healthy)},
      {"target_ready_peers", of(plan.TargetReadyPeers)},
      {"ready_peer_count", of(plan.ReadyPeerCount)},
      {"degraded_peer_count", of(plan.DegradedPeerCount)},
      {"backoff_peer_count", of(plan.BackoffPeerCount)},
      {"connectable_peer_count", of(plan.ConnectablePeerCount)},
      {"deficit", of(plan.Deficit)},
      {"probe_candidate_count", of(plan.ProbeCandidateCount)},
      {"recovery_seed_candidate_count", of(plan.RecoverySeedCandidateCount)},
      {"service_workload_traffic", of(false)},
      {"production_payload_forwarding", of(false)},
      {"persistent_connection_transport", of(false)},
      {"observed_at", of(rfc3339(observedAt))},
      {"connection_intent_count", of(intents.IntentCount)},
      {"rendezvous_required_count", of(intents.RendezvousRequiredCount)},
      {"rendezvous_resolved_count", of(intents.RendezvousResolvedCount)},
      {"rendezvous_lease_count", of(intents.RendezvousLeaseCount)},
      {"relay_control_count", of(intents.RelayControlCount)},
  };
  // The tracker is read again here, after the plan took its own snapshot, so these counts can be
  // slightly newer than the plan's ready and degraded figures.
  if (mesh.PeerConnections) addTrackerCounts(out, mesh.PeerConnections->Snapshot(), true);
  return out;
}

json::Object meshPeerConnectionIntentReport(const PeerReportMeshView& mesh,
                                            const Time& observedAt) {
  // The recovery plan isn't reported here, but the intents depend on it and the two are stored as
  // a pair.
  auto [plan, intents] = recomputePlans(mesh, observedAt);
  (void)plan;
  return json::Object{
      {"schema_version", of("c17z12.mesh_peer_connection_intent_report.v1")},
      {"mode", of(intents.Mode)},
      {"intent_count", of(intents.IntentCount)},
      {"maintain_count", of(intents.MaintainCount)},
      {"probe_count", of(intents.ProbeCount)},
      {"recover_count", of(intents.RecoverCount)},
      {"direct_count", of(intents.DirectCount)},
      {"private_lan_count", of(intents.PrivateLANCount)},
      {"corporate_lan_count", of(intents.CorporateLANCount)},
      {"outbound_only_count", of(intents.OutboundOnlyCount)},
      {"relay_required_count", of(intents.RelayRequiredCount)},
      {"relay_control_count", of(intents.RelayControlCount)},
      {"rendezvous_required_count", of(intents.RendezvousRequiredCount)},
      {"rendezvous_resolved_count", of(intents.RendezvousResolvedCount)},
      {"rendezvous_lease_count", of(intents.RendezvousLeaseCount)},
      {"service_workload_traffic", of(false)},
      {"production_payload_forwarding", of(false)},
      {"persistent_connection_transport", of(false)},
      {"observed_at", of(rfc3339(observedAt))},
  };
}

json::Object meshPeerConnectionManagerReport(const PeerReportMeshView* mesh,
                                             const Time& observedAt) {
  // These keys are present with or without a manager; the cycle figures are added further down.
  json::Object out{
      {"schema_version", of("c17z25.mesh_peer_connection_manager_report.v1")},
      {"service_workload_traffic", of(false)},
      {"production_payload_forwarding", of(false)},
      {"persistent_connection_transport", of(true)},
      {"persistent_connection_kind", of("quic_control_health_or_relay_control_health")},
      {"observed_at", of(rfc3339(observedAt))},
  };
  // Without a manager the report ends at "enabled": false, with no zero counts that could pass for
  // a cycle that did nothing.
  if (!mesh || !mesh->PeerConnectionManager) {
    out["enabled"] = of(false);
    return out;
  }
  // One copy of the last cycle supplies all its figures, so counts, times and results belong to
  // the same cycle.
  const mesh::PeerConnectionManagerCycle c = mesh->PeerConnectionManager->Snapshot().LastCycle;
  out["enabled"] = of(true);
  out["mode"] = of(c.Mode);
  out["intent_count"] = of(c.IntentCount);
  out["attempted"] = of(c.Attempted);
  out["succeeded"] = of(c.Succeeded);
  out["failed"] = of(c.Failed);
  out["deferred"] = of(c.Deferred);
  out["skipped"] = of(c.Skipped);
  out["rendezvous_required_count"] = of(c.RendezvousRequiredCount);
  out["rendezvous_resolved_count"] = of(c.RendezvousResolvedCount);
  out["relay_control_count"] = of(c.RelayControlCount);
  // These two times are written in full whatever their value; they don't go through
  // formatOptionalTime as the lease times do.
  out["last_started_at"] = of(rfc3339(c.StartedAt));
  out["last_completed_at"] = of(rfc3339(c.CompletedAt));
  // A cycle without results (none before the first) lists them as null.
  out["probe_results"] = c.Results.empty() ? json::Any() : of(c.Results);
  if (mesh->PeerConnections) addTrackerCounts(out, mesh->PeerConnections->Snapshot(), false);
  return out;
}

// Checks the lease's form only: non-blank ids and relay endpoint, an expiry that is set, and the
// control-plane-only flag. Whether the expiry has passed is left to judgeLease, which calls such a
// lease expired rather than invalid.
bool meshRendezvousLeaseBaseValid(const mesh::PeerRendezvousLease& l) {
  return !TrimSpace(l.LeaseID).empty() && !TrimSpace(l.PeerNodeID).empty() &&
         !TrimSpace(l.RelayNodeID).empty() && !TrimSpace(l.RelayEndpoint).empty() &&
         !l.ExpiresAt.is_zero() && l.ControlPlaneOnly;
}

// Puts the renewal at two thirds of the lease's life: issued at second 0 and expiring at 300, it
// is due at 200. Without an issue time, or with an expiry not later than it, there is no life to
// divide, so the renewal falls one renewal window before the expiry. No expiry gives the zero
// time, which callers read as "no renewal time".
Time meshRendezvousLeaseRenewalAfter(const mesh::PeerRendezvousLease& l) {
  if (l.ExpiresAt.is_zero()) return Time();
  if (l.IssuedAt.is_zero() || !l.ExpiresAt.after(l.IssuedAt)) {
    return (l.ExpiresAt - meshRendezvousLeaseRenewalWindow).utc();
  }
  // Exact: a lifetime of centuries times 2 does not fit 64-bit nanoseconds.
  constexpr __int128 kNanos = 1'000'000'000;
  const __int128 lifetime =
      (static_cast<__int128>(l.ExpiresAt.unix_seconds()) - l.IssuedAt.unix_seconds()) * kNanos +
      (l.ExpiresAt.nanosecond() - l.IssuedAt.nanosecond());
  // The lifetime is positive here, as the test above sent other leases away. Multiplying before
  // dividing keeps the precision: 1,200,000,000 ns gives exactly 800,000,000.
  const __int128 offset = lifetime * 2 / 3;
  // The nanosecond argument may exceed a second: an issue time at .9 s plus an offset of .8 s
  // gives 1,700,000,000. This relies on from_unix carrying the excess into the seconds.
  return Time::from_unix(l.IssuedAt.unix_seconds() + static_cast<std::int64_t>(offset / kNanos),
                         l.IssuedAt.nanosecond() + static_cast<std::int64_t>(offset % kNanos));
}

bool meshRendezvousLeaseRenewalNeeded(const mesh::PeerRendezvousLease& l, const Time& at,
                                      bool usable) {
  // An invalid or expired lease is never "due for renewal"; it has its own verdict.
  if (!usable) return false;
  // For short leases the window is reached before the two-thirds point. With a window of 60 s, a
  // 90 s lease is due at second 30 and not at 60, while a 300 s lease is due at 200 and not at
  // 240.
  if (l.ExpiresAt.sub(at) <= meshRendezvousLeaseRenewalWindow) return true;
  const Time renewal = meshRendezvousLeaseRenewalAfter(l);
  // A renewal time equal to `at` already counts as due.
  return !renewal.is_zero() && !renewal.after(at);
}

// Tells whether the connection's state speaks against this lease's relay. Backoff is enough by
// itself, a degraded connection needs at least one consecutive failure, and waiting needs more
// proof still. Other states never make a lease stale.
bool meshRendezvousLeaseStaleRelay(const mesh::PeerRendezvousLease& lease,
                                   const mesh::PeerConnectionState& s) {
  // The blank node id also filters out the empty state that judgeLease uses for a peer without a
  // connection, so such a lease is never stale.
  if (TrimSpace(lease.LeaseID).empty() || TrimSpace(s.NodeID).empty()) return false;
  if (!leaseMatchesConnection(lease, s)) return false;
  if (s.State == mesh::PeerStateBackoff) return true;
  if (s.State == mesh::PeerStateDegraded) return s.ConsecutiveFailures >= 1;
  if (s.State == mesh::PeerStateWaitingRendezvous) {
    // The loose match above let an empty lease id through. Here the connection must name this very
    // lease and have a failure recorded; merely waiting for a rendezvous is normal.
    return s.RendezvousLeaseID == lease.LeaseID && !s.LastFailureReason.empty();
  }
  return false;
}

// The local id is trimmed but the lease's ids are compared as they stand. An unknown local id
// can't be matched, so the node counts as an observer.
std::string meshRendezvousLeaseRole(const mesh::PeerRendezvousLease& lease,
                                    std::string_view localNodeID) {
  std::string_view local = TrimSpace(localNodeID);
  if (local.empty()) return "entry_or_observer";
  // Must come before the two single matches, or a lease naming this node on both sides would read
  // "relay".
  if (lease.PeerNodeID == local && lease.RelayNodeID == local) return "self";
  if (lease.RelayNodeID == local) return "relay";
  if (lease.PeerNodeID == local) return "peer";
  return "entry_or_observer";
}

std::unordered_map<std::string, mesh::PeerConnectionState> meshRendezvousConnectionsByPeer(
    const PeerReportMeshView* mesh) {
  std::unordered_map<std::string, mesh::PeerConnectionState> out;
  if (!mesh || !mesh->PeerConnections) return out;
  // The entries are moved out below, so this relies on Snapshot returning a copy of its own and
  // not the tracker's data.
  for (mesh::PeerConnectionState& s : mesh->PeerConnections->Snapshot().Entries) {
    if (TrimSpace(s.NodeID).empty()) continue;
    std::string id = s.NodeID;
    // If two entries share a node id, the later one stays. Keys are the ids untrimmed, as the
    // lookup by a lease's peer id expects.
    out[std::move(id)] = std::move(s);
  }
  return out;
}

namespace {

// The judgement of one lease at one time.
struct LeaseVerdict {
  // Each judged lease is exactly one of invalid, expired or usable. Renewal and stale can be true
  // only for a usable lease, and both at once.
  bool valid = false, expired = false, usable = false, renewal = false, stale = false;
  // Points into the map given to judgeLease, or to its static empty state, so the map must outlive
  // the verdict and stay unchanged. It is null only until judgeLease fills it.
  const mesh::PeerConnectionState* connection = nullptr;
};

LeaseVerdict judgeLease(const mesh::PeerRendezvousLease& l, const Time& at,
                        const std::unordered_map<std::string, mesh::PeerConnectionState>& conns) {
  static const mesh::PeerConnectionState empty{};
  LeaseVerdict v;
  v.valid = meshRendezvousLeaseBaseValid(l);
  // A lease that expires exactly at `at` is already expired. An invalid one is never also called
  // expired.
  v.expired = v.valid && !l.ExpiresAt.after(at);
  v.usable = v.valid && !v.expired;
  v.renewal = meshRendezvousLeaseRenewalNeeded(l, at, v.usable);
  auto it = conns.find(l.PeerNodeID);
  // A peer without a connection gets the shared empty state, which spares the callers a null
  // check.
  v.connection = it == conns.end() ? &empty : &it->second;
  v.stale = v.usable && meshRendezvousLeaseStaleRelay(l, *v.connection);
  return v;
}

}  // namespace

namespace {

// The posture over connection states already gathered by peer.
meshRendezvousLeasePosture postureOver(
    const std::vector<mesh::PeerRendezvousLease>& leases,
    const std::unordered_map<std::string, mesh::PeerConnectionState>& conns,
    const state::Identity& identity, const Time& at) {
  // Puts each troubled lease under exactly one heading, then sums up in a flag whether a refresh
  // is needed. Here a lease both due and stale adds to RenewalNeededCount and not to
  // StaleRelayCount, whereas the full report's own counters add it to both.
  meshRendezvousLeasePosture p;
  for (const mesh::PeerRendezvousLease& l : leases) {
    const LeaseVerdict v = judgeLease(l, at, conns);
    if (!v.valid) {
      ++p.InvalidCount;
    } else if (v.expired) {
      ++p.ExpiredCount;
    } else if (v.renewal) {
      ++p.RenewalNeededCount;
    } else if (v.stale) {
      ++p.StaleRelayCount;
    }
    if (!v.valid || v.expired || v.renewal || v.stale) {
      ++p.RefreshNeededCount;
      // Only the first troubled lease in list order names the reason. Staleness is tested before
      // renewal here, so a lease with both reads "stale_relay".
      if (p.Reason.empty()) {
        p.Reason = !v.valid    ? "invalid_lease"
                   : v.expired ? "expired_lease"
                   : v.stale   ? "stale_relay"
                               : "renewal_needed";
      }
    }
  }
  // Without a node id the flag stays false, however many leases need a refresh; the count still
  // tells how many.
  p.RefreshNeeded = p.RefreshNeededCount > 0 && !TrimSpace(identity.NodeID).empty();
  if (p.Reason.empty()) p.Reason = "none";
  return p;
}

}  // namespace

meshRendezvousLeasePosture meshRendezvousLeasePostureForState(const PeerReportMeshView* mesh,
                                                              const state::Identity& identity,
                                                              const Time& observedAt) {
  // A null mesh gives the default posture, while a mesh without leases runs through the empty loop
  // and gets the reason "none".
  if (!mesh) return {};
  return postureOver(leasesOf(*mesh), meshRendezvousConnectionsByPeer(mesh), identity,
                     observedAt.utc());
}

// Walks the leases once to fill counters over all of them and, up to a limit, a detailed entry for
// each. The posture is worked out first, from the same leases, states and time, so that its
// refresh figures describe what the details show.
json::Object meshRendezvousLeaseReport(const PeerReportMeshView& mesh,
                                       const state::Identity& identity, const Time& observedAt) {
  const Time at = observedAt.utc();
  const std::vector<mesh::PeerRendezvousLease>& leases = leasesOf(mesh);
  // One snapshot of the states serves the counts, the posture and the details.
  std::unordered_map<std::string, mesh::PeerConnectionState> conns;
  mesh::PeerConnectionSnapshot snap;
  if (mesh.PeerConnections) {
    snap = mesh.PeerConnections->Snapshot();
    for (const mesh::PeerConnectionState& s : snap.Entries) {
      // Follows the filter and keys of meshRendezvousConnectionsByPeer, so this posture matches
      // the one from meshRendezvousLeasePostureForState for equal states. The states are copied,
      // not moved, to leave the snapshot whole.
      if (!TrimSpace(s.NodeID).empty()) conns[s.NodeID] = s;
    }
  }
  const meshRendezvousLeasePosture posture = postureOver(leases, conns, identity, at);

  // The renewal window and refresh backoff figures are literals, so a change of
  // meshRendezvousLeaseRenewalWindow doesn't reach this report by itself.
  json::Object out{
      {"schema_version", of("c17z18.mesh_rendezvous_lease_report.v1")},
      {"cluster_id", of(identity.ClusterID)},
      {"node_id", of(identity.NodeID)},
      {"lease_count", of(static_cast<std::int64_t>(leases.size()))},
      {"config_source", of(mesh.Source)},
      {"config_version", of(mesh.ConfigVersion)},
      {"peer_directory_version", of(mesh.PeerDirectoryVersion)},
      {"policy_version", of(mesh.PolicyVersion)},
      {"renewal_window_ms", of(std::int64_t{60000})},
      {"refresh_backoff_ms", of(std::int64_t{30000})},
      {"refresh_contract", of("node_scoped_synthetic_config_get")},
      {"refresh_supported", of(mesh.Source == "control_plane")},
      {"control_plane_only", of(true)},
      {"relay_payload_forwarding", of(false)},
      {"service_workload_traffic", of(false)},
      {"production_payload_forwarding", of(false)},
      {"persistent_connection_transport", of(true)},
      {"observed_at", of(rfc3339(at))},
  };
  if (mesh.PeerConnections) addTrackerCounts(out, snap, true);

  std::int64_t usable = 0, cpOnly = 0, invalid = 0, expired = 0, expiringSoon = 0, renewal = 0,
               asRelay = 0, asPeer = 0, observer = 0, relayReady = 0, stale = 0, withdrawal = 0,
               reselection = 0;
  // The details are written straight into one JSON list, keys in sorted
  // order (the form a JSON object value takes), rather than built as maps.
  json::Writer details(json::WriterOptions{.indent = false, .escape_html = false});
  details.begin_array();
  for (std::size_t i = 0; i < leases.size(); ++i) {
    const mesh::PeerRendezvousLease& l = leases[i];
    const LeaseVerdict v = judgeLease(l, at, conns);
    const std::string role = meshRendezvousLeaseRole(l, identity.NodeID);
    // Narrower than v.renewal: it looks at the window alone, not at the two-thirds point. A lease
    // expiring soon is therefore also due for renewal, but not the reverse.
    const bool soon = v.usable && l.ExpiresAt.sub(at) <= meshRendezvousLeaseRenewalWindow;
    const bool isRelayReady = v.usable && v.connection->State == mesh::PeerStateRelayReady;
    // A stale lease asks something different of each side: the relay itself should withdraw it,
    // and any other role should choose another relay.
    const bool needsWithdrawal = v.stale && role == "relay";
    const bool needsReselection = v.stale && role != "relay";
    // Counted before validity is looked at, so invalid and expired leases with the flag are
    // included.
    if (l.ControlPlaneOnly) ++cpOnly;
    if (!v.valid) ++invalid;
    if (v.expired) ++expired;
    // The counters in this block cover usable leases only, so the relay, peer and observer counts
    // add up to the usable count.
    if (v.usable) {
      ++usable;
      if (soon) ++expiringSoon;
      if (v.renewal) ++renewal;
      if (role == "relay") {
        ++asRelay;
      } else if (role == "peer") {
        ++asPeer;
      } else {
        // Takes in the role "self" as well as "entry_or_observer".
        ++observer;
      }
      if (isRelayReady) ++relayReady;
      if (v.stale) ++stale;
      if (needsWithdrawal) ++withdrawal;
      if (needsReselection) ++reselection;
    }
    // Stands after the counters on purpose: leases beyond the limit get no detailed entry but are
    // still counted.
    if (i >= meshRendezvousLeaseReportLimit) continue;
    // One word by precedence, so a relay's lease due for renewal reads "renewal_needed" although
    // its "admitted" flag stays true. Staleness doesn't appear here; it has its own key.
    const std::string status = !v.valid          ? "invalid"
                               : v.expired       ? "expired"
                               : v.renewal       ? "renewal_needed"
                               : role == "relay" ? "admitted"
                                                 : "active";
    // Writes straight to the output, so the order of the calls below is the order of the keys in
    // the text.
    auto put = [&details](std::string_view key, const auto& value) {
      details.key(key);
      json::write_value(details, value);
    };
    // A new key has to be put in at its sorted place by hand: "region", for instance, would go
    // between "reason" and "relay_endpoint".
    details.begin_object();
    put("admitted", v.usable && role == "relay");
    put("allowed_channels", l.AllowedChannels);
    put("connection_state", v.connection->State);
    put("connectivity_mode", defaultString(l.ConnectivityMode, "relay_required"));
    put("expires_at", formatOptionalTime(l.ExpiresAt));
    put("expiring_soon", soon);
    put("issued_at", formatOptionalTime(l.IssuedAt));
    put("lease_id", l.LeaseID);
    put("peer_node_id", l.PeerNodeID);
    put("priority", l.Priority);
    put("reason", l.Reason);
    put("relay_endpoint", cleanEndpoint(l.RelayEndpoint));
    put("relay_node_id", l.RelayNodeID);
    put("relay_ready", isRelayReady);
    // Written for invalid and expired leases too; without an expiry, formatOptionalTime receives
    // the zero time.
    put("renewal_after", formatOptionalTime(meshRendezvousLeaseRenewalAfter(l)));
    put("renewal_needed", v.renewal);
    put("reselection_needed", needsReselection);
    put("role", role);
    put("route_ids", l.RouteIDs);
    put("stale_relay", v.stale);
    put("status", status);
    put("transport", defaultString(l.Transport, "relay_quic"));
    put("ttl_remaining_ms", ttlRemainingMs(l, at));
    put("usable", v.usable);
    put("withdrawal_needed", needsWithdrawal);
    details.end_object();
  }
  // The same figure goes out under two names; active_count has no rule of its own.
  out["active_count"] = of(usable);
  out["usable_count"] = of(usable);
  out["control_plane_only_count"] = of(cpOnly);
  out["invalid_count"] = of(invalid);
  out["expired_count"] = of(expired);
  out["expiring_soon_count"] = of(expiringSoon);
  out["renewal_needed_count"] = of(renewal);
  out["admitted_as_relay_count"] = of(asRelay);
  out["admitted_as_peer_count"] = of(asPeer);
  out["entry_observer_count"] = of(observer);
  out["relay_control_ready_count"] = of(relayReady);
  out["stale_relay_count"] = of(stale);
  out["withdrawal_needed_count"] = of(withdrawal);
  out["reselection_needed_count"] = of(reselection);
  // These three come from the posture and not from the counters above: refresh_needed_count
  // includes invalid and expired leases, and refresh_needed also requires a node id.
  out["refresh_needed"] = of(posture.RefreshNeeded);
  out["refresh_reason"] = of(posture.Reason);
  out["refresh_needed_count"] = of(posture.RefreshNeededCount);
  out["refresh_attempt_count"] = of(mesh.LeaseRefreshAttempts);
  out["refresh_success_count"] = of(mesh.LeaseRefreshSuccesses);
  out["refresh_failure_count"] = of(mesh.LeaseRefreshFailures);
  // The last_refresh keys are absent, not empty, until a refresh has been recorded.
  if (mesh.LastLeaseRefresh) {
    const PeerReportLeaseRefresh& r = *mesh.LastLeaseRefresh;
    out["last_refresh_status"] = of(r.Status);
    out["last_refresh_reason"] = of(r.Reason);
    out["last_refresh_error"] = of(r.Error);
    out["last_refresh_attempted_at"] = of(formatOptionalTime(r.AttemptedAt));
    out["last_refresh_completed_at"] = of(formatOptionalTime(r.CompletedAt));
    out["last_refresh_previous_lease_count"] = of(r.PreviousLeaseCount);
    out["last_refresh_refreshed_lease_count"] = of(r.RefreshedLeaseCount);
    out["last_refresh_config_version"] = of(r.ConfigVersion);
  }
  // A list exactly as long as the limit is complete and not marked truncated.
  out["truncated"] = of(leases.size() > meshRendezvousLeaseReportLimit);
  // The array must be closed before finish is asked for the text.
  details.end_array();
  auto list = details.finish();
  // The text is taken over as already normalised, which is why the keys had to be written in
  // sorted order. If the writer failed, "leases" is an empty list while the counts above still
  // stand; the element type int has no meaning there.
  out["leases"] =
      list ? json::Any::from_normalized(std::move(*list)) : json::Any::of(std::vector<int>{});
  return out;
}

}  // namespace qim::node_agent

/*
 * Turns the mesh state's peer cache, connection tracker, connection manager and rendezvous leases
 * into the JSON reports of a heartbeat. meshPeerReports takes one tracker snapshot, plans recovery
 * and then the intents from it, and hands the results to the report writers; the single-report
 * functions gather just the inputs they need and return a json::Object. A lease is judged once per
 * report into a LeaseVerdict, from which posture, counts and details follow. The writers put out
 * their keys in sorted order by hand, so a new field must go in its alphabetical place.
 */
#include "internal/node/meshruntime/mesh_peer_reports.h"

#include <algorithm>
#include <limits>

#include "internal/platform/strings.h"

namespace qim::node_agent {
namespace {

using strings::TrimSpace;

std::string rfc3339(const Time& t) { return t.utc().format_rfc3339(); }

// A missing list reads as an empty one. The result is a reference, good only as long as the view's
// list is.
const std::vector<mesh::PeerRendezvousLease>& leasesOf(const PeerReportMeshView& mesh) {
  static const std::vector<mesh::PeerRendezvousLease> none;
  return mesh.RendezvousLeases ? *mesh.RendezvousLeases : none;
}

// The tracker's counts, keys in sorted order (they sort together in every
// report that has them); `all` adds the total, connecting and disconnected.
void writeTrackerCounts(json::Writer& w, const mesh::PeerConnectionSnapshot& s, bool all) {
  auto put = [&w](const json::MemberKey& key, std::int64_t v) {
    if (key.plain()) {
      w.plain_member(key.text(), v);
    } else {
      w.key(key.text());
      w.int64(v);
    }
  };
  put("peer_connection_backoff", s.Backoff);
  if (all) put("peer_connection_connecting", s.Connecting);
  put("peer_connection_degraded", s.Degraded);
  if (all) put("peer_connection_disconnected", s.Disconnected);
  put("peer_connection_ready", s.Ready);
  put("peer_connection_relay_ready", s.RelayReady);
  if (all) put("peer_connection_total", s.Total);
  put("peer_connection_waiting_rendezvous", s.Waiting);
}

// A time as report text: RFC 3339 in UTC, or "" for the zero time when
// `optional` (formatOptionalTime's text).
json::TimeText timeText(const Time& t, bool optional = false) {
  return {.t = t.utc(), .zero_empty = optional};
}

std::string_view trimmedEndpoint(std::string_view endpoint) {
  // Blanks go first, then all slashes at the end: " host:443// " becomes "host:443". The result is
  // a view into the caller's text, so that text must stay alive.
  std::string_view s = TrimSpace(endpoint);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view orDefault(std::string_view value, std::string_view fallback) {
  // Trimming only decides whether the value is blank. A value with content comes back with its
  // padding, and the result refers to one of the two arguments.
  return TrimSpace(value).empty() ? fallback : value;
}

// A writer error travels in the Any, as an encoding error does.
struct failedValue {
  Error err;
};
void write_json(json::Writer& w, const failedValue& f) { w.fail(f.err); }

// A report written straight into one writer: `write` writes one object, its
// members in sorted key order, as a json::Object of them would be written.
// `sizeHint` is the size that report had last time (the next one is about
// as long), so the writer's buffer grows once.
template <class F>
json::Any writeReport(std::size_t& sizeHint, F&& write) {
  json::Writer w(json::WriterOptions{.indent = false, .escape_html = false});
  // One eighth of headroom: after a report of 4000 bytes, 4500 are reserved. The first report on a
  // thread starts from 0.
  w.reserve(sizeHint + sizeHint / 8);
  write(w);
  auto text = w.finish();
  // A failed report leaves the hint alone, so the next one still starts from the last good size.
  if (text) sizeHint = text->size();
  if (!text) return json::Any::of(failedValue{text.error()});
  return json::Any::from_normalized(std::move(*text));
}

// The members of a report as a json::Object, each value's text as written.
json::Object objectOf(const json::Any& report) {
  json::Object out;
  auto doc = json::Document::parse(report.json());
  // Text that does not parse gives an empty object and no error.
  if (!doc) return out;
  for (const json::Member& m : doc->root().members()) {
    // The raw text gets a string of its own, because the parsed document ends with this function.
    out[m.name()] = json::Any::from_normalized(std::string(m.value.raw()));
  }
  return out;
}

// What the reports of one heartbeat share: the plans made once, and one
// snapshot of the tracker (absent without one). The heartbeat's reports
// write each over the last heartbeat's, so their storage is reused.
struct sharedInputs {
  mesh::PeerRecoveryPlan recovery;
  mesh::PeerConnectionIntentPlan intents;
  std::optional<mesh::PeerConnectionSnapshot> conns;
  // These pointers own nothing, and in meshPeerReports the struct outlives the call. They are
  // working storage for the planner and must not be followed later, when the cache entries may be
  // gone.
  std::vector<const mesh::PeerCacheEntry*> intentEntries;  // the intents' entries (unread)
};

std::optional<mesh::PeerConnectionSnapshot> trackerSnapshot(const PeerReportMeshView& mesh) {
  if (!mesh.PeerConnections) return std::nullopt;
  return mesh.PeerConnections->Snapshot();
}

// The tracker's snapshot written over the one `in` holds.
void snapshotInto(sharedInputs& in, const PeerReportMeshView& mesh) {
  if (!mesh.PeerConnections) {
    // Without this reset a tracker that has gone away would leave the last heartbeat's counts in
    // the new reports.
    in.conns.reset();
    return;
  }
  if (!in.conns) in.conns.emplace();
  mesh.PeerConnections->Snapshot(*in.conns);
}

// Plans at `at` over the plans `in` holds and stores them as the last plans.
void planInto(sharedInputs& in, const PeerReportMeshView& mesh, const Time& at) {
  // snapshotInto must have run on the same inputs, since the recovery plan reads the connection
  // entries. Without a tracker it plans over an empty list.
  if (mesh.PeerCache) {
    static const std::vector<mesh::PeerConnectionState> none;
    mesh::PlanPeerRecovery(*mesh.PeerCache, in.conns ? in.conns->Entries : none,
                           mesh::DefaultStablePeerTarget, mesh::DefaultRecoveryProbeLimit, at,
                           in.recovery);
    // The intents are built from the recovery plan just written, so the two calls cannot change
    // places.
    mesh::PlanPeerConnectionIntents(*mesh.PeerCache, in.recovery, leasesOf(mesh),
                                    mesh.PreferredRegion, at, in.intentEntries, in.intents);
  } else {
    // The inputs are reused between heartbeats, so without a cache the old plans must be cleared
    // or they would be reported again.
    in.recovery = {};
    in.intents = {};
  }
  // Runs in both cases, so a missing peer cache stores empty plans over the earlier ones.
  if (mesh.StorePlans) mesh.StorePlans(in.recovery, in.intents);
}

// Whole milliseconds of a saturated nanosecond difference, toward zero.
std::int64_t ttlRemainingMs(const mesh::PeerRendezvousLease& l, const Time& at) {
  // The result is negative once the lease has expired. 2,500,000 ns left gives 2, and 1,500,000 ns
  // past the end gives -1.
  return l.ExpiresAt.sub(at).count() / 1'000'000;
}

bool leaseMatchesConnection(const mesh::PeerRendezvousLease& lease,
                            const mesh::PeerConnectionState& s) {
  // A blank id on the connection rules nothing out; only an id that is set and different does. A
  // connection with neither id therefore matches any lease.
  if (!s.RendezvousLeaseID.empty() && s.RendezvousLeaseID != lease.LeaseID) return false;
  if (!s.RelayNodeID.empty() && s.RelayNodeID != lease.RelayNodeID) return false;
  return true;
}

}  // namespace

std::string defaultString(std::string_view value, std::string_view fallback) {
  return std::string(orDefault(value, fallback));
}

mesh::PeerRecoveryPlan peerRecoveryPlan(const PeerReportMeshView* mesh, const Time& now) {
  // No mesh or no cache gives an empty plan. Unlike planInto, this takes its own snapshot and does
  // not store the result.
  if (!mesh || !mesh->PeerCache) return {};
  mesh::PeerConnectionSnapshot conns =
      mesh->PeerConnections ? mesh->PeerConnections->Snapshot() : mesh::PeerConnectionSnapshot{};
  return mesh::PlanPeerRecovery(*mesh->PeerCache, conns, mesh::DefaultStablePeerTarget,
                                mesh::DefaultRecoveryProbeLimit, now);
}

mesh::PeerConnectionIntentPlan peerConnectionIntentPlan(const PeerReportMeshView* mesh,
                                                        const Time& now,
                                                        const mesh::PeerRecoveryPlan& recovery) {
  if (!mesh || !mesh->PeerCache) return {};
  return mesh::PlanPeerConnectionIntents(*mesh->PeerCache, recovery, leasesOf(*mesh),
                                         mesh->PreferredRegion, now);
}

// The match is exact, so an empty status, another spelling or stray blanks all end as "unknown".
std::string meshLinkStatusFromPeerProbe(std::string_view status) {
  if (status == "reachable") return "reachable";
  if (status == "unreachable") return "unreachable";
  if (status == "deferred") return "degraded";
  return "unknown";
}

namespace {

json::Any recoveryReport(const sharedInputs& in, const std::string& observedAt) {
  // One size per report function and thread: no lock is needed, and the length of one report does
  // not upset the guess for another.
  thread_local std::size_t hint = 0;
  const mesh::PeerRecoveryPlan& plan = in.recovery;
  const mesh::PeerConnectionIntentPlan& intents = in.intents;
  return writeReport(hint, [&](json::Writer& w) {
    json::ObjectWriter o(w);
    o.field("backoff_peer_count", plan.BackoffPeerCount)
        .field("connectable_peer_count", plan.ConnectablePeerCount)
        .field("connection_intent_count", intents.IntentCount)
        .field("deficit", plan.Deficit)
        .field("degraded_peer_count", plan.DegradedPeerCount)
        .field("healthy", plan.Healthy)
        .field("mode", plan.Mode)
        .field("observed_at", observedAt);
    // The tracker's keys sort between "observed_at" and "persistent_connection_transport", so they
    // must be written right here. Without a tracker they are absent, not zero.
    if (in.conns) writeTrackerCounts(w, *in.conns, true);
    o.field("persistent_connection_transport", false)
        .field("probe_candidate_count", plan.ProbeCandidateCount)
        .field("production_payload_forwarding", false)
        .field("ready_peer_count", plan.ReadyPeerCount)
        .field("recovery_seed_candidate_count", plan.RecoverySeedCandidateCount)
        .field("relay_control_count", intents.RelayControlCount)
        .field("rendezvous_lease_count", intents.RendezvousLeaseCount)
        .field("rendezvous_required_count", intents.RendezvousRequiredCount)
        .field("rendezvous_resolved_count", intents.RendezvousResolvedCount)
        .field("schema_version", "c17z9.mesh_peer_recovery_report.v1")
        .field("service_workload_traffic", false)
        .field("target_ready_peers", plan.TargetReadyPeers);
  });
}

// Reads only the finished intent plan, so planInto must have run for this observation. Tracker
// data reaches it through the plan alone.
json::Any intentReport(const mesh::PeerConnectionIntentPlan& intents,
                       const std::string& observedAt) {
  thread_local std::size_t hint = 0;
  return writeReport(hint, [&](json::Writer& w) {
    json::ObjectWriter(w)
        .field("corporate_lan_count", intents.CorporateLANCount)
        .field("direct_count", intents.DirectCount)
        .field("intent_count", intents.IntentCount)
        .field("maintain_count", intents.MaintainCount)
        .field("mode", intents.Mode)
        .field("observed_at", observedAt)
        .field("outbound_only_count", intents.OutboundOnlyCount)
        .field("persistent_connection_transport", false)
        .field("private_lan_count", intents.PrivateLANCount)
        .field("probe_count", intents.ProbeCount)
        .field("production_payload_forwarding", false)
        .field("recover_count", intents.RecoverCount)
        .field("relay_control_count", intents.RelayControlCount)
        .field("relay_required_count", intents.RelayRequiredCount)
        .field("rendezvous_lease_count", intents.RendezvousLeaseCount)
        .field("rendezvous_required_count", intents.RendezvousRequiredCount)
        .field("rendezvous_resolved_count", intents.RendezvousResolvedCount)
        .field("schema_version", "c17z12.mesh_peer_connection_intent_report.v1")
        .field("service_workload_traffic", false);
  });
}

json::Any managerReport(const PeerReportMeshView* mesh,
                        const std::optional<mesh::PeerConnectionSnapshot>& conns,
                        const std::string& observedAt) {
  thread_local std::size_t hint = 0;
  constexpr std::string_view kSchema = "c17z25.mesh_peer_connection_manager_report.v1";
  constexpr std::string_view kKind = "quic_control_health_or_relay_control_health";
  // Without a manager the report is a short fixed one marked as not enabled. It leaves out the
  // tracker's counts even when there is a tracker.
  if (!mesh || !mesh->PeerConnectionManager) {
    return writeReport(hint, [&](json::Writer& w) {
      json::ObjectWriter(w)
          .field("enabled", false)
          .field("observed_at", observedAt)
          .field("persistent_connection_kind", kKind)
          .field("persistent_connection_transport", true)
          .field("production_payload_forwarding", false)
          .field("schema_version", kSchema)
          .field("service_workload_traffic", false);
    });
  }
  // The last cycle is shared and immutable: read in place, not copied.
  const std::shared_ptr<const mesh::PeerConnectionManagerCycle> last =
      mesh->PeerConnectionManager->LastCycle();
  // `last` holds a share of the cycle until the report is written, so this reference stays good
  // even if a newer cycle takes its place.
  const mesh::PeerConnectionManagerCycle& c = *last;
  return writeReport(hint, [&](json::Writer& w) {
    json::ObjectWriter o(w);
    // The cycle's times are written without the optional flag, so a zero time appears as a
    // year-one date and not as the empty text the lease times use.
    o.field("attempted", c.Attempted)
        .field("deferred", c.Deferred)
        .field("enabled", true)
        .field("failed", c.Failed)
        .field("intent_count", c.IntentCount)
        .field("last_completed_at", timeText(c.CompletedAt))
        .field("last_started_at", timeText(c.StartedAt))
        .field("mode", c.Mode)
        .field("observed_at", observedAt);
    // Here the total and the connecting and disconnected counts are left out, unlike in the
    // recovery and lease reports.
    if (conns) writeTrackerCounts(w, *conns, false);
    o.field("persistent_connection_kind", kKind).field("persistent_connection_transport", true);
    // A cycle without results (none before the first) lists them as null.
    if (c.Results.empty()) {
      o.field("probe_results", json::Any());
    } else {
      o.field("probe_results", c.Results);
    }
    o.field("production_payload_forwarding", false)
        .field("relay_control_count", c.RelayControlCount)
        .field("rendezvous_required_count", c.RendezvousRequiredCount)
        .field("rendezvous_resolved_count", c.RendezvousResolvedCount)
        .field("schema_version", kSchema)
        .field("service_workload_traffic", false)
        .field("skipped", c.Skipped)
        .field("succeeded", c.Succeeded);
  });
}

}  // namespace

json::Object meshPeerRecoveryReport(const PeerReportMeshView& mesh, const Time& observedAt) {
  // The inputs are local, so this does not touch those meshPeerReports reuses. The plans still go
  // to StorePlans when it is set, so building this one report replaces the stored plans.
  sharedInputs in;
  snapshotInto(in, mesh);
  planInto(in, mesh, observedAt);
  return objectOf(recoveryReport(in, rfc3339(observedAt)));
}

json::Object meshPeerConnectionIntentReport(const PeerReportMeshView& mesh,
                                            const Time& observedAt) {
  sharedInputs in;
  // The report shows no tracker counts, yet the snapshot is needed because the recovery plan
  // behind the intents depends on it.
  snapshotInto(in, mesh);
  planInto(in, mesh, observedAt);
  return objectOf(intentReport(in.intents, rfc3339(observedAt)));
}

json::Object meshPeerConnectionManagerReport(const PeerReportMeshView* mesh,
                                             const Time& observedAt) {
  // A null mesh is allowed and gives the report for a missing manager.
  return objectOf(managerReport(
      mesh, mesh ? trackerSnapshot(*mesh) : std::nullopt, rfc3339(observedAt)));
}

bool meshRendezvousLeaseBaseValid(const mesh::PeerRendezvousLease& l) {
  // Expiry only has to be set, not to lie ahead: a lease past its end is still valid here and is
  // judged as expired later. A lease that is not for the control plane only is invalid, whatever
  // its ids.
  return !TrimSpace(l.LeaseID).empty() && !TrimSpace(l.PeerNodeID).empty() &&
         !TrimSpace(l.RelayNodeID).empty() && !TrimSpace(l.RelayEndpoint).empty() &&
         !l.ExpiresAt.is_zero() && l.ControlPlaneOnly;
}

Time meshRendezvousLeaseRenewalAfter(const mesh::PeerRendezvousLease& l) {
  // The zero time means that no renewal time is known; renewalNeeded reads it that way.
  if (l.ExpiresAt.is_zero()) return Time();
  // With no issue time, or an expiry not later than it, there is no lifetime to take a share of.
  // The renewal is then set one window before expiry.
  if (l.IssuedAt.is_zero() || !l.ExpiresAt.after(l.IssuedAt)) {
    return (l.ExpiresAt - meshRendezvousLeaseRenewalWindow).utc();
  }
  // Exact: a lifetime of centuries times 2 does not fit 64-bit nanoseconds,
  // so those take 128 bits (whose divisions are library calls); a lifetime
  // under a century, as leases have, fits 64 bits twice over.
  const std::int64_t seconds = l.ExpiresAt.unix_seconds() - l.IssuedAt.unix_seconds();
  // May be negative, and the sum below puts that right. Issued at 10.9 s and expiring at 12.1 s
  // gives 2 seconds and -800,000,000 ns, together 1.2 s.
  const std::int64_t nanos = l.ExpiresAt.nanosecond() - l.IssuedAt.nanosecond();
  auto renewal = [&l](auto lifetime) {
    constexpr decltype(lifetime) kNanos = 1'000'000'000;
    // Renewal falls due after two thirds of the lifetime: issued at 10:00 and expiring at 10:30,
    // it is due at 10:20. Multiplying before dividing avoids losing precision.
    const auto offset = lifetime * 2 / 3;
    // The two nanosecond parts can add up to more than a second, such as 600,000,000 and
    // 700,000,000, so this relies on from_unix to carry the excess.
    return Time::from_unix(l.IssuedAt.unix_seconds() + static_cast<std::int64_t>(offset / kNanos),
                           l.IssuedAt.nanosecond() + static_cast<std::int64_t>(offset % kNanos));
  };
  // About 3.16e18 ns, counting 366 days a year. Doubled, that is 6.32e18, still below the 64-bit
  // limit of about 9.22e18.
  constexpr std::int64_t kCentury = 100LL * 366 * 86400;
  if (seconds < kCentury) return renewal(seconds * 1'000'000'000 + nanos);
  return renewal(static_cast<__int128>(seconds) * 1'000'000'000 + nanos);
}

namespace {

// meshRendezvousLeaseRenewalNeeded with the lease's renewal time known.
bool renewalNeeded(const mesh::PeerRendezvousLease& l, const Time& at, bool usable,
                   const Time& renewalAfter) {
  // An invalid or expired lease is counted as such and not as one to renew.
  if (!usable) return false;
  // The limit belongs to the window: a lease with exactly the window left already needs renewal.
  if (l.ExpiresAt.sub(at) <= meshRendezvousLeaseRenewalWindow) return true;
  // Long leases fall due here before the window opens. One issued at 10:00 for 30 minutes needs
  // renewal from 10:20 on, that minute included.
  return !renewalAfter.is_zero() && !renewalAfter.after(at);
}

}  // namespace

bool meshRendezvousLeaseRenewalNeeded(const mesh::PeerRendezvousLease& l, const Time& at,
                                      bool usable) {
  // For an unusable lease the renewal time is not worked out; the zero time in its place is not
  // read, because renewalNeeded returns first.
  return renewalNeeded(l, at, usable, usable ? meshRendezvousLeaseRenewalAfter(l) : Time());
}

bool meshRendezvousLeaseStaleRelay(const mesh::PeerRendezvousLease& lease,
                                   const mesh::PeerConnectionState& s) {
  if (TrimSpace(lease.LeaseID).empty() || TrimSpace(s.NodeID).empty()) return false;
  // A connection bound to another lease or relay says nothing about this lease's relay.
  if (!leaseMatchesConnection(lease, s)) return false;
  // Backoff is enough by itself, while a degraded connection must also have at least one failure
  // in a row.
  if (s.State == mesh::PeerStateBackoff) return true;
  if (s.State == mesh::PeerStateDegraded) return s.ConsecutiveFailures >= 1;
  if (s.State == mesh::PeerStateWaitingRendezvous) {
    // leaseMatchesConnection lets a blank lease id pass, so the id is compared again here. Waiting
    // counts against the relay only under this very lease and after a recorded failure.
    return s.RendezvousLeaseID == lease.LeaseID && !s.LastFailureReason.empty();
  }
  return false;
}

namespace {

// meshRendezvousLeaseRole's text, without making a string of it.
std::string_view leaseRole(const mesh::PeerRendezvousLease& lease, std::string_view localNodeID) {
  std::string_view local = TrimSpace(localNodeID);
  // Returning early keeps a blank local id from matching a lease whose own ids are blank.
  if (local.empty()) return "entry_or_observer";
  // Must come first, since a lease with the local node on both ends would also pass the relay test
  // below.
  if (lease.PeerNodeID == local && lease.RelayNodeID == local) return "self";
  if (lease.RelayNodeID == local) return "relay";
  if (lease.PeerNodeID == local) return "peer";
  return "entry_or_observer";
}

}  // namespace

std::string meshRendezvousLeaseRole(const mesh::PeerRendezvousLease& lease,
                                    std::string_view localNodeID) {
  return std::string(leaseRole(lease, localNodeID));
}

std::unordered_map<std::string, mesh::PeerConnectionState> meshRendezvousConnectionsByPeer(
    const PeerReportMeshView* mesh) {
  std::unordered_map<std::string, mesh::PeerConnectionState> out;
  if (!mesh || !mesh->PeerConnections) return out;
  for (mesh::PeerConnectionState& s : mesh->PeerConnections->Snapshot().Entries) {
    if (TrimSpace(s.NodeID).empty()) continue;
    // The id is copied because the whole state, its own NodeID included, is moved into the map
    // next. If an id occurs twice, the later state stays.
    std::string id = s.NodeID;
    out[std::move(id)] = std::move(s);
  }
  return out;
}

namespace {

// The judgement of one lease at one time.
struct LeaseVerdict {
  // `expired` and `usable` exclude each other and both need `valid`; `renewal` and `stale` are set
  // only on a usable lease.
  bool valid = false, expired = false, usable = false, renewal = false, stale = false;
  Time renewalAfter;  // meshRendezvousLeaseRenewalAfter's
  // judgeLease points this into the snapshot it was given or at a static empty state, so it is not
  // null afterwards. The verdict must not outlive that snapshot.
  const mesh::PeerConnectionState* connection = nullptr;
};

// The states of a tracker snapshot (sorted by node id) as the lease rules
// see them: by peer, blank ids left out.
using connectionsByPeer = std::vector<mesh::PeerConnectionState>;

const mesh::PeerConnectionState* findConnection(const connectionsByPeer& conns,
                                                std::string_view peer) {
  // The binary search needs the entries sorted by node id; in an unsorted list it could miss a
  // peer that is there.
  auto it = std::lower_bound(
      conns.begin(), conns.end(), peer,
      [](const mesh::PeerConnectionState& s, std::string_view id) { return s.NodeID < id; });
  // lower_bound gives the first id not below the wanted one, which may be another peer, so
  // equality is checked too.
  if (it == conns.end() || it->NodeID != peer || TrimSpace(it->NodeID).empty()) return nullptr;
  return &*it;
}

LeaseVerdict judgeLease(const mesh::PeerRendezvousLease& l, const Time& at,
                        const connectionsByPeer& conns) {
  static const mesh::PeerConnectionState empty{};
  LeaseVerdict v;
  v.valid = meshRendezvousLeaseBaseValid(l);
  // A lease that ends exactly at `at` already counts as expired.
  v.expired = v.valid && !l.ExpiresAt.after(at);
  v.usable = v.valid && !v.expired;
  // Worked out for unusable leases as well, because the report shows the time for each lease it
  // lists.
  v.renewalAfter = meshRendezvousLeaseRenewalAfter(l);
  v.renewal = renewalNeeded(l, at, v.usable, v.renewalAfter);
  const mesh::PeerConnectionState* found = findConnection(conns, l.PeerNodeID);
  // The empty state lets callers read the connection's state without a null check when the tracker
  // does not know the peer.
  v.connection = found ? found : &empty;
  v.stale = v.usable && meshRendezvousLeaseStaleRelay(l, *v.connection);
  return v;
}

}  // namespace

namespace {

// The posture of the leases' verdicts, in lease order.
meshRendezvousLeasePosture postureOf(const std::vector<LeaseVerdict>& verdicts,
                                     const state::Identity& identity) {
  meshRendezvousLeasePosture p;
  for (const LeaseVerdict& v : verdicts) {
    // Each lease goes into one class, the first that fits. A lease that is both due for renewal
    // and stale counts only as due for renewal.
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
      if (p.Reason.empty()) {
        // The reason comes from the first lease in the list that needs a refresh. Staleness is
        // asked before renewal here, so a lease with both gives "stale_relay" although it was
        // counted under renewal.
        p.Reason = !v.valid    ? "invalid_lease"
                   : v.expired ? "expired_lease"
                   : v.stale   ? "stale_relay"
                               : "renewal_needed";
      }
    }
  }
  // Without a node id no refresh is asked for, but the count still shows how many leases would
  // need one.
  p.RefreshNeeded = p.RefreshNeededCount > 0 && !TrimSpace(identity.NodeID).empty();
  if (p.Reason.empty()) p.Reason = "none";
  return p;
}

}  // namespace

meshRendezvousLeasePosture meshRendezvousLeasePostureForState(const PeerReportMeshView* mesh,
                                                              const state::Identity& identity,
                                                              const Time& observedAt) {
  if (!mesh) return {};
  // The verdicts below point into this snapshot, so it has to live until the posture is made.
  const std::optional<mesh::PeerConnectionSnapshot> conns = trackerSnapshot(*mesh);
  static const connectionsByPeer none;
  const Time at = observedAt.utc();
  std::vector<LeaseVerdict> verdicts;
  for (const mesh::PeerRendezvousLease& l : leasesOf(*mesh)) {
    verdicts.push_back(judgeLease(l, at, conns ? conns->Entries : none));
  }
  return postureOf(verdicts, identity);
}

namespace {

json::Any leaseReport(const PeerReportMeshView& mesh,
                      const std::optional<mesh::PeerConnectionSnapshot>& snap,
                      const state::Identity& identity, const Time& observedAt) {
  thread_local std::size_t hint = 0;
  const Time at = observedAt.utc();
  const std::vector<mesh::PeerRendezvousLease>& leases = leasesOf(mesh);
  static const connectionsByPeer none;
  const connectionsByPeer& conns = snap ? snap->Entries : none;
  // Each lease is judged once, for the posture, the counts and the details.
  std::vector<LeaseVerdict> verdicts;
  verdicts.reserve(leases.size());
  for (const mesh::PeerRendezvousLease& l : leases) verdicts.push_back(judgeLease(l, at, conns));
  const meshRendezvousLeasePosture posture = postureOf(verdicts, identity);

  // What each listed lease shows, judged once for the counts and the details.
  struct listed {
    LeaseVerdict v;
    // A view is enough, as leaseRole returns only string literals.
    std::string_view role;
    bool relay;  // role is "relay"
    bool soon, relayReady, withdrawal, reselection;
  };
  std::vector<listed> details;
  details.reserve(std::min(leases.size(), meshRendezvousLeaseReportLimit));
  // These totals cover all leases, including those beyond the limit on listed details.
  std::int64_t usable = 0, cpOnly = 0, invalid = 0, expired = 0, expiringSoon = 0, renewal = 0,
               asRelay = 0, asPeer = 0, observer = 0, relayReady = 0, stale = 0, withdrawal = 0,
               reselection = 0;
  for (std::size_t i = 0; i < leases.size(); ++i) {
    const mesh::PeerRendezvousLease& l = leases[i];
    const LeaseVerdict& v = verdicts[i];
    const std::string_view role = leaseRole(l, identity.NodeID);
    const bool relay = role == "relay";
    // Looks at the window alone, while `renewal` also counts the two-thirds point. A lease can
    // thus be due for renewal without expiring soon, but not the other way round.
    const bool soon = v.usable && l.ExpiresAt.sub(at) <= meshRendezvousLeaseRenewalWindow;
    const bool isRelayReady = v.usable && v.connection->State == mesh::PeerStateRelayReady;
    // What a stale relay calls for depends on the role: the relay itself has to withdraw, any
    // other role has to choose a new one.
    const bool needsWithdrawal = v.stale && relay;
    const bool needsReselection = v.stale && !relay;
    // Counted before the usable test, so invalid and expired leases are included.
    if (l.ControlPlaneOnly) ++cpOnly;
    if (!v.valid) ++invalid;
    if (v.expired) ++expired;
    if (v.usable) {
      ++usable;
      if (soon) ++expiringSoon;
      if (v.renewal) ++renewal;
      if (relay) {
        ++asRelay;
      } else if (role == "peer") {
        ++asPeer;
      } else {
        // Also takes the role "self", so the relay, peer and observer counts add up to the usable
        // count.
        ++observer;
      }
      if (isRelayReady) ++relayReady;
      // Counts each usable stale lease, also one due for renewal, so it can be higher than the
      // posture's StaleRelayCount.
      if (v.stale) ++stale;
      if (needsWithdrawal) ++withdrawal;
      if (needsReselection) ++reselection;
    }
    if (i < meshRendezvousLeaseReportLimit) {
      details.push_back({v, role, relay, soon, isRelayReady, needsWithdrawal, needsReselection});
    }
  }

  auto writeDetail = [&](json::Writer& w, const mesh::PeerRendezvousLease& l, const listed& d) {
    const LeaseVerdict& v = d.v;
    // The first match wins: a lease due for renewal shows that status even when the local node is
    // its relay, and "admitted" still tells the role's side of it.
    const std::string_view status = !v.valid            ? "invalid"
                                    : v.expired         ? "expired"
                                    : v.renewal         ? "renewal_needed"
                                    : d.relay           ? "admitted"
                                                        : "active";
    json::ObjectWriter(w)
        .field("admitted", v.usable && d.relay)
        .field("allowed_channels", l.AllowedChannels)
        .field("connection_state", v.connection->State)
        .field("connectivity_mode", orDefault(l.ConnectivityMode, "relay_required"))
        .field("expires_at", timeText(l.ExpiresAt, true))
        .field("expiring_soon", d.soon)
        .field("issued_at", timeText(l.IssuedAt, true))
        .field("lease_id", l.LeaseID)
        .field("peer_node_id", l.PeerNodeID)
        .field("priority", l.Priority)
        .field("reason", l.Reason)
        .field("relay_endpoint", trimmedEndpoint(l.RelayEndpoint))
        .field("relay_node_id", l.RelayNodeID)
        .field("relay_ready", d.relayReady)
        .field("renewal_after", timeText(v.renewalAfter, true))
        .field("renewal_needed", v.renewal)
        .field("reselection_needed", d.reselection)
        .field("role", d.role)
        .field("route_ids", l.RouteIDs)
        .field("stale_relay", v.stale)
        .field("status", status)
        .field("transport", orDefault(l.Transport, "relay_quic"))
        .field("ttl_remaining_ms", ttlRemainingMs(l, at))
        .field("usable", v.usable)
        .field("withdrawal_needed", d.withdrawal);
  };

  return writeReport(hint, [&](json::Writer& w) {
    json::ObjectWriter o(w);
    o.field("active_count", usable)
        .field("admitted_as_peer_count", asPeer)
        .field("admitted_as_relay_count", asRelay)
        .field("cluster_id", identity.ClusterID)
        .field("config_source", mesh.Source)
        .field("config_version", mesh.ConfigVersion)
        .field("control_plane_only", true)
        .field("control_plane_only_count", cpOnly)
        .field("entry_observer_count", observer)
        .field("expired_count", expired)
        .field("expiring_soon_count", expiringSoon)
        .field("invalid_count", invalid);
    // Until a refresh is recorded, all of these keys are missing from the report and not merely
    // empty.
    if (mesh.LastLeaseRefresh) {
      const PeerReportLeaseRefresh& r = *mesh.LastLeaseRefresh;
      o.field("last_refresh_attempted_at", timeText(r.AttemptedAt, true))
          .field("last_refresh_completed_at", timeText(r.CompletedAt, true))
          .field("last_refresh_config_version", r.ConfigVersion)
          .field("last_refresh_error", r.Error)
          .field("last_refresh_previous_lease_count", r.PreviousLeaseCount)
          .field("last_refresh_reason", r.Reason)
          .field("last_refresh_refreshed_lease_count", r.RefreshedLeaseCount)
          .field("last_refresh_status", r.Status);
    }
    o.field("lease_count", static_cast<std::int64_t>(leases.size()));
    w.key("leases");
    w.begin_array();
    // The details are the first leases in list order, so index i means the same lease in both
    // lists. "lease_count" still gives the full number, and "truncated" tells when the two differ.
    for (std::size_t i = 0; i < details.size(); ++i) writeDetail(w, leases[i], details[i]);
    w.end_array();
    o.field("node_id", identity.NodeID).field("observed_at", timeText(at));
    // Here the tracker's keys belong between "observed_at" and "peer_directory_version".
    if (snap) writeTrackerCounts(w, *snap, true);
    o.field("peer_directory_version", mesh.PeerDirectoryVersion)
        .field("persistent_connection_transport", true)
        .field("policy_version", mesh.PolicyVersion)
        .field("production_payload_forwarding", false)
        .field("refresh_attempt_count", mesh.LeaseRefreshAttempts)
        .field("refresh_backoff_ms", std::int64_t{30000})
        .field("refresh_contract", "node_scoped_synthetic_config_get")
        .field("refresh_failure_count", mesh.LeaseRefreshFailures)
        .field("refresh_needed", posture.RefreshNeeded)
        .field("refresh_needed_count", posture.RefreshNeededCount)
        .field("refresh_reason", posture.Reason)
        .field("refresh_success_count", mesh.LeaseRefreshSuccesses)
        .field("refresh_supported", mesh.Source == "control_plane")
        .field("relay_control_ready_count", relayReady)
        .field("relay_payload_forwarding", false)
        .field("renewal_needed_count", renewal)
        .field("renewal_window_ms", std::int64_t{60000})
        .field("reselection_needed_count", reselection)
        .field("schema_version", "c17z18.mesh_rendezvous_lease_report.v1")
        .field("service_workload_traffic", false)
        .field("stale_relay_count", stale)
        .field("truncated", leases.size() > meshRendezvousLeaseReportLimit)
        .field("usable_count", usable)
        .field("withdrawal_needed_count", withdrawal);
  });
}

}  // namespace

json::Object meshRendezvousLeaseReport(const PeerReportMeshView& mesh,
                                       const state::Identity& identity, const Time& observedAt) {
  return objectOf(leaseReport(mesh, trackerSnapshot(mesh), identity, observedAt));
}

PeerReports meshPeerReports(const PeerReportMeshView& mesh, const state::Identity& identity,
                            const Time& observedAt) {
  // One tracker snapshot and one pair of plans serve all four reports,
  // written over the last heartbeat's.
  thread_local sharedInputs in;
  // The snapshot must come before the plans, which read it. Both steps overwrite or clear what the
  // last call left, so a mesh without a tracker or cache does not inherit old values.
  snapshotInto(in, mesh);
  planInto(in, mesh, observedAt);
  const std::string observed = rfc3339(observedAt);
  // The writers only read `in`, and each report owns its text, so the next call on this thread may
  // reuse the storage while these reports are still held.
  return {.Recovery = recoveryReport(in, observed),
          .ConnectionIntent = intentReport(in.intents, observed),
          .ConnectionManager = managerReport(&mesh, in.conns, observed),
          .RendezvousLease = leaseReport(mesh, in.conns, identity, observedAt)};
}

}  // namespace qim::node_agent

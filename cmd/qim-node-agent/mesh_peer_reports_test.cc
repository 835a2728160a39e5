/*
 * Checks the mesh lease and peer reports by building small in-memory states and comparing the
 * produced JSON as raw text. The lease tests go from the renewal instant to one lease's status,
 * then to posture counts, stale-relay rules and the full report. The peer tests build a cache, ask
 * for plans and reports, and then add a tracker and a manager to see which fields change. Time is
 * passed in as an argument, so results do not depend on the clock. Views hold pointers to local
 * vectors, which must outlive them.
 */
#include "cmd/qim-node-agent/mesh_peer_reports.h"

#include <gtest/gtest.h>

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;
using mesh::PeerRendezvousLease;

// Puts every instant on one fixed day, so a test differs only in hours, minutes and seconds and
// durations can be read off directly.
Time at(int h, int m, int s) { return Time::from_civil(2026, 12, 15, h, m, s); }

// Builds a valid lease from peer-1 through relay-1. The endpoint ends in a slash on purpose: the
// timeline test expects the report to show it without one.
PeerRendezvousLease lease(std::string id, Time issued, Time expires) {
  return {.LeaseID = std::move(id),
          .PeerNodeID = "peer-1",
          .RelayNodeID = "relay-1",
          .RelayEndpoint = "quic://198.51.100.9:7443/",
          .ControlPlaneOnly = true,
          .IssuedAt = issued,
          .ExpiresAt = expires};
}

// The local node is neither peer-1 nor relay-1, so it holds no relay or peer role in the leases
// built above unless a test changes NodeID.
state::Identity self() {
  state::Identity id;
  id.NodeID = "node-a";
  id.ClusterID = "c1";
  return id;
}

// Returns the raw JSON of a field, so strings keep their quotes and null, "" and a missing key
// stay distinguishable. The marker <absent> has no quotes and cannot be mistaken for a JSON
// string.
std::string text(const json::Object& o, const std::string& key) {
  auto it = o.find(key);
  return it == o.end() ? "<absent>" : std::string(it->second.json());
}

// Decodes entry i of the report's "leases" array. An index past the end leaves the object empty,
// so every text() lookup on it then gives <absent>.
json::Object detail(const json::Object& report, std::size_t i) {
  auto doc = json::Document::parse(std::string(report.at("leases").json()));
  EXPECT_TRUE(doc);
  json::Object d;
  std::size_t n = 0;
  for (const json::Value& v : doc->root().items()) {
    if (n++ == i) {
      EXPECT_TRUE(json::decode(v, d, {}));
    }
  }
  return d;
}

TEST(MeshRendezvousLease, RenewalTimeline) {
  // The lease lasts 30 minutes and renewal falls at two thirds of that: 10:00 plus 20 minutes is
  // 10:20.
  const PeerRendezvousLease l = lease("l1", at(10, 0, 0), at(10, 30, 0));
  EXPECT_EQ(meshRendezvousLeaseRenewalAfter(l), at(10, 20, 0));
  struct Case {
    Time when;
    const char* status;
    bool usable, soon;
    const char* ttl;
  };
  // The rows sit on the boundaries, which are inclusive: renewal is due exactly at 10:20, "soon"
  // holds with exactly 60 s left, and the lease is expired exactly at 10:30. One second before
  // renewal, 10 min 1 s remain, hence 601000 ms. An expired lease is no longer "expiring soon".
  const Case cases[] = {{at(10, 19, 59), "\"active\"", true, false, "601000"},
                        {at(10, 20, 0), "\"renewal_needed\"", true, false, "600000"},
                        {at(10, 29, 0), "\"renewal_needed\"", true, true, "60000"},
                        {at(10, 30, 0), "\"expired\"", false, false, "0"}};
  std::vector<PeerRendezvousLease> leases = {l};
  PeerReportMeshView view{.RendezvousLeases = &leases};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when.format_rfc3339());
    json::Object d = detail(meshRendezvousLeaseReport(view, self(), c.when), 0);
    EXPECT_EQ(text(d, "status"), c.status);
    EXPECT_EQ(text(d, "usable"), c.usable ? "true" : "false");
    EXPECT_EQ(text(d, "expiring_soon"), c.soon ? "true" : "false");
    EXPECT_EQ(text(d, "ttl_remaining_ms"), c.ttl);
    // The renewal time depends on the lease alone, so it stays the same in every row, even after
    // expiry.
    EXPECT_EQ(text(d, "renewal_after"), "\"2026-12-15T10:20:00Z\"");
    EXPECT_EQ(text(d, "relay_endpoint"), "\"quic://198.51.100.9:7443\"");
    EXPECT_EQ(text(d, "transport"), "\"relay_quic\"");
    EXPECT_EQ(text(d, "route_ids"), "[]");
  }
  // Without an issue time: the expiry minus the 60 s window.
  EXPECT_EQ(meshRendezvousLeaseRenewalAfter(lease("l2", Time(), at(12, 0, 0))), at(11, 59, 0));
}

// A lifetime of centuries: twice its nanoseconds do not fit 64 bits.
TEST(MeshRendezvousLease, RenewalOfAVeryLongLease) {
  const Time issued = Time::from_civil(2000, 1, 1, 0, 0, 0);
  const Time expires = Time::from_civil(2300, 1, 1, 0, 0, 0);
  const Time renewal = meshRendezvousLeaseRenewalAfter(lease("l", issued, expires));
  // The expected value is computed in whole seconds, where 300 years times two fits easily. Two
  // thirds of 109573 days is 73048 days and 16 hours, 8 hours short of the year 2200, so the year
  // below is 2199.
  EXPECT_EQ(renewal, Time::from_unix(issued.unix_seconds() +
                                     (expires.unix_seconds() - issued.unix_seconds()) * 2 / 3));
  EXPECT_EQ(renewal.year(), 2199);
  EXPECT_TRUE(renewal.after(issued));
  EXPECT_TRUE(renewal.before(expires));
}

TEST(MeshRendezvousLease, PostureReasonsAndCounts) {
  const Time now = at(10, 25, 0);
  // At 10:25 this lease is past its 10:20 renewal point but still valid, while the next one ended
  // at 10:00. Each adds one to the refresh count, giving 2, and the reason reported is the
  // renewal.
  PeerRendezvousLease due = lease("due", at(10, 0, 0), at(10, 30, 0));
  PeerRendezvousLease gone = lease("gone", at(9, 0, 0), at(10, 0, 0));
  std::vector<PeerRendezvousLease> leases = {due, gone};
  PeerReportMeshView view{.RendezvousLeases = &leases};
  meshRendezvousLeasePosture p = meshRendezvousLeasePostureForState(&view, self(), now);
  EXPECT_EQ(p, (meshRendezvousLeasePosture{.RefreshNeeded = true,
                                           .Reason = "renewal_needed",
                                           .RefreshNeededCount = 2,
                                           .RenewalNeededCount = 1,
                                           .ExpiredCount = 1}));
  // Its renewal point is 10:40, so at 10:25 the times alone would make it active. Clearing
  // ControlPlaneOnly is what makes it invalid and keeps it out of the active count.
  PeerRendezvousLease notCP = lease("x", at(10, 0, 0), at(11, 0, 0));
  notCP.ControlPlaneOnly = false;
  leases = {notCP};
  p = meshRendezvousLeasePostureForState(&view, self(), now);
  EXPECT_EQ(p.Reason, "invalid_lease");
  EXPECT_EQ(p.InvalidCount, 1);
  json::Object r = meshRendezvousLeaseReport(view, self(), now);
  EXPECT_EQ(text(r, "control_plane_only_count"), "0");
  EXPECT_EQ(text(r, "active_count"), "0");
  // An empty local node id never asks for a refresh.
  EXPECT_FALSE(meshRendezvousLeasePostureForState(&view, state::Identity{}, now).RefreshNeeded);
  // The view points at this vector, so emptying it changes what the next call sees without
  // rebuilding the view.
  leases = {};
  EXPECT_EQ(meshRendezvousLeasePostureForState(&view, self(), now).Reason, "none");
  EXPECT_EQ(meshRendezvousLeasePostureForState(nullptr, self(), now), meshRendezvousLeasePosture{});
}

TEST(MeshRendezvousLease, StaleRelayRules) {
  const PeerRendezvousLease l = lease("l1", at(10, 0, 0), at(11, 0, 0));
  struct Case {
    const char* name;
    mesh::PeerConnectionState s;
    bool stale;
  };
  // Degraded needs at least one failure and no conflicting lease or relay id; blank ids do not
  // conflict. Backoff is enough by itself, whereas waiting_rendezvous is stale here only with the
  // matching lease id and a failure reason. A blank node id never matches the lease's peer.
  const Case cases[] = {
      {"degraded, no failure",
       {.NodeID = "peer-1", .State = "degraded", .RendezvousLeaseID = "l1"},
       false},
      {"degraded, one failure",
       {.NodeID = "peer-1",
        .State = "degraded",
        .RendezvousLeaseID = "l1",
        .ConsecutiveFailures = 1},
       true},
      {"degraded, names nothing",
       {.NodeID = "peer-1", .State = "degraded", .ConsecutiveFailures = 1},
       true},
      {"degraded, other lease",
       {.NodeID = "peer-1",
        .State = "degraded",
        .RendezvousLeaseID = "l2",
        .ConsecutiveFailures = 1},
       false},
      {"degraded, other relay",
       {.NodeID = "peer-1",
        .State = "degraded",
        .RelayNodeID = "relay-9",
        .ConsecutiveFailures = 1},
       false},
      {"backoff", {.NodeID = "peer-1", .State = "backoff"}, true},
      {"waiting without lease id",
       {.NodeID = "peer-1", .State = "waiting_rendezvous", .LastFailureReason = "x"},
       false},
      {"waiting with lease id and reason",
       {.NodeID = "peer-1",
        .State = "waiting_rendezvous",
        .RendezvousLeaseID = "l1",
        .LastFailureReason = "x"},
       true},
      {"ready", {.NodeID = "peer-1", .State = "ready"}, false},
      {"blank node id", {.NodeID = " ", .State = "backoff"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(meshRendezvousLeaseStaleRelay(l, c.s), c.stale) << c.name;
  }
}

TEST(MeshRendezvousLease, RolesAndStaleActions) {
  PeerRendezvousLease l = lease("l1", at(10, 0, 0), at(11, 0, 0));
  EXPECT_EQ(meshRendezvousLeaseRole(l, " relay-1 "), "relay");
  EXPECT_EQ(meshRendezvousLeaseRole(l, "peer-1"), "peer");
  EXPECT_EQ(meshRendezvousLeaseRole(l, "other"), "entry_or_observer");
  EXPECT_EQ(meshRendezvousLeaseRole(l, ""), "entry_or_observer");
  // With the same node as peer and relay, the role is "self" rather than either single role.
  l.PeerNodeID = "relay-1";
  EXPECT_EQ(meshRendezvousLeaseRole(l, "relay-1"), "self");

  auto tracker = std::make_shared<mesh::PeerConnectionTracker>();
  // One failure makes peer-1 degraded, which marks the lease's relay as stale for both reports
  // below.
  tracker->RecordFailure("peer-1", "x", at(10, 1, 0));
  std::vector<PeerRendezvousLease> leases = {lease("l1", at(10, 0, 0), at(11, 0, 0))};
  PeerReportMeshView view{.PeerConnections = tracker, .RendezvousLeases = &leases};
  state::Identity relay = self();
  relay.NodeID = "relay-1";
  // The same stale lease asks for different actions by role: the relay itself must withdraw, while
  // node-a, which only uses the relay, must reselect.
  json::Object r = meshRendezvousLeaseReport(view, relay, at(10, 2, 0));
  EXPECT_EQ(text(r, "withdrawal_needed_count"), "1");
  EXPECT_EQ(text(r, "reselection_needed_count"), "0");
  EXPECT_EQ(text(r, "admitted_as_relay_count"), "1");
  EXPECT_EQ(text(r, "peer_connection_degraded"), "1");
  EXPECT_EQ(text(detail(r, 0), "status"), "\"admitted\"");
  r = meshRendezvousLeaseReport(view, self(), at(10, 2, 0));
  EXPECT_EQ(text(r, "reselection_needed_count"), "1");
  EXPECT_EQ(text(r, "refresh_reason"), "\"stale_relay\"");
}

TEST(MeshRendezvousLease, ReportCapsDetailsAndShowsRefreshRecord) {
  std::vector<PeerRendezvousLease> leases;
  for (int i = 0; i < 25; ++i) {
    leases.push_back(lease("l" + std::to_string(i), at(10, 0, 0), at(11, 0, 0)));
  }
  leases.push_back({.LeaseID = "no-expiry",
                    .PeerNodeID = "p",
                    .RelayNodeID = "r",
                    .RelayEndpoint = "e:1",
                    .ControlPlaneOnly = true});
  // Moves the lease without expiry to the front. Only 20 details are written, so as the 26th entry
  // it would be counted but not shown; l0 takes the last place instead.
  std::swap(leases[0], leases.back());
  PeerReportMeshView view{.RendezvousLeases = &leases, .Source = "control_plane"};
  json::Object r = meshRendezvousLeaseReport(view, self(), at(10, 5, 0));
  EXPECT_EQ(text(r, "lease_count"), "26");
  EXPECT_EQ(text(r, "usable_count"), "25");
  EXPECT_EQ(text(r, "invalid_count"), "1");
  EXPECT_EQ(text(r, "truncated"), "true");
  EXPECT_EQ(text(r, "refresh_supported"), "true");
  // The cap applies to the details alone: the counts above still cover all 26 leases.
  EXPECT_EQ(json::Document::parse(std::string(r.at("leases").json()))->root().size(), 20u);
  EXPECT_EQ(text(r, "last_refresh_status"), "<absent>");
  EXPECT_EQ(text(r, "peer_connection_total"), "<absent>");
  // The details are in normalised form (keys sorted, as any object value).
  auto normalised = json::Any::parse(r.at("leases").json());
  ASSERT_TRUE(normalised);
  EXPECT_EQ(normalised->json(), r.at("leases").json());
  json::Object invalid = detail(r, 0);
  EXPECT_EQ(text(invalid, "status"), "\"invalid\"");
  EXPECT_EQ(text(invalid, "expires_at"), "\"\"");
  EXPECT_EQ(text(invalid, "renewal_after"), "\"\"");
  // The zero expiry lies some two thousand years back, beyond the roughly 292 years that 64-bit
  // nanoseconds hold. The difference stops at the minimum, which is -9223372036854 ms.
  EXPECT_EQ(text(invalid, "ttl_remaining_ms"),
            std::to_string(std::numeric_limits<std::int64_t>::min() / 1'000'000));

  // No completion time is set, so the report below shows it as "" while the attempt time is
  // formatted.
  view.LastLeaseRefresh = PeerReportLeaseRefresh{
      .Status = "succeeded", .AttemptedAt = at(10, 4, 0), .RefreshedLeaseCount = 26};
  view.LeaseRefreshAttempts = 1;
  r = meshRendezvousLeaseReport(view, self(), at(10, 5, 0));
  EXPECT_EQ(text(r, "last_refresh_status"), "\"succeeded\"");
  EXPECT_EQ(text(r, "last_refresh_attempted_at"), "\"2026-12-15T10:04:00Z\"");
  EXPECT_EQ(text(r, "last_refresh_completed_at"), "\"\"");
  EXPECT_EQ(text(r, "refresh_attempt_count"), "1");
}

TEST(MeshPeerReports, PlansAndReports) {
  mesh::PeerCacheConfig cfg{.Local = {.ClusterID = "c1", .NodeID = "node-a"},
                            .PeerEndpoints = {{"b", "203.0.113.5:7443"}}};
  cfg.PeerEndpointCandidates = {{"b",
                                 {{.EndpointID = "b-1",
                                   .NodeID = "b",
                                   .Transport = "direct_quic",
                                   .Address = "quic://203.0.113.5:7443",
                                   .Reachability = "public",
                                   .ConnectivityMode = "direct"}}}};
  auto cache = mesh::NewPeerCache(cfg);
  mesh::PeerRecoveryPlan lastRecovery;
  mesh::PeerConnectionIntentPlan lastIntent;
  // The callback writes into the two locals above by reference, so they must outlive the view. A
  // single recovery report delivers both plans.
  PeerReportMeshView view{
      .PeerCache = cache,
      .StorePlans = [&](const mesh::PeerRecoveryPlan& r, const mesh::PeerConnectionIntentPlan& i) {
        lastRecovery = r;
        lastIntent = i;
      }};
  const Time now = at(10, 0, 0);
  json::Object rec = meshPeerRecoveryReport(view, now);
  EXPECT_EQ(text(rec, "mode"), "\"recovery\"");
  EXPECT_EQ(text(rec, "connection_intent_count"), "1");
  EXPECT_EQ(text(rec, "persistent_connection_transport"), "false");
  EXPECT_EQ(text(rec, "peer_connection_total"), "<absent>");  // no tracker
  EXPECT_EQ(lastRecovery.GeneratedAt, now);
  EXPECT_EQ(lastIntent.IntentCount, 1);
  json::Object intent = meshPeerConnectionIntentReport(view, now);
  EXPECT_EQ(text(intent, "direct_count"), "1");
  EXPECT_EQ(text(intent, "rendezvous_required_count"), text(rec, "rendezvous_required_count"));

  json::Object absent = meshPeerConnectionManagerReport(nullptr, now);
  EXPECT_EQ(text(absent, "enabled"), "false");
  EXPECT_EQ(text(absent, "mode"), "<absent>");

  // The tracker starts from the cache's current peers, here one. It must exist before the manager
  // is built, because the view and the manager share it.
  view.PeerConnections = mesh::NewPeerConnectionTracker(cache->Snapshot(), now);
  view.PeerConnectionManager =
      mesh::NewPeerConnectionManager({.PeerCache = cache, .Tracker = view.PeerConnections});
  json::Object m = meshPeerConnectionManagerReport(&view, now);
  EXPECT_EQ(text(m, "enabled"), "true");
  // The manager has not run yet, so its fields show unset values: an empty mode, null instead of
  // an empty list, and the zero time written out in full rather than as "".
  EXPECT_EQ(text(m, "mode"), "\"\"");
  EXPECT_EQ(text(m, "probe_results"), "null");
  EXPECT_EQ(text(m, "last_started_at"), "\"0001-01-01T00:00:00Z\"");
  EXPECT_EQ(text(m, "persistent_connection_transport"), "true");
  EXPECT_EQ(text(m, "peer_connection_ready"), "0");
  // The manager report leaves out the total even with a tracker, whereas the recovery report
  // includes it.
  EXPECT_EQ(text(m, "peer_connection_total"), "<absent>");
  EXPECT_EQ(text(meshPeerRecoveryReport(view, now), "peer_connection_total"), "1");

  EXPECT_EQ(peerRecoveryPlan(nullptr, now), mesh::PeerRecoveryPlan{});
}

TEST(MeshPeerReports, LinkStatusAndHelpers) {
  EXPECT_EQ(meshLinkStatusFromPeerProbe("reachable"), "reachable");
  EXPECT_EQ(meshLinkStatusFromPeerProbe("unreachable"), "unreachable");
  EXPECT_EQ(meshLinkStatusFromPeerProbe("deferred"), "degraded");
  EXPECT_EQ(meshLinkStatusFromPeerProbe("skipped"), "unknown");
  // Matching is case-sensitive, and unrecognised text falls back to "unknown".
  EXPECT_EQ(meshLinkStatusFromPeerProbe("Reachable"), "unknown");
  EXPECT_EQ(formatOptionalTime(Time()), "");
  // The one-hour offset must not show: the text is converted to UTC.
  EXPECT_EQ(formatOptionalTime(at(10, 0, 0).in_offset(3600)), "2026-12-15T10:00:00Z");
  EXPECT_EQ(defaultString("  ", "x"), "x");
  // Blankness is judged after trimming, but a value that is kept comes back with its spaces.
  EXPECT_EQ(defaultString(" a ", "x"), " a ");
}

}  // namespace
}  // namespace qim::node_agent

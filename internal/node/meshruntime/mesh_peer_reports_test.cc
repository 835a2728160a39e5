/*
 * Exercises the mesh peer reports: rendezvous lease timing, refresh posture, stale relay
 * detection, recovery and connection intent plans, and connection manager status. Tests put
 * leases, a peer cache, a tracker or a manager into a PeerReportMeshView, call a report function
 * with an explicit time, and read the result back as JSON text. The view refers to the lease
 * vector by pointer, so a test can change the vector and report again through the same view. Two
 * fixtures pin whole reports byte for byte, and check that the combined meshPeerReports path
 * writes the same text as the single report functions.
 */
#include "internal/node/meshruntime/mesh_peer_reports.h"

#include <gtest/gtest.h>

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;
using mesh::PeerRendezvousLease;

// A UTC instant on one fixed day. No nanoseconds or offset are passed, so intervals between two
// results are whole seconds and expected values can be worked out by hand.
Time at(int h, int m, int s) { return Time::from_civil(2026, 12, 15, h, m, s); }

// A control-plane-only lease from peer-1 to relay-1; only its id and times vary. The endpoint ends
// in a slash on purpose, because the reports are expected to drop it. Transport and connectivity
// mode stay empty, which the reports show as relay_quic and relay_required.
PeerRendezvousLease lease(std::string id, Time issued, Time expires) {
  return {.LeaseID = std::move(id),
          .PeerNodeID = "peer-1",
          .RelayNodeID = "relay-1",
          .RelayEndpoint = "quic://198.51.100.9:7443/",
          .ControlPlaneOnly = true,
          .IssuedAt = issued,
          .ExpiresAt = expires};
}

// A local node that is neither the peer nor the relay of the lease built above, so its role is
// entry_or_observer unless a test changes the node id.
state::Identity self() {
  state::Identity id;
  id.NodeID = "node-a";
  id.ClusterID = "c1";
  return id;
}

// Returns the raw JSON text of a member, so an expected string carries its own quotes while
// numbers and booleans do not. The marker for a missing key keeps an omitted field apart from one
// that is present but null or an empty string.
std::string text(const json::Object& o, const std::string& key) {
  auto it = o.find(key);
  return it == o.end() ? "<absent>" : std::string(it->second.json());
}

// Decodes element i of the report's leases array into an object of its own. An index past the end
// leaves the object empty, so later text lookups give the absent marker instead of matching by
// accident.
json::Object detail(const json::Object& report, std::size_t i) {
  // The array is reparsed from the text held in the report, so the checks see what a reader of the
  // JSON would see.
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

// Walks one 30 minute lease through its states. Renewal falls due after two thirds of the
// lifetime: 20 minutes after 10:00 is 10:20.
TEST(MeshRendezvousLease, RenewalTimeline) {
  const PeerRendezvousLease l = lease("l1", at(10, 0, 0), at(10, 30, 0));
  EXPECT_EQ(meshRendezvousLeaseRenewalAfter(l), at(10, 20, 0));
  struct Case {
    Time when;
    const char* status;
    bool usable, soon;
    const char* ttl;
  };
  // Each row sits on or just before a boundary. At 10:19:59 the lease is active with 601 s left;
  // at exactly 10:20:00 it already needs renewal, so that bound is inclusive. At 10:29:00 the
  // remaining 60000 ms equal the expiry window and count as expiring soon. At 10:30:00 the lease
  // is expired, no longer usable, and no longer reported as expiring soon.
  const Case cases[] = {{at(10, 19, 59), "\"active\"", true, false, "601000"},
                        {at(10, 20, 0), "\"renewal_needed\"", true, false, "600000"},
                        {at(10, 29, 0), "\"renewal_needed\"", true, true, "60000"},
                        {at(10, 30, 0), "\"expired\"", false, false, "0"}};
  std::vector<PeerRendezvousLease> leases = {l};
  PeerReportMeshView view{.RendezvousLeases = &leases};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when.format_rfc3339());
    // Only the observation time changes between rows. The lease and the view stay the same, so
    // each difference in the detail comes from the clock.
    json::Object d = detail(meshRendezvousLeaseReport(view, self(), c.when), 0);
    EXPECT_EQ(text(d, "status"), c.status);
    EXPECT_EQ(text(d, "usable"), c.usable ? "true" : "false");
    EXPECT_EQ(text(d, "expiring_soon"), c.soon ? "true" : "false");
    EXPECT_EQ(text(d, "ttl_remaining_ms"), c.ttl);
    // The renewal time depends on the lease alone, so it must be the same in every row, even after
    // the lease has expired.
    EXPECT_EQ(text(d, "renewal_after"), "\"2026-12-15T10:20:00Z\"");
    // The trailing slash of the stored endpoint is gone here.
    EXPECT_EQ(text(d, "relay_endpoint"), "\"quic://198.51.100.9:7443\"");
    EXPECT_EQ(text(d, "transport"), "\"relay_quic\"");
    // A lease without routes must give an empty array, not null or a missing key.
    EXPECT_EQ(text(d, "route_ids"), "[]");
  }
  // Without an issue time: the expiry minus the 60 s window.
  EXPECT_EQ(meshRendezvousLeaseRenewalAfter(lease("l2", Time(), at(12, 0, 0))), at(11, 59, 0));
}

// A lifetime of centuries: twice its nanoseconds do not fit 64 bits.
TEST(MeshRendezvousLease, RenewalOfAVeryLongLease) {
  // The 300 years between these dates are about 9.47e18 ns, already above the signed 64-bit limit
  // of about 9.22e18, so a plain nanosecond difference cannot hold even the lifetime itself.
  const Time issued = Time::from_civil(2000, 1, 1, 0, 0, 0);
  const Time expires = Time::from_civil(2300, 1, 1, 0, 0, 0);
  const Time renewal = meshRendezvousLeaseRenewalAfter(lease("l", issued, expires));
  // The expected value is computed in whole seconds, where doubling the lifetime fits easily. Both
  // ends fall on whole seconds and the lifetime divides by three, so the result is exact.
  EXPECT_EQ(renewal, Time::from_unix(issued.unix_seconds() +
                                     (expires.unix_seconds() - issued.unix_seconds()) * 2 / 3));
  // The span is 109573 days. Two thirds of it is 73048 days and 16 hours, which ends eight hours
  // before the year 2200 begins.
  EXPECT_EQ(renewal.year(), 2199);
  // These two bounds also catch a wrapped result, which could land before the issue time or after
  // the expiry.
  EXPECT_TRUE(renewal.after(issued));
  EXPECT_TRUE(renewal.before(expires));
}

// Checks how single leases add up to one refresh decision: the counts, the one reason given for
// them, and the inputs that ask for nothing.
TEST(MeshRendezvousLease, PostureReasonsAndCounts) {
  const Time now = at(10, 25, 0);
  // Issued at 10:00 for 30 minutes, so renewal fell due at 10:20, five minutes before now. The
  // lease is still usable.
  PeerRendezvousLease due = lease("due", at(10, 0, 0), at(10, 30, 0));
  PeerRendezvousLease gone = lease("gone", at(9, 0, 0), at(10, 0, 0));
  std::vector<PeerRendezvousLease> leases = {due, gone};
  PeerReportMeshView view{.RendezvousLeases = &leases};
  meshRendezvousLeasePosture p = meshRendezvousLeasePostureForState(&view, self(), now);
  // Both leases count towards the refresh, one as due and one as expired, which gives 2 = 1 + 1. A
  // single reason is reported, and here it is renewal_needed even though an expired lease is
  // present.
  EXPECT_EQ(p, (meshRendezvousLeasePosture{.RefreshNeeded = true,
                                           .Reason = "renewal_needed",
                                           .RefreshNeededCount = 2,
                                           .RenewalNeededCount = 1,
                                           .ExpiredCount = 1}));
  // The times are good for another 35 minutes, so the missing control-plane-only flag is the only
  // thing that can make this lease invalid.
  PeerRendezvousLease notCP = lease("x", at(10, 0, 0), at(11, 0, 0));
  notCP.ControlPlaneOnly = false;
  // The view points at this vector, so assigning new contents is enough for the next call to see
  // them.
  leases = {notCP};
  p = meshRendezvousLeasePostureForState(&view, self(), now);
  EXPECT_EQ(p.Reason, "invalid_lease");
  EXPECT_EQ(p.InvalidCount, 1);
  json::Object r = meshRendezvousLeaseReport(view, self(), now);
  EXPECT_EQ(text(r, "control_plane_only_count"), "0");
  // An invalid lease is left out of the active count even though its time range covers now.
  EXPECT_EQ(text(r, "active_count"), "0");
  // An empty local node id never asks for a refresh.
  EXPECT_FALSE(meshRendezvousLeasePostureForState(&view, state::Identity{}, now).RefreshNeeded);
  leases = {};
  // An existing but empty lease list gives the reason none; the next check covers a view that does
  // not exist at all.
  EXPECT_EQ(meshRendezvousLeasePostureForState(&view, self(), now).Reason, "none");
  EXPECT_EQ(meshRendezvousLeasePostureForState(nullptr, self(), now), meshRendezvousLeasePosture{});
}

// Decides from the connection state of the lease's peer whether the relay has gone stale. No
// report or tracker is involved, so each rule can be seen alone.
TEST(MeshRendezvousLease, StaleRelayRules) {
  const PeerRendezvousLease l = lease("l1", at(10, 0, 0), at(11, 0, 0));
  struct Case {
    const char* name;
    mesh::PeerConnectionState s;
    bool stale;
  };
  // A degraded state needs at least one failure, and a lease or relay it names must match the
  // lease under test; naming neither is also accepted. Backoff is enough by itself. Waiting for a
  // rendezvous counts when the state names this lease and carries a failure reason, while a reason
  // without a lease id does not. Ready is not stale, and a node id of only spaces matches nothing,
  // even in backoff.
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
    // The row name is added to a failure message, since the expected value alone would not tell
    // which rule broke.
    EXPECT_EQ(meshRendezvousLeaseStaleRelay(l, c.s), c.stale) << c.name;
  }
}

// Covers the local node's role in a lease, and how that role selects the action when the relay is
// stale: the relay withdraws, another node reselects.
TEST(MeshRendezvousLease, RolesAndStaleActions) {
  PeerRendezvousLease l = lease("l1", at(10, 0, 0), at(11, 0, 0));
  // Spaces around the local node id are ignored when it is compared.
  EXPECT_EQ(meshRendezvousLeaseRole(l, " relay-1 "), "relay");
  EXPECT_EQ(meshRendezvousLeaseRole(l, "peer-1"), "peer");
  EXPECT_EQ(meshRendezvousLeaseRole(l, "other"), "entry_or_observer");
  EXPECT_EQ(meshRendezvousLeaseRole(l, ""), "entry_or_observer");
  // With the same node as peer and relay, both comparisons match. The answer is then self, not
  // whichever role happens to be tested first.
  l.PeerNodeID = "relay-1";
  EXPECT_EQ(meshRendezvousLeaseRole(l, "relay-1"), "self");

  auto tracker = std::make_shared<mesh::PeerConnectionTracker>();
  // One recorded failure puts peer-1 into the degraded state with a failure count of one, which is
  // just enough to make the relay of lease l1 stale.
  tracker->RecordFailure("peer-1", "x", at(10, 1, 0));
  std::vector<PeerRendezvousLease> leases = {lease("l1", at(10, 0, 0), at(11, 0, 0))};
  PeerReportMeshView view{.PeerConnections = tracker, .RendezvousLeases = &leases};
  state::Identity relay = self();
  // Reporting as the relay turns the stale lease into a withdrawal. The lease runs until 11:00 and
  // is not due before 10:40, so its status is still admitted at 10:02.
  relay.NodeID = "relay-1";
  json::Object r = meshRendezvousLeaseReport(view, relay, at(10, 2, 0));
  EXPECT_EQ(text(r, "withdrawal_needed_count"), "1");
  EXPECT_EQ(text(r, "reselection_needed_count"), "0");
  EXPECT_EQ(text(r, "admitted_as_relay_count"), "1");
  EXPECT_EQ(text(r, "peer_connection_degraded"), "1");
  EXPECT_EQ(text(detail(r, 0), "status"), "\"admitted\"");
  // Same view and time, but seen from a node that is neither peer nor relay: the stale relay now
  // calls for a reselection and becomes the reason for a refresh.
  r = meshRendezvousLeaseReport(view, self(), at(10, 2, 0));
  EXPECT_EQ(text(r, "reselection_needed_count"), "1");
  EXPECT_EQ(text(r, "refresh_reason"), "\"stale_relay\"");
}

// Uses more leases than the report lists in detail, then adds a refresh record to the same view to
// see which fields appear with it.
TEST(MeshRendezvousLease, ReportCapsDetailsAndShowsRefreshRecord) {
  std::vector<PeerRendezvousLease> leases;
  for (int i = 0; i < 25; ++i) {
    // Each of these is due for renewal at 10:40, so at 10:05 all 25 are usable and none needs a
    // refresh because of its time.
    leases.push_back(lease("l" + std::to_string(i), at(10, 0, 0), at(11, 0, 0)));
  }
  leases.push_back({.LeaseID = "no-expiry",
                    .PeerNodeID = "p",
                    .RelayNodeID = "r",
                    .RelayEndpoint = "e:1",
                    .ControlPlaneOnly = true});
  // Moves the lease without an expiry from the last place to the first. The details stop after 20
  // entries, so at index 25 it would be counted but never shown, and the checks on its fields
  // below could not run.
  std::swap(leases[0], leases.back());
  PeerReportMeshView view{.RendezvousLeases = &leases, .Source = "control_plane"};
  json::Object r = meshRendezvousLeaseReport(view, self(), at(10, 5, 0));
  // The counts cover all 26 leases; only the detail list is cut to 20, and the truncated flag says
  // so.
  EXPECT_EQ(text(r, "lease_count"), "26");
  EXPECT_EQ(text(r, "usable_count"), "25");
  EXPECT_EQ(text(r, "invalid_count"), "1");
  EXPECT_EQ(text(r, "truncated"), "true");
  EXPECT_EQ(text(r, "refresh_supported"), "true");
  EXPECT_EQ(json::Document::parse(std::string(r.at("leases").json()))->root().size(), 20u);
  // Without a refresh record or a tracker, the fields that depend on them are left out instead of
  // being filled with zeros.
  EXPECT_EQ(text(r, "last_refresh_status"), "<absent>");
  EXPECT_EQ(text(r, "peer_connection_total"), "<absent>");
  // The details are in normalised form (keys sorted, as any object value).
  auto normalised = json::Any::parse(r.at("leases").json());
  ASSERT_TRUE(normalised);
  EXPECT_EQ(normalised->json(), r.at("leases").json());
  json::Object invalid = detail(r, 0);
  EXPECT_EQ(text(invalid, "status"), "\"invalid\"");
  // A missing time is written as an empty string, and without an expiry there is no renewal time
  // either.
  EXPECT_EQ(text(invalid, "expires_at"), "\"\"");
  EXPECT_EQ(text(invalid, "renewal_after"), "\"\"");
  // From now back to the zero time is about two thousand years, beyond the 292 or so that 64-bit
  // nanoseconds can hold. The difference is expected to stop at the minimum, which in milliseconds
  // is -9223372036854.
  EXPECT_EQ(text(invalid, "ttl_remaining_ms"),
            std::to_string(std::numeric_limits<std::int64_t>::min() / 1'000'000));

  view.LastLeaseRefresh = PeerReportLeaseRefresh{
      .Status = "succeeded", .AttemptedAt = at(10, 4, 0), .RefreshedLeaseCount = 26};
  view.LeaseRefreshAttempts = 1;
  r = meshRendezvousLeaseReport(view, self(), at(10, 5, 0));
  EXPECT_EQ(text(r, "last_refresh_status"), "\"succeeded\"");
  EXPECT_EQ(text(r, "last_refresh_attempted_at"), "\"2026-12-15T10:04:00Z\"");
  // The record has no completion time. Its field is still present but empty, unlike the case above
  // where the whole record is missing.
  EXPECT_EQ(text(r, "last_refresh_completed_at"), "\"\"");
  EXPECT_EQ(text(r, "refresh_attempt_count"), "1");
}

// Follows a cache with one direct peer through the recovery, intent and manager reports, first
// without a tracker and manager and then with both.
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
  // The plan carries the time passed to the report, not one read from a system clock.
  EXPECT_EQ(lastRecovery.GeneratedAt, now);
  EXPECT_EQ(lastIntent.IntentCount, 1);
  json::Object intent = meshPeerConnectionIntentReport(view, now);
  EXPECT_EQ(text(intent, "direct_count"), "1");
  // Both reports are built from the same cache at the same time, so the totals they share have to
  // agree.
  EXPECT_EQ(text(intent, "rendezvous_required_count"), text(rec, "rendezvous_required_count"));

  json::Object absent = meshPeerConnectionManagerReport(nullptr, now);
  // A null view still gives a report, with enabled set to false and the manager's run fields, such
  // as mode, left out.
  EXPECT_EQ(text(absent, "enabled"), "false");
  EXPECT_EQ(text(absent, "mode"), "<absent>");

  // The tracker starts from the cache snapshot, so peer b is already in it before any probe has
  // run. The manager is given the same cache and tracker as the view.
  view.PeerConnections = mesh::NewPeerConnectionTracker(cache->Snapshot(), now);
  view.PeerConnectionManager =
      mesh::NewPeerConnectionManager({.PeerCache = cache, .Tracker = view.PeerConnections});
  json::Object m = meshPeerConnectionManagerReport(&view, now);
  EXPECT_EQ(text(m, "enabled"), "true");
  // The manager has not run a cycle yet, so its mode is empty and its probe results are null, not
  // an empty array.
  EXPECT_EQ(text(m, "mode"), "\"\"");
  EXPECT_EQ(text(m, "probe_results"), "null");
  // The manager report writes a zero time in full, while the lease report writes an empty string
  // for it. Readers of the two reports have to handle both forms.
  EXPECT_EQ(text(m, "last_started_at"), "\"0001-01-01T00:00:00Z\"");
  EXPECT_EQ(text(m, "persistent_connection_transport"), "true");
  EXPECT_EQ(text(m, "peer_connection_ready"), "0");
  // The manager report carries counts by state but no total, even with a tracker. The recovery
  // report has the total, as the next check shows.
  EXPECT_EQ(text(m, "peer_connection_total"), "<absent>");
  EXPECT_EQ(text(meshPeerRecoveryReport(view, now), "peer_connection_total"), "1");

  EXPECT_EQ(peerRecoveryPlan(nullptr, now), mesh::PeerRecoveryPlan{});
}

// A mesh state after one cycle: a direct peer, a peer whose only endpoint is
// not QUIC (rejected without traffic), a relayed peer and three leases, on a
// fixed clock. Its four reports are pinned byte for byte.
struct ReportFixture {
  std::shared_ptr<mesh::PeerCache> cache;
  std::shared_ptr<mesh::PeerConnectionTracker> tracker;
  std::shared_ptr<mesh::PeerConnectionManager> manager;
  std::vector<PeerRendezvousLease> leases;
  // Holds a pointer to the sibling member leases. A copied fixture would still point at the vector
  // of the original, so it is built in place and passed by reference.
  PeerReportMeshView view;

  ReportFixture() {
    const Time now = at(10, 0, 0);
    mesh::PeerCacheConfig cfg{.Local = {.ClusterID = "c1", .NodeID = "node-a"}};
    cfg.PreferredRegion = "eu-west";
    cfg.WarmPeerLimit = 8;
    // Peer b offers only an https address over tcp. Peer c is reachable only through a relay, so
    // its connection depends on lease l1 below.
    cfg.PeerEndpointCandidates = {
        {"b",
         {{.EndpointID = "b-1",
           .NodeID = "b",
           .Transport = "tcp",
           .Address = "https://203.0.113.5:443",
           .Reachability = "public",
           .ConnectivityMode = "direct",
           .Region = "eu-west",
           .Priority = 1,
           .Metadata = json::Raw(R"({"tls_cert_sha256":"ab<cd>"})")}}},
        {"c",
         {{.EndpointID = "c-1",
           .NodeID = "c",
           .Transport = "relay_quic",
           .Address = "relay://relay-1",
           .Reachability = "relay",
           .ConnectivityMode = "relay_required",
           .Priority = 2}}}};
    cfg.PeerDirectory = {{.NodeID = "b", .EndpointCount = 1, .CandidateCount = 1},
                         {.NodeID = "c", .EndpointCount = 1, .CandidateCount = 1}};
    cache = mesh::NewPeerCache(cfg);
    tracker = mesh::NewPeerConnectionTracker(cache->Snapshot(), now);
    // Three states in one report: l1 is in time, since its two hours make it due at 10:20; l2 is
    // past its renewal time of 09:40:20 and close to expiry; the last has no id and no times and
    // is invalid.
    leases = {lease("l1", at(9, 0, 0), at(11, 0, 0)), lease("l2", at(9, 0, 0), at(10, 0, 30)),
              lease("", Time(), Time())};
    // Ties l1 to peer c. This has to happen before the manager is built and the probe runs,
    // because the pinned probe result for c names l1 and its endpoint.
    leases[0].PeerNodeID = "c";
    leases[0].RelayEndpoint = "https://127.0.0.1:9/";  // rejected before any traffic
    leases[0].AllowedChannels = {"control"};
    leases[0].RouteIDs = {"r1", "r&2"};
    // The clock returns a captured constant, so every start, completion and transition time in the
    // pinned text is exactly 10:00:00.
    manager = mesh::NewPeerConnectionManager({.PeerCache = cache,
                                              .Tracker = tracker,
                                              .RendezvousLeases = leases,
                                              .ProbeTimeout = 1ms,
                                              .Now = [now] { return now; }});
    // Has to run before the reports are taken. It attempts and fails both peers, leaving each
    // degraded with one failure in the tracker. That is also what makes l1 stale in the lease
    // report, although its own status is still active.
    manager->ProbeOnce(Context::background());
    view = {.PeerCache = cache,
            .PeerConnections = tracker,
            .PeerConnectionManager = manager,
            .RendezvousLeases = &leases,
            .PreferredRegion = "eu-west",
            .Source = "control_plane",
            .ConfigVersion = "v7",
            .PeerDirectoryVersion = "d3",
            .PolicyVersion = "p2",
            .LastLeaseRefresh = PeerReportLeaseRefresh{.Status = "succeeded",
                                                       .Reason = "renewal_needed",
                                                       .AttemptedAt = at(9, 59, 0),
                                                       .CompletedAt = at(9, 59, 1),
                                                       .PreviousLeaseCount = 2,
                                                       .RefreshedLeaseCount = 3,
                                                       .ConfigVersion = "v7"},
            .LeaseRefreshAttempts = 1,
            .LeaseRefreshSuccesses = 1};
  }
};

// The order is recovery, intent, manager, lease, and the functions that build the compared text
// must keep it. Report keys are sorted, but entries inside probe_results keep another field order.
// In the lease report all three leases need a refresh: l1 for its stale relay, l2 for renewal and
// the last as invalid. The active count is 2, because a lease due for renewal is still active.
const char* const kPinnedReports[] = {
    // recovery
    R"json({"backoff_peer_count":0,"connectable_peer_count":2,"connection_intent_count":2,"deficit":2,"degraded_peer_count":2,"healthy":false,"mode":"recovery","observed_at":"2026-12-15T10:00:01Z","peer_connection_backoff":0,"peer_connection_connecting":0,"peer_connection_degraded":2,"peer_connection_disconnected":0,"peer_connection_ready":0,"peer_connection_relay_ready":0,"peer_connection_total":2,"peer_connection_waiting_rendezvous":0,"persistent_connection_transport":false,"probe_candidate_count":2,"production_payload_forwarding":false,"ready_peer_count":0,"recovery_seed_candidate_count":0,"relay_control_count":1,"rendezvous_lease_count":1,"rendezvous_required_count":0,"rendezvous_resolved_count":1,"schema_version":"c17z9.mesh_peer_recovery_report.v1","service_workload_traffic":false,"target_ready_peers":2})json",
    // intent
    R"json({"corporate_lan_count":0,"direct_count":1,"intent_count":2,"maintain_count":0,"mode":"recovery","observed_at":"2026-12-15T10:00:01Z","outbound_only_count":0,"persistent_connection_transport":false,"private_lan_count":0,"probe_count":0,"production_payload_forwarding":false,"recover_count":2,"relay_control_count":1,"relay_required_count":0,"rendezvous_lease_count":1,"rendezvous_required_count":0,"rendezvous_resolved_count":1,"schema_version":"c17z12.mesh_peer_connection_intent_report.v1","service_workload_traffic":false})json",
    // manager
    R"json({"attempted":2,"deferred":0,"enabled":true,"failed":2,"intent_count":2,"last_completed_at":"2026-12-15T10:00:00Z","last_started_at":"2026-12-15T10:00:00Z","mode":"recovery","observed_at":"2026-12-15T10:00:01Z","peer_connection_backoff":0,"peer_connection_degraded":2,"peer_connection_ready":0,"peer_connection_relay_ready":0,"peer_connection_waiting_rendezvous":0,"persistent_connection_kind":"quic_control_health_or_relay_control_health","persistent_connection_transport":true,"probe_results":[{"node_id":"c","link_status":"unreachable","action":"recover","reason":"recover_warm","endpoint":"https://127.0.0.1:9","connection_state":{"node_id":"c","state":"degraded","warm":true,"warm_reason":"recover_warm","endpoint":"https://127.0.0.1:9","best_candidate_id":"c-1","rendezvous_lease_id":"l1","relay_node_id":"relay-1","relay_endpoint":"https://127.0.0.1:9","relay_control":true,"consecutive_successes":0,"consecutive_failures":1,"last_failure_reason":"non_quic_probe_rejected","last_transition_at":"2026-12-15T10:00:00Z","last_probe_at":"2026-12-15T10:00:00Z","backoff_until":"0001-01-01T00:00:00Z"},"transport_mode":"relay_control","requires_rendezvous":false,"rendezvous_resolved":true,"direct_candidate":false,"relay_candidate":true,"rendezvous_lease_id":"l1","relay_node_id":"relay-1","relay_endpoint":"https://127.0.0.1:9","failure_reason":"non_quic_probe_rejected","candidate_results":[{"candidate_id":"c-1","endpoint":"https://127.0.0.1:9","transport":"relay_quic","link_status":"unreachable","failure_reason":"non_quic_probe_rejected","started_at":"2026-12-15T10:00:00Z","completed_at":"2026-12-15T10:00:00Z"}],"started_at":"2026-12-15T10:00:00Z","completed_at":"2026-12-15T10:00:00Z"},{"node_id":"b","link_status":"unreachable","action":"recover","reason":"recover_warm","endpoint":"https://203.0.113.5:443","connection_state":{"node_id":"b","state":"degraded","warm":true,"warm_reason":"recover_warm","endpoint":"https://203.0.113.5:443","best_candidate_id":"b-1","relay_control":false,"consecutive_successes":0,"consecutive_failures":1,"last_failure_reason":"non_quic_probe_rejected","last_transition_at":"2026-12-15T10:00:00Z","last_probe_at":"2026-12-15T10:00:00Z","backoff_until":"0001-01-01T00:00:00Z"},"transport_mode":"direct","requires_rendezvous":false,"rendezvous_resolved":false,"direct_candidate":true,"relay_candidate":false,"failure_reason":"non_quic_probe_rejected","candidate_results":[{"candidate_id":"b-1","endpoint":"https://203.0.113.5:443","transport":"tcp","link_status":"unreachable","failure_reason":"non_quic_probe_rejected","started_at":"2026-12-15T10:00:00Z","completed_at":"2026-12-15T10:00:00Z"}],"started_at":"2026-12-15T10:00:00Z","completed_at":"2026-12-15T10:00:00Z"}],"production_payload_forwarding":false,"relay_control_count":1,"rendezvous_required_count":0,"rendezvous_resolved_count":1,"schema_version":"c17z25.mesh_peer_connection_manager_report.v1","service_workload_traffic":false,"skipped":0,"succeeded":0})json",
    // lease
    R"json({"active_count":2,"admitted_as_peer_count":0,"admitted_as_relay_count":0,"cluster_id":"c1","config_source":"control_plane","config_version":"v7","control_plane_only":true,"control_plane_only_count":3,"entry_observer_count":2,"expired_count":0,"expiring_soon_count":1,"invalid_count":1,"last_refresh_attempted_at":"2026-12-15T09:59:00Z","last_refresh_completed_at":"2026-12-15T09:59:01Z","last_refresh_config_version":"v7","last_refresh_error":"","last_refresh_previous_lease_count":2,"last_refresh_reason":"renewal_needed","last_refresh_refreshed_lease_count":3,"last_refresh_status":"succeeded","lease_count":3,"leases":[{"admitted":false,"allowed_channels":["control"],"connection_state":"degraded","connectivity_mode":"relay_required","expires_at":"2026-12-15T11:00:00Z","expiring_soon":false,"issued_at":"2026-12-15T09:00:00Z","lease_id":"l1","peer_node_id":"c","priority":0,"reason":"","relay_endpoint":"https://127.0.0.1:9","relay_node_id":"relay-1","relay_ready":false,"renewal_after":"2026-12-15T10:20:00Z","renewal_needed":false,"reselection_needed":true,"role":"entry_or_observer","route_ids":["r1","r&2"],"stale_relay":true,"status":"active","transport":"relay_quic","ttl_remaining_ms":3599000,"usable":true,"withdrawal_needed":false},{"admitted":false,"allowed_channels":[],"connection_state":"","connectivity_mode":"relay_required","expires_at":"2026-12-15T10:00:30Z","expiring_soon":true,"issued_at":"2026-12-15T09:00:00Z","lease_id":"l2","peer_node_id":"peer-1","priority":0,"reason":"","relay_endpoint":"quic://198.51.100.9:7443","relay_node_id":"relay-1","relay_ready":false,"renewal_after":"2026-12-15T09:40:20Z","renewal_needed":true,"reselection_needed":false,"role":"entry_or_observer","route_ids":[],"stale_relay":false,"status":"renewal_needed","transport":"relay_quic","ttl_remaining_ms":29000,"usable":true,"withdrawal_needed":false},{"admitted":false,"allowed_channels":[],"connection_state":"","connectivity_mode":"relay_required","expires_at":"","expiring_soon":false,"issued_at":"","lease_id":"","peer_node_id":"peer-1","priority":0,"reason":"","relay_endpoint":"quic://198.51.100.9:7443","relay_node_id":"relay-1","relay_ready":false,"renewal_after":"","renewal_needed":false,"reselection_needed":false,"role":"entry_or_observer","route_ids":[],"stale_relay":false,"status":"invalid","transport":"relay_quic","ttl_remaining_ms":-9223372036854,"usable":false,"withdrawal_needed":false}],"node_id":"node-a","observed_at":"2026-12-15T10:00:01Z","peer_connection_backoff":0,"peer_connection_connecting":0,"peer_connection_degraded":2,"peer_connection_disconnected":0,"peer_connection_ready":0,"peer_connection_relay_ready":0,"peer_connection_total":2,"peer_connection_waiting_rendezvous":0,"peer_directory_version":"d3","persistent_connection_transport":true,"policy_version":"p2","production_payload_forwarding":false,"refresh_attempt_count":1,"refresh_backoff_ms":30000,"refresh_contract":"node_scoped_synthetic_config_get","refresh_failure_count":0,"refresh_needed":true,"refresh_needed_count":3,"refresh_reason":"stale_relay","refresh_success_count":1,"refresh_supported":true,"relay_control_ready_count":0,"relay_payload_forwarding":false,"renewal_needed_count":1,"renewal_window_ms":60000,"reselection_needed_count":1,"schema_version":"c17z18.mesh_rendezvous_lease_report.v1","service_workload_traffic":false,"stale_relay_count":1,"truncated":false,"usable_count":2,"withdrawal_needed_count":0})json",
};

// Joins the four single reports, one per line, in the order of the pinned array. The newline after
// each keeps the boundaries visible when a comparison fails.
std::string reportsText(const ReportFixture& f, const Time& now) {
  std::string out;
  for (const json::Object& o :
       {meshPeerRecoveryReport(f.view, now), meshPeerConnectionIntentReport(f.view, now),
        meshPeerConnectionManagerReport(&f.view, now),
        meshRendezvousLeaseReport(f.view, self(), now)}) {
    out += json::Any::of(o).json();
    out += "\n";
  }
  return out;
}

// Compares three ways to the same bytes: the pinned text, the single report functions and the
// combined call.
TEST(MeshPeerReports, BytesPinned) {
  ReportFixture f;
  std::string want;
  for (const char* r : kPinnedReports) want += std::string(r) + "\n";
  // Reports are taken one second after the probe cycle, so observed_at differs from the probe
  // times and the remaining lifetimes come to 3599 s for l1 and 29 s for l2.
  EXPECT_EQ(reportsText(f, at(10, 0, 1)), want);

  // The heartbeat's path writes the same bytes, planning and storing once.
  int stored = 0;
  mesh::PeerConnectionIntentPlan kept;
  // Installed only after the single reports have been compared, so the counter sees nothing but
  // the combined call below.
  f.view.StorePlans = [&](const mesh::PeerRecoveryPlan&, const mesh::PeerConnectionIntentPlan& i) {
    ++stored;
    kept = i;
  };
  const PeerReports r = meshPeerReports(f.view, self(), at(10, 0, 1));
  std::string direct;
  // Takes pointers to avoid copying the values; the order must match the pinned array.
  for (const json::Any* a :
       {&r.Recovery, &r.ConnectionIntent, &r.ConnectionManager, &r.RendezvousLease}) {
    direct += std::string(a->json()) + "\n";
  }
  EXPECT_EQ(direct, want);
  EXPECT_EQ(stored, 1);
  // Planning again from the same view and time must give the stored plan, so what is kept is the
  // plan the reports describe.
  EXPECT_EQ(kept, peerConnectionIntentPlan(&f.view, at(10, 0, 1),
                                           peerRecoveryPlan(&f.view, at(10, 0, 1))));

  // Without a tracker or a manager: the same bytes as the single reports.
  f.view.PeerConnections = nullptr;
  // Clearing the manager as well makes its report fall back to the disabled form, pinned below,
  // which has no run fields or peer connection counts.
  f.view.PeerConnectionManager = nullptr;
  const PeerReports bare = meshPeerReports(f.view, self(), at(10, 0, 1));
  EXPECT_EQ(bare.Recovery.json(), json::Any::of(meshPeerRecoveryReport(f.view, at(10, 0, 1))).json());
  EXPECT_EQ(bare.ConnectionManager.json(),
            R"json({"enabled":false,"observed_at":"2026-12-15T10:00:01Z","persistent_connection_kind":"quic_control_health_or_relay_control_health","persistent_connection_transport":true,"production_payload_forwarding":false,"schema_version":"c17z25.mesh_peer_connection_manager_report.v1","service_workload_traffic":false})json");
  EXPECT_EQ(bare.RendezvousLease.json(),
            json::Any::of(meshRendezvousLeaseReport(f.view, self(), at(10, 0, 1))).json());
}

// Leases whose texts need escapes (a quote, a backslash, control bytes,
// non-ASCII text, an invalid byte, U+2028, HTML characters, which these
// reports leave unescaped) at several lengths, shown without a tracker or a
// refresh record; two share their times, one is in another offset.
struct EscapesFixture {
  std::vector<mesh::PeerRendezvousLease> leases;
  // Points at the leases member of the same object, so this fixture is not to be copied either.
  PeerReportMeshView view;
  state::Identity identity;

  EscapesFixture() {
    // 09:00 at an offset of 7200 s is 07:00 UTC, plus 123456789 ns. With the expiry at 11:00 UTC
    // the lifetime is 14399.876543211 s; two thirds of it lead to the pinned renewal time
    // 09:40:00.041152263.
    const Time issued = Time::from_civil(2026, 12, 15, 9, 0, 0, 123456789, 7200);
    const Time expires = Time::from_civil(2026, 12, 15, 11, 0, 0);
    // The first lease also checks cleaning: its blank transport becomes the default, and the
    // spaces, tab and slash around its endpoint are dropped, while the line break in the
    // connectivity mode is kept. Its reason is split after the first letter because the hex escape
    // would otherwise take in the following b and e. The third lease names node-a as its relay, so
    // it is the admitted one, yet its status is renewal_needed: a due renewal takes precedence.
    leases = {{.LeaseID = "l\"1",
               .PeerNodeID = "peer\\with\\backslashes",
               .RelayNodeID = "relay-\x01",
               .RelayEndpoint = " quic://relay.example:7443/\t",
               .Transport = "  ",
               .ConnectivityMode = "direct\n",
               .RouteIDs = {"r\x1f", "<&>"},
               .AllowedChannels = {"ctl\"x", "\xc3\xa9t\xc3\xa9"},
               .Priority = -3,
               .ControlPlaneOnly = true,
               .IssuedAt = issued,
               .ExpiresAt = expires,
               .Reason = "\xc3\xbc" "ber \xff bad\xe2\x80\xa8sep <&> and a longer tail"},
              {.LeaseID = "l2-a-long-lease-identifier-\x7f",
               .PeerNodeID = "peer-2",
               .RelayNodeID = "relay-1",
               .RelayEndpoint = "quic://198.51.100.9:7443",
               .ControlPlaneOnly = true,
               .IssuedAt = issued,
               .ExpiresAt = expires},
              {.LeaseID = "l3",
               .PeerNodeID = "peer-3",
               .RelayNodeID = "node-a",
               .RelayEndpoint = "quic://198.51.100.9:7443",
               .ControlPlaneOnly = true,
               .IssuedAt = issued.in_offset(0),
               .ExpiresAt = Time::from_civil(2026, 12, 15, 10, 0, 30, 5)}};
    // This source is expected to give refresh_supported as false, while control_plane gives true
    // in the other tests.
    view = {.RendezvousLeases = &leases,
            .Source = "scoped_config",
            .ConfigVersion = "v<7>\"",
            .PeerDirectoryVersion = "d\n3",
            .PolicyVersion = "p\xe2\x80\xa9"};
    identity.NodeID = "node-a";
    identity.ClusterID = "c\"1";
  }
};

// Pins how awkward texts are written, along with times that have a fraction of a second.
TEST(MeshPeerReports, LeaseReportTextsNeedingEscapesPinned) {
  EscapesFixture f;
  const std::string want =
    R"json({"active_count":3,"admitted_as_peer_count":0,"admitted_as_relay_count":1,"cluster_id":"c\"1","config_source":"scoped_config","config_version":"v<7>\"","control_plane_only":true,"control_plane_only_count":3,"entry_observer_count":2,"expired_count":0,"expiring_soon_count":1,"invalid_count":0,"lease_count":3,"leases":[{"admitted":false,"allowed_channels":["ctl\"x",")json"
    "\xc3\xa9"
    R"json(t)json"
    "\xc3\xa9"
    R"json("],"connection_state":"","connectivity_mode":"direct\n","expires_at":"2026-12-15T11:00:00Z","expiring_soon":false,"issued_at":"2026-12-15T07:00:00.123456789Z","lease_id":"l\"1","peer_node_id":"peer\\with\\backslashes","priority":-3,"reason":")json"
    "\xc3\xbc"
    R"json(ber \ufffd bad\u2028sep <&> and a longer tail","relay_endpoint":"quic://relay.example:7443","relay_node_id":"relay-\u0001","relay_ready":false,"renewal_after":"2026-12-15T09:40:00.041152263Z","renewal_needed":true,"reselection_needed":false,"role":"entry_or_observer","route_ids":["r\u001f","<&>"],"stale_relay":false,"status":"renewal_needed","transport":"relay_quic","ttl_remaining_ms":3599000,"usable":true,"withdrawal_needed":false},{"admitted":false,"allowed_channels":[],"connection_state":"","connectivity_mode":"relay_required","expires_at":"2026-12-15T11:00:00Z","expiring_soon":false,"issued_at":"2026-12-15T07:00:00.123456789Z","lease_id":"l2-a-long-lease-identifier-)json"
    "\x7f"
    R"json(","peer_node_id":"peer-2","priority":0,"reason":"","relay_endpoint":"quic://198.51.100.9:7443","relay_node_id":"relay-1","relay_ready":false,"renewal_after":"2026-12-15T09:40:00.041152263Z","renewal_needed":true,"reselection_needed":false,"role":"entry_or_observer","route_ids":[],"stale_relay":false,"status":"renewal_needed","transport":"relay_quic","ttl_remaining_ms":3599000,"usable":true,"withdrawal_needed":false},{"admitted":true,"allowed_channels":[],"connection_state":"","connectivity_mode":"relay_required","expires_at":"2026-12-15T10:00:30.000000005Z","expiring_soon":true,"issued_at":"2026-12-15T07:00:00.123456789Z","lease_id":"l3","peer_node_id":"peer-3","priority":0,"reason":"","relay_endpoint":"quic://198.51.100.9:7443","relay_node_id":"node-a","relay_ready":false,"renewal_after":"2026-12-15T09:00:20.041152266Z","renewal_needed":true,"reselection_needed":false,"role":"relay","route_ids":[],"stale_relay":false,"status":"renewal_needed","transport":"relay_quic","ttl_remaining_ms":29000,"usable":true,"withdrawal_needed":false}],"node_id":"node-a","observed_at":"2026-12-15T10:00:01Z","peer_directory_version":"d\n3","persistent_connection_transport":true,"policy_version":"p\u2029","production_payload_forwarding":false,"refresh_attempt_count":0,"refresh_backoff_ms":30000,"refresh_contract":"node_scoped_synthetic_config_get","refresh_failure_count":0,"refresh_needed":true,"refresh_needed_count":3,"refresh_reason":"renewal_needed","refresh_success_count":0,"refresh_supported":false,"relay_control_ready_count":0,"relay_payload_forwarding":false,"renewal_needed_count":3,"renewal_window_ms":60000,"reselection_needed_count":0,"schema_version":"c17z18.mesh_rendezvous_lease_report.v1","service_workload_traffic":false,"stale_relay_count":0,"truncated":false,"usable_count":3,"withdrawal_needed_count":0})json";
  const Time now = at(10, 0, 1);
  // The combined path and the object path are both held to the same text, so a difference in
  // escaping between them would show up here.
  EXPECT_EQ(meshPeerReports(f.view, f.identity, now).RendezvousLease.json(), want);
  EXPECT_EQ(json::Any::of(meshRendezvousLeaseReport(f.view, f.identity, now)).json(), want);
}

// Covers the small mappings and formatters on their own, mainly the inputs that fall through to a
// default.
TEST(MeshPeerReports, LinkStatusAndHelpers) {
  EXPECT_EQ(meshLinkStatusFromPeerProbe("reachable"), "reachable");
  EXPECT_EQ(meshLinkStatusFromPeerProbe("unreachable"), "unreachable");
  // A deferred probe maps to degraded, while a skipped one says nothing about the link and gives
  // unknown.
  EXPECT_EQ(meshLinkStatusFromPeerProbe("deferred"), "degraded");
  EXPECT_EQ(meshLinkStatusFromPeerProbe("skipped"), "unknown");
  // Matching is case-sensitive, so a capital letter is enough to fall through to unknown.
  EXPECT_EQ(meshLinkStatusFromPeerProbe("Reachable"), "unknown");
  EXPECT_EQ(formatOptionalTime(Time()), "");
  // The same instant held at an offset of one hour is written in UTC, not as 11:00 local time.
  EXPECT_EQ(formatOptionalTime(at(10, 0, 0).in_offset(3600)), "2026-12-15T10:00:00Z");
  EXPECT_EQ(defaultString("  ", "x"), "x");
  // The blank test ignores spaces, but a value that passes it is returned with its own spaces
  // intact.
  EXPECT_EQ(defaultString(" a ", "x"), " a ");
}

}  // namespace
}  // namespace qim::node_agent

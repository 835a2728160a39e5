/*
 * Checks how peer connection intents are planned, with fixed inputs and no network. The small
 * tests pin the rules one at a time: how an intent is classed into a transport mode, which
 * endpoint hosts count as private, and which rendezvous lease a peer gets. The last test runs
 * these rules together, joining a recovery plan, cached peer entries and a lease into ordered
 * intents with totals. Time is always passed in, so lease expiry does not depend on when the tests
 * run.
 */
#include "internal/peers/peer_connection_intent.h"

#include <gtest/gtest.h>

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

// Leases are built as offsets from this instant, and the same value is passed as the current time,
// so expiry comparisons are exact.
const Time kNow = Time::from_civil(2026, 12, 15, 10, 0, 0);

// Builds a lease for peer "p" that is usable as long as `expires` lies after the time passed in.
// The relay endpoint is padded with spaces on purpose: the plan test expects it back trimmed.
PeerRendezvousLease lease(std::string id, std::int64_t priority, Time expires) {
  return {.LeaseID = std::move(id),
          .PeerNodeID = "p",
          .RelayNodeID = "relay-1",
          .RelayEndpoint = " quic://198.51.100.9:7443/ ",
          .Priority = priority,
          .ControlPlaneOnly = true,
          .ExpiresAt = expires};
}

TEST(PeerConnectionIntents, EmptyRecoveryPlan) {
  PeerConnectionIntentPlan p =
      PlanPeerConnectionIntents({.RecoveryPlan = {.Mode = "steady"}, .Now = kNow});
  EXPECT_EQ(p.Mode, "steady");
  EXPECT_EQ(p.IntentCount, 0);
  // The plan is stamped with the time given in the input, not with a fresh clock reading.
  EXPECT_EQ(p.GeneratedAt, kNow);
  EXPECT_TRUE(p.Intents.empty());
}

TEST(PeerConnectionIntents, Classification) {
  struct Case {
    const char* name;
    PeerConnectionIntent intent;
    // The preferred region, compared with the intent's own Region for private peers. Empty accepts
    // a private peer from "eu-1", "EU-1" matches it regardless of case, and "us-1" turns the same
    // peer into relay_required.
    const char* region;
    const char* mode;
    // In these rows relay_required and outbound_only need a rendezvous, the LAN modes and direct
    // are direct candidates, and unknown is neither. probeIntent defers an intent that is neither
    // a direct nor a relay candidate.
    bool rendezvous, direct;
  };
  const Case cases[] = {
      {"relay label beats a private address",
       {.Endpoint = "10.0.0.5:7443", .Transport = "relay_quic"},
       "",
       "relay_required",
       true,
       false},
      {"outbound only",
       {.Endpoint = "h:1", .Reachability = "outbound_only"},
       "",
       "outbound_only",
       true,
       false},
      {"corporate tag",
       {.Endpoint = "h:1", .PolicyTags = {" Corp-LAN "}},
       "",
       "corporate_lan",
       false,
       true},
      {"private, no region",
       {.Endpoint = "h:1", .Reachability = "private", .Region = "eu-1"},
       "",
       "private_lan",
       false,
       true},
      {"private, same region in another case",
       {.Endpoint = "h:1", .Reachability = "private", .Region = "eu-1"},
       "EU-1",
       "private_lan",
       false,
       true},
      {"private, other region",
       {.Endpoint = "h:1", .Reachability = "private", .Region = "eu-1"},
       "us-1",
       "relay_required",
       true,
       false},
      {"unique local URL host",
       {.Endpoint = "quic://[fd00::5]:7443"},
       "",
       "private_lan",
       false,
       true},
      {"host name is not private",
       {.Endpoint = "quic://gateway-7:7443"},
       "",
       "unknown",
       false,
       false},
      {"direct label",
       {.Endpoint = "gateway-7:7443", .Transport = "direct_quic"},
       "",
       "direct",
       false,
       true},
      {"public reachability",
       {.Endpoint = "203.0.113.5:1", .Reachability = "public"},
       "",
       "direct",
       false,
       true},
      // Labels and tags are read trimmed and without regard to ASCII case.
      {"relay inside a label in capitals",
       {.Endpoint = "10.0.0.5:7443", .Transport = " ViaRELAYQuic "},
       "",
       "relay_required",
       true,
       false},
      {"relay-required mode padded",
       {.Endpoint = "h:1", .ConnectivityMode = " Relay_Required "},
       "",
       "relay_required",
       true,
       false},
      {"outbound-only mode in capitals",
       {.Endpoint = "h:1", .ConnectivityMode = "OUTBOUND_ONLY"},
       "",
       "outbound_only",
       true,
       false},
      {"same-site tag padded",
       {.Endpoint = "203.0.113.5:1", .PolicyTags = {"x", "\tSame-Site\n"}},
       "",
       "corporate_lan",
       false,
       true},
      {"private-lan tag",
       {.Endpoint = "203.0.113.5:1", .PolicyTags = {" PRIVATE-LAN "}},
       "",
       "private_lan",
       false,
       true},
      {"tag only near a known one",
       {.Endpoint = "203.0.113.5:1", .PolicyTags = {"corp-lan2", "private"}},
       "",
       "unknown",
       false,
       false},
      {"direct inside a label",
       {.Endpoint = "gateway-7:7443", .Transport = "NotDirectReally"},
       "",
       "direct",
       false,
       true},
      {"public and direct padded",
       {.Endpoint = "gateway-7:7443", .Reachability = " Public "},
       "",
       "direct",
       false,
       true},
      {"direct mode in capitals",
       {.Endpoint = "gateway-7:7443", .ConnectivityMode = "DIRECT"},
       "",
       "direct",
       false,
       true},
  };
  for (const Case& c : cases) {
    PeerTransportClass got = classifyPeerTransport(c.intent, c.region);
    EXPECT_EQ(got.Mode, c.mode) << c.name;
    EXPECT_EQ(got.RequiresRendezvous, c.rendezvous) << c.name;
    EXPECT_EQ(got.DirectCandidate, c.direct) << c.name;
  }
}

// The host is judged after trimming and after removing scheme, brackets and port. Loopback and
// link-local addresses count as private too; a host name does not, nor does blank input.
TEST(PeerConnectionIntents, PrivateHosts) {
  EXPECT_TRUE(endpointHasPrivateHost("quic://[fd00::5]:7443"));
  EXPECT_TRUE(endpointHasPrivateHost(" 192.168.1.4:7443 "));
  EXPECT_TRUE(endpointHasPrivateHost("[fe80::1]:7443"));
  EXPECT_TRUE(endpointHasPrivateHost("127.0.0.1"));
  EXPECT_FALSE(endpointHasPrivateHost("203.0.113.5:7443"));
  EXPECT_FALSE(endpointHasPrivateHost("gateway-7:7443"));
  EXPECT_FALSE(endpointHasPrivateHost("  "));
}

TEST(PeerConnectionIntents, LeaseChoice) {
  // Priority 0 counts as 100, so 50 wins.
  auto got = rendezvousLeaseForPeer({lease("zero", 0, kNow + 1h), lease("fifty", 50, kNow + 1h)},
                                    "p", kNow);
  // Stops the test here if no lease was found, since the next line dereferences the optional.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LeaseID, "fifty");
  // With equal priorities, the lease that lasts an hour longer is expected.
  got = rendezvousLeaseForPeer({lease("soon", 5, kNow + 1h), lease("later", 5, kNow + 2h)}, "p",
                               kNow);
  EXPECT_EQ(got->LeaseID, "later");
  // With priority and expiry both equal, the smaller lease id wins, even when listed second.
  got = rendezvousLeaseForPeer({lease("b", 5, kNow + 1h), lease("a", 5, kNow + 1h)}, "p", kNow);
  EXPECT_EQ(got->LeaseID, "a");
  // Expiring exactly at the current time already counts as expired.
  PeerRendezvousLease expired = lease("x", 1, kNow);
  // Still valid for an hour, so only the cleared ControlPlaneOnly flag can rule it out.
  PeerRendezvousLease notCP = lease("y", 1, kNow + 1h);
  notCP.ControlPlaneOnly = false;
  EXPECT_FALSE(rendezvousLeaseForPeer({expired, notCP}, "p", kNow));
  // The lease is usable but belongs to "p", so "q" gets nothing.
  EXPECT_FALSE(rendezvousLeaseForPeer({lease("z", 1, kNow + 1h)}, "q", kNow));
}

TEST(PeerConnectionIntents, PlanAppliesLeasesAndCounts) {
  PeerCacheSnapshot cache{
      .Entries = {
          {.NodeID = "p", .BestReachability = "relay", .BestPeerCertSHA256 = "cache-pin"},
          {.NodeID = "q", .BestConnectivity = "outbound_only"},
          {.NodeID = "r",
           .BestCandidateID = "r-1",
           .BestReachability = "public",
           .BestPolicyTags = {"fast-path"}},
      }};
  PeerRecoveryPlan recovery{
      .Mode = "recovery",
      .Candidates = {
          {.NodeID = "q", .Endpoint = "h:1", .Reason = "recover_warm", .Priority = 10},
          {.NodeID = "p", .Endpoint = "h:2", .Reason = "recover_peer", .Priority = 10},
          {.NodeID = "r", .Endpoint = "h:3", .Reason = "maintain_ready", .Priority = 20},
          {.NodeID = "missing", .Endpoint = "10.1.1.1:7443", .Reason = "x", .Priority = 1},
          {.NodeID = "  ", .Reason = "recover_peer"}}};
  PeerRendezvousLease l = lease("l1", 1, kNow + 1h);
  // The cache holds "cache-pin" for the same peer, so the test can tell which source wins.
  l.Metadata = json::Raw(R"({"peer_cert_sha256":"lease-pin"})");
  l.ConnectivityMode = "relay_required";
  PeerConnectionIntentPlan p = PlanPeerConnectionIntents(
      {.PeerCache = cache, .RecoveryPlan = recovery, .RendezvousLeases = {l}, .Now = kNow});
  // Five candidates give four intents: the one with a blank node id is dropped. Asserted because
  // the lines below index into the list.
  ASSERT_EQ(p.Intents.size(), 4u);
  // Here the higher priority comes first (20, 10, 10, 1), unlike leases, where the lower number
  // wins. "q" is listed before "p", so the tie at 10 shows the sort by node id.
  EXPECT_EQ(p.Intents[0].NodeID, "r");  // priority, then node id
  EXPECT_EQ(p.Intents[1].NodeID, "p");
  EXPECT_EQ(p.Intents[2].NodeID, "q");
  EXPECT_EQ(p.Intents[3].NodeID, "missing");

  const PeerConnectionIntent& relayed = p.Intents[1];
  EXPECT_EQ(relayed.Action, "recover");
  EXPECT_EQ(relayed.TransportMode, "relay_control");
  // The lease's relay endpoint, trimmed, replaces the peer's own "h:2".
  EXPECT_EQ(relayed.Endpoint, "quic://198.51.100.9:7443");
  EXPECT_EQ(relayed.Transport, "relay_quic");
  // probeIntent prefers the intent's pin to the cache entry's, so this is the pin used when the
  // relay is dialled.
  EXPECT_EQ(relayed.BestPeerCertSHA256, "lease-pin");
  EXPECT_TRUE(relayed.RendezvousResolved);
  // The lease must clear this flag: probeIntent defers an intent that still has it set and would
  // never dial the relay.
  EXPECT_FALSE(relayed.RequiresRendezvous);
  EXPECT_TRUE(relayed.RelayCandidate);
  EXPECT_EQ(relayed.RendezvousLeaseID, "l1");

  // Taken from the cached connectivity; with no lease for "q", the need for a rendezvous stays
  // open.
  EXPECT_EQ(p.Intents[2].TransportMode, "outbound_only");
  EXPECT_TRUE(p.Intents[2].RequiresRendezvous);
  EXPECT_EQ(p.Intents[0].Action, "maintain");
  EXPECT_EQ(p.Intents[0].TransportMode, "direct");
  EXPECT_EQ(p.Intents[0].BestCandidateID, "r-1");
  EXPECT_EQ(p.Intents[3].TransportMode, "private_lan");  // on its own endpoint alone
  // The reason "x" is neither a maintain nor a recover reason, so the action falls back to probe.
  EXPECT_EQ(p.Intents[3].Action, "probe");

  // The action counts (1 + 2 + 1) and the mode counts (1 + 1 + 1 + 0 + 1) each add up to the four
  // intents.
  EXPECT_EQ(p.IntentCount, 4);
  EXPECT_EQ(p.MaintainCount, 1);
  EXPECT_EQ(p.RecoverCount, 2);
  EXPECT_EQ(p.ProbeCount, 1);
  EXPECT_EQ(p.DirectCount, 1);
  EXPECT_EQ(p.PrivateLANCount, 1);
  EXPECT_EQ(p.OutboundOnlyCount, 1);
  // Zero although the lease for "p" says relay_required: once resolved, that peer is counted under
  // relay_control instead.
  EXPECT_EQ(p.RelayRequiredCount, 0);
  EXPECT_EQ(p.RelayControlCount, 1);
  // Only "q" is counted here; "p" has its lease and moves to the resolved count.
  EXPECT_EQ(p.RendezvousRequiredCount, 1);
  EXPECT_EQ(p.RendezvousResolvedCount, 1);
  EXPECT_EQ(p.RendezvousLeaseCount, 1);
}

}  // namespace
}  // namespace qim::mesh

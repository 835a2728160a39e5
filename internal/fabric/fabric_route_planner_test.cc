/*
 * Checks the planner from single labels up to a complete plan, choose and dial round. Most tests
 * are tables: each row starts from the same plain candidate or configuration, changes only what it
 * is about, and calls one helper. Later tests go through the set builders, where the expected
 * order and latencies follow from the ranking scores noted beside the candidates. The clock is
 * fixed in the shared configuration, so ages are exact. The last test passes a planned set through
 * the health tracker and the scheduler.
 */
#include "internal/fabric/fabric_route_planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "internal/fabric/fabric_route_health.h"
#include "internal/fabric/fabric_route_scheduler.h"
#include "internal/fabric/routing_test_util.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using testing::at;
using ::testing::ElementsAre;

// The defaults describe the plainest usable peer: public, direct, no NAT type and no metadata. It
// plans as "direct_quic", so any other mode in a test comes from the field that test changed.
PeerEndpointCandidate cand(std::string endpoint, std::string transport = "quic",
                           std::string reachability = "public", std::string connectivity = "direct",
                           std::string nat = "") {
  return {.EndpointID = std::move(endpoint),
          .NodeID = "node-b",
          .Transport = std::move(transport),
          .Address = "quic://10.0.0.2:19443",
          .Reachability = std::move(reachability),
          .NATType = std::move(nat),
          .ConnectivityMode = std::move(connectivity)};
}

// The text goes in unchecked, so a test can also pass broken JSON and see how the planner treats
// it.
PeerEndpointCandidate withMetadata(PeerEndpointCandidate c, std::string metadata) {
  c.Metadata = json::Raw(std::move(metadata));
  return c;
}

// The ids are padded on purpose to show that routes carry them trimmed. The capacities stay 0,
// which makes 100 the expected capacity, and the fixed time keeps the ranking independent of the
// real clock.
FabricRoutePlannerConfig plannerConfig() {
  return {.ClusterID = " cluster-1 ", .LocalNodeID = " n0 ", .Now = at(0)};
}

TEST(FabricRoutePlanner, TransportLabels) {
  // The padded and mixed-case entries show that labels are normalised before they are compared.
  for (std::string_view l : {"quic", " QUIC_UDP ", "udp_quic", "ice_quic", "lan_quic", "Relay_Quic",
                             "direct_quic", "reverse_quic"}) {
    EXPECT_TRUE(isQUICOnlyCandidateTransport(l)) << l;
  }
  // "relay" and "quic2" resemble valid labels and must fail, which shows that whole labels are
  // compared and not parts of them.
  for (std::string_view l : {"", "tcp", "relay", "quic2", "https"})
    EXPECT_FALSE(isQUICOnlyCandidateTransport(l)) << l;

  // The last rows matter most: an empty label and "tcp" also map to "direct_quic", so this
  // function cannot serve as a test for QUIC.
  struct {
    std::string transport;
    std::string mode;
  } const modes[] = {{" ICE_QUIC ", "ice_quic"},   {"lan_quic", "lan_quic"},
                     {"relay_quic", "relay_quic"}, {"reverse_quic", "reverse_quic"},
                     {"quic", "direct_quic"},      {"direct_quic", "direct_quic"},
                     {"", "direct_quic"},          {"tcp", "direct_quic"}};
  for (const auto& m : modes) {
    EXPECT_EQ(fabricRouteModeForTransportTarget({.Transport = m.transport}), m.mode) << m.transport;
  }
}

TEST(FabricRoutePlanner, MetadataAndCertificatePin) {
  // The upper-case key shows that case is ignored, and the unknown member "other" with an array
  // value shows that the text-only rule covers just the known keys.
  EXPECT_EQ(decodeFabricCandidateMetadata(
                json::Raw(R"({"local_segment_id":"s","NAT_GROUP_ID":"g",)"
                          R"("relay_node_id":"r","relay_endpoint":"e","via_node_id":"v",)"
                          R"("stun_server":"st","ice_foundation":"f","other":[1]})")),
            (FabricCandidateMetadata{.LocalSegmentID = "s",
                                     .NATGroupID = "g",
                                     .RelayNodeID = "r",
                                     .RelayEndpoint = "e",
                                     .ViaNodeID = "v",
                                     .STUNServer = "st",
                                     .ICEFoundation = "f"}));
  // The row with a good "relay_node_id" before a numeric "via_node_id" matters most: the good
  // value must not survive, since one bad known member empties the whole record. The last row
  // shows that text after the object is refused as well.
  for (std::string bad :
       {"", "null", "[1]", "\"x\"", "{", R"({"relay_node_id":"r","via_node_id":7})",
        R"({"relay_node_id":"r"} trailing)"}) {
    EXPECT_EQ(decodeFabricCandidateMetadata(json::Raw(bad)), FabricCandidateMetadata{}) << bad;
  }

  // The first row has a blank first pin, so the second is used and trimmed. In the fourth, a
  // number under the first key discards the valid second pin too, because both are read together.
  struct {
    std::string metadata;
    std::string pin;
  } const pins[] = {
      {R"({"peer_cert_sha256":"  ","tls_cert_sha256":" ABC123 "})", "ABC123"},
      {R"({"peer_cert_sha256":" aa ","tls_cert_sha256":"bb"})", "aa"},
      {R"({"Peer_Cert_SHA256":"cc"})", "cc"},
      {R"({"peer_cert_sha256":5,"tls_cert_sha256":"bb"})", ""},
      {R"({"relay_node_id":7,"tls_cert_sha256":"bb"})", "bb"},  // other keys are not read
      {"", ""},
      {"null", ""},
      {"{", ""},
  };
  for (const auto& p : pins) {
    EXPECT_EQ(candidatePeerCertSHA256(withMetadata(cand("ep"), p.metadata)), p.pin) << p.metadata;
  }
}

TEST(FabricRoutePlanner, ModePrecedence) {
  using C = PeerEndpointCandidate;
  using K = FabricRoutePlannerConfig;
  // The change receives both the candidate and the configuration, as segment and NAT group rules
  // compare one with the other.
  struct Case {
    std::string name;
    std::function<void(C&, K&)> change;
    std::string mode;
  };
  // Rows named "beats" carry two signs at once and fix the order of the rules; moving a rule in
  // the chooser should break one of them. The other rows carry a single sign, or one that must not
  // count.
  const std::vector<Case> cases = {
      {"plain quic", [](C&, K&) {}, "direct_quic"},
      {"relay label beats all",
       [](C& c, K& k) {
         c.Transport = " Relay_QUIC ";
         // The matching segment alone would give "lan_quic", so this row proves that the label is
         // looked at first.
         k.LocalSegmentID = "seg";
         c.Metadata = json::Raw(R"({"local_segment_id":"seg"})");
       },
       "relay_quic"},
      {"reverse label", [](C& c, K&) { c.Transport = "reverse_quic"; }, "reverse_quic"},
      {"ice label", [](C& c, K&) { c.Transport = "ice_quic"; }, "ice_quic"},
      {"lan label", [](C& c, K&) { c.Transport = "lan_quic"; }, "lan_quic"},
      {"same segment, other case",
       [](C& c, K& k) {
         k.LocalSegmentID = "Seg-1";
         c.Metadata = json::Raw(R"({"local_segment_id":" seg-1 "})");
       },
       "lan_quic"},
      {"blank segment never matches",
       [](C& c, K& k) {
         // Both sides are blank and would be equal after trimming; only the blank test on the
         // configured side prevents a match.
         k.LocalSegmentID = " ";
         c.Metadata = json::Raw(R"({"local_segment_id":" "})");
       },
       "direct_quic"},
      {"different segment",
       [](C& c, K& k) {
         k.LocalSegmentID = "seg-1";
         c.Metadata = json::Raw(R"({"local_segment_id":"seg-2"})");
       },
       "direct_quic"},
      {"same NAT group beats relay",
       [](C& c, K& k) {
         // The group ids differ in case only, and the reachability alone would have given
         // "relay_quic".
         k.LocalNATGroupID = "g1";
         c.Reachability = "relay";
         c.Metadata = json::Raw(R"({"nat_group_id":"G1"})");
       },
       "lan_quic"},
      {"relay reachability, trimmed and lower-cased", [](C& c, K&) { c.Reachability = " RELAY "; },
       "relay_quic"},
      {"relay required", [](C& c, K&) { c.ConnectivityMode = "Relay_Required"; }, "relay_quic"},
      {"relay endpoint", [](C& c, K&) { c.Metadata = json::Raw(R"({"relay_endpoint":"r:1"})"); },
       "relay_quic"},
      {"relay beats reverse",
       [](C& c, K&) {
         // Each of the two values alone would select a different mode; the relay rule comes first.
         c.Reachability = "relay";
         c.ConnectivityMode = "outbound_only";
       },
       "relay_quic"},
      {"outbound-only connectivity", [](C& c, K&) { c.ConnectivityMode = "outbound_only"; },
       "reverse_quic"},
      {"outbound-only reachability", [](C& c, K&) { c.Reachability = " Outbound_Only"; },
       "reverse_quic"},
      {"reverse beats ice",
       [](C& c, K&) {
         // The NAT type alone would give "ice_quic", so the outbound-only rule must run before it.
         c.ConnectivityMode = "outbound_only";
         c.NATType = "symmetric";
       },
       "reverse_quic"},
      {"any NAT type", [](C& c, K&) { c.NATType = "symmetric"; }, "ice_quic"},
      {"NAT type as stored, even blank", [](C& c, K&) { c.NATType = " "; }, "ice_quic"},
      {"stun server", [](C& c, K&) { c.Metadata = json::Raw(R"({"stun_server":"stun:1"})"); },
       "ice_quic"},
      {"ice foundation", [](C& c, K&) { c.Metadata = json::Raw(R"({"ice_foundation":"f"})"); },
       "ice_quic"},
      {"blank stun server", [](C& c, K&) { c.Metadata = json::Raw(R"({"stun_server":" "})"); },
       "direct_quic"},
      {"undecodable metadata is empty",
       [](C& c, K&) { c.Metadata = json::Raw(R"({"relay_endpoint":5})"); }, "direct_quic"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Candidate and configuration are built anew for each row, so a change in one row cannot leak
    // into the next.
    C c = cand("ep");
    K k = plannerConfig();
    tc.change(c, k);
    // The metadata is decoded after the change was applied, in the same order as the route builder
    // does it.
    EXPECT_EQ(
        fabricRouteModeForPeerEndpointCandidate(c, decodeFabricCandidateMetadata(c.Metadata), k),
        tc.mode);
  }
}

TEST(FabricRoutePlanner, HopsOfEachMode) {
  const FabricRoutePlannerConfig cfg = plannerConfig();
  // Endpoint id, pin, node id and address are all padded, and the address ends in two slashes, so
  // the expected hops below prove the trimming of each field.
  PeerEndpointCandidate c = withMetadata(cand(" ep-b "), R"({"peer_cert_sha256":" pin-b "})");
  c.NodeID = " node-b ";
  c.Address = " quic://10.0.0.2:19443// ";

  std::optional<FabricRoute> direct = fabricRouteForPeerEndpointCandidate(c, cfg, 220, 0, at(0));
  ASSERT_TRUE(direct.has_value());
  // The local hop has only a node and a mode; endpoint, address and pin belong to the peer hop.
  // Comparing whole hops would reveal a stray value in any field.
  EXPECT_THAT(direct->Hops, ElementsAre(FabricRouteHop{.NodeID = "n0", .Mode = "direct_quic"},
                                        FabricRouteHop{.NodeID = "node-b",
                                                       .Mode = "direct_quic",
                                                       .EndpointID = "ep-b",
                                                       .Address = "quic://10.0.0.2:19443",
                                                       .PeerCertSHA256 = "pin-b"}));
  EXPECT_EQ(direct->RouteID, "ep-b");
  EXPECT_EQ(direct->ClusterID, "cluster-1");
  EXPECT_EQ(direct->SourceNodeID, "n0");
  EXPECT_EQ(direct->DestinationNodeID, "node-b");
  EXPECT_EQ(direct->RelayCount, 0);
  EXPECT_EQ(direct->LastUpdatedAt, at(0));
  // No observation exists for this endpoint, and an unobserved endpoint counts as healthy and not
  // degraded.
  EXPECT_TRUE(direct->Healthy);
  EXPECT_FALSE(direct->Degraded);

  // A blank local node id drops the first hop instead of adding one without a name, and the
  // route's source stays empty.
  FabricRoutePlannerConfig noLocal = cfg;
  noLocal.LocalNodeID = "  ";
  std::optional<FabricRoute> alone = fabricRouteForPeerEndpointCandidate(c, noLocal, 220, 0, at(0));
  ASSERT_TRUE(alone.has_value());
  ASSERT_EQ(alone->Hops.size(), 1u);
  EXPECT_EQ(alone->Hops[0].NodeID, "node-b");
  EXPECT_EQ(alone->SourceNodeID, "");

  const FabricCandidateMetadata none;
  // The hop builder is called directly, because this candidate's own facts would select the direct
  // mode. In these three modes the local hop shares the mode of the peer hop; only a relayed route
  // sets them apart.
  for (std::string mode : {"lan_quic", "ice_quic", "reverse_quic"}) {
    std::vector<FabricRouteHop> hops = fabricRouteHopsForCandidate(c, none, mode, cfg);
    ASSERT_EQ(hops.size(), 2u) << mode;
    EXPECT_EQ(hops[0].Mode, mode);
    EXPECT_EQ(hops[1].Mode, mode);
  }
  // An empty or unknown mode gives no hops at all, not even the local one.
  EXPECT_TRUE(fabricRouteHopsForCandidate(c, none, "", cfg).empty());
  EXPECT_TRUE(fabricRouteHopsForCandidate(c, none, "tcp", cfg).empty());

  // The rows walk down the fallbacks: the relay's name comes from "relay_node_id", then
  // "via_node_id", then the word "relay". In the last row "/" still makes the route relayed but
  // trims to nothing, so the relay hop gets the peer's address.
  struct {
    std::string metadata;
    std::string relayNode;
    std::string relayAddress;
  } const relays[] = {
      {R"({"relay_endpoint":" quic://relay:7443/ ","relay_node_id":" r1 ","via_node_id":"v1"})",
       "r1", "quic://relay:7443"},
      {R"({"relay_endpoint":"relay:7443","via_node_id":" v1 "})", "v1", "relay:7443"},
      {R"({"relay_endpoint":"relay:7443"})", "relay", "relay:7443"},
      {R"({"relay_endpoint":"/"})", "relay",
       "quic://10.0.0.2:19443"},  // relayed, dialled at the peer
  };
  for (const auto& r : relays) {
    SCOPED_TRACE(r.metadata);
    PeerEndpointCandidate rc = c;
    // This replaces the metadata that held the pin, which is why the peer hops expected below have
    // none.
    rc.Metadata = json::Raw(r.metadata);
    // The transport is still plain "quic"; the relay endpoint in the metadata alone makes these
    // routes relayed.
    std::optional<FabricRoute> route = fabricRouteForPeerEndpointCandidate(rc, cfg, 200, 0, at(0));
    ASSERT_TRUE(route.has_value());
    EXPECT_THAT(route->Hops, ElementsAre(FabricRouteHop{.NodeID = "n0", .Mode = "direct_quic"},
                                         FabricRouteHop{.NodeID = r.relayNode,
                                                        .Mode = "relay_quic",
                                                        .EndpointID = "ep-b:relay",
                                                        .Address = r.relayAddress},
                                         FabricRouteHop{.NodeID = "node-b",
                                                        .Mode = "relay_quic",
                                                        .EndpointID = "ep-b",
                                                        .Address = "quic://10.0.0.2:19443"}));
    // The relay hop and the peer hop both have mode "relay_quic", so one relay gives a count of 2.
    EXPECT_EQ(route->RelayCount, 2);
  }
}

TEST(FabricRoutePlanner, CandidatesWithoutARoute) {
  const FabricRoutePlannerConfig cfg = plannerConfig();
  using C = PeerEndpointCandidate;
  // Each row spoils one required field of a usable candidate. The slash rows show that the address
  // is judged after trimming: " // " loses its blanks, then both slashes, and nothing is left.
  const std::vector<std::pair<std::string, std::function<void(C&)>>> cases = {
      {"tcp", [](C& c) { c.Transport = "tcp"; }},
      {"blank address", [](C& c) { c.Address = " "; }},
      {"slash address", [](C& c) { c.Address = "/"; }},
      {"padded slashes", [](C& c) { c.Address = " // "; }},
      {"blank endpoint", [](C& c) { c.EndpointID = "\t"; }},
      {"blank node", [](C& c) { c.NodeID = ""; }},
  };
  std::vector<PeerEndpointCandidate> all;
  for (const auto& [name, change] : cases) {
    C c = cand("ep-" + name);
    change(c);
    EXPECT_FALSE(fabricRouteForPeerEndpointCandidate(c, cfg, 220, 0, at(0)).has_value()) << name;
    all.push_back(c);
  }
  // The set for one node still names its target when no candidate gives a route, whereas the map
  // for many nodes drops such a node entirely.
  FabricRouteSet set = FabricRouteSetForPeerEndpointCandidates("node-b", all, cfg);
  EXPECT_EQ(set, (FabricRouteSet{.TargetKind = "node", .TargetID = "node-b"}));
  EXPECT_TRUE(FabricRouteSetsForPeerEndpointCandidates({{"node-b", all}}, cfg).empty());
}

TEST(FabricRoutePlanner, LatencyEstimates) {
  FabricRoutePlannerConfig cfg = plannerConfig();
  // "ep-obs" was observed an hour before the planner's time, and its 300 ms must still be used.
  // "ep-zero" has an observation without a latency, so at index 3 it gets the estimate 3 + 10 =
  // 13.
  cfg.Observations = {
      {"ep-obs", {.EndpointID = "ep-obs", .LastLatencyMs = 300, .ObservedAt = at(-3600)}},
      {"ep-zero", {.EndpointID = "ep-zero", .LastLatencyMs = 0}}};
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Estimates are written as index + base + score part: score 85 at index 1 with relay
  // reachability is 1 + 40 + 1, as (100 - 85) / 10 drops the remainder. For the smallest score,
  // the negation and the added 100 both stop at the maximum, which is then divided by 10. With the
  // largest index, adding the base already stops at the maximum.
  struct {
    PeerEndpointCandidate c;
    std::int64_t score, index, latency;
  } const cases[] = {
      {cand("ep"), 220, 0, 10},
      {cand("ep", "relay_quic", "relay"), 77, 2, 2 + 40 + 2},
      {cand("ep", "quic", " Relay "), 85, 1, 1 + 40 + 1},
      {cand("ep", "quic", "private"), 100, 0, 3},
      {cand("ep", "quic", "outbound_only"), 99, 1, 1 + 25 + 0},
      {cand("ep", "quic", "other"), 91, 0, 10},
      {cand(" ep-obs "), 220, 5, 300},  // observed latency, whatever its age, under the trimmed id
      {cand("ep-zero"), 220, 3, 13},
      // Saturating: a floor score or a huge index never wraps into a small latency.
      {cand("ep"), kMin, 5, 5 + 10 + kMax / 10},
      {cand("ep"), 0, kMax, kMax},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(fabricRouteLatencyFromCandidate(tc.c, cfg, tc.score, tc.index), tc.latency)
        << tc.c.EndpointID << " " << tc.c.Reachability << " " << tc.score;
  }
}

TEST(FabricRoutePlanner, CapacityHealthAndLoad) {
  // Relayed and reverse routes use their own limit when it is above 0, then the default, then 100.
  // The last direct and local rows set both special limits to 64 to show that other modes ignore
  // them.
  struct {
    std::string mode;
    std::int64_t def, relay, reverse, capacity;
  } const capacities[] = {
      {"relay_quic", 0, 0, 0, 100},    {"relay_quic", 80, 0, 0, 80},
      {"relay_quic", 80, 64, 32, 64},  {"reverse_quic", 0, 64, 0, 100},
      {"reverse_quic", -1, 0, 32, 32}, {"direct_quic", 0, 64, 64, 100},
      {"lan_quic", 50, 64, 64, 50},
  };
  for (const auto& tc : capacities) {
    FabricRoutePlannerConfig cfg{
        .DefaultCapacity = tc.def, .RelayCapacity = tc.relay, .ReverseCapacity = tc.reverse};
    EXPECT_EQ(fabricRouteCapacityForMode(tc.mode, cfg), tc.capacity) << tc.mode << " " << tc.def;
  }

  FabricRoutePlannerConfig cfg = plannerConfig();
  // The values sit on both sides of the limits: 249 ms is not degraded and 250 ms is; reliability
  // 50 is healthy, 40 and -1 are not. "l250" leaves the reliability at 0, which counts as healthy,
  // so it is degraded and healthy at once.
  cfg.Observations = {
      {"slow", {.LastLatencyMs = 300, .ReliabilityScore = 40, .ObservedAt = at(-3600)}},
      {"r50", {.LastLatencyMs = 249, .ReliabilityScore = 50}},
      {"l250", {.LastLatencyMs = 250}},
      {"neg", {.ReliabilityScore = -1}},
  };
  // The last-seen time lies far outside any age limit used here, yet the count of 7 must still
  // reach the route, because only the ranking looks at the age.
  cfg.CapacityPressure = {{"slow", {.Count = 7, .LastSeenUnixSec = 1}}};
  struct {
    std::string endpoint;
    bool healthy, degraded;
    std::int64_t latency;
  } const health[] = {
      {" slow ", false, true, 300}, {"r50", true, false, 249}, {"l250", true, true, 250},
      {"neg", false, false, 10},    {"none", true, false, 10},
  };
  // The rows go through the route builder rather than a helper, so the flags and the latency are
  // checked as they end up in a route. The padded " slow " must find the entry stored under
  // "slow".
  for (const auto& tc : health) {
    std::optional<FabricRoute> r =
        fabricRouteForPeerEndpointCandidate(cand(tc.endpoint), cfg, 220, 0, at(0));
    ASSERT_TRUE(r.has_value()) << tc.endpoint;
    EXPECT_EQ(r->Healthy, tc.healthy) << tc.endpoint;
    EXPECT_EQ(r->Degraded, tc.degraded) << tc.endpoint;
    EXPECT_EQ(r->BaseLatencyMs, tc.latency) << tc.endpoint;
  }
  // The load is the pressure count under the trimmed id, with no age test.
  EXPECT_EQ(candidatePressureCount(" slow ", cfg), 7);
  EXPECT_EQ(candidatePressureCount("none", cfg), 0);
  EXPECT_EQ(fabricRouteForPeerEndpointCandidate(cand(" slow "), cfg, 220, 0, at(0))->ActiveChannels,
            7);
}

TEST(FabricRoutePlanner, RouteSetOrderAndTheIndexOfRouteLessCandidates) {
  FabricRoutePlannerConfig cfg = plannerConfig();
  // The number in each of these remarks is the rank score. Ordered by it, the candidates take
  // index 0 (220), 1 (205) and 2 (85).
  PeerEndpointCandidate noAddress = cand("ep-none");  // 220, ranked first, no route
  noAddress.Address = "";
  PeerEndpointCandidate relay =
      cand("ep-relay", "relay_quic", "relay", "relay_required", "symmetric");  // 85
  PeerEndpointCandidate priv = cand("ep-priv", "quic", "private");             // 205
  priv.NodeID = " node-b ";

  // The input order differs from the rank order on purpose. The blank target makes the set take
  // its id from the relayed candidate, which is first in the input but last in rank.
  FabricRouteSet set = FabricRouteSetForPeerEndpointCandidates("  ", {relay, noAddress, priv}, cfg);
  EXPECT_EQ(set.TargetKind, "node");
  EXPECT_EQ(set.TargetID, "node-b");  // from the first candidate in input order
  EXPECT_EQ(set.Primary.RouteID, "ep-priv");
  // Private reachability has base 3 and score 205 adds nothing, so the result is 4. It would be 3
  // if candidates without a route were left out of the count.
  EXPECT_EQ(set.Primary.BaseLatencyMs, 1 + 3);  // index 1: the route-less candidate counts
  ASSERT_EQ(set.WarmStandby.size(), 1u);
  EXPECT_EQ(set.WarmStandby[0].RouteID, "ep-relay");
  // Index 2 plus base 40 plus (100 - 85) / 10 = 1 gives 43.
  EXPECT_EQ(set.WarmStandby[0].BaseLatencyMs, 2 + 40 + 1);
  EXPECT_EQ(set.WarmStandby[0].Capacity, 100);
  EXPECT_TRUE(set.ColdFallbacks.empty());

  // Without candidates there is no node id to fall back on, so the given target is trimmed and
  // kept, and the set holds no route.
  EXPECT_EQ(FabricRouteSetForPeerEndpointCandidates(" node-x ", {}, cfg),
            (FabricRouteSet{.TargetKind = "node", .TargetID = "node-x"}));
}

TEST(FabricRoutePlanner, RankingUsesThePlannerAgeLimits) {
  // Two equal candidates; "ep-a" would win on its observation or lose on its
  // pressure only while those are recent enough for the planner.
  FabricRoutePlannerConfig cfg = plannerConfig();
  // The planner's time is at(0), so this observation is 31 seconds old: just past the default
  // limit but well within the one minute set further down.
  cfg.Observations = {{"ep-a", {.LastLatencyMs = 20, .ObservedAt = at(-31)}}};
  // "ep-b" comes first in the input, so a win of "ep-a" cannot be explained by input order.
  const std::vector<PeerEndpointCandidate> cs = {cand("ep-b"), cand("ep-a")};
  // 31 s is beyond the default 30 s: stale, -12, so ep-b leads.
  EXPECT_EQ(FabricRouteSetForPeerEndpointCandidates("node-b", cs, cfg).Primary.RouteID, "ep-b");
  // Nothing but the age limit changes here, so the new winner proves that the configured limit
  // reaches the ranking.
  cfg.MaxObservationAge = 1min;
  EXPECT_EQ(FabricRouteSetForPeerEndpointCandidates("node-b", cs, cfg).Primary.RouteID, "ep-a");

  // The observation is removed so that the pressure is the only difference left between the two
  // candidates.
  cfg.Observations.clear();
  cfg.CapacityPressure = {{"ep-a", {.Count = 8, .LastSeenUnixSec = at(-11).unix_seconds()}}};
  // Pressure 11 s old is stale against the default 10 s and costs nothing:
  // the tie goes to the smaller endpoint id.
  EXPECT_EQ(FabricRouteSetForPeerEndpointCandidates("node-b", cs, cfg).Primary.RouteID, "ep-a");
  // With the longer limit the 11-second-old pressure counts against "ep-a", and "ep-b" takes the
  // lead.
  cfg.MaxCapacityPressureAge = 1min;
  FabricRouteSet loaded = FabricRouteSetForPeerEndpointCandidates("node-b", cs, cfg);
  EXPECT_EQ(loaded.Primary.RouteID, "ep-b");
  // The loaded candidate is still planned, as a standby, and carries its pressure count as current
  // load.
  EXPECT_EQ(loaded.WarmStandby.at(0).ActiveChannels, 8);
}

TEST(FabricRoutePlanner, RouteSetsOfManyNodes) {
  const FabricRoutePlannerConfig cfg = plannerConfig();
  PeerEndpointCandidate tcp = cand("ep-tcp", "tcp");
  PeerEndpointCandidate c1 = cand("ep-1");
  c1.NodeID = "n1";
  PeerEndpointCandidate c2 = cand("ep-2");
  c2.NodeID = "n2";
  PeerEndpointCandidate c2b = cand("ep-2b");
  c2b.NodeID = "n2";

  // Of six keys only two sets remain. The blank key is skipped, "n3" has only a tcp candidate and
  // "n4" has none, while " n2" and "n2" trim to the same id and share one entry.
  std::map<std::string, FabricRouteSet> sets = FabricRouteSetsForPeerEndpointCandidates(
      {{" n1 ", {c1}}, {"  ", {c1}}, {"n3", {tcp}}, {"n4", {}}, {" n2", {c2}}, {"n2", {c2b}}}, cfg);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets.at("n1").TargetID, "n1");
  EXPECT_EQ(sets.at("n1").Primary.RouteID, "ep-1");
  EXPECT_EQ(sets.at("n2").Primary.RouteID, "ep-2b");  // the later key in byte order

  // A later key that yields no route leaves the earlier key's set in place.
  sets = FabricRouteSetsForPeerEndpointCandidates({{" n2", {c2}}, {"n2", {tcp}}}, cfg);
  // The later key "n2" has only a tcp candidate here, so its result is dropped before it could
  // replace the set stored from " n2".
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets.at("n2").Primary.RouteID, "ep-2");

  EXPECT_TRUE(FabricRouteSetsForPeerEndpointCandidates({}, cfg).empty());
}

// Planning A (public, direct), B (relayed) and C (tcp) toward one node, then
// choosing and dialling with the health tracker in between.
TEST(FabricRoutePlanner, PlanChooseAndDial) {
  // Relayed and default capacity differ, so the 64 expected on the standby route shows which of
  // the two was used.
  FabricRoutePlannerConfig cfg{.ClusterID = "cluster-1",
                               .LocalNodeID = "n0",
                               .DefaultCapacity = 100,
                               .RelayCapacity = 64,
                               .ReverseCapacity = 64,
                               .Now = at(0)};
  PeerEndpointCandidate a = withMetadata(cand("A"), R"({"peer_cert_sha256":"pin-b"})");
  // The pin is stored under the second key here, while A has it under the first; both must arrive
  // at the dial target.
  PeerEndpointCandidate b =
      withMetadata(cand("B", "relay_quic", "relay", "relay_required", "symmetric"),
                   R"({"relay_node_id":"n9","relay_endpoint":"quic://10.0.0.9:19443",)"
                   R"("tls_cert_sha256":"pin-b"})");
  // The peer's address differs from the relay endpoint in the metadata, so the dial check below
  // can tell which of the two was used.
  b.Address = "quic://198.51.100.2:19443";
  PeerEndpointCandidate c = cand("C", "tcp");
  c.Address = "10.0.0.2:80";

  // The candidates are passed from worst to best, so the expected order can only come from the
  // ranking.
  std::map<std::string, FabricRouteSet> sets =
      FabricRouteSetsForPeerEndpointCandidates({{"node-b", {c, b, a}}}, cfg);
  ASSERT_EQ(sets.size(), 1u);
  // This is a copy; the map entry stays as planned and is compared with it at the end.
  const FabricRouteSet stored = sets.at("node-b");
  EXPECT_EQ(stored.Primary.RouteID, "A");
  // A is at index 0 with public reachability and a score above 100, so only the base of 10
  // remains.
  EXPECT_EQ(stored.Primary.BaseLatencyMs, 10);
  ASSERT_EQ(stored.WarmStandby.size(), 1u);  // C has no route
  const FabricRoute& standby = stored.WarmStandby[0];
  EXPECT_EQ(standby.RouteID, "B");
  ASSERT_EQ(standby.Hops.size(), 3u);
  EXPECT_EQ(standby.RelayCount, 2);
  EXPECT_EQ(standby.Capacity, 64);
  EXPECT_EQ(standby.BaseLatencyMs, 1 + 40 + 1);  // score 85 at index 1

  // Both are dialled at the peer hop: the relayed route names its relay but
  // connects to the peer's own address.
  Result<FabricTransportTarget> dialA = FabricTransportTargetForRoute(stored.Primary);
  ASSERT_TRUE(dialA.has_value());
  EXPECT_EQ(dialA->PeerID, "node-b");
  EXPECT_EQ(dialA->Endpoint, "quic://10.0.0.2:19443");
  EXPECT_EQ(dialA->Transport, "direct_quic");
  EXPECT_EQ(dialA->PeerCertSHA256, "pin-b");
  Result<FabricTransportTarget> dialB = FabricTransportTargetForRoute(standby);
  ASSERT_TRUE(dialB.has_value());
  EXPECT_EQ(dialB->PeerID, "node-b");
  EXPECT_EQ(dialB->Endpoint, "quic://198.51.100.2:19443");
  EXPECT_EQ(dialB->Transport, "relay_quic");
  EXPECT_EQ(dialB->PeerCertSHA256, "pin-b");

  const FabricChannelSpec spec{.ChannelID = "ch-1",
                               .ClusterID = "cluster-1",
                               .SourceNodeID = "n0",
                               .TargetKind = "node",
                               .TargetID = "node-b"};
  const FabricRouteScheduler scheduler = NewFabricRouteScheduler({});
  // The 30 seconds are how long a route stays out after a failure, which sets the times used
  // below.
  FabricRouteHealthTracker health(30s);
  // On failure the error text is returned in place of a route id, so a failed choice shows its
  // reason in the test output. Health is applied afresh at each call, with the same time that the
  // scheduler gets.
  auto choose = [&](Time now) {
    Result<FabricRouteChoice> choice = scheduler.ChooseRoute(spec, health.Apply(stored, now), now);
    return choice ? choice->Route.RouteID : choice.error().message();
  };
  EXPECT_EQ(choose(at(1)), "A");
  // The failure at second 1 keeps A out until second 31. At 30.9 the standby B is still chosen,
  // and at exactly 31 A is back, so the end of the span no longer belongs to it.
  health.MarkFailure("A", "dial timeout", at(1));
  EXPECT_EQ(choose(at(2)), "B");
  EXPECT_EQ(choose(at(30.9)), "B");
  EXPECT_EQ(choose(at(31)), "A");  // the quarantine has ended
  // Failures live in the tracker alone: applying them yields a set for one choice and leaves the
  // planned set as it was, which is why A can return without planning again.
  EXPECT_EQ(sets.at("node-b"), stored);
}

}  // namespace
}  // namespace qim::mesh

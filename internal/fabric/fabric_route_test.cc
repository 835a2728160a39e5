/*
 * Exercises the helpers that stand between a stored route set and a dialled peer: spec validation,
 * load percentage, the usability filter, flattening and rebuilding of sets, and the choice of the
 * hop to dial. The tests that mutate a spec or route from a case table start each case from a
 * fresh valid one, so a failure points at the altered field. Many expectations fix where blanks
 * are trimmed and where text is compared exactly as stored.
 */
#include "internal/fabric/fabric_route.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/fabric/routing_test_util.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {
namespace {

using testing::route;
using testing::set;
using testing::spec;

TEST(FabricRoute, ChannelSpecValidation) {
  EXPECT_TRUE(ValidateFabricChannelSpec(spec()).has_value());
  EXPECT_TRUE(ValidateFabricChannelSpec([] { auto s = spec(); s.TargetKind = "pool"; return s; }())
                  .has_value());
  struct Case {
    std::string name;
    void (*mutate)(FabricChannelSpec&);
  };
  // Ids count as blank after trimming, the no-break space included, but TargetKind is matched
  // exactly, so a padded or capitalised kind is refused rather than repaired.
  std::vector<Case> bad = {
      {"blank channel", [](FabricChannelSpec& s) { s.ChannelID = " \t"; }},
      {"blank cluster", [](FabricChannelSpec& s) { s.ClusterID = ""; }},
      {"blank source", [](FabricChannelSpec& s) { s.SourceNodeID = "\u00a0"; }},
      {"blank target", [](FabricChannelSpec& s) { s.TargetID = "  "; }},
      {"kind case", [](FabricChannelSpec& s) { s.TargetKind = "Node"; }},
      {"kind blanks", [](FabricChannelSpec& s) { s.TargetKind = " node"; }},
      {"kind empty", [](FabricChannelSpec& s) { s.TargetKind = ""; }},
  };
  for (const Case& c : bad) {
    FabricChannelSpec s = spec();
    c.mutate(s);
    Status st = ValidateFabricChannelSpec(s);
    // Stops the test here, since error() may be read only on a status that holds one.
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(is(st.error(), ErrFabricChannelInvalid)) << c.name;
  }
}

TEST(FabricRoute, PressurePercent) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t capacity, active, projected, want;
  };
  // The figure is (active + projected) × 100 / capacity, rounded down and held within 0 to 100; a
  // capacity of 0 or less means full. So 1 of 3 gives 33, and -5 plus 1 of 10 gives 0. big is odd,
  // so big / 2 is a little under half and gives 49.
  for (Case c : std::vector<Case>{
           {0, 0, 0, 100},      {0, 5, 1, 100},   {-3, 0, 1, 100},
           {3, 3, 0, 100},      {3, 3, 1, 100},   {4, 2, 0, 50},
           {4, 2, 1, 75},       {10, 0, 0, 0},    {10, -5, 1, 0},
           {3, 1, 0, 33},       {10, 9, 1, 100},  {10, 8, 1, 90},
           // Huge counts stay full instead of wrapping into a light route.
           {big, big, 1, 100},  {big, big - 1, 0, 99},  {big, big / 2, 0, 49},
           {10, big, big, 100}, {1000, big / 50, 0, 100}}) {
    FabricRoute r{.Capacity = c.capacity, .ActiveChannels = c.active};
    EXPECT_EQ(fabricRoutePressurePercent(r, c.projected), c.want)
        << c.capacity << "/" << c.active << "+" << c.projected;
  }
}

TEST(FabricRoute, UsabilityComparesExactly) {
  struct Case {
    std::string name;
    void (*mutateRoute)(FabricRoute&);
    void (*mutateSpec)(FabricChannelSpec&);
    bool want;
  };
  auto none = [](FabricRoute&) {};
  auto noSpec = [](FabricChannelSpec&) {};
  // An empty destination on the route sets no condition. DestinationNodeID matters only for kind
  // node and PoolID only for kind pool. The pool cases keep the spec's TargetID, which is why
  // node-b is the matching pool.
  std::vector<Case> cases = {
      {"plain", none, noSpec, true},
      {"blank id", [](FabricRoute& r) { r.RouteID = " "; }, noSpec, false},
      {"unhealthy", [](FabricRoute& r) { r.Healthy = false; }, noSpec, false},
      {"degraded is usable", [](FabricRoute& r) { r.Degraded = true; }, noSpec, true},
      {"cluster equal", [](FabricRoute& r) { r.ClusterID = "cluster-1"; }, noSpec, true},
      {"cluster differs", [](FabricRoute& r) { r.ClusterID = "cluster-2"; }, noSpec, false},
      {"cluster case", [](FabricRoute& r) { r.ClusterID = "Cluster-1"; }, noSpec, false},
      {"cluster blanks", [](FabricRoute& r) { r.ClusterID = "cluster-1 "; }, noSpec, false},
      {"source equal", [](FabricRoute& r) { r.SourceNodeID = "node-a"; }, noSpec, true},
      {"source differs", [](FabricRoute& r) { r.SourceNodeID = "node-x"; }, noSpec, false},
      {"destination differs", [](FabricRoute& r) { r.DestinationNodeID = "node-c"; }, noSpec, false},
      {"destination empty", [](FabricRoute& r) { r.DestinationNodeID = ""; }, noSpec, true},
      {"destination case", [](FabricRoute& r) { r.DestinationNodeID = "NODE-B"; }, noSpec, false},
      {"pool kind ignores destination", [](FabricRoute& r) { r.DestinationNodeID = "node-c"; },
       [](FabricChannelSpec& s) { s.TargetKind = "pool"; }, true},
      {"pool equal", [](FabricRoute& r) { r.PoolID = "node-b"; },
       [](FabricChannelSpec& s) { s.TargetKind = "pool"; }, true},
      {"pool differs", [](FabricRoute& r) { r.PoolID = "pool-9"; },
       [](FabricChannelSpec& s) { s.TargetKind = "pool"; }, false},
      {"node kind ignores pool", [](FabricRoute& r) { r.PoolID = "pool-9"; }, noSpec, true},
      {"forbidden hop (trimmed in the list)", none,
       [](FabricChannelSpec& s) { s.ForbiddenHops = {" node-a "}; }, false},
      {"forbidden list case", none, [](FabricChannelSpec& s) { s.ForbiddenHops = {"NODE-A"}; }, true},
      {"blank forbidden entries", none, [](FabricChannelSpec& s) { s.ForbiddenHops = {"", "  "}; }, true},
  };
  for (const Case& c : cases) {
    FabricRoute r = route("r1");
    FabricChannelSpec s = spec();
    c.mutateRoute(r);
    c.mutateSpec(s);
    // The forbidden set is built after the spec's mutation, or the case's entries would be missed.
    // Entries match after trimming, case still counts, and blank ones exclude nothing.
    EXPECT_EQ(fabricRouteUsable(s, r, stringSet(s.ForbiddenHops), Time::now()), c.want) << c.name;
  }
}

TEST(FabricRoute, FlattenFindAndRebuild) {
  FabricRouteSet s = set(route(" "), {route("w1"), route("w2")}, {route("c1")});
  // The order is primary, warm, then cold; the blank primary is left out, so three of the four
  // routes remain.
  std::vector<FabricRoute> flat = flattenFabricRouteSet(s);
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0].RouteID, "w1");
  EXPECT_EQ(flat[2].RouteID, "c1");

  EXPECT_EQ(findFabricRoute(s, "  c1\t")->RouteID, "c1");  // the id asked for is trimmed
  // The stored primary's id is a blank too, yet asking for a blank finds nothing.
  EXPECT_FALSE(findFabricRoute(s, " ").has_value());
  EXPECT_FALSE(findFabricRoute(s, "C1").has_value());
  FabricRouteSet padded = set(route(" p1 "));
  EXPECT_FALSE(findFabricRoute(padded, "p1").has_value());  // stored ids are compared as stored

  // The first route becomes the primary and the rest go to warm standby; the original tiers are
  // not restored, while the target is taken from s.
  FabricRouteSet rebuilt = routeSetFromRoutes(s, {route("x"), route("y"), route("z")});
  EXPECT_EQ(rebuilt.TargetID, "node-b");
  EXPECT_EQ(rebuilt.Primary.RouteID, "x");
  ASSERT_EQ(rebuilt.WarmStandby.size(), 2u);
  EXPECT_TRUE(rebuilt.ColdFallbacks.empty());
  FabricRouteSet empty = routeSetFromRoutes(s, {});
  // Without routes just the target survives; none of the old routes in s may show through.
  EXPECT_EQ(empty, (FabricRouteSet{.TargetKind = "node", .TargetID = "node-b"}));

  FabricRouteSet mapped = mapFabricRouteSet(s, [](const FabricRoute& r) {
    FabricRoute m = r;
    m.ActiveChannels = 7;
    return m;
  });
  EXPECT_EQ(mapped.Primary.ActiveChannels, 0);  // a blank primary is left alone
  EXPECT_EQ(mapped.WarmStandby[1].ActiveChannels, 7);
  EXPECT_EQ(mapped.ColdFallbacks[0].ActiveChannels, 7);
  // The mapping works on copies, so the source set keeps its counts.
  EXPECT_EQ(s.WarmStandby[1].ActiveChannels, 0);
}

TEST(FabricRoute, DialTargetIsTheLastAddressedHop) {
  // The last hop carries padded values to show which fields are trimmed for dialling, and no mode
  // to show the default label.
  FabricRoute r{.RouteID = "r1",
                .Hops = {{.NodeID = "node-a"},
                         {.NodeID = "relay-1", .Mode = "relay_quic", .Address = "10.0.0.9:1"},
                         {.NodeID = " node-b ", .EndpointID = " ep-b ", .Address = " quic://10.0.0.2:19443 ",
                          .PeerCertSHA256 = " abcd "}}};
  Result<FabricTransportTarget> t = FabricTransportTargetForRoute(r);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->PeerID, "node-b");
  EXPECT_EQ(t->Endpoint, "quic://10.0.0.2:19443");
  EXPECT_EQ(t->EndpointID, " ep-b ");  // as stored
  EXPECT_EQ(t->Transport, "quic");     // empty mode
  EXPECT_EQ(t->PeerCertSHA256, "abcd");
  // A route supplies neither a token nor a payload limit; both stay at their defaults for the
  // caller to fill.
  EXPECT_TRUE(t->Token.empty());
  EXPECT_EQ(t->MaxPayload, 0);

  // Every mode is dialled at the peer hop: a relay route's last hop, not the relay.
  r.Hops[2].Mode = "relay_quic";
  EXPECT_EQ(FabricTransportTargetForRoute(r)->Transport, "relay_quic");
  EXPECT_EQ(FabricTransportTargetForRoute(r)->PeerID, "node-b");
  // The same for every mode, the label being the mode as stored.
  for (std::string mode : {"direct_quic", "lan_quic", "ice_quic", "relay_quic", "reverse_quic", "Odd"}) {
    r.Hops[2].Mode = mode;
    Result<FabricTransportTarget> m = FabricTransportTargetForRoute(r);
    ASSERT_TRUE(m.has_value()) << mode;
    EXPECT_EQ(m->Transport, mode);
    EXPECT_EQ(m->PeerID, "node-b") << mode;
  }
  // A last hop without address falls back to the one before.
  r.Hops[2].Address = "  ";
  // A blank address counts as none, so the search moves back from hop 2 to hop 1.
  EXPECT_EQ(FabricTransportTargetForRoute(r)->PeerID, "relay-1");

  r.Hops[1].Address = "";
  Result<FabricTransportTarget> none = FabricTransportTargetForRoute(r);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(is(none.error(), ErrFabricRouteNotFound));
  // The route's id follows the sentinel's text, and is() still recognises the error.
  EXPECT_EQ(none.error().message(), "fabric route not found: route r1 has no transport endpoint");

  Result<FabricTransportTarget> blank = FabricTransportTargetForRoute(route(" "));
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().same(ErrFabricRouteNotFound));
}

TEST(FabricRoute, TrimSpaceFollowsUnicodeWhiteSpace) {
  // Only the ends are trimmed; the blank between x and y stays.
  EXPECT_EQ(trimSpace(" \t\r\n\v\fx y\u00a0\u3000\u2009"), "x y");
  EXPECT_EQ(trimSpace("\u0085a\u2028"), "a");
  EXPECT_EQ(trimSpace("\u00e9"), "\u00e9");  // a non-space multibyte character stays
  EXPECT_EQ(trimSpace("   "), "");
}

}  // namespace
}  // namespace qim::mesh

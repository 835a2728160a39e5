// The route-health routes derived from configured routes and path
// decisions, and the decision that applies to each route.
#include "internal/node/meshruntime/mesh_route_health.h"

#include <gtest/gtest.h>

namespace qim::node_agent {
namespace {

using Hops = std::vector<std::string>;

// One ttl value fills both limits. The default of 0 leaves them unset for tests that do not look
// at them.
mesh::SyntheticRoute configured(std::string id, Hops hops, std::int64_t ttl = 0) {
  mesh::SyntheticRoute r;
  r.RouteID = std::move(id);
  r.ClusterID = "c1";
  r.SourceNodeID = hops.empty() ? "" : hops.front();
  r.DestinationNodeID = hops.empty() ? "" : hops.back();
  r.Hops = std::move(hops);
  r.AllowedChannels = {"vpn_packet"};
  r.MaxTTL = ttl;
  r.MaxHops = ttl;
  r.PolicyVersion = "p1";
  r.PeerDirectoryVersion = "pd1";
  return r;
}

// A decision that is accepted as it stands: it is marked control-plane only, which the derivation
// requires. The blanks around the generation show that it is trimmed before it becomes the route
// version.
client::RoutePathDecision decision(std::string route, Hops hops) {
  client::RoutePathDecision d;
  d.RouteID = std::move(route);
  d.EffectiveHops = std::move(hops);
  d.ControlPlaneOnly = true;
  d.Generation = " gen-2 ";
  return d;
}

client::RoutePathDecisionReport report(std::vector<client::RoutePathDecision> ds) {
  client::RoutePathDecisionReport r;
  r.Decisions = std::move(ds);
  return r;
}

TEST(RouteHealthRoutes, CleanNodePath) {
  // Entries are trimmed first and dropped if nothing is left, and the order of the rest is kept.
  EXPECT_EQ(cleanNodePath({" a ", "", "  ", "b", "\tc"}), (Hops{"a", "b", "c"}));
  EXPECT_TRUE(cleanNodePath({}).empty());
}

// A configured route without an id is dropped even when there are no decisions at all.
TEST(RouteHealthRoutes, WithoutReportTheConfiguredRoutesWithAnId) {
  auto routes = std::vector{configured("r1", {"a", "b"}), configured("", {"a", "c"})};
  auto got = routeHealthRoutesFromPathDecisions(routes, std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], routes[0]);
}

// Decisions that add no route, each alone over one configured route.
TEST(RouteHealthRoutes, DecisionsThatAddNothing) {
  // Each row spoils one property of an otherwise acceptable decision. The rows with an id name r9,
  // which is not configured, so a decision accepted by mistake would show up as a second route.
  // The "one hop" row lists three entries, but cleaning leaves just a, and a path needs two ends.
  struct Case {
    const char* name;
    client::RoutePathDecision d;
  } cases[] = {
      {"production",
       [] {
         auto d = decision("r9", {"a", "b"});
         d.ProductionForwarding = true;
         return d;
       }()},
      {"not control plane",
       [] {
         auto d = decision("r9", {"a", "b"});
         d.ControlPlaneOnly = false;
         return d;
       }()},
      {"one hop", decision("r9", {"a", " ", ""})},
      {"no hops",
       [] {
         auto d = decision("r9", {});
         d.EffectiveHops.reset();
         return d;
       }()},
      {"blank route id", decision("  ", {"a", "b"})},
  };
  auto routes = std::vector{configured("r1", {"a", "b"})};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(routeHealthRoutesFromPathDecisions(routes, report({c.d})), routes);
  }
}

TEST(RouteHealthRoutes, DecisionForAnUnconfiguredRouteAppendsOne) {
  // Cleaning leaves a, b, c. The ends come from that path because the decision names none. The
  // limits follow from it too: MaxTTL is the number of nodes, 3, and MaxHops the number of links
  // between them, 2.
  auto d = decision("r9", {" a ", "b", "", "c"});
  d.ClusterID = "c1";
  auto got = routeHealthRoutesFromPathDecisions({configured("r1", {"a", "b"})}, report({d}));
  ASSERT_EQ(got.size(), 2u);
  const auto& r = got[1];
  EXPECT_EQ(r.RouteID, "r9");
  EXPECT_EQ(r.ClusterID, "c1");
  EXPECT_EQ(r.Hops, (Hops{"a", "b", "c"}));
  EXPECT_EQ(r.SourceNodeID, "a");
  EXPECT_EQ(r.DestinationNodeID, "c");
  // There is no configured route to take channels from, so the new route gets these two control
  // channels.
  EXPECT_EQ(r.AllowedChannels, (Hops{"fabric_control", "route_control"}));
  EXPECT_EQ(r.MaxTTL, 3);
  EXPECT_EQ(r.MaxHops, 2);
  EXPECT_EQ(r.RouteVersion, "gen-2");
}

// The decision replaces the path and, where it names them, the ends: src and dst win over the
// first and last hop. Channels, policy version and directory version stay those of the configured
// route.
TEST(RouteHealthRoutes, DecisionTakesOverAConfiguredRoute) {
  auto d = decision("r1", {"a", "x", "y", "b"});
  d.SourceNodeID = "src";
  d.DestinationNodeID = "dst";
  d.ExpiresAt = Time::from_unix(1'900'000'000);
  auto got = routeHealthRoutesFromPathDecisions(
      {configured("r1", {"a", "b"}, 10), configured("r2", {"a", "c"}, 1)},
      report({d, decision("r2", {"a", "z", "c"})}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Hops, (Hops{"a", "x", "y", "b"}));
  EXPECT_EQ(got[0].SourceNodeID, "src");
  EXPECT_EQ(got[0].DestinationNodeID, "dst");
  EXPECT_EQ(got[0].ExpiresAt, d.ExpiresAt);
  EXPECT_EQ(got[0].MaxTTL, 10);  // kept: higher than the hop count
  EXPECT_EQ(got[0].MaxHops, 10);
  EXPECT_EQ(got[0].AllowedChannels, (Hops{"vpn_packet"}));
  EXPECT_EQ(got[0].PolicyVersion, "p1");
  EXPECT_EQ(got[0].PeerDirectoryVersion, "pd1");
  // The limits are raised when the new path needs more and are never lowered. r2 had 1 for both,
  // but a, z, c needs 3 and 2, while r1 needs just 4 and 3 and keeps its 10.
  EXPECT_EQ(got[1].MaxTTL, 3);  // raised
  EXPECT_EQ(got[1].MaxHops, 2);
}

// Decisions are applied in report order, each on the result so far, so two for r9 give one route.
// The first sets MaxTTL to 2, and the longer path of the second raises it to 4.
TEST(RouteHealthRoutes, LaterDecisionWorksOnTheEarlierResult) {
  auto first = decision("r9", {"a", "b"});
  auto second = decision("r9", {"a", "c", "d", "e"});
  second.Generation = "";
  auto got = routeHealthRoutesFromPathDecisions({}, report({first, second}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Hops, (Hops{"a", "c", "d", "e"}));
  EXPECT_EQ(got[0].RouteVersion, "gen-2");  // a blank generation keeps the earlier one
  EXPECT_EQ(got[0].MaxTTL, 4);
}

// Reduces the decisions to one for each route id. A stale relay replacement beats a plain decision
// whichever comes first, and between two replacements the first one stays.
TEST(RoutePathDecisionsByRoute, StaleRelayReplacementWins) {
  auto plain = decision("r1", {"a", "b"});
  plain.DecisionID = "plain";
  auto repl = decision("r1", {"a", "c"});
  repl.DecisionID = "repl";
  repl.DecisionSource = "stale_relay_replacement";
  auto repl2 = repl;
  repl2.DecisionID = "repl2";
  auto blank = decision(" ", {"a", "b"});

  EXPECT_EQ(routePathDecisionsByRoute(report({plain, repl})).at("r1").DecisionID, "repl");
  EXPECT_EQ(routePathDecisionsByRoute(report({repl, plain})).at("r1").DecisionID, "repl");
  EXPECT_EQ(routePathDecisionsByRoute(report({repl, repl2})).at("r1").DecisionID, "repl");
  EXPECT_EQ(routePathDecisionsByRoute(report({plain, plain})).size(), 1u);
  // A decision with a blank route id cannot be assigned to a route and is left out of the map.
  EXPECT_TRUE(routePathDecisionsByRoute(report({blank})).empty());
  EXPECT_TRUE(routePathDecisionsByRoute(std::nullopt).empty());
}

}  // namespace
}  // namespace qim::node_agent

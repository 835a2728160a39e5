/*
 * Runs one table of cases against the route configuration check. Each row starts from a passing
 * envelope and a list holding one matching route, then edits either or both. Where an edit to one
 * side would trip an earlier rule, the row changes the other side as well, so that the intended
 * check is the one reached. Only the route check is called, so an envelope here need not satisfy
 * the general envelope validation.
 */
#include "internal/meshproto/production_route_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/meshproto/envelope_test_util.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {
namespace {

using testing::nodeB;
using testing::routeABC;
using testing::testNow;
using testing::validEnvelope;
using namespace std::chrono_literals;

// One table row. `change` receives the envelope and the route list, because many rules compare the
// two; a row that passes leaves `text` empty.
struct Case {
  std::string name;
  std::function<void(ProductionEnvelope&, std::vector<SyntheticRoute>&)> change;
  const Error* sentinel;  // nullptr: passes
  std::string text;
};

// Matching is by exact text throughout: " r1" does not find route r1, and "VPN_PACKET" does not
// allow the channel vpn_packet. The expiry rows mark the edge: an envelope ending with its route
// passes, and one lasting 1 ns longer fails.
TEST(ValidateProductionEnvelopeRouteConfig, EachCheckInOrder) {
  const std::string invalid = "production mesh envelope is invalid: ";
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, nullptr, ""},
      {"no routes admit anything",
       [](auto& e, auto& r) {
         // With the list empty, the unknown route id, the missing path and the arbitrary next hop
         // are not looked at.
         r.clear();
         e.RouteID = "unknown";
         e.RoutePath.clear();
         e.NextHopNodeID = "anything";
       },
       nullptr, ""},
      {"unknown route", [](auto& e, auto&) { e.RouteID = "r2"; }, &ErrRouteNotFound,
       "mesh synthetic route not found"},
      {"route id not trimmed", [](auto& e, auto&) { e.RouteID = " r1"; }, &ErrRouteNotFound,
       "mesh synthetic route not found"},
      {"first route of an id decides",
       [](auto&, auto& r) {
         // The list now holds two routes with the same id, and only the one in front has the wrong
         // cluster. The error shows that the lookup does not go on to the second, fitting route.
         r.insert(r.begin(), routeABC());
         r[0].ClusterID = "other";
       },
       &ErrClusterMismatch, "mesh peer cluster mismatch"},
      {"route cluster not the local one",
       [](auto& e, auto& r) {
         // Envelope and route agree with each other, so what fails is the comparison with the
         // local node's cluster.
         e.ClusterID = "cluster-2";
         r[0].ClusterID = "cluster-2";
       },
       &ErrClusterMismatch, "mesh peer cluster mismatch"},
      {"source differs", [](auto&, auto& r) { r[0].SourceNodeID = "node-x"; }, &ErrInvalidRoutePath,
       "mesh synthetic route path is invalid"},
      {"zero route expiry admits nothing", [](auto&, auto& r) { r[0].ExpiresAt = Time(); }, &ErrRouteExpired,
       "mesh synthetic route is expired"},
      {"route expires now", [](auto&, auto& r) { r[0].ExpiresAt = testNow(); }, &ErrRouteExpired,
       "mesh synthetic route is expired"},
      {"envelope outlives route by 1ns",
       [](auto& e, auto& r) { e.ExpiresAt = r[0].ExpiresAt + 1ns; }, &ErrRouteExpired,
       "mesh synthetic route is expired"},
      {"envelope expires with the route", [](auto& e, auto& r) { e.ExpiresAt = r[0].ExpiresAt; }, nullptr, ""},
      {"channel not allowed", [](auto&, auto& r) { r[0].AllowedChannels = {"VPN_PACKET"}; },
       &ErrUnauthorizedChannel, "mesh synthetic channel is not authorized"},
      {"empty channel list admits nothing", [](auto&, auto& r) { r[0].AllowedChannels.clear(); },
       &ErrUnauthorizedChannel, "mesh synthetic channel is not authorized"},
      {"route hops do not start at source", [](auto&, auto& r) { r[0].Hops = {"node-b", "node-a", "node-c"}; },
       &ErrInvalidRoutePath, "mesh synthetic route path is invalid"},
      {"envelope path differs", [](auto& e, auto&) { e.RoutePath = {"node-a", "node-b", "node-b", "node-c"}; },
       &ErrInvalidRoutePath, "mesh synthetic route path is invalid"},
      {"multi-hop route needs the path", [](auto& e, auto&) { e.RoutePath.clear(); }, &ErrInvalidRoutePath,
       "mesh synthetic route path is invalid"},
      {"local not on route",
       [](auto& e, auto& r) {
         // The envelope gets the same path as the route, so the path comparison passes and the
         // missing local node is what gets reported.
         r[0].Hops = {"node-a", "node-x", "node-c"};
         e.RoutePath = r[0].Hops;
       },
       &ErrNodeMismatch, "mesh peer node mismatch"},
      {"current hop not local", [](auto& e, auto&) { e.CurrentHopNodeID = "node-a"; }, &ErrNodeMismatch,
       "mesh peer node mismatch"},
      {"next hop not the following node", [](auto& e, auto&) { e.NextHopNodeID = "node-b"; },
       &ErrInvalidRoutePath, "mesh synthetic route path is invalid"},
      {"direct route, destination names itself",
       [](auto& e, auto& r) {
         // Without hops the path is just source and destination, here node-a and node-b. With only
         // two entries the envelope may leave its path out, and the destination names itself as
         // next hop.
         r[0].Hops.clear();
         r[0].SourceNodeID = "node-a";
         r[0].DestinationNodeID = "node-b";
         e.DestinationNodeID = "node-b";
         e.RoutePath.clear();
         e.NextHopNodeID = "node-b";
       },
       nullptr, ""},
      {"direct route, destination with another next hop",
       [](auto& e, auto& r) {
         // The same direct route, but node-c is not the destination's own name.
         r[0].Hops.clear();
         r[0].DestinationNodeID = "node-b";
         e.DestinationNodeID = "node-b";
         e.RoutePath.clear();
         e.NextHopNodeID = "node-c";
       },
       &ErrInvalidRoutePath, "mesh synthetic route path is invalid"},
      {"ttl at max", [](auto& e, auto& r) {
         // A value equal to the limit passes; the next row goes one over it, 9 against 8.
         r[0].MaxTTL = 8;
         e.TTL = 8;
       },
       nullptr, ""},
      {"ttl over max",
       [](auto& e, auto& r) {
         r[0].MaxTTL = 8;
         e.TTL = 9;
       },
       &ErrForwardEnvelopeInvalid, invalid + "ttl exceeds configured route max_ttl"},
      {"hops over max",
       [](auto& e, auto& r) {
         // Two hops against a limit of one. The last row leaves the limit at 0, and even 1000 hops
         // pass.
         r[0].MaxHops = 1;
         e.HopCount = 2;
       },
       &ErrForwardEnvelopeInvalid, invalid + "hop_count exceeds configured route max_hops"},
      {"max hops 0 is no limit", [](auto& e, auto&) { e.HopCount = 1000; }, nullptr, ""},
  };
  for (const Case& c : cases) {
    // Both are rebuilt for each row, so edits do not carry over.
    ProductionEnvelope e = validEnvelope();
    std::vector<SyntheticRoute> routes = {routeABC()};
    c.change(e, routes);
    Status st = ValidateProductionEnvelopeRouteConfig(nodeB(), e, routes, testNow());
    if (c.sentinel == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
      continue;
    }
    // Stops the whole test on an unexpected pass, since the lines below read the error.
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(is(st.error(), *c.sentinel)) << c.name;
    EXPECT_EQ(st.error().message(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace qim::mesh

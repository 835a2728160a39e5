// The comparisons a re-application decides by.
#include "internal/node/meshruntime/mesh_refresh.h"

#include <gtest/gtest.h>

namespace qim::node_agent {
namespace {

using Map = std::map<std::string, std::string>;
using Candidates = std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>;

TEST(MeshRefreshComparisons, StringMap) {
  // Two empty maps count as equal, so a configuration without entries is no change against another
  // one without entries.
  EXPECT_TRUE(sameStringMap({}, {}));
  EXPECT_TRUE(sameStringMap({{"a", "x"}}, {{"a", "x"}}));
  EXPECT_FALSE(sameStringMap({{"a", "x"}}, {{"a", "y"}}));
  // An entry moved to another node id with the same count is a change.
  EXPECT_FALSE(sameStringMap({{"a", "x"}}, {{"b", "x"}}));
  EXPECT_TRUE(sameStringMap({{"a", ""}}, {{"b", ""}}));  // a missing key reads as ""
  // Every entry of the first map matches here; only the differing entry count, 1 against 2,
  // reveals the added key.
  EXPECT_FALSE(sameStringMap({{"a", "x"}}, {{"a", "x"}, {"b", "y"}}));
}

TEST(MeshRefreshComparisons, PeerEndpointCandidatesMap) {
  mesh::PeerEndpointCandidate c{.EndpointID = "e1",
                                .NodeID = "n2",
                                .Transport = "quic",
                                .Address = "127.0.0.1:1",
                                .Region = "eu",
                                .Priority = 10};
  const Candidates base{{"n2", {c}}};
  // Each case alters one field of a copy of the base candidate, so a failure points at exactly one
  // field. Region and Reachability may differ without the maps counting as different; the other
  // fields changed here may not.
  struct Case {
    const char* name;
    void (*change)(mesh::PeerEndpointCandidate&);
    bool same;
  } cases[] = {
      {"identical", [](mesh::PeerEndpointCandidate&) {}, true},
      {"region only", [](mesh::PeerEndpointCandidate& x) { x.Region = "us"; }, true},
      {"reachability only", [](mesh::PeerEndpointCandidate& x) { x.Reachability = "relay"; }, true},
      {"priority", [](mesh::PeerEndpointCandidate& x) { x.Priority = 20; }, false},
      {"address", [](mesh::PeerEndpointCandidate& x) { x.Address = "127.0.0.1:2"; }, false},
      {"transport untrimmed", [](mesh::PeerEndpointCandidate& x) { x.Transport = " quic"; }, false},
      {"endpoint id", [](mesh::PeerEndpointCandidate& x) { x.EndpointID = "e2"; }, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh copy per case keeps one case's change from leaking into the next.
    auto other = c;
    k.change(other);
    EXPECT_EQ(samePeerEndpointCandidatesMap(base, {{"n2", {other}}}), k.same);
  }
  // The candidate itself is unchanged; the map key alone makes the difference.
  EXPECT_FALSE(samePeerEndpointCandidatesMap(base, {{"n3", {c}}}));
  // A repeated identical candidate still changes the list length, 1 against 2.
  EXPECT_FALSE(samePeerEndpointCandidatesMap(base, {{"n2", {c, c}}}));
  EXPECT_FALSE(samePeerEndpointCandidatesMap(base, {}));
}

TEST(MeshRefreshComparisons, StringSliceAndContains) {
  // Elements are compared after trimming, but by position: the swapped pair below differs, and an
  // extra blank element counts.
  EXPECT_TRUE(sameStringSlice({" a", "b "}, {"a", "b"}));
  EXPECT_FALSE(sameStringSlice({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(sameStringSlice({"a"}, {"a", ""}));
  EXPECT_TRUE(sameStringSlice({}, {}));
  // Both the list entry and the searched value are trimmed, and the whole entry must match, not a
  // prefix.
  EXPECT_TRUE(containsString({" vpn_packet "}, "vpn_packet"));
  EXPECT_TRUE(containsString({"x", "vpn_packet"}, " vpn_packet"));
  EXPECT_FALSE(containsString({"vpn_packets"}, "vpn_packet"));
  EXPECT_FALSE(containsString({}, ""));
}

}  // namespace
}  // namespace qim::node_agent

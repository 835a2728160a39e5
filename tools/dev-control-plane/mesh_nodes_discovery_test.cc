// Peer discovery in mesh mode: candidates taken from the nodes' endpoint
// reports, and the extras a test sets, in the configuration served (read
// back with the agent's records).
#include <gtest/gtest.h>

#include <memory>

#include "internal/authority/ed25519_signer.h"
#include "internal/platform/json.h"
#include "tools/dev-control-plane/mesh_nodes.h"

namespace qim::devcp {
namespace {

using namespace std::chrono_literals;

const std::string kCluster = "mesh-cluster";
// Parentheses select the count constructor, giving 64 hexadecimal digits, the form a heartbeat's
// certificate hash must have to be accepted; braces would make a string of two characters.
const std::string kPinC(64, 'c');

class MeshNodesDiscoveryTest : public ::testing::Test {
 protected:
  // Enrolls all three nodes in one cluster, so the chain's routes exist from the start. No node
  // has sent a heartbeat yet, so tests must report an address before expecting a peer.
  void SetUp() override {
    auto key = authority::Ed25519Signer::generate();
    ASSERT_TRUE(key.has_value());
    configs_ = std::make_unique<MeshConfigService>(*key);
    mesh_ = std::make_unique<MeshNodes>(*configs_, std::vector<std::string>{"a", "b", "c"});
    // The loop variable is a std::string, not a const char*, so that "node-" + name concatenates.
    for (const std::string name : {"a", "b", "c"})
      mesh_->enrolled({.ClusterID = kCluster, .NodeName = name}, "node-" + name);
  }

  // A heartbeat with the QUIC endpoint and an endpoint report of `candidates`.
  void heartbeat(const std::string& name, const std::string& quic_addr, const std::string& pin,
                 const std::string& candidates) {
    // `candidates` is pasted in as raw JSON and has to be a complete array, "[]" for none. The
    // QUIC address and pin travel in a separate object from the candidates, so a test can vary
    // them independently.
    mesh_->heartbeat(
        kCluster, "node-" + name,
        R"({"metadata":{"fabric_session_endpoint_report":{"quic":{"effective_listen_addr":")" +
            quic_addr + R"(","tls_cert_sha256":")" + pin +
            R"("}},"mesh_endpoint_report":{"endpoint_candidates":)" + candidates + "}}}");
  }

  // The configuration served to `name`, decoded as the agent does.
  client::SyntheticMeshConfig served(const std::string& name) {
    // Two levels to check: the call may fail, or succeed without a configuration. EXPECT is used
    // because ASSERT cannot return from a function with a result; the early return then avoids
    // dereferencing an empty value.
    auto body = configs_->reply(kCluster, "node-" + name);
    EXPECT_TRUE(body && *body);
    client::SyntheticMeshConfig c;
    if (!body || !*body) return c;
    auto doc = json::Document::parse(**body);
    EXPECT_TRUE(doc.has_value());
    auto inner = doc->root().find("synthetic_mesh_config");
    EXPECT_TRUE(inner.has_value());
    // Reading the served bytes back also covers encoding, which mesh_->config() does not, as it
    // returns the configuration in memory.
    EXPECT_TRUE(c.UnmarshalJSON(inner->raw()).has_value());
    return c;
  }

  // Declared before mesh_ so that it is destroyed after it: MeshNodes holds a reference to the
  // service.
  std::unique_ptr<MeshConfigService> configs_;
  std::unique_ptr<MeshNodes> mesh_;
};

// Arguments are inserted without escaping, so they must not contain quotes or backslashes. The
// verification time is there so that a test can see it dropped.
std::string candidate(const std::string& node, const std::string& id, const std::string& address) {
  return R"({"endpoint_id":")" + id + R"(","node_id":")" + node +
         R"(","transport":"direct_quic","address":")" + address +
         R"(","reachability":"unknown","connectivity_mode":"direct","priority":5,)"
         R"("last_verified_at":"2026-01-01T00:00:00Z","metadata":{"tls_cert_sha256":")" +
         kPinC + R"("}})";
}

TEST_F(MeshNodesDiscoveryTest, CandidatesComeFromTheEndpointReportDialableOnLoopbackOnly) {
  mesh_->use_advertised_candidates();
  heartbeat("c", "127.0.0.1:4001", kPinC,
            "[" + candidate("node-c", "node-c-quic-fabric", "quic://127.0.0.1:4001") + "," +
                candidate("node-c", "node-c-wild", "quic://0.0.0.0:4005/") + "," +
                candidate("node-c", "node-c-if-eth0", "quic://192.0.2.2:4002") + "," +
                candidate("node-x", "node-x-other", "quic://127.0.0.1:4003") + "," +
                candidate("node-c", "node-c-bad", "quic://no port") + "]");
  const client::SyntheticMeshConfig a = served("a");
  // Only C has sent a heartbeat; B is enrolled but advertised nothing, so it has no entry.
  ASSERT_EQ(a.PeerEndpointCandidates.size(), 1u);
  const auto& list = a.PeerEndpointCandidates.at("node-c");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].EndpointID, "node-c-quic-fabric");
  EXPECT_EQ(list[0].Address, "quic://127.0.0.1:4001");
  EXPECT_FALSE(list[0].LastVerifiedAt.has_value());
  EXPECT_EQ(list[0].Priority, 5);
  EXPECT_EQ(list[1].Address, "quic://127.0.0.1:4005");
  // This endpoint comes from the reported fabric address, not from the candidate list.
  EXPECT_EQ(a.PeerEndpoints->at("node-c"), "quic://127.0.0.1:4001");

  // A report that differs only in its verification time changes nothing.
  const std::string version = mesh_->config("a")->ConfigVersion;
  // The body lists two candidates instead of five, but after filtering the same two remain in the
  // same order, so the version must hold.
  heartbeat("c", "127.0.0.1:4001", kPinC,
            "[" + candidate("node-c", "node-c-quic-fabric", "quic://127.0.0.1:4001") + "," +
                candidate("node-c", "node-c-wild", "quic://0.0.0.0:4005/") + "]");
  EXPECT_EQ(mesh_->config("a")->ConfigVersion, version);

  // Other hosts too when asked; a node that advertised nothing is no peer.
  mesh_->use_advertised_candidates(false);
  // C reports again after the switch because the host filter acts on a report as it is read.
  heartbeat("c", "127.0.0.1:4001", kPinC,
            "[" + candidate("node-c", "node-c-if-eth0", "quic://192.0.2.2:4002") + "]");
  // B now has a known QUIC address, which shows that an address alone creates no candidate entry
  // in this mode.
  heartbeat("b", "127.0.0.1:4007", kPinC, "[]");
  const client::SyntheticMeshConfig again = served("a");
  EXPECT_EQ(again.PeerEndpointCandidates.at("node-c").at(0).Address, "quic://192.0.2.2:4002");
  EXPECT_FALSE(again.PeerEndpointCandidates.contains("node-b"));
}

TEST_F(MeshNodesDiscoveryTest, ExtrasCarryRowsSeedsLeasesDecisionsHiddenPeersAndRoutes) {
  mesh_->use_advertised_candidates();
  // Both nodes report before the extras are set: the seed without an endpoint and the lease need
  // C's address, which "[::]:4003" turns into "[::1]:4003".
  heartbeat("b", "127.0.0.1:4002", kPinC,
            "[" + candidate("node-b", "node-b-quic-fabric", "quic://127.0.0.1:4002") + "]");
  heartbeat("c", "[::]:4003", kPinC,
            "[" + candidate("node-c", "node-c-quic-fabric", "quic://[::]:4003") + "]");
  ASSERT_TRUE(mesh_->add_route("r-alt", {"a", "c"}));
  // One path is too short and the other names a node outside the chain; neither may leave a route
  // behind, which the count of three below confirms.
  EXPECT_FALSE(mesh_->add_route("r-bad", {"a"}));
  EXPECT_FALSE(mesh_->add_route("r-bad", {"a", "z"}));

  // ClusterID and LocalNodeID are left blank so that the build has to fill them in.
  client::RoutePathDecisionReport decisions{
      .SchemaVersion = "v1",
      .Decisions = {
          {.RouteID = "r-up", .ReplacementRouteID = "r-alt", .RebuildStatus = "applied"}}};
  // Rows, seeds and leases each include an entry naming the unknown node "z", which must be
  // skipped without losing its valid neighbour.
  MeshNodeExtras extras{
      .hidden_peers = {"b"},
      .directory = {{.NodeID = "b", .CandidateCount = 2}, {.NodeID = "z"}},
      .seeds = {{.NodeID = "c", .Priority = 3}, {.NodeID = "z"}},
      .leases =
          {{.lease_id = "lease-b", .peer = "b", .relay = "c", .issued = -50min, .expires = 10min},
           {.lease_id = "lease-unknown-relay", .peer = "b", .relay = "z"}},
      .path_decisions = decisions};
  // Taken before the extras are published, so the build time lies between this and the later
  // Time::now(); less 50 minutes, the two bound IssuedAt.
  const Time before = Time::now();
  ASSERT_TRUE(mesh_->set_extras("a", extras));
  EXPECT_FALSE(mesh_->set_extras("z", {}));
  const client::SyntheticMeshConfig a = served("a");

  // B is left out of the peers; C stays.
  EXPECT_FALSE(a.PeerEndpointCandidates.contains("node-b"));
  EXPECT_FALSE(a.PeerEndpoints->contains("node-b"));
  EXPECT_EQ(a.PeerEndpoints->at("node-c"), "quic://[::1]:4003");

  ASSERT_EQ(a.PeerDirectory.size(), 1u);
  EXPECT_EQ(a.PeerDirectory[0].NodeID, "node-b");
  EXPECT_EQ(a.PeerDirectory[0].CandidateCount, 2);
  ASSERT_EQ(a.RecoverySeeds.size(), 1u);
  EXPECT_EQ(a.RecoverySeeds[0].NodeID, "node-c");
  EXPECT_EQ(a.RecoverySeeds[0].Endpoint, "quic://[::1]:4003");
  EXPECT_EQ(a.RecoverySeeds[0].Priority, 3);

  ASSERT_EQ(a.RendezvousLeases.size(), 1u);
  const client::PeerRendezvousLease& l = a.RendezvousLeases[0];
  EXPECT_EQ(l.LeaseID, "lease-b");
  EXPECT_EQ(l.PeerNodeID, "node-b");
  EXPECT_EQ(l.RelayNodeID, "node-c");
  EXPECT_EQ(l.RelayEndpoint, "quic://[::1]:4003");
  EXPECT_TRUE(l.ControlPlaneOnly);
  // Compacted before comparing, so spacing in the served JSON does not matter.
  EXPECT_EQ(json::compact(l.Metadata.bytes).value_or(""),
            R"({"tls_cert_sha256":")" + kPinC + R"("})");
  EXPECT_EQ(l.ExpiresAt - l.IssuedAt, std::chrono::nanoseconds(60min));
  EXPECT_FALSE(l.IssuedAt.before((before - 50min).utc()));
  EXPECT_FALSE(l.IssuedAt.after(Time::now() - 50min));

  ASSERT_TRUE(a.RoutePathDecisions.has_value());
  ASSERT_EQ(a.RoutePathDecisions->Decisions.size(), 1u);
  EXPECT_EQ(a.RoutePathDecisions->Decisions[0].ClusterID, kCluster);
  EXPECT_EQ(a.RoutePathDecisions->Decisions[0].LocalNodeID, "node-a");
  EXPECT_EQ(a.RoutePathDecisions->Decisions[0].RebuildStatus, "applied");

  ASSERT_TRUE(a.Routes.has_value());
  // "r-up", "r-down" and the added route; extra routes follow the chain's, hence index 2.
  ASSERT_EQ(a.Routes->size(), 3u);
  EXPECT_EQ(a.Routes->at(2).RouteID, "r-alt");
  EXPECT_EQ(a.Routes->at(2).Hops, (std::vector<std::string>{"node-a", "node-c"}));
  EXPECT_EQ(a.Routes->at(2).DestinationNodeID, "node-c");

  // The version does not move with the lease times; other nodes see B.
  const std::string version = mesh_->config("a")->ConfigVersion;
  // Setting equal extras publishes again with lease times taken from a later clock reading.
  ASSERT_TRUE(mesh_->set_extras("a", extras));
  EXPECT_EQ(mesh_->config("a")->ConfigVersion, version);
  // B was hidden in A's extras only, so C still gets its candidates.
  EXPECT_TRUE(served("c").PeerEndpointCandidates.contains("node-b"));
}

}  // namespace
}  // namespace qim::devcp

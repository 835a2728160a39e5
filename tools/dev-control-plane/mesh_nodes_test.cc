// Mesh mode over a real HTTP server: nodes enroll and heartbeat with the
// agent's own client, and every configuration served is loaded (and so
// verified) with the agent's own loader.
#include "tools/dev-control-plane/mesh_nodes.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/authority/ed25519_signer.h"
#include "internal/client/client.h"
#include "internal/node/authority/mesh_config_load.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/json.h"

namespace qim::devcp {
namespace {

using namespace std::chrono_literals;

// Sixty-four hex digits, the length of a SHA-256 in hex, so a pin passes as a certificate hash.
// Each node gets its own letter, so a pin served for the wrong node shows up in a comparison.
const std::string kPinA(64, 'a');
const std::string kPinB(64, 'b');
const std::string kPinC(64, 'c');

class MeshNodesTest : public ::testing::Test {
 protected:
  // The order matters: the services exist before the server starts, the mesh is attached before
  // any node can enroll, and the client comes last because it needs the base URL of the running
  // server. Enrollment and configuration share one generated key, so both act as the same cluster
  // authority.
  void SetUp() override {
    auto key = authority::Ed25519Signer::generate();
    ASSERT_TRUE(key.has_value());
    enrollment_ = std::make_unique<EnrollmentService>(*key);
    configs_ = std::make_unique<MeshConfigService>(*key);
    // The list order is the chain order: r-up runs a, b, c and r-down runs c, b, a.
    mesh_ = std::make_unique<MeshNodes>(*configs_, std::vector<std::string>{"a", "b", "c"});
    mesh_->attach(*enrollment_);
    auto cp = ControlPlane::start({});
    ASSERT_TRUE(cp.has_value()) << cp.error().message();
    cp_ = std::move(*cp);
    ASSERT_TRUE(register_core_routes(*cp_, mesh_->core_route_options()).has_value());
    ASSERT_TRUE(enrollment_->register_routes(cp_->api_mux()).has_value());
    ASSERT_TRUE(configs_->register_routes(*cp_).has_value());
    ASSERT_TRUE(mesh_->register_routes(*cp_).has_value());
    client_ = std::make_unique<client::Client>(cp_->base_url());
  }

  // Enrolls `name` as the agent does; the identity holds what the agent's
  // would after approval.
  state::Identity enroll(const std::string& name) {
    // Two requests make an identity: Enroll returns a join request as raw JSON, and its "id" is
    // then used to fetch the bootstrap, which holds the NodeID. Fingerprint and public key are
    // derived from the name, so they stay distinct per node and equal in both requests.
    state::Identity id;
    id.ClusterID = "mesh-cluster";
    id.NodeName = name;
    id.NodeFingerprint = "fp-" + name;
    id.PublicKey = "pub-" + name;
    auto r = client_->Enroll(Context::background(), {.ClusterID = id.ClusterID,
                                                     .NodeName = name,
                                                     .NodeFingerprint = id.NodeFingerprint,
                                                     .PublicKey = id.PublicKey});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // ASSERT macros need a void function, so a failure is recorded with EXPECT and the identity
    // goes back with an empty NodeID. Tests can check that field before going on.
    if (!r) return id;
    auto doc = json::Document::parse(r->JoinRequest.bytes);
    EXPECT_TRUE(doc.has_value());
    auto b =
        client_->BootstrapEnrollment(Context::background(), *doc->root().find("id")->as_string(),
                                     {.ClusterID = id.ClusterID,
                                      .NodeFingerprint = id.NodeFingerprint,
                                      .PublicKey = id.PublicKey});
    EXPECT_TRUE(b.has_value() && b->Bootstrap.has_value());
    if (!b || !b->Bootstrap) return id;
    id.NodeID = b->Bootstrap->NodeID;
    // The authority's fingerprint and key come straight from the configuration service. The loader
    // verifies against this identity, so a configuration signed with another key would not be
    // accepted.
    id.ClusterAuthorityFingerprint = configs_->fingerprint();
    id.ClusterAuthorityPublicKey = configs_->key().public_key_base64();
    return id;
  }

  // A heartbeat carrying the QUIC endpoint as the agent reports it.
  client::HeartbeatResponse heartbeat(const state::Identity& id, const std::string& addr,
                                      const std::string& pin) {
    // listen_addr is the requested address with port 0, while effective_listen_addr is the one
    // actually bound. The tests expect the effective one to reach the peers.
    json::Object quic{{"enabled", json::Any::of(true)},
                      {"listen_addr", json::Any::of(std::string("127.0.0.1:0"))},
                      {"effective_listen_addr", json::Any::of(addr)},
                      {"tls_cert_sha256", json::Any::of(pin)},
                      {"error", json::Any::of(std::string())}};
    json::Object report{
        {"schema_version", json::Any::of(std::string("qim.fabric_session_endpoint_report.v1"))},
        {"quic", json::Any::of(quic)}};
    client::HeartbeatRequest req{
        .HealthStatus = "healthy",
        .Metadata = json::Object{{"fabric_session_endpoint_report", json::Any::of(report)}}};
    client::HeartbeatResponse out;
    auto st = client_->Heartbeat(Context::background(), id.ClusterID, id.NodeID, req, out);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return out;
  }

  // A successful load does not yet prove that the server answered, because the loader can fall
  // back to another source. Tests therefore look at Source too: "control_plane" when served,
  // "debug_json" after the fallback.
  Result<node_agent::loadedSyntheticMeshConfig> load(const state::Identity& id) {
    return node_agent::loadSyntheticMeshConfig(Context::background(), config::Config{}, id,
                                               client_.get(), [](std::string_view) {});
  }

  std::unique_ptr<EnrollmentService> enrollment_;  // the services outlive the server
  std::unique_ptr<MeshConfigService> configs_;
  std::unique_ptr<MeshNodes> mesh_;
  // Members are destroyed in reverse order, so the client goes first, then the server, then the
  // mesh and the services its handlers use. Moving this above them would let the server outlive
  // what it calls.
  std::unique_ptr<ControlPlane> cp_;
  std::unique_ptr<client::Client> client_;
};

// Nodes join from the far end of the chain, c, then b, then a, so each step shows what one more
// node adds: first nothing, then a peer, and routes only once all three are enrolled.
TEST_F(MeshNodesTest, ChainGrowsAsNodesEnrollAndReportTheirQUICEndpoints) {
  // C alone: a signed configuration without peers or routes.
  const state::Identity c = enroll("c");
  ASSERT_FALSE(c.NodeID.empty());
  auto cfgC = load(c);
  ASSERT_TRUE(cfgC.has_value()) << cfgC.error().message();
  EXPECT_EQ(cfgC->Source, "control_plane");
  EXPECT_TRUE(cfgC->PeerEndpoints.empty());
  EXPECT_TRUE(cfgC->Routes.empty());
  EXPECT_TRUE(cfgC->ProductionForwarding);
  EXPECT_TRUE(cfgC->ConfigVersion.starts_with("mesh-")) << cfgC->ConfigVersion;

  // Heartbeats turn synthetic links on and tell C's endpoint.
  client::HeartbeatResponse reply = heartbeat(c, "127.0.0.1:4001", kPinC);
  EXPECT_TRUE(reply.TestingFlags.Enabled);
  EXPECT_TRUE(reply.TestingFlags.SyntheticLinksEnabled);
  EXPECT_EQ(mesh_->node("c")->quic_addr, "127.0.0.1:4001");

  // B sees C as a pinned direct QUIC peer.
  const state::Identity b = enroll("b");
  auto cfgB = load(b);
  ASSERT_TRUE(cfgB.has_value()) << cfgB.error().message();
  EXPECT_EQ(cfgB->PeerEndpoints,
            (std::map<std::string, std::string>{{c.NodeID, "quic://127.0.0.1:4001"}}));
  ASSERT_EQ(cfgB->PeerEndpointCandidates.size(), 1u);
  const auto& cand = cfgB->PeerEndpointCandidates.at(c.NodeID).at(0);
  EXPECT_EQ(cand.Transport, "direct_quic");
  EXPECT_EQ(cand.Address, "quic://127.0.0.1:4001");
  EXPECT_EQ(cand.NodeID, c.NodeID);
  EXPECT_EQ(cand.ConnectivityMode, "direct");
  // The pin travels as candidate metadata. Compacting first makes the text comparison independent
  // of spacing, and a failed compaction yields "", which cannot match.
  EXPECT_EQ(json::compact(cand.Metadata.bytes).value_or(""),
            R"({"tls_cert_sha256":")" + kPinC + R"("})");
  // Two of the three chain nodes are known, and a route needs every hop, so there is still none.
  EXPECT_TRUE(cfgB->Routes.empty());

  // An unspecified listen host is dialled on loopback.
  heartbeat(b, "[::]:4002", kPinB);
  // Only the host is replaced: the IPv6 wildcard becomes the IPv6 loopback and port 4002 stays.
  EXPECT_EQ(mesh_->node("b")->quic_addr, "[::1]:4002");

  // With A every node is known: both routes, along the chain and back.
  const state::Identity a = enroll("a");
  heartbeat(a, "0.0.0.0:4003", kPinA);
  // Taken before the load so that the expiry can be bracketed below. A route issued at t with a
  // 24h lifetime ends after before + 23h and no later than a clock read after the load + 24h; a
  // 25h lifetime would fail the upper bound.
  const Time before = Time::now();
  auto cfgA = load(a);
  ASSERT_TRUE(cfgA.has_value()) << cfgA.error().message();
  EXPECT_EQ(cfgA->PeerEndpoints,
            (std::map<std::string, std::string>{{b.NodeID, "quic://[::1]:4002"},
                                                {c.NodeID, "quic://127.0.0.1:4001"}}));
  ASSERT_EQ(cfgA->Routes.size(), 2u);
  // The position is part of the expectation: the up route comes first, the down route second.
  const auto& up = cfgA->Routes[0];
  const auto& down = cfgA->Routes[1];
  EXPECT_EQ(up.RouteID, "r-up");
  EXPECT_EQ(up.Hops, (std::vector<std::string>{a.NodeID, b.NodeID, c.NodeID}));
  EXPECT_EQ(up.SourceNodeID, a.NodeID);
  EXPECT_EQ(up.DestinationNodeID, c.NodeID);
  EXPECT_EQ(up.ClusterID, "mesh-cluster");
  EXPECT_EQ(down.RouteID, "r-down");
  EXPECT_EQ(down.Hops, (std::vector<std::string>{c.NodeID, b.NodeID, a.NodeID}));
  for (const auto& r : cfgA->Routes) {
    EXPECT_EQ(r.AllowedChannels,
              (std::vector<std::string>{"vpn_packet", "fabric_control", "route_control"}));
    EXPECT_EQ(r.MaxTTL, 8);
    EXPECT_TRUE(r.ExpiresAt.after(before + 23h)) << r.ExpiresAt.format_rfc3339();
    EXPECT_FALSE(r.ExpiresAt.after(Time::now() + 24h)) << r.ExpiresAt.format_rfc3339();
  }

  // C learned of B and A without restarting anything here; its routes too.
  auto cfgC2 = load(c);
  // The earlier cfgC is kept for comparison: it had no peers and no routes, so this second load of
  // the same node must carry another version.
  ASSERT_TRUE(cfgC2.has_value()) << cfgC2.error().message();
  EXPECT_EQ(cfgC2->PeerEndpoints.size(), 2u);
  EXPECT_EQ(cfgC2->Routes.size(), 2u);
  EXPECT_NE(cfgC2->ConfigVersion, cfgC->ConfigVersion);

  // The version follows the content: the same report keeps it, a new
  // address changes it.
  heartbeat(a, "0.0.0.0:4003", kPinA);
  auto same = load(c);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->ConfigVersion, cfgC2->ConfigVersion);
  // Both host and port differ from the last report, with the pin unchanged, so the new version can
  // only come from the address.
  heartbeat(a, "127.0.0.1:4013", kPinA);
  auto moved = load(c);
  ASSERT_TRUE(moved.has_value());
  EXPECT_NE(moved->ConfigVersion, cfgC2->ConfigVersion);
  EXPECT_EQ(moved->PeerEndpoints.at(a.NodeID), "quic://127.0.0.1:4013");
}

TEST_F(MeshNodesTest, ForwardingOffReportsAndStrangersChangeNothing) {
  const state::Identity b = enroll("b");
  // The switch is addressed by node name and shows in the next configuration loaded, with no new
  // enrollment or heartbeat in between.
  ASSERT_TRUE(mesh_->set_production_forwarding("b", false).has_value());
  auto off = load(b);
  ASSERT_TRUE(off.has_value()) << off.error().message();
  EXPECT_FALSE(off->ProductionForwarding);
  ASSERT_TRUE(mesh_->set_production_forwarding("b", true).has_value());
  auto on = load(b);
  ASSERT_TRUE(on.has_value()) << on.error().message();
  EXPECT_TRUE(on->ProductionForwarding);
  EXPECT_FALSE(mesh_->set_production_forwarding("x", false).has_value());

  // A node outside the chain gets no configuration (the load falls back).
  const state::Identity z = enroll("z");
  ASSERT_FALSE(z.NodeID.empty());
  EXPECT_FALSE(mesh_->config("z").has_value());
  auto none = load(z);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Source, "debug_json");

  // Heartbeats without a QUIC address, with a broken body, or of an unknown
  // node change nothing.
  const auto version = mesh_->config("b")->ConfigVersion;
  // These go directly to the mesh, since the client only builds well-formed requests. The first
  // report lacks its "quic" part, the second is cut off in the middle of the JSON.
  mesh_->heartbeat(b.ClusterID, b.NodeID, R"({"metadata":{"fabric_session_endpoint_report":{}}})");
  mesh_->heartbeat(b.ClusterID, b.NodeID, R"({"metadata":{"fabric_session_endpoint_report":)");
  // In turn: no port, a port that is not a number, whitespace and a line break in the host, a bad
  // pin, and a number in place of the address. The pin case has a usable address, so it shows that
  // a bad pin drops the whole endpoint.
  for (const std::string quic : {
           R"({"effective_listen_addr":"h"})",
           R"({"effective_listen_addr":"127.0.0.1:http"})",
           R"({"effective_listen_addr":"evil host
:1"})",
           R"({"effective_listen_addr":"127.0.0.1:1","tls_cert_sha256":"not hex"})",
           R"({"effective_listen_addr":7})",
       }) {
    mesh_->heartbeat(b.ClusterID, b.NodeID,
                     R"({"metadata":{"fabric_session_endpoint_report":{"quic":)" + quic + "}}}");
  }
  mesh_->heartbeat(
      b.ClusterID, "node-unknown",
      R"({"metadata":{"fabric_session_endpoint_report":{"quic":{"effective_listen_addr":"127.0.0.1:1"}}}})");
  // B never sends a good report in this test, so an empty address means that none of the above was
  // taken.
  EXPECT_EQ(mesh_->node("b")->quic_addr, "");
  EXPECT_EQ(mesh_->config("b")->ConfigVersion, version);
}

// Enrolling all three nodes is enough for both routes: no heartbeat is sent here, so routes do not
// depend on reported endpoints.
TEST_F(MeshNodesTest, TheUpRouteIsServedUnderANewIdOnTheSamePath) {
  const state::Identity a = enroll("a");
  enroll("b");
  enroll("c");
  const auto before = mesh_->config("a");
  ASSERT_TRUE(before && before->Routes && before->Routes->size() == 2u);
  // Through the admin route, as the program's users change it.
  platform::httpclient::Client http;
  // Returns the HTTP status, or 0 when the request itself failed, which matches neither of the
  // expected codes.
  auto put = [&](std::string body) {
    auto r = http.send(
        Context::background(),
        {.method = "PUT", .url = cp_->base_url() + "/dev/mesh/up-route", .body = std::move(body)});
    return r ? r->status : 0;
  };
  // Empty and blank ids are refused, and so is "r-down", which would give both routes the same id.
  // The version check that follows shows that a refusal leaves the configuration alone.
  for (std::string bad : {"", "  ", "r-down"}) EXPECT_EQ(put(bad), 400) << bad;
  EXPECT_EQ(mesh_->config("a")->ConfigVersion, before->ConfigVersion);

  // The blanks around the id are trimmed: the route is served as "r-up2".
  EXPECT_EQ(put(" r-up2 "), 204);
  auto after = load(a);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_NE(after->ConfigVersion, before->ConfigVersion);
  ASSERT_EQ(after->Routes.size(), 2u);
  EXPECT_EQ(after->Routes[0].RouteID, "r-up2");
  // The hops are optional in the served document but a plain list after loading, so a missing list
  // is compared as an empty one.
  EXPECT_EQ(after->Routes[0].Hops, (*before->Routes)[0].Hops.value_or(std::vector<std::string>{}));
  EXPECT_EQ(after->Routes[1].RouteID, "r-down");
}

// No server is involved: enrollments and heartbeats are passed in directly. Eight heartbeats
// follow and four lines are expected, since a line appears only when the per-peer counts of a
// known node differ from the last ones.
TEST(MeshNodesLogTest, ALineWheneverANodesVPNFabricSessionsPerPeerChange) {
  auto key = authority::Ed25519Signer::generate();
  ASSERT_TRUE(key.has_value());
  MeshConfigService configs(*key);
  // Declared before the mesh because the log callback holds a reference to it. The callback keeps
  // only session lines, so other events cannot disturb the exact comparison at the end.
  std::vector<std::string> lines;
  MeshNodes mesh(configs, {"a", "b", "c"}, [&](std::string_view l) {
    if (l.find("event=quic_sessions") != std::string_view::npos) lines.emplace_back(l);
  });
  // Node b stays out, and node-x is never enrolled. An enrolled peer is logged by its name, an
  // unknown one by its raw id, hence "a:1,node-x:3".
  mesh.enrolled({.ClusterID = "k", .NodeName = "a"}, "node-a");
  mesh.enrolled({.ClusterID = "k", .NodeName = "c"}, "node-c");
  auto beat = [&](const std::string& report) {
    mesh.heartbeat("k", "node-c",
                   R"({"metadata":{"vpn_fabric_session_transport_report":)" + report + "}}");
  };
  // The total of 9 matches no sum of the entries. It never appears in the expected lines, which
  // shows that the counts are taken from the connections.
  auto conns = [](const std::string& list) {
    return R"({"quic_sessions":{"active_streams":9,"connections":[)" + list + "]}}";
  };
  const std::string toA2 = R"({"peer_id":"node-a","endpoint":"h:1","active_streams":2})";
  const std::string toA1 = R"({"peer_id":"node-a","endpoint":"h:1","active_streams":1})";
  const std::string toX = R"({"peer_id":"node-x","active_streams":3})";
  const std::string toA1b = R"({"peer_id":"node-a","endpoint":"h:2","active_streams":1})";

  beat(R"({"enabled":true})");  // no carrier snapshot: nothing to say
  beat(conns(toA2));
  beat(conns(toA2));  // unchanged: no line
  beat(conns(toA1 + "," + toX));
  beat(conns(toA1 + "," + toA1b + "," + toX));  // two connections to a count together
  beat(conns(R"({"peer_id":"node-a","active_streams":"many"})"));  // unreadable: left out
  // Connections that are not a list add no line after the "sessions=-" of the previous heartbeat.
  beat(R"({"quic_sessions":{"connections":7}})");
  mesh.heartbeat("k", "node-unknown",
                 R"({"metadata":{"vpn_fabric_session_transport_report":)" + conns(toA2) + "}}");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(dev_control_plane_vpn event=quic_sessions name=c node_id="node-c" sessions=a:2)",
                       R"(dev_control_plane_vpn event=quic_sessions name=c node_id="node-c" sessions=a:1,node-x:3)",
                       R"(dev_control_plane_vpn event=quic_sessions name=c node_id="node-c" sessions=a:2,node-x:3)",
                       R"(dev_control_plane_vpn event=quic_sessions name=c node_id="node-c" sessions=-)",
                   }));
}

TEST(MeshNodeNamesTest, ParsesAChainOfDistinctNames) {
  struct Case {
    std::string list;
    std::vector<std::string> names;  // empty: an error
  };
  // Blanks around names are trimmed. A single name is refused, as a chain needs at least two, and
  // so are an empty list, an empty item and a repeated name.
  const std::vector<Case> cases = {
      {"a,b,c", {"a", "b", "c"}},
      {" a , b ", {"a", "b"}},
      {"a", {}},
      {"", {}},
      {"a,,b", {}},
      {"a,b,a", {}},
  };
  for (const auto& c : cases) {
    // Names the failing list in the output, since all cases share the same assertions.
    SCOPED_TRACE(c.list);
    auto got = MeshNodes::parse_names(c.list);
    if (c.names.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.names);
    }
  }
}

}  // namespace
}  // namespace qim::devcp

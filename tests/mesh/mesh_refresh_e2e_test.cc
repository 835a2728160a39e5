// Three real qim-node-agent processes following the dev control plane in
// mesh mode without a restart: started all at once they converge at their
// periodic reloads (one of them from a diagnostics-only start), a route the
// control plane replaces is refused while its successor carries batches, a
// failed fetch keeps the running mesh, and route health is probed and
// reported over real QUIC. Each reload comes at most 20 s after the last, so
// these tests wait for them by the agents' lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/fabric_route_planner.h"
#include "internal/mesh/production_transport.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/platform/json.h"
#include "tests/mesh/mesh_agents.h"

namespace qim::mesh_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kRefreshedLine = "mesh synthetic config refreshed: ";
constexpr std::string_view kListenerApplied = "mesh listener config applied";
// An upper bound on the agents' convergence at their reloads, never a
// timing claim.
constexpr std::chrono::milliseconds kConvergedBound = 120s;

std::string packet(char fill, size_t n = 64) {
  std::string p(n, fill);
  p[0] = 0x45;
  return p;
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls `done` every 100 ms until it holds or `bound` passed.
template <typename F>
bool eventually(F done, std::chrono::milliseconds bound = kBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The agent reloaded the configuration the control plane serves it now.
bool refreshed_to_current(MeshAgents& mesh, const std::string& name) {
  auto c = mesh.mesh().config(name);
  return c &&
         mesh.agent(name).log().find(std::string(kRefreshedLine) + "previous_config_version=") !=
             std::string::npos &&
         mesh.agent(name).log().find("refreshed_config_version=" + c->ConfigVersion + " ") !=
             std::string::npos;
}

// The newest heartbeat body of the node, parsed; null before one arrived.
nlohmann::json last_heartbeat(MeshAgents& mesh, const std::string& name) {
  const std::string needle = "/nodes/" + mesh.node_id(name) + "/heartbeats";
  auto calls = mesh.control_plane().calls("heartbeat");
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->path.find(needle) == std::string::npos) continue;
    auto j = nlohmann::json::parse(it->body, nullptr, false);
    if (!j.is_discarded()) return j;
  }
  return nullptr;
}

// The first member named `key` anywhere in `j`.
const nlohmann::json* find_key(const nlohmann::json& j, const std::string& key) {
  if (j.is_object()) {
    if (auto it = j.find(key); it != j.end()) return &*it;
    for (const auto& [k, v] : j.items())
      if (auto* f = find_key(v, key)) return f;
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (auto* f = find_key(v, key)) return f;
  }
  return nullptr;
}

// The route-health link reports of `name` for `route_id`, oldest first.
std::vector<nlohmann::json> link_reports(MeshAgents& mesh, const std::string& name,
                                         const std::string& route_id) {
  std::vector<nlohmann::json> out;
  for (const auto& call : mesh.control_plane().calls("mesh_links")) {
    auto j = nlohmann::json::parse(call.body, nullptr, false);
    if (j.is_discarded() || j.value("source_node_id", "") != mesh.node_id(name)) continue;
    if (!j.contains("metadata") || !j["metadata"].is_object() ||
        j["metadata"].value("route_id", "") != route_id)
      continue;
    out.push_back(std::move(j));
  }
  return out;
}

// Posts one batch at A and returns the message id C delivered ("" when none).
std::string batch_a_to_c(MeshAgents& mesh, const std::string& route_id) {
  const size_t before = mesh.agent("c").forward_events("production_forward_delivered").size();
  auto r = mesh.post_batch("a", {packet('x'), packet('y', 700)});
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return "";
  EXPECT_EQ(r->status, 202) << r->body;
  std::string id;
  eventually(
      [&] {
        auto events = mesh.agent("c").forward_events("production_forward_delivered");
        if (events.size() <= before) return false;
        id = events.back().message_id;
        EXPECT_EQ(events.back().route_id, route_id);
        return true;
      },
      kBound);
  return id;
}

TEST(MeshRefreshE2ETest, StartedAtOnceTheyConvergeAndADiagnosticsOnlyStartRecovers) {
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  // C's configurations are tampered with until its start-up load failed.
  std::atomic<bool> tamper_c{true};
  mesh.configs().set_after_sign([&](devcp::MeshConfigDraft& d) {
    if (tamper_c.load() && d.node_id == mesh.node_id("c"))
      devcp::MeshConfigDraft::member(d.config, "policy_version") = "\"tampered\"";
  });
  for (const char* name : {"a", "b", "c"}) {
    auto a = mesh.start(name);
    ASSERT_TRUE(a) << a.error().message();
  }
  ASSERT_TRUE(mesh.agent("c").process->wait_for_stderr(
      "starting diagnostics-only mesh state: control-plane synthetic mesh config authority "
      "payload hash mismatch",
      kBound))
      << mesh.logs();
  tamper_c = false;

  // At their periodic reloads every node comes to run the configuration it
  // is served. Two reload periods do that on a quiet machine; the bound is
  // well past them, so that only a node that never reloads misses it.
  ASSERT_TRUE(eventually(
      [&] {
        return refreshed_to_current(mesh, "a") && refreshed_to_current(mesh, "b") &&
               refreshed_to_current(mesh, "c");
      },
      kConvergedBound))
      << mesh.logs();
  ASSERT_TRUE(mesh.wait_listening("a"));
  const std::string delivered = batch_a_to_c(mesh, "r-up");
  EXPECT_FALSE(delivered.empty()) << mesh.logs();
  EXPECT_TRUE(mesh.agent("b").wait_forward_event("production_forward_forwarded", delivered, 5s));
  EXPECT_TRUE(mesh.control_plane().calls("client_packets_send").empty());

  // C's heartbeats after its first good reload: the control plane's
  // configuration, no load error, the outbound session ready.
  nlohmann::json hb;
  EXPECT_TRUE(eventually(
      [&] {
        hb = last_heartbeat(mesh, "c");
        const auto* source = find_key(hb, "config_source");
        return source && *source == "control_plane";
      },
      kBound))
      << hb.dump();
  const auto* outbound = find_key(hb, "mesh_outbound_session_report");
  ASSERT_TRUE(outbound) << hb.dump();
  EXPECT_EQ(outbound->value("status", ""), "ready") << outbound->dump();
  EXPECT_FALSE(outbound->contains("config_load_error")) << outbound->dump();
}

// The test as node A's neighbour: sends one envelope A would send to B on
// `route_id`, over QUIC pinned to B's certificate.
Result<mesh::ProductionForwardResult> envelope_at_b(MeshAgents& mesh, const std::string& route_id) {
  const std::string a = mesh.node_id("a"), b = mesh.node_id("b"), c = mesh.node_id("c");
  const devcp::MeshNode node_b = *mesh.mesh().node("b");
  mesh::PeerEndpointCandidate cand{
      .EndpointID = "e2e-b",
      .NodeID = b,
      .Transport = "direct_quic",
      .Address = "quic://" + node_b.quic_addr,
      .Reachability = "public",
      .ConnectivityMode = "direct",
      .Priority = 10,
      .Metadata = json::Raw(R"({"tls_cert_sha256":")" + node_b.tls_cert_sha256 + R"("})")};
  auto sets = mesh::FabricRouteSetsForPeerEndpointCandidates(
      {{b, {cand}}}, {.ClusterID = kCluster, .LocalNodeID = a});
  auto carrier = std::make_shared<mesh::QUICFabricTransport>();
  auto transport = mesh::NewQUICProductionForwardTransportFromRouteSets(sets, carrier, a);
  mesh::ProductionVPNPacketEnvelopeInput in{.RouteID = route_id,
                                            .ClusterID = kCluster,
                                            .SourceNodeID = a,
                                            .DestinationNodeID = c,
                                            .CurrentHopNodeID = b,
                                            .NextHopNodeID = c,
                                            .RoutePath = {a, b, c},
                                            .HopCount = 1,
                                            .VPNConnectionID = kVPNConnection,
                                            .Direction = "client_to_gateway"};
  const std::string p = packet('r');
  in.Packets.emplace_back(p.begin(), p.end());
  auto envelope = mesh::NewProductionVPNPacketBatchEnvelope(in);
  if (!envelope) return fail(envelope.error());
  envelope->VisitedNodeIDs = {a};
  auto sent = transport->SendProduction(Context::background(), b, *envelope);
  (void)carrier->Close();
  return sent;
}

TEST(MeshRefreshE2ETest, AReplacedRouteIsRefusedWhileItsSuccessorCarriesBatches) {
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  ASSERT_TRUE(mesh.start_chain()) << mesh.logs();
  const std::vector<devcp::MeshNode> before = mesh.mesh().nodes();

  // A started last and knew the whole mesh: its first reload finds the
  // same configuration and restarts nothing.
  ASSERT_TRUE(eventually([&] { return refreshed_to_current(mesh, "a"); })) << mesh.logs();
  const std::string version = mesh.mesh().config("a")->ConfigVersion;
  EXPECT_THAT(mesh.agent("a").log(), HasSubstr("previous_config_version=" + version +
                                               " refreshed_config_version=" + version + " "));
  EXPECT_THAT(mesh.agent("a").log(), Not(HasSubstr(kListenerApplied)));

  ASSERT_TRUE(mesh.mesh().set_up_route_id("r-up2"));
  ASSERT_NE(mesh.mesh().config("a")->ConfigVersion, version);
  ASSERT_TRUE(eventually([&] {
    return refreshed_to_current(mesh, "a") && refreshed_to_current(mesh, "b") &&
           refreshed_to_current(mesh, "c");
  })) << mesh.logs();

  const std::string delivered = batch_a_to_c(mesh, "r-up2");
  EXPECT_FALSE(delivered.empty()) << mesh.logs();
  auto refused = envelope_at_b(mesh, "r-up");
  ASSERT_FALSE(refused) << mesh.logs();
  EXPECT_THAT(refused.error().message(), HasSubstr("mesh synthetic route not found"));

  // Routes changed, nothing else: the QUIC endpoints kept address and
  // certificate, no listener restarted.
  EXPECT_EQ(mesh.mesh().nodes(), before);
  for (const char* name : {"a", "b", "c"})
    EXPECT_THAT(mesh.agent(name).log(), Not(HasSubstr(kListenerApplied))) << name;
}

TEST(MeshRefreshE2ETest, AFailedFetchKeepsTheMeshAndRouteHealthIsProbedOverQUIC) {
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  ASSERT_TRUE(mesh.start_chain()) << mesh.logs();

  // A probes "r-up" on every pass: answered along A, B, C.
  nlohmann::json reachable;
  ASSERT_TRUE(eventually([&] {
    for (auto& r : link_reports(mesh, "a", "r-up"))
      if (r.value("link_status", "") == "reachable") reachable = r;
    return !reachable.is_null();
  })) << mesh.logs();
  EXPECT_EQ(reachable.value("target_node_id", ""), mesh.node_id("c"));
  EXPECT_TRUE(reachable.contains("latency_ms")) << reachable.dump();
  ASSERT_TRUE(reachable.contains("quality_score")) << reachable.dump();
  EXPECT_GE(reachable["quality_score"].get<int>(), 1);
  EXPECT_LE(reachable["quality_score"].get<int>(), 100);
  EXPECT_EQ(reachable["metadata"]["observed_ack_path"],
            nlohmann::json({mesh.node_id("a"), mesh.node_id("b"), mesh.node_id("c")}))
      << reachable.dump();

  // After C's second reload B's is due next: the next fetch gets a 503. The
  // node that got it (B, unless the reloads' order came out otherwise) keeps
  // its routes and peers, and forwarding goes on.
  ASSERT_TRUE(eventually([&] { return count(mesh.agent("c").log(), kRefreshedLine) >= 2; }))
      << mesh.logs();
  mesh.control_plane().push_answer(std::string(devcp::MeshConfigRoute),
                                   {.status = 503, .body = "{}"});
  std::string failed;
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : mesh.control_plane().calls(devcp::MeshConfigRoute)) {
      if (call.status != 503) continue;
      for (const char* name : {"a", "b", "c"})
        if (call.path.find("/nodes/" + mesh.node_id(name) + "/") != std::string::npos)
          failed = name;
    }
    return !failed.empty();
  })) << mesh.logs();
  EXPECT_TRUE(mesh.agent(failed).process->wait_for_stderr(
      "mesh synthetic config refresh failed: control-plane synthetic mesh config unavailable: "
      "backend returned status 503",
      kBound))
      << mesh.logs();
  EXPECT_FALSE(batch_a_to_c(mesh, "r-up").empty()) << mesh.logs();

  // With C stopped the probe finds no answer.
  ASSERT_TRUE(mesh.agent("c").process->signal(SIGTERM));
  ASSERT_TRUE(mesh.agent("c").process->wait(kBound).success());
  nlohmann::json unreachable;
  ASSERT_TRUE(eventually([&] {
    for (auto& r : link_reports(mesh, "a", "r-up"))
      if (r.value("link_status", "") == "unreachable") unreachable = r;
    return !unreachable.is_null();
  })) << mesh.logs();
  EXPECT_FALSE(unreachable.contains("latency_ms")) << unreachable.dump();
  EXPECT_FALSE(unreachable.contains("quality_score")) << unreachable.dump();
  EXPECT_FALSE(unreachable["metadata"].value("failure_reason", "").empty()) << unreachable.dump();
  EXPECT_EQ(unreachable["metadata"]["observed_ack_path"], nlohmann::json::array())
      << unreachable.dump();
}

}  // namespace
}  // namespace qim::mesh_e2e

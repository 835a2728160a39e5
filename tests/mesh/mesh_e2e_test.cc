// Three real qim-node-agent processes on loopback, meshed by the dev control
// plane in mesh mode (served from this process): a VPN packet batch posted
// at A crosses B into C's inbox over QUIC, the fallbacks to the control
// plane when B does not forward, a tampered configuration, and a stop signal
// during a long poll, and a download handed to C that reaches a client
// polling at A.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/fabric_route_planner.h"
#include "internal/mesh/production_transport.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/platform/encoding.h"
#include "internal/platform/json.h"
#include "tests/mesh/mesh_agents.h"

namespace qim::mesh_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace hc = platform::httpclient;

// An IPv4/UDP-looking packet: what the agents carry is opaque to them.
std::string packet(char fill, size_t n = 64) {
  std::string p(n, fill);
  p[0] = 0x45;
  return p;
}

TEST(MeshE2ETest, VPNBatchPostedAtACrossesBIntoCsInbox) {
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  ASSERT_TRUE(mesh.start_chain()) << mesh.logs();

  auto r = mesh.post_batch("a", {packet('x'), packet('y', 1200)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 202) << r->body << "\n" << mesh.logs();

  // B forwarded it and C delivered it: the same message, on "r-up".
  auto forwarded = mesh.agent("b").wait_forward_event("production_forward_forwarded", "");
  ASSERT_TRUE(forwarded) << mesh.logs();
  EXPECT_FALSE(forwarded->message_id.empty());
  EXPECT_EQ(forwarded->route_id, "r-up");
  auto delivered =
      mesh.agent("c").wait_forward_event("production_forward_delivered", forwarded->message_id);
  ASSERT_TRUE(delivered) << mesh.logs();
  EXPECT_THAT(delivered->json, HasSubstr("\"destination_node_id\":\"" + mesh.node_id("c") + "\""));
  EXPECT_TRUE(mesh.agent("c").forward_events("production_forward_forwarded").empty());
  // Nothing went to the control plane's packet relay.
  EXPECT_TRUE(mesh.control_plane().calls("client_packets_send").empty());

  // Health across nodes: each node acknowledges a health message from the
  // one before it in the chain.
  for (auto [from, to] : {std::pair{"a", "b"}, {"b", "c"}, {"c", "a"}}) {
    SCOPED_TRACE(std::string(from) + " to " + to);
    std::string body = R"({"protocol_version":"mesh-control-v1","from":{"cluster_id":")" +
                       kCluster + R"(","node_id":")" + mesh.node_id(from) +
                       R"("},"to":{"cluster_id":")" + kCluster + R"(","node_id":")" +
                       mesh.node_id(to) +
                       R"("},"observed_at":"2026-01-01T00:00:00Z","link_status":"reachable"})";
    auto h = mesh.request(
        to, {.method = "POST", .headers = {{"Content-Type", "application/json"}}, .body = body},
        "/mesh/v1/health");
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->status, 200) << h->body;
    EXPECT_THAT(h->body, HasSubstr("\"node_id\":\"" + mesh.node_id(to) + "\""));
  }

  // What the mesh does not serve goes on to the control plane with A's
  // entry headers.
  auto proxied = mesh.request(
      "a", {.method = "GET"},
      "/api/v1/clusters/" + kCluster + "/nodes/" + mesh.node_id("a") + "/vpn/assignments");
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_EQ(proxied->status, 200);
  // The nodes list their own assignments every pass too, so the proxied call
  // is the one that carries the entry headers, wherever it falls among them.
  auto calls = mesh.control_plane().calls("vpn_assignments");
  auto proxiedCall = std::find_if(calls.begin(), calls.end(), [](const devcp::Call& c) {
    return !c.headers.get("X-QIM-Entry-Node").empty();
  });
  ASSERT_NE(proxiedCall, calls.end()) << mesh.logs();
  EXPECT_EQ(proxiedCall->headers.get("X-QIM-Entry-Node"), mesh.node_id("a"));
  EXPECT_EQ(proxiedCall->headers.get("X-QIM-Entry-Cluster"), kCluster);
  EXPECT_EQ(proxiedCall->path, "/api/v1/clusters/" + kCluster + "/nodes/" + mesh.node_id("a") +
                                   "/vpn/assignments");

  // A stop signal while a client waits in a long poll at A: A stops cleanly
  // within the listener's grace.
  std::jthread poll([&] {
    (void)mesh.request("a", {.method = "GET"},
                       MeshAgents::client_packets_path() + "?timeout_ms=30000");
  });
  std::this_thread::sleep_for(500ms);  // lets the poll reach A; not a timing claim
  ASSERT_TRUE(mesh.agent("a").process->signal(SIGTERM));
  auto status = mesh.agent("a").process->wait(7s);
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << mesh.agent("a").log();
  EXPECT_THAT(mesh.agent("a").log(), HasSubstr("node-agent stopped"));
}

TEST(MeshE2ETest, ForwardingOffAtBFallsBackToTheDevControlPlane) {
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  ASSERT_TRUE(mesh.mesh().set_production_forwarding("b", false));
  ASSERT_TRUE(mesh.start_chain()) << mesh.logs();

  // The direct route may fall back: the control plane takes the batch.
  const std::vector<std::string> packets = {packet('f'), packet('g', 300)};
  auto r = mesh.post_batch("a", packets);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 202) << r->body << "\n" << mesh.logs();
  auto relayed = mesh.control_plane().calls("client_packets_send");
  ASSERT_EQ(relayed.size(), 1u) << mesh.logs();
  EXPECT_EQ(relayed[0].body, MeshAgents::batch_body(packets));
  EXPECT_EQ(relayed[0].raw_query, "batch=true");
  EXPECT_EQ(relayed[0].headers.get("X-QIM-Entry-Node"), mesh.node_id("a"));
  EXPECT_EQ(relayed[0].headers.get("X-QIM-Entry-Cluster"), kCluster);
  EXPECT_TRUE(mesh.agent("c").forward_events("production_forward_delivered").empty());

  // A service channel whose lease forbids the backend relay gets the mesh's
  // error instead.
  devcp::ServiceChannelGrant grant;
  grant.cluster_id = kCluster;
  grant.resource_id = kVPNConnection;
  grant.entry_node_id = mesh.node_id("a");
  auto issued = mesh.service_channels().issue(grant);
  ASSERT_TRUE(issued) << issued.error().message();
  std::string lease = issued->payload;
  ASSERT_TRUE(lease.ends_with("}"));
  lease.pop_back();
  lease +=
      R"(,"data_plane":{"schema_version":"qim.fabric_service_channel_data_plane.v1",)"
      R"("mode":"fabric_primary","working_data_transport":"fabric_service_channel",)"
      R"("steady_state_transport":"fabric_route","backend_relay_policy":"disabled",)"
      R"("service_neutral":true,"protocol_agnostic":true,"logical_flow_mode":"multi_flow_isolated",)"
      R"("required_flow_isolation_classes":["vpn_packet","control"]}})";
  auto signature = mesh.service_channels().signature_header(lease);
  ASSERT_TRUE(signature) << signature.error().message();
  auto sc = mesh.request("a",
                         {.method = "POST",
                          .headers = {{"Content-Type", "application/vnd.qim.vpn-packet-batch.v1"},
                                      {"X-QIM-Service-Channel-Token", issued->token},
                                      {"X-QIM-Service-Channel-Authority-Payload",
                                       encoding::base64_encode(lease, encoding::Base64::RawUrl)},
                                      {"X-QIM-Service-Channel-Authority-Signature", *signature}},
                          .body = MeshAgents::batch_body(packets)},
                         "/api/v1/clusters/" + kCluster + "/fabric/service-channels/" +
                             issued->channel_id + "/vpn-connections/" + kVPNConnection +
                             "/packets?batch=true");
  ASSERT_TRUE(sc) << sc.error().message();
  EXPECT_EQ(sc->status, 502) << mesh.logs();
  EXPECT_EQ(sc->body,
            "production mesh next peer is unavailable: production payload forwarding is disabled "
            "by mesh production gate\n");
  EXPECT_EQ(mesh.control_plane().calls("client_packets_send").size(), 1u);
}

// Restarts `name` with its state (same node id, fresh certificate) and waits
// until the control plane heard the new endpoint.
void restart(MeshAgents& mesh, const std::string& name) {
  const std::string pin = mesh.mesh().node(name)->tls_cert_sha256;
  ASSERT_TRUE(mesh.agent(name).process->signal(SIGTERM));
  ASSERT_TRUE(mesh.agent(name).process->wait(kBound).success()) << mesh.agent(name).log();
  auto again = mesh.start(name);
  ASSERT_TRUE(again) << again.error().message();
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (mesh.mesh().node(name)->tls_cert_sha256 == pin && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(mesh.mesh().node(name)->tls_cert_sha256, pin) << mesh.agent(name).log();
}

TEST(MeshE2ETest, DownloadHandedToCReachesAClientPollingAtA) {
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  ASSERT_TRUE(mesh.start_chain()) << mesh.logs();
  // B and C would learn of the nodes started after them at their next
  // periodic reload (every 20 s); started again, they know them at once
  // (each with a new certificate, so B first).
  restart(mesh, "b");
  restart(mesh, "c");
  ASSERT_TRUE(mesh.wait_listening("c"));

  // The test stands where C's gateway is: a fabric client of C on the
  // project's QUIC transport, pinned to C's certificate.
  const std::string a = mesh.node_id("a"), b = mesh.node_id("b"), c = mesh.node_id("c");
  const devcp::MeshNode node_c = *mesh.mesh().node("c");
  mesh::PeerEndpointCandidate cand{
      .EndpointID = "e2e-c",
      .NodeID = c,
      .Transport = "direct_quic",
      .Address = "quic://" + node_c.quic_addr,
      .Reachability = "public",
      .ConnectivityMode = "direct",
      .Priority = 10,
      .Metadata = json::Raw(R"({"tls_cert_sha256":")" + node_c.tls_cert_sha256 + R"("})")};
  auto sets = mesh::FabricRouteSetsForPeerEndpointCandidates(
      {{c, {cand}}}, {.ClusterID = kCluster, .LocalNodeID = "e2e-gateway"});
  auto carrier = std::make_shared<mesh::QUICFabricTransport>();
  auto transport =
      mesh::NewQUICProductionForwardTransportFromRouteSets(sets, carrier, "e2e-gateway");
  const std::vector<std::string> packets = {packet('d'), packet('e', 900)};
  mesh::ProductionVPNPacketEnvelopeInput in{.RouteID = "r-down",
                                            .ClusterID = kCluster,
                                            .SourceNodeID = c,
                                            .DestinationNodeID = a,
                                            .CurrentHopNodeID = c,
                                            .NextHopNodeID = b,
                                            .RoutePath = {c, b, a},
                                            .VPNConnectionID = kVPNConnection,
                                            .Direction = "gateway_to_client"};
  for (const auto& p : packets) in.Packets.emplace_back(p.begin(), p.end());
  auto envelope = mesh::NewProductionVPNPacketBatchEnvelope(in);
  ASSERT_TRUE(envelope) << envelope.error().message();
  auto sent = transport->SendProduction(Context::background(), c, *envelope);
  (void)carrier->Close();
  ASSERT_TRUE(sent) << sent.error().message() << "\n" << mesh.logs();
  EXPECT_TRUE(sent->Delivered);
  EXPECT_TRUE(
      mesh.agent("b").wait_forward_event("production_forward_forwarded", envelope->MessageID));
  EXPECT_TRUE(
      mesh.agent("a").wait_forward_event("production_forward_delivered", envelope->MessageID));

  // A client polling at A gets the packets as one batch.
  auto got = mesh.request("a", {.method = "GET"},
                          MeshAgents::client_packets_path() + "?batch=true&timeout_ms=5000");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200) << got->body << "\n" << mesh.logs();
  EXPECT_EQ(got->header("Content-Type").value_or(""), "application/vnd.qim.vpn-packet-batch.v1");
  EXPECT_EQ(got->body, MeshAgents::batch_body(packets));
}

TEST(MeshE2ETest, TamperedConfigurationGivesADiagnosticsOnlyNodeWithBothListeners) {
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  // Changed after signing: the signature holds, the hash does not.
  mesh.configs().set_after_sign([](devcp::MeshConfigDraft& d) {
    devcp::MeshConfigDraft::member(d.config, "policy_version") = "\"tampered\"";
  });
  auto c = mesh.start("c");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->process->wait_for_stderr(
      "synthetic mesh config load failed; starting diagnostics-only mesh state: control-plane "
      "synthetic mesh config authority payload hash mismatch",
      kBound))
      << (*c)->log();
  // The QUIC endpoint is reported and the HTTP listener answers.
  EXPECT_TRUE(mesh.wait_reported("c")) << (*c)->log();
  EXPECT_TRUE(mesh.wait_listening("c")) << (*c)->log();
  // The heartbeat tells the failed load.
  bool warned = false;
  for (auto deadline = std::chrono::steady_clock::now() + kBound;
       !warned && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    for (const auto& call : mesh.control_plane().calls("heartbeat"))
      warned = warned || call.body.find("\"health_status\":\"warning\"") != std::string::npos;
  }
  EXPECT_TRUE(warned) << (*c)->log();
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MeshE2ETest, ObservationSinkLogsItsSetUpAndMetricsOnlyWhenTheyChange) {
  MeshAgents mesh;
  ASSERT_FALSE(mesh.error()) << mesh.error()->message();
  auto c = mesh.start("c", {"QIM_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY=1"});
  ASSERT_TRUE(c) << c.error().message();
  // Four heartbeats: three passes have run their mesh upkeep in between.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (count((*c)->log(), "heartbeat sent:") < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  const std::string log = (*c)->log();
  ASSERT_GE(count(log, "heartbeat sent:"), 4u) << log;
  EXPECT_EQ(count(log,
                  "production envelope observation sink enabled: capacity=1 "
                  "payload_storage=false"),
            1u)
      << log;
  EXPECT_EQ(count(log,
                  "production envelope observation sink metrics: capacity=1 current_depth=0 "
                  "accepted_total=0 dropped_oldest=0 payload_storage=false"),
            1u)
      << log;
  EXPECT_EQ(count(log, "production envelope observation sink metrics:"), 1u) << log;
}

}  // namespace
}  // namespace qim::mesh_e2e

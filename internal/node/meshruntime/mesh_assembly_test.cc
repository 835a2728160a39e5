// The start-up assembly against the dev control plane over real HTTP, with
// the node's HTTP listener and QUIC fabric endpoint on loopback: what the
// settings and the served configuration make of the mesh state, the
// diagnostics-only state of a configuration that fails verification, and a
// VPN batch sent over QUIC into the node's inbox.
#include "internal/node/meshruntime/mesh_assembly.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "internal/authority/ed25519_signer.h"
#include "internal/mesh/production_transport.h"
#include "internal/meshproto/errors.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/node/authority/mesh_control_plane_test_util.h"
#include "internal/node/heartbeat/heartbeat.h"
#include "internal/node/meshruntime/mesh_ingress_inputs.h"
#include "internal/node/spine/log_capture_test_util.h"
#include "internal/peers/peer_cache.h"
#include "internal/platform/httpclient/client.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/mesh_config.h"

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;

// The configuration the control plane serves node n1 of cluster c1: a
// route from n0 into n1 for VPN packets.
client::SyntheticMeshConfig servedConfig() {
  // The cluster and node ids match the identity that SetUp takes from the dev control plane.
  // ProductionForwarding is left unset, so with default settings a node started from this
  // configuration has forwarding off; a test that wants it on sets the flag itself.
  client::SyntheticMeshConfig c;
  c.Enabled = true;
  c.SchemaVersion = "qim.synthetic_mesh_config.v1";
  c.ClusterID = "c1";
  c.LocalNodeID = "n1";
  c.ConfigVersion = "cfg-1";
  c.PeerEndpoints = std::map<std::string, std::string>{{"n0", "quic://127.0.0.1:9"}};
  // n1 is the last hop, so a batch on this route ends in n1's own inbox instead of going to a next
  // hop. The expiry counts from the moment of the call, which keeps the route valid throughout a
  // run. Tests refer to the route by its id "r-in".
  c.Routes = std::vector<client::SyntheticMeshRouteConfig>{
      {.RouteID = "r-in",
       .ClusterID = "c1",
       .SourceNodeID = "n0",
       .DestinationNodeID = "n1",
       .Hops = std::vector<std::string>{"n0", "n1"},
       .AllowedChannels = std::vector<std::string>{"vpn_packet"},
       .ExpiresAt = Time::now() + 24h,
       .MaxTTL = 8}};
  return c;
}

// A UDP port on loopback held for the test's lifetime.
class HeldUDPPort {
 public:
  HeldUDPPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    // The braces leave sin_port at 0, so bind lets the kernel pick a free port and getsockname
    // then writes the chosen one back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the buffer's size and overwrites it with the address length, so it
    // must be set beforehand.
    socklen_t len = sizeof a;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket frees the port, so the object must outlive the start that is meant to find
  // the address taken.
  ~HeldUDPPort() { ::close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// Drives the real assembly against an in-process control plane. A test adjusts cfg_, publishes a
// configuration with serve(), then calls start(), which fills m_. The order matters because the
// assembly loads its configuration once, inside start(). TearDown releases whatever m_ still
// holds, so a test that shuts down by itself empties m_ afterwards.
class MeshAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.ok());
    id_ = dev_.identity("c1", "n1");
    cfg_.BackendURL = dev_.baseURL();
    cfg_.MeshSyntheticRuntimeEnabled = true;
    // Port 0 here and for QUIC below lets the kernel choose, so runs don't collide on a fixed
    // port. The real addresses must therefore be read from the state
    // (ListenerReport.EffectiveListenAddr and QUICFabricListenAddr), not from cfg_.
    cfg_.MeshListenAddr = "127.0.0.1:0";
    cfg_.MeshQUICFabricEnabled = true;
    cfg_.MeshFabricSessionEnabled = true;
    cfg_.MeshQUICFabricListenAddr = "127.0.0.1:0";
    auto [ctx, cancel] = with_cancel(Context::background());
    ctx_ = ctx;
    ctxCancel_ = cancel;
  }
  void TearDown() override {
    // State is null when the runtime is switched off, and both members are empty after `m_ = {}`,
    // hence the two separate checks.
    if (m_.State) m_.State->Shutdown();
    if (m_.Stop) m_.Stop();
    ctxCancel_();
  }

  // Stores the configuration under the same cluster and node id as id_, as JSON. The struct is
  // marshalled during the call, so changing `c` afterwards has no effect on what is served.
  void serve(const client::SyntheticMeshConfig& c) {
    ASSERT_TRUE(dev_.service().set_config("c1", "n1", *json::marshal(c)).has_value());
  }

  void start() { m_ = startSyntheticMeshEndpoint(ctx_, cfg_, id_, dev_.client()); }

  // Returns the status code, or -1 when no response came back, which is how a test sees that the
  // listener is gone. It reads the address from the state, so m_.State must be set, even after
  // Stop.
  int httpStatus(std::string method, std::string path) {
    platform::httpclient::Client http;
    auto r = http.send(Context::background(),
                       {.method = std::move(method),
                        .url = "http://" + m_.State->ListenerReport.EffectiveListenAddr + path});
    return r ? r->status : -1;
  }

  testutil::DevMeshControlPlane dev_;
  state::Identity id_;
  config::Config cfg_;
  Context ctx_ = Context::background();
  CancelFunc ctxCancel_;
  // Declared last and so destroyed first, while the control plane, settings and context it was
  // started with still exist.
  meshStart m_;
};

// The fabric server learns its mesh peers' addresses from the endpoints and
// endpoint candidates the configuration names, whatever their form.
TEST(MeshPeerAddresses, HostsOfEndpointsAndCandidates) {
  loadedSyntheticMeshConfig loaded;
  loaded.PeerEndpoints = {{"b", "quic://10.0.0.2:19443"},
                          {"c", " https://[2001:db8::3]:8443/mesh "},
                          {"d", "10.0.0.4"},
                          {"e", "node-e.example:19443"}};
  // An empty address is skipped, so "f" yields one entry, not two. Peer "b" is named in both maps
  // with different hosts and both are kept.
  loaded.PeerEndpointCandidates = {
      {"b", {{.NodeID = "b", .Address = "quic://192.0.2.2:19443"}}},
      {"f", {{.NodeID = "f", .Address = "10.0.0.6:19443"}, {.NodeID = "f", .Address = ""}}}};
  // The comparison is order-sensitive: hosts from PeerEndpoints come first, in key order, followed
  // by those of the candidates.
  EXPECT_EQ(meshPeerAddresses(loaded),
            (std::vector<std::string>{"10.0.0.2", "2001:db8::3", "10.0.0.4", "node-e.example",
                                      "192.0.2.2", "10.0.0.6"}));
}

// Runs one full start per table row. The row's edit changes the settings or the served
// configuration, the shared expectations check what a normal start has in common, and the row's
// own check looks at the difference. Each start is shut down before the next.
TEST_F(MeshAssemblyTest, SettingsAndConfigurationShapeTheState) {
  struct Case {
    std::string name;
    std::function<void(config::Config&, client::SyntheticMeshConfig&)> edit;
    std::function<void(const syntheticMeshState&, const testutil::StderrCapture&)> check;
  };
  // Both texts must occur in the same log line: `prefix` at its start and `part` anywhere in it.
  // Finding them in two different lines doesn't count.
  auto lineWith = [](const testutil::StderrCapture& log, std::string_view prefix,
                     std::string_view part) {
    for (const auto& l : log.linesStartingWith(prefix))
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  // Must be declared before the table, whose lambdas capture it by reference, and stays bound
  // until the test ends.
  HeldUDPPort taken;
  const std::vector<Case> cases = {
      {"forwarding off in the setting and the configuration",
       [](config::Config&, client::SyntheticMeshConfig&) {},
       [&](const syntheticMeshState& st, const testutil::StderrCapture& log) {
         EXPECT_FALSE(st.ProductionForwardingEnabled);
         EXPECT_EQ(st.ProductionForwardTransport, nullptr);
         ASSERT_NE(st.VPNFabricIngress, nullptr);
         // The ingress is built with forwarding off too, only without a transport to send through.
         EXPECT_EQ(st.VPNFabricIngress->forwardTransport(), nullptr);
         EXPECT_FALSE(st.ForwardingView->load()->ProductionForwardingEnabled);
         const std::string both =
             "production_forwarding_gate_enabled=false "
             "production_forwarding_runtime_enabled=false";
         EXPECT_TRUE(lineWith(log, "synthetic mesh config loaded: source=control_plane", both));
         // The assembly and the HTTP listener each log the pair of flags. Both get the one value
         // computed from setting and configuration, so the two lines must agree.
         EXPECT_TRUE(lineWith(log, "synthetic mesh endpoint starting:", both));
       }},
      {"forwarding on in the configuration only",
       [](config::Config&, client::SyntheticMeshConfig& c) { c.ProductionForwarding = true; },
       [&](const syntheticMeshState& st, const testutil::StderrCapture& log) {
         // The flag is the OR of setting and configuration, so the configuration alone is enough
         // although the setting stays off.
         EXPECT_TRUE(st.ProductionForwardingEnabled);
         ASSERT_NE(st.ProductionForwardTransport, nullptr);
         // The ingress, the state and the published view must hold the same transport object, not
         // equal copies, so pointers are compared.
         EXPECT_EQ(st.VPNFabricIngress->forwardTransport(), st.ProductionForwardTransport);
         EXPECT_EQ(st.ForwardingView->load()->ProductionForwardTransport,
                   st.ProductionForwardTransport);
         const std::string both =
             "production_forwarding_gate_enabled=true "
             "production_forwarding_runtime_enabled=true";
         EXPECT_TRUE(lineWith(log, "synthetic mesh config loaded:", both));
         EXPECT_TRUE(lineWith(log, "synthetic mesh endpoint starting:", both));
       }},
      {"observation sink capacity 0",
       [](config::Config& s, client::SyntheticMeshConfig&) {
         s.MeshProductionObservationSinkCapacity = 0;
       },
       [&](const syntheticMeshState& st, const testutil::StderrCapture& log) {
         // With no sink the assembly also leaves the server's envelope observer unset.
         EXPECT_EQ(st.ProductionObservationSink, nullptr);
         EXPECT_EQ(st.ForwardingView->load()->ProductionObservationSink, nullptr);
         EXPECT_TRUE(log.linesStartingWith("production envelope observation sink").empty());
       }},
      {"observation sink capacity 1",
       [](config::Config& s, client::SyntheticMeshConfig&) {
         s.MeshProductionObservationSinkCapacity = 1;
       },
       [&](const syntheticMeshState& st, const testutil::StderrCapture& log) {
         ASSERT_NE(st.ProductionObservationSink, nullptr);
         EXPECT_EQ(st.ForwardingView->load()->ProductionObservationSink,
                   st.ProductionObservationSink);
         EXPECT_EQ(
             log.linesStartingWith("production envelope observation sink"),
             std::vector<std::string>{"production envelope observation sink enabled: capacity=1 "
                                      "payload_storage=false"});
       }},
      {"QUIC address taken",
       [&](config::Config& s, client::SyntheticMeshConfig&) {
         // The UDP port is already bound by `taken`, so the QUIC endpoint can't start on it.
         s.MeshQUICFabricListenAddr = taken.addr();
       },
       [&](const syntheticMeshState& st, const testutil::StderrCapture& log) {
         // A failed QUIC start is recorded, not raised: the server stays null and the error text
         // is kept. The configured address is stored whatever the outcome, and the HTTP listener,
         // started earlier, keeps running.
         EXPECT_EQ(st.QUICFabricServer, nullptr);
         EXPECT_FALSE(st.QUICFabricError.empty());
         EXPECT_TRUE(st.QUICFabricCertSHA256.empty());
         EXPECT_EQ(st.QUICFabricConfiguredListenAddr, taken.addr());
         EXPECT_EQ(st.ListenerReport.Status, "listening");
         EXPECT_TRUE(log.linesStartingWith("quic fabric endpoint").empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row may edit cfg_, which the fixture shares between rows. The copy is put back at the end
    // of the loop so that, for example, sink capacity 0 doesn't carry over to the next row.
    config::Config saved = cfg_;
    client::SyntheticMeshConfig served = servedConfig();
    c.edit(cfg_, served);
    serve(served);
    {
      // The capture has to begin before start(), since the lines under test are written during the
      // assembly. The block ends it before the shutdown below.
      testutil::StderrCapture log;
      start();
      ASSERT_NE(m_.State, nullptr);
      const syntheticMeshState& st = *m_.State;
      // Common to every normal start.
      EXPECT_EQ(st.Source, "control_plane");
      EXPECT_TRUE(st.ConfigLoadError.empty());
      // An assertion, not an expectation, because the next line indexes the first route.
      ASSERT_EQ(st.Routes.size(), 1u);
      EXPECT_EQ(st.Routes[0].RouteID, "r-in");
      EXPECT_NE(st.PeerCache, nullptr);
      EXPECT_NE(st.RouteGenerationTracker, nullptr);
      EXPECT_NE(st.VPNFabricInbox, nullptr);
      EXPECT_NE(st.ServiceChannelAccessStats, nullptr);
      EXPECT_NE(st.RemoteWorkspaceFrameSink, nullptr);
      EXPECT_TRUE(st.remoteWorkspaceSinkReport(Time::now()));
      EXPECT_EQ(st.PeerEndpoints.at("n0"), "quic://127.0.0.1:9");
      EXPECT_FALSE(st.LastConfigRefreshAt.is_zero());
      EXPECT_EQ(st.ListenerConfigKey, meshListenerConfigKey(st.ListenerRuntimeConfig));
      c.check(st, log);
    }
    m_.State->Shutdown();
    m_.Stop();
    // Drops the finished state so that TearDown doesn't stop it a second time if this was the last
    // row.
    m_ = {};
    cfg_ = saved;
  }
}

TEST_F(MeshAssemblyTest, RuntimeSwitchedOffBuildsNothing) {
  cfg_.MeshSyntheticRuntimeEnabled = false;
  testutil::StderrCapture log;
  start();
  EXPECT_EQ(m_.State, nullptr);
  // Stop must be callable even with nothing built, so that callers needn't test for it.
  ASSERT_TRUE(m_.Stop);
  m_.Stop();
  EXPECT_TRUE(log.lines().empty());
  // Not even the configuration was asked for.
  EXPECT_TRUE(dev_.cp().calls(devcp::MeshConfigRoute).empty());
}

TEST_F(MeshAssemblyTest, BothListenersServeAndAQUICBatchReachesTheInbox) {
  serve(servedConfig());
  start();
  ASSERT_NE(m_.State, nullptr);
  syntheticMeshState& st = *m_.State;
  ASSERT_EQ(st.ListenerReport.Status, "listening") << st.ListenerReport.FailureError;
  ASSERT_NE(st.QUICFabricServer, nullptr) << st.QUICFabricError;
  // A SHA-256 digest is 32 bytes, which is 64 hexadecimal digits.
  EXPECT_EQ(st.QUICFabricCertSHA256.size(), 64u);

  // The HTTP surface: the node's endpoints are there, forwarding over HTTP is not.
  EXPECT_EQ(httpStatus("POST", "/mesh/v1/forward"), 410);
  // 405 instead of 404 shows that the path is registered and only the GET method is refused.
  EXPECT_EQ(httpStatus("GET", "/mesh/v1/health"), 405);

  // The QUIC endpoint: n0 pins the reported certificate and sends a batch on
  // the configured route; n1 is its destination, so it lands in the inbox.
  auto carrier = std::make_shared<mesh::QUICFabricTransport>();
  const mesh::PeerEndpointCandidate n1{
      .EndpointID = "n1-quic",
      .NodeID = "n1",
      .Transport = "direct_quic",
      .Address = "quic://" + st.QUICFabricListenAddr,
      .Reachability = "public",
      .ConnectivityMode = "direct",
      .Priority = 10,
      .Metadata = json::Raw(R"({"tls_cert_sha256":")" + st.QUICFabricCertSHA256 + R"("})")};
  // Built from n0's point of view: n0 is the local node and n1 the one peer with a candidate, so
  // SendProduction to "n1" has exactly one endpoint to dial.
  auto sender = mesh::NewQUICProductionForwardTransportFromRouteSets(
      productionForwardRouteSetsFromCandidates({{"n1", {n1}}}, {}, "c1", "n0"), carrier, "n0");
  // Describes the batch as it arrives at n1: one hop done on the path n0, n1, with n1 as the
  // current hop and the destination. The connection id and direction are what the inbox is asked
  // for further down.
  auto envelope = mesh::NewProductionVPNPacketBatchEnvelope({.MessageID = "m-quic",
                                                             .RouteID = "r-in",
                                                             .ClusterID = "c1",
                                                             .SourceNodeID = "n0",
                                                             .DestinationNodeID = "n1",
                                                             .CurrentHopNodeID = "n1",
                                                             .NextHopNodeID = "n1",
                                                             .RoutePath = {"n0", "n1"},
                                                             .HopCount = 1,
                                                             .VPNConnectionID = "vpn-7",
                                                             .Direction = "gateway_to_client",
                                                             .Packets = {{1, 2, 3}}});
  ASSERT_TRUE(envelope.has_value());
  // Agrees with HopCount 1: n0 is the one node already passed.
  envelope->VisitedNodeIDs = {"n0"};
  auto sent = sender->SendProduction(Context::background(), "n1", *envelope);
  // Forwarding is off on n1: the start-up handler reads the published view.
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().message().find(mesh::ErrForwardDisabled.message()), std::string::npos)
      << sent.error().message();

  // The view the refresh publishes holds at once for the running endpoint.
  st.ProductionForwardingEnabled = true;
  // Setting the field alone changes nothing for the running endpoint, whose handler reads the
  // published view. No forward transport was built at start-up, and none is needed here because n1
  // is the destination.
  publishMeshForwardingView(st);
  sent = sender->SendProduction(Context::background(), "n1", *envelope);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_TRUE(sent->Delivered);
  auto packets =
      st.VPNFabricInbox->Receive(Context::background(), "vpn-7", "gateway_to_client", 5s);
  ASSERT_TRUE(packets.has_value()) << packets.error().message();
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_EQ((*packets)[0], (vpnruntime::Packet{1, 2, 3}));
  (void)carrier->Close();
}

TEST_F(MeshAssemblyTest, TamperedConfigurationGivesTheDiagnosticsOnlyState) {
  serve(servedConfig());
  // The hook changes the document after it was signed, so the payload no longer matches the hash
  // covered by the signature. It has to be installed before start() fetches the configuration.
  dev_.service().set_after_sign([](devcp::MeshConfigDraft& d) {
    devcp::MeshConfigDraft::member(d.config, "added_later") = "{}";
  });
  testutil::StderrCapture log;
  start();
  ASSERT_NE(m_.State, nullptr);
  const syntheticMeshState& st = *m_.State;
  EXPECT_EQ(log.linesStartingWith("synthetic mesh config load failed"),
            std::vector<std::string>{
                "synthetic mesh config load failed; starting diagnostics-only mesh state: "
                "control-plane synthetic mesh config authority payload hash mismatch"});
  EXPECT_EQ(st.Source, "config_load_failed");
  EXPECT_EQ(st.ConfigLoadError,
            "control-plane synthetic mesh config authority payload hash mismatch");
  // The diagnostics-only configuration sets nothing but Source, so nothing from the rejected
  // document reaches the state.
  EXPECT_TRUE(st.Routes.empty());
  EXPECT_TRUE(st.PeerEndpoints.empty());
  EXPECT_FALSE(st.ProductionForwardingEnabled);
  // Both listeners run, from the plain settings.
  EXPECT_EQ(st.ListenerReport.Status, "listening");
  // The QUIC endpoint takes its address from the settings, so a rejected configuration doesn't
  // keep it from starting.
  EXPECT_NE(st.QUICFabricServer, nullptr) << st.QUICFabricError;
  EXPECT_EQ(httpStatus("POST", "/mesh/v1/forward"), 410);

  // The heartbeat says so.
  client::HeartbeatRequest req =
      heartbeatPayload(cfg_, id_, &st, Time::now(), {}, [](std::string_view) {});
  // The load error must show up in the health status even though both listeners are running.
  EXPECT_EQ(req.HealthStatus, "warning");
  auto outbound = json::marshal(req);
  ASSERT_TRUE(outbound.has_value());
  EXPECT_NE(outbound->find(R"("status":"degraded")"), std::string::npos);
  EXPECT_NE(outbound->find(R"("listener_failure_reason":"mesh_config_load_failed")"),
            std::string::npos);
  EXPECT_NE(outbound->find(R"("tls_cert_sha256":")" + st.QUICFabricCertSHA256 + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace qim::node_agent

namespace qim::node_agent {
namespace {

// True when `addr` ("127.0.0.1:port") can be bound again with this socket type.
bool bindable(const std::string& addr, int type) {
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // TCP and UDP ports are separate, so the type must match the endpoint under test: SOCK_DGRAM for
  // QUIC, SOCK_STREAM for HTTP.
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(MeshAssemblyTest, StopThenShutdownReleaseBothEndpoints) {
  serve(servedConfig());
  start();
  ASSERT_NE(m_.State, nullptr);
  // Both addresses are copied because they're still needed after the state record is dropped.
  const std::string http = m_.State->ListenerReport.EffectiveListenAddr;
  const std::string quic = m_.State->QUICFabricListenAddr;
  // Without this check the later one would prove nothing: the port has to be in use now for its
  // release to mean something.
  ASSERT_FALSE(bindable(quic, SOCK_DGRAM));

  // The program's order: the listener (grace), the process context, then
  // the state's own endpoints and tasks.
  m_.Stop();
  EXPECT_EQ(httpStatus("POST", "/mesh/v1/forward"), -1);
  ctxCancel_();
  m_.State->Shutdown();
  m_.State->Shutdown();  // once only
  EXPECT_TRUE(bindable(quic, SOCK_DGRAM));
  // The HTTP port is tested only after the record is gone. Emptying m_ also leaves TearDown just
  // the context to cancel, for the second time.
  m_ = {};
  EXPECT_TRUE(bindable(http, SOCK_STREAM));
}

}  // namespace
}  // namespace qim::node_agent

namespace qim::node_agent {
namespace {

// Asking for the peer recovery report makes new plans, and the state must keep them in place of
// those from start-up, although the report is requested through a const reference.
TEST_F(MeshAssemblyTest, HeartbeatPeerReportsKeepThePlansTheyCompute) {
  serve(servedConfig());
  start();
  ASSERT_NE(m_.State, nullptr);
  const HeartbeatMeshState& view = *m_.State;
  ASSERT_TRUE(view.hasPeerCache());
  // Kept for comparing addresses only. Once the state has replaced its plans these pointers may
  // dangle, so they must not be dereferenced after the report call.
  const mesh::PeerRecoveryPlan* startPlan = m_.State->LastPeerRecoveryPlan.get();
  const mesh::PeerConnectionIntentPlan* startIntent = m_.State->LastPeerConnectionIntent.get();
  ASSERT_NE(startPlan, nullptr);
  ASSERT_NE(startIntent, nullptr);
  const std::string recovery(view.peerRecoveryReport(Time::now()).json());
  EXPECT_NE(recovery.find("c17z9.mesh_peer_recovery_report.v1"), std::string::npos);
  EXPECT_NE(m_.State->LastPeerRecoveryPlan.get(), startPlan);
  // The intent plan is derived from the recovery plan, so one report call replaces both.
  EXPECT_NE(m_.State->LastPeerConnectionIntent.get(), startIntent);
  const std::string generations(view.routeGenerationReport(Time::now()).json());
  EXPECT_NE(generations.find("c17z18.mesh_route_generation_report.v1"), std::string::npos);
  EXPECT_NE(generations.find(R"("config_version":"cfg-1")"), std::string::npos) << generations;
}

}  // namespace
}  // namespace qim::node_agent

namespace qim::node_agent {
namespace {

// The rows cover zero, negative and positive values. Zero and negative ones keep 64 streams and 5
// minutes. The last row, 1 stream with idle 0, gives 1 and 5 minutes, which shows that the two
// settings are applied independently.
TEST(VPNFabricQUICTransport, SettingsReplaceTheLimitsOnlyWhenPositive) {
  struct Case {
    std::int64_t maxStreams;
    std::chrono::nanoseconds idle;
    int wantStreams;
    std::chrono::nanoseconds wantIdle;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0s, 64, 5min}, {-3, -1s, 64, 5min}, {128, 90s, 128, 90s}, {1, 0s, 1, 5min}}) {
    config::Config cfg;
    cfg.VPNFabricQUICMaxStreamsPerConn = c.maxStreams;
    cfg.VPNFabricQUICIdleTTL = c.idle;
    auto t = newVPNFabricQUICTransport(cfg);
    EXPECT_EQ(t->MaxStreamsPerConn(), c.wantStreams) << c.maxStreams;
    EXPECT_EQ(t->IdleTTL(), c.wantIdle) << c.idle.count();
  }
}

}  // namespace
}  // namespace qim::node_agent

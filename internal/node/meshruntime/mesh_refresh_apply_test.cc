// The refresh gates and the re-application against the dev control plane
// over real HTTP, on a mesh state assembled with its HTTP listener and QUIC
// endpoint on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/authority/ed25519_signer.h"
#include "internal/mesh/production_transport.h"
#include "internal/meshproto/errors.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/node/authority/mesh_config_load.h"
#include "internal/node/authority/mesh_control_plane_test_util.h"
#include "internal/node/meshruntime/mesh_assembly.h"
#include "internal/node/meshruntime/mesh_endpoint_report.h"
#include "internal/node/meshruntime/mesh_ingress_inputs.h"
#include "internal/node/meshruntime/mesh_refresh.h"
#include "internal/node/meshruntime/mesh_refresh_test_mesh.h"
#include "internal/node/spine/log_capture_test_util.h"
#include "internal/peers/peer_cache.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/sanitizer_test_util.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/mesh_config.h"

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;

// A free TCP port on loopback (released again, so a listener can take it).
std::string freeLoopbackAddr() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// One HTTP/1.1 request on an open connection; the reply's status, or 0 when
// the connection was closed or nothing complete came back within 5 s.
int keepAliveRequest(int fd, std::string_view path) {
  const std::string req =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: node\r\nConnection: keep-alive\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return 0;
  std::string raw;
  char buf[4096];
  for (;;) {
    const auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      std::string head = raw.substr(0, end);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto at = head.find("content-length:"); at != std::string::npos)
        length = std::stoul(head.substr(at + 15));
      if (raw.size() >= end + 4 + length) {
        return raw.starts_with("HTTP/1.1 ") ? std::stoi(raw.substr(9, 3)) : 0;
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    raw.append(buf, static_cast<size_t>(n));
  }
}

client::SyntheticMeshRouteConfig routeConfig(std::string id) {
  return {.RouteID = std::move(id),
          .ClusterID = "c1",
          .SourceNodeID = "n1",
          .DestinationNodeID = "n2",
          .Hops = std::vector<std::string>{"n1", "n2"},
          .AllowedChannels = std::vector<std::string>{"vpn_packet"},
          .ExpiresAt = Time::now() + 24h,
          .MaxTTL = 8};
}

class MeshRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.ok());
    cp_ = &dev_.cp();
    client_ = dev_.client();
    id_ = dev_.identity("c1", "n1");
    cfg_.BackendURL = dev_.baseURL();
    cfg_.MeshSyntheticRuntimeEnabled = true;
    cfg_.MeshListenAddr = "127.0.0.1:0";
    cfg_.MeshQUICFabricEnabled = true;
    cfg_.MeshQUICFabricListenAddr = "127.0.0.1:0";
    config_.Enabled = true;
    config_.SchemaVersion = "qim.synthetic_mesh_config.v1";
    config_.ClusterID = "c1";
    config_.LocalNodeID = "n1";
    config_.ConfigVersion = "cfg-1";
    config_.ProductionForwarding = true;
    config_.PeerEndpoints = std::map<std::string, std::string>{{"n2", "quic://127.0.0.1:9"}};
    config_.PeerEndpointCandidates = {{"n2",
                                       {{.EndpointID = "e2",
                                         .NodeID = "n2",
                                         .Transport = "direct_quic",
                                         .Address = "127.0.0.1:9",
                                         .Reachability = "public",
                                         .ConnectivityMode = "direct",
                                         .Region = "eu",
                                         .Priority = 10}}}};
    config_.Routes = std::vector<client::SyntheticMeshRouteConfig>{routeConfig("r-up")};
    auto [ctx, cancel] = with_cancel(Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    if (m_.State && m_.State->StopListener) m_.State->StopListener();
    if (m_.Stop) m_.Stop();
    cancel_();
    if (m_.State) m_.State->Shutdown();
  }

  void serve() { dev_.serve(id_, config_); }
  void start() {
    serve();
    m_ = startSyntheticMeshEndpoint(ctx_, cfg_, id_, client_);
    ASSERT_TRUE(m_.State);
  }
  syntheticMeshState& st() { return *m_.State; }

  // The periodic gate as the next due pass runs it.
  Status refreshNow() {
    return refreshSyntheticMeshConfigIfDue(ctx_, cfg_, id_, client_, &st(),
                                           st().LastConfigRefreshAt + meshConfigRefreshInterval);
  }

  testutil::DevMeshControlPlane dev_;
  devcp::ControlPlane* cp_ = nullptr;
  const client::Client* client_ = nullptr;
  state::Identity id_;
  config::Config cfg_;
  client::SyntheticMeshConfig config_;
  Context ctx_ = Context::background();
  CancelFunc cancel_;
  meshStart m_;
};

TEST_F(MeshRefreshTest, AnIdenticalConfigurationRestartsNothing) {
  start();
  ASSERT_TRUE(st().QUICFabricServer) << st().QUICFabricError;
  const auto quic = st().QUICFabricServer;
  const auto hash = st().QUICFabricCertSHA256;
  const auto carrier = st().VPNFabricQUICTransport;
  const auto cache = st().PeerCache;
  const auto transport = st().ProductionForwardTransport;
  const auto ingress = st().VPNFabricIngress;
  const auto adapterSink = st().RemoteWorkspaceFrameSink;
  const auto listenAddr = st().ListenerReport.EffectiveListenAddr;
  const auto view = st().ForwardingView->load();

  testutil::StderrCapture log;
  ASSERT_TRUE(refreshNow());
  EXPECT_TRUE(log.linesStartingWith("mesh listener config applied").empty());
  EXPECT_EQ(
      log.linesStartingWith("mesh synthetic config refreshed"),
      std::vector<std::string>{"mesh synthetic config refreshed: previous_config_version=cfg-1 "
                               "refreshed_config_version=cfg-1 route_health_routes=1"});
  EXPECT_EQ(st().QUICFabricServer, quic);
  EXPECT_EQ(st().QUICFabricCertSHA256, hash);
  EXPECT_EQ(st().VPNFabricQUICTransport, carrier);
  EXPECT_EQ(st().ListenerReport.EffectiveListenAddr, listenAddr);
  EXPECT_EQ(st().VPNFabricIngress, ingress);  // the same ingress, reconfigured
  ASSERT_NE(adapterSink, nullptr);
  EXPECT_EQ(st().RemoteWorkspaceFrameSink, adapterSink);  // adapter sessions outlive it
  EXPECT_TRUE(st().VPNFabricIngress->preventLastRouteWithdrawal());
  EXPECT_NE(st().PeerCache, cache);
  EXPECT_NE(st().ProductionForwardTransport, transport);
  EXPECT_NE(st().ForwardingView->load(), view);
  EXPECT_EQ(st().ForwardingView->load()->ProductionForwardTransport,
            st().ProductionForwardTransport);

  // The same listener still answers, through the new server record.
  platform::httpclient::Client http;
  auto r = http.send(Context::background(),
                     {.method = "GET", .url = "http://" + listenAddr + "/mesh/v1/forward"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 405);
}

TEST_F(MeshRefreshTest, AnIdenticalConfigurationKeepsAnOpenKeepAliveConnection) {
  start();
  ASSERT_TRUE(st().QUICFabricServer) << st().QUICFabricError;
  const auto hash = st().QUICFabricCertSHA256;
  const std::string addr = st().ListenerReport.EffectiveListenAddr;
  const auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ASSERT_EQ(::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr), 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const timeval timeout{.tv_sec = 5, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int first = keepAliveRequest(fd, "/mesh/v1/health");
  ASSERT_NE(first, 0);
  EXPECT_EQ(keepAliveRequest(fd, "/mesh/v1/health"), first);

  testutil::StderrCapture log;
  ASSERT_TRUE(refreshNow());
  EXPECT_TRUE(log.linesStartingWith("mesh listener config applied").empty());
  // The listener was not restarted: the same connection is still served.
  EXPECT_EQ(keepAliveRequest(fd, "/mesh/v1/health"), first);
  EXPECT_EQ(st().QUICFabricCertSHA256, hash);
  EXPECT_EQ(st().ListenerReport.EffectiveListenAddr, addr);
  ::close(fd);
}

TEST_F(MeshRefreshTest, QUICSwitchedOnByTheAdvertiseTransportStartsOnTheHTTPListenAddress) {
  const std::string addr = freeLoopbackAddr();
  cfg_.MeshListenAddr = addr;
  cfg_.MeshListenPortMode = "manual";
  cfg_.MeshQUICFabricEnabled = false;
  cfg_.MeshQUICFabricListenAddr.clear();
  cfg_.MeshAdvertiseTransport.clear();
  start();
  ASSERT_EQ(st().ListenerReport.Status, "listening");
  ASSERT_FALSE(st().QUICFabricServer);
  ASSERT_TRUE(st().QUICFabricListenAddr.empty());

  config_.ConfigVersion = "cfg-2";
  config_.MeshListener = client::MeshListenerConfig{.AdvertiseTransport = "quic"};
  serve();
  ASSERT_TRUE(refreshNow());
  EXPECT_TRUE(st().ListenerRuntimeConfig.MeshQUICFabricEnabled);
  EXPECT_TRUE(st().ListenerRuntimeConfig.MeshFabricSessionEnabled);
  ASSERT_TRUE(st().QUICFabricServer) << st().QUICFabricError;
  EXPECT_EQ(st().QUICFabricListenAddr, addr);  // the same host:port, over UDP
  EXPECT_FALSE(st().QUICFabricCertSHA256.empty());
  EXPECT_EQ(st().ListenerReport.EffectiveListenAddr, addr);
}

TEST_F(MeshRefreshTest, RoutesAreReplacedAndPublishedTogether) {
  start();
  config_.ConfigVersion = "cfg-2";
  config_.Routes = std::vector<client::SyntheticMeshRouteConfig>{routeConfig("r-up2")};
  serve();
  const auto hash = st().QUICFabricCertSHA256;
  ASSERT_TRUE(refreshNow());
  EXPECT_EQ(st().ConfigVersion, "cfg-2");
  ASSERT_EQ(st().Routes.size(), 1u);
  EXPECT_EQ(st().Routes[0].RouteID, "r-up2");
  const auto view = st().ForwardingView->load();
  ASSERT_EQ(view->Routes.size(), 1u);
  EXPECT_EQ(view->Routes[0].RouteID, "r-up2");
  EXPECT_TRUE(view->ProductionForwardingEnabled);
  EXPECT_EQ(view->ProductionForwardTransport, st().ProductionForwardTransport);
  EXPECT_EQ(st().QUICFabricCertSHA256, hash);
  EXPECT_EQ((*st().VPNFabricIngress->routesFunc()())[0].RouteID, "r-up2");
}

// The control plane withdraws every route from the start. The assembled
// ingress then has no route candidate, so an upload finds no route; the first
// applied refresh switches on the last-route guard and the withdrawn routes
// are offered again, in configured order.
TEST_F(MeshRefreshTest, EveryRouteWithdrawnIsOfferedOnlyFromTheFirstRefresh) {
  config_.Routes =
      std::vector<client::SyntheticMeshRouteConfig>{routeConfig("r-up"), routeConfig("r-alt")};
  client::RoutePathDecisionReport decisions{.SchemaVersion = "qim.route_path_decisions.v1",
                                            .DecisionMode = "control_plane",
                                            .Generation = "gen-1"};
  for (const char* route : {"r-alt", "r-up"}) {
    decisions.Decisions.push_back({.DecisionID = std::string("d-") + route,
                                   .RouteID = route,
                                   .RebuildStatus = "pending_degraded_fallback",
                                   .DecisionSource = "control_plane",
                                   .Generation = "gen-1",
                                   .ExpiresAt = Time::now() + 1h});
  }
  decisions.DecisionCount = 2;
  config_.RoutePathDecisions = decisions;
  start();
  auto& in = *st().VPNFabricIngress;
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& c : in.routeCandidates("")) out.push_back(c.Route->RouteID);
    return out;
  };
  const std::vector<vpnruntime::Packet> packets{vpnruntime::Packet(20, 0x45)};

  EXPECT_FALSE(in.preventLastRouteWithdrawal());
  EXPECT_EQ(in.routeManager().WithdrawnRouteCount, 2);
  EXPECT_TRUE(ids().empty());
  auto sent = in.SendClientPacketBatch(Context::background(), "c1", "vpn-1", packets);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(is(sent.error(), mesh::ErrRouteNotFound)) << sent.error().message();
  EXPECT_EQ(in.Snapshot("c1").RouteCandidateCount, 0);

  ASSERT_TRUE(refreshNow());
  EXPECT_TRUE(in.preventLastRouteWithdrawal());
  EXPECT_EQ(in.routeManager().WithdrawnRouteCount, 2);
  EXPECT_EQ(ids(), (std::vector<std::string>{"r-up", "r-alt"}));
  EXPECT_EQ(in.Snapshot("c1").RouteCandidateCount, 2);
}

TEST_F(MeshRefreshTest, CandidatePriorityReplacesTheCarrierARegionDoesNot) {
  start();
  auto carrier = st().VPNFabricQUICTransport;
  config_.PeerEndpointCandidates["n2"][0].Region = "us";
  serve();
  ASSERT_TRUE(refreshNow());
  EXPECT_EQ(st().VPNFabricQUICTransport, carrier);

  config_.PeerEndpointCandidates["n2"][0].Priority = 20;
  serve();
  auto peers = st().VPNFabricSessionPeers;
  ASSERT_TRUE(refreshNow());
  EXPECT_NE(st().VPNFabricQUICTransport, carrier);
  EXPECT_NE(st().VPNFabricSessionPeers, peers);
  EXPECT_EQ(st().PeerEndpointCandidates.at("n2")[0].Priority, 20);
}

// Every re-application builds new forward transports (a changed candidate a
// new carrier too); what their connects learnt about an endpoint stays while
// its peer, address and pin stay, and is forgotten once it is no longer
// configured.
TEST_F(MeshRefreshTest, AReapplicationKeepsWhatConnectsLearntAboutUnchangedEndpoints) {
  start();
  auto memory = st().EndpointMemory;
  ASSERT_TRUE(memory);
  auto* production =
      dynamic_cast<mesh::QUICProductionForwardTransport*>(st().ProductionForwardTransport.get());
  ASSERT_NE(production, nullptr);
  EXPECT_EQ(production->Endpoints(), memory);
  EXPECT_EQ(st().SyntheticForwardTransport->Endpoints(), memory);
  const mesh::FabricTransportTarget dead{.PeerID = "n2", .Endpoint = "127.0.0.1:9"};
  memory->MarkFailure(dead, "connect_failed", {});

  config_.PeerEndpointCandidates["n2"][0].Priority = 20;
  serve();
  auto carrier = st().VPNFabricQUICTransport;
  ASSERT_TRUE(refreshNow());
  ASSERT_NE(st().VPNFabricQUICTransport, carrier);  // everything below it was rebuilt
  EXPECT_EQ(st().EndpointMemory, memory);
  production =
      dynamic_cast<mesh::QUICProductionForwardTransport*>(st().ProductionForwardTransport.get());
  ASSERT_NE(production, nullptr);
  EXPECT_EQ(production->Endpoints(), memory);
  EXPECT_EQ(st().SyntheticForwardTransport->Endpoints(), memory);
  EXPECT_TRUE(memory->Quarantined(dead));

  config_.PeerEndpointCandidates["n2"][0].Address = "127.0.0.1:10";
  serve();
  ASSERT_TRUE(refreshNow());
  EXPECT_FALSE(memory->Quarantined(dead));
  EXPECT_TRUE(memory->Snapshot().empty());
}

// A send toward a next hop that fails (n2's configured endpoint is a closed
// port) makes the next pass refresh at once, logged, instead of at the
// periodic 20 s; the failures within the hop's wait on the steady clock
// (which a step of the system clock does not move) are held and counted
// for the refresh the first one after the wait brings.
TEST_F(MeshRefreshTest, AFailedForwardBringsTheRefreshForwardOncePerBackoff) {
  start();
  std::atomic<std::int64_t> steadyNanos{std::chrono::nanoseconds(1h).count()};
  st().ForwardingView->setSteadyClock([&] {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNanos.load()));
  });
  auto fail = [&] {
    auto [ctx, cancel] = with_timeout(Context::background(), 10s);
    auto r = st().ProductionForwardTransport->SendProduction(
        ctx, "n2", mesh::ProductionEnvelope{.MessageID = "m-1", .ClusterID = "c1"});
    cancel();
    ASSERT_FALSE(r);
  };
  const Time wall = st().LastConfigRefreshAt;
  auto gate = [&](Time at) { return refreshSyntheticMeshConfigIfDue(ctx_, cfg_, id_, client_, &st(), at); };

  fail();
  {
    testutil::StderrCapture log;
    ASSERT_TRUE(gate(wall + 1s));  // the periodic gate is 19 s off
    const auto noted = log.linesStartingWith("mesh forward to a next hop failed:");
    ASSERT_EQ(noted.size(), 1u) << log.text();
    EXPECT_TRUE(noted[0].starts_with("mesh forward to a next hop failed: next_hop_node_id=n2 "
                                     "failures=1 error="))
        << noted[0];
    EXPECT_TRUE(noted[0].ends_with("; refreshing the synthetic config now")) << noted[0];
    EXPECT_EQ(log.linesStartingWith("mesh synthetic config refreshed").size(), 1u);
  }
  // Sends now fail on the quarantine, without a connect, until a
  // last-resort connect fails again: noted as such a connect notes.
  auto failedConnect = [&] {
    st().ForwardingView->noteForwardFailure("n2", "quic handshake failed: connection refused");
  };
  failedConnect();
  failedConnect();
  {
    // Within the backoff: held, and counted on.
    steadyNanos += std::chrono::nanoseconds(1s).count();
    testutil::StderrCapture log;
    ASSERT_TRUE(gate(wall + 2s));
    EXPECT_TRUE(log.linesStartingWith("mesh synthetic config refreshed").empty()) << log.text();
  }
  {
    // The system clock stepped an hour back meanwhile; the wait is over.
    steadyNanos += std::chrono::nanoseconds(meshForwardFailureRefreshBackoff - 1s).count();
    failedConnect();
    testutil::StderrCapture log;
    ASSERT_TRUE(gate(wall - 1h));
    const auto noted = log.linesStartingWith("mesh forward to a next hop failed:");
    ASSERT_EQ(noted.size(), 1u) << log.text();
    EXPECT_NE(noted[0].find(" failures=3 "), std::string::npos) << noted[0];
    EXPECT_EQ(log.linesStartingWith("mesh synthetic config refreshed").size(), 1u);
  }
  // Within n2's next wait the control plane moves it: the refresh that
  // brings the new endpoint starts n2's waits over, so a failure of the
  // new one refreshes at once again.
  failedConnect();
  config_.PeerEndpointCandidates["n2"][0].Priority += 1;
  serve();
  ASSERT_TRUE(refreshNow());
  failedConnect();
  {
    testutil::StderrCapture log;
    ASSERT_TRUE(gate(wall + 3s));
    EXPECT_EQ(log.linesStartingWith("mesh forward to a next hop failed:").size(), 1u)
        << log.text();
  }
}

TEST_F(MeshRefreshTest, ARegionOnlyListenerChangeRestartsTheListenerOnItsAddress) {
  const std::string addr = freeLoopbackAddr();
  cfg_.MeshListenAddr = addr;
  cfg_.MeshListenPortMode = "manual";
  start();
  ASSERT_EQ(st().ListenerReport.Status, "listening");
  config_.ConfigVersion = "cfg-2";
  config_.MeshListener = client::MeshListenerConfig{.Region = "eu-west"};
  serve();
  testutil::StderrCapture log;
  ASSERT_TRUE(refreshNow());
  auto applied = log.linesStartingWith("mesh listener config applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_TRUE(applied[0].starts_with("mesh listener config applied: mode=manual listen_addr=" +
                                     addr + " status=listening config_version=cfg-2 observed_at="))
      << applied[0];
  EXPECT_EQ(st().ListenerReport.EffectiveListenAddr, addr);
  EXPECT_EQ(st().ListenerRuntimeConfig.MeshRegion, "eu-west");

  // The same record again: no second restart.
  ASSERT_TRUE(refreshNow());
  EXPECT_EQ(log.linesStartingWith("mesh listener config applied").size(), 1u);
}

TEST_F(MeshRefreshTest, AFailedFetchOfAControlPlaneConfigurationKeepsIt) {
  start();
  cp_->set_answer(std::string(devcp::MeshConfigRoute), {.status = 503});
  const Time due = st().LastConfigRefreshAt + meshConfigRefreshInterval;
  auto result = refreshSyntheticMeshConfigIfDue(ctx_, cfg_, id_, client_, &st(), due);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "control-plane synthetic mesh config unavailable: backend returned status 503");
  EXPECT_EQ(st().LastConfigRefreshAt, due);
  EXPECT_EQ(st().Source, "control_plane");
  ASSERT_EQ(st().Routes.size(), 1u);
  EXPECT_EQ(st().PeerEndpoints.size(), 1u);
  EXPECT_TRUE(st().ProductionForwardingEnabled);
}

TEST_F(MeshRefreshTest, TheFirstGoodRefreshEndsADiagnosticsOnlyState) {
  state::Identity pinnedElsewhere = id_;
  pinnedElsewhere.ClusterAuthorityPublicKey =
      authority::Ed25519Signer::generate()->public_key_base64();
  serve();
  m_ = startSyntheticMeshEndpoint(ctx_, cfg_, pinnedElsewhere, client_);
  ASSERT_EQ(st().Source, "config_load_failed");
  ASSERT_FALSE(st().ConfigLoadError.empty());
  ASSERT_TRUE(refreshNow());
  EXPECT_EQ(st().Source, "control_plane");
  EXPECT_TRUE(st().ConfigLoadError.empty());
  EXPECT_EQ(st().Routes.size(), 1u);
  EXPECT_NE(std::string(st().outboundSessionReport(cfg_, id_, Time::now()).json())
                .find(R"("status":"ready")"),
            std::string::npos);
}

// The gates on a bare state (a peer cache and nothing else).
class MeshRefreshGateTest : public MeshRefreshTest {
 protected:
  void SetUp() override {
    MeshRefreshTest::SetUp();
    bare_.PeerCache = mesh::NewPeerCache({});
    bare_.Source = "control_plane";
  }
  syntheticMeshState bare_;
};

TEST_F(MeshRefreshGateTest, PeriodicGateTiming) {
  const Time t0 = Time::from_unix(1'800'000'000);
  bare_.LastConfigRefreshAt = t0;
  // Not yet due: nothing at all.
  ASSERT_TRUE(refreshSyntheticMeshConfigIfDue(ctx_, cfg_, id_, client_, &bare_, t0 + 19999ms));
  EXPECT_EQ(bare_.LastConfigRefreshAt, t0);
  // A scoped file or no client: due passes only stamp the time.
  config::Config scoped = cfg_;
  scoped.MeshSyntheticConfigPath = "/nonexistent/mesh.json";
  ASSERT_TRUE(refreshSyntheticMeshConfigIfDue(ctx_, scoped, id_, client_, &bare_, t0 + 20s));
  EXPECT_EQ(bare_.LastConfigRefreshAt, t0 + 20s);
  ASSERT_TRUE(refreshSyntheticMeshConfigIfDue(ctx_, cfg_, id_, nullptr, &bare_, t0 + 40s));
  EXPECT_EQ(bare_.LastConfigRefreshAt, t0 + 40s);
  // Without an approved identity: not even stamped.
  state::Identity unapproved = id_;
  unapproved.NodeID.clear();
  ASSERT_TRUE(refreshSyntheticMeshConfigIfDue(ctx_, cfg_, unapproved, client_, &bare_, t0 + 60s));
  EXPECT_EQ(bare_.LastConfigRefreshAt, t0 + 40s);
  EXPECT_TRUE(cp_->calls(devcp::MeshConfigRoute).empty());
  // Without a peer cache nothing runs.
  syntheticMeshState none;
  ASSERT_TRUE(refreshSyntheticMeshConfigIfDue(ctx_, cfg_, id_, client_, &none, t0));
  EXPECT_TRUE(none.LastConfigRefreshAt.is_zero());
}

TEST_F(MeshRefreshGateTest, LeaseGateAtMostOncePer30Seconds) {
  int asked = 0;
  meshLeasePostureFunc needsRefresh = [&](const syntheticMeshState&, const state::Identity&,
                                          const Time&) {
    ++asked;
    return meshRendezvousLeasePosture{.RefreshNeeded = true,
                                      .Reason = "expired_lease",
                                      .RefreshNeededCount = 2,
                                      .ExpiredCount = 2};
  };
  bare_.Source = "debug_json";
  bare_.RendezvousLeases.resize(3);
  const Time t0 = Time::from_unix(1'800'000'000);
  for (auto offset : {0s, 15s, 29s, 30s}) {
    ASSERT_TRUE(refreshRendezvousLeasesIfNeeded(ctx_, cfg_, id_, client_, &bare_, t0 + offset,
                                                needsRefresh));
  }
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(bare_.LeaseRefreshAttempts, 2);
  EXPECT_EQ(bare_.LeaseRefreshFailures, 2);
  ASSERT_TRUE(bare_.LastLeaseRefresh);
  EXPECT_EQ(bare_.LastLeaseRefresh->Status, "unsupported");
  EXPECT_EQ(bare_.LastLeaseRefresh->Error, "control_plane_synthetic_config_required");
  EXPECT_EQ(bare_.LastLeaseRefresh->AttemptedAt, t0 + 30s);
  EXPECT_EQ(bare_.LastLeaseRefresh->CompletedAt, t0 + 30s);
  EXPECT_EQ(bare_.LastLeaseRefresh->Reason, "expired_lease");
  EXPECT_EQ(bare_.LastLeaseRefresh->ExpiredCount, 2);
  EXPECT_EQ(bare_.LastLeaseRefresh->PreviousLeaseCount, 3);
  EXPECT_TRUE(cp_->calls(devcp::MeshConfigRoute).empty());

  // No refresh needed: nothing recorded.
  syntheticMeshState quiet;
  quiet.PeerCache = mesh::NewPeerCache({});
  ASSERT_TRUE(refreshRendezvousLeasesIfNeeded(ctx_, cfg_, id_, client_, &quiet, t0));
  EXPECT_FALSE(quiet.LastLeaseRefresh);
}

TEST_F(MeshRefreshTest, LeaseGateReloadsTheControlPlanesConfiguration) {
  start();
  config_.ConfigVersion = "cfg-2";
  serve();
  meshLeasePostureFunc renewal = [](const syntheticMeshState&, const state::Identity&,
                                    const Time&) {
    return meshRendezvousLeasePosture{
        .RefreshNeeded = true, .Reason = "renewal_needed", .RefreshNeededCount = 1};
  };
  testutil::StderrCapture log;
  ASSERT_TRUE(
      refreshRendezvousLeasesIfNeeded(ctx_, cfg_, id_, client_, &st(), Time::now(), renewal));
  ASSERT_TRUE(st().LastLeaseRefresh);
  EXPECT_EQ(st().LastLeaseRefresh->Status, "succeeded");
  EXPECT_EQ(st().LastLeaseRefresh->ConfigVersion, "cfg-2");
  EXPECT_EQ(st().LeaseRefreshSuccesses, 1);
  EXPECT_EQ(st().ConfigVersion, "cfg-2");
  EXPECT_EQ(
      log.linesStartingWith("mesh rendezvous lease refresh succeeded"),
      std::vector<std::string>{"mesh rendezvous lease refresh succeeded: reason=renewal_needed "
                               "previous_leases=0 refreshed_leases=0 config_version=cfg-2"});

  // A failed fetch is recorded as "failed" and returned.
  cp_->set_answer(std::string(devcp::MeshConfigRoute), {.status = 503});
  auto failed =
      refreshRendezvousLeasesIfNeeded(ctx_, cfg_, id_, client_, &st(), Time::now() + 31s, renewal);
  ASSERT_FALSE(failed);
  EXPECT_EQ(st().LastLeaseRefresh->Status, "failed");
  EXPECT_EQ(st().LeaseRefreshFailures, 1);
  EXPECT_EQ(st().ConfigVersion, "cfg-2");
}

TEST_F(MeshRefreshTest, EndpointReportStoresThePlansItComputes) {
  cfg_.MeshRegion = "eu-1";
  start();
  const auto recovery = st().LastPeerRecoveryPlan;
  const auto intent = st().LastPeerConnectionIntent;
  std::vector<client::PeerEndpointCandidate> candidates{
      {.EndpointID = "e1",
       .NodeID = "n1",
       .Transport = " direct_quic ",
       .Address = "127.0.0.1:7443"},
      {.EndpointID = "e2", .NodeID = "n1", .Transport = "quic", .Address = "127.0.0.1:7444"}};
  auto r = nlohmann::json::parse(
      json::Any::of(
          meshEndpointReport(cfg_, id_, &st(), Time::from_unix(1'800'000'000), candidates))
          .json());
  EXPECT_EQ(r["schema_version"], "c17z6.mesh_endpoint_report.v1");
  EXPECT_EQ(r["peer_endpoint"], "127.0.0.1:7443");
  EXPECT_EQ(r["transport"], "direct_quic");
  EXPECT_EQ(r["connectivity_mode"], "direct");
  EXPECT_EQ(r["nat_type"], "unknown");
  EXPECT_EQ(r["observed_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(r["endpoint_candidates"].size(), 2u);
  EXPECT_EQ(r["region"], "eu-1");
  EXPECT_EQ(r["peer_cache_peers"], 1);
  for (const char* key : {"peer_connection_total", "peer_connection_waiting_rendezvous",
                          "peer_recovery_mode", "peer_recovery_seed_candidates",
                          "peer_connection_intent_corp_lan", "rendezvous_lease_count"}) {
    EXPECT_TRUE(r.contains(key)) << key;
  }
  EXPECT_NE(st().LastPeerRecoveryPlan, recovery);
  EXPECT_NE(st().LastPeerConnectionIntent, intent);

  // Without a peer cache: the fixed entries only, the stored plans kept; a
  // blank transport falls back to the advertise transport, then "quic".
  syntheticMeshState bare;
  bare.LastPeerRecoveryPlan = recovery;
  candidates[0].Transport = " ";
  cfg_.MeshRegion.clear();
  cfg_.MeshNATType = "symmetric";
  auto plain = nlohmann::json::parse(
      json::Any::of(meshEndpointReport(cfg_, id_, &bare, Time::now(), candidates)).json());
  EXPECT_EQ(plain["transport"], "quic");
  EXPECT_EQ(plain["nat_type"], "symmetric");
  EXPECT_FALSE(plain.contains("peer_cache_peers"));
  EXPECT_FALSE(plain.contains("peer_recovery_mode"));
  EXPECT_FALSE(plain.contains("region"));
  EXPECT_EQ(bare.LastPeerRecoveryPlan, recovery);
  cfg_.MeshAdvertiseTransport = " lan_quic";
  auto advertised = nlohmann::json::parse(
      json::Any::of(meshEndpointReport(cfg_, id_, nullptr, Time::now(), candidates)).json());
  EXPECT_EQ(advertised["transport"], "lan_quic");
}

// Frames arrive over QUIC while the main thread re-applies two versions in
// turn: A forwards and routes "r-in" to this node, B switches forwarding off
// and drops the route. Every frame must see one version: delivered (A) or
// refused by the gate (B); a frame that saw A's flag with B's routes would be
// refused for the missing route.
TEST_F(MeshRefreshTest, FramesSeeOneVersionWhileReapplying) {
  config_.PeerEndpoints = std::map<std::string, std::string>{{"n0", "quic://127.0.0.1:9"}};
  config_.PeerEndpointCandidates.clear();
  auto in = routeConfig("r-in");
  in.SourceNodeID = "n0";
  in.DestinationNodeID = "n1";
  in.Hops = std::vector<std::string>{"n0", "n1"};
  config_.Routes = std::vector<client::SyntheticMeshRouteConfig>{in};
  start();
  ASSERT_TRUE(st().QUICFabricServer) << st().QUICFabricError;
  auto versionA = loadRefreshedSyntheticMeshConfig(ctx_, cfg_, id_, client_, "", {});
  ASSERT_TRUE(versionA) << versionA.error().message();
  config_.ConfigVersion = "cfg-b";
  config_.ProductionForwarding = false;
  config_.Routes = std::vector<client::SyntheticMeshRouteConfig>{routeConfig("r-other")};
  serve();
  auto versionB = loadRefreshedSyntheticMeshConfig(ctx_, cfg_, id_, client_, "", {});
  ASSERT_TRUE(versionB) << versionB.error().message();

  auto carrier = std::make_shared<mesh::QUICFabricTransport>();
  const mesh::PeerEndpointCandidate n1{
      .EndpointID = "n1-quic",
      .NodeID = "n1",
      .Transport = "direct_quic",
      .Address = "quic://" + st().QUICFabricListenAddr,
      .Reachability = "public",
      .ConnectivityMode = "direct",
      .Priority = 10,
      .Metadata = json::Raw(R"({"tls_cert_sha256":")" + st().QUICFabricCertSHA256 + R"("})")};
  auto sender = mesh::NewQUICProductionForwardTransportFromRouteSets(
      productionForwardRouteSetsFromCandidates({{"n1", {n1}}}, {}, "c1", "n0"), carrier, "n0");

  std::atomic<bool> done{false};
  std::atomic<int> delivered{0}, refused{0};
  std::vector<std::string> mixed;
  std::thread frames([&] {
    for (int i = 0; !done.load() && i < 2000; ++i) {
      auto envelope =
          mesh::NewProductionVPNPacketBatchEnvelope({.MessageID = "m-" + std::to_string(i),
                                                     .RouteID = "r-in",
                                                     .ClusterID = "c1",
                                                     .SourceNodeID = "n0",
                                                     .DestinationNodeID = "n1",
                                                     .CurrentHopNodeID = "n1",
                                                     .NextHopNodeID = "n1",
                                                     .RoutePath = {"n0", "n1"},
                                                     .HopCount = 1,
                                                     .VPNConnectionID = "vpn-1",
                                                     .Direction = "gateway_to_client",
                                                     .Packets = {{1, 2, 3}}});
      if (!envelope) continue;
      envelope->VisitedNodeIDs = {"n0"};
      auto sent = sender->SendProduction(Context::background(), "n1", *envelope);
      if (sent && sent->Delivered) {
        ++delivered;
      } else if (!sent && sent.error().message().find(mesh::ErrForwardDisabled.message()) !=
                              std::string::npos) {
        ++refused;
      } else {
        mixed.push_back(sent ? "answered without delivery" : sent.error().message());
      }
    }
  });
  const mesh::PeerIdentity local{.ClusterID = "c1", .NodeID = "n1"};
  // Two seconds of re-applications; in a sanitizer build the first handshake
  // alone may take that long, so there they go on (up to the slowdown
  // factor's multiple) until a frame has been delivered and one refused.
  const auto from = std::chrono::steady_clock::now();
  const auto enough = [&] {
    const auto spent = std::chrono::steady_clock::now() - from;
    return spent >= 2s * sanitizer::kSanitizerSlowdown ||
           (spent >= 2s && delivered.load() > 0 && refused.load() > 0);
  };
  for (int i = 0; !enough(); ++i) {
    applyRefreshedSyntheticMeshConfig(ctx_, cfg_, id_, st(), i % 2 ? *versionB : *versionA, local,
                                      "", Time::now());
    std::this_thread::sleep_for(20ms);
  }
  done = true;
  frames.join();
  (void)carrier->Close();
  EXPECT_TRUE(mixed.empty()) << mixed.size() << " frames, first: " << mixed.front();
  EXPECT_GT(delivered.load(), 0);
  EXPECT_GT(refused.load(), 0);
}

// A sends on both versions' routes from two threads while B is re-applied
// every 100 ms with one version, then the other. A frame that saw one
// version's routes with the other's transport would reach C at the other
// version's endpoint; a refused frame must be refused for the route its
// version lacks. A frame in flight when a re-application replaces B's
// carrier may fail otherwise, and A may then hold its route to B back for a
// while: such a frame is sent again (under a new id) until it is delivered
// or refused, and only one that no try settles within the bound is a fault.
TEST(MeshRefreshStressTest, FramesAcrossThreeNodesSeeOneVersionWhileReapplied) {
  testutil::StderrCapture quiet;  // B logs every frame it forwards
  testutil::RefreshForwardingMesh m;
  ASSERT_FALSE(m.error()) << m.error()->message();
  // An upper bound on every wait below, never a timing claim.
  constexpr auto kBound = 120s;

  std::atomic<bool> done{false};
  std::atomic<int> frames{0}, refused{0}, retried{0}, unsettled{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  std::string firstFailure;
  // True when the frame was delivered or refused for its version's route.
  auto settle = [&](int version, const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    for (int attempt = 0;; ++attempt) {
      auto r = m.send(version, id + "-" + std::to_string(attempt));
      if (r && r->Delivered) return true;
      if (!r && r.error().message().find(mesh::ErrRouteNotFound.message()) != std::string::npos) {
        ++refused;
        return true;
      }
      if (r) {
        std::lock_guard lk(mu);
        wrong.push_back("answered without delivery");
        return true;
      }
      if (++retried == 1) {
        std::lock_guard lk(mu);
        firstFailure = r.error().message();
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  };
  auto sender = [&](int thread) {
    for (int i = 0; !done.load() && i < 20000; ++i) {
      ++frames;
      if (!settle(i % testutil::RefreshForwardingMesh::kVersions,
                  "m-" + std::to_string(thread) + "-" + std::to_string(i)))
        ++unsettled;
    }
  };
  std::thread t1(sender, 1), t2(sender, 2);
  // At least three seconds of re-applications, and on until each version
  // has delivered a frame and one was refused.
  const auto everyOutcome = [&] {
    for (int v = 0; v < testutil::RefreshForwardingMesh::kVersions; ++v) {
      if (m.c(v).deliveries().empty()) return false;
    }
    return refused.load() > 0;
  };
  const auto from = std::chrono::steady_clock::now();
  const auto enough = [&] {
    const auto spent = std::chrono::steady_clock::now() - from;
    return spent >= kBound || (spent >= 3s && everyOutcome());
  };
  for (int i = 1; !enough(); ++i) {
    m.reapply(i % testutil::RefreshForwardingMesh::kVersions);
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  t1.join();
  t2.join();

  std::array<size_t, testutil::RefreshForwardingMesh::kVersions> delivered{};
  for (int v = 0; v < testutil::RefreshForwardingMesh::kVersions; ++v) {
    for (const auto& e : m.c(v).deliveries()) {
      if (e.RouteID == testutil::RefreshForwardingMesh::routeOf(v)) {
        ++delivered[v];
      } else {
        wrong.push_back(e.MessageID + " on " + e.RouteID + " reached version " +
                        std::to_string(v + 1) + "'s endpoint");
      }
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " frames, first: " << wrong.front();
  EXPECT_GT(delivered[0], 0u);
  EXPECT_GT(delivered[1], 0u);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(unsettled.load(), 0) << "of " << frames.load() << " frames after " << retried.load()
                                 << " failed tries, first: " << firstFailure;
}

}  // namespace
}  // namespace qim::node_agent

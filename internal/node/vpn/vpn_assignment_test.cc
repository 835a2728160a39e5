/*
 * Covers route choice, the placement rule, transport choice and DNS parsing with plain calls, then
 * runs whole upkeep and report passes. The passes use a dev control plane that records the
 * requests, so tests can compare paths and bodies, and a gateway whose device is one end of a
 * socket pair. A pass normally runs before a report, because the report reads the leases and the
 * gateway state that the pass left behind. Log lines are checked through captured stderr.
 */
#include "internal/node/vpn/vpn_assignment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/node/meshruntime/mesh_state.h"
#include "internal/node/spine/log_capture_test_util.h"
#include "internal/platform/json.h"
#include "internal/vpngateway/gateway_test_util.h"
#include "internal/vpnflow/packet_inbox.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/vpn_assignments.h"

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;
using vpnruntime::testing::PairDevice;
using vpnruntime::testing::RecordingRunner;

// A route in cluster "c1". The default time is zero, meaning no expiry, and the default channel
// carries blanks to show that matching copes with them.
mesh::SyntheticRoute route(std::string id, std::string src, std::string dst,
                           std::vector<std::string> hops, Time expires = {},
                           std::vector<std::string> channels = {" vpn_packet "}) {
  return mesh::SyntheticRoute{.RouteID = std::move(id),
                              .ClusterID = "c1",
                              .SourceNodeID = std::move(src),
                              .DestinationNodeID = std::move(dst),
                              .Hops = std::move(hops),
                              .AllowedChannels = std::move(channels),
                              .ExpiresAt = expires};
}

// The hop cases take "a" as the local node and "dst" as the destination. The route cases reuse
// that node and pass a fixed `now`, so the expiry limit can be tested to the second without
// depending on the clock.
TEST(VPNAssignmentRoutes, NextHopAndRouteChoice) {
  struct HopCase {
    std::vector<std::string> path;
    std::string want;
  };
  for (const HopCase& c : std::vector<HopCase>{{{"a", "b", "c"}, "b"},
                                               {{"x", "a", "c"}, "c"},
                                               {{"b", "c", "a"}, "a"},  // last: itself
                                               {{"b", "c"}, "dst"},     // not in path
                                               {{}, "dst"}}) {
    EXPECT_EQ(nextRouteHop(c.path, "a", "dst"), c.want);
  }

  const Time now = Time::from_unix(1'000'000);
  struct RouteCase {
    const char* name;
    std::vector<mesh::SyntheticRoute> routes;
    std::string route;  // "" none
    std::string hop;
  };
  // The first two cases differ by one second: expiry at `now` is too late, at now + 1s still good.
  // In the last case r0 leads back to "a" and is skipped, then r1 wins over the shorter r2 because
  // order counts and length does not.
  const std::vector<RouteCase> cases = {
      {"expired", {route("r1", "a", "c", {"a", "b", "c"}, now)}, "", ""},
      {"not yet expired", {route("r1", "a", "c", {"a", "b", "c"}, now + 1s)}, "r1", "b"},
      {"no vpn channel", {route("r1", "a", "c", {"a", "b", "c"}, {}, {"fabric_control"})}, "", ""},
      {"other source", {route("r1", "b", "c", {"b", "c"})}, "", ""},
      {"local node last", {route("r1", "a", "c", {"b", "c", "a"})}, "", ""},
      {"not in hops: destination", {route("r1", "a", "c", {"x", "y"})}, "r1", "c"},
      {"first usable wins",
       {route("r0", "a", "a", {"a"}), route("r1", "a", "c", {"a", "b", "c"}),
        route("r2", "a", "c", {"a", "c"})},
       "r1",
       "b"},
  };
  for (const RouteCase& c : cases) {
    auto [r, hop, found] = selectVPNPacketRoute(c.routes, "c1", "a", now);
    // An empty expected id stands for "no route", so the flag, the id and the hop are checked
    // together.
    EXPECT_EQ(found, !c.route.empty()) << c.name;
    EXPECT_EQ(r.RouteID, c.route) << c.name;
    EXPECT_EQ(hop, c.hop) << c.name;
  }
  // The route itself is usable; nothing but the cluster id speaks against it.
  auto [r, hop, found] = selectVPNPacketRoute({route("r1", "a", "c", {"a", "c"})}, "c2", "a", now);
  EXPECT_FALSE(found) << "other cluster";
}

TEST(VPNAssignmentPlacement, Rule) {
  struct Case {
    std::string node;
    std::string policy;  // "" absent
    bool want;
  };
  // The pairs to compare: "n2" as the single id refuses n1 although the list names it, while a
  // blank single id lets the list decide. Policies that cannot be read as a placement allow the
  // node, just like an absent one.
  for (const Case& c : std::vector<Case>{
           {" ", "", false},
           {"n1", "", true},
           {"n1", "{not json", true},
           {"n1", "[1,2]", true},
           {"n1", R"({"exit_node_id":" n1 "})", true},
           {"n1", R"({"exit_node_id":"n2","exit_node_ids":["n1"]})", false},
           {"n1", R"({"exit_node_id":" ","exit_node_ids":["n2"," n1"]})", true},
           {"n1", R"({"exit_node_ids":["n2"]})", false},
           {"n1", R"({"exit_node_ids":[]})", true},
           {"n1", R"({"exit_node_id":7})", true},  // not the placement object
       }) {
    client::NodeVPNAssignment a;
    // For "" the field stays untouched, which is the absent policy and not an empty JSON text.
    if (!c.policy.empty()) a.PlacementPolicy = json::Raw(c.policy);
    EXPECT_EQ(vpnAssignmentLeaseAutoAcquireAllowed(c.node, a), c.want) << c.node << " " << c.policy;
  }
}

// Present so that the mesh state has a non-null forward transport. Choosing a transport sends
// nothing; a send would come back as an error.
struct NoForward final : mesh::ProductionForwardTransport {
  Result<mesh::ProductionForwardResult> SendProduction(const Context&, std::string_view,
                                                       const mesh::ProductionEnvelope&) override {
    return fail("not sent");
  }
};

// The local node "c" is the gateway end and the route runs through "b" to the client's node "a".
// Pieces of the mesh state are added one at a time, so each null result has one cause.
TEST(VPNAssignmentTransport, MeshTransportFieldsAndItsAbsence) {
  state::Identity id;
  id.ClusterID = "c1";
  id.NodeID = "c";
  client::NodeVPNAssignment a;
  a.VPNConnectionID = "vpn-1";
  config::Config cfg;
  const Context ctx = Context::background();

  EXPECT_FALSE(fabricGatewayTransportForAssignment(ctx, cfg, id, a, nullptr));
  EXPECT_FALSE(localGatewayTransportForAssignment(id, a, nullptr));
  syntheticMeshState st;
  st.VPNFabricInbox = vpnruntime::NewFabricPacketInbox(8);
  st.Routes = {route("r-down", "c", "a", {"c", "b", "a"})};
  // Inbox and route are already in place, so the null can only come from the missing forward
  // transport.
  EXPECT_FALSE(fabricGatewayTransportForAssignment(ctx, cfg, id, a, &st)) << "no forward transport";
  st.ProductionForwardTransport = std::make_shared<NoForward>();
  // The cast separates the envelope transport from a session; it also gives null for a null
  // result, which the ASSERT below catches.
  auto t = std::dynamic_pointer_cast<vpnruntime::FabricPacketTransport>(
      fabricGatewayTransportForAssignment(ctx, cfg, id, a, &st));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ForwardTransport, st.ProductionForwardTransport);
  EXPECT_EQ(t->Inbox, st.VPNFabricInbox);
  EXPECT_EQ(t->ClusterID, "c1");
  EXPECT_EQ(t->VPNConnectionID, "vpn-1");
  EXPECT_EQ(t->RouteID, "r-down");
  EXPECT_EQ(t->LocalNodeID, "c");
  EXPECT_EQ(t->RemoteNodeID, "a");
  EXPECT_EQ(t->NextHopNodeID, "b");
  EXPECT_EQ(t->RoutePath, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(t->SendDirection, "gateway_to_client");
  EXPECT_EQ(t->ReceiveDirection, "client_to_gateway");

  // Sessions on: no candidate for the hop gives nothing, not the envelopes.
  cfg.VPNFabricSessionTransportEnabled = true;
  // The direct route makes the next hop the destination, which is the condition for choosing a
  // session.
  st.Routes = {route("r-down-direct", "c", "a", {"c", "a"})};
  EXPECT_FALSE(fabricGatewayTransportForAssignment(ctx, cfg, id, a, &st));
  // The same mesh state still gives a local inbox transport; this is what ensureVPNGatewayRuntime
  // turns to when the dial gives nothing.
  auto local = localGatewayTransportForAssignment(id, a, &st);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->VPNConnectionID, "vpn-1");
  a.VPNConnectionID.clear();
  EXPECT_FALSE(localGatewayTransportForAssignment(id, a, &st));
}

// With the session setting on, a session only where the next hop is the
// route's end: a session delivers into the inbox of the node it reaches, so
// over a longer route the envelopes carry the packets, hop by hop. The hop
// has no endpoint candidates here, so a session choice gives nothing.
TEST(VPNAssignmentTransport, SessionOnlyWhenTheNextHopIsTheDestination) {
  state::Identity id;
  id.ClusterID = "c1";
  id.NodeID = "c";
  client::NodeVPNAssignment a;
  a.VPNConnectionID = "vpn-1";
  const Context ctx = Context::background();
  struct Case {
    const char* name;
    bool sessions;
    mesh::SyntheticRoute route;
    bool envelopes;  // else the session choice (nothing here)
  };
  // In the last case "c" is not among the hops, so nextRouteHop answers with the destination "a"
  // and the route counts as direct.
  const std::vector<Case> cases = {
      {"off, through b", false, route("r", "c", "a", {"c", "b", "a"}), true},
      {"off, straight", false, route("r", "c", "a", {"c", "a"}), true},
      {"on, through b", true, route("r", "c", "a", {"c", "b", "a"}), true},
      {"on, through b and d", true, route("r", "c", "a", {"c", "b", "d", "a"}), true},
      {"on, straight", true, route("r", "c", "a", {"c", "a"}), false},
      {"on, not in its hops: the destination", true, route("r", "c", "a", {"x", "y"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.VPNFabricSessionTransportEnabled = c.sessions;
    // A new mesh state for each case, so dial state kept from one case cannot influence the next.
    syntheticMeshState st;
    st.VPNFabricInbox = vpnruntime::NewFabricPacketInbox(8);
    st.ProductionForwardTransport = std::make_shared<NoForward>();
    st.Routes = {c.route};
    auto t = fabricGatewayTransportForAssignment(ctx, cfg, id, a, &st);
    auto envelopes = std::dynamic_pointer_cast<vpnruntime::FabricPacketTransport>(t);
    EXPECT_EQ(envelopes != nullptr, c.envelopes);
    if (envelopes) {
      // Of the cases that reach this line, the one with two hops goes straight to "a" and the
      // others start with "b".
      EXPECT_EQ(envelopes->NextHopNodeID, c.route.Hops.size() == 2 ? "a" : "b");
    } else {
      // The cast above would be null for a session as well; this shows that there is no transport
      // at all.
      EXPECT_FALSE(t) << "a session (none: the hop has no candidates)";
    }
  }
}

// Sets or, for a null value, removes an environment variable for one scope. The end of the scope
// removes the variable and does not bring back an earlier value. The name is kept as a bare
// pointer, so it must outlive the object, as the literals used here do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(VPNAssignmentDNS, ListsPoliciesAndResolverFiles) {
  EXPECT_EQ(parseDNSServerList("1.1.1.1; 1.1.1.1 ,9.9.9.9\n\t2606:4700::1111"),
            (std::vector<std::string>{"1.1.1.1", "9.9.9.9", "2606:4700::1111"}));
  // Loopback, unspecified and link-local addresses in both families, then texts that are not plain
  // addresses: a prefix, a zone, a port, a leading zero and a host name.
  EXPECT_TRUE(parseDNSServerList("127.0.0.1 0.0.0.0 :: ::1 169.254.1.1 fe80::1 ::ffff:127.0.0.1 "
                                 "10.0.0.0/8 fe80::1%eth0 1.2.3.4:53 010.1.1.1 host")
                  .empty());
  EXPECT_EQ(normalizeDNSServers({" 8.8.8.8 ", "8.8.8.8", "x", "2001:db8::53"}),
            (std::vector<std::string>{"8.8.8.8", "2001:db8::53"}));
  EXPECT_EQ(dnsServersFromRawPolicy(R"({"dns_servers":["fe80::1","2001:db8::1"]})"),
            (std::vector<std::string>{"2001:db8::1"}));
  // The first key holds a proper array, but its one entry is loopback, so the second key is used.
  EXPECT_EQ(
      dnsServersFromRawPolicy(R"({"dns_servers":["127.0.0.1"],"exit_dns_servers":["9.9.9.9"]})"),
      (std::vector<std::string>{"9.9.9.9"}));
  // A text where an array is expected is passed over, even though it reads as a usable address.
  EXPECT_EQ(dnsServersFromRawPolicy(R"({"dns_servers":"9.9.9.9","exit_dns_servers":["1.0.0.1"]})"),
            (std::vector<std::string>{"1.0.0.1"}));
  EXPECT_TRUE(dnsServersFromRawPolicy("").empty());
  EXPECT_TRUE(dnsServersFromRawPolicy("[\"9.9.9.9\"]").empty());
  EXPECT_TRUE(dnsServersFromRawPolicy("{broken").empty());

  // The process id keeps test processes that run side by side out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("qim-dns-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string loopOnly = (dir / "a.conf").string(), good = (dir / "b.conf").string();
  std::ofstream(loopOnly) << "nameserver 127.0.0.53\n";
  std::ofstream(good) << "# x\nsearch lan\nnameserver\nnameserver 192.0.2.1 extra\n"
                         "nameserver 192.0.2.1\nnameserver 2001:db8::2\n";
  // The missing file and the one with just a loopback server must both be passed over to reach the
  // good one.
  const std::vector<std::string> files = {(dir / "missing").string(), loopOnly, good};
  {
    // Both variables are removed so that the environment of the test run cannot answer before the
    // files do.
    ScopedEnv a("QIM_VPN_EXIT_DNS_SERVERS", nullptr), b("QIM_EXIT_DNS_SERVERS", nullptr);
    EXPECT_EQ(exitDNSServersFrom(files), (std::vector<std::string>{"192.0.2.1", "2001:db8::2"}));
  }
  {
    // The first variable is set but has no usable server, so the second one answers, still ahead
    // of the files.
    ScopedEnv a("QIM_VPN_EXIT_DNS_SERVERS", "127.0.0.1"), b("QIM_EXIT_DNS_SERVERS", "9.9.9.9");
    EXPECT_EQ(exitDNSServersFrom(files), (std::vector<std::string>{"9.9.9.9"}));
  }
  {
    ScopedEnv a("QIM_VPN_EXIT_DNS_SERVERS", "1.1.1.1;1.1.1.1 ,8.8.4.4"),
        b("QIM_EXIT_DNS_SERVERS", "9.9.9.9");
    EXPECT_EQ(exitDNSServersFrom(files), (std::vector<std::string>{"1.1.1.1", "8.8.4.4"}));
  }
  std::filesystem::remove_all(dir);
}

// The agent's upkeep and reports against the dev control plane serving VPN
// assignments, with a gateway on a socket-pair device and recorded host
// commands.
class VPNAssignmentPass : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // Builds the whole setup; a test may call it again for other options or for an empty control
  // plane. The gateway must not be running then, because the client it points to is replaced
  // before the gateway is.
  void start(devcp::VPNAssignmentOptions options) {
    // The old control plane goes first, since it was given handlers of the service that the next
    // line replaces.
    if (cp) cp.reset();
    vpn = std::make_unique<devcp::VPNAssignmentService>(std::move(options));
    auto started = devcp::ControlPlane::start({});
    ASSERT_TRUE(started);
    cp = std::move(*started);
    ASSERT_TRUE(devcp::register_core_routes(*cp, {.handlers = vpn->handlers()}));
    api = std::make_unique<client::Client>(cp->base_url());
    runner = std::make_shared<RecordingRunner>();
    // Commands go to the recorder, and the /proc path does not exist, so the host's own network
    // settings are not reached.
    host = vpnruntime::hostNetwork{.Runner = runner, .ProcNetIPv4 = "/nonexistent/qim"};
    gateway = std::make_unique<vpnruntime::Gateway>(api.get(), LogFunc{}, host);
    // Stands in for opening a tunnel device. It notes the settings it was asked for and keeps the
    // other end of the pair for TearDown to close.
    gateway->SetDeviceOpener([this](const vpnruntime::GatewaySettings& s)
                                 -> Result<std::unique_ptr<vpnruntime::readWriteCloser>> {
      opened.push_back(s);
      int peer = -1;
      auto dev = PairDevice::make(peer, host, s.InterfaceName);
      peers.push_back(peer);
      return dev;
    });
    mesh = std::make_unique<syntheticMeshState>();
    // Just the inbox is set, with no routes and no forward transport, so passes using this mesh
    // state get the local inbox transport.
    mesh->VPNFabricInbox = vpnruntime::NewFabricPacketInbox(64);
  }
  void TearDown() override {
    // The gateway may be missing if start failed early. Stop does not wait for the run to end, so
    // WaitStopped follows before the peer descriptors are closed.
    if (gateway) {
      gateway->Stop();
      EXPECT_TRUE(gateway->WaitStopped(10s));
    }
    gateway.reset();
    for (int p : peers) ::close(p);
  }
  // The mesh state is a parameter so that a test can pass null for a mesh runtime that is off.
  Status pass(syntheticMeshState* m) {
    return ensureVPNGatewayRuntime(Context::background(), *api, cfg, id, *gateway, m);
  }
  Status report() { return reportVPNAssignmentStatus(Context::background(), *api, id, *gateway); }
  // The last status body posted for `vpnID` by this node, parsed.
  json::Document lastStatus(std::string_view vpnID) {
    for (const auto& s : vpn->statuses(vpnID)) {
      if (s.node_id == id.NodeID) {
        auto doc = json::Document::parse(s.body);
        EXPECT_TRUE(doc);
        return std::move(*doc);
      }
    }
    ADD_FAILURE() << "no status for " << vpnID;
    // ADD_FAILURE does not end the function, so a document must still be returned.
    return std::move(*json::Document::parse("{}"));
  }
  // Gives texts without quotes, other values as their raw JSON, such as "true" or "300", and
  // "<absent>" for a missing key, so a single comparison covers value and presence.
  static std::string text(const json::Value& v, std::string_view key) {
    auto m = v.find(key);
    if (!m) return "<absent>";
    auto s = m->as_string();
    return s ? *s : std::string(m->raw());
  }

  config::Config cfg;
  // This node is "n1" in cluster "c1"; the request paths expected below are built from these two
  // ids.
  state::Identity id = [] {
    state::Identity i;
    i.ClusterID = "c1";
    i.NodeID = "n1";
    return i;
  }();
  std::unique_ptr<devcp::VPNAssignmentService> vpn;
  std::unique_ptr<devcp::ControlPlane> cp;
  std::unique_ptr<client::Client> api;
  std::shared_ptr<RecordingRunner> runner;
  vpnruntime::hostNetwork host;
  std::unique_ptr<vpnruntime::Gateway> gateway;
  std::unique_ptr<syntheticMeshState> mesh;
  std::vector<vpnruntime::GatewaySettings> opened;
  std::vector<int> peers;
};

// Follows one assignment from eligible to reported. The first pass must acquire, start and renew
// by itself, the second must only renew, and the report must then describe the running gateway.
TEST_F(VPNAssignmentPass, AcquireServeRenewInOnePassWithExactBodies) {
  ASSERT_TRUE(vpn->set("vpn-1", "n1"));
  testutil::StderrCapture logs;
  ASSERT_TRUE(pass(mesh.get()));

  auto acquires = cp->calls("vpn_lease_acquire");
  ASSERT_EQ(acquires.size(), 1u);
  EXPECT_EQ(acquires[0].path, "/api/v1/clusters/c1/nodes/n1/vpn/assignments/vpn-1/lease/acquire");
  auto body = json::Document::parse(acquires[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->root().find("ttl_seconds")->raw(), "300");
  auto meta = body->root().find("metadata");
  ASSERT_TRUE(meta);
  // The count shows that the metadata has no fields beyond the four checked here.
  EXPECT_EQ(meta->size(), 4u);
  EXPECT_EQ(text(*meta, "reason"), "node_agent_auto_acquire");
  EXPECT_EQ(text(*meta, "node_id"), "n1");
  EXPECT_EQ(text(*meta, "agent"), "qim-node-agent");
  auto acquiredAt = Time::parse_rfc3339(text(*meta, "acquired_at"));
  ASSERT_TRUE(acquiredAt);
  // An offset of zero shows that the time was sent in UTC.
  EXPECT_EQ(acquiredAt->offset_seconds(), 0);

  auto lease = vpn->lease("vpn-1");
  ASSERT_TRUE(lease);
  auto renews = cp->calls("vpn_lease_renew");
  ASSERT_EQ(renews.size(), 1u);
  EXPECT_EQ(renews[0].path, "/api/v1/clusters/c1/nodes/n1/vpn/assignments/vpn-1/lease/" +
                                lease->LeaseID + "/renew");
  // Compared as raw text, so an additional field in the renewal would fail as well.
  EXPECT_EQ(renews[0].body, R"({"ttl_seconds":300})");

  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].InterfaceName, "qimvpn0");
  EXPECT_EQ(opened[0].AddressCIDR, "10.77.0.1/24");
  EXPECT_TRUE(gateway->IsReadyForConnection("vpn-1"));
  // Without routes the mesh transport is null, and the pass falls back to the inbox.
  EXPECT_EQ(vpnruntime::transportName(gateway->Transport().get()), "local_fabric_inbox");
  const std::string out = logs.text();
  EXPECT_NE(out.find("vpn assignment lease auto-acquired: vpn_connection_id=vpn-1 lease_id=" +
                     lease->LeaseID),
            std::string::npos);
  EXPECT_NE(out.find("vpn lease renewed: vpn_connection_id=vpn-1 lease_id=" + lease->LeaseID +
                     " ttl_seconds=300"),
            std::string::npos);
  EXPECT_NE(out.find("vpn gateway runtime ensured: vpn_connection_id=vpn-1 interface=qimvpn0"),
            std::string::npos);

  // The next pass finds the lease owned: no acquire, one more renewal.
  ASSERT_TRUE(pass(mesh.get()));
  EXPECT_EQ(cp->calls("vpn_lease_acquire").size(), 1u);
  EXPECT_EQ(cp->calls("vpn_lease_renew").size(), 2u);

  ASSERT_TRUE(report());
  auto statuses = cp->calls("vpn_assignment_status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].path, "/api/v1/clusters/c1/nodes/n1/vpn/assignments/vpn-1/status");
  auto st = lastStatus("vpn-1");
  EXPECT_EQ(text(st.root(), "observed_status"), "assigned");
  auto p = *st.root().find("status_payload");
  EXPECT_EQ(text(p, "reason"), "active_lease_owned_by_local_node");
  EXPECT_EQ(text(p, "runtime_available"), "true");
  EXPECT_EQ(text(p, "relay_transport"), "local_fabric_inbox");
  EXPECT_EQ(text(p, "active_lease_id"), lease->LeaseID);
  EXPECT_EQ(text(p, "schema_version"), "qim.node_vpn_assignment_status.v1");
  EXPECT_TRUE(p.find("gateway_runtime"));
  // The key must be missing for a healthy gateway, not present with an empty text.
  EXPECT_EQ(text(p, "runtime_error"), "<absent>");
}

TEST_F(VPNAssignmentPass, PlacementSkipMakesNoRequestAndNoMeshStateSkipsEveryPass) {
  // The placement names "n2", so this node must not even ask for the lease.
  ASSERT_TRUE(vpn->set("vpn-1", "n2"));
  {
    testutil::StderrCapture logs;
    ASSERT_TRUE(pass(mesh.get()));
    EXPECT_EQ(cp->calls("vpn_lease_acquire").size(), 0u);
    EXPECT_NE(logs.text().find("vpn assignment lease auto-acquire skipped: vpn_connection_id=vpn-1 "
                               "reason=local_node_is_not_selected_exit"),
              std::string::npos);
    ASSERT_TRUE(report());
    auto st = lastStatus("vpn-1");
    EXPECT_EQ(text(st.root(), "observed_status"), "lease_required");
    auto p = *st.root().find("status_payload");
    EXPECT_EQ(text(p, "relay_transport"), "not_active_owner");
    // The snapshot is attached for an owned lease only, and here there is none.
    EXPECT_FALSE(p.find("gateway_runtime"));
  }

  // Now the placement names this node, but the passes below get no mesh state: the lease is
  // acquired and then no transport is found.
  ASSERT_TRUE(vpn->set("vpn-1", "n1"));
  testutil::StderrCapture logs;
  // Two passes, because the skip must be logged in each one; the second search below starts behind
  // the first hit to prove it.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pass(nullptr));
  // No device was opened, so the pass ended before the gateway was started.
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(gateway->Status().first);
  const std::string line =
      "vpn gateway runtime skipped: vpn_connection_id=vpn-1 "
      "reason=fabric_packet_transport_unavailable";
  const std::string out = logs.text();
  auto first = out.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find(line, first + 1), std::string::npos) << out;
  // Acquired in the first pass, but never renewed without a start.
  EXPECT_EQ(cp->calls("vpn_lease_renew").size(), 0u);
  ASSERT_TRUE(report());
  auto st = lastStatus("vpn-1");
  EXPECT_EQ(text(st.root(), "observed_status"), "blocked");
  EXPECT_EQ(text(*st.root().find("status_payload"), "runtime_error"),
            "vpn gateway runtime is not running");
}

TEST_F(VPNAssignmentPass, SecondOwnedAssignmentIsBlocked) {
  // vpn-2 is taken first; then vpn-1 comes, listed first, and is served.
  ASSERT_TRUE(vpn->set("vpn-2", "n1"));
  ASSERT_TRUE(pass(mesh.get()));
  ASSERT_TRUE(vpn->set("vpn-1", "n1"));
  // Drops the calls of the first pass, so the count below belongs to the two passes that follow.
  cp->clear_calls();
  // The first of these acquires vpn-1 and moves the gateway to it; the second finds it owned. Each
  // renews the lease of vpn-1 and leaves vpn-2 alone.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pass(mesh.get()));
  // The lease of vpn-2 still exists, so its "blocked" comes from the gateway serving another
  // connection and not from lost ownership.
  ASSERT_TRUE(vpn->lease("vpn-2"));
  EXPECT_EQ(gateway->Settings().VPNConnectionID, "vpn-1");
  EXPECT_EQ(cp->calls("vpn_lease_renew").size(), 2u);
  for (const auto& c : cp->calls("vpn_lease_renew")) {
    EXPECT_NE(c.path.find("/vpn-1/"), std::string::npos) << c.path;
  }
  ASSERT_TRUE(report());
  auto first = lastStatus("vpn-1");
  EXPECT_EQ(text(first.root(), "observed_status"), "assigned");
  auto second = lastStatus("vpn-2");
  EXPECT_EQ(text(second.root(), "observed_status"), "blocked");
  auto p = *second.root().find("status_payload");
  EXPECT_EQ(text(p, "reason"), "vpn_gateway_runtime_unavailable");
  EXPECT_EQ(text(p, "packet_forwarding"), "false");
  // The gateway runs without error for vpn-1, so the report for vpn-2 falls back to the fixed
  // text.
  EXPECT_EQ(text(p, "runtime_error"), "vpn gateway runtime is not running");
}

TEST_F(VPNAssignmentPass, StatusEdgeCases) {
  // The control plane writes lease times two hours ahead of UTC: 7200 s is the "+02:00" expected
  // below. Turning the expiry to UTC in the report would lose it.
  start({.lease_time_offset_seconds = 7200});
  ASSERT_TRUE(vpn->set("vpn-1", "n1"));
  ASSERT_TRUE(pass(mesh.get()));
  ASSERT_TRUE(report());
  auto st = lastStatus("vpn-1");
  const std::string expires = text(*st.root().find("status_payload"), "lease_expires_at");
  EXPECT_EQ(expires.substr(expires.size() - 6), "+02:00") << expires;

  // Disabled: "blocked" whatever runs, with the runtime facts still there.
  ASSERT_TRUE(vpn->set("vpn-1", "n1", "disabled"));
  // No pass runs in between, so the gateway is still up for vpn-1 and the runtime fields stay true
  // beside the "blocked" status.
  ASSERT_TRUE(report());
  st = lastStatus("vpn-1");
  EXPECT_EQ(text(st.root(), "observed_status"), "blocked");
  auto p = *st.root().find("status_payload");
  EXPECT_EQ(text(p, "reason"), "vpn_connection_disabled");
  EXPECT_EQ(text(p, "runtime_available"), "true");
  EXPECT_TRUE(p.find("gateway_runtime"));

  // Stopped after a run: the run's own error.
  ASSERT_TRUE(vpn->set("vpn-1", "n1"));
  gateway->Stop();
  ASSERT_TRUE(gateway->WaitStopped(10s));
  ASSERT_TRUE(report());
  st = lastStatus("vpn-1");
  EXPECT_EQ(text(st.root(), "observed_status"), "blocked");
  // The error left by the ended run takes precedence over the fixed "not running" text.
  EXPECT_EQ(text(*st.root().find("status_payload"), "runtime_error"), "context canceled");

  // An empty list posts and logs nothing.
  start({});
  cp->clear_calls();
  testutil::StderrCapture logs;
  ASSERT_TRUE(report());
  EXPECT_EQ(cp->calls("vpn_assignment_status").size(), 0u);
  EXPECT_EQ(logs.text().find("vpn assignment status reported"), std::string::npos);
}

TEST_F(VPNAssignmentPass, ListingFailureLeavesGatewayAlone) {
  ASSERT_TRUE(vpn->set("vpn-1", "n1"));
  ASSERT_TRUE(pass(mesh.get()));
  ASSERT_TRUE(gateway->IsReadyForConnection("vpn-1"));
  // Makes the listing of the next pass fail with a 500.
  cp->push_answer("vpn_assignments", {.status = 500, .body = "{\"error\":\"down\"}"});
  EXPECT_FALSE(pass(mesh.get()));
  // The pass returned its error before it reached any Stop, so the tunnel from the first pass is
  // still ready.
  EXPECT_TRUE(gateway->IsReadyForConnection("vpn-1"));
}

}  // namespace
}  // namespace qim::node_agent

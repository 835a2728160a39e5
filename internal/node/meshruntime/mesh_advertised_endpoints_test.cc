/*
 * Tests the candidate list through its public functions, with a fixed time, one node identity and
 * config objects built per test. Most tests pass no mesh view or a listener status that is not
 * running, which keeps the host's real interfaces out of the result. Interface discovery is tested
 * twice: over a hand-made listing, and over the real listing of a temporary network namespace,
 * which needs root and is skipped when it cannot be set up.
 */
#include "internal/node/meshruntime/mesh_advertised_endpoints.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "internal/platform/exec/exec.h"

namespace qim::node_agent {
namespace {

// Fixed, so that LastVerifiedAt can be compared exactly.
const Time kNow = Time::from_civil(2026, 12, 15, 10, 0, 0);

state::Identity node() {
  state::Identity id;
  id.NodeID = "node-a";
  id.ClusterID = "c1";
  return id;
}

// A view that passes the listener gate of interface discovery. Its QUIC address and pin have an
// effect only in advertisedEndpointCandidates, and only when MeshQUICFabricEnabled is set.
AdvertisedEndpointMeshView listening(std::string effective = ":19131") {
  return {.QUICFabricListenAddr = "127.0.0.1:19443",
          .QUICFabricCertSHA256 = "pin-a",
          .ListenerStatus = "listening",
          .ConfiguredListenAddr = ":19131",
          .EffectiveListenAddr = std::move(effective)};
}

TEST(AdvertisedEndpoints, NothingConfiguredIsAnEmptyList) {
  // The absent mesh view also stops interface discovery, so the list is empty on any host.
  auto list = advertisedEndpointCandidates({}, node(), std::nullopt, kNow);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
}

TEST(AdvertisedEndpoints, OperatorAndJSONDefaults) {
  config::Config cfg;
  cfg.MeshAdvertiseEndpoint = "203.0.113.7:7443";
  cfg.MeshConnectivityMode = "relay_required";
  // The trailing slash and the priority 0 are there to be normalised; ID, node, transport and
  // metadata are left out to be filled in.
  cfg.MeshAdvertiseEndpointsJSON = R"([{"address":"quic://host:7443/","priority":0}])";
  auto list = advertisedEndpointCandidates(cfg, node(), std::nullopt, kNow);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const client::PeerEndpointCandidate& op = (*list)[0];
  EXPECT_EQ(op.EndpointID, "node-a-advertised");
  EXPECT_EQ(op.Transport, "quic");
  // Derived from the mode "relay_required", not set directly.
  EXPECT_EQ(op.Reachability, "relay");
  EXPECT_EQ(op.NATType, "unknown");
  EXPECT_EQ(op.Priority, 10);
  EXPECT_EQ(op.LastVerifiedAt, kNow);
  // Compared byte for byte: keys are sorted, and the optional members such as "relay_node_id" are
  // absent because their settings are empty.
  EXPECT_EQ(
      op.Metadata.bytes,
      R"({"production_forwarding":false,"runtime":"c17z25","source":"operator-advertised-endpoint",)"
      R"("synthetic_runtime":false,"vpn_fabric_session":false})");
  const client::PeerEndpointCandidate& js = (*list)[1];
  // The suffix is the place in the whole list, and the operator's endpoint holds place 1.
  EXPECT_EQ(js.EndpointID, "node-a-advertised-2");
  // Index 1 plus 10, since the given 0 counts as unset.
  EXPECT_EQ(js.Priority, 11);
  EXPECT_EQ(js.Address, "quic://host:7443");
  EXPECT_EQ(js.NodeID, "node-a");
  EXPECT_NE(js.Metadata.bytes.find(R"("source":"node-agent-heartbeat")"), std::string::npos);
}

TEST(AdvertisedEndpoints, CheckFailures) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each entry is valid up to the check it is meant to fail, because the checks run in a fixed
  // order and the first failure is the one reported. The "tcp" entry has no ID, and its message
  // quotes "" since the label is checked before an ID is generated.
  const Case cases[] = {
      {R"([{"node_id":"node-b","address":"h:1"}])", "invalid advertised mesh endpoint candidate"},
      {R"([{"address":"  "}])", "invalid advertised mesh endpoint candidate"},
      {R"([{"endpoint_id":"e1","transport":"quic","address":"https://host:443"}])",
       "advertised mesh endpoint candidate \"e1\" must use a QUIC endpoint"},
      {R"([{"endpoint_id":"e2","address":"quic://host"}])",
       "advertised mesh endpoint candidate \"e2\" must include an explicit host:port"},
      {R"([{"transport":"tcp","address":"quic://h:1"}])",
       "advertised mesh endpoint candidate \"\" must use a QUIC transport label"},
      {R"({"not":"a list"})", "parse QIM_MESH_ADVERTISE_ENDPOINTS_JSON: "},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.MeshAdvertiseEndpointsJSON = c.json;
    auto list = advertisedEndpointCandidates(cfg, node(), std::nullopt, kNow);
    ASSERT_FALSE(list) << c.json;
    // Compared as a prefix because the parse error goes on with the decoder's own text.
    EXPECT_TRUE(list.error().message().starts_with(c.error)) << list.error().message();
  }
}

// An advertise transport taken as it stands (a "wss" override, say) is the
// default label of every candidate without one, and fails the list.
TEST(AdvertisedEndpoints, UnnormalisedAdvertiseTransportFailsTheList) {
  config::Config cfg;
  cfg.MeshAdvertiseTransport = "wss";
  cfg.MeshAdvertiseEndpointsJSON = R"([{"endpoint_id":"j1","address":"h:1"}])";
  auto list = advertisedEndpointCandidates(cfg, node(), std::nullopt, kNow);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "advertised mesh endpoint candidate \"j1\" must use a QUIC transport label");
}

// Covers the "-quic-fabric" candidate and how the listener's pin spreads to the operator's
// entries.
TEST(AdvertisedEndpoints, ListenerCandidateAndPins) {
  config::Config cfg;
  cfg.MeshQUICFabricEnabled = true;
  // The first entry has a JSON null as metadata, the second already names a pin under the other
  // accepted key.
  cfg.MeshAdvertiseEndpointsJSON =
      R"([{"endpoint_id":"j1","address":"h:1","metadata":null},)"
      R"({"endpoint_id":"j2","address":"h:2","metadata":{"peer_cert_sha256":"own","z":1}}])";
  AdvertisedEndpointMeshView view = listening();
  view.ListenerStatus = "disabled";  // no interface candidates
  view.QUICFabricListenAddr = ":19443";
  auto list = advertisedEndpointCandidates(cfg, node(), view, kNow);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  // The null is not empty, so the heartbeat defaults are not applied; it is not an object either,
  // so it is replaced by one with only the pin.
  EXPECT_EQ((*list)[0].Metadata.bytes, R"({"tls_cert_sha256":"pin-a"})");
  // An own "peer_cert_sha256" keeps the listener's pin out.
  EXPECT_EQ((*list)[1].Metadata.bytes, R"({"peer_cert_sha256":"own","z":1})");
  const client::PeerEndpointCandidate& q = (*list)[2];
  EXPECT_EQ(q.EndpointID, "node-a-quic-fabric");
  EXPECT_EQ(q.Address, "quic://:19443");  // as the listener stored it
  EXPECT_EQ(q.Transport, "direct_quic");
  EXPECT_EQ(q.Priority, 5);
  EXPECT_EQ(q.PolicyTags, std::vector<std::string>{"fast-path"});
  EXPECT_NE(q.Metadata.bytes.find(R"("source":"node-agent-quic-fabric-listener")"),
            std::string::npos);
  EXPECT_NE(q.Metadata.bytes.find(R"("tls_cert_sha256":"pin-a")"), std::string::npos);
}

TEST(AdvertisedEndpoints, StunAndRelayCandidates) {
  config::Config cfg;
  // An IPv6 literal inside a URL, so the family can only be found after scheme, port and brackets
  // are removed.
  cfg.MeshSTUNReflexiveEndpoint = "quic://[2001:db8::9]:3478";
  cfg.MeshSTUNServer = "Stun.Example:3478";
  // The trailing slash must disappear from both the address and the metadata, which take separate
  // paths to that result.
  cfg.MeshRelayEndpoint = "quic://198.51.100.9:7443/";
  cfg.MeshRelayNodeID = "relay-1";
  auto list = advertisedEndpointCandidates(cfg, node(), std::nullopt, kNow);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].AddressFamily, "ipv6");
  EXPECT_EQ((*list)[0].Priority, 4);
  // Upper case is lowered, and "." and ":" each turn into one dash.
  EXPECT_NE((*list)[0].Metadata.bytes.find(R"("ice_foundation":"stun-example-3478")"),
            std::string::npos);
  EXPECT_EQ((*list)[1].EndpointID, "node-a-relay-fallback");
  EXPECT_EQ((*list)[1].Address, "quic://198.51.100.9:7443");
  EXPECT_NE((*list)[1].Metadata.bytes.find(R"("relay_endpoint":"quic://198.51.100.9:7443")"),
            std::string::npos);
}

TEST(AdvertisedEndpoints, HelperTables) {
  // Holds a prefix match for several groups, a name from the "tailscale" search, a name with
  // capitals and a space, and "lan0", which resembles a network name but matches no prefix.
  for (auto [name, kind] :
       std::initializer_list<std::pair<const char*, const char*>>{{"docker0", "container"},
                                                                  {"veth12ab", "container"},
                                                                  {"br-1f2e", "container"},
                                                                  {"tailscale0", "vpn"},
                                                                  {"wg0", "vpn"},
                                                                  {"enp3s0", "physical"},
                                                                  {"bond0", "physical"},
                                                                  {"Ethernet 2", "physical"},
                                                                  {"lan0", "unknown"}}) {
    EXPECT_EQ(classifyNetworkInterface(name), kind) << name;
  }
  EXPECT_EQ(safeEndpointIDPart("Edge_Gateway #2"), "edge-gateway-2");
  // With separators only, nothing is left and the fallback is used.
  EXPECT_EQ(safeEndpointIDPart(" -- "), "iface");
  // The sums are 20 + 5, then 30 + 5, then 30 + 5 + 20 for IPv6.
  EXPECT_EQ(endpointPriority("public", "ipv4", "physical", 0), 25);
  EXPECT_EQ(endpointPriority("private", "ipv4", "physical", 0), 35);
  EXPECT_EQ(endpointPriority("private", "ipv6", "physical", 0), 55);
  // "h" has neither a port nor a leading colon, so the search goes on to the third entry.
  EXPECT_EQ(listenerPort({"", "h", ":19131"}), "19131");
  EXPECT_EQ(listenerPort({"[::]:7443"}), "7443");
  // A lone colon names no port.
  EXPECT_EQ(listenerPort({":", "x"}), "");
  // "lan_quic" counts as a QUIC label and gives the quic scheme, while "tcp" below gives http.
  EXPECT_EQ(endpointAddress("lan_quic", *netaddr::ParseIP("fd00::5"), "7443"),
            "quic://[fd00::5]:7443");
  EXPECT_EQ(endpointAddress("tcp", *netaddr::ParseIP("10.0.0.5"), "7443"), "http://10.0.0.5:7443");
  EXPECT_EQ(addressFamilyForEndpoint("10.0.0.5:1"), "ipv4");
  // A host name has no family, as no lookup is made.
  EXPECT_EQ(addressFamilyForEndpoint("quic://gateway:1"), "");
  // An array cannot hold the pin, so a new object replaces it, with the pin trimmed.
  EXPECT_EQ(endpointMetadataWithTLSCert(json::Raw("[1]"), " p "),
            json::Raw(R"({"tls_cert_sha256":"p"})"));
  // A blank pin returns the input before it is parsed, so even invalid JSON comes back unchanged.
  EXPECT_EQ(endpointMetadataWithTLSCert(json::Raw("x"), " "), json::Raw("x"));
}

TEST(AdvertisedEndpoints, InterfaceCandidatesFromAListing) {
  config::Config cfg;
  cfg.MeshAdvertiseTransport = "lan_quic";
  // Each interface meets a different rule: lo is loopback, docker0 is a container bridge, eth1 is
  // down, and eth0 loses only its link-local address. The two candidates left are both from eth0.
  std::vector<netif::Interface> ifs = {
      {.Index = 1,
       .Name = "lo",
       .Up = true,
       .Loopback = true,
       .Addresses = {*netaddr::ParseIP("127.0.0.1")}},
      {.Index = 2, .Name = "docker0", .Up = true, .Addresses = {*netaddr::ParseIP("172.17.0.1")}},
      {.Index = 3,
       .Name = "eth0",
       .Up = true,
       .Addresses = {*netaddr::ParseIP("10.1.2.3"), *netaddr::ParseIP("fe80::1"),
                     *netaddr::ParseIP("203.0.113.8")}},
      {.Index = 4, .Name = "eth1", .Up = false, .Addresses = {*netaddr::ParseIP("10.9.9.9")}},
  };
  auto got = interfaceEndpointCandidatesFrom(cfg, node(), listening(), kNow, ifs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].EndpointID, "node-a-if-eth0-10-1-2-3-ipv4");
  EXPECT_EQ(got[0].Reachability, "private");
  // No mode is configured, so "direct" is assumed and then narrowed for the private address; the
  // public one below keeps it.
  EXPECT_EQ(got[0].ConnectivityMode, "private_lan");
  EXPECT_EQ(got[0].Address, "quic://10.1.2.3:19131");
  // 30 for private, 5 for physical, offset 0.
  EXPECT_EQ(got[0].Priority, 35);
  EXPECT_EQ(got[1].Reachability, "public");
  EXPECT_EQ(got[1].ConnectivityMode, "direct");
  // 20 for public, 5 for physical and offset 1. The skipped fe80::1 does not count, since the
  // offset is the number of candidates already added.
  EXPECT_EQ(got[1].Priority, 26);
  // No running listener, or outbound only: none.
  AdvertisedEndpointMeshView failed = listening();
  failed.ListenerStatus = "listen_failed";
  EXPECT_TRUE(interfaceEndpointCandidatesFrom(cfg, node(), failed, kNow, ifs).empty());
  cfg.MeshConnectivityMode = "outbound_only";
  EXPECT_TRUE(interfaceEndpointCandidatesFrom(cfg, node(), listening(), kNow, ifs).empty());
  // A listing failure gives none, and no error.
  cfg.MeshConnectivityMode = "";
  // The mode is reset first, so the empty result comes from the failed listing and not from the
  // "outbound_only" gate.
  EXPECT_TRUE(
      interfaceEndpointCandidatesFrom(cfg, node(), listening(), kNow, fail(std::string("boom")))
          .empty());
}

// The host's own listing, in a network namespace of this test with an
// "enp3s0" and a "docker0" bridge.
TEST(AdvertisedEndpoints, InterfacesOfANetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  // Written by the thread below and read only after the join, so no lock is needed.
  AdvertisedCandidates got;
  // Setup problems are handed back as text, because a skip inside the lambda would leave only the
  // lambda and not the test.
  std::string setupError;
  std::thread inNamespace([&] {
    // unshare changes only this thread's namespace; the programs it starts inherit it.
    if (::unshare(CLONE_NEWNET) != 0) {
      setupError = "unshare(CLONE_NEWNET) failed";
      return;
    }
    platform::exec::SystemRunner run;
    // A dummy link where the kernel has the module, else one end of a veth
    // pair (the other end, "veth..." by name, must be left out).
    if (run.Run("ip", {"link", "add", "enp3s0", "type", "dummy"}).Err) {
      if (auto r =
              run.Run("ip", {"link", "add", "enp3s0", "type", "veth", "peer", "name", "veth0peer"});
          r.Err) {
        setupError = "ip link add: " + r.Err->message() + " " + r.Output;
        return;
      }
      (void)run.Run("ip", {"link", "set", "veth0peer", "up"});
      (void)run.Run("ip", {"addr", "add", "198.51.100.77/24", "dev", "veth0peer"});
    }
    // The bridge gets a normal private address and is brought up, so only its name can exclude it.
    // "nodad" turns off duplicate address detection, which makes the IPv6 address usable at once
    // instead of tentative for a while.
    const std::vector<std::vector<std::string>> steps = {
        {"addr", "add", "203.0.113.5/24", "dev", "enp3s0"},
        {"-6", "addr", "add", "2001:db8::5/64", "dev", "enp3s0", "nodad"},
        {"link", "set", "enp3s0", "up"},
        {"link", "add", "docker0", "type", "bridge"},
        {"addr", "add", "172.17.0.1/16", "dev", "docker0"},
        {"link", "set", "docker0", "up"},
        {"link", "set", "lo", "up"},
    };
    for (const auto& args : steps) {
      auto r = run.Run("ip", args);
      if (r.Err) {
        setupError = "ip " + args[0] + " " + args[1] + ": " + r.Err->message() + " " + r.Output;
        return;
      }
    }
    // Must run on this thread, as the listing has to see the new namespace. The default config
    // leaves the mode empty, which passes the "outbound_only" gate.
    got = interfaceEndpointCandidates({}, node(), listening(), kNow);
  });
  inNamespace.join();
  // An environment that cannot build the interfaces skips the test and does not fail it.
  if (!setupError.empty()) GTEST_SKIP() << setupError;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].EndpointID, "node-a-if-enp3s0-203-0-113-5-ipv4");
  // The "::" is one run of separators and becomes a single dash.
  EXPECT_EQ(got[1].EndpointID, "node-a-if-enp3s0-2001-db8-5-ipv6");
  EXPECT_EQ(got[0].Priority, 25);
  // 20 for public, 5 for physical, 20 for IPv6 and offset 1 as the second candidate.
  EXPECT_EQ(got[1].Priority, 46);
  EXPECT_EQ(got[1].Address, "quic://[2001:db8::5]:19131");
  EXPECT_EQ(got[0].PolicyTags,
            (std::vector<std::string>{"auto_discovered", "non_loopback", "physical"}));
}

}  // namespace
}  // namespace qim::node_agent

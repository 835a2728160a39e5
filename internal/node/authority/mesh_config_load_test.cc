/*
 * Tests the load against a development control plane and the validation, endpoint and conversion
 * rules by direct calls. A fixture test first sets what the control plane answers, then loads,
 * then compares the record, the log lines and in some cases the requests received. The fixture's
 * debug settings name a peer n9 that no served configuration or scoped file contains, so finding
 * n9 shows that the fallback was taken. The validation cases each edit a fresh copy of one valid
 * record and expect an exact error text.
 */
#include "internal/node/authority/mesh_config_load.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/authority/ed25519_signer.h"
#include "internal/authority/signature.h"
#include "internal/meshproto/errors.h"
#include "internal/node/authority/mesh_control_plane_test_util.h"
#include "internal/platform/file.h"
#include "tests/support/process.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/mesh_config.h"

namespace qim::node_agent {
namespace {

using namespace std::chrono_literals;

// Already in QUIC form with a port, so the normalisation leaves it alone and expectDebug can
// compare it literally.
const std::string kDebugPeers = R"({"n9": "quic://10.9.9.9:7443"})";
const std::string kDebugRoutes =
    R"([{"route_id": "debug-1", "cluster_id": "c1", "source_node_id": "n1",
         "destination_node_id": "n9", "expires_at": "2030-01-01T00:00:00Z"}])";

// A configuration in the legacy forms a control plane may still send.
client::SyntheticMeshConfig legacyConfig() {
  client::SyntheticMeshConfig c;
  c.Enabled = true;
  c.SchemaVersion = "qim.synthetic_mesh_config.v1";
  c.ClusterID = "c1";
  c.LocalNodeID = "n1";
  c.ConfigVersion = "cfg-3";
  c.PeerDirectoryVersion = "pd-1";
  c.PolicyVersion = "pol-2";
  c.ProductionForwarding = true;
  // The leading space, the legacy scheme and the closing slash are there to show that the first is
  // trimmed, the second replaced and the third kept.
  c.PeerEndpoints = std::map<std::string, std::string>{{"n2", " https://10.0.0.2:7443/"}};
  // The two candidates reach "direct_quic" by different routes: "wss" is a legacy label that is
  // mapped, while the blank label is filled in because the address has a QUIC scheme, here in
  // upper case.
  c.PeerEndpointCandidates = {{"n2",
                               {{.EndpointID = "e-wss",
                                 .NodeID = "n2",
                                 .Transport = "wss",
                                 .Address = "wss://h:443",
                                 .Reachability = "public",
                                 .ConnectivityMode = "direct",
                                 .Priority = 2},
                                {.EndpointID = "e-blank",
                                 .NodeID = "n2",
                                 .Transport = " ",
                                 .Address = "QUIC://h:1",
                                 .Reachability = "public",
                                 .ConnectivityMode = "direct"}}}};
  // The padded key with an empty endpoint id should yield the id "e-wss"; the entry with the blank
  // key should vanish although it has an id.
  c.PeerEndpointObservations = {{" e-wss ", {.EndpointID = "", .ReliabilityScore = 70}},
                                {"  ", {.EndpointID = "dropped"}}};
  c.PeerDirectory = {{.NodeID = "n2", .EndpointCount = 2, .CandidateCount = 2}};
  c.RecoverySeeds = {{.NodeID = "n2", .Endpoint = "ws://10.0.0.2:80", .Transport = "relay"}};
  c.RendezvousLeases = {{.LeaseID = "l1",
                         .PeerNodeID = "n2",
                         .RelayNodeID = "r1",
                         .RelayEndpoint = "https://r1:443",
                         .Transport = "reverse_outbound",
                         .ControlPlaneOnly = true}};
  // Sent along although the loaded record has no field for it, so the conversion is run with the
  // report present.
  c.RendezvousRelayPolicy = client::RendezvousRelayPolicyReport{};
  c.RoutePathDecisions = client::RoutePathDecisionReport{
      .Decisions = {{.DecisionID = "d1", .SelectedRelayEndpoint = "ws://x:80"}}};
  c.ServiceChannelRemediationCommands = {{.CommandID = "cmd-1"}};
  c.MeshListener = client::MeshListenerConfig{.ListenAddr = "0.0.0.0:0"};
  // Hops and AllowedChannels are left unset so that the conversion has to replace absent lists by
  // empty ones.
  c.Routes =
      std::vector<client::SyntheticMeshRouteConfig>{{.RouteID = "r1",
                                                     .ClusterID = "c1",
                                                     .SourceNodeID = "n1",
                                                     .DestinationNodeID = "n2",
                                                     .ExpiresAt = Time::from_unix(1900000000)}};
  return c;
}

// Holds what one load needs: the control plane, the identity, the settings and the collected log
// lines. The test framework builds a new object for each test, so answers and lines do not carry
// over.
class MeshConfigLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with a control
    // plane that did not start.
    ASSERT_TRUE(dev_.ok());
    // The same cluster and node that serve() stores under and that legacyConfig() names; the three
    // have to be changed together.
    id_ = dev_.identity("c1", "n1");
    cfg_.MeshPeerEndpointsJSON = kDebugPeers;
    cfg_.MeshSyntheticRoutesJSON = kDebugRoutes;
  }

  // Stores the configuration as JSON text, so a load also goes through encoding and decoding. A
  // failed assertion here leaves this helper but not the calling test.
  void serve(const client::SyntheticMeshConfig& c) {
    ASSERT_TRUE(dev_.service().set_config("c1", "n1", *json::marshal(c)).has_value());
  }

  // Collects each log line under the lock that lines() takes as well. Passing nullptr stands for a
  // node without a control plane client.
  Result<loadedSyntheticMeshConfig> load(const client::Client* cp) {
    LogFunc log = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
    // The overload without the flag, so a failed fetch falls back to the debug settings.
    return loadSyntheticMeshConfig(Context::background(), cfg_, id_, cp, log);
  }
  Result<loadedSyntheticMeshConfig> load() { return load(dev_.client()); }

  // Returns a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  // Checks the debug peer and route and also that fields the debug settings cannot fill are still
  // at their defaults, so nothing from a disabled or failed answer has slipped in.
  static void expectDebug(const loadedSyntheticMeshConfig& got) {
    EXPECT_EQ(got.Source, "debug_json");
    EXPECT_EQ(got.PeerEndpoints,
              (std::map<std::string, std::string>{{"n9", "quic://10.9.9.9:7443"}}));
    // Stops before the index below would read from an empty list.
    ASSERT_EQ(got.Routes.size(), 1u);
    EXPECT_EQ(got.Routes[0].RouteID, "debug-1");
    EXPECT_TRUE(got.PeerEndpointCandidates.empty());
    EXPECT_TRUE(got.ConfigVersion.empty());
    EXPECT_FALSE(got.ProductionForwarding);
  }

  testutil::DevMeshControlPlane dev_;
  state::Identity id_;
  config::Config cfg_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  test_support::TempDir dir_;
};

// Takes legacyConfig() through every stage: fetch, verification, conversion, normalisation and
// validation.
TEST_F(MeshConfigLoadTest, SignedConfigurationIsConvertedAndReducedToQUIC) {
  serve(legacyConfig());
  auto got = load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // No line means that the fetch succeeded and there was no fallback.
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(got->Source, "control_plane");
  EXPECT_EQ(got->ConfigVersion, "cfg-3");
  EXPECT_EQ(got->PeerDirectoryVersion, "pd-1");
  EXPECT_EQ(got->PolicyVersion, "pol-2");
  EXPECT_TRUE(got->ProductionForwarding);
  // The scheme is replaced, the trailing "/" stays.
  EXPECT_EQ(got->PeerEndpoints.at("n2"), "quic://10.0.0.2:7443/");
  const auto& cands = got->PeerEndpointCandidates.at("n2");
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].Transport, "direct_quic");
  EXPECT_EQ(cands[0].Address, "quic://h:443");
  EXPECT_EQ(cands[0].Priority, 2);
  EXPECT_EQ(cands[1].Transport, "direct_quic");
  // Letter case is kept because the scheme already is QUIC; only legacy schemes are rewritten.
  EXPECT_EQ(cands[1].Address, "QUIC://h:1");
  // One of the two observations sent is left, the one whose key is not blank.
  ASSERT_EQ(got->PeerEndpointObservations.size(), 1u);
  EXPECT_EQ(got->PeerEndpointObservations.at("e-wss").EndpointID, "e-wss");
  EXPECT_EQ(got->PeerEndpointObservations.at("e-wss").ReliabilityScore, 70);
  ASSERT_EQ(got->PeerDirectory.size(), 1u);
  EXPECT_EQ(got->PeerDirectory[0].CandidateCount, 2);
  EXPECT_EQ(got->RecoverySeeds.at(0).Transport, "relay_quic");
  EXPECT_EQ(got->RecoverySeeds.at(0).Endpoint, "quic://10.0.0.2:80");
  EXPECT_EQ(got->RendezvousLeases.at(0).Transport, "reverse_quic");
  EXPECT_EQ(got->RendezvousLeases.at(0).RelayEndpoint, "quic://r1:443");
  EXPECT_EQ(got->RoutePathDecisions->Decisions.at(0).SelectedRelayEndpoint, "quic://x:80");
  EXPECT_EQ(got->ServiceChannelRemediationCommands.at(0).CommandID, "cmd-1");
  EXPECT_EQ(got->MeshListener->ListenAddr, "0.0.0.0:0");
  ASSERT_EQ(got->Routes.size(), 1u);
  EXPECT_EQ(got->Routes[0].RouteID, "r1");
  // The route was sent without hops, which arrives as an empty list.
  EXPECT_TRUE(got->Routes[0].Hops.empty());
}

TEST_F(MeshConfigLoadTest, ScopedFileIsTheOnlySourceWhenNamed) {
  const std::string path = (dir_ / "mesh.json").string();
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the load reads it. The seed's endpoint has no scheme, which the validation accepts because it
  // has a port.
  std::ofstream(path) << R"({"schema_version": "v1", "cluster_id": "c1", "local_node_id": "n1",
      "config_version": "scoped-1", "policy_version": "p", "peer_directory_version": "d",
      "peer_endpoints": {"n2": "quic://10.0.0.2:7443"},
      "recovery_seeds": [{"node_id": "n2", "endpoint": "10.0.0.2:7443", "transport": "quic"}]})";
  // Gives the control plane a usable answer, so that taking the scoped file is a matter of
  // precedence and not of having nothing else.
  serve(legacyConfig());
  cfg_.MeshSyntheticConfigPath = path;
  auto got = load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Source, "scoped_config");
  EXPECT_EQ(got->ConfigVersion, "scoped-1");
  EXPECT_EQ(got->PolicyVersion, "p");
  EXPECT_EQ(got->PeerDirectoryVersion, "d");
  EXPECT_EQ(got->RecoverySeeds.size(), 1u);
  // The served configuration has forwarding on and a listener, so the defaults here show that the
  // two sources are not merged.
  EXPECT_FALSE(got->ProductionForwarding);
  EXPECT_FALSE(got->MeshListener.has_value());

  // A missing file fails the load although the control plane is reachable.
  cfg_.MeshSyntheticConfigPath = (dir_ / "absent.json").string();
  auto missing = load();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + cfg_.MeshSyntheticConfigPath + ": no such file or directory");
  // Placed after both loads, so it covers the successful one and the failed one: neither sent a
  // request for the mesh configuration.
  EXPECT_TRUE(dev_.cp().calls(devcp::MeshConfigRoute).empty());
  EXPECT_TRUE(lines().empty());
}

// A refresh of a node running on the control plane's configuration keeps
// it: a failed fetch is an error, and only from another source it falls back.
TEST_F(MeshConfigLoadTest, RefreshOfAControlPlaneConfigFailsOnAFailedFetch) {
  // A 503 makes the fetch itself fail, as opposed to an answer that arrives and fails its
  // verification.
  dev_.cp().set_answer(std::string(devcp::MeshConfigRoute), {.status = 503});
  LogFunc log = [this](std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  };
  auto failed = loadRefreshedSyntheticMeshConfig(Context::background(), cfg_, id_, dev_.client(),
                                                 "control_plane", log);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "control-plane synthetic mesh config unavailable: backend returned status 503");
  // The failure is in the returned error, and the fallback line is not written because no fallback
  // takes place.
  EXPECT_TRUE(lines().empty());

  // Same answer and same settings as above; the current source is the one difference and turns the
  // error into a fallback.
  auto fallback = loadRefreshedSyntheticMeshConfig(Context::background(), cfg_, id_,
                                                   dev_.client(), "debug_json", log);
  ASSERT_TRUE(fallback.has_value()) << fallback.error().message();
  expectDebug(*fallback);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(MeshConfigLoadTest, FailedFetchFallsBackToTheDebugSettingsWithOneLine) {
  dev_.cp().set_answer(std::string(devcp::MeshConfigRoute), {.status = 503});
  auto got = load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  expectDebug(*got);
  // Compares the whole list, so a second line or a changed wording fails the test.
  EXPECT_EQ(lines(), std::vector<std::string>{"control-plane synthetic mesh config unavailable, "
                                              "falling back to debug JSON: backend returned "
                                              "status 503"});
  // The load asks once and does not retry. This has to stand before the second load below, which
  // sends a request of its own.
  EXPECT_EQ(dev_.cp().calls(devcp::MeshConfigRoute).size(), 1u);

  // Without debug settings the fallback holds no peers and no routes.
  cfg_.MeshPeerEndpointsJSON.clear();
  cfg_.MeshSyntheticRoutesJSON.clear();
  // Empty settings are not an error, so a node can start with no peers when the control plane is
  // out of reach.
  auto empty = load();
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->Source, "debug_json");
  EXPECT_TRUE(empty->PeerEndpoints.empty());
  EXPECT_TRUE(empty->Routes.empty());
}

TEST_F(MeshConfigLoadTest, FailedVerificationIsReturnedWithoutFallback) {
  serve(legacyConfig());
  // Changes the version after signing, so the configuration says "cfg-4" while the signed payload
  // still says "cfg-3".
  dev_.service().set_after_sign([](devcp::MeshConfigDraft& d) {
    // The member holds raw JSON text, hence the quotes inside the string.
    devcp::MeshConfigDraft::member(d.config, "config_version") = "\"cfg-4\"";
  });
  auto got = load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "control-plane synthetic mesh config authority payload version mismatch");
  // The debug settings of the fixture are valid and would have loaded, so the error together with
  // no line shows that they were not tried.
  EXPECT_TRUE(lines().empty());
}

TEST_F(MeshConfigLoadTest, DisabledConfigurationGivesTheDebugSettingsWithoutALine) {
  client::SyntheticMeshConfig off = legacyConfig();
  // Everything else stays as in legacyConfig(), so the fallback is due to this field alone.
  off.Enabled = false;
  serve(off);
  auto signed_off = load();
  ASSERT_TRUE(signed_off.has_value()) << signed_off.error().message();
  expectDebug(*signed_off);

  // The second half repeats the case without a signature, for an answer that states no authority
  // is required. Its peer "unused:1" must not appear in the result.
  dev_.service().set_signing(false);
  ASSERT_TRUE(dev_.service().set_config("c1", "n1", R"({"enabled": false, "authority_required": false,
      "peer_endpoints": {"n2": "quic://unused:1"}})")
                  .has_value());
  auto unsigned_off = load();
  ASSERT_TRUE(unsigned_off.has_value()) << unsigned_off.error().message();
  expectDebug(*unsigned_off);
  // Covers both loads: a disabled answer is a successful fetch, so there is nothing to log.
  EXPECT_TRUE(lines().empty());
}

TEST_F(MeshConfigLoadTest, WithoutClientTheDebugSettingsAreLoaded) {
  auto got = load(nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  expectDebug(*got);
  // Looks at the requests of all routes, not just that of the mesh configuration.
  EXPECT_TRUE(dev_.cp().calls().empty());
}

// Loads without a client, which leads straight to the debug settings. In the cases about routes
// the peers are empty, because the peers are parsed first and their error would hide that of the
// routes. The last case parses well and fails in the validation, which shows that debug settings
// are validated too.
TEST_F(MeshConfigLoadTest, DebugSettingsThatDoNotParseFailTheLoad) {
  struct Case {
    std::string peers, routes, error;
  };
  const Case cases[] = {
      {"{", "", "parse synthetic mesh peer endpoints: unexpected end of JSON input"},
      {R"({"n2": 7})", "",
       "parse synthetic mesh peer endpoints: json: cannot unmarshal number into Go value of type "
       "string"},
      {"[]", "",
       "parse synthetic mesh peer endpoints: json: cannot unmarshal array into Go value of type "
       "map[string]string"},
      {"", "{}",
       "parse synthetic mesh routes: json: cannot unmarshal object into Go value of type "
       "[]mesh.SyntheticRoute"},
      {"", "[] x", "parse synthetic mesh routes: invalid character 'x' after top-level value"},
      {"", R"([{"max_ttl": 1.5}])",
       "parse synthetic mesh routes: json: cannot unmarshal number 1.5 into Go struct field "
       "SyntheticRoute.max_ttl of type int64"},
      {R"({"n2": "quic://h"})", "",
       "synthetic mesh peer endpoint \"n2\" must include an explicit host:port"},
  };
  for (const Case& c : cases) {
    // Both settings are overwritten in each round, so no case sees the text of the one before.
    cfg_.MeshPeerEndpointsJSON = c.peers;
    cfg_.MeshSyntheticRoutesJSON = c.routes;
    auto got = load(nullptr);
    ASSERT_FALSE(got.has_value()) << c.peers << c.routes;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// One row of the validation table: `edit` changes a valid record, and `error` is the exact text
// expected, or empty when the record should still pass.
struct ValidateCase {
  std::string name;
  std::function<void(loadedSyntheticMeshConfig&)> edit;
  std::string error;
};

// The test framework finds this by argument lookup, so it must stay in the namespace of
// ValidateCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class LoadedConfigValidateTest : public ::testing::TestWithParam<ValidateCase> {};

// Valid but deliberately varied: a candidate address without a scheme, an IPv6 seed in brackets,
// and a first decision without a relay. The case "Valid" thereby proves that each of these forms
// passes.
loadedSyntheticMeshConfig validLoaded() {
  loadedSyntheticMeshConfig c;
  c.PeerEndpoints = {{"n2", "quic://10.0.0.2:7443"}};
  c.PeerEndpointCandidates = {
      {"n2",
       {{.EndpointID = "e1", .NodeID = "n2", .Transport = "quic", .Address = "10.0.0.2:7443"}}}};
  c.RecoverySeeds = {{.NodeID = "n2", .Endpoint = "quic://[::1]:7443", .Transport = "ice_quic"}};
  c.RendezvousLeases = {
      {.LeaseID = "l1", .RelayEndpoint = "quic://r1:443", .Transport = "relay_quic"}};
  c.RoutePathDecisions = client::RoutePathDecisionReport{
      .Decisions = {{.DecisionID = "d0"}, {.DecisionID = "d1", .SelectedRelayEndpoint = "r1:443"}}};
  return c;
}

// Calls the validation without normalising first, so a legacy label such as "relay" counts as an
// error here although a load would have mapped it.
TEST_P(LoadedConfigValidateTest, FirstFailedCheckDecides) {
  loadedSyntheticMeshConfig c = validLoaded();
  GetParam().edit(c);
  Status st = validateLoadedSyntheticMeshConfigQUICOnly(c);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().message();
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), GetParam().error);
  }
}

// Where a case breaks one field, the entry's earlier checks still pass, so the expected text
// belongs to that field. The decision case edits index 1 because the decision at index 0 has no
// relay endpoint.
const ValidateCase kLoadedCases[] = {
    {"Valid", [](auto&) {}, ""},
    {"PeerEndpointBlank", [](auto& c) { c.PeerEndpoints["n3"] = " "; },
     "synthetic mesh peer endpoint must include node_id and endpoint"},
    {"PeerEndpointWithoutPort", [](auto& c) { c.PeerEndpoints["n\"3"] = "quic://h"; },
     R"(synthetic mesh peer endpoint "n\"3" must include an explicit host:port)"},
    {"CandidateTransportNotQUIC",
     [](auto& c) { c.PeerEndpointCandidates["n2"][0].Transport = "tcp"; },
     R"(peer endpoint candidate "e1" for node "n2" must use a QUIC transport label)"},
    {"CandidateWithoutSchemeNorTransport",
     [](auto& c) { c.PeerEndpointCandidates["n2"][0].Transport = ""; },
     R"(peer endpoint candidate "e1" for node "n2" must use a QUIC transport label)"},
    {"CandidateAddressBlank", [](auto& c) { c.PeerEndpointCandidates["n2"][0].Address = "\t"; },
     R"(peer endpoint candidate "e1" for node "n2" must use a QUIC endpoint)"},
    {"CandidateAddressWithoutPort",
     [](auto& c) { c.PeerEndpointCandidates["n2"][0].Address = "quic://h:abc"; },
     R"(peer endpoint candidate "e1" for node "n2" must include an explicit host:port)"},
    {"SeedTransportNotQUIC", [](auto& c) { c.RecoverySeeds[0].Transport = "relay"; },
     R"(recovery seed for node "n2" must use a QUIC transport label)"},
    {"SeedEndpointBlank", [](auto& c) { c.RecoverySeeds[0].Endpoint = ""; },
     R"(recovery seed for node "n2" must use a QUIC endpoint)"},
    {"SeedEndpointWithoutPort", [](auto& c) { c.RecoverySeeds[0].Endpoint = "h:1:2"; },
     R"(recovery seed for node "n2" must include an explicit host:port)"},
    {"LeaseTransportBlank", [](auto& c) { c.RendezvousLeases[0].Transport = ""; },
     R"(rendezvous lease "l1" must use a QUIC transport label)"},
    {"LeaseRelayEndpointBlank", [](auto& c) { c.RendezvousLeases[0].RelayEndpoint = " "; },
     R"(rendezvous lease "l1" must use a QUIC relay endpoint)"},
    {"LeaseRelayEndpointWithoutPort",
     [](auto& c) { c.RendezvousLeases[0].RelayEndpoint = "quic://r1"; },
     R"(rendezvous lease "l1" must include an explicit relay host:port)"},
    {"DecisionRelayWithoutPort",
     [](auto& c) { c.RoutePathDecisions->Decisions[1].SelectedRelayEndpoint = "quic://r1:"; },
     R"(route path decision "d1" must include an explicit selected relay host:port)"},
    {"EarlierListEntryDecides",
     [](auto& c) {
       // Two seeds are broken: n3, later in the list, at its label, the first check, and n2,
       // earlier, at its port, the last one. The expected n2 message shows that an entry is
       // checked completely before the next one is looked at.
       c.RecoverySeeds.push_back({.NodeID = "n3", .Transport = "x"});
       c.RecoverySeeds[0].Endpoint = "h";
     },
     R"(recovery seed for node "n2" must include an explicit host:port)"},
};

// The case names become part of the test names, so they have to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Checks, LoadedConfigValidateTest, ::testing::ValuesIn(kLoadedCases),
                         [](const auto& info) { return info.param.name; });

TEST(FabricEndpointTest, ExplicitPortSplitsAsAURLParserAndHostPortSplitDo) {
  struct Case {
    std::string_view endpoint;
    bool port;
  };
  const Case cases[] = {
      {"quic://h:443", true},
      {"quic://[::1]:443", true},
      {"quic://h", false},
      {"h:1:2", false},
      {"quic://h:abc", false},
      {"10.0.0.5:7443", true},
      {" 10.0.0.5:7443\n", true},
      {"", false},
      {"  ", false},
      {"quic://h:", false},
      {"quic://u:p@h:1/path", true},
      {"quic://[::1]", false},
      {"[::1]:1", true},
      {"::1:1", false},
      {"quic://h:1?x=y#f", true},
      {"quic://h%20x:1", false},
      {"quic://h x:1", false},
      {"1quic://h:1", false},
      {"://h:1", false},
      {"quic://[::1:1", false},
      {"quic://h:1%zz", false},
      {"h:", false},
      {"quic:///h:1", false},
  };
  for (const Case& c : cases) {
    // Prints the endpoint in quotes on failure, so blank and padded cases can be told apart.
    EXPECT_EQ(fabricEndpointHasExplicitPort(c.endpoint), c.port) << '"' << c.endpoint << '"';
  }
}

TEST(FabricEndpointTest, LabelsAndSchemes) {
  EXPECT_TRUE(fabricTransportLabelIsQUIC(" Relay_QUIC "));
  EXPECT_FALSE(fabricTransportLabelIsQUIC("relay"));
  EXPECT_FALSE(fabricTransportLabelIsQUIC(""));
  EXPECT_EQ(normalizeFabricTransportLabelToQUIC(" WSS "), "direct_quic");
  EXPECT_EQ(normalizeFabricTransportLabelToQUIC("relay_control"), "relay_quic");
  EXPECT_EQ(normalizeFabricTransportLabelToQUIC("outbound_reverse"), "reverse_quic");
  // An unknown label is trimmed but keeps its capitals, unlike " WSS " above, which is replaced as
  // a whole.
  EXPECT_EQ(normalizeFabricTransportLabelToQUIC(" Custom "), "Custom");
  EXPECT_TRUE(hasLegacyFabricEndpointScheme(" HTTPS://h"));
  EXPECT_FALSE(hasLegacyFabricEndpointScheme("quic://h"));
  EXPECT_EQ(normalizeFabricEndpointSchemeToQUIC(" Ws://H:80/ "), "quic://H:80/");
  EXPECT_EQ(normalizeFabricEndpointSchemeToQUIC("h:1"), "h:1");
  // Passes if the call returns; there is no record to examine.
  normalizeLoadedSyntheticMeshConfigQUICOnly(nullptr);
}

TEST(ControlPlaneConversionTest, ObservationKeysAreTrimmedAndEndpointIDsDefaultToThem) {
  // Covers the three outcomes: a blank id replaced by the trimmed key "e1", an id of its own that
  // is trimmed and wins over the key "e2", and blank keys dropped along with their ids.
  auto got = endpointCandidateObservationsFromControlPlane(
      {{" e1 ", {.EndpointID = " ", .SuccessCount = 3}},
       {"e2", {.EndpointID = " other "}},
       {"", {.EndpointID = "lost"}},
       {" \t", {.EndpointID = "lost"}}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("e1").EndpointID, "e1");
  EXPECT_EQ(got.at("e1").SuccessCount, 3u);
  EXPECT_EQ(got.at("e2").EndpointID, "other");
}

}  // namespace
}  // namespace qim::node_agent

/*
 * Pins down, with GoogleTest, which node configurations are accepted and the exact error text of
 * the refused ones. The validation half takes one valid configuration, applies a single small edit
 * per table row and runs Validate on the result, so the error seen can be traced to that edit. The
 * loading half writes JSON text into a temporary directory and goes through
 * LoadScopedSyntheticConfig, covering file reading, decoding and validation in sequence. Checks
 * run in a fixed order and the first failure is returned, so an edit that would also upset an
 * earlier check has to neutralise that one first. Expiries are computed from the clock at run time
 * because validation compares them with the present.
 */
#include "internal/peers/scoped_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "internal/meshproto/errors.h"
#include "internal/platform/file.h"
#include "tests/support/process.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

// The node that the tests validate for. Its ids must agree with ClusterID and LocalNodeID in
// validConfig and in the JSON texts below, or the cluster and node checks would fail before the
// check under test is reached.
const PeerIdentity kLocal{.ClusterID = "c1", .NodeID = "n0"};

// A valid file for n0 of c1: one peer n1 reached directly and through the
// relay r1 on route-1 (n0 -> r1 -> n1).
ScopedSyntheticConfig validConfig() {
  // Computed at each call and not kept as a constant, since leases and routes must expire in the
  // future; an hour leaves ample room for a slow test run.
  const Time later = Time::now() + 1h;
  ScopedSyntheticConfig c;
  c.SchemaVersion = "qim.scoped_synthetic_mesh_config.v1";
  c.ClusterID = "c1";
  c.LocalNodeID = "n0";
  c.PeerEndpoints = {{"n1", "quic://10.0.0.1:7443"}};
  // The map key and the candidate's NodeID must be the same text: the row that changes only NodeID
  // to "n1 " is refused, so no trimming happens in that comparison.
  c.PeerEndpointCandidates = {{"n1",
                               {{.EndpointID = "e1",
                                 .NodeID = "n1",
                                 .Transport = "quic",
                                 .Address = "quic://10.0.0.1:7443",
                                 .Reachability = "public",
                                 .ConnectivityMode = "direct"}}}};
  // Here too the key and EndpointID must agree. The score of 100 is the top of the accepted range:
  // rows below show 101 and -1 being refused.
  c.PeerEndpointObservations = {{"e1", {.EndpointID = "e1", .ReliabilityScore = 100}}};
  c.PeerDirectory = {{.NodeID = "n1", .EndpointCount = 1, .CandidateCount = 1}};
  c.RecoverySeeds = {
      {.NodeID = "n1", .Endpoint = "quic://10.0.0.1:7443", .Transport = "direct_quic"}};
  // The lease depends on the route further down: it names route-1, whose hops must include the
  // local node n0, the peer n1 and the relay r1. Changing those hops therefore breaks the lease
  // first, because leases are checked before routes.
  c.RendezvousLeases = {{.LeaseID = "l1",
                         .PeerNodeID = "n1",
                         .RelayNodeID = "r1",
                         .RelayEndpoint = "quic://10.0.0.9:7443",
                         .Transport = "relay_quic",
                         .RouteIDs = {"route-1"},
                         .ControlPlaneOnly = true,
                         .ExpiresAt = later}};
  c.Routes = {{.RouteID = "route-1",
               .ClusterID = "c1",
               .SourceNodeID = "n0",
               .DestinationNodeID = "n1",
               .Hops = {"n0", "r1", "n1"},
               .ExpiresAt = later}};
  return c;
}

// One table row: an edit applied to a fresh valid configuration and the outcome expected from it.
// The edit takes the configuration by reference and changes it in place.
struct ValidateCase {
  std::string name;
  std::function<void(ScopedSyntheticConfig&)> edit;
  std::string error;  // empty: valid
  // Set only for rows whose failure is one of the mesh error values; the test then checks the
  // error's identity as well as its text. Null skips that extra check.
  const Error* sentinel = nullptr;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of ValidateCase. Without it, a failing row would be shown as a raw byte dump.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

// Builds the full message for the checks that share this prefix. Rows whose message has another
// form, such as the missing schema version or the mesh error values, spell it out instead.
std::string contains(std::string_view what) {
  return "scoped synthetic mesh config contains " + std::string(what);
}

class ScopedConfigValidateTest : public ::testing::TestWithParam<ValidateCase> {};

// The configuration is rebuilt for each row, so no edit can leak into another row and the expiries
// are fresh.
TEST_P(ScopedConfigValidateTest, FirstFailedCheckDecides) {
  ScopedSyntheticConfig c = validConfig();
  GetParam().edit(c);
  Status st = c.Validate(kLocal);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().message();
    // Leaves before the failure checks below, which read an error that a successful status doesn't
    // hold.
    return;
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), GetParam().error);
  if (GetParam().sentinel) {
    EXPECT_TRUE(is(st.error(), *GetParam().sentinel));
  }
}

std::vector<PeerRecoverySeed> seeds(int n) {
  std::vector<PeerRecoverySeed> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({.NodeID = "n" + std::to_string(i + 1),
                   .Endpoint = "quic://10.0.1." + std::to_string(i) + ":7443",
                   .Transport = "quic"});
  }
  return out;
}

// One row per check, in the order the checks run, then the edge cases.
const ValidateCase kValidateCases[] = {
    {"Valid", [](auto&) {}, ""},
    {"SchemaVersionEmpty", [](auto& c) { c.SchemaVersion = ""; },
     "scoped synthetic mesh config schema_version is required"},
    {"SchemaVersionSingleBlankPasses", [](auto& c) { c.SchemaVersion = " "; }, ""},
    {"ClusterEmpty", [](auto& c) { c.ClusterID = ""; }, "mesh peer cluster mismatch",
     &ErrClusterMismatch},
    {"ClusterOther", [](auto& c) { c.ClusterID = "c2"; }, "mesh peer cluster mismatch",
     &ErrClusterMismatch},
    {"NodeOther", [](auto& c) { c.LocalNodeID = "n0 "; }, "mesh peer node mismatch",
     &ErrNodeMismatch},
    {"PeerEndpointBlankNode", [](auto& c) { c.PeerEndpoints[" "] = "quic://h:1"; },
     contains("empty peer endpoint")},
    {"PeerEndpointBlank", [](auto& c) { c.PeerEndpoints["n1"] = "  "; },
     contains("empty peer endpoint")},
    {"PeerEndpointLegacyScheme", [](auto& c) { c.PeerEndpoints["n1"] = " WSS://h:443"; },
     contains("non-QUIC peer endpoint")},
    {"CandidateNodeBlank", [](auto& c) { c.PeerEndpointCandidates[" "] = {}; },
     contains("empty peer endpoint candidate node")},
    {"CandidateReachabilityBlank",
     [](auto& c) { c.PeerEndpointCandidates["n1"][0].Reachability = " "; },
     contains("invalid peer endpoint candidate")},
    {"CandidateNodeTrailingBlank",
     [](auto& c) { c.PeerEndpointCandidates["n1"][0].NodeID = "n1 "; },
     contains("invalid peer endpoint candidate")},
    {"CandidateTransportNotQUIC",
     [](auto& c) { c.PeerEndpointCandidates["n1"][0].Transport = "tcp"; },
     contains("non-QUIC peer endpoint candidate")},
    {"CandidateAddressLegacyScheme",
     [](auto& c) { c.PeerEndpointCandidates["n1"][0].Address = "https://h:443"; },
     contains("non-QUIC peer endpoint candidate")},
    {"ObservationOtherEndpoint",
     [](auto& c) { c.PeerEndpointObservations["e1"].EndpointID = "e2"; },
     contains("invalid peer endpoint observation")},
    {"ObservationBlankKey", [](auto& c) { c.PeerEndpointObservations[" "] = {.EndpointID = " "}; },
     contains("invalid peer endpoint observation")},
    {"ObservationReliabilityAbove100",
     [](auto& c) { c.PeerEndpointObservations["e1"].ReliabilityScore = 101; },
     contains("invalid peer endpoint observation reliability")},
    {"ObservationReliabilityNegative",
     [](auto& c) { c.PeerEndpointObservations["e1"].ReliabilityScore = -1; },
     contains("invalid peer endpoint observation reliability")},
    {"DirectoryEntryBlank", [](auto& c) { c.PeerDirectory.push_back({.NodeID = " "}); },
     contains("invalid peer directory entry")},
    {"DirectoryEntryForTheNodeItself",
     [](auto& c) { c.PeerDirectory.push_back({.NodeID = " n0 "}); },
     contains("invalid peer directory entry")},
    {"DirectoryEntryDuplicate", [](auto& c) { c.PeerDirectory.push_back({.NodeID = "n1\t"}); },
     contains("duplicate peer directory entry")},
    {"DirectoryCountNegative", [](auto& c) { c.PeerDirectory[0].CandidateCount = -1; },
     contains("invalid peer directory count")},
    {"TwentySeedsPass", [](auto& c) { c.RecoverySeeds = seeds(20); }, ""},
    {"TwentyOneValidSeeds", [](auto& c) { c.RecoverySeeds = seeds(21); },
     contains("too many recovery seeds")},
    {"SeedTransportBlank", [](auto& c) { c.RecoverySeeds[0].Transport = ""; },
     contains("invalid recovery seed")},
    {"SeedTransportNotQUIC", [](auto& c) { c.RecoverySeeds[0].Transport = "relay"; },
     contains("non-QUIC recovery seed")},
    {"SeedLegacyEndpoint", [](auto& c) { c.RecoverySeeds[0].Endpoint = "http://h:80"; },
     contains("non-QUIC recovery seed")},
    {"SeedDuplicateAfterTrimming",
     [](auto& c) {
       // Once trimmed, this has the node and endpoint of the seed already in validConfig. The
       // transports differ ("quic" against "direct_quic"), which shows that transport isn't part
       // of what makes a seed unique.
       c.RecoverySeeds.push_back(
           {.NodeID = " n1", .Endpoint = "quic://10.0.0.1:7443 ", .Transport = "quic"});
     },
     contains("duplicate recovery seed")},
    {"TwentyOneLeases", [](auto& c) { c.RendezvousLeases.resize(21, c.RendezvousLeases[0]); },
     contains("too many rendezvous leases")},
    {"LeaseRelayEndpointBlank", [](auto& c) { c.RendezvousLeases[0].RelayEndpoint = " "; },
     contains("invalid rendezvous lease")},
    {"LeasePeerIsRelay", [](auto& c) { c.RendezvousLeases[0].RelayNodeID = "n1"; },
     contains("invalid rendezvous lease")},
    {"LeaseNotControlPlaneOnly", [](auto& c) { c.RendezvousLeases[0].ControlPlaneOnly = false; },
     contains("invalid rendezvous lease")},
    {"LeaseWithoutExpiry", [](auto& c) { c.RendezvousLeases[0].ExpiresAt = Time(); },
     contains("invalid rendezvous lease")},
    {"LeaseExpired", [](auto& c) { c.RendezvousLeases[0].ExpiresAt = Time::now() - 1s; },
     contains("invalid rendezvous lease")},
    {"LeaseMetadataNotJSON",
     [](auto& c) { c.RendezvousLeases[0].Metadata = json::Raw("not json"); },
     contains("invalid rendezvous lease")},
    {"LeaseMetadataJSONPasses",
     [](auto& c) { c.RendezvousLeases[0].Metadata = json::Raw(R"({"a": [1]})"); }, ""},
    {"LeaseTransportLegacy", [](auto& c) { c.RendezvousLeases[0].Transport = "relay"; },
     contains("non-QUIC rendezvous lease")},
    {"LeaseRelayEndpointLegacy",
     [](auto& c) { c.RendezvousLeases[0].RelayEndpoint = "ws://10.0.0.9:80"; },
     contains("non-QUIC rendezvous lease")},
    {"LeaseDuplicateID", [](auto& c) { c.RendezvousLeases.push_back(c.RendezvousLeases[0]); },
     contains("duplicate rendezvous lease")},
    {"LeaseRouteIDLeadingBlank", [](auto& c) { c.RendezvousLeases[0].RouteIDs = {" route-1"}; },
     contains("rendezvous lease for unknown route")},
    {"LeaseUnknownRouteAfterInScopeOne",
     [](auto& c) {
       // route-1 alone would satisfy the scope rule, yet the lease is still refused: finding one
       // route in scope doesn't end the lookup of the remaining ids.
       c.RendezvousLeases[0].RouteIDs = {"route-1", "route-9"};
     },
     contains("rendezvous lease for unknown route")},
    {"RouteIDTrailingBlankIsFound", [](auto& c) { c.Routes[0].RouteID = "route-1 "; }, ""},
    {"LeaseWithoutRoutesNotScopeChecked",
     [](auto& c) {
       // With no route ids there is nothing to test for scope, so a route that bypasses r1 no
       // longer matters to the lease. The route itself stays valid, as n0 -> n1 has two nodes and
       // includes the local one.
       c.RendezvousLeases[0].RouteIDs.clear();
       c.Routes[0].Hops = {"n0", "n1"};
     },
     ""},
    {"LeaseRouteNotThroughRelay",
     [](auto& c) {
       // The path still holds the local node and the peer but has lost the relay r1, and the lease
       // still names route-1. The route would pass its own check, so the failure comes from the
       // lease.
       c.Routes[0].Hops = {"n0", "n1"};
     },
     contains("out-of-scope rendezvous lease")},
    {"RouteOtherCluster", [](auto& c) { c.Routes[0].ClusterID = "c2"; },
     "mesh peer cluster mismatch", &ErrClusterMismatch},
    {"RouteOneHop",
     [](auto& c) {
       // The lease has to go first: a path of just n0 lacks r1 and n1, so the lease would be
       // reported as out of scope before the route check ran.
       c.RendezvousLeases.clear();
       c.Routes[0].Hops = {"n0"};
     },
     "mesh synthetic route path is invalid", &ErrInvalidRoutePath},
    {"RouteNoHopsFromLocalNodePasses",
     [](auto& c) {
       // An empty hop list is accepted where a list of one node is refused, so "no hops given" is
       // not treated as a path that is too short. SourceNodeID is still the local node n0 here.
       c.RendezvousLeases.clear();
       c.Routes[0].Hops.clear();
     },
     ""},
    {"RouteNotThroughLocalNode",
     [](auto& c) {
       // Removes the lease for the same reason as above: without n0 in the hops it would fail
       // first. SourceNodeID still says n0, so the row also shows that a non-empty hop list
       // decides whether the route runs through the local node.
       c.RendezvousLeases.clear();
       c.Routes[0].Hops = {"n5", "r1", "n1"};
     },
     "mesh peer node mismatch", &ErrNodeMismatch},
    {"RouteWithoutExpiry", [](auto& c) { c.Routes[0].ExpiresAt = Time(); },
     R"(scoped synthetic route "route-1" expires_at is required)"},
    {"RouteExpiredASecondAgo", [](auto& c) { c.Routes[0].ExpiresAt = Time::now() - 1s; },
     "mesh synthetic route is expired", &ErrRouteExpired},
};

// Row names become part of the test names, so GoogleTest requires them to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Checks, ScopedConfigValidateTest, ::testing::ValuesIn(kValidateCases),
                         [](const auto& info) { return info.param.name; });

class ScopedConfigLoadTest : public ::testing::Test {
 protected:
  // Uses one fixed file name, so a second call within a test replaces the earlier text and returns
  // the same path. Opening an ofstream this way truncates the file, so a short text leaves no tail
  // of a longer one behind.
  std::string write(std::string_view text) {
    std::string path = (dir_ / "scoped.json").string();
    // The stream is a temporary that is flushed and closed at the end of this statement, before
    // the caller can load the file. Binary mode keeps the bytes exactly as given, which matters
    // for the row with a 0xff byte.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  test_support::TempDir dir_;
};

TEST_F(ScopedConfigLoadTest, DecodesKeysWithoutRegardToCaseAndSkipsUnknownOnes) {
  // Spliced into the JSON twice, for the lease and for the route, because a date written into the
  // text would one day lie in the past and fail validation.
  const std::string expires = (Time::now() + 1h).utc().format_rfc3339();
  // Loading also validates, so this text must satisfy the cross-references between sections as
  // well as decode. The candidate's address has no scheme at all and still passes, since only the
  // legacy schemes are refused.
  auto cfg = LoadScopedSyntheticConfig(write(R"({
    "Schema_Version": "v1", "CLUSTER_ID": "c1", "local_node_id": "n0", "unknown": [1, {"x": 2}],
    "config_version": "cfg-7", "peer_directory_version": "pd-2", "policy_version": "pol-3",
    "peer_endpoints": {"n1": "quic://10.0.0.1:7443"},
    "peer_endpoint_candidates": {"n1": [{"endpoint_id": "e1", "node_id": "n1", "transport": "quic",
      "address": "10.0.0.1:7443", "reachability": "public", "connectivity_mode": "direct",
      "priority": 3, "policy_tags": ["a"], "metadata": {"k": 1}, "extra": true}]},
    "peer_endpoint_observations": {"e1": {"endpoint_id": "e1", "reliability_score": 90,
      "success_count": 4}},
    "peer_directory": [{"node_id": "n1", "route_ids": ["route-1"], "endpoint_count": 1,
      "candidate_count": 1, "recovery_seed": true}],
    "recovery_seeds": [{"node_id": "n1", "endpoint": "quic://10.0.0.1:7443", "transport": "quic"}],
    "rendezvous_leases": [{"lease_id": "l1", "peer_node_id": "n1", "relay_node_id": "r1",
      "relay_endpoint": "quic://10.0.0.9:7443", "transport": "relay_quic", "route_ids": ["route-1"],
      "control_plane_only": true, "expires_at": ")" +
                                             expires + R"(", "metadata": null}],
    "routes": [{"route_id": "route-1", "cluster_id": "c1", "source_node_id": "n0",
      "destination_node_id": "n1", "hops": ["n0", "r1", "n1"], "expires_at": ")" +
                                             expires + R"("}]
  })"),
                                       kLocal);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->ConfigVersion, "cfg-7");
  EXPECT_EQ(cfg->PeerDirectoryVersion, "pd-2");
  EXPECT_EQ(cfg->PolicyVersion, "pol-3");
  // Asserted, not merely expected, because the next line indexes the vector and would read out of
  // bounds if it were empty.
  ASSERT_EQ(cfg->PeerEndpointCandidates.at("n1").size(), 1u);
  const PeerEndpointCandidate& cand = cfg->PeerEndpointCandidates.at("n1")[0];
  EXPECT_EQ(cand.Priority, 3);
  EXPECT_EQ(cand.PolicyTags, std::vector<std::string>{"a"});
  // The space after the colon survives: metadata is kept as the source bytes and not parsed and
  // written out again.
  EXPECT_EQ(cand.Metadata.bytes, R"({"k": 1})");
  EXPECT_EQ(cfg->PeerEndpointObservations.at("e1").SuccessCount, 4u);
  EXPECT_TRUE(cfg->PeerDirectory.at(0).RecoverySeed);
  // An explicit null is kept as the four bytes "null" rather than becoming empty, and the lease
  // passes validation with it.
  EXPECT_EQ(cfg->RendezvousLeases.at(0).Metadata.bytes, "null");
  EXPECT_EQ(cfg->Routes.at(0).Hops.size(), 3u);
}

TEST_F(ScopedConfigLoadTest, FailuresAreTheFileSystemsTheDecodersAndTheChecks) {
  const std::string missing = (dir_ / "absent.json").string();
  auto absent = LoadScopedSyntheticConfig(missing, kLocal);
  ASSERT_FALSE(absent.has_value());
  // The file system's message arrives without the "parse scoped synthetic mesh config" prefix, and
  // the next check shows that its identity as file::ErrNotExist is kept too.
  EXPECT_EQ(absent.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(is(absent.error(), file::ErrNotExist));

  struct Case {
    std::string text, error;
  };
  // The error texts leave out the file's path, which the loop adds. The 0xff row gets past the
  // decoder despite the invalid UTF-8 and fails only in Validate, because it has no local_node_id.
  // The bracket row is balanced, 20000 opening and 20000 closing, so nesting depth is its only
  // fault. The last row decodes cleanly and is stopped by the first validation check.
  const Case cases[] = {
      {"", "parse scoped synthetic mesh config: unexpected end of JSON input"},
      {"{} {}", "parse scoped synthetic mesh config: invalid character '{' after top-level value"},
      {"[1]",
       "parse scoped synthetic mesh config: json: cannot unmarshal array into Go value of type "
       "mesh.ScopedSyntheticConfig"},
      {R"({"peer_endpoints": {"n1": 7}})",
       "parse scoped synthetic mesh config: json: cannot unmarshal number into Go struct field "
       "ScopedSyntheticConfig.peer_endpoints of type string"},
      {R"({"peer_endpoint_candidates": {"n1": {"endpoint_id": "e"}}})",
       "parse scoped synthetic mesh config: json: cannot unmarshal object into Go struct field "
       "ScopedSyntheticConfig.peer_endpoint_candidates of type []mesh.PeerEndpointCandidate"},
      {R"({"peer_endpoint_observations": {"e1": {"reliability_score": 1e400}}})",
       "parse scoped synthetic mesh config: json: cannot unmarshal number 1e400 into Go struct "
       "field EndpointCandidateHealthObservation.peer_endpoint_observations.reliability_score of "
       "type int64"},
      {R"({"recovery_seeds": [{"priority": "1"}]})",
       "parse scoped synthetic mesh config: json: cannot unmarshal string into Go struct field "
       "PeerRecoverySeed.recovery_seeds.priority of type int64"},
      {std::string(R"({"schema_version": "v)") + "\xff" + R"(", "cluster_id": "c1"})",
       "mesh peer node mismatch"},
      {std::string(20000, '[') + std::string(20000, ']'),
       "parse scoped synthetic mesh config: invalid character '[' exceeded max depth"},
      {R"({"cluster_id": "c1", "local_node_id": "n0"})",
       "scoped synthetic mesh config schema_version is required"},
  };
  // A decoding error names the file after its prefix, as the read error does.
  const std::string parse = "parse scoped synthetic mesh config: ";
  for (const Case& c : cases) {
    const std::string path = write(c.text);
    auto cfg = LoadScopedSyntheticConfig(path, kLocal);
    // The text is cut to 80 characters so that a failure in the 40000-byte bracket row doesn't
    // flood the output.
    ASSERT_FALSE(cfg.has_value()) << c.text.substr(0, 80);
    std::string want = c.error;
    // Puts the path between the prefix and the decoder's message: for the empty file, "parse
    // scoped synthetic mesh config: <path>: unexpected end of JSON input". Validation errors lack
    // the prefix and are compared as they stand.
    if (want.starts_with(parse)) want.insert(parse.size(), path + ": ");
    EXPECT_EQ(cfg.error().message(), want) << c.text.substr(0, 80);
  }
}

TEST_F(ScopedConfigLoadTest, ReadsTheFileAgainAtEveryLoad) {
  // Also the smallest kind of file that loads: with the schema version and the two matching ids
  // present, the maps and lists may all be absent.
  const std::string path = write(R"({"schema_version": "v1", "cluster_id": "c1",
                                    "local_node_id": "n0", "config_version": "one"})");
  ASSERT_EQ(LoadScopedSyntheticConfig(path, kLocal)->ConfigVersion, "one");
  // The returned path is ignored because it equals the one already held. A loader that remembered
  // results by path would still answer "one" below.
  write(R"({"schema_version": "v1", "cluster_id": "c1", "local_node_id": "n0",
            "config_version": "two"})");
  EXPECT_EQ(LoadScopedSyntheticConfig(path, kLocal)->ConfigVersion, "two");
}

}  // namespace
}  // namespace qim::mesh

/*
 * Pins the JSON text of the peer records by comparing whole strings, so a changed key name, key
 * order or omission rule fails a test. Records go through encode and faulty bodies through
 * decode_error, and both helpers fold the outcome into a string so that one equality check covers
 * success and failure. The tests cover writing, agreement with the client package's records,
 * lenient reading and the wording of errors.
 */
#include "internal/meshproto/peer_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "internal/client/mesh_config_records.h"
#include "internal/platform/json.h"

namespace qim::mesh {
namespace {

// A failed marshal comes back as text starting with "error: ", which can't equal an expected JSON
// object, so the mismatch prints the reason.
template <class T>
std::string encode(const T& v) {
  auto r = json::marshal(v);
  return r ? *r : "error: " + r.error().message();
}

// Decodes into a fresh record and keeps only the message; a body that is accepted by mistake shows
// up as "ok" against the wanted error.
template <class T>
std::string decode_error(std::string_view body) {
  T out;
  Status st = json::unmarshal(body, out);
  return st ? "ok" : st.error().message();
}

// Seconds and nanoseconds: 1765783213 is 2025-12-15T07:20:13Z, and the 500000000 ns are written as
// ".5" without trailing zeros.
const Time kVerified = Time::from_unix(1765783213, 500000000);

TEST(PeerRecordsTest, ZeroRecordsWriteOnlyTheirAlwaysWrittenKeys) {
  EXPECT_EQ(encode(PeerEndpointCandidate{}),
            R"({"endpoint_id":"","node_id":"","transport":"","address":"","reachability":"",)"
            R"("connectivity_mode":"","priority":0})");
  // An unset time is written as year 1, not as the Unix epoch and not left out.
  EXPECT_EQ(encode(EndpointCandidateHealthObservation{}),
            R"({"endpoint_id":"","observed_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(encode(EndpointCandidateCapacityPressure{}), R"({"count":0,"last_seen_unix_sec":0})");
  // The empty candidate is still written as a full nested object; only the empty reasons list
  // disappears.
  EXPECT_EQ(encode(ScoredPeerEndpointCandidate{}),
            R"({"candidate":{"endpoint_id":"","node_id":"","transport":"","address":"",)"
            R"("reachability":"","connectivity_mode":"","priority":0},"score":0})");
}

TEST(PeerRecordsTest, FullRecordsWriteEveryKeyInFieldOrder) {
  // Designated initializers must follow declaration order, so reordering the struct's fields stops
  // this from compiling.
  PeerEndpointCandidate c{.EndpointID = "e1",
                          .NodeID = "n1",
                          .Transport = "quic",
                          .Address = "quic://10.0.0.1:7443",
                          .AddressFamily = "ipv4",
                          .Reachability = "public",
                          .NATType = "none",
                          .ConnectivityMode = "direct",
                          .Region = "eu",
                          .Priority = -3,
                          .PolicyTags = {"fast-path"},
                          .LastVerifiedAt = kVerified,
                          .Metadata = json::Raw{R"({"tls_cert_sha256":"ab"})"}};
  const std::string candidate =
      R"({"endpoint_id":"e1","node_id":"n1","transport":"quic","address":"quic://10.0.0.1:7443",)"
      R"("address_family":"ipv4","reachability":"public","nat_type":"none",)"
      R"("connectivity_mode":"direct","region":"eu","priority":-3,"policy_tags":["fast-path"],)"
      R"("last_verified_at":"2025-12-15T07:20:13.5Z","metadata":{"tls_cert_sha256":"ab"}})";
  EXPECT_EQ(encode(c), candidate);

  // The largest uint64 lies beyond int64 and beyond what a double holds exactly, so a counter
  // passed through either type would change the digits.
  EndpointCandidateHealthObservation o{.EndpointID = "e1",
                                       .Source = "local_vpn_fabric_session",
                                       .ReporterNodeID = "n0",
                                       .LastLatencyMs = 12,
                                       .SuccessCount = std::numeric_limits<std::uint64_t>::max(),
                                       .FailureCount = 2,
                                       .LastFailureReason = "capacity_limited",
                                       .ReliabilityScore = 90,
                                       .ObservedAt = kVerified};
  EXPECT_EQ(encode(o),
            R"({"endpoint_id":"e1","source":"local_vpn_fabric_session","reporter_node_id":"n0",)"
            R"("last_latency_ms":12,"success_count":18446744073709551615,"failure_count":2,)"
            R"("last_failure_reason":"capacity_limited","reliability_score":90,)"
            R"("observed_at":"2025-12-15T07:20:13.5Z"})");

  EXPECT_EQ(encode(EndpointCandidateCapacityPressure{
                .EndpointID = "e1", .Count = 4, .LastSeenUnixSec = 1765783213}),
            R"({"endpoint_id":"e1","count":4,"last_seen_unix_sec":1765783213})");
  // Reuses the text checked above, so a nested candidate has to be written exactly like one on its
  // own.
  EXPECT_EQ(
      encode(ScoredPeerEndpointCandidate{
          .Candidate = c, .Score = 220, .Reasons = {"base", "transport:quic"}}),
      R"({"candidate":)" + candidate + R"(,"score":220,"reasons":["base","transport:quic"]})");
}

// The mesh copies and the control plane's records carry the same JSON, so a
// candidate or observation passes between them byte for byte.
TEST(PeerRecordsTest, TwinsOfTheControlPlaneRecordsWriteTheSameBytes) {
  // Written compactly and in field order, because it is compared byte for byte after a round trip.
  // The time carries +02:00 (the same instant as 07:20:13Z), so the offset has to survive and not
  // be turned into UTC.
  const std::string candidate =
      R"({"endpoint_id":"e1","node_id":"n1","transport":"relay_quic","address":"r:1",)"
      R"("reachability":"relay","nat_type":"symmetric","connectivity_mode":"relay_required",)"
      R"("priority":7,"policy_tags":["costly","corp-lan"],)"
      R"("last_verified_at":"2025-12-15T09:20:13+02:00","metadata":{"a":[1,2]}})";
  // All nine fractional digits must come back, which rules out rounding to microseconds.
  const std::string observation =
      R"({"endpoint_id":"e1","failure_count":9,"last_failure_reason":"timeout",)"
      R"("observed_at":"2025-12-15T07:20:13.123456789Z"})";
  PeerEndpointCandidate mc;
  client::PeerEndpointCandidate cc;
  ASSERT_TRUE(json::unmarshal(candidate, mc));
  ASSERT_TRUE(json::unmarshal(candidate, cc));
  EXPECT_EQ(encode(mc), candidate);
  // Comparing the twins alone would pass if both went wrong in the same way; the check against the
  // input before it excludes that.
  EXPECT_EQ(encode(mc), encode(cc));
  EndpointCandidateHealthObservation mo;
  client::EndpointCandidateHealthObservation co;
  ASSERT_TRUE(json::unmarshal(observation, mo));
  ASSERT_TRUE(json::unmarshal(observation, co));
  EXPECT_EQ(encode(mo), observation);
  EXPECT_EQ(encode(mo), encode(co));
}

TEST(PeerRecordsTest, ReadingFollowsTheWireRules) {
  ScoredPeerEndpointCandidate s;
  // A value other than the default, so that null leaving the field alone can be told from null
  // resetting it to 0.
  s.Score = 5;
  // Unknown keys skipped, keys matched without regard to case, null leaves
  // the field alone (a raw value keeps it as "null"), absent optional fields
  // stay empty.
  ASSERT_TRUE(json::unmarshal(
      R"({"Candidate":{"ENDPOINT_ID":"e1","metadata":null,"extra":{"x":1}},"score":null,)"
      R"("reasons":["base"],"zzz":[]})",
      s));
  EXPECT_EQ(s.Candidate.EndpointID, "e1");
  EXPECT_EQ(s.Candidate.Metadata.bytes, "null");
  EXPECT_FALSE(s.Candidate.LastVerifiedAt.has_value());
  EXPECT_EQ(s.Score, 5);
  EXPECT_EQ(s.Reasons, std::vector<std::string>{"base"});

  EndpointCandidateCapacityPressure p;
  ASSERT_TRUE(json::unmarshal(R"({"Count":3,"last_seen_unix_sec":-1})", p));
  // Negative seconds are read as they stand, and the missing endpoint_id stays empty.
  EXPECT_EQ(p, (EndpointCandidateCapacityPressure{.Count = 3, .LastSeenUnixSec = -1}));
}

TEST(PeerRecordsTest, WrongTypesAndNumbersThatDoNotFitAreClearErrors) {
  // Each row decodes its body while the array is built, and the whole message is compared. The
  // "too large" number is 2^63, one above the int64 maximum of 9223372036854775807. In the nested
  // row the message names the inner record but gives the key path from the outer one,
  // candidate.policy_tags.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"text for a number", decode_error<PeerEndpointCandidate>(R"({"priority":"1"})"),
       "json: cannot unmarshal string into Go struct field PeerEndpointCandidate.priority of "
       "type int64"},
      {"negative count",
       decode_error<EndpointCandidateHealthObservation>(R"({"success_count":-1})"),
       "json: cannot unmarshal number -1 into Go struct field "
       "EndpointCandidateHealthObservation.success_count of type uint64"},
      {"too large",
       decode_error<EndpointCandidateCapacityPressure>(R"({"count":9223372036854775808})"),
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "EndpointCandidateCapacityPressure.count of type int64"},
      {"not a time",
       decode_error<EndpointCandidateHealthObservation>(R"({"observed_at":"yesterday"})"),
       "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as "
       "\"2006\""},
      {"nested", decode_error<ScoredPeerEndpointCandidate>(R"({"candidate":{"policy_tags":"x"}})"),
       "json: cannot unmarshal string into Go struct field "
       "PeerEndpointCandidate.candidate.policy_tags of type []string"},
      {"not an object", decode_error<ScoredPeerEndpointCandidate>(R"([1])"),
       "json: cannot unmarshal array into Go value of type mesh.ScoredPeerEndpointCandidate"},
  };
  // The rows share this one assertion, so the name tells which failed; EXPECT lets the remaining
  // rows run.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace qim::mesh

/*
 * Pins the JSON form of the client records, field by field and byte by byte, to the behaviour of
 * Go's encoding/json. Most tests either encode a record built in code and compare the exact text,
 * or decode a body and inspect the fields; some then encode the result again. The recurring theme
 * is the difference between a value that is missing, null, empty or zero, since the records hold
 * these states apart and write them differently. Error texts are compared in full where the Go
 * wording matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/client/enrollment_records.h"
#include "internal/client/heartbeat_records.h"
#include "internal/client/mesh_config_records.h"
#include "internal/client/mesh_policy_records.h"
#include "internal/client/vpn_workload_records.h"
#include "internal/platform/json.h"

namespace qim::client {
namespace {

// A failed marshal is returned as text, so the comparison in the calling test fails and prints the
// reason.
template <class T>
std::string encode(const T& v) {
  auto r = json::marshal(v);
  if (!r) return "error: " + r.error().message();
  return *r;
}

// Gives "ok" on success, so one string comparison covers both outcomes. The decoded value is
// dropped; tests that need it call unmarshal themselves.
template <class T>
std::string decode_error(std::string_view body) {
  T out;
  Status st = json::unmarshal(body, out);
  return st ? "ok" : st.error().message();
}

// Go's zero time, which is how an unset Time is written. The JSON quotes are part of the constant,
// so it can be spliced straight into an expected object.
constexpr const char* kZeroTime = "\"0001-01-01T00:00:00Z\"";

TEST(HeartbeatRecordsTest, RequestsWriteNullsZerosAndSortedMaps) {
  // With only the health status set, the unset version disappears from the output while the three
  // unset maps are written as null.
  HeartbeatRequest hb{.HealthStatus = "healthy"};
  EXPECT_EQ(encode(hb),
            R"({"health_status":"healthy","capabilities":null,"service_states":null,"metadata":null})");
  hb.ReportedVersion = "1.2.3";
  // The keys go in as zeta, alpha and must come out as alpha, zeta, so equal maps give equal text
  // whatever their insertion order.
  hb.Capabilities = json::Object{{"zeta", json::Any::of(true)}, {"alpha", json::Any::of(2)}};
  // A map that is present but empty is written as {}, which a reader can tell from the null of an
  // unset one.
  hb.Metadata = json::Object{};
  EXPECT_EQ(encode(hb),
            R"({"health_status":"healthy","reported_version":"1.2.3",)"
            R"("capabilities":{"alpha":2,"zeta":true},"service_states":null,"metadata":{}})");

  TelemetryRequest t;
  // Half a second is given as 500000000 nanoseconds and printed as ".5": trailing zeros of the
  // fraction are dropped.
  t.ObservedAt = Time::from_unix(1765783213, 500000000);
  EXPECT_EQ(encode(t), R"({"payload":null,"observed_at":"2025-12-15T07:20:13.5Z"})");
  t.CPUPercent = 0;  // present: written even when 0
  t.ProcessCount = 0;
  t.MemoryUsedBytes = 12;
  EXPECT_EQ(encode(t),
            R"({"cpu_percent":0,"memory_used_bytes":12,"process_count":0,"payload":null,)"
            R"("observed_at":"2025-12-15T07:20:13.5Z"})");

  MeshLinkObservationRequest link{.SourceNodeID = "a", .TargetNodeID = "b", .LinkStatus = "up"};
  // Assigning 0 makes the latency present, so it is written; the expected text would lack the key
  // if zero counted as empty.
  link.LatencyMs = 0;
  EXPECT_EQ(encode(link),
            R"({"source_node_id":"a","target_node_id":"b","link_status":"up","latency_ms":0,"metadata":null})");
}

TEST(HeartbeatRecordsTest, ResponseDecodingFollowsGoRules) {
  // The body carries the word "trailing" after its closing brace and decoding must still succeed,
  // so text behind the first JSON value is not an error here.
  HeartbeatResponse r;
  // Capitalised key, unknown keys, hint null, raw heartbeat kept exactly.
  ASSERT_TRUE(json::unmarshal(
      R"({"heartbeat": { "id" : 7 }, "Testing_Flags": {"enabled": true, "telemetry_enabled": true,
          "applied_scopes": ["a","b"], "future_key": {"x": [1]}}, "update_hint": null} trailing)",
      r));
  // The spaces inside the braces survive, which shows that the value was copied from the input and
  // not parsed and printed again.
  EXPECT_EQ(r.Heartbeat.bytes, R"({ "id" : 7 })");
  EXPECT_TRUE(r.TestingFlags.Enabled);
  EXPECT_TRUE(r.TestingFlags.TelemetryEnabled);
  // This key is not in the body, so the field keeps its default.
  EXPECT_FALSE(r.TestingFlags.SyntheticLinksEnabled);
  EXPECT_EQ(r.TestingFlags.AppliedScopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r.UpdateHint.has_value());

  HeartbeatResponse empty;
  ASSERT_TRUE(json::unmarshal("{}", empty));
  // An empty object sets nothing. Encoding the result then shows which parts are optional:
  // testing_flags appears with its zeros and a null list, while update_hint is left out.
  EXPECT_EQ(empty, HeartbeatResponse{});
  EXPECT_EQ(encode(empty),
            R"({"heartbeat":null,"testing_flags":{"enabled":false,"telemetry_enabled":false,)"
            R"("synthetic_links_enabled":false,"history_retention_hours":0,"applied_scopes":null}})");

  HeartbeatResponse hinted;
  ASSERT_TRUE(json::unmarshal(
      R"({"update_hint":{"schema_version":"v1","check_now":true,"update_service":{"status":"ok",
          "assigned_at":"2026-01-02T03:04:05+02:00"}}})",
      hinted));
  // These two assertions must stop the test on failure, because the lines below dereference both
  // optionals.
  ASSERT_TRUE(hinted.UpdateHint.has_value());
  ASSERT_TRUE(hinted.UpdateHint->UpdateService.has_value());
  // Omitted-when-empty texts and lists drop out; times stay, with their offset.
  EXPECT_EQ(encode(*hinted.UpdateHint),
            R"({"schema_version":"v1","check_now":true,"update_service":{"schema_version":"",)"
            R"("status":"ok","assigned_at":"2026-01-02T03:04:05+02:00","expires_at":)" +
                std::string(kZeroTime) + "}}");
}

TEST(RecordsTest, WrongTypesAndNumbersThatDoNotFitFail) {
  // The expected texts name the innermost record first and then the key path from the top of the
  // document. For integers the spelling counts as well as the value: 1e2 equals 100 but is refused
  // because of its exponent, and 9223372036854775808 is refused because it is one more than an
  // int64 can hold.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"testing_flags":"x"})",
       "json: cannot unmarshal string into Go struct field HeartbeatResponse.testing_flags of type "
       "client.EffectiveTestingFlags"},
      {R"({"testing_flags":{"history_retention_hours":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field "
       "EffectiveTestingFlags.testing_flags.history_retention_hours of type int64"},
      {R"({"testing_flags":{"history_retention_hours":1e2}})",
       "json: cannot unmarshal number 1e2 into Go struct field "
       "EffectiveTestingFlags.testing_flags.history_retention_hours of type int64"},
      {R"({"update_hint":{"fallback_poll_seconds":9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "NodeUpdateHint.update_hint.fallback_poll_seconds of type int64"},
      {"[1]", "json: cannot unmarshal array into Go value of type client.HeartbeatResponse"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<HeartbeatResponse>(c.body), c.want) << c.body;

  // An unsigned counter refuses a negative number instead of wrapping it round to a huge one.
  EXPECT_EQ(decode_error<EndpointCandidateHealthObservation>(R"({"success_count":-1})"),
            "json: cannot unmarshal number -1 into Go struct field "
            "EndpointCandidateHealthObservation.success_count of type uint64");
  // This is 2^64 - 1, the largest uint64, so the upper bound itself must still be accepted.
  EXPECT_EQ(decode_error<EndpointCandidateHealthObservation>(R"({"success_count":18446744073709551615})"),
            "ok");
  // 1e999 is beyond the range of a double (about 1.8e308) and must be an error, not infinity.
  EXPECT_EQ(decode_error<TelemetryRequest>(R"({"cpu_percent":1e999})"),
            "json: cannot unmarshal number 1e999 into Go struct field TelemetryRequest.cpu_percent "
            "of type float64");
  // A date without a time of day is not RFC 3339, and a number is no time at all. Only the failure
  // is checked, not its wording. Null, by contrast, is accepted.
  EXPECT_NE(decode_error<ClusterSignature>(R"({"signed_at":"2026-01-02"})"), "ok");
  EXPECT_NE(decode_error<ClusterSignature>(R"({"signed_at":12})"), "ok");
  EXPECT_EQ(decode_error<ClusterSignature>(R"({"signed_at":null})"), "ok");
}

TEST(EnrollmentRecordsTest, RoundTripKeepsRawValuesAndOmissions) {
  EnrollRequest req{.ClusterID = "c1", .JoinToken = "t", .NodeName = "n"};
  EXPECT_EQ(encode(req),
            R"({"cluster_id":"c1","join_token":"t","node_name":"n","node_fingerprint":"",)"
            R"("public_key":"","reported_capabilities":null,"reported_facts":null,"requested_roles":null})");
  // A list that is present but empty is written as [], where the unset list above gave null.
  req.RequestedRoles = std::vector<std::string>{};
  EXPECT_NE(encode(req).find(R"("requested_roles":[])"), std::string::npos);

  EnrollmentBootstrapResponse resp;
  ASSERT_TRUE(json::unmarshal(R"({"status":"approved","join_request":{"id" : "j1"},
      "node_bootstrap":{"node_id":"n1","certificate":{"b":1.0,"a":[true,null]},
      "cluster_authority_quorum":null,"authority_payload":  {"z":1, "a":2} ,
      "cluster_authority":{"schema_version":"qim.cluster_authority.v1","created_at":"2026-03-04T05:06:07.123456789Z"}}})",
                              resp));
  EXPECT_EQ(resp.JoinRequest.bytes, R"({"id" : "j1"})");
  ASSERT_TRUE(resp.Bootstrap.has_value());
  const NodeBootstrap& b = *resp.Bootstrap;
  // The body has spaces around this value as well as inside it. Those outside the braces do not
  // belong to the value, while the one after the comma is kept.
  EXPECT_EQ(b.AuthorityPayload.bytes, R"({"z":1, "a":2})");
  // A received null is "present but null" for a raw value.
  EXPECT_EQ(b.ClusterAuthorityQuorum.bytes, "null");
  EXPECT_FALSE(b.AuthoritySignature.has_value());
  ASSERT_TRUE(b.ClusterAuthority.has_value());
  EXPECT_EQ(b.ClusterAuthority->CreatedAt.format_rfc3339(), "2026-03-04T05:06:07.123456789Z");
  // The certificate was decoded into a map, so its keys come out sorted and 1.0 becomes 1. The
  // authority payload is a raw value, so its keys stay in the order z, a and only its spacing
  // goes. The signature that was never received is omitted, but the quorum received as null is
  // written as null.
  EXPECT_EQ(encode(b),
            R"({"node_id":"n1","cluster_id":"","identity_status":"","certificate":{"a":[true,null],"b":1},)"
            R"("heartbeat_endpoint":"","cluster_authority":{"schema_version":"qim.cluster_authority.v1",)"
            R"("cluster_id":"","authority_state":"","key_algorithm":"","public_key":"","public_key_fingerprint":"",)"
            R"("created_at":"2026-03-04T05:06:07.123456789Z","updated_at":"0001-01-01T00:00:00Z"},)"
            R"("cluster_authority_quorum":null,"authority_payload":{"z":1,"a":2}})");

  EnrollmentBootstrapResponse pending;
  ASSERT_TRUE(json::unmarshal(R"({"status":"pending","node_bootstrap":null})", pending));
  // A null bootstrap counts as no bootstrap, and encoding leaves the key out again.
  EXPECT_FALSE(pending.Bootstrap.has_value());
  // The join request was missing from the body, so its raw value holds no bytes, unlike one
  // received as null. It is still written as null, because its key is not optional.
  EXPECT_TRUE(pending.JoinRequest.empty());
  EXPECT_EQ(encode(pending), R"({"status":"pending","join_request":null})");
}

TEST(VPNWorkloadRecordsTest, RawPoliciesStayByteForByteAndLeasesMayBeAbsent) {
  NodeVPNAssignment a;
  ASSERT_TRUE(json::unmarshal(R"({"vpn_connection_id":"v1","target_endpoint":"host:1",
      "routing_usage":[ 1 , 2 ],"route_policy":{"b" :true},"qos_policy":12.50,
      "placement_policy":null,"active_lease":null,"updated_at":"2026-01-01T00:00:00Z"})",
                              a));
  // Raw bytes include the JSON syntax, so a string is held with its quotes. A caller that wants
  // the plain text host:1 has to decode it first.
  EXPECT_EQ(a.TargetEndpoint.bytes, R"("host:1")");
  EXPECT_EQ(a.RoutingUsage.bytes, "[ 1 , 2 ]");
  EXPECT_EQ(a.RoutePolicy.bytes, R"({"b" :true})");
  // The trailing zero would be lost if the number passed through a double.
  EXPECT_EQ(a.QoSPolicy.bytes, "12.50");
  EXPECT_EQ(a.PlacementPolicy.bytes, "null");
  // The same null means two things here: for the raw placement policy it is the four bytes "null",
  // for the lease it means that there is none.
  EXPECT_FALSE(a.ActiveLease.has_value());
  NodeVPNAssignment b;
  ASSERT_TRUE(json::unmarshal(R"({"vpn_connection_id":"v2"})", b));
  EXPECT_FALSE(b.ActiveLease.has_value());
  // A missing key leaves the raw value empty, where a received null would give "null".
  EXPECT_TRUE(b.TargetEndpoint.empty());

  // The empty metadata map is dropped altogether instead of being written as {} or null.
  EXPECT_EQ(encode(NodeVPNAssignmentLeaseAcquireRequest{.TTLSeconds = 30}), R"({"ttl_seconds":30})");
  NodeVPNAssignmentLeaseAcquireRequest acquire{.TTLSeconds = 30,
                                               .Metadata = {{"k", json::Any::of("v")}}};
  EXPECT_EQ(encode(acquire), R"({"ttl_seconds":30,"metadata":{"k":"v"}})");
  // The observation time was never set, yet it is written as the zero time, as Go does because
  // omitempty does not apply to a struct.
  EXPECT_EQ(encode(NodeVPNAssignmentStatusRequest{.ObservedStatus = "up"}),
            std::string(R"({"observed_status":"up","status_payload":null,"observed_at":)") +
                kZeroTime + "}");
  EXPECT_EQ(encode(WorkloadStatusRequest{.ReportedState = "running", .RuntimeMode = "native"}),
            R"({"reported_state":"running","runtime_mode":"native","status_payload":null})");
}

// An object with odd spacing and key order, as a control plane might send it.
constexpr std::string_view kMeshConfig = R"({ "routes" : [ {"route_id":"r1","hops":[],
    "expires_at":"2026-05-06T07:08:09Z"}, {"route_id":"r2"} ],
  "enabled":true,   "Cluster_ID":"c1", "authority_payload" : null,
  "peer_endpoint_candidates":{"n2":[{"endpoint_id":"e1","metadata": { "tls" : "ab" },
      "last_verified_at":"2026-05-06T07:08:09+01:00"}]},
  "service_channel_adaptive_policy":{"updated_at":"yesterday","class_windows":{"bulk":4}},
  "service_channel_remediation_commands":[{"command_id":"k1"}],
  "rendezvous_relay_policy":{"decisions":[{"peer_node_id":"p","score":3}]},
  "unknown": [1, {"deep": true}]
})";

// Decodes the document above through UnmarshalJSON, which fills the fields and also keeps the
// whole input in Raw. The second half encodes the record and decodes the result, to show that
// nothing the record models is lost on the way.
TEST(MeshConfigRecordsTest, RawKeepsTheReceivedBytesAndFieldsDecode) {
  SyntheticMeshConfig cfg;
  ASSERT_TRUE(cfg.UnmarshalJSON(kMeshConfig));
  EXPECT_EQ(cfg.Raw.bytes, kMeshConfig);
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_EQ(cfg.ClusterID, "c1");
  EXPECT_EQ(cfg.AuthorityPayload.bytes, "null");
  ASSERT_TRUE(cfg.Routes.has_value());
  ASSERT_EQ(cfg.Routes->size(), 2u);
  // The first route has "hops":[] and the second has no hops key, so one holds an empty list and
  // the other none.
  EXPECT_EQ((*cfg.Routes)[0].Hops, std::vector<std::string>{});
  EXPECT_FALSE((*cfg.Routes)[1].Hops.has_value());
  const auto& cand = cfg.PeerEndpointCandidates.at("n2").at(0);
  EXPECT_EQ(cand.Metadata.bytes, R"({ "tls" : "ab" })");
  ASSERT_TRUE(cand.LastVerifiedAt.has_value());
  // The offset is kept as received; the time is not converted to UTC.
  EXPECT_EQ(cand.LastVerifiedAt->format_rfc3339(), "2026-05-06T07:08:09+01:00");
  ASSERT_TRUE(cfg.ServiceChannelAdaptivePolicy.has_value());
  // This policy holds its update time as plain text, so a value that is no time at all passes. The
  // recovery policy in the next test is strict.
  EXPECT_EQ(cfg.ServiceChannelAdaptivePolicy->UpdatedAt, "yesterday");
  // The command carries only an id, so its issue time stays at the default.
  EXPECT_EQ(cfg.ServiceChannelRemediationCommands.at(0).IssuedAt, Time());
  ASSERT_TRUE(cfg.RendezvousRelayPolicy.has_value());
  EXPECT_EQ(cfg.RendezvousRelayPolicy->Decisions.at(0).Score, 3);

  // Writing never includes Raw; "hops": [] and a missing hops stay apart.
  std::string out = encode(cfg);
  EXPECT_EQ(out.find("\"raw\""), std::string::npos);
  // Unknown keys survive in Raw alone, so a record that is decoded and written again loses them.
  EXPECT_EQ(out.find("unknown"), std::string::npos);
  EXPECT_NE(out.find(R"("route_id":"r1","cluster_id":"","source_node_id":"","destination_node_id":"","hops":[],)"),
            std::string::npos);
  EXPECT_NE(out.find(R"("route_id":"r2","cluster_id":"","source_node_id":"","destination_node_id":"","hops":null,)"),
            std::string::npos);
  // Keys come out in the record's own order and spelling: "enabled" leads although the input began
  // with "routes", and "Cluster_ID" has become "cluster_id".
  EXPECT_TRUE(out.starts_with(R"({"enabled":true,"schema_version":"","cluster_id":"c1","local_node_id":"",)"
                              R"("authority_required":false,"authority_payload":null,"peer_endpoints":null,)"
                              R"("peer_endpoint_candidates":{"n2":[{"endpoint_id":"e1",)"))
      << out;
  EXPECT_TRUE(out.ends_with(R"("production_forwarding":false})")) << out;

  // Raw values are written compacted (as Go writes a RawMessage); decoding
  // the output and writing it again is a fixed point.
  EXPECT_NE(out.find(R"("metadata":{"tls":"ab"})"), std::string::npos);
  SyntheticMeshConfig again;
  ASSERT_TRUE(again.UnmarshalJSON(out));
  // Raw now holds the compact text just decoded, so it differs from the Raw of cfg although both
  // records encode alike.
  EXPECT_EQ(again.Raw.bytes, out);
  EXPECT_EQ(encode(again), out);

  SyntheticMeshConfig built;
  // A record built in code has no received bytes; its output comes from the fields alone, so an
  // empty Raw must not stop it from being written.
  built.Enabled = true;
  EXPECT_TRUE(encode(built).starts_with(R"({"enabled":true,)"));
  EXPECT_TRUE(built.Raw.empty());
}

TEST(MeshConfigRecordsTest, NullAndStrictTimes) {
  SyntheticMeshConfig null_cfg;
  // A bare null is a valid document: Raw records it and the fields keep their defaults.
  ASSERT_TRUE(null_cfg.UnmarshalJSON("null"));
  EXPECT_EQ(null_cfg.Raw.bytes, "null");
  EXPECT_FALSE(null_cfg.Enabled);

  // A recovery policy's time must be RFC 3339; the whole decode fails and
  // leaves the record as it was.
  SyntheticMeshConfig cfg;
  ASSERT_TRUE(cfg.UnmarshalJSON(R"({"config_version":"v1"})"));
  // The valid "v2" stands before the bad time in the body. Finding "v1" afterwards shows that
  // fields read before the failure are not kept either.
  Status st = cfg.UnmarshalJSON(
      R"({"config_version":"v2","route_path_decisions":{"recovery_policy":{"updated_at":"yesterday"}}})");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("yesterday"), std::string::npos) << st.error().message();
  EXPECT_EQ(cfg.ConfigVersion, "v1");
  EXPECT_EQ(cfg.Raw.bytes, R"({"config_version":"v1"})");

  st = cfg.UnmarshalJSON(R"({"routes":"r"})");
  ASSERT_FALSE(st);
  // The error names syntheticMeshConfigAlias and not the record's own type, because the text has
  // to match the Go one.
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into Go struct field syntheticMeshConfigAlias.routes of "
            "type []client.SyntheticMeshRouteConfig");
}

TEST(MeshConfigRecordsTest, KeyMatchingAndNestedErrors) {
  SyntheticMeshConfig cfg;
  // Escaped and capitalised keys match; of repeated keys the last one wins.
  ASSERT_TRUE(cfg.UnmarshalJSON(
      R"({"\u0065nabled":true,"config_version":"a","CONFIG_VERSION":"b","Config_Version":null})"));
  EXPECT_TRUE(cfg.Enabled);
  // Three spellings hit the same field: "a" is overwritten by "b", and the final null changes
  // nothing, since null leaves a string as it is.
  EXPECT_EQ(cfg.ConfigVersion, "b");

  // A failure deep inside names the innermost record and the whole key path;
  // of two failures the earlier one in the document is reported.
  Status st = cfg.UnmarshalJSON(
      R"({"route_path_decisions":{"decisions":[{},{"path_score":"x"}]},"routes":[{"max_ttl":1.5}]})");
  ASSERT_FALSE(st);
  // The bad score sits in the second list entry, but the path gives just the key names and no
  // index.
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into Go struct field "
            "RoutePathDecision.route_path_decisions.decisions.path_score of type int64");
  // Holds the same two faults in swapped order, so now the route's fault is reported. The order in
  // the document decides, not the order of the record's fields.
  st = cfg.UnmarshalJSON(
      R"({"routes":[{"max_ttl":1.5}],"route_path_decisions":{"decisions":[{"path_score":"x"}]}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number 1.5 into Go struct field "
            "SyntheticMeshRouteConfig.routes.max_ttl of type int64");
  EXPECT_TRUE(cfg.Enabled) << "a failed decode leaves the record as it was";
}

TEST(MeshPolicyRecordsTest, OptionalTextsAndUnsetTimes) {
  FabricServiceChannelRecoveryPolicy p{.SchemaVersion = "v1"};
  EXPECT_EQ(encode(p),
            std::string(R"({"schema_version":"v1","hysteresis_penalty":0,"promotion_min_samples":0,)"
                        R"("demotion_failure_threshold":0,"demotion_drop_threshold":0,)"
                        R"("demotion_slow_threshold":0,"demotion_rebuild_enabled":false,)"
                        R"("demotion_fenced_enabled":false,"source":"","updated_at":)") +
                kZeroTime + R"(,"control_plane_only":false,"production_forwarding":false})");
  // Until this assignment the key is missing from the output, as the exact text above shows.
  p.UpdatedByUserID = "";  // present, so written even though empty
  EXPECT_NE(encode(p).find(R"("updated_by_user_id":"")"), std::string::npos);

  FabricServiceChannelAdaptivePolicy a;
  EXPECT_NE(encode(a).find(R"("class_windows":null)"), std::string::npos);
  // The update time of this policy is text and is dropped when empty, whereas the recovery policy
  // above writes a zero time.
  EXPECT_EQ(encode(a).find("updated_at"), std::string::npos);

  RoutePathDecision d;
  ASSERT_TRUE(json::unmarshal(R"({"effective_hops":["a","b"],"original_hops":null,"path_score":-4})", d));
  EXPECT_EQ(d.EffectiveHops, (std::vector<std::string>{"a", "b"}));
  // A null list is the same as no list, while the list beside it is present with two entries.
  EXPECT_FALSE(d.OriginalHops.has_value());
  EXPECT_EQ(d.PathScore, -4);
}

}  // namespace
}  // namespace qim::client

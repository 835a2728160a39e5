/*
 * Checks three things about production envelopes: which ones validation refuses and with what
 * error, how envelopes and related records look as JSON, and what an observation copies. The
 * validation tables start each row from a fresh envelope that passes, apply one edit, and validate
 * it as node B at a fixed time, so the edit alone explains the result. Rows that break several
 * rules at once pin down which check comes first. The JSON tests compare exact text, because
 * payload bytes must come through a decode and re-encode unchanged for their length and hash to
 * hold.
 */
#include "internal/meshproto/production_envelope.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/meshproto/envelope_test_util.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/crypto.h"

namespace qim::mesh {
namespace {

using testing::nodeB;
using testing::testNow;
using testing::validEnvelope;
using namespace std::chrono_literals;

// One table row. `change` edits an envelope that would otherwise pass; `text` is the whole
// expected message and is not compared when `sentinel` is null.
struct Case {
  std::string name;
  std::function<void(ProductionEnvelope&)> change;
  const Error* sentinel;  // nullptr: passes
  std::string text;
};

// Runs each row on its own envelope, so an edit cannot leak into the next row. A row expected to
// fail is checked twice, by error identity and by text: many rules share
// ErrForwardEnvelopeInvalid, and only the text tells which of them fired.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ProductionEnvelope e = validEnvelope();
    c.change(e);
    Status st = ValidateProductionEnvelope(nodeB(), e, testNow());
    if (c.sentinel == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a status that holds no error.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines read the error. It returns from this
    // function, so the remaining rows of the table are not run.
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(is(st.error(), *c.sentinel)) << c.name << ": " << st.error().message();
    EXPECT_EQ(st.error().message(), c.text) << c.name;
  }
}

// A std::string rather than a literal, so that rows can append their detail with +.
const std::string kInvalid = "production mesh envelope is invalid: ";

// Replaces the payload and keeps length and hash in step with it, so a row about payload size is
// not refused for a mismatch instead. Both values are taken before the move, which leaves `p`
// unspecified.
void setPayload(ProductionEnvelope& e, std::string p) {
  e.PayloadLength = static_cast<std::int64_t>(p.size());
  e.PayloadHash = productionPayloadHash(p);
  e.Payload.bytes = std::move(p);
}

// The default-constructed envelope breaks many rules at once, yet must report the protocol
// version, which shows that this check runs first. Time limits are tested on both sides: creation
// 60 s ahead passes and 1 ns more fails, while expiry exactly at the current time already counts
// as expired. The size rows count the two JSON quotes: 262142 letters plus 2 make 262144 bytes,
// which pass, and one more letter makes 262145, which fail.
TEST(ValidateProductionEnvelope, EachCheckInOrder) {
  const Error* invalid = &ErrForwardEnvelopeInvalid;
  runCases({
      {"valid", [](auto&) {}, nullptr, ""},
      {"protocol", [](auto& e) { e.FabricProtocolVersion = "mesh-control-v2"; }, invalid,
       kInvalid + "unsupported fabric_protocol_version"},
      {"protocol checked first", [](auto& e) { e = ProductionEnvelope{}; }, invalid,
       kInvalid + "unsupported fabric_protocol_version"},
      {"message id", [](auto& e) { e.MessageID.clear(); }, invalid, kInvalid + "message_id is required"},
      {"route id", [](auto& e) { e.RouteID.clear(); }, invalid, kInvalid + "route_id is required"},
      {"cluster empty", [](auto& e) { e.ClusterID.clear(); }, &ErrClusterMismatch, "mesh peer cluster mismatch"},
      {"cluster other", [](auto& e) { e.ClusterID = "Cluster-1"; }, &ErrClusterMismatch,
       "mesh peer cluster mismatch"},
      {"source", [](auto& e) { e.SourceNodeID.clear(); }, invalid,
       kInvalid + "source_node_id and destination_node_id are required"},
      {"destination", [](auto& e) { e.DestinationNodeID.clear(); }, invalid,
       kInvalid + "source_node_id and destination_node_id are required"},
      {"current hop not trimmed", [](auto& e) { e.CurrentHopNodeID = "node-b "; }, &ErrNodeMismatch,
       "mesh peer node mismatch"},
      {"next hop", [](auto& e) { e.NextHopNodeID.clear(); }, invalid, kInvalid + "next_hop_node_id is required"},
      {"fabric_control with vpn type", [](auto& e) { e.ChannelClass = "fabric_control"; }, invalid,
       kInvalid + "unsupported message_type"},
      {"vpn_packet with control type", [](auto& e) { e.MessageType = "fabric.control"; }, invalid,
       kInvalid + "unsupported message_type"},
      {"bulk channel", [](auto& e) { e.ChannelClass = "bulk"; }, &ErrUnauthorizedChannel,
       "mesh synthetic channel is not authorized"},
      {"ttl 0", [](auto& e) { e.TTL = 0; }, &ErrTTLExhausted, "mesh synthetic route ttl exhausted"},
      {"ttl negative", [](auto& e) { e.TTL = -1; }, &ErrTTLExhausted, "mesh synthetic route ttl exhausted"},
      {"hop count negative", [](auto& e) { e.HopCount = -1; }, invalid, kInvalid + "hop_count must not be negative"},
      {"created zero", [](auto& e) { e.CreatedAt = Time(); }, invalid,
       kInvalid + "created_at and expires_at are required"},
      {"expires zero", [](auto& e) { e.ExpiresAt = Time(); }, invalid,
       kInvalid + "created_at and expires_at are required"},
      {"created exactly 60s ahead", [](auto& e) { e.CreatedAt = testNow() + 60s; }, nullptr, ""},
      {"created 60s and 1ns ahead", [](auto& e) { e.CreatedAt = testNow() + 60s + 1ns; }, invalid,
       kInvalid + "created_at exceeds allowed future skew"},
      {"expires exactly now", [](auto& e) { e.ExpiresAt = testNow(); }, &ErrRouteExpired,
       "mesh synthetic route is expired"},
      {"expires 1ns after now", [](auto& e) { e.ExpiresAt = testNow() + 1ns; }, nullptr, ""},
      {"length", [](auto& e) { e.PayloadLength += 1; }, invalid, kInvalid + "payload_length mismatch"},
      {"vpn limit exact", [](auto& e) { setPayload(e, "\"" + std::string(262142, 'a') + "\""); }, nullptr, ""},
      {"vpn limit + 1", [](auto& e) { setPayload(e, "\"" + std::string(262143, 'a') + "\""); }, invalid,
       kInvalid + "payload exceeds channel limit"},
      {"control limit + 1",
       [](auto& e) {
         // Channel and message type change together, since a mixed pair is refused as an
         // unsupported message_type before size matters. The payload is 4095 letters plus 2
         // quotes, 4097 bytes: far below what the vpn_packet channel takes, but too much for this
         // one.
         e.ChannelClass = "fabric_control";
         e.MessageType = "fabric.control";
         setPayload(e, "\"" + std::string(4095, 'a') + "\"");
       },
       invalid, kInvalid + "payload exceeds channel limit"},
      {"hash empty", [](auto& e) { e.PayloadHash.clear(); }, invalid, kInvalid + "payload_hash is required"},
      {"hash upper case", [](auto& e) {
         // The same digest in upper case is refused, so the comparison is by exact text. The cast
         // to unsigned char is needed because toupper is undefined for negative values other than
         // EOF.
         for (char& c : e.PayloadHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       invalid, kInvalid + "payload_hash mismatch"},
      {"no payload at all",
       [](auto& e) {
         // An absent payload is accepted, but its length must be 0 and its hash must be that of
         // zero bytes; leaving the hash empty would fail as in the "hash empty" row.
         e.Payload = json::Raw();
         e.PayloadLength = 0;
         e.PayloadHash = crypto::sha256_hex(std::string_view());
       },
       nullptr, ""},
  });
}

// The base envelope travels node-a, node-b, node-c, is checked at node-b and has visited node-a.
// The visited rows show an order: {"", "node-b"} reports a loop although an empty entry stands
// before the local node, so the search for the local node covers the list before empty entries are
// refused.
TEST(ValidateProductionEnvelope, RoutePathRule) {
  runCases({
      {"no path skips the rule", [](auto& e) {
         // Without a path there is nothing to compare the next hop with, so a name that is on no
         // route passes. It still has to be non-empty, as the "next hop" row of the other table
         // shows.
         e.RoutePath.clear();
         e.NextHopNodeID = "anything";
       },
       nullptr, ""},
      {"one entry", [](auto& e) { e.RoutePath = {"node-b"}; }, &ErrInvalidRoutePath,
       "mesh synthetic route path is invalid"},
      {"first entry not source", [](auto& e) { e.RoutePath = {"node-x", "node-b", "node-c"}; }, &ErrInvalidRoutePath,
       "mesh synthetic route path is invalid"},
      {"last entry not destination", [](auto& e) { e.RoutePath = {"node-a", "node-b", "node-x"}; },
       &ErrInvalidRoutePath, "mesh synthetic route path is invalid"},
      {"empty entry before the repeat",
       [](auto& e) {
         // The destination is moved to node-a so that the path's two ends match and the entries
         // themselves get examined. The empty entry at index 1 is met before the repeated node-a
         // at index 2, so the path error wins over the loop error.
         e.DestinationNodeID = "node-a";
         e.RoutePath = {"node-a", "", "node-a"};
       },
       &ErrInvalidRoutePath, "mesh synthetic route path is invalid"},
      {"repeat",
       [](auto& e) {
         // Same ends as in the row above, but with a real node in the middle, which leaves the
         // repeat as the fault that is reported.
         e.DestinationNodeID = "node-a";
         e.RoutePath = {"node-a", "node-b", "node-a"};
       },
       &ErrLoopDetected, "mesh synthetic route loop detected"},
      {"local not on path", [](auto& e) { e.RoutePath = {"node-a", "node-x", "node-c"}; }, &ErrNodeMismatch,
       "mesh peer node mismatch"},
      {"local visited, empty first", [](auto& e) { e.VisitedNodeIDs = {"", "node-b"}; }, &ErrLoopDetected,
       "mesh synthetic route loop detected"},
      {"visited empty", [](auto& e) { e.VisitedNodeIDs = {"node-a", ""}; }, &ErrInvalidRoutePath,
       "mesh synthetic route path is invalid"},
      {"visited off the path", [](auto& e) { e.VisitedNodeIDs = {"node-z"}; }, &ErrInvalidRoutePath,
       "mesh synthetic route path is invalid"},
      {"next hop skips a node", [](auto& e) { e.NextHopNodeID = "node-a"; }, &ErrInvalidRoutePath,
       "mesh synthetic route path is invalid"},
      {"destination names itself",
       [](auto& e) {
         // The local node is now the last entry, so no following node exists to name; the
         // destination names itself as next hop.
         e.DestinationNodeID = "node-b";
         e.RoutePath = {"node-a", "node-b"};
         e.NextHopNodeID = "node-b";
       },
       nullptr, ""},
      {"destination with another next hop",
       [](auto& e) {
         // node-a is on the path, but at the destination only the destination's own name is
         // accepted as next hop.
         e.DestinationNodeID = "node-b";
         e.RoutePath = {"node-a", "node-b"};
         e.NextHopNodeID = "node-a";
       },
       &ErrInvalidRoutePath, "mesh synthetic route path is invalid"},
  });
}

// The payload is carried verbatim: a received payload with white space and
// escapes keeps its bytes, length and hash through decode and re-encode.
TEST(ProductionEnvelopeJSON, PayloadBytesTravelUnchanged) {
  const std::string payload = "{ \"packets\" : [ \"AQID\" ],\n  \"note\": \"caf\\u00e9 <&>\" }";
  ProductionEnvelope sent = validEnvelope(payload);
  auto wire = json::marshal(sent);
  ASSERT_TRUE(wire.has_value()) << wire.error().message();
  // The closing brace in the searched text also requires "payload" to be the last key.
  EXPECT_NE(wire->find("\"payload\":" + payload + "}"), std::string::npos) << *wire;

  ProductionEnvelope got;
  ASSERT_TRUE(json::unmarshal(*wire, got).has_value());
  EXPECT_EQ(got.Payload.bytes, payload);
  EXPECT_EQ(got, sent);
  // Validation recomputes nothing from parsed values: the length and hash made by the sender have
  // to fit the raw bytes that were decoded.
  EXPECT_TRUE(ValidateProductionEnvelope(nodeB(), got, testNow()).has_value());
  auto again = json::marshal(got);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *wire);

  // One changed byte inside the payload (same length) fails the hash.
  std::string tampered = *wire;
  const auto at = tampered.find("AQID");
  ASSERT_NE(at, std::string::npos);
  // "AQID" becomes "BQID", which is still valid JSON, so decoding succeeds and the change is
  // noticed only by validation.
  tampered[at] = 'B';
  ProductionEnvelope bad;
  ASSERT_TRUE(json::unmarshal(tampered, bad).has_value());
  Status st = ValidateProductionEnvelope(nodeB(), bad, testNow());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "production mesh envelope is invalid: payload_hash mismatch");
}

// Pins the exact text, and with it key order and the rules for leaving keys out. The empty route
// path and visited list disappear, while zero numbers and empty strings stay.
TEST(ProductionEnvelopeJSON, ExactFormsAndOmissions) {
  ProductionEnvelope e = validEnvelope("[1]");
  e.RoutePath.clear();
  e.VisitedNodeIDs.clear();
  // Half a second is written as "20.5Z" without trailing zeros, and the whole second below gets no
  // fraction at all.
  e.CreatedAt = Time::from_unix(1700000000, 500000000);
  e.ExpiresAt = Time::from_unix(1700000015);
  EXPECT_EQ(json::marshal(e).value(),
            R"({"fabric_protocol_version":"mesh-control-v1","message_id":"msg-1","route_id":"r1",)"
            R"("cluster_id":"cluster-1","source_node_id":"node-a","destination_node_id":"node-c",)"
            R"("current_hop_node_id":"node-b","next_hop_node_id":"node-c","channel_class":"vpn_packet",)"
            R"("message_type":"vpn.packet_batch","ttl":7,"hop_count":1,"created_at":"2023-11-14T22:13:20.5Z",)"
            R"("expires_at":"2023-11-14T22:13:35Z","payload_length":3,"payload_hash":")" +
                productionPayloadHash("[1]") + R"(","payload":[1]})");
  // An unset time is written as year 1, not as the Unix epoch, and an empty payload drops its key.
  EXPECT_EQ(json::marshal(ProductionEnvelope{}).value(),
            R"({"fabric_protocol_version":"","message_id":"","route_id":"","cluster_id":"","source_node_id":"",)"
            R"("destination_node_id":"","current_hop_node_id":"","next_hop_node_id":"","channel_class":"",)"
            R"("message_type":"","ttl":0,"hop_count":0,"created_at":"0001-01-01T00:00:00Z",)"
            R"("expires_at":"0001-01-01T00:00:00Z","payload_length":0,"payload_hash":""})");

  // NextNodeID is left unset, so its key must be missing from the text; it is set further down so
  // that the round trip covers it too.
  ProductionForwardResult r{.Accepted = true, .By = {.ClusterID = "c", .NodeID = "n"}, .MessageID = "m",
                            .RouteID = "r"};
  EXPECT_EQ(json::marshal(r).value(),
            R"({"accepted":true,"delivered":false,"forwarded":false,"by":{"cluster_id":"c","node_id":"n"},)"
            R"("message_id":"m","route_id":"r"})");
  r.NextNodeID = "n2";
  ProductionForwardResult back;
  ASSERT_TRUE(json::unmarshal(json::marshal(r).value(), back).has_value());
  EXPECT_EQ(back, r);

  // Unlike the envelope's lists, the empty lists of a route are written as null, and a limit of 0
  // is written as well.
  SyntheticRoute route{.RouteID = "r1", .ClusterID = "c", .SourceNodeID = "a", .DestinationNodeID = "b",
                       .MaxTTL = 8, .RouteVersion = "v1"};
  EXPECT_EQ(json::marshal(route).value(),
            R"({"route_id":"r1","cluster_id":"c","source_node_id":"a","destination_node_id":"b","hops":null,)"
            R"("allowed_channels":null,"expires_at":"0001-01-01T00:00:00Z","max_ttl":8,"max_hops":0,)"
            R"("route_version":"v1"})");
  SyntheticRoute routeBack;
  // Keys match without regard to case, and unknown keys are skipped.
  ASSERT_TRUE(json::unmarshal(R"({"ROUTE_ID":"r1","hops":["a","b"],"unknown":1})", routeBack).has_value());
  EXPECT_EQ(routeBack.RouteID, "r1");
  EXPECT_EQ(routeBack.Hops, (std::vector<std::string>{"a", "b"}));
  // A fraction is refused for an integer field rather than cut to 2.
  EXPECT_FALSE(json::unmarshal(R"({"max_hops":2.5})", routeBack).has_value());
  // `route` has no hops here, so its path is just source and destination; once hops are set they
  // are returned as they are.
  EXPECT_EQ(routePath(route), (std::vector<std::string>{"a", "b"}));
  route.Hops = {"a", "x", "b"};
  EXPECT_EQ(routePath(route), route.Hops);
}

// Hostile inputs a peer may send end in clear errors (or a decoded value
// the checks then refuse), never a crash.
TEST(ProductionEnvelopeJSON, HostileInputsAreValues) {
  // 20000 nested lists must be refused, while the 9000 used further down must pass, so the depth
  // limit lies between the two.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // The integers sit just outside the 64-bit range: 9223372036854775808 is one above the maximum
  // and -9223372036854775809 one below the minimum. The others have a wrong type, nest too deeply
  // or lack the final brace.
  for (const std::string& bad : {std::string(R"({"payload_length":1e30})"),
                                 std::string(R"({"payload_length":9223372036854775808})"),
                                 std::string(R"({"hop_count":-9223372036854775809})"),
                                 std::string(R"({"route_path":"a"})"),
                                 std::string(R"({"route_path":[1]})"),
                                 R"({"payload":)" + deep + "}",
                                 std::string(R"({"payload":{"a":1})")}) {
    ProductionEnvelope e;
    // The failure message is cut to 60 characters because the nested input is over 40000 long.
    EXPECT_FALSE(json::unmarshal(bad, e, json::ParseOptions{.strict = true}).has_value())
        << bad.substr(0, 60);
  }
  // Deep nesting under an unknown key within the depth limit decodes and is ignored.
  const std::string nested = std::string(9000, '[') + std::string(9000, ']');
  ProductionEnvelope e;
  // "ttl" comes after the skipped value, so reading it proves that the decoder picks up again at
  // the right place.
  ASSERT_TRUE(json::unmarshal(R"({"x":)" + nested + R"(,"ttl":3})", e).has_value());
  EXPECT_EQ(e.TTL, 3);
  // A payload of null is present: four bytes that length and hash must cover.
  ASSERT_TRUE(json::unmarshal(R"({"payload":null})", e).has_value());
  EXPECT_EQ(e.Payload.bytes, "null");
}

// Wrong input comes back as an error status. The text follows the wording of Go's encoding/json,
// naming the JSON kind found, the record with its key, and the integer type wanted.
TEST(ProductionEnvelopeJSON, DecodeErrorsAreValues) {
  ProductionEnvelope e;
  EXPECT_FALSE(json::unmarshal("not json", e).has_value());
  Status st = json::unmarshal(R"({"ttl":"8"})", e);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into Go struct field ProductionEnvelope.ttl of type int64");
  st = json::unmarshal(R"({"created_at":"yesterday"})", e);
  EXPECT_FALSE(st.has_value());
}

// The source list is changed after the observation is made, so a shared list would show up as
// "changed".
TEST(ProductionEnvelopeObservation, CopiesFieldsWithFreshLists) {
  ProductionEnvelope e = validEnvelope();
  const Time at = Time::from_unix(1700000000).in_offset(3600);
  ProductionEnvelopeObservation ob = NewProductionEnvelopeObservation(e, at);
  e.RoutePath[0] = "changed";
  EXPECT_EQ(ob.RoutePath, (std::vector<std::string>{"node-a", "node-b", "node-c"}));
  EXPECT_EQ(ob.VisitedNodeIDs, (std::vector<std::string>{"node-a"}));
  EXPECT_EQ(ob.PayloadHash, e.PayloadHash);
  // The time was given with a one-hour offset and is stored with offset 0. The equality below
  // still holds because it is the same instant.
  EXPECT_EQ(ob.ObservedAt.offset_seconds(), 0);
  EXPECT_EQ(ob.ObservedAt, at);
  // The first 34 characters run up to the opening quote of the route_id value, which is enough to
  // pin the first two keys and their order.
  EXPECT_EQ(json::marshal(ob).value().substr(0, 34), R"({"message_id":"msg-1","route_id":")");
}

}  // namespace
}  // namespace qim::mesh

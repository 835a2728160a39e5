/*
 * Pins the wire bytes, size limits, error texts and classification of VPN packet batches. The
 * envelope tests start from input(), change the fields they are about, and pass the builder's
 * result to the decoder or to ValidateProductionEnvelope, so both sides are checked against each
 * other as well as against literal text. The classification test builds its TCP packets with
 * tcp(). The fixed time from testNow() keeps ids, times and payload bytes repeatable.
 */
#include "internal/meshproto/vpn_packet.h"

#include <gtest/gtest.h>

#include "internal/meshproto/envelope_test_util.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/crypto.h"

namespace qim::mesh {
namespace {

using testing::nodeB;
using testing::testNow;
using namespace std::chrono_literals;

// The empty packet between two filled ones shows that dropping it keeps the order of the rest.
// MessageID, TTL and ExpiresAt stay unset so that the builder's defaults apply.
ProductionVPNPacketEnvelopeInput input() {
  return ProductionVPNPacketEnvelopeInput{.RouteID = "r1",
                                          .ClusterID = "cluster-1",
                                          .SourceNodeID = "node-a",
                                          .DestinationNodeID = "node-b",
                                          .CurrentHopNodeID = "node-b",
                                          .NextHopNodeID = "node-b",
                                          .VPNConnectionID = "vpn-1",
                                          .Direction = "client_to_gateway",
                                          .Packets = {{0x45, 0x00}, {}, {0xff, 0xfe, 0xfd}},
                                          .Now = testNow()};
}

TEST(VPNPacketBatchEnvelope, BuildsAValidCompactDeterministicEnvelope) {
  auto env = NewProductionVPNPacketBatchEnvelope(input());
  ASSERT_TRUE(env.has_value()) << env.error().message();
  // Bytes 45 00 need one padding character, giving "RQA=". Bytes ff fe fd give "//79", whose
  // slashes show the standard base64 alphabet, not the URL one, and that JSON leaves them
  // unescaped.
  EXPECT_EQ(env->Payload.bytes,
            R"({"schema_version":"qim.vpn_packet_batch.v1","vpn_connection_id":"vpn-1",)"
            R"("direction":"client_to_gateway","packets":["RQA=","//79"],"sent_at":"2026-12-15T08:00:00.123456789Z"})");
  EXPECT_EQ(env->PayloadLength, static_cast<std::int64_t>(env->Payload.bytes.size()));
  // Hashed again here from the finished bytes, so a hash taken over any other form of the batch
  // would fail.
  EXPECT_EQ(env->PayloadHash, crypto::sha256_hex(env->Payload.bytes));
  EXPECT_EQ(env->MessageID, "vpnpkt-" + std::to_string(testNow().unix_nanos()));
  EXPECT_EQ(env->TTL, 8);
  EXPECT_EQ(env->CreatedAt, testNow());
  EXPECT_EQ(env->ExpiresAt, testNow() + 15s);
  EXPECT_EQ(env->FabricProtocolVersion, "mesh-control-v1");
  EXPECT_TRUE(env->VisitedNodeIDs.empty());
  EXPECT_TRUE(ValidateProductionEnvelope(nodeB(), *env, testNow()).has_value());

  // Comparing the whole marshalled envelopes covers every written field. It works only because
  // input() sets Now; with a zero Now the clock would make the two differ.
  auto again = NewProductionVPNPacketBatchEnvelope(input());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(json::marshal(*again).value(), json::marshal(*env).value());

  auto batch = DecodeProductionVPNPacketBatch(*env);
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  EXPECT_EQ(batch->Packets, (std::vector<VPNPacket>{{0x45, 0x00}, {0xff, 0xfe, 0xfd}}));
  EXPECT_EQ(batch->SentAt, testNow());
  EXPECT_EQ(batch->Direction, "client_to_gateway");
}

// A batch's schema and direction refer to a constant or hold their own
// text; copies and moves keep the text either way, and an unknown direction
// read off the wire survives the buffer it was read from.
TEST(VPNBatchText, KeepsItsTextThroughCopiesMovesAndJSON) {
  // Forty characters exceed the in-object buffer of the common std::string implementations, while
  // "short" below fits in it, so both ways of storing owned text are covered.
  std::string longText(40, 'x');
  // The fabric schema is not among the texts knownConstant looks for, so it is referred to only
  // because constant() is used.
  const std::vector<VPNBatchText> cases = {
      VPNBatchText(), VPNBatchText("client_to_gateway"), VPNBatchText(std::string(longText)),
      VPNBatchText::constant("qim.vpn_packet_batch.fabric.v1"), VPNBatchText(std::string("short"))};
  for (const VPNBatchText& t : cases) {
    const std::string want = t.str();
    VPNBatchText copy = t;
    // A short string's characters live inside the object, so a view stored at construction would
    // dangle after this move. view() avoids that by being computed from owned_ at each call.
    VPNBatchText moved = std::move(copy);
    VPNBatchText assigned;
    assigned = moved;
    EXPECT_EQ(moved, want);
    EXPECT_EQ(assigned, std::string_view(want));
    EXPECT_EQ(assigned, t);
    EXPECT_EQ(assigned.empty(), want.empty());
    EXPECT_FALSE(assigned == want + "!");
  }

  std::string payload =
      R"({"schema_version":"qim.vpn_packet_batch.v1","vpn_connection_id":"v","direction":")" +
      longText + R"(","packets":["RQA="],"sent_at":"2026-12-15T08:00:00Z"})";
  VPNPacketBatchPayload batch;
  ASSERT_TRUE(json::unmarshal(payload, batch, json::ParseOptions{.strict = true}));
  // The same length lets the string reuse its buffer, so a direction that still pointed into the
  // payload would now read as '#' characters.
  payload.assign(payload.size(), '#');
  EXPECT_EQ(batch.Direction, longText);
  EXPECT_EQ(batch.SchemaVersion, VPNPacketBatchSchemaVersion);
  auto again = json::marshal(batch);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->find(longText), std::string::npos);
}

TEST(VPNPacketBatchEnvelope, KeepsGivenFieldsAndTimesInUTC) {
  auto in = input();
  in.MessageID = "m-1";
  in.TTL = 3;
  in.HopCount = 2;
  in.RoutePath = {"node-a", "node-b"};
  // Both times are given away from UTC, at +2 h and -1 h. The builder has to convert them: 07:00
  // at -1 h must be sent as 08:00 with a Z.
  in.ExpiresAt = (testNow() + 5s).in_offset(7200);
  in.Now = testNow().in_offset(-3600);
  auto env = NewProductionVPNPacketBatchEnvelope(in);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->MessageID, "m-1");
  EXPECT_EQ(env->TTL, 3);
  EXPECT_EQ(env->HopCount, 2);
  EXPECT_EQ(env->RoutePath, in.RoutePath);
  EXPECT_EQ(env->ExpiresAt.offset_seconds(), 0);
  EXPECT_EQ(env->CreatedAt.offset_seconds(), 0);
  EXPECT_NE(env->Payload.bytes.find("\"sent_at\":\"2026-12-15T08:00:00.123456789Z\""), std::string::npos);
}

TEST(VPNPacketBatchEnvelope, EmptyBatchesAndTheSizeLimit) {
  auto in = input();
  in.Packets = {{}, {}};
  auto env = NewProductionVPNPacketBatchEnvelope(in);
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().message(), "production mesh envelope is invalid: empty vpn packet batch");

  // Size the one packet so that the encoded payload is exactly the limit.
  const auto limit = static_cast<std::size_t>(MaxProductionVPNPacketPayloadBytes);
  // Three bytes encode to exactly 4 characters, so taking 4 off the payload size leaves the bytes
  // around the packet.
  in.Packets = {VPNPacket(3, 1)};
  // Captures `in` by reference, so each call measures the id as it has grown. One "x" adds one
  // byte, so at most three are needed to make the remaining room a multiple of 4.
  auto overhead = [&] { return NewProductionVPNPacketBatchEnvelope(in)->Payload.bytes.size() - 4; };
  while ((limit - overhead()) % 4 != 0) in.VPNConnectionID += "x";  // land on a base64 block
  const std::size_t b64 = limit - overhead();
  // Whole blocks need no padding: 8 characters of room, for example, would take 8 / 4 * 3 = 6
  // bytes.
  in.Packets = {VPNPacket(b64 / 4 * 3, 7)};
  env = NewProductionVPNPacketBatchEnvelope(in);
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(env->PayloadLength, MaxProductionVPNPacketPayloadBytes);
  EXPECT_TRUE(ValidateProductionEnvelope(nodeB(), *env, testNow()).has_value());

  // The payload stood exactly at the limit, which the builder accepts, so a single byte more must
  // be refused.
  in.VPNConnectionID += "x";  // one more byte
  env = NewProductionVPNPacketBatchEnvelope(in);
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().message(), "production mesh envelope is invalid: vpn packet batch exceeds channel limit");
}

TEST(VPNPacketBatchEnvelope, DecodeFailures) {
  auto env = NewProductionVPNPacketBatchEnvelope(input()).value();
  // Swaps only the bytes, leaving length and hash stale. That does not disturb these cases,
  // because the decoder does not compare them.
  auto withPayload = [&](std::string p) {
    ProductionEnvelope e = env;
    e.Payload.bytes = std::move(p);
    return DecodeProductionVPNPacketBatch(e);
  };
  const std::string invalid = "production mesh envelope is invalid: ";
  // No row carries a direction or sent time, yet the first four get through the strict parse and
  // fail in the decoder's own checks. The last two stop in the JSON decoder, whose error comes
  // back without the envelope prefix.
  struct Row {
    std::string payload, text;
  } rows[] = {
      {R"({"schema_version":"qim.vpn_packet_batch.v2","vpn_connection_id":"v","packets":["AQ=="]})",
       invalid + "invalid vpn packet batch payload"},
      {R"({"schema_version":"QIM.vpn_packet_batch.v1","vpn_connection_id":"v","packets":["AQ=="]})",
       invalid + "invalid vpn packet batch payload"},
      {R"({"schema_version":"qim.vpn_packet_batch.v1","packets":["AQ=="]})", invalid + "invalid vpn packet batch payload"},
      {R"({"schema_version":"qim.vpn_packet_batch.v1","vpn_connection_id":"v","packets":["",""]})",
       invalid + "empty vpn packet batch payload"},
      {R"({"schema_version":"qim.vpn_packet_batch.v1","vpn_connection_id":"v","packets":["!!"]})",
       "illegal base64 data at input byte 0"},
      {"", "unexpected end of JSON input"},
  };
  for (const Row& r : rows) {
    auto got = withPayload(r.payload);
    ASSERT_FALSE(got.has_value()) << r.payload;
    EXPECT_EQ(got.error().message(), r.text) << r.payload;
  }
  // A peer's id becomes a key of the node's as a client's does: the same bound.
  const auto withID = [&](std::size_t n) {
    return withPayload(R"({"schema_version":"qim.vpn_packet_batch.v1","vpn_connection_id":")" +
                       std::string(n, 'v') + R"(","packets":["AQ=="]})");
  };
  // The bound is inclusive: 256 bytes pass and 257 fail.
  EXPECT_TRUE(withID(maxVPNConnectionIDBytes).has_value());
  auto tooLong = withID(maxVPNConnectionIDBytes + 1);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message(), invalid + "invalid vpn packet batch payload");
  // The payload stays valid, so the channel class alone can cause the refusal.
  ProductionEnvelope control = env;
  control.ChannelClass = "fabric_control";
  auto got = DecodeProductionVPNPacketBatch(control);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(is(got.error(), ErrUnauthorizedChannel));
}

// Makes an IPv4 packet whose total length stays 0, so isTCPControlPacket falls back to the buffer
// size. With the default header, `size` alone therefore sets the payload: 40 carries none, 41 one
// byte. `ihl` is in 4-byte words, and the flags are written only when they fit.
VPNPacket tcp(std::uint8_t flags, std::size_t size = 40, std::uint8_t ihl = 5) {
  VPNPacket p(size, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  p[9] = 6;
  if (ihl * 4u + 13 < size) {
    p[ihl * 4u + 12] = 0x50;  // a 20-byte TCP header; what follows it is data
    p[ihl * 4u + 13] = flags;
  }
  return p;
}

TEST(InferVPNPacketTrafficClass, ExplicitClassElseTCPControl) {
  // Flags and size would pass for a bare acknowledgement; only the protocol number 17 rules it
  // out.
  VPNPacket udp = tcp(0x10);
  udp[9] = 17;
  // Long enough to be examined, so it is the version nibble 6 that gets it refused.
  VPNPacket v6(60, 0);
  v6[0] = 0x60;
  EXPECT_EQ(inferVPNPacketTrafficClass("  BULK ", {tcp(0x10)}), "interactive");
  EXPECT_EQ(inferVPNPacketTrafficClass("Reliable", {tcp(0x10)}), "reliable");
  EXPECT_EQ(inferVPNPacketTrafficClass("", {udp, v6}), "");
  // There is no payload here, but without ACK, FIN, SYN or RST the segment still does not count.
  EXPECT_EQ(inferVPNPacketTrafficClass("bulk", {tcp(0x08)}), "bulk");  // PSH only
  EXPECT_EQ(inferVPNPacketTrafficClass("", {tcp(0x10, 39)}), "");     // too short to look at
  // At 44 bytes the packet has room for a TCP header after those 16, so size is not the reason for
  // the refusal.
  EXPECT_EQ(inferVPNPacketTrafficClass("", {tcp(0x02, 44, 4)}), "");  // header length 16
  EXPECT_EQ(inferVPNPacketTrafficClass("", {udp, tcp(0x01)}), "interactive");
  // A data segment has ACK set too, but only a bare acknowledgement, or one
  // with FIN, SYN or RST, makes the batch interactive.
  EXPECT_EQ(inferVPNPacketTrafficClass("bulk", {tcp(0x18, 1440), tcp(0x10, 41)}), "bulk");
  EXPECT_EQ(inferVPNPacketTrafficClass("", {tcp(0x18, 1440), tcp(0x10)}), "interactive");
  // FIN decides before the payload is measured, so the 1400 data bytes do not matter.
  EXPECT_EQ(inferVPNPacketTrafficClass("", {tcp(0x11, 1440)}), "interactive");
}

}  // namespace
}  // namespace qim::mesh

// The fabric VPN packet batch: its exact bytes, the builder's and the
// reader's refusals, direction codes and frame classes.
#include "internal/vpngateway/fabric_vpn_packet.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/vpnflow/packet_test_util.h"

namespace qim::vpnruntime {
namespace {

using testing::Bytes;

// Protocol 6 with flag byte 0x10, a bare ACK. The classifier counts it as a TCP control packet, so
// adding one to a "bulk" batch moves the frame to the interactive class; the class tests below
// depend on that.
Bytes tcpAck() { return testing::ipv4({.proto = 6, .payload = testing::tcpSegment(0x10)}); }
// Protocol 17 is UDP, which is not a TCP control segment, so a "bulk" batch of these alone stays
// in the bulk class.
Bytes udp(std::size_t n) {
  return testing::ipv4({.proto = 17, .payload = testing::udpDatagram(n)});
}

// A valid input that the tests then spoil one field at a time, so a refusal can be pinned to that
// field. `Now` is fixed and non-zero, which keeps the encoder from reading the clock and makes the
// bytes repeatable.
FabricVPNPacketFrameInput input(std::vector<Packet> packets) {
  return {.StreamID = 7,
          .Sequence = 3,
          .VPNConnectionID = "v",
          .Direction = "gateway_to_client",
          .TrafficClass = "bulk",
          .Packets = std::move(packets),
          .Now = Time::from_unix(1781510400, 123456789)};
}

// The size adds up as a 24-byte header, 1 byte of id, a 4-byte length field and 1 byte of packet:
// 30.
TEST(FabricVPNPacketTest, OneBytePacketEncodesToThirtyExactBytes) {
  auto f = NewFabricVPNPacketDataFrame(input({{0xab}}));
  ASSERT_TRUE(f) << f.error().message();
  const std::int64_t ns = Time::from_unix(1781510400, 123456789).unix_nanos();
  // Written out by hand up to offset 12: magic, version 1, direction 2 (gateway to client), packet
  // count 0x0001, id length 0x0001 and two reserved zeros.
  Bytes want = {'Q', 'V', 'P', 'B', 1, 2, 0, 1, 0, 1, 0, 0};
  // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0. Spelling the order out here
  // checks the encoder's byte swap without using its own helpers.
  for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(ns >> (56 - 8 * i)));
  // Four reserved bytes close the header at offset 24; then come the id, the packet length 1 as
  // four bytes, and the packet itself.
  want.insert(want.end(), {0, 0, 0, 0, 'v', 0, 0, 0, 1, 0xab});
  EXPECT_EQ(f->Payload, want);
  EXPECT_EQ(f->Payload.size(), 30u);
  EXPECT_EQ(f->Type, fabricproto::FrameData);
  EXPECT_EQ(f->Flags, 0);
  EXPECT_EQ(f->StreamID, 7u);
  EXPECT_EQ(f->Sequence, 3u);
  EXPECT_EQ(f->TrafficClass, fabricproto::TrafficClassBulk);

  auto b = DecodeFabricVPNPacketDataFrame(*f);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->SchemaVersion, "qim.vpn_packet_batch.fabric.v1");
  EXPECT_EQ(b->VPNConnectionID, "v");
  EXPECT_EQ(b->Direction, "gateway_to_client");
  EXPECT_EQ(b->Packets, (std::vector<Packet>{{0xab}}));
  EXPECT_EQ(b->SentAt, Time::from_unix(1781510400, 123456789));
}

TEST(FabricVPNPacketTest, BuilderRefusalsAndEmptyPackets) {
  struct Case {
    FabricVPNPacketFrameInput in;
    std::string want;
  };
  auto noStream = input({{1}});
  noStream.StreamID = 0;
  auto noID = input({{1}});
  noID.VPNConnectionID = "";
  auto noDirection = input({{1}});
  noDirection.Direction = "";
  // Non-empty, so it passes the builder's identity check and reaches the encoder, which compares
  // names exactly and does not fold case.
  auto folded = input({{1}});
  folded.Direction = "Client_To_Gateway";
  auto longID = input({{1}});
  longID.VPNConnectionID = std::string(mesh::maxVPNConnectionIDBytes + 1, 'x');
  // The prefix shows which stage refused: the builder's own checks give the frame sentinel, while
  // the count, direction and id length limits come from the payload encoder and keep its sentinel.
  const Case cases[] = {
      {noStream, "invalid fabric vpn packet frame: missing stream id"},
      {noID, "invalid fabric vpn packet frame: missing vpn identity"},
      {noDirection, "invalid fabric vpn packet frame: missing vpn identity"},
      {input({{}, {}}), "invalid fabric vpn packet frame: empty packet batch"},
      {input(std::vector<Packet>(2049, Packet{1})),
       "invalid fabric vpn packet payload: packet count 2049 > 2048"},
      {folded, R"(invalid fabric vpn packet payload: unknown direction "Client_To_Gateway")"},
      {longID, "invalid fabric vpn packet payload: vpn connection id too long"},
  };
  for (const Case& c : cases) {
    auto f = NewFabricVPNPacketDataFrame(c.in);
    ASSERT_FALSE(f) << c.want;
    EXPECT_EQ(f.error().message(), c.want);
    EXPECT_TRUE(is(f.error(), ErrFabricVPNPacketFrameInvalid) ||
                is(f.error(), ErrFabricVPNPacketPayload));
  }
  // 2048 pass; empty packets among others are left out.
  EXPECT_TRUE(NewFabricVPNPacketDataFrame(input(std::vector<Packet>(2048, Packet{1}))));
  // The tally skips the empty packets before the count is written, so the header says 2 and the
  // reader finds exactly two entries.
  auto f = NewFabricVPNPacketDataFrame(input({{}, {1, 2}, {}, {3}}));
  ASSERT_TRUE(f);
  auto b = decodeFabricVPNPacketPayload(f->Payload);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Packets, (std::vector<Packet>{{1, 2}, {3}}));
  // The encoder itself writes what it is given, empty packets too (and the
  // reader then refuses the zero length).
  auto raw = encodeFabricVPNPacketPayload(input({}), std::vector<Packet>{{}, {1}});
  ASSERT_TRUE(raw);
  // Header, id, the empty packet's bare length field, then the second packet's length field and
  // its single byte: 34.
  EXPECT_EQ(raw->size(), 24u + 1 + 4 + 4 + 1);
}

TEST(FabricVPNPacketTest, ReaderRefusalsInOrder) {
  auto good = NewFabricVPNPacketDataFrame(input({{1, 2, 3}, {4, 5}}));
  ASSERT_TRUE(good);
  // Offsets the edits below rely on: id at 24, first length at 25 to 28, first packet at 29 to 31,
  // second length at 32 to 35, second packet at 36 and 37.
  const Bytes base = good->Payload;  // 24 + 1 + 7 + 6 = 38 bytes
  // Each edit works on its own copy, so faults do not add up from case to case.
  auto with = [&](auto edit) {
    Bytes p = base;
    edit(p);
    return p;
  };
  struct Case {
    Bytes payload;
    std::string want;
  };
  // Count edits show up only at the end of the walk. With count 3 the reader has used all 38 bytes
  // and finds no third length field; with count 1 it stops at offset 32 and sees 6 bytes left
  // over. Cutting to 27 leaves 2 bytes after the id, too few for a length field, and dropping the
  // last byte leaves 1 where the second packet claims 2.
  const Case cases[] = {
      {Bytes(base.begin(), base.begin() + 23), "short payload"},
      {with([](Bytes& p) { p[0] = 'X'; }), "bad magic"},
      {with([](Bytes& p) { p[4] = 2; }), "unsupported version 2"},
      {with([](Bytes& p) { p[5] = 3; }), "unknown direction 3"},
      {with([](Bytes& p) { p[5] = 0; }), "unknown direction 0"},
      {with([](Bytes& p) { p[6] = 0, p[7] = 0; }), "invalid packet count 0"},
      {with([](Bytes& p) { p[6] = 0x08, p[7] = 0x01; }), "invalid packet count 2049"},
      {with([](Bytes& p) { p.resize(24); }), "truncated vpn id"},
      {with([](Bytes& p) { p[8] = 0, p[9] = 0; }), "empty vpn id"},
      {with([](Bytes& p) { p[7] = 3; }), "truncated packet length"},
      {with([](Bytes& p) { p.resize(27); }), "truncated packet length"},
      {with([](Bytes& p) { p.pop_back(); }), "truncated packet"},
      {with([](Bytes& p) { p[25] = 0, p[26] = 0, p[27] = 0, p[28] = 0; }), "truncated packet"},
      {with([](Bytes& p) { p.push_back(0); }), "trailing bytes"},
      {with([](Bytes& p) { p[7] = 1; }), "trailing bytes"},
  };
  for (const Case& c : cases) {
    auto b = decodeFabricVPNPacketPayload(c.payload);
    ASSERT_FALSE(b) << c.want;
    EXPECT_EQ(b.error().message(), "invalid fabric vpn packet payload: " + c.want);
    EXPECT_TRUE(is(b.error(), ErrFabricVPNPacketPayload));
  }
  // An id is read up to the length the client routes take, and no further.
  for (const std::size_t length :
       {mesh::maxVPNConnectionIDBytes, mesh::maxVPNConnectionIDBytes + 1}) {
    // The builder refuses an id over the limit, so the frame is built at the limit and the longer
    // id is made by editing its bytes.
    auto in = input({{1}});
    in.VPNConnectionID = std::string(mesh::maxVPNConnectionIDBytes, 'v');
    auto f = NewFabricVPNPacketDataFrame(in);
    ASSERT_TRUE(f);
    Bytes p = f->Payload;
    // Inserts nothing on the first pass and one byte on the second, at the start of the id so that
    // the packets still follow it directly.
    p.insert(p.begin() + 24, length - mesh::maxVPNConnectionIDBytes, 'v');
    // The length field must grow with the id; otherwise the extra byte would be read as the start
    // of the first packet's length.
    p[8] = static_cast<std::uint8_t>(length >> 8), p[9] = static_cast<std::uint8_t>(length);
    auto b = decodeFabricVPNPacketPayload(p);
    if (length == mesh::maxVPNConnectionIDBytes) {
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(b->VPNConnectionID.size(), length);
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(),
                "invalid fabric vpn packet payload: vpn connection id too long");
    }
  }
  // Reserved bytes are not read.
  auto reserved = decodeFabricVPNPacketPayload(with([](Bytes& p) {
    p[10] = p[11] = 0xff;
    p[20] = p[21] = p[22] = p[23] = 0xee;
  }));
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->Packets, (std::vector<Packet>{{1, 2, 3}, {4, 5}}));
}

// A kept frame or batch, reused as the fabric session's sender and
// receiver do, reads exactly as a fresh one, whatever it held before.
TEST(FabricVPNPacketTest, KeptFrameAndBatchAreRebuiltWhole) {
  // Differs from `small` in id length, packet count, stream, sequence and, through the ACK,
  // traffic class, so a value left over from the previous round would show in the comparisons.
  auto big = input({udp(900), udp(900), tcpAck()});
  big.VPNConnectionID = "a-much-longer-connection-id-than-the-next";
  big.StreamID = 11;
  big.Sequence = 99;
  auto small = input({{0xab}, {}});
  fabricproto::Frame frame;
  mesh::VPNPacketBatchPayload batch;
  // Large, small, large: the kept storage has to shrink and then grow again.
  for (const auto* in : {&big, &small, &big}) {
    ASSERT_TRUE(buildFabricVPNPacketDataFrame(*in, in->Packets, frame));
    auto fresh = NewFabricVPNPacketDataFrame(*in);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(frame, *fresh) << in->VPNConnectionID;
    ASSERT_TRUE(DecodeFabricVPNPacketDataFrameInto(frame, batch));
    EXPECT_EQ(batch, *DecodeFabricVPNPacketDataFrame(*fresh)) << in->VPNConnectionID;
  }
  // A refused build leaves no payload behind; a refused decode no packets.
  auto none = input({{}});
  // `frame` still holds the last big payload here, so finding it empty afterwards shows that the
  // refusal cleared it.
  auto refused = buildFabricVPNPacketDataFrame(none, none.Packets, frame);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid fabric vpn packet frame: empty packet batch");
  EXPECT_TRUE(frame.Payload.empty());
  // The same when the payload encoder refuses, after a frame that filled it.
  ASSERT_TRUE(buildFabricVPNPacketDataFrame(big, big.Packets, frame));
  auto sideways = big;
  // The encoder refuses an unknown direction before it resizes the buffer, so the old bytes are
  // still there until the builder clears them.
  sideways.Direction = "sideways";
  auto unknown = buildFabricVPNPacketDataFrame(sideways, sideways.Packets, frame);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            R"(invalid fabric vpn packet payload: unknown direction "sideways")");
  EXPECT_TRUE(frame.Payload.empty());
  // Without packets left from the loop, the emptiness check after the failed decode would prove
  // nothing.
  ASSERT_FALSE(batch.Packets.empty());
  Bytes cut = NewFabricVPNPacketDataFrame(big)->Payload;
  // Only the last packet is cut short, so the reader has already appended the first two when it
  // fails and has to drop them again.
  cut.pop_back();
  auto bad = decodeFabricVPNPacketPayloadInto(cut, batch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid fabric vpn packet payload: truncated packet");
  EXPECT_TRUE(batch.Packets.empty());
  EXPECT_FALSE(DecodeFabricVPNPacketDataFrameInto(
      fabricproto::Frame{.Type = fabricproto::FramePing, .StreamID = 1}, batch));
}

TEST(FabricVPNPacketTest, FrameCheckAndDirections) {
  auto good = NewFabricVPNPacketDataFrame(input({{1}}));
  ASSERT_TRUE(good);
  // The unary plus turns each lambda into a plain function pointer; two lambdas have different
  // types and could not share one initializer list.
  for (auto edit : {+[](fabricproto::Frame& f) { f.Type = fabricproto::FrameAck; },
                    +[](fabricproto::Frame& f) { f.StreamID = 0; }}) {
    fabricproto::Frame f = *good;
    edit(f);
    auto b = DecodeFabricVPNPacketDataFrame(f);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "invalid fabric vpn packet frame: expected DATA stream frame");
  }
  // Flags, class and sequence are not looked at.
  fabricproto::Frame f = *good;
  f.Flags = 9, f.TrafficClass = fabricproto::TrafficClassControl, f.Sequence = 0;
  EXPECT_TRUE(DecodeFabricVPNPacketDataFrame(f));

  EXPECT_EQ(*fabricVPNPacketDirectionCode("client_to_gateway"), 1);
  EXPECT_EQ(*fabricVPNPacketDirectionCode("gateway_to_client"), 2);
  // Directions are not trimmed, unlike traffic class names, where " Interactive " is accepted
  // below.
  EXPECT_EQ(fabricVPNPacketDirectionCode(" client_to_gateway").error().message(),
            R"(invalid fabric vpn packet payload: unknown direction " client_to_gateway")");
  EXPECT_EQ(*fabricVPNPacketDirectionName(1), "client_to_gateway");
  EXPECT_EQ(*fabricVPNPacketDirectionName(2), "gateway_to_client");
  EXPECT_EQ(fabricVPNPacketDirectionName(3).error().message(),
            "invalid fabric vpn packet payload: unknown direction 3");
}

TEST(FabricVPNPacketTest, FrameClassFollowsTheNameAndTCPControl) {
  struct Case {
    std::string cls;
    std::vector<Packet> packets;
    fabricproto::TrafficClass want;
  };
  // An ACK changes the class only where the name leaves the choice open: "reliable" and
  // "droppable" keep theirs, while "bulk", an unknown name and an empty one are settled by the
  // packets. One ACK anywhere in the batch is enough, as the case with it in second place shows.
  const Case cases[] = {
      {"control", {udp(10)}, fabricproto::TrafficClassControl},
      {" Interactive ", {udp(10)}, fabricproto::TrafficClassInteractive},
      {"reliable", {tcpAck()}, fabricproto::TrafficClassReliable},
      {"droppable", {tcpAck()}, fabricproto::TrafficClassDroppable},
      {"bulk", {udp(10), tcpAck()}, fabricproto::TrafficClassInteractive},
      {"bulk", {udp(10)}, fabricproto::TrafficClassBulk},
      {"dns", {udp(10)}, fabricproto::TrafficClassBulk},
      {"", {tcpAck()}, fabricproto::TrafficClassInteractive},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fabricFrameTrafficClass(c.cls, c.packets), c.want) << c.cls;
  }
  // The same rule seen through the builder, which passes on the input's class name together with
  // the packets.
  auto in = input({tcpAck()});
  EXPECT_EQ(NewFabricVPNPacketDataFrame(in)->TrafficClass, fabricproto::TrafficClassInteractive);
  in.TrafficClass = "reliable";
  EXPECT_EQ(NewFabricVPNPacketDataFrame(in)->TrafficClass, fabricproto::TrafficClassReliable);
}

TEST(FabricVPNPacketTest, ZeroNowStampsTheCurrentTimeReadBackInUTC) {
  auto in = input({{1}});
  // A zero time makes the encoder take the current time, so the stamp can only be bounded by clock
  // readings on either side of the build.
  in.Now = Time{};
  const Time before = Time::now();
  auto f = NewFabricVPNPacketDataFrame(in);
  const Time after = Time::now();
  ASSERT_TRUE(f);
  auto b = DecodeFabricVPNPacketDataFrame(*f);
  ASSERT_TRUE(b);
  // Written as two negated comparisons so that a stamp equal to either reading passes.
  EXPECT_FALSE(b->SentAt < before);
  EXPECT_FALSE(after < b->SentAt);
  EXPECT_EQ(b->SentAt, b->SentAt.utc());
  // An offset time is written as its instant and read back in UTC to the nanosecond.
  in.Now = Time::from_unix(1781510400, 5).in_offset(2 * 3600);
  // Only the instant travels, not the offset: the +02:00 wall clock would read 10:00, and the
  // decoded time prints as 08:00 with Z.
  auto g = DecodeFabricVPNPacketDataFrame(*NewFabricVPNPacketDataFrame(in));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->SentAt.unix_nanos(), Time::from_unix(1781510400, 5).unix_nanos());
  EXPECT_EQ(g->SentAt.format_rfc3339(), "2026-06-15T08:00:00.000000005Z");

  // A peer's sent-at near the int64 ends reads back unchanged.
  for (std::int64_t ns : {std::numeric_limits<std::int64_t>::min() + 0x2305de15,
                          std::numeric_limits<std::int64_t>::max()}) {
    in.Now = Time::from_unix_nanos(ns);
    // The stamp crosses the wire as an unsigned 64-bit value and is cast back to signed, so a
    // negative time has to survive both casts.
    auto h = DecodeFabricVPNPacketDataFrame(*NewFabricVPNPacketDataFrame(in));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->SentAt.unix_nanos(), ns);
  }
}

}  // namespace
}  // namespace qim::vpnruntime

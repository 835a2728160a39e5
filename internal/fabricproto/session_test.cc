/*
 * Exercises a session mostly through HandleFrame, the way a carrier would, and then reads the
 * stream table back with Stream to see what changed. Small builders make the open and data frames,
 * and errText turns a result into text so that one comparison covers both the failure and its
 * message. Each test creates its own session, so no state passes between tests. Within a test the
 * order of the calls matters, because later expectations rest on states left by earlier frames.
 */
#include "internal/fabricproto/session.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qim::fabricproto {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Writes the high four bits of each byte first, so 0xba becomes "ba", the usual notation for a
// digest.
std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

Frame open(std::uint64_t id, TrafficClass cls) {
  return {.Type = FrameOpenStream, .TrafficClass = cls, .StreamID = id};
}
// The class defaults to 0, which a session reads as the stream's own class.
Frame data(std::uint64_t id, std::uint64_t seq, std::string_view payload,
           TrafficClass cls = TrafficClass{0}) {
  return {.Type = FrameData, .TrafficClass = cls, .StreamID = id, .Sequence = seq,
          .Payload = bytesOf(payload)};
}

// A success gives a fixed marker instead of reading an error that is not there, so an unexpected
// success shows up as a plain text mismatch.
std::string errText(const Result<HandledFrame>& r) {
  return r.has_value() ? "<no error>" : r.error().message();
}

// Follows one stream from a refused data frame through opening to acknowledged data, and ends with
// a frame of the wrong class.
TEST(Session, DataIsAcknowledgedWithItsDigest) {
  Session s;
  // Data does not open a stream implicitly, so id 9 has to be opened first.
  EXPECT_EQ(errText(s.HandleFrame(data(9, 1, "abc"))), "fabric stream not found");

  Result<HandledFrame> opened = s.HandleFrame(open(9, TrafficClassInteractive));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->Event.Type, "stream_opened");
  EXPECT_FALSE(opened->Reply.has_value());

  Result<HandledFrame> h = s.HandleFrame(data(9, 42, "abc"));
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->Event.Type, "data");
  // The frame carried class 0, so this value can only come from the stream record. The
  // acknowledgement checked below keeps the 0, which shows that the two are filled separately.
  EXPECT_EQ(h->Event.TrafficClass, TrafficClassInteractive);  // the stream's class
  EXPECT_EQ(h->Event.StreamID, 9u);
  EXPECT_EQ(h->Event.Sequence, 42u);
  EXPECT_EQ(h->Event.Payload, bytesOf("abc"));
  ASSERT_TRUE(h->Reply.has_value());
  const Frame& ack = *h->Reply;
  EXPECT_EQ(ack.Type, FrameAck);
  EXPECT_EQ(ack.TrafficClass, 0);  // the data frame's class field as received
  EXPECT_EQ(ack.StreamID, 9u);
  EXPECT_EQ(ack.Sequence, 42u);
  EXPECT_EQ(ack.Flags, 0);
  // This is the SHA-256 of the three bytes "abc".
  EXPECT_EQ(hex(ack.Payload), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // An explicit class equal to the stream's is echoed in the ack.
  Result<HandledFrame> explicitClass = s.HandleFrame(data(9, 43, "", TrafficClassInteractive));
  ASSERT_TRUE(explicitClass.has_value());
  EXPECT_EQ(explicitClass->Reply->TrafficClass, TrafficClassInteractive);
  EXPECT_TRUE(explicitClass->Event.Payload.empty());
  // Empty data is acknowledged too, with the SHA-256 of zero bytes.
  EXPECT_EQ(hex(explicitClass->Reply->Payload),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The stream was opened as interactive, and a nonzero class must match it exactly.
  EXPECT_EQ(errText(s.HandleFrame(data(9, 44, "x", TrafficClassBulk))),
            "fabric stream traffic class mismatch");
}

TEST(Session, SequencesAreNotCheckedAndCostNoCredit) {
  Session s;
  ASSERT_TRUE(s.OpenStream(3, TrafficClassBulk).has_value());
  // The sequence goes backwards and then repeats, and each frame is still accepted and
  // acknowledged under its own number.
  for (std::uint64_t seq : {5, 3, 5}) {
    Result<HandledFrame> h = s.HandleFrame(data(3, seq, "p"));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->Reply->Sequence, seq);
  }
  // Three data frames have passed and the credit is still the initial 32.
  EXPECT_EQ(s.Stream(3)->Credit, DefaultInitialStreamCredit);
}

TEST(Session, OpeningRules) {
  Session s;
  ASSERT_TRUE(s.HandleFrame(open(9, TrafficClassInteractive)).has_value());
  EXPECT_EQ(errText(s.HandleFrame(open(9, TrafficClassInteractive))), "fabric stream already exists");
  ASSERT_TRUE(s.CloseStream(9).has_value());
  // The closed record still occupies the id, so asking for another class does not help.
  EXPECT_EQ(errText(s.HandleFrame(open(9, TrafficClassBulk))), "fabric stream already exists");
  // Class 0 stands for the stream's class only in data frames; when opening there is no stream to
  // take it from.
  EXPECT_EQ(errText(s.HandleFrame(open(10, TrafficClass{0}))), "unknown fabric traffic class");
  EXPECT_EQ(errText(s.HandleFrame(open(0, TrafficClassBulk))), "invalid fabric frame stream id");
  // Calls OpenStream directly, so its own check of the id is covered without frame validation
  // running first.
  EXPECT_TRUE(is(s.OpenStream(0, TrafficClassBulk).error(), ErrInvalidStreamID));
  // The refused second open changed neither the record nor its closed state.
  EXPECT_EQ(s.Stream(9)->State, StreamStateClosed);
  EXPECT_FALSE(s.Stream(10).has_value());  // a failed frame changes nothing
}

TEST(Session, ConfiguredCreditAndSaturation) {
  Session s(SessionConfig{.InitialStreamCredit = 5});
  ASSERT_TRUE(s.OpenStream(1, TrafficClassControl).has_value());
  EXPECT_EQ(s.Stream(1)->Credit, 5);
  // The number of credits to add is carried in Sequence.
  Frame credit{.Type = FrameStreamCredit, .StreamID = 1, .Sequence = 10};
  Result<HandledFrame> h = s.HandleFrame(credit);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Event.Type, "credit");
  // The configured 5 plus the granted 10.
  EXPECT_EQ(s.Stream(1)->Credit, 15);
  // Grants near the int64 maximum stop there instead of wrapping negative.
  credit.Sequence = std::numeric_limits<std::int64_t>::max();
  // The first grant already reaches the limit, as 15 plus the maximum does not fit. The second
  // starts from the maximum and has to stay there.
  ASSERT_TRUE(s.HandleFrame(credit).has_value());
  ASSERT_TRUE(s.HandleFrame(credit).has_value());
  EXPECT_EQ(s.Stream(1)->Credit, std::numeric_limits<std::int64_t>::max());
  // A sequence read as a negative count adds nothing and is no error.
  credit.Sequence = std::numeric_limits<std::uint64_t>::max();
  // All 64 bits set reads as -1 when cast to a signed count.
  ASSERT_TRUE(s.HandleFrame(credit).has_value());
  EXPECT_EQ(s.Stream(1)->Credit, std::numeric_limits<std::int64_t>::max());
}

TEST(Session, CreditAckCloseResetOnUnknownAndEndedStreams) {
  Session s;
  // Stream 77 is never opened. A grant of 0 returns before the lookup and succeeds, while the
  // grant of 10 below gets as far as the lookup and fails.
  Frame credit{.Type = FrameStreamCredit, .StreamID = 77, .Sequence = 0};
  Result<HandledFrame> zero = s.HandleFrame(credit);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->Event.Type, "credit");
  credit.Sequence = 10;
  EXPECT_EQ(errText(s.HandleFrame(credit)), "fabric stream not found");
  EXPECT_EQ(errText(s.HandleFrame({.Type = FrameAck, .StreamID = 77, .Sequence = 1})),
            "fabric stream not found");
  EXPECT_EQ(errText(s.HandleFrame({.Type = FrameCloseStream, .StreamID = 77})), "fabric stream not found");
  EXPECT_EQ(errText(s.HandleFrame({.Type = FrameResetStream, .StreamID = 77})), "fabric stream not found");

  ASSERT_TRUE(s.OpenStream(4, TrafficClassBulk).has_value());
  ASSERT_TRUE(s.HandleFrame({.Type = FrameCloseStream, .StreamID = 4}).has_value());
  // Closing twice is not an error, so a repeated close frame does no harm.
  ASSERT_TRUE(s.HandleFrame({.Type = FrameCloseStream, .StreamID = 4}).has_value());
  EXPECT_EQ(s.Stream(4)->State, StreamStateClosed);
  // Acks are cumulative and accepted on a closed stream.
  ASSERT_TRUE(s.HandleFrame({.Type = FrameAck, .StreamID = 4, .Sequence = 8}).has_value());
  ASSERT_TRUE(s.HandleFrame({.Type = FrameAck, .StreamID = 4, .Sequence = 3}).has_value());
  // The later acknowledgement of 3 did not lower the 8.
  EXPECT_EQ(s.Stream(4)->HighestAcked, 8u);
  EXPECT_EQ(errText(s.HandleFrame(credit = {.Type = FrameStreamCredit, .StreamID = 4, .Sequence = 1})),
            "fabric stream is closed");
  // A closed stream gives a different error from an unknown one, because its record is still in
  // the table.
  EXPECT_EQ(errText(s.HandleFrame(data(4, 1, "x"))), "fabric stream is closed");

  ASSERT_TRUE(s.HandleFrame({.Type = FrameResetStream, .StreamID = 4}).has_value());
  ASSERT_TRUE(s.HandleFrame({.Type = FrameResetStream, .StreamID = 4}).has_value());
  // Reset replaces closed, and the direct CloseStream call below replaces reset again: the last of
  // the two operations decides the state.
  EXPECT_EQ(s.Stream(4)->State, StreamStateReset);
  ASSERT_TRUE(s.CloseStream(4).has_value());
  EXPECT_EQ(s.Stream(4)->State, StreamStateClosed);
}

TEST(Session, PingIsAnsweredByPong) {
  Session s;
  // No stream 4 exists, yet the ping succeeds, since answering it never consults the stream table.
  Result<HandledFrame> h = s.HandleFrame(
      {.Type = FramePing, .TrafficClass = TrafficClassControl, .StreamID = 4, .Sequence = 7,
       .Payload = bytesOf("abc")});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Event.Type, "ping");
  ASSERT_TRUE(h->Reply.has_value());
  // Compares the whole frame: sequence and payload come back, while the ping's stream id and class
  // are dropped.
  EXPECT_EQ(*h->Reply, (Frame{.Type = FramePong, .Sequence = 7, .Payload = bytesOf("abc")}));
}

TEST(Session, GoAwayEndsTheSessionButNotItsHousekeeping) {
  Session s;
  ASSERT_TRUE(s.OpenStream(1, TrafficClassBulk).has_value());
  ASSERT_TRUE(s.OpenStream(2, TrafficClassBulk).has_value());
  // Resetting stream 2 beforehand shows that go-away ends only streams that are still open.
  ASSERT_TRUE(s.ResetStream(2).has_value());
  Result<HandledFrame> bye = s.HandleFrame({.Type = FrameGoAway});
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ(bye->Event.Type, "goaway");
  EXPECT_TRUE(s.Closed());
  EXPECT_EQ(s.Stream(1)->State, StreamStateClosed);
  EXPECT_EQ(s.Stream(2)->State, StreamStateReset);

  // Stream 1 is closed as well, but acceptData tests the session first, so the session error is
  // the one reported.
  EXPECT_EQ(errText(s.HandleFrame(data(1, 1, "x"))), "fabric session is closed");
  EXPECT_EQ(errText(s.HandleFrame(open(3, TrafficClassBulk))), "fabric session is closed");
  // A ping touches no session state and is still answered after go-away.
  Result<HandledFrame> pong = s.HandleFrame({.Type = FramePing, .Sequence = 2});
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->Reply->Type, FramePong);
  ASSERT_TRUE(s.HandleFrame({.Type = FrameResetStream, .StreamID = 1}).has_value());
  EXPECT_EQ(s.Stream(1)->State, StreamStateReset);
  ASSERT_TRUE(s.HandleFrame({.Type = FrameAck, .StreamID = 1, .Sequence = 1}).has_value());
  // With no sequence set the grant is zero and succeeds without looking at the stream. The grant
  // of 1 that follows is refused, and a reset stream reports the same error as a closed one.
  ASSERT_TRUE(s.HandleFrame({.Type = FrameStreamCredit, .StreamID = 1}).has_value());
  EXPECT_EQ(errText(s.HandleFrame({.Type = FrameStreamCredit, .StreamID = 1, .Sequence = 1})),
            "fabric stream is closed");
  s.Close();  // twice: nothing further
  // The second Close finds no open stream, so the reset made after go-away stays.
  EXPECT_EQ(s.Stream(1)->State, StreamStateReset);
}

TEST(Session, EventOnlyTypesAndValidation) {
  Session s;
  struct Case {
    FrameType type;
    std::string_view event;
  };
  // These types change no stream and get no reply, so a fresh session without streams accepts them
  // and only passes the payload on.
  for (Case c : {Case{FrameHello, "hello"}, Case{FrameAuth, "auth"},
                 Case{FrameSessionReady, "session_ready"}, Case{FramePong, "pong"},
                 Case{FrameRouteUpdate, "route_update"}, Case{FrameNodePressure, "node_pressure"}}) {
    Result<HandledFrame> h = s.HandleFrame({.Type = c.type, .Sequence = 3, .Payload = bytesOf("m")});
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->Event.Type, c.event);
    EXPECT_EQ(h->Event.Payload, bytesOf("m"));
    EXPECT_FALSE(h->Reply.has_value());
  }
  // A type that is not known fails validation and never reaches the default case of the switch.
  EXPECT_EQ(errText(s.HandleFrame({.Type = FrameType{15}})), "unknown fabric frame type");
  // One byte more than the 1 MiB limit of 1048576.
  Frame huge{.Type = FramePing, .Payload = std::vector<std::uint8_t>(1048577)};
  EXPECT_EQ(errText(s.HandleFrame(huge)), "invalid fabric frame payload length: 1048577 > 1048576");
}

TEST(Session, StreamTableIsBounded) {
  Session s;
  // Ids start at 1 because 0 is refused, so the loop fills exactly 4096 records.
  for (std::uint64_t id = 1; id <= MaxSessionStreams; ++id) {
    ASSERT_TRUE(s.OpenStream(id, TrafficClassBulk).has_value()) << id;
  }
  ASSERT_TRUE(s.CloseStream(1).has_value());  // closed records still count
  // Id 4097 is new and would be record 4097, since closing stream 1 freed no place.
  Result<HandledFrame> over = s.HandleFrame(open(MaxSessionStreams + 1, TrafficClassBulk));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(is(over.error(), ErrStreamLimitReached));
  // Id 5 is already present, so the full table does not hide the more exact error.
  EXPECT_EQ(errText(s.HandleFrame(open(5, TrafficClassBulk))), "fabric stream already exists");
  // Existing streams keep working.
  EXPECT_TRUE(s.HandleFrame(data(MaxSessionStreams, 1, "x")).has_value());
}

}  // namespace
}  // namespace qim::fabricproto

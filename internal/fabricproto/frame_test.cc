/*
 * Tests the frame encoder and decoder against byte streams held in memory. Frames usually travel
 * through WriteFrame into a MemoryWriter and back through ReadFrame from a MemoryReader, while bad
 * input is built by patching the bytes of a header or cutting an encoded frame short. Small local
 * readers and writers add what the memory streams lack: immediate errors, stalls between pieces, a
 * record of the buffer sizes offered, and gather writes. Each test builds its own streams and
 * frames, so the order of tests does not matter.
 */
#include "internal/fabricproto/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/fabricproto/memory_stream.h"

namespace qim::fabricproto {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The bytes are copied out before the local writer goes away. A frame that fails validation is
// reported by the EXPECT and yields an empty vector, because nothing was written.
std::vector<std::uint8_t> encode(const Frame& f) {
  MemoryWriter w;
  auto st = WriteFrame(w, f);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return w.bytes();
}

// A valid header for `type` with the given announced length.
std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t len, std::uint64_t stream = 9) {
  // Calling writeHeader directly skips ValidateFrame, so callers can build headers that WriteFrame
  // would refuse, such as type 0 or a length with no payload behind it. The default stream id 9
  // satisfies the types that need a stream.
  Frame f{.Type = FrameType{type}, .StreamID = stream};
  auto h = writeHeader(f, len);
  return {h.begin(), h.end()};
}

// Stream id and sequence use a different value in every byte, so a reversed or misplaced field
// changes the expected bytes. Comparing with a literal array matters because a round trip alone
// would still pass if writer and reader shared the same wrong layout.
TEST(Frame, HeaderLayoutIsBigEndianWithMagicFirst) {
  Frame f{.Type = FrameData,
          .Flags = 0xA1B2,
          .TrafficClass = TrafficClassBulk,
          .StreamID = 0x0102030405060708,
          .Sequence = 0x1112131415161718,
          .Payload = bytesOf("abc")};
  // Offsets: magic at 0, version 1 at 4, type 5 at 5, flags at 6, class 5 at 8, three zero bytes,
  // stream id at 12, sequence at 20, length 3 at 28, payload at 32.
  std::vector<std::uint8_t> want = {'Q', 'I', 'M', 'F', 1, 5, 0xA1, 0xB2, 5, 0, 0, 0,
                                    1,   2,   3,   4,   5, 6, 7,    8,    0x11, 0x12, 0x13, 0x14,
                                    0x15, 0x16, 0x17, 0x18, 0, 0, 0, 3, 'a', 'b', 'c'};
  EXPECT_EQ(encode(f), want);

  MemoryReader r(want);
  Result<Frame> back = ReadFrame(r, 0);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, f);
}

TEST(Frame, RoundTripsThroughChunkedStreams) {
  std::vector<Frame> frames = {
      {.Type = FrameHello},
      {.Type = FrameOpenStream, .TrafficClass = TrafficClassInteractive, .StreamID = 9},
      {.Type = FrameData, .StreamID = 9, .Sequence = 3, .Payload = std::vector<std::uint8_t>(5000, 0x5A)},
      {.Type = FramePing, .Sequence = 7, .Payload = bytesOf("xyz")},
      {.Type = FrameGoAway, .Flags = 0xFFFF},
  };
  // One-byte writes and three-byte reads: every frame needs many calls.
  MemoryWriter w(1);
  for (const Frame& f : frames) ASSERT_TRUE(WriteFrame(w, f).has_value());
  // Three does not divide 32, so a header takes ten reads of 3 bytes and one of 2. The last read
  // is offered only the 2 missing bytes, which keeps it out of the next frame; each ReadFrame call
  // uses a new FrameReader and could not hand over surplus bytes.
  MemoryReader r(w.bytes(), 3);
  for (const Frame& f : frames) {
    Result<Frame> got = ReadFrame(r, 0);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, f);
  }
  // A stream that ends cleanly between frames gives the clean end.
  Result<Frame> end = ReadFrame(r, 0);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(is(end.error(), ErrEOF));
}

TEST(Frame, EmptyPayloadIsExactlyTheHeader) {
  auto bytes = encode({.Type = FramePong});
  EXPECT_EQ(bytes.size(), HeaderSize);
  MemoryReader r(bytes);
  Result<Frame> f = ReadFrame(r, 0);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->Payload.empty());
  // With an announced length of 0 the payload loop is never entered, so no read is tried after the
  // header. On a live stream such a read could wait for a frame that has not been sent.
  EXPECT_EQ(r.consumed(), HeaderSize);
}

TEST(Frame, PayloadLimitIsInclusiveAndNothingIsWrittenPastIt) {
  Frame f{.Type = FrameData, .StreamID = 1, .Payload = std::vector<std::uint8_t>(1048576)};
  // Limit 0 selects the default of 1048576, and the check refuses only sizes greater than it, so a
  // payload of exactly that size passes.
  EXPECT_TRUE(ValidateFrame(f, 0).has_value());
  MemoryWriter ok;
  ASSERT_TRUE(WriteFrame(ok, f).has_value());
  EXPECT_EQ(ok.bytes().size(), HeaderSize + 1048576);
  EXPECT_EQ(ok.writes(), 2u);  // header, then the payload as it is

  f.Payload.push_back(0);
  MemoryWriter w;
  Status st = WriteFrame(w, f);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), ErrInvalidPayloadLen));
  EXPECT_EQ(st.error().message(), "invalid fabric frame payload length: 1048577 > 1048576");
  // Validation comes before the first write, so a refused frame leaves no partial header on the
  // stream.
  EXPECT_EQ(w.writes(), 0u);

  // A caller's own limit.
  EXPECT_EQ(ValidateFrame({.Type = FramePing, .Payload = bytesOf("abcd")}, 3).error().message(),
            "invalid fabric frame payload length: 4 > 3");
}

TEST(Frame, ValidationOrderAndRules) {
  struct Case {
    std::string name;
    Frame frame;
    const Error* want;  // nullptr: valid
  };
  // One byte over the default limit, the smallest payload that fails the length check.
  std::vector<std::uint8_t> big(1048577);
  // The "before" cases carry two faults at once, so the error returned shows which check runs
  // first: type, length, stream id, then class.
  std::vector<Case> cases = {
      {"type 0", {.Type = FrameType{0}}, &ErrUnknownFrameType},
      {"type 15", {.Type = FrameType{15}}, &ErrUnknownFrameType},
      {"class 7", {.Type = FramePing, .TrafficClass = TrafficClass{7}}, &ErrUnknownTraffic},
      {"class 0", {.Type = FramePing}, nullptr},
      {"class 6", {.Type = FramePing, .TrafficClass = TrafficClassDroppable}, nullptr},
      {"type before length", {.Type = FrameType{0}, .Payload = big}, &ErrUnknownFrameType},
      {"length before stream", {.Type = FrameData, .Payload = big}, &ErrInvalidPayloadLen},
      {"stream before class", {.Type = FrameData, .TrafficClass = TrafficClass{9}}, &ErrInvalidStreamID},
  };
  // This list and the next one together cover all 14 type codes, so a new type has to be added to
  // one of them as well as to requiresStream.
  for (FrameType t : {FrameOpenStream, FrameData, FrameAck, FrameStreamCredit, FrameCloseStream,
                      FrameResetStream}) {
    cases.push_back({"stream 0 type " + std::to_string(t), {.Type = t}, &ErrInvalidStreamID});
    cases.push_back({"stream 1 type " + std::to_string(t), {.Type = t, .StreamID = 1}, nullptr});
  }
  for (FrameType t : {FrameHello, FrameAuth, FrameSessionReady, FramePing, FramePong,
                      FrameRouteUpdate, FrameNodePressure, FrameGoAway}) {
    cases.push_back({"no stream type " + std::to_string(t), {.Type = t}, nullptr});
  }
  for (const Case& c : cases) {
    Status st = ValidateFrame(c.frame, 0);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_TRUE(is(st.error(), *c.want)) << c.name << ": " << st.error().message();
    }
  }
  EXPECT_EQ(ErrUnknownFrameType.message(), "unknown fabric frame type");
  EXPECT_EQ(ErrUnknownTraffic.message(), "unknown fabric traffic class");
  EXPECT_EQ(ErrInvalidStreamID.message(), "invalid fabric frame stream id");
}

TEST(Frame, ReadRefusesBadHeaders) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string want;
  };
  // Each header starts out well formed and is then patched at a fixed offset: 0 for the magic, 4
  // for the version, 5 for the type, 8 for the class.
  auto badMagic = header(5, 0);
  badMagic[0] = 'X';
  badMagic[5] = 0;  // a bad type too: the magic decides
  auto version2 = header(5, 0);
  version2[4] = 2;
  auto lenAndType = header(0, 2000000);  // both faults: the length decides on reading
  auto type15 = header(15, 0);
  // A ping needs no stream, so stream id 0 passes and the class check is reached.
  auto class7 = header(7, 0, 0);
  class7[8] = 7;
  auto stream0 = header(5, 0, 0);
  std::vector<Case> cases = {
      {"magic", badMagic, "invalid fabric frame magic"},
      {"version", version2, "unsupported fabric frame version"},
      {"length before type", lenAndType, "invalid fabric frame payload length: 2000000 > 1048576"},
      {"type", type15, "unknown fabric frame type"},
      {"class", class7, "unknown fabric traffic class"},
      {"stream", stream0, "invalid fabric frame stream id"},
  };
  for (const Case& c : cases) {
    MemoryReader r(c.bytes);
    Result<Frame> f = ReadFrame(r, 0);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().message(), c.want) << c.name;
  }
}

TEST(Frame, OversizedAnnouncementFailsAfterTheHeaderAlone) {
  // The header claims 4 GiB - 1 and the stream really carries more bytes: the
  // read must stop at the header, allocating nothing for the payload.
  auto bytes = header(5, 4294967295u);
  bytes.resize(bytes.size() + 4096, 0xEE);
  MemoryReader r(bytes);
  Result<Frame> f = ReadFrame(r, 0);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(is(f.error(), ErrInvalidPayloadLen));
  EXPECT_EQ(f.error().message(), "invalid fabric frame payload length: 4294967295 > 1048576");
  // Exactly 32 bytes consumed shows that the length was refused before any payload read. The
  // length is compared as a 64-bit value, so 4294967295 stays a large positive number instead of
  // turning into -1.
  EXPECT_EQ(r.consumed(), HeaderSize);

  // A smaller limit of the caller's applies the same way.
  auto small = header(5, 11);
  small.resize(small.size() + 11);
  MemoryReader r2(small);
  EXPECT_EQ(ReadFrame(r2, 10).error().message(), "invalid fabric frame payload length: 11 > 10");
  EXPECT_EQ(r2.consumed(), HeaderSize);
}

TEST(Frame, ReservedBytesAndFlagsAreNotChecked) {
  auto bytes = header(5, 0);
  bytes[9] = 0xFF;
  bytes[10] = 0x01;
  bytes[11] = 0x80;
  bytes[6] = 0xFF;
  bytes[7] = 0xFF;
  MemoryReader r(bytes);
  Result<Frame> f = ReadFrame(r, 0);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Flags, 0xFFFF);
  // Written back, the reserved bytes are zero again.
  auto out = encode(*f);
  // The OR is 0 only when all three bytes are 0. The Frame struct has no field for them, so the
  // values read cannot be carried over.
  EXPECT_EQ(out[9] | out[10] | out[11], 0);
}

TEST(Frame, TruncatedStreamsAreUnexpectedEnds) {
  auto full = encode({.Type = FrameData, .StreamID = 2, .Payload = bytesOf("hello")});
  // The cuts fall after the first byte, one byte short of a full header, right after the header,
  // and inside the payload. Even the cut at 32 is an unexpected end, because the header announced
  // 5 more bytes; only an end before the first byte gives ErrEOF.
  for (std::size_t cut : {std::size_t{1}, std::size_t{31}, HeaderSize, HeaderSize + 4}) {
    std::vector<std::uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    MemoryReader r(part);
    Result<Frame> f = ReadFrame(r, 0);
    ASSERT_FALSE(f.has_value()) << cut;
    EXPECT_TRUE(is(f.error(), ErrUnexpectedEOF)) << cut << ": " << f.error().message();
  }
}

TEST(Frame, StreamErrorsPassThrough) {
  Error reset("stream reset by peer");
  MemoryWriter w;
  // The first write takes 10 of the 32 header bytes and the repeated write then fails, so the
  // error comes from the middle of a header.
  w.fail_after(10, reset);
  Status st = WriteFrame(w, {.Type = FramePing});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().same(reset));

  class FailingReader final : public ByteReader {
   public:
    explicit FailingReader(Error e) : e_(std::move(e)) {}
    Result<std::size_t> read(std::span<std::uint8_t>) override { return fail(e_); }
    Error e_;
  } r(reset);
  Result<Frame> f = ReadFrame(r, 0);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().same(reset));
}


// A reader that serves `data` in pieces of at most `piece` bytes, fails with
// `stall` after every piece when asked to, and records the largest buffer
// it was offered (the memory a frame read has committed ahead of the bytes).
class MeteredReader final : public ByteReader {
 public:
  MeteredReader(std::vector<std::uint8_t> data, std::size_t piece, std::optional<Error> stall = {})
      : data_(std::move(data)), piece_(piece), stall_(std::move(stall)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    largestOffer = std::max(largestOffer, buf.size());
    // The exchange clears the flag, so a stall happens once and the next call serves data. The
    // flag starts false, so the first read succeeds. This check precedes the end check, so the
    // last piece is also followed by one stall before ErrEOF.
    if (stall_ && std::exchange(stallNext_, false)) return fail(*stall_);
    if (pos_ >= data_.size()) return fail(ErrEOF);
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    stallNext_ = true;
    return n;
  }
  std::size_t largestOffer = 0;

 private:
  std::vector<std::uint8_t> data_;
  std::size_t piece_;
  std::optional<Error> stall_;
  bool stallNext_ = false;
  std::size_t pos_ = 0;
};

// A header announcing the full 1 MiB commits no more than one chunk beyond
// the bytes that came: a peer that announces and sends nothing costs 64 KiB,
// not a megabyte.
TEST(Frame, PayloadBufferGrowsWithTheBytesReceived) {
  auto announced = header(FrameData, static_cast<std::uint32_t>(DefaultMaxPayload));
  announced.resize(announced.size() + 100, 0x42);  // then the stream ends
  // The piece size of 1 MiB exceeds the data, so only the buffer offered limits a read.
  MeteredReader r(announced, 1 << 20);
  Result<Frame> f = ReadFrame(r, 0);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(is(f.error(), ErrUnexpectedEOF)) << f.error().message();
  EXPECT_LE(r.largestOffer, PayloadReadChunk);

  // A whole frame at the limit still arrives intact through the growing buffer.
  Frame big{.Type = FrameData, .StreamID = 3, .Payload = std::vector<std::uint8_t>(DefaultMaxPayload)};
  // Neighbouring bytes differ and the pattern repeats every 256 bytes, so losing or doubling a
  // piece of 10000 bytes would shift it and fail the comparison.
  for (std::size_t i = 0; i < big.Payload.size(); ++i) big.Payload[i] = static_cast<std::uint8_t>(i * 7);
  MeteredReader whole(encode(big), 10000);
  Result<Frame> back = ReadFrame(whole, 0);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, big);
  // The bound is exact here because 1 MiB is 16 whole chunks. A length that leaves a remainder of
  // up to a quarter chunk may be offered a larger last buffer, up to 80 KiB.
  EXPECT_LE(whole.largestOffer, PayloadReadChunk);
}

// A deadline inside the header or the payload loses nothing: the next read
// of the same FrameReader finishes the frame, and the following one starts
// with the next frame.
TEST(Frame, FrameReaderResumesAfterAStreamError) {
  const Error deadline("deadline exceeded");
  Frame a{.Type = FrameData, .StreamID = 1, .Sequence = 5,
          .Payload = std::vector<std::uint8_t>(PayloadReadChunk + 300, 0x17)};
  Frame b{.Type = FramePing, .Sequence = 6};
  std::vector<std::uint8_t> bytes = encode(a);
  auto more = encode(b);
  bytes.insert(bytes.end(), more.begin(), more.end());

  MeteredReader r(bytes, 7000, deadline);
  FrameReader reader(0);
  std::vector<Frame> got;
  int stalls = 0;
  // The cap of 1000 stalls ends the loop if the reader never completes a frame.
  while (got.size() < 2 && stalls < 1000) {
    Result<Frame> f = reader.read(r);
    if (f) {
      got.push_back(std::move(*f));
      EXPECT_FALSE(reader.midFrame());
      continue;
    }
    ASSERT_TRUE(f.error().same(deadline)) << f.error().message();
    ++stalls;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  // Frame a stalls once after its header and after each of the first 9 of its 10 payload pieces
  // (65836 bytes at 7000 each). The stall due after the tenth piece meets the read of frame b,
  // which makes 11.
  EXPECT_GT(stalls, 10);
  Result<Frame> end = reader.read(r);
  // The stall left over from the last piece may come first, so one retry is needed to reach the
  // end of the stream.
  if (!end && end.error().same(deadline)) end = reader.read(r);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(is(end.error(), ErrEOF)) << end.error().message();
}

// A writer that can gather takes each frame in one write, header first.
TEST(Frame, GatherWriterTakesAFrameInOneWrite) {
  class GatherWriter final : public ByteWriter, public ByteGatherWriter {
   public:
    // Failing here exposes any fall back to plain writes, since WriteFrame would return this
    // error.
    Result<std::size_t> write(std::span<const std::uint8_t>) override { return fail("plain write used"); }
    Status write_all_gather(std::span<const std::span<const std::uint8_t>> parts) override {
      ++calls;
      for (auto p : parts) bytes.insert(bytes.end(), p.begin(), p.end());
      return ok();
    }
    int calls = 0;
    std::vector<std::uint8_t> bytes;
  } w;
  Frame withPayload{.Type = FrameData, .StreamID = 4, .Sequence = 2, .Payload = bytesOf("payload")};
  Frame empty{.Type = FramePong, .Sequence = 3};
  ASSERT_TRUE(WriteFrame(w, withPayload).has_value());
  ASSERT_TRUE(WriteFrame(w, empty).has_value());
  // One call per frame: the first passes header and payload as two parts, the second the header
  // alone.
  EXPECT_EQ(w.calls, 2);
  auto want = encode(withPayload);
  auto second = encode(empty);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(w.bytes, want);
  // A frame that fails validation writes nothing.
  EXPECT_FALSE(WriteFrame(w, Frame{.Type = FrameData}).has_value());
  EXPECT_EQ(w.calls, 2);
}

}  // namespace
}  // namespace qim::fabricproto

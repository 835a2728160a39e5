// Hostile byte streams for the frame reader and the session behind it: a
// peer controls every byte of a fabric stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "internal/fabricproto/frame.h"
#include "internal/fabricproto/memory_stream.h"
#include "internal/fabricproto/session.h"
#include "internal/platform/mutation_test_util.h"

namespace qim::fabricproto {
namespace {

const Error errTestDeadline = Error::sentinel("test read deadline");

// Hands out at most `chunk` bytes per read and fails every third read with a
// deadline-like error, as a QUIC stream with a read deadline does.
class StutteringReader final : public ByteReader {
 public:
  StutteringReader(std::span<const std::uint8_t> data, std::size_t chunk) : inner_(data, chunk) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (++calls_ % 3 == 0) return fail(errTestDeadline);
    return inner_.read(buf);
  }

 private:
  MemoryReader inner_;
  std::size_t calls_ = 0;
};

std::vector<std::uint8_t> encodeAll(const std::vector<Frame>& frames) {
  MemoryWriter w;
  for (const auto& f : frames) EXPECT_TRUE(WriteFrame(w, f).has_value());
  return w.bytes();
}

// A decoded frame writes back to the bytes it was read from, with the
// reserved header bytes zeroed.
void expectReencodes(const Frame& f, std::span<const std::uint8_t> read) {
  MemoryWriter w;
  ASSERT_TRUE(WriteFrame(w, f).has_value());
  std::vector<std::uint8_t> want(read.begin(), read.end());
  std::fill(want.begin() + 9, want.begin() + 12, 0);
  ASSERT_EQ(w.bytes(), want);
}

TEST(FabricFrameFuzz, HostileStreamsDecodeOrFailCleanly) {
  std::vector<std::uint8_t> payload(300, 0xab);
  const std::vector<Frame> session = {
      {.Type = FrameHello, .TrafficClass = TrafficClassControl, .Payload = {'{', '}'}},
      {.Type = FrameOpenStream, .TrafficClass = TrafficClassBulk, .StreamID = 9},
      {.Type = FrameData, .StreamID = 9, .Sequence = 1, .Payload = payload},
      {.Type = FrameStreamCredit, .StreamID = 9, .Sequence = 4},
      {.Type = FramePing, .Sequence = 7, .Payload = {1, 2, 3}},
      {.Type = FrameAck, .StreamID = 9, .Sequence = 1},
      {.Type = FrameCloseStream, .StreamID = 9},
      {.Type = FrameResetStream, .StreamID = 9},
      {.Type = FrameGoAway, .Payload = {'b', 'y', 'e'}},
  };
  std::vector<std::vector<std::uint8_t>> seeds = {encodeAll(session)};
  for (const auto& f : session) seeds.push_back(encodeAll({f}));
  // Header fields of the first frame: type, flags, class, stream id, sequence, length.
  const fuzz::MutationField fields[] = {{5, 1}, {6, 2}, {8, 1}, {12, 8}, {20, 8}, {28, 4}, {4, 1}};

  fuzz::Mutator m(0x51494d46);
  int handled = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    const std::vector<std::uint8_t> in = m.next(seeds, fields);
    const std::int64_t limit = iter % 4 == 0 ? 256 : 0;
    SCOPED_TRACE(::testing::Message() << "iteration " << iter << " size " << in.size());

    // The whole-frame reader, frame after frame, with the session taking each.
    MemoryReader r(in);
    auto s = NewSession({});
    std::vector<Result<Frame>> whole;
    std::size_t total = 0;
    for (;;) {
      const std::size_t before = r.consumed();
      Result<Frame> f = ReadFrame(r, limit);
      whole.push_back(f);
      if (!f) break;
      total += HeaderSize + f->Payload.size();
      ASSERT_LE(total, in.size());
      ASSERT_NO_FATAL_FAILURE(expectReencodes(*f, std::span(in).subspan(before, r.consumed() - before)));
      auto h = s->HandleFrame(std::move(*f));
      if (h) ++handled;
      if (h && h->Reply) {
        ASSERT_TRUE(ValidateFrame(*h->Reply, 0).has_value());
      }
    }

    // The resumable reader over a stuttering stream gives the same frames
    // and the same final error kind.
    StutteringReader sr(in, 1 + m.below(40));
    FrameReader fr(limit);
    for (const auto& want : whole) {
      Result<Frame> got = fr.read(sr);
      while (!got && is(got.error(), errTestDeadline)) got = fr.read(sr);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (got) {
        ASSERT_EQ(*got, *want);
      } else {
        ASSERT_EQ(got.error().message(), want.error().message());
      }
    }
  }
  // The damage must leave enough intact for the session's rules to be reached.
  EXPECT_GT(handled, 1000);
}

}  // namespace
}  // namespace qim::fabricproto

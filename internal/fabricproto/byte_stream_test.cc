#include "internal/fabricproto/byte_stream.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/fabricproto/memory_stream.h"

namespace qim::fabricproto {
namespace {

// A reader replaying a script of results, to reach the corners of read_full.
class ScriptReader final : public ByteReader {
 public:
  std::deque<Result<std::size_t>> script;
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (script.empty()) return fail(ErrEOF);
    const Result<std::size_t>& next = script.front();
    if (next) std::fill_n(buf.begin(), std::min(*next, buf.size()), std::uint8_t{7});
    // Moved out, not copied: returning a copy draws GCC 12's false
    // -Wmaybe-uninitialized at -O2.
    Result<std::size_t> r = std::move(script.front());
    script.pop_front();
    return r;
  }
};

TEST(ReadFull, EndBeforeFirstByteIsCleanEndInsideIsUnexpected) {
  std::uint8_t buf[4];
  const std::uint8_t two[] = {1, 2};
  MemoryReader empty({});
  EXPECT_TRUE(is(read_full(empty, buf).error(), ErrEOF));
  MemoryReader shortr(two);
  EXPECT_TRUE(is(read_full(shortr, buf).error(), ErrUnexpectedEOF));

  ScriptReader zero;  // a read of 0 bytes counts as the end
  zero.script = {std::size_t{2}, std::size_t{0}};
  EXPECT_TRUE(is(read_full(zero, buf).error(), ErrUnexpectedEOF));

  Error boom("stream reset");
  ScriptReader err;
  err.script = {std::size_t{1}, fail(boom)};
  EXPECT_TRUE(read_full(err, buf).error().same(boom));

  ScriptReader liar;  // claims more than offered: never overruns, ends the read
  liar.script = {std::size_t{100}};
  EXPECT_TRUE(read_full(liar, buf).has_value());
}

TEST(WriteAll, RepeatsPartialWritesAndReportsStalls) {
  const std::uint8_t data[] = {1, 2, 3, 4, 5};
  MemoryWriter chunked(2);
  ASSERT_TRUE(write_all(chunked, data).has_value());
  EXPECT_EQ(chunked.bytes(), std::vector<std::uint8_t>(data, data + 5));
  EXPECT_EQ(chunked.writes(), 3u);

  MemoryWriter stalled(0);
  stalled.fail_after(3, Error("pipe broken"));
  Status st = write_all(stalled, data);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "pipe broken");
  EXPECT_EQ(stalled.bytes().size(), 3u);

  class ZeroWriter final : public ByteWriter {
    Result<std::size_t> write(std::span<const std::uint8_t>) override { return 0; }
  } zero;
  EXPECT_TRUE(is(write_all(zero, data).error(), ErrShortWrite));
  EXPECT_EQ(ErrShortWrite.message(), "short write");
}

}  // namespace
}  // namespace qim::fabricproto

// Frame read/write cost per frame at typical sizes, and the session's data
// path (validate, check, SHA-256 acknowledgement) throughput.
#include <benchmark/benchmark.h>

#include "bench/alloc_count/alloc_count.h"
#include "internal/fabricproto/frame.h"
#include "internal/fabricproto/memory_stream.h"
#include "internal/fabricproto/session.h"

namespace qim::fabricproto {
namespace {

// Payload sizes only; the rates below are also worked out from these, without the frame header.
constexpr std::int64_t kSizes[] = {64, 1400, 64 * 1024, 1024 * 1024};

// Stream 9 and the bulk class match what the session benchmarks open before their loops, so change
// them together.
Frame dataFrame(std::size_t size) {
  return {.Type = FrameData, .TrafficClass = TrafficClassBulk, .StreamID = 9, .Sequence = 1,
          .Payload = std::vector<std::uint8_t>(size, 0xA5)};
}

// The caller takes `before` after its setup and calls this straight after the loop. The difference
// is divided by the iterations: 3000 allocations over 1000 frames shows as 3.
void setAllocCounter(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/frame"] = benchmark::Counter(
      static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_WriteFrame(benchmark::State& state) {
  Frame f = dataFrame(static_cast<std::size_t>(state.range(0)));
  MemoryWriter w;
  (void)WriteFrame(w, f);  // reserve the buffer once
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    // Without this the writer would gain another frame on every pass, and the loop would measure a
    // growing buffer.
    w.clear();
    if (!WriteFrame(w, f)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(w.bytes().data());
  }
  setAllocCounter(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_ReadFrame(benchmark::State& state) {
  MemoryWriter w;
  (void)WriteFrame(w, dataFrame(static_cast<std::size_t>(state.range(0))));
  MemoryReader r(w.bytes());
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    // Goes back to the start so that each pass reads the same single frame; a second read would
    // otherwise find the end of the data.
    r.rewind();
    Result<Frame> f = ReadFrame(r, 0);
    if (!f) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(f->Payload.data());
  }
  setAllocCounter(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_HandleFrameData(benchmark::State& state) {
  Session s;
  (void)s.OpenStream(9, TrafficClassBulk);
  // Kept const and passed as it is, so each pass pays for a payload copy. Set beside
  // BM_HandleFrameDataMoved, the gap shows what that copy costs.
  const Frame f = dataFrame(static_cast<std::size_t>(state.range(0)));
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    Result<HandledFrame> h = s.HandleFrame(f);  // copies the payload, as a reader's frame would be moved
    if (!h) state.SkipWithError("handle failed");
    benchmark::DoNotOptimize(h->Reply->Payload.data());
  }
  setAllocCounter(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_HandleFrameDataMoved(benchmark::State& state) {
  Session s;
  (void)s.OpenStream(9, TrafficClassBulk);
  Frame f = dataFrame(static_cast<std::size_t>(state.range(0)));
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    // The move gives the payload away, so the line that returns it must run before the next pass.
    // Otherwise later passes would handle a moved-from payload while the byte rate still counted
    // the full size.
    Result<HandledFrame> h = s.HandleFrame(std::move(f));
    if (!h) state.SkipWithError("handle failed");
    f.Payload = std::move(h->Event.Payload);  // hand the buffer back, as a pooled reader would
    benchmark::DoNotOptimize(h->Reply->Payload.data());
  }
  setAllocCounter(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Passed to Apply, which calls it while the benchmark is being registered, so all four benchmarks
// run at the same sizes and can be compared row by row.
void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : kSizes) b->Arg(n);
}

BENCHMARK(BM_WriteFrame)->Apply(sizes);
BENCHMARK(BM_ReadFrame)->Apply(sizes);
BENCHMARK(BM_HandleFrameData)->Apply(sizes);
BENCHMARK(BM_HandleFrameDataMoved)->Apply(sizes);

}  // namespace
}  // namespace qim::fabricproto

BENCHMARK_MAIN();

// Counts heap allocations made by the process, for benchmarks that report
// allocations per operation. Link alloc_count.cc into the benchmark program:
// it replaces the global operator new.
//
//   auto before = bench::allocations();
//   ... work ...
//   state.counters["allocs/op"] = benchmark::Counter(
//       double(bench::allocations() - before), benchmark::Counter::kAvgIterations);
#pragma once

#include <cstdint>

namespace bench {

// Allocations since the program started, from any thread.
std::uint64_t allocations();
// Bytes requested by those allocations.
std::uint64_t allocated_bytes();

}  // namespace bench

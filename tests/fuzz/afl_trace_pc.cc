// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc, for
// machines where afl++'s GCC plugin refuses the installed GCC build.
//
// GCC calls __sanitizer_cov_trace_pc at the start of every basic block; we
// record the edge (previous block, this block) in AFL++'s shared map, as its
// own instrumentation does. AFL++'s runtime (afl-compiler-rt.o, linked
// beside this) sets up the map, the fork server and persistent mode.
#include <cstdint>

extern "C" {
extern uint8_t* __afl_area_ptr;
void __sanitizer_cov_trace_pc();
}

namespace {
constexpr uintptr_t kMapSize = 1 << 16;
thread_local uintptr_t prev_location = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined))
void __sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t location = ((pc >> 4) ^ (pc << 8)) & (kMapSize - 1);
  uint8_t& cell = __afl_area_ptr[location ^ prev_location];
  cell = static_cast<uint8_t>(cell + 1 + (cell == 255));  // never wraps to zero
  prev_location = location >> 1;
}

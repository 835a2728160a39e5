// The telemetry request a node sends when the control plane's testing flags
// ask for telemetry, and the process readings it carries.
//
// Thread-safety: the functions may be called from any thread; they read the
// process's own figures (allocator statistics and /proc/self) at call time.
#pragma once

#include <cstdint>

#include "internal/client/heartbeat_records.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::agent {

// Readings of this process, taken when asked.
struct ProcessFigures {
  // Bytes of heap the allocator has handed out and not yet taken back
  // (mallinfo2: bytes in use in the arenas plus those in mmapped chunks).
  std::int64_t heap_in_use_bytes = 0;
  // Bytes of memory the operating system has given the process: its
  // resident set (/proc/self/statm). 0 when it cannot be read.
  std::int64_t os_memory_bytes = 0;
  // Threads of the process (/proc/self/status "Threads:"); at least 1, the
  // caller's own, even when the file cannot be read.
  std::int64_t thread_count = 1;
};

ProcessFigures ReadProcessFigures();

// The telemetry request: memory used (heap in use), memory total (from the
// OS), the process's thread count, observed now (UTC), and the payload
// {"agent", "agent_version", "node_name" (the identity's), "os", "arch",
// "goroutines" (the thread count again), "uptime_seconds" (whole seconds on
// the wall clock since `start`), "telemetry_source" "testing_flag"}. CPU,
// disk and network figures are left out. The loop adds its reports to the
// payload afterwards.
client::TelemetryRequest TelemetryPayload(const state::Identity& id, const Time& start);

}  // namespace qim::agent

/*
 * Takes readings of the running process from the allocator and from two /proc/self files, then
 * packs them into a telemetry request. The file readers report 0 when a figure cannot be had
 * instead of failing, so a request is built either way. One set of readings and one clock value
 * serve the whole request, which keeps its repeated figures in agreement.
 */
#include "internal/agent/telemetry.h"

#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <algorithm>
#include <string>

#include "internal/agent/payload.h"

namespace qim::agent {

namespace {

// The architecture as the control plane names it (Go's names).
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

std::int64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  // The resident count is the second field of statm; the first is read only to get past it.
  if (!(in >> size >> resident) || resident < 0) return 0;
  // statm counts pages, not bytes: 2500 resident pages of 4096 bytes make 10240000.
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? resident * page : 0;
}

std::int64_t threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  constexpr std::string_view kKey = "Threads:";
  while (std::getline(in, line)) {
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    std::string_view rest(line);
    rest.remove_prefix(kKey.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::int64_t n = 0;
    // from_chars does not skip leading white space, so the blanks after the key have to be gone by
    // now.
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    (void)p;
    return ec == std::errc() ? n : 0;
  }
  return 0;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  struct mallinfo2 mi = mallinfo2();
  f.heap_in_use_bytes = static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
  f.os_memory_bytes = resident_bytes();
  // A failed read gives 0 and is raised to 1, since the calling thread itself exists.
  f.thread_count = std::max<std::int64_t>(1, threads());
  return f;
}

client::TelemetryRequest TelemetryPayload(const state::Identity& id, const Time& start) {
  const ProcessFigures f = ReadProcessFigures();
  const Time now = Time::now();
  // Whole seconds, the fraction cut off (towards zero, also should the wall
  // clock have been set back).
  const std::int64_t uptime = (now.unix_nanos() - start.unix_nanos()) / 1'000'000'000;

  client::TelemetryRequest req;
  req.MemoryUsedBytes = f.heap_in_use_bytes;
  req.MemoryTotalBytes = f.os_memory_bytes;
  req.ProcessCount = f.thread_count;
  req.Payload = json::Object{
      {"agent", json::Any::of(std::string(AgentProduct))},
      {"agent_version", json::Any::of(std::string(AgentVersion))},
      {"node_name", json::Any::of(id.NodeName)},
      {"os", json::Any::of(std::string("linux"))},
      {"arch", json::Any::of(std::string(kArch))},
      {"goroutines", json::Any::of(f.thread_count)},
      {"uptime_seconds", json::Any::of(uptime)},
      {"telemetry_source", json::Any::of(std::string("testing_flag"))},
  };
  req.ObservedAt = now;
  return req;
}

}  // namespace qim::agent

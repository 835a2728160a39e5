// Production forwarding over real QUIC on loopback: envelopes per second and
// the p50/p99 latency of one SendProduction (request to answer), for a -> c
// directly and a -> b -> c through an intermediate node, with 1.4 KiB and
// 64 KiB payloads. Each node runs its own fabric server and carrier, so a
// send costs one stream per hop on a pooled connection.
//
// "Paced" sends a -> c with every thread of the mesh idle for 400 us between
// sends, about as long as each node idles between its turns in a -> b -> c.
// "InFlight" is a throughput figure, beside the one-at-a-time cases (which
// are latency-bound: one envelope crosses a -> b -> c as two transfers in a
// row): each of its 4 threads sends a -> b -> c back to back, as the VPN
// road carries several flows at once, and bytes/s is their sum.
//
// On a VM a thread woken after a long sleep costs more at every hand-off and
// wake-up than one that slept briefly, so two paced hops, not two
// back-to-back ones, are the like-for-like measure of what a -> b -> c adds.
//
//   build/bench/bench/forwarding/qim_forwarding_bench --benchmark_min_time=3
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/mesh/forwarding_test_mesh.h"

namespace qim::mesh {
namespace {

using testing::MeshTestNode;

const std::vector<std::string> kViaB = {"node-a", "node-b", "node-c"};
const std::vector<std::string> kDirect = {"node-a", "node-c"};

// a knows b and c, b knows c: both paths start at a.
struct BenchMesh {
  MeshTestNode a{"node-a", {}}, b{"node-b", {}}, c{"node-c", {}};
  BenchMesh() {
    if (a.error() || b.error() || c.error()) {
      std::fprintf(stderr, "mesh start failed\n");
      std::abort();
    }
    std::vector<SyntheticRoute> routes = {testing::meshRoute("via-b", kViaB, "vpn_packet"),
                                          testing::meshRoute("direct", kDirect, "vpn_packet")};
    a.connect({{"node-b", {b.candidate()}}, {"node-c", {c.candidate()}}}, routes);
    b.connect({{"node-c", {c.candidate()}}}, routes);
    c.connect({}, routes);
  }
};

BenchMesh& mesh() {
  static BenchMesh* m = new BenchMesh();  // lives for the whole run; servers end with the process
  return *m;
}

// Context switches and CPU time (user and system) of the whole process: all
// three nodes run in it.
struct Usage {
  double switches = 0, cpu_us = 0;
  static Usage now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw),
            static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)};
  }
};

// A compact JSON payload of exactly `bytes` bytes.
std::string payloadOf(std::size_t bytes) {
  const std::string head = R"({"packets":[")", tail = R"("]})";
  return head + std::string(bytes - head.size() - tail.size(), 'A') + tail;
}

void forward(benchmark::State& state, const std::vector<std::string>& path, const char* route,
             std::chrono::microseconds idleBetween = {}) {
  BenchMesh& m = mesh();
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const ProductionEnvelope envelope = testing::meshEnvelope(path, route, payloadOf(bytes));
  const std::string next = path[1];
  auto ctx = Context::background();
  // Warm the pooled connections so the handshake is not measured.
  for (int i = 0; i < 3; ++i) {
    if (!m.a.production()->SendProduction(ctx, next, envelope)) {
      state.SkipWithError("warm-up send failed");
      return;
    }
  }
  m.c.clearDeliveries();

  std::vector<double> micros;
  micros.reserve(1 << 16);
  // c records a copy of every envelope it delivers: cleared once it holds
  // about 4 MiB, so the recording (fresh memory, page faults) stays a small
  // part of what is measured at either size.
  const std::size_t clearEvery = std::max<std::size_t>(1, (std::size_t{4} << 20) / bytes);
  const Usage u0 = Usage::now();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = m.a.production()->SendProduction(ctx, next, envelope);
    auto took = std::chrono::steady_clock::now() - start;
    if (!r || !r->Delivered) {
      state.SkipWithError(r ? "not delivered" : r.error().message().c_str());
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    if (micros.size() % clearEvery == 0) m.c.clearDeliveries();
    if (idleBetween.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(idleBetween);
      state.ResumeTiming();
    }
  }
  const Usage u1 = Usage::now();
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))];
  };
  state.counters["envelopes/s"] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  const double n = static_cast<double>(micros.size());
  state.counters["cs_per_env"] = (u1.switches - u0.switches) / n;
  state.counters["cpu_us_per_env"] = (u1.cpu_us - u0.cpu_us) / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ForwardDirectAToC(benchmark::State& state) { forward(state, kDirect, "direct"); }
void BM_ForwardAThroughBToC(benchmark::State& state) { forward(state, kViaB, "via-b"); }

void BM_ForwardAThroughBToCInFlight(benchmark::State& state) {
  BenchMesh& m = mesh();
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const ProductionEnvelope envelope = testing::meshEnvelope(kViaB, "via-b", payloadOf(bytes));
  auto ctx = Context::background();
  // Before the loop, so outside the timing (the threads start it together).
  if (!m.a.production()->SendProduction(ctx, kViaB[1], envelope)) {
    state.SkipWithError("warm-up send failed");
    return;
  }
  const std::size_t clearEvery = std::max<std::size_t>(1, (std::size_t{4} << 20) / bytes);
  std::size_t sent = 0;
  for (auto _ : state) {
    auto r = m.a.production()->SendProduction(ctx, kViaB[1], envelope);
    if (!r || !r->Delivered) {
      state.SkipWithError(r ? "not delivered" : r.error().message().c_str());
      return;
    }
    if (++sent % clearEvery == 0) m.c.clearDeliveries();
  }
  state.counters["envelopes/s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
void BM_ForwardDirectAToCPaced(benchmark::State& state) {
  forward(state, kDirect, "direct", std::chrono::microseconds(400));
}

BENCHMARK(BM_ForwardDirectAToC)
    ->Arg(1434)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForwardAThroughBToC)
    ->Arg(1434)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForwardAThroughBToCInFlight)
    ->Arg(65536)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForwardDirectAToCPaced)
    ->Arg(1434)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qim::mesh

BENCHMARK_MAIN();

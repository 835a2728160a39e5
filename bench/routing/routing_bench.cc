// Route choice over a realistic set (8 routes) and pressure accounting under
// contention (8 threads acquiring and releasing channels).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/alloc_count/alloc_count.h"
#include "internal/fabric/fabric_channel_router.h"
#include "internal/fabric/fabric_route_pressure.h"
#include "internal/fabric/fabric_route_scheduler.h"

namespace qim::mesh {
namespace {

// The figures vary with i so that routes score on different inputs: i = 3 gives 28 ms latency, no
// jitter, a loss of 3 and 9 active channels. For i up to 7 at most 21 of the 64 channels are in
// use, and route 5 alone is degraded.
FabricRoute benchRoute(int i) {
  return FabricRoute{.RouteID = "route-" + std::to_string(i),
                     .ClusterID = "cluster-1",
                     .DestinationNodeID = "node-b",
                     .Hops = {{.NodeID = "node-a"},
                              {.NodeID = "relay-" + std::to_string(i), .Mode = "relay_quic",
                               .Address = "10.0.1." + std::to_string(i) + ":19443"},
                              {.NodeID = "node-b", .Mode = "direct_quic", .Address = "10.0.0.2:19443",
                               .PeerCertSHA256 = std::string(64, 'a')}},
                     .BaseLatencyMs = 20 + (i * 7) % 13,
                     .JitterMs = i % 3,
                     .LossPermille = i % 5,
                     .Capacity = 64,
                     .ActiveChannels = i * 3,
                     .RelayCount = i % 2,
                     .Healthy = true,
                     .Degraded = i == 5};
}

// One primary, four warm and three cold routes make eight; the degraded route 5 is the first cold
// one.
FabricRouteSet benchSet() {
  FabricRouteSet s{.TargetKind = "node", .TargetID = "node-b", .Primary = benchRoute(0)};
  for (int i = 1; i < 5; ++i) s.WarmStandby.push_back(benchRoute(i));
  for (int i = 5; i < 8; ++i) s.ColdFallbacks.push_back(benchRoute(i));
  return s;
}

// The forbidden hop lies on none of the routes, so it is part of the input without ruling a route
// out.
FabricChannelSpec benchSpec() {
  return {.ChannelID = "ch-1", .ClusterID = "cluster-1", .SourceNodeID = "node-a",
          .TargetKind = "node", .TargetID = "node-b", .ForbiddenHops = {"node-x"}};
}

// The caller reads `before` right ahead of its loop. The library divides by the iterations: 3,000
// allocations in 1,000 iterations show as 3.
void allocCounter(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::allocations() - before),
                                                   benchmark::Counter::kAvgIterations);
}

void BM_ChooseRoute8(benchmark::State& state) {
  const FabricRouteScheduler s = NewFabricRouteScheduler({});
  const FabricRouteSet set = benchSet();
  const FabricChannelSpec spec = benchSpec();
  // One fixed time serves all iterations, so reading the clock is not measured.
  const Time now = Time::now();
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    Result<FabricRouteChoice> c = s.ChooseRoute(spec, set, now);
    if (!c) state.SkipWithError("no route");
    benchmark::DoNotOptimize(c->Score);
  }
  allocCounter(state, before);
}
BENCHMARK(BM_ChooseRoute8);

// Uses the same routes and spec as BM_ChooseRoute8, so the two figures can be set side by side.
void BM_OpenChannel8(benchmark::State& state) {
  const FabricChannelRouter r = NewFabricChannelRouter({.MaxAckLatencyMs = 2000});
  const FabricRouteSet set = benchSet();
  const FabricChannelSpec spec = benchSpec();
  const Time now = Time::now();
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    FabricChannelOutcome o = r.OpenChannel(spec, set, now);
    benchmark::DoNotOptimize(o.Channel.RouteID.data());
  }
  allocCounter(state, before);
}
BENCHMARK(BM_OpenChannel8);

// One tracker shared by all benchmark threads; each thread works on one of 8 routes.
FabricRoutePressureTracker* g_tracker = nullptr;

void BM_AcquireRelease(benchmark::State& state) {
  // The other threads use the tracker only inside the loop, which begins for all threads together,
  // after this line.
  if (state.thread_index() == 0) g_tracker = new FabricRoutePressureTracker();
  const std::string id = "route-" + std::to_string(state.thread_index() % 8);
  for (auto _ : state) {
    FabricRouteRelease release = g_tracker->Acquire(id);
    // Releasing in the same iteration keeps a thread from holding more than one channel at a time.
    release();
  }
  // The library lets threads leave the loop together, so none still uses the tracker when thread 0
  // deletes it.
  if (state.thread_index() == 0) {
    delete g_tracker;
    g_tracker = nullptr;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AcquireRelease)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace qim::mesh

BENCHMARK_MAIN();

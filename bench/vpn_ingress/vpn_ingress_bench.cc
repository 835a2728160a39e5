// The client packet ingress's hot path, each figure beside its baseline in
// the same run:
//   flow classification          beside FNV-1a-32 over the packet's first 40 bytes
//   scheduleClientPackets        beside classifying the same packets alone (the
//                                copying form, and the moving one the send path calls)
//   SendClientPacketBatch        beside the envelope builder on the same packets
//   a 1 ms forward transport     before and after a 16-packet burst beside an
//                                interactive channel (bulk then keeps window 1)
//   window and snapshot          at 10, 1000 and 16384 channels, and a window
//                                call's wait beside back-to-back snapshots
//
//   scripts/build bench -j3 qim_vpn_ingress_bench &&
//   build/bench/bench/vpn_ingress/qim_vpn_ingress_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench/alloc_count/alloc_count.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"
#include "internal/vpnflow/flow_key.h"
#include "internal/vpningress/ingress_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;
using testing::ingressRoute;
using testing::kIngressCluster;
using testing::kIngressNode;

Packet tcpV4() {
  return testing::ipv4({.proto = 6, .payload = testing::tcpSegment(0x18, 1000 - 40)});
}
Packet udpV6() { return testing::ipv6(17, testing::udpDatagram(1000 - 48)); }
Packet shortV4() { return Packet{0x45, 0, 0, 20, 0, 0}; }

// The ratios' own figures: a baseline and what is set beside it, timed in
// alternating short rounds; each round gives a ratio and the medians are
// reported, so other programs on a shared machine move neither much.
struct Paired {
  double baselineNs = 0;
  double subjectNs = 0;
  double ratio = 0;
};

template <class A, class B>
Paired pairedNanosPerOp(A baseline, B subject, int perRound) {
  constexpr int kRounds = 101;
  auto timed = [&](auto& f) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < perRound; ++i) f();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           perRound;
  };
  std::vector<double> base, subj, ratio;
  for (int r = 0; r < kRounds; ++r) {
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = timed(baseline);
      b = timed(subject);
    } else {
      b = timed(subject);
      a = timed(baseline);
    }
    base.push_back(a);
    subj.push_back(b);
    ratio.push_back(b / a);
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return {median(base), median(subj), median(ratio)};
}

void fnv40(const Packet& p) { benchmark::DoNotOptimize(fnv1a32(std::span(p.data(), 40))); }

void BM_Fnv1a32First40(benchmark::State& state) {
  const Packet p = tcpV4();
  for (auto _ : state) fnv40(p);
}
BENCHMARK(BM_Fnv1a32First40);

void classifyBench(benchmark::State& state, const Packet& p) {
  const auto allocs = bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(classifyPacketFlow(p, 8));
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(bench::allocations() - allocs), benchmark::Counter::kAvgIterations);
  // The baseline hashes the first 40 bytes of the same packet.
  const Packet base = tcpV4();
  const Paired m = pairedNanosPerOp(
      [&] { fnv40(base); }, [&] { benchmark::DoNotOptimize(classifyPacketFlow(p, 8)); }, 1 << 12);
  state.counters["ns/op"] = m.subjectNs;
  state.counters["fnv40_ns"] = m.baselineNs;
  state.counters["x_fnv40"] = m.ratio;
}
void BM_ClassifyIPv4TCP(benchmark::State& state) { classifyBench(state, tcpV4()); }
void BM_ClassifyIPv6UDP(benchmark::State& state) { classifyBench(state, udpV6()); }
void BM_ClassifyHashKey(benchmark::State& state) { classifyBench(state, shortV4()); }
BENCHMARK(BM_ClassifyIPv4TCP);
BENCHMARK(BM_ClassifyIPv6UDP);
BENCHMARK(BM_ClassifyHashKey);

// 64 packets of 1000 bytes over `flows` flows.
std::vector<Packet> batchOf(int flows) {
  std::vector<Packet> out;
  for (int i = 0; i < 64; ++i) {
    out.push_back(testing::udpFlowPacket(static_cast<std::uint16_t>(40000 + i % flows), 1000 - 28));
  }
  return out;
}

void classifyAll(const std::vector<Packet>& packets) {
  for (const auto& p : packets) benchmark::DoNotOptimize(classifyPacketFlow(p, 8));
}

void BM_ClassifyBatchBaseline(benchmark::State& state) {
  const auto packets = batchOf(static_cast<int>(state.range(0)));
  for (auto _ : state) classifyAll(packets);
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_ClassifyBatchBaseline)->Arg(1)->Arg(64);

void BM_ScheduleClientPackets(benchmark::State& state) {
  // One scheduler for every run; each thread has its own connection's channels.
  static const FabricFlowSchedulerPtr s = NewFabricFlowScheduler(0, 0);
  const auto packets = batchOf(static_cast<int>(state.range(0)));
  const std::string id = "vpn-" + std::to_string(state.thread_index());
  // Completing the batches keeps the channels' depths, and so every
  // admission, as in a running ingress.
  auto scheduleOnce = [&] {
    auto got = s->scheduleClientPackets(id, "bulk", packets);
    for (auto& b : got.Batches) s->Complete(b);
    benchmark::DoNotOptimize(got);
  };
  for (auto _ : state) scheduleOnce();
  state.SetItemsProcessed(state.iterations() * 64);
  if (state.threads() == 1) {
    const Paired m = pairedNanosPerOp([&] { classifyAll(packets); }, scheduleOnce, 16);
    state.counters["ns/packet"] = m.subjectNs / 64;
    state.counters["classify_ns/packet"] = m.baselineNs / 64;
    state.counters["x_classify"] = m.ratio;
  }
}
BENCHMARK(BM_ScheduleClientPackets)->Arg(1)->Arg(64)->Threads(1)->Threads(8)->UseRealTime();

// The form the send path calls: the packets' buffers move into the batches
// (and back out for the next round, a move per packet).
void BM_ScheduleClientPacketsMoved(benchmark::State& state) {
  const FabricFlowSchedulerPtr s = NewFabricFlowScheduler(0, 0);
  const auto packets = batchOf(static_cast<int>(state.range(0)));
  std::vector<Packet> in = packets;
  auto scheduleOnce = [&] {
    auto got = s->scheduleClientPackets("vpn-0", "bulk", std::move(in));
    in.clear();
    for (auto& b : got.Batches) {
      s->Complete(b);
      for (auto& p : b.Packets) in.push_back(std::move(p));
    }
  };
  for (auto _ : state) scheduleOnce();
  state.SetItemsProcessed(state.iterations() * 64);
  const Paired m = pairedNanosPerOp([&] { classifyAll(packets); }, scheduleOnce, 16);
  state.counters["ns/packet"] = m.subjectNs / 64;
  state.counters["classify_ns/packet"] = m.baselineNs / 64;
  state.counters["x_classify"] = m.ratio;
}
BENCHMARK(BM_ScheduleClientPacketsMoved)->Arg(1)->Arg(64)->UseRealTime();

std::shared_ptr<testing::RecordingForwardTransport> instantForward() {
  return std::make_shared<testing::RecordingForwardTransport>(
      testing::RecordingForwardTransport::Rule{}, 0, false);
}

FabricClientPacketIngressPtr benchIngress(std::shared_ptr<mesh::ProductionForwardTransport> f) {
  return NewFabricClientPacketIngress(
      {.ForwardTransport = std::move(f),
       .Routes = fixedFabricClientRoutes({ingressRoute("r1", {kIngressNode, "node-b", "node-c"})}),
       .FlowScheduler = NewFabricFlowScheduler(0, 0),
       .ClusterID = kIngressCluster,
       .LocalNodeID = kIngressNode});
}

void BM_EnvelopeBuilderBaseline(benchmark::State& state) {
  const auto packets = batchOf(1);
  for (auto _ : state) {
    mesh::ProductionVPNPacketEnvelopeInput in{.RouteID = "r1",
                                              .ClusterID = kIngressCluster,
                                              .SourceNodeID = kIngressNode,
                                              .DestinationNodeID = "node-c",
                                              .CurrentHopNodeID = "node-b",
                                              .NextHopNodeID = "node-c",
                                              .RoutePath = {kIngressNode, "node-b", "node-c"},
                                              .VPNConnectionID = "v1",
                                              .Direction = "client_to_gateway",
                                              .Packets = packets};
    benchmark::DoNotOptimize(mesh::NewProductionVPNPacketBatchEnvelope(in));
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_EnvelopeBuilderBaseline)->UseRealTime();

void BM_SendClientPacketBatch(benchmark::State& state) {
  auto in = benchIngress(instantForward());
  const auto packets = batchOf(static_cast<int>(state.range(0)));
  const Context ctx = Context::background();
  for (auto _ : state) {
    if (!in->SendClientPacketBatch(ctx, kIngressCluster, "v1", packets)) {
      state.SkipWithError("send failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_SendClientPacketBatch)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// Every send waits 1 ms, as a neighbour's answer would.
class SlowForward final : public mesh::ProductionForwardTransport {
 public:
  Result<mesh::ProductionForwardResult> SendProduction(const Context&, std::string_view,
                                                       const mesh::ProductionEnvelope&) override {
    std::this_thread::sleep_for(1ms);
    return mesh::ProductionForwardResult{.Accepted = true};
  }
};

// Arg 0: a fresh ingress; 1: after one interactive upload and one 16-packet
// burst in a bulk channel.
void BM_SlowForwardEightFlows(benchmark::State& state) {
  auto in = benchIngress(std::make_shared<SlowForward>());
  const Context ctx = Context::background();
  if (state.range(0) == 1) {
    (void)in->SendClientPacketBatchWithTrafficClass(ctx, kIngressCluster, "v0", "interactive",
                                                    {testing::udpFlowPacket(1)});
    std::vector<Packet> burst(16, testing::udpFlowPacket(2));
    (void)in->SendClientPacketBatch(ctx, kIngressCluster, "v0", burst);
  }
  std::vector<Packet> packets;
  for (auto port : testing::distinctFlowPorts(8)) {
    for (int i = 0; i < 8; ++i) packets.push_back(testing::udpFlowPacket(port, 1000 - 28));
  }
  for (auto _ : state) (void)in->SendClientPacketBatch(ctx, kIngressCluster, "v1", packets);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(packets.size()));
  state.counters["bulk_window"] = static_cast<double>(
      in->flowScheduler()->RecommendedParallelSendWindowForTrafficClass("bulk", 4));
}
BENCHMARK(BM_SlowForwardEightFlows)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// An ingress whose scheduler holds `n` idle channels.
FabricClientPacketIngressPtr withChannels(int n) {
  auto in = benchIngress(instantForward());
  auto s = in->flowScheduler();
  const std::vector<Packet> p{testing::udpFlowPacket(1)};
  for (int i = 0; i < n; ++i) {
    // Appended, not "v" + to_string: GCC 12 warns falsely (-Wrestrict) on that form.
    std::string id = "v";
    id += std::to_string(i);
    for (auto& b : s->scheduleClientPackets(id, "bulk", p).Batches) {
      s->Complete(b);
    }
  }
  return in;
}

void BM_Window(benchmark::State& state) {
  auto in = withChannels(static_cast<int>(state.range(0)));
  auto s = in->flowScheduler();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->RecommendedParallelSendWindowForTrafficClass("bulk", 4));
  }
}
BENCHMARK(BM_Window)->Arg(10)->Arg(1000)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
  auto in = withChannels(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(in->Snapshot(kIngressCluster));
}
BENCHMARK(BM_Snapshot)->Arg(10)->Arg(1000)->Arg(16384)->Unit(benchmark::kMicrosecond);

// A window call while another thread takes snapshots back to back: how
// long the call waits for the scheduler's mutex, which the snapshot holds
// for its copy of the channel figures. Mean and worst call, in µs.
void BM_WindowBesideSnapshots(benchmark::State& state) {
  auto in = withChannels(static_cast<int>(state.range(0)));
  auto s = in->flowScheduler();
  std::atomic<bool> stop{false};
  std::thread snapshots([&] {
    while (!stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(s->Snapshot());
  });
  double worst = 0, total = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s->RecommendedParallelSendWindowForTrafficClass("bulk", 4));
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, us);
    total += us;
    ++calls;
    // Calls 20 µs apart, so that they meet every phase of the snapshots.
    while (std::chrono::steady_clock::now() - t0 < 20us) {
    }
  }
  stop = true;
  snapshots.join();
  state.counters["mean_us"] = calls > 0 ? total / static_cast<double>(calls) : 0;
  state.counters["max_us"] = worst;
}
BENCHMARK(BM_WindowBesideSnapshots)
    ->Arg(16384)
    ->Iterations(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qim::vpnruntime

BENCHMARK_MAIN();

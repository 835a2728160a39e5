// The gateway's data path: a raw TUN echo loop beside the gateway carrying
// the same echoes from an in-memory transport; the packet inbox beside a
// plain mutex and condition-variable deque; checksum repair per packet.
//
//   scripts/build bench qim_vpn_gateway_bench &&
//   build/bench/bench/vpn_gateway/qim_vpn_gateway_bench
//
// The TUN benchmarks run in a network namespace the program enters first
// (root and /dev/net/tun needed; otherwise they are skipped with the reason).
#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "bench/alloc_count/alloc_count.h"
#include "internal/platform/tun/tun.h"
#include "internal/vpnruntime/checksum.h"
#include "internal/vpnruntime/gateway.h"
#include "internal/vpnruntime/packet_inbox.h"
#include "internal/vpnruntime/packet_test_util.h"
#include "tests/support/netns_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Bytes;

constexpr std::size_t kEchoBytes = 1000;
constexpr int kBatch = 64;
constexpr int kInFlight = 2048;  // packets per iteration, kBatch at a time

// An ICMP echo request 10.77.0.2 -> 10.77.0.1 of kEchoBytes, numbered.
Packet echoRequest(std::uint16_t seq) {
  return testing::withChecksums(testing::ipv4(
      {.proto = 1, .payload = testing::icmpEcho(0x7777, seq, kEchoBytes - 28), .dst = 0x0a4d0001}));
}

bool runOK(const std::vector<std::string>& argv) {
  bool failed = false;
  testing::command(argv, &failed);
  return !failed;
}

double rawPacketsPerSecond = 0;

void BM_RawTunEcho(benchmark::State& state) {
  if (!testing::netnsSkipReason().empty()) {
    state.SkipWithError(testing::netnsSkipReason().c_str());
    return;
  }
  auto dev = platform::tun::Device::Open("qimraw0");
  if (!dev || !runOK({"ip", "addr", "add", "10.77.0.1/24", "dev", "qimraw0"}) ||
      !runOK({"ip", "link", "set", "qimraw0", "mtu", "1000", "txqueuelen", "10000", "up"})) {
    state.SkipWithError("raw tun set-up failed");
    return;
  }
  std::atomic<int> replies{0};
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    std::vector<std::uint8_t> buf(65535);
    while (!stop) {
      auto n = (*dev)->Read(buf);
      if (!n) return;
      if (*n >= 28 && buf[20] == 0) ++replies;
    }
  });
  std::vector<Packet> requests;
  for (int i = 0; i < kInFlight; ++i)
    requests.push_back(echoRequest(static_cast<std::uint16_t>(i)));
  std::uint64_t packets = 0;
  Clock::duration busy{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int target = replies.load() + kInFlight;
    for (const Packet& p : requests) (void)(*dev)->Write(p);
    while (replies.load() < target && Clock::now() - t0 < 5s) std::this_thread::yield();
    busy += Clock::now() - t0;
    packets += kInFlight;
  }
  stop = true;
  (*dev)->Wake();
  reader.join();
  rawPacketsPerSecond = static_cast<double>(packets) / std::chrono::duration<double>(busy).count();
  state.counters["packets/s"] = rawPacketsPerSecond;
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  (void)(*dev)->Close();
}
BENCHMARK(BM_RawTunEcho)->UseRealTime()->Unit(benchmark::kMillisecond);

// Serves queued batches to the gateway and counts what it uploads.
class MemoryTransport final : public PacketTransport {
 public:
  Result<std::vector<Packet>> ReceiveGatewayPacketBatch(const Context& ctx,
                                                        std::chrono::nanoseconds timeout) override {
    std::unique_lock lk(mu_);
    if (!ctx.wait_until(cv_, lk, Clock::now() + timeout, [&] { return !queue_.empty(); })) {
      return std::vector<Packet>{};
    }
    auto b = std::move(queue_.front());
    queue_.pop_front();
    return b;
  }
  Status SendGatewayPacketBatch(const Context&, std::span<const Packet> packets) override {
    uploaded_ += static_cast<int>(packets.size());
    return ok();
  }
  void queue(std::vector<std::vector<Packet>>& batches) {
    {
      std::lock_guard lk(mu_);
      for (auto& b : batches) queue_.push_back(std::move(b));
    }
    cv_.notify_all();
  }
  int uploaded() const { return uploaded_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::vector<Packet>> queue_;
  std::atomic<int> uploaded_{0};
};

void BM_GatewayEcho(benchmark::State& state) {
  if (!testing::netnsSkipReason().empty()) {
    state.SkipWithError(testing::netnsSkipReason().c_str());
    return;
  }
  auto transport = std::make_shared<MemoryTransport>();
  Gateway gw(nullptr);
  gw.Configure({.ClusterID = "c1", .VPNConnectionID = "bench", .InterfaceName = "qimbench0"});
  gw.SetTransport(transport);
  if (auto st = gw.EnsureStarted(Context::background()); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  (void)runOK({"ip", "link", "set", "qimbench0", "txqueuelen", "10000"});
  std::uint64_t packets = 0, allocs = 0;
  Clock::duration busy{};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<Packet>> batches(kInFlight / kBatch);
    for (int i = 0; i < kInFlight; ++i) {
      batches[static_cast<std::size_t>(i / kBatch)].push_back(
          echoRequest(static_cast<std::uint16_t>(i)));
    }
    const std::uint64_t a0 = ::bench::allocations();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const int target = transport->uploaded() + kInFlight;
    transport->queue(batches);
    while (transport->uploaded() < target && Clock::now() - t0 < 5s) std::this_thread::yield();
    busy += Clock::now() - t0;
    allocs += ::bench::allocations() - a0;
    packets += kInFlight;
  }
  gw.Stop();
  gw.WaitStopped(10s);
  const double rate = static_cast<double>(packets) / std::chrono::duration<double>(busy).count();
  state.counters["packets/s"] = rate;
  if (rawPacketsPerSecond > 0) state.counters["ratio_to_raw"] = rate / rawPacketsPerSecond;
  state.counters["allocs/packet"] = static_cast<double>(allocs) / static_cast<double>(packets);
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(BM_GatewayEcho)->UseRealTime()->Unit(benchmark::kMillisecond);

// The inbox and a plain deque per key, both carrying whole batches: the
// benchmark thread enqueues, `receivers` threads share the keys.
struct PlainQueues {
  struct Key {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<mesh::VPNPacketBatchPayload> q;
  };
  explicit PlainQueues(int keys) : keys(static_cast<std::size_t>(keys)) {}
  void put(int k, std::span<const Packet> packets) {
    Key& key = keys[static_cast<std::size_t>(k)];
    {
      std::lock_guard lk(key.mu);
      key.q.push_back({.Packets = cleanPacketBatch(packets)});
    }
    key.cv.notify_one();
  }
  bool take(int k, std::chrono::microseconds wait) {
    Key& key = keys[static_cast<std::size_t>(k)];
    std::unique_lock lk(key.mu);
    if (!key.cv.wait_for(lk, wait, [&] { return !key.q.empty(); })) return false;
    auto b = std::move(key.q.front());
    key.q.pop_front();
    return true;
  }
  std::vector<Key> keys;
};

template <bool UseInbox>
void BM_QueueBatches(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  const int receivers = static_cast<int>(state.range(1));
  const bool downstream = state.range(2) != 0;
  const std::string direction = downstream ? "gateway_to_client" : "client_to_gateway";
  const int perIteration = downstream ? 256 : 4096;
  auto inbox = NewFabricPacketInbox(4096);
  PlainQueues plain(keys);
  std::vector<std::string> ids;
  for (int k = 0; k < keys; ++k) ids.push_back("vpn-" + std::to_string(k));
  const std::vector<Packet> batch{testing::ipv4({.payload = testing::udpDatagram(100)})};

  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int r = 0; r < receivers; ++r) {
    threads.emplace_back([&, r] {
      // One receiver serving several keys looks at each in turn.
      const bool alone = keys / receivers <= 1;
      while (!stop) {
        for (int k = r % keys; k < keys && !stop; k += receivers) {
          // A downstream receive needs room for the 2 ms priority grace.
          const auto wait = alone        ? std::chrono::microseconds(100000)
                            : downstream ? std::chrono::microseconds(5000)
                                         : std::chrono::microseconds(50);
          bool got;
          if constexpr (UseInbox) {
            auto r2 = inbox->Receive(Context::background(), ids[static_cast<std::size_t>(k)],
                                     direction, wait);
            got = r2 && !r2->empty();
          } else {
            got = plain.take(k, wait);
          }
          if (got) ++received;
        }
      }
    });
  }
  std::uint64_t batches = 0;
  for (auto _ : state) {
    const int target = received.load() + perIteration;
    for (int i = 0; i < perIteration; ++i) {
      const int k = i % keys;
      if constexpr (UseInbox) {
        (void)inbox->DeliverLocalPacketBatch(ids[static_cast<std::size_t>(k)], direction, batch);
      } else {
        plain.put(k, batch);
      }
    }
    while (received.load() < target) std::this_thread::yield();
    batches += static_cast<std::uint64_t>(perIteration);
  }
  stop = true;
  threads.clear();
  state.SetItemsProcessed(static_cast<std::int64_t>(batches));
  state.counters["batches/s"] =
      benchmark::Counter(static_cast<double>(batches), benchmark::Counter::kIsRate);
}
void queueArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"keys", "receivers", "downstream"});
  for (int downstream : {0, 1}) {
    for (int keys : {1, 64}) {
      for (int receivers : {1, 8}) b->Args({keys, receivers, downstream});
    }
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
}
BENCHMARK(BM_QueueBatches<true>)->Name("BM_InboxEnqueueReceive")->Apply(queueArgs);
BENCHMARK(BM_QueueBatches<false>)->Name("BM_MutexDequeBaseline")->Apply(queueArgs);

// The common case: a datagram whose checksums verify and are kept.
void BM_ChecksumRepair(benchmark::State& state) {
  Packet p = testing::withChecksums(testing::ipv4(
      {.proto = 17,
       .payload = testing::udpDatagram(static_cast<std::size_t>(state.range(0)) - 28)}));
  const std::uint64_t a0 = ::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalizeIPv4PacketChecksums(p));
  }
  state.counters["allocs/packet"] = benchmark::Counter(
      static_cast<double>(::bench::allocations() - a0), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_ChecksumRepair)->Arg(64)->Arg(576)->Arg(1000)->Arg(1500);

}  // namespace
}  // namespace qim::vpnruntime

int main(int argc, char** argv) {
  // Before any thread exists: the TUN benchmarks change only this namespace.
  qim::vpnruntime::testing::enterFreshProcessNetns();
  if (qim::vpnruntime::testing::netnsSkipReason().empty()) {
    qim::vpnruntime::testing::command({"ip", "link", "set", "lo", "up"});
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The gateway's data path: a raw TUN echo loop beside the gateway carrying
// the same echoes from an in-memory transport; the packet inbox beside a
// plain mutex and condition-variable deque; checksum repair per packet; how
// long an echo reply waits behind a bulk download on a next hop of fixed rate;
// a push into a full upload lane under a flood of one-packet flows.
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
#include "internal/vpnflow/checksum.h"
#include "internal/vpngateway/gateway.h"
#include "internal/vpngateway/gateway_test_util.h"
#include "internal/vpnflow/packet_inbox.h"
#include "internal/vpnflow/packet_test_util.h"
#include "internal/vpnqueue/flow_queue.h"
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

// The uploader held in a send, the normal lane full, and each packet from
// the internet of a flow of its own: every push makes room from the flow
// holding the most.
void BM_FullLanePushUnderAFloodOfFlows(benchmark::State& state) {
  vpnqueue::DropCounters drops;
  vpnqueue::FlowQueue<int> lane({.maxItems = vpnGatewayNormalLanePackets}, &drops);
  const vpnqueue::Clock::time_point t{};
  std::uint64_t flow = 0;
  for (std::size_t i = 0; i < vpnGatewayNormalLanePackets; ++i) lane.push(flow++, 0, 100, t);
  for (auto _ : state) lane.push(flow++, 0, 100, t);
  state.counters["flows"] = static_cast<double>(lane.flowCount());
}
BENCHMARK(BM_FullLanePushUnderAFloodOfFlows);

// A next hop that carries `bytesPerSecond`: each upload takes as long as its
// bytes need. Notes when each echo reply (ICMP, numbered) left.
class RoadTransport final : public PacketTransport {
 public:
  explicit RoadTransport(double bytesPerSecond) : rate_(bytesPerSecond) {}
  Result<std::vector<Packet>> ReceiveGatewayPacketBatch(const Context& ctx,
                                                        std::chrono::nanoseconds timeout) override {
    (void)ctx.sleep_for(std::min<std::chrono::nanoseconds>(timeout, 100ms));
    return std::vector<Packet>{};
  }
  Status SendGatewayPacketBatch(const Context&, std::span<const Packet> packets) override {
    std::size_t bytes = 0;
    for (const Packet& p : packets) bytes += p.size();
    std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
    const auto now = Clock::now();
    std::lock_guard lk(mu_);
    bulkBytes_ += bytes;
    last_ = now;
    for (const Packet& p : packets) {
      if (p.size() >= 28 && p[9] == 1) left_[static_cast<std::uint16_t>(p[26] << 8 | p[27])] = now;
    }
    return ok();
  }
  std::map<std::uint16_t, Clock::time_point> left() {
    std::lock_guard lk(mu_);
    return left_;
  }
  // Bytes carried and when the last upload ended.
  std::pair<std::size_t, Clock::time_point> carried() {
    std::lock_guard lk(mu_);
    return {bulkBytes_, last_};
  }

 private:
  const double rate_;
  std::mutex mu_;
  std::map<std::uint16_t, Clock::time_point> left_;
  std::size_t bulkBytes_ = 0;
  Clock::time_point last_{};
};

// How long an echo reply waits in the gateway behind a bulk TCP download:
// 1000-byte data segments read from the device at `load` percent of a 16
// MB/s next hop (the road's 8-flow rate), an echo reply every 20 ms beside
// them, for 3 s. Reports the replies' wait from their write into the device
// to the end of their upload (p50, p99, max), those never uploaded, and the
// rate carried. No root needed: the device is one end of a socket pair.
void BM_EchoBehindBulk(benchmark::State& state) {
  constexpr double kRoad = 16e6;
  const double load = static_cast<double>(state.range(0)) / 100;
  std::vector<double> waits;
  int lost = 0, sent = 0;
  double carried = 0;
  for (auto _ : state) {
    auto runner = std::make_shared<testing::RecordingRunner>();
    const hostNetwork host{.Runner = runner, .ProcNetIPv4 = "/nonexistent/qim"};
    int peer = -1;
    Gateway gw(nullptr, {}, host);
    gw.Configure({.ClusterID = "c1", .VPNConnectionID = "bench"});
    auto road = std::make_shared<RoadTransport>(kRoad);
    gw.SetTransport(road);
    gw.SetDeviceOpener(
        [&](const GatewaySettings&) { return testing::PairDevice::make(peer, host); });
    if (auto st = gw.EnsureStarted(Context::background()); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    const Packet segment = testing::withChecksums(testing::ipv4(
        {.proto = 6, .payload = testing::tcpSegment(0x18, 960), .src = 0xc6120002, .dst = 0x0a4d0002}));
    std::map<std::uint16_t, Clock::time_point> written;
    std::mutex writeMu;
    std::atomic<bool> stop{false};
    const auto t0 = Clock::now();
    std::jthread bulk([&] {
      const double perMs = load * kRoad / 1000 / static_cast<double>(segment.size());
      double due = 0;
      for (int ms = 0; !stop; ++ms) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms));
        for (due += perMs; due >= 1; --due) {
          std::lock_guard lk(writeMu);
          (void)::write(peer, segment.data(), segment.size());
        }
      }
    });
    for (std::uint16_t seq = 0; Clock::now() - t0 < 3s; ++seq) {
      Packet reply = testing::ipv4({.proto = 1, .payload = testing::icmpEcho(0x4242, seq, 56),
                                    .src = 0xc6120002, .dst = 0x0a4d0002});
      reply[20] = 0;  // echo reply
      reply = testing::withChecksums(reply);
      {
        std::lock_guard lk(writeMu);
        written[seq] = Clock::now();
        (void)::write(peer, reply.data(), reply.size());
      }
      std::this_thread::sleep_until(t0 + (seq + 1) * 20ms);
    }
    stop = true;
    bulk.join();
    std::this_thread::sleep_for(2500ms);  // what is still queued may leave, or age out
    const auto [bytes, last] = road->carried();
    carried += static_cast<double>(bytes) / std::chrono::duration<double>(last - t0).count() / 1e6;
    const auto left = road->left();
    for (const auto& [seq, at] : written) {
      ++sent;
      auto it = left.find(seq);
      if (it == left.end()) {
        ++lost;
        continue;
      }
      waits.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
    }
    gw.Stop();
    gw.WaitStopped(10s);
    ::close(peer);
  }
  std::sort(waits.begin(), waits.end());
  auto at = [&](double q) {
    return waits.empty() ? 0.0 : waits[static_cast<std::size_t>(q * (waits.size() - 1))];
  };
  state.counters["echo_p50_ms"] = at(0.5);
  state.counters["echo_p99_ms"] = at(0.99);
  state.counters["echo_max_ms"] = waits.empty() ? 0.0 : waits.back();
  state.counters["echo_lost"] = lost;
  state.counters["echo_sent"] = sent;
  state.counters["uploaded_MB/s"] = carried / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EchoBehindBulk)->Arg(80)->Arg(125)->Arg(200)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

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

// The fabric VPN packet batch: building a frame from a batch and reading the
// batch back, beside copying the same packets (a fresh packet list, as every
// packet path takes one) and a flat memcpy of their bytes. 1000-byte
// packets, 1, 64 and 1024 per batch.
//
// The list copy makes what the decoder makes (a fresh list, one allocation
// per packet) and copies each byte once; encode+decode copies each byte
// twice (into the frame's payload and out of it) and allocates the payload
// and the batch's id besides (schema and direction refer to constants), so
// it reads at most about half the copy's rate: where the bytes dominate
// (64, 1024 packets) it sits near that, at 1 packet the allocations do (the
// payload, 24 bytes over the packet, misses the allocator's per-thread
// cache that the packet itself hits).
#include <benchmark/benchmark.h>

#include <cstring>

#include "internal/vpnruntime/fabric_vpn_packet.h"

namespace qim::vpnruntime {
namespace {

constexpr std::size_t kPacketBytes = 1000;

std::vector<Packet> batch(std::int64_t n) {
  std::vector<Packet> out;
  for (std::int64_t i = 0; i < n; ++i) out.emplace_back(kPacketBytes, static_cast<std::uint8_t>(i));
  return out;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) *
                          static_cast<std::int64_t>(kPacketBytes));
}

void BM_QVPBEncodeDecode(benchmark::State& state) {
  FabricVPNPacketFrameInput in{.StreamID = 9,
                               .Sequence = 1,
                               .VPNConnectionID = "vpn-bench-connection",
                               .Direction = "gateway_to_client",
                               .TrafficClass = "bulk",
                               .Packets = batch(state.range(0)),
                               .Now = Time::from_unix(1781510400, 0)};
  for (auto _ : state) {
    auto f = NewFabricVPNPacketDataFrame(in);
    if (!f) state.SkipWithError("encode failed");
    auto b = DecodeFabricVPNPacketDataFrame(*f);
    if (!b) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b->Packets.data());
  }
  setBytes(state);
}

// The two halves apart.
void BM_QVPBEncode(benchmark::State& state) {
  FabricVPNPacketFrameInput in{.StreamID = 9,
                               .VPNConnectionID = "vpn-bench-connection",
                               .Direction = "gateway_to_client",
                               .Packets = batch(state.range(0)),
                               .Now = Time::from_unix(1781510400, 0)};
  for (auto _ : state) {
    auto f = NewFabricVPNPacketDataFrame(in);
    benchmark::DoNotOptimize(f->Payload.data());
  }
  setBytes(state);
}

void BM_QVPBDecode(benchmark::State& state) {
  auto f = NewFabricVPNPacketDataFrame({.StreamID = 9,
                                        .VPNConnectionID = "vpn-bench-connection",
                                        .Direction = "gateway_to_client",
                                        .Packets = batch(state.range(0)),
                                        .Now = Time::from_unix(1781510400, 0)});
  for (auto _ : state) {
    auto b = DecodeFabricVPNPacketDataFrame(*f);
    benchmark::DoNotOptimize(b->Packets.data());
  }
  setBytes(state);
}

void BM_CopyPacketList(benchmark::State& state) {
  const std::vector<Packet> in = batch(state.range(0));
  for (auto _ : state) {
    std::vector<Packet> copy = in;
    benchmark::DoNotOptimize(copy.data());
  }
  setBytes(state);
}

void BM_CopyFlatBytes(benchmark::State& state) {
  const std::vector<Packet> in = batch(state.range(0));
  std::vector<std::uint8_t> out(in.size() * kPacketBytes);
  for (auto _ : state) {
    std::uint8_t* p = out.data();
    for (const Packet& packet : in) {
      std::memcpy(p, packet.data(), packet.size());
      p += packet.size();
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}

BENCHMARK(BM_QVPBEncodeDecode)->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_QVPBEncode)->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_QVPBDecode)->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_CopyPacketList)->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_CopyFlatBytes)->Arg(1)->Arg(64)->Arg(1024);

}  // namespace
}  // namespace qim::vpnruntime

BENCHMARK_MAIN();

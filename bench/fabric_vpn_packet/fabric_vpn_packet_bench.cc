// The fabric VPN packet batch: building a frame from a batch and reading the
// batch back, beside copying the same packets (a fresh packet list, as every
// packet path takes one) and a flat memcpy of their bytes. 1000-byte
// packets, 1, 64 and 1024 per batch.
//
// Encode+decode works as the fabric session's sender and receiver do: the
// sender keeps one frame whose payload storage each batch is built into, the
// receiver keeps one batch that each frame is decoded into and whose packets
// then leave as a fresh list of their own (the receiver returns them). So
// per batch both sides make the same fresh list (one allocation for it and
// one per packet); encode+decode copies each byte twice (into the payload
// and out of it) to the list copy's once, so it reads at most about half the
// copy's rate. The "Fresh" variant builds a new frame and a new batch every
// time (the payload and the batch's id allocated besides).
#include <benchmark/benchmark.h>

#include <cstring>
#include <utility>

#include "internal/vpngateway/fabric_vpn_packet.h"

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

FabricVPNPacketFrameInput benchInput(std::int64_t n) {
  return {.StreamID = 9,
          .Sequence = 1,
          .VPNConnectionID = "vpn-bench-connection",
          .Direction = "gateway_to_client",
          .TrafficClass = "bulk",
          .Packets = batch(n),
          .Now = Time::from_unix(1781510400, 0)};
}

void BM_QVPBEncodeDecode(benchmark::State& state) {
  const FabricVPNPacketFrameInput in = benchInput(state.range(0));
  fabricproto::Frame frame;
  mesh::VPNPacketBatchPayload decoded;
  for (auto _ : state) {
    if (!buildFabricVPNPacketDataFrame(in, in.Packets, frame)) state.SkipWithError("encode failed");
    if (!DecodeFabricVPNPacketDataFrameInto(frame, decoded)) state.SkipWithError("decode failed");
    std::vector<Packet> packets = std::exchange(decoded.Packets, {});
    benchmark::DoNotOptimize(packets.data());
  }
  setBytes(state);
}

void BM_QVPBEncodeDecodeFresh(benchmark::State& state) {
  const FabricVPNPacketFrameInput in = benchInput(state.range(0));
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
BENCHMARK(BM_QVPBEncodeDecodeFresh)->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_QVPBEncode)->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_QVPBDecode)->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_CopyPacketList)->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_CopyFlatBytes)->Arg(1)->Arg(64)->Arg(1024);

}  // namespace
}  // namespace qim::vpnruntime

BENCHMARK_MAIN();

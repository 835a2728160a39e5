// Throughput of the control-plane client's heavy decodes: a 1 MB mesh
// configuration reply and a 4 MiB VPN packet batch body.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/client/mesh_config_reply.h"
#include "internal/client/mesh_config_records.h"
#include "internal/client/packet_batch.h"
#include "internal/platform/json.h"

namespace qim::client {
namespace {

void BM_DecodeMeshConfigReply(benchmark::State& state) {
  const std::string body = bench::mesh_config_reply(1 << 20);
  for (auto _ : state) {
    // The parse sits inside the timed loop, so this figure covers reading the text as well as
    // filling the records. A new cfg each time means no iteration reuses storage that an earlier
    // one grew.
    auto doc = json::Document::parse(body);
    SyntheticMeshConfig cfg;
    Status st = readSyntheticMeshConfigReply(doc->root(), cfg);
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeMeshConfigReply)->Unit(benchmark::kMillisecond);

// The parse alone, to tell the reader's share from the record decoding's.
void BM_ParseMeshConfigReply(benchmark::State& state) {
  // The same body as in BM_DecodeMeshConfigReply, so the time per iteration here can be subtracted
  // from that one's to leave the record decoding.
  const std::string body = bench::mesh_config_reply(1 << 20);
  for (auto _ : state) {
    auto doc = json::Document::parse(body);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseMeshConfigReply)->Unit(benchmark::kMillisecond);

// About 4 MiB of packets of the given size.
std::vector<Packet> packets_of(size_t size) {
  // Each packet is charged 4 bytes beyond its own size, and the division rounds down, so the total
  // stays within the limit. With a limit of 4 MiB, 1400-byte packets give 4194304 / 1404 = 2987 of
  // them, and 65535-byte ones give 63.
  std::vector<Packet> packets(vpnPacketBatchMaxBytes / (size + 4), Packet(size, 0x45));
  return packets;
}

void BM_EncodeVPNPacketBatch(benchmark::State& state) {
  const auto packets = packets_of(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = encodeVPNPacketBatch(packets);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeVPNPacketBatch)->Arg(1400)->Arg(65535)->Unit(benchmark::kMicrosecond);

void BM_DecodeVPNPacketBatch(benchmark::State& state) {
  // Encoded once ahead of the loop, so only decoding is timed.
  const auto body = encodeVPNPacketBatch(packets_of(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto packets = decodeVPNPacketBatch(body);
    if (!packets) state.SkipWithError(packets.error().message().c_str());
    benchmark::DoNotOptimize(packets);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeVPNPacketBatch)->Arg(1400)->Arg(65535)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qim::client

BENCHMARK_MAIN();

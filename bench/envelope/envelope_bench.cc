// Production envelope cost on a receiving node (decode, both halves of the
// envelope check that need no configuration, re-encode for the next hop) at
// 1 KiB, 64 KiB and 256 KiB payloads, and request/reply frames per second
// through the QUIC fabric server on loopback, with its event logger on and off.
#include <benchmark/benchmark.h>

#include "bench/alloc_count/alloc_count.h"
#include "internal/fabric/fabric_quic_server.h"
#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/quic_stream_io.h"
#include "internal/fabricproto/frame.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/platform/quic/node_cert.h"
#include "internal/platform/quic/quic.h"

namespace qim::mesh {
namespace {

namespace quic = platform::quic;

// The node that checks the envelopes. Its cluster and node must agree with the ClusterID and
// CurrentHopNodeID that envelopeOf fills in.
const PeerIdentity kLocal{.ClusterID = "cluster-1", .NodeID = "node-b"};
// A fixed time used both to build and to validate the envelope, so the outcome doesn't depend on
// when the benchmark runs.
const Time kNow = Time::from_unix(1765785600);

// A VPN envelope addressed to node-b whose encoded payload is close to
// `bytes` (never above the channel limit).
ProductionEnvelope envelopeOf(std::int64_t bytes) {
  // Sets aside 200 bytes for what surrounds the packet and takes 3 raw bytes for every 4 that
  // remain: 1024 gives 824 * 3 / 4 = 618. Pass at least 200, because a negative result would
  // become a huge size in the cast.
  const auto raw = static_cast<std::size_t>((bytes - 200) * 3 / 4);
  auto env = NewProductionVPNPacketBatchEnvelope({.MessageID = "m-1",
                                                  .RouteID = "r1",
                                                  .ClusterID = kLocal.ClusterID,
                                                  .SourceNodeID = "node-a",
                                                  .DestinationNodeID = "node-c",
                                                  .CurrentHopNodeID = "node-b",
                                                  .NextHopNodeID = "node-c",
                                                  .RoutePath = {"node-a", "node-b", "node-c"},
                                                  .VPNConnectionID = "vpn-1",
                                                  .Direction = "client_to_gateway",
                                                  .Packets = {VPNPacket(raw, 0x45)},
                                                  .Now = kNow});
  return env.value();
}

void BM_EnvelopeDecodeValidateEncode(benchmark::State& state) {
  const std::string wire = json::marshal(envelopeOf(state.range(0))).value();
  // Read after the input has been built, so its allocations are left out. The counter covers the
  // whole process, so anything that allocates between here and the second reading is charged to
  // the loop.
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    ProductionEnvelope e;
    if (!json::unmarshal(wire, e)) state.SkipWithError("decode failed");
    if (!ValidateProductionEnvelope(kLocal, e, kNow)) state.SkipWithError("invalid");
    // Changed after validation, so the check sees the values as they arrived and the encoder
    // writes those for the next hop.
    --e.TTL;
    ++e.HopCount;
    auto out = json::marshal(e);
    if (!out) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out->data());
  }
  // Must come before the payload_bytes line, which builds another envelope and would add its
  // allocations to the count.
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::allocations() - before),
                                                   benchmark::Counter::kAvgIterations);
  state.counters["payload_bytes"] = static_cast<double>(envelopeOf(state.range(0)).PayloadLength);
  // The rate is over the whole encoded envelope, not just its payload, which payload_bytes reports
  // on its own.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_EnvelopeDecodeValidateEncode)->Arg(1024)->Arg(64 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);

// range(0): 0 = production forward request on fabric stream 1, 1 = session
// data on an opened fabric stream (acknowledged by the session);
// range(1): event logger off (0) or on (1, formatting each record as a line).
void BM_ServerRequestReply(benchmark::State& state) {
  const bool session = state.range(0) == 1;
  const bool logging = state.range(1) == 1;
  auto cert = quic::make_node_certificate("node-b").value();
  // The logger holds a reference to this, so it is declared ahead of the server and outlives it.
  // It is atomic because records may be logged from the server's threads while this one reads it.
  std::atomic<std::uint64_t> lines{0};
  // Port 0 lets the system pick a free port; the dial below asks the server for the address it
  // got.
  QUICFabricServerConfig cfg{
      .ListenAddr = "127.0.0.1:0",
      .TLSConfig = quic::node_server_tls(cert, {}),
      .ProductionForwardHandler = [](const Context&, const ProductionEnvelope& e) -> Result<ProductionForwardResult> {
        return ProductionForwardResult{.Accepted = true, .Forwarded = true, .By = kLocal, .MessageID = e.MessageID,
                                       .RouteID = e.RouteID, .NextNodeID = e.NextHopNodeID};
      }};
  if (logging) {
    // Does the work of making a log line but writes it nowhere, so the cost measured is formatting
    // and not output.
    cfg.Logger = [&lines](const FabricSessionEventLogEntry& e) {
      auto text = json::marshal(e);
      std::string line = "fabric_quic_event=" + text.value_or("");
      benchmark::DoNotOptimize(line.data());
      lines.fetch_add(1, std::memory_order_relaxed);
    };
  }
  auto server = StartQUICFabricServer(Context::background(), cfg).value();
  auto ep = quic::Endpoint::client().value();
  // The client identifies the server by the SHA-256 of the certificate made above, with no server
  // name given.
  auto conn = ep.dial(Context::background(), *server->Addr(),
                      quic::ClientTls{.alpn = {FabricQUICALPN}, .pin_sha256 = cert.sha256, .server_name = {}})
                  .value();
  auto stream = conn.open_stream(Context::background()).value();
  // One connection and one stream carry every request, so the handshake and the opening of the
  // stream stay outside the timing.
  QUICStreamIO io(stream);

  fabricproto::Frame request;
  if (session) {
    (void)fabricproto::WriteFrame(io, {.Type = fabricproto::FrameOpenStream,
                                       .TrafficClass = fabricproto::TrafficClassBulk,
                                       .StreamID = 2});
    // The stream ID and traffic class repeat those of the open frame just written; data must name
    // a stream the session has opened.
    request = {.Type = fabricproto::FrameData, .TrafficClass = fabricproto::TrafficClassBulk, .StreamID = 2,
               .Payload = std::vector<std::uint8_t>(1024, 0x45)};
  } else {
    // Encoded once and sent unchanged each time, so the client's own encoding of the envelope is
    // not part of the round trip.
    const std::string body = json::marshal(envelopeOf(1024)).value();
    request = {.Type = fabricproto::FrameData, .TrafficClass = fabricproto::TrafficClassReliable,
               .StreamID = ProductionForwardQUICStreamID, .Payload = {body.begin(), body.end()}};
  }
  for (auto _ : state) {
    ++request.Sequence;
    if (!fabricproto::WriteFrame(io, request)) state.SkipWithError("write failed");
    // Waits for the answer before the next write, so one request is in flight at a time and the
    // rate is that of full round trips.
    auto reply = fabricproto::ReadFrame(io, 0);
    if (!reply) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(reply->Payload.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // A total for the run, not a figure per request. It stays 0 with the logger off, since nothing
  // else adds to it.
  state.counters["log_lines"] = static_cast<double>(lines.load());
  conn.close(0, "done");
  (void)server->Close();
}
// Runs all four pairings of session and logger. Real time is used because much of the work happens
// on the server's threads, which this thread's CPU time would miss.
BENCHMARK(BM_ServerRequestReply)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"session", "logger"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace qim::mesh

BENCHMARK_MAIN();

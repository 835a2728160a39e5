// Loopback latency of one fabric request on the pooled QUIC carrier
// (Connect + Send + reply + Close on a pooled connection), printed beside the
// raw QUIC layer's new-stream round trip on one connection in the same run;
// the ratio shows what the carrier adds.
//   scripts/build bench qim_fabric_transport_bench && build/bench/bench/fabric_transport/qim_fabric_transport_bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/fabric_worker_pool.h"
#include "internal/fabric/quic_stream_io.h"
#include "internal/fabricproto/frame.h"
#include "internal/platform/quic/node_cert.h"
#include "internal/platform/quic/quic.h"

namespace qim::bench {
namespace {

namespace quic = platform::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Echoes every frame back on its stream. Streams are served on a pool of
// reused threads, as the fabric server does, so no thread is made per
// request on either side of the measurement.
void serve(quic::Endpoint ln, Context ctx) {
  mesh::fabricWorkerPool tasks({.MaxWorkers = 64, .KeepIdle = 64});
  for (;;) {
    auto c = ln.accept(ctx);
    if (!c) return;
    (void)tasks.Submit([&tasks, conn = *c, ctx]() mutable {
      for (;;) {
        auto st = conn.accept_stream(ctx);
        if (!st) return;
        (void)tasks.Submit([s = *st]() mutable {
          mesh::QUICStreamIO io(s);
          for (;;) {
            auto f = fabricproto::ReadFrame(io, 0);
            if (!f || !fabricproto::WriteFrame(io, *f)) break;
          }
          (void)s.close_write();
        });
      }
    });
  }
}

struct Dist {
  std::vector<double> us;
  double pct(double p) {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<size_t>(p * static_cast<double>(us.size())))];
  }
};

double since_us(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

int run(int iterations) {
  auto cert = quic::make_node_certificate("bench-peer");
  if (!cert) die(cert.error().message());
  auto ln = quic::Listen("127.0.0.1:0", quic::node_server_tls(*cert, {mesh::FabricQUICALPN}));
  if (!ln) die(ln.error().message());
  auto [life, stop] = with_cancel(Context::background());
  std::jthread server([ep = *ln, life] { serve(ep, life); });
  std::string endpoint = "127.0.0.1:" + std::to_string(ln->port());

  fabricproto::Frame frame;
  frame.Type = fabricproto::FrameData;
  frame.TrafficClass = fabricproto::TrafficClassReliable;
  frame.StreamID = 1;
  frame.Sequence = 2;
  frame.Payload.assign(64, 'x');

  // The carrier: one pooled connection, a new session per request.
  mesh::QUICFabricTransport transport;
  mesh::FabricTransportTarget target;
  target.PeerID = "bench-peer";
  target.Endpoint = endpoint;
  target.PeerCertSHA256 = cert->sha256;
  target.Timeout = 5s;
  Dist carrier;
  for (int i = 0; i < iterations + 50; ++i) {
    auto ctx = with_timeout(Context::background(), 10s).first;
    auto t0 = Clock::now();
    auto s = transport.Connect(ctx, target);
    if (!s) die(s.error().message());
    if (auto st = (*s)->Send(ctx, frame); !st) die(st.error().message());
    auto reply = (*s)->Receive(ctx);
    if (!reply) die(reply.error().message());
    (void)(*s)->Close();
    if (i >= 50) carrier.us.push_back(since_us(t0));  // the first ones include the handshake
  }

  // The raw layer: a new stream per request on one connection.
  quic::ClientTls tls{{mesh::FabricQUICALPN}, cert->sha256, ""};
  auto conn = quic::Dial(with_timeout(Context::background(), 10s).first, endpoint, tls);
  if (!conn) die(conn.error().message());
  Dist raw;
  for (int i = 0; i < iterations + 50; ++i) {
    auto ctx = with_timeout(Context::background(), 10s).first;
    auto t0 = Clock::now();
    auto st = conn->open_stream(ctx);
    if (!st) die(st.error().message());
    mesh::QUICStreamIO io(*st);
    if (auto w = fabricproto::WriteFrame(io, frame); !w) die(w.error().message());
    auto f = fabricproto::ReadFrame(io, 0);
    if (!f) die(f.error().message());
    (void)st->close_write();
    st->cancel_read(0);
    if (i >= 50) raw.us.push_back(since_us(t0));
  }

  double c50 = carrier.pct(0.5), c99 = carrier.pct(0.99), r50 = raw.pct(0.5), r99 = raw.pct(0.99);
  std::printf("%-44s %10s %10s\n", "64-byte request/reply, new stream", "p50 us", "p99 us");
  std::printf("%-44s %10.1f %10.1f\n", "carrier: Connect+Send+reply+Close (pooled)", c50, c99);
  std::printf("%-44s %10.1f %10.1f\n", "raw QUIC stream round trip", r50, r99);
  std::printf("%-44s %10.2f %10.2f\n", "ratio carrier/raw", r50 > 0 ? c50 / r50 : 0, r99 > 0 ? c99 / r99 : 0);
  auto stats = transport.Stats();
  std::printf("carrier pool: opens=%llu reuses=%llu\n", static_cast<unsigned long long>(stats.Opens),
              static_cast<unsigned long long>(stats.Reuses));
  conn->close(0, "done");
  stop();
  ln->close();
  return 0;
}

}  // namespace
}  // namespace qim::bench

int main(int argc, char** argv) { return qim::bench::run(argc > 1 ? std::atoi(argv[1]) : 2000); }

// Load for bench/mesh_e2e/run: N clients POST VPN packet batches of a fixed
// size at one URL (an entry node's direct client route), each waiting for
// its answer before the next, for a fixed time. Every answer but 202 counts
// as an error. Prints one line:
//
//   mesh_e2e clients=8 batch_bytes=65536 seconds=10.0 batches=1234 errors=0
//   batches_per_s=123.4 p50_ms=1.23 p99_ms=4.56
//
//   qim_mesh_e2e_load URL [clients] [seconds] [batch_bytes]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/packet_batch.h"
#include "internal/platform/context.h"
#include "internal/platform/httpclient/client.h"

namespace {

namespace hc = qim::platform::httpclient;
using Clock = std::chrono::steady_clock;

std::uint8_t hi(size_t n) { return static_cast<std::uint8_t>(n >> 8); }
std::uint8_t lo(size_t n) { return static_cast<std::uint8_t>(n); }

// A batch body of `bytes` bytes: packets of one flow (an IPv4/UDP header
// with fixed addresses and ports), each framed with its 4-byte length, the
// last one shortened to fit.
std::string batch(size_t bytes) {
  constexpr size_t kPacket = 1400;
  std::vector<qim::client::Packet> packets;
  for (size_t used = 0; used + 4 + 28 <= bytes;) {
    const size_t n = std::min(kPacket, bytes - used - 4);
    qim::client::Packet p(n, 'p');
    // IPv4 (version 4, header 20 bytes, total length, TTL 64, UDP)
    // 10.0.0.1 -> 10.0.0.2, UDP 5000 -> 5001 with its length.
    const std::uint8_t header[28] = {
        0x45, 0, hi(n), lo(n), 0, 0, 0,    0,    64,   17,   0,          0,          10, 0,
        0,    1, 10,    0,     0, 2, 0x13, 0x88, 0x13, 0x89, hi(n - 20), lo(n - 20), 0,  0};
    std::copy(std::begin(header), std::end(header), p.begin());
    packets.push_back(std::move(p));
    used += 4 + n;
  }
  const std::vector<std::uint8_t> body = qim::client::encodeVPNPacketBatch(packets);
  return std::string(body.begin(), body.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qim_mesh_e2e_load URL [clients] [seconds] [batch_bytes]\n");
    return 2;
  }
  const std::string url = argv[1];
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 10.0;
  const size_t bytes = argc > 4 ? static_cast<size_t>(std::atol(argv[4])) : 65536;
  if (clients <= 0 || seconds <= 0 || bytes < 32) {
    std::fprintf(stderr, "qim_mesh_e2e_load: bad arguments\n");
    return 2;
  }
  const std::string body = batch(bytes);
  hc::Client http({.timeout = std::chrono::seconds(30)});

  std::mutex mu;
  std::vector<double> millis;
  std::atomic<long> errors{0};
  std::string first_error;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        std::vector<double> mine;
        while (Clock::now() < until) {
          const auto t0 = Clock::now();
          auto r =
              http.send(qim::Context::background(),
                        {.method = "POST",
                         .url = url,
                         .headers = {{"Content-Type", "application/vnd.qim.vpn-packet-batch.v1"}},
                         .body = body});
          const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (!r || r->status != 202) {
            if (errors.fetch_add(1) == 0) {
              std::lock_guard lk(mu);
              first_error = r ? std::to_string(r->status) + " " + r->body : r.error().message();
            }
            continue;
          }
          mine.push_back(took);
        }
        std::lock_guard lk(mu);
        millis.insert(millis.end(), mine.begin(), mine.end());
      });
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(millis.begin(), millis.end());
  auto pct = [&](double p) {
    if (millis.empty()) return 0.0;
    return millis[std::min(millis.size() - 1, static_cast<size_t>(p * millis.size()))];
  };
  std::printf(
      "mesh_e2e clients=%d batch_bytes=%zu seconds=%.1f batches=%zu errors=%ld batches_per_s=%.1f "
      "p50_ms=%.3f p99_ms=%.3f\n",
      clients, body.size(), elapsed, millis.size(), errors.load(),
      static_cast<double>(millis.size()) / elapsed, pct(0.50), pct(0.99));
  if (!first_error.empty()) std::printf("mesh_e2e first_error=%s\n", first_error.c_str());
  return millis.empty() ? 1 : 0;
}

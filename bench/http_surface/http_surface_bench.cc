// The mesh HTTP surface on loopback, each figure beside its baseline in the
// same run: a download through the node's backend proxy beside the same
// download straight from the dev control plane (MB/s, and the RSS growth of
// the process while the proxied bytes stream through).
//
//   scripts/build bench qim_http_surface_bench
//   build/bench/bench/http_surface/qim_http_surface_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "internal/mesh/server.h"
#include "internal/platform/http/server.h"
#include "internal/platform/httpclient/client.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/transfer_routes.h"

namespace qim::mesh {
namespace {

namespace http = platform::http;
namespace hc = platform::httpclient;

// The dev control plane and one node proxying to it; lives for the whole run.
struct Surface {
  std::unique_ptr<devcp::ControlPlane> cp;
  std::unique_ptr<http::Server> node;
  std::string nodeURL;

  Surface() {
    auto started = devcp::ControlPlane::start({});
    if (!started || !devcp::register_transfer_routes(**started)) {
      std::fprintf(stderr, "dev control plane start failed\n");
      std::abort();
    }
    cp = std::move(*started);
    Server record{.Local = {.ClusterID = "bench", .NodeID = "node-1"},
                  .BackendProxyBaseURL = cp->base_url()};
    auto l = http::Listener::listen("127.0.0.1:0");
    if (!l) std::abort();
    nodeURL = "http://" + l->addr();
    node = std::make_unique<http::Server>(record.Handler());
    if (!node->start(std::move(*l))) std::abort();
  }
};

Surface& surface() {
  static Surface* s = new Surface();
  return *s;
}

int64_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// MB/s of each download case, for the ratio printed at the end.
std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

void download(benchmark::State& state, bool proxied) {
  Surface& s = surface();
  const auto bytes = static_cast<uint64_t>(state.range(0));
  const std::string base = proxied ? s.nodeURL : s.cp->url();
  const std::string url = base + "/downloads/bench?bytes=" + std::to_string(bytes);
  hc::Client client;
  const int64_t before = residentBytes();
  int64_t peak = before;
  uint64_t total = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint64_t got = 0;
    auto r = client.send(Context::background(), {.url = url, .on_body = [&](std::string_view d) {
                                                   got += d.size();
                                                   if (got % (8 << 20) < d.size())
                                                     peak = std::max(peak, residentBytes());
                                                   return true;
                                                 }});
    if (!r || r->status != 200 || r->body_error || got != bytes) {
      state.SkipWithError("download failed");
      return;
    }
    total += got;
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / (1 << 20);
  rates()[proxied ? "proxy" : "direct"] = static_cast<double>(total) / 1e6 / seconds;
}

void BM_DirectDownload(benchmark::State& state) { download(state, false); }
void BM_ProxyDownload(benchmark::State& state) { download(state, true); }

BENCHMARK(BM_DirectDownload)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProxyDownload)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qim::mesh

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = qim::mesh::rates();
  if (r.count("direct") && r.count("proxy") && r["direct"] > 0)
    std::printf("proxy download %.0f MB/s, direct %.0f MB/s: ratio %.2f (at least 0.5 expected)\n",
                r["proxy"], r["direct"], r["proxy"] / r["direct"]);
  return 0;
}

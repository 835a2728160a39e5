// The mesh configuration's checks beside the decoding they follow: the
// verification and hash of a 1 MB signed configuration beside decoding the
// same reply, and loading a scoped file of 1,000 routes and 200 peers
// (read, decode, validate) beside reading and decoding it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/client/mesh_config_reply.h"
#include "internal/authority/ed25519_signer.h"
#include "internal/client/mesh_config_records.h"
#include "internal/node/authority/mesh_config_authority.h"
#include "internal/peers/scoped_config.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "tools/dev-control-plane/mesh_config.h"

namespace qim {
namespace {

// The client benchmark's 1 MB configuration, signed and sent as the dev
// control plane sends it (re-indented, keys reordered).
const std::string& signedReply() {
  static const std::string body = [] {
    const std::string reply = bench::mesh_config_reply(1 << 20);
    auto doc = json::Document::parse(reply);
    devcp::MeshConfigService svc(*authority::Ed25519Signer::generate());
    (void)svc.set_config("c1", "n0", doc->root().find("synthetic_mesh_config")->raw());
    return **svc.reply("c1", "n0");
  }();
  return body;
}

client::SyntheticMeshConfig decode(const std::string& body) {
  auto doc = json::Document::parse(body);
  client::SyntheticMeshConfig cfg;
  (void)client::readSyntheticMeshConfigReply(doc->root(), cfg);
  return cfg;
}

void BM_DecodeSignedMeshConfigReply(benchmark::State& state) {
  const std::string& body = signedReply();
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode(body));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeSignedMeshConfigReply)->Unit(benchmark::kMillisecond);

// The node the configuration is for (without pins: the carried key is checked).
state::Identity localIdentity() {
  state::Identity id;
  const std::string cluster = "c1", node = "n0";
  id.ClusterID = cluster;
  id.NodeID = node;
  return id;
}

void BM_VerifyAndHashSignedMeshConfig(benchmark::State& state) {
  const std::string& body = signedReply();
  const client::SyntheticMeshConfig cfg = decode(body);
  const state::Identity id = localIdentity();
  for (auto _ : state) {
    Status st = node_agent::verifyControlPlaneSyntheticMeshConfig(cfg, id, config::Config{});
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_VerifyAndHashSignedMeshConfig)->Unit(benchmark::kMillisecond);

// A scoped file for n0 of c1: 200 peers with a candidate, an observation and
// a directory entry each, and 1,000 routes to them through relays.
std::string scopedFile() {
  std::string peers, candidates, observations, directory, routes;
  for (int p = 1; p <= 200; ++p) {
    const std::string sep = p > 1 ? "," : "";
    peers += fmt::format(R"({}"n{}":"quic://10.1.{}.{}:7443")", sep, p, p / 250, p % 250);
    candidates += fmt::format(
        R"({0}"n{1}":[{{"endpoint_id":"e{1}","node_id":"n{1}","transport":"direct_quic",)"
        R"("address":"quic://10.1.0.{2}:7443","reachability":"public","connectivity_mode":"direct",)"
        R"("priority":1,"metadata":{{"tls_cert_sha256":"0123456789abcdef"}}}}])",
        sep, p, p % 250);
    observations +=
        fmt::format(R"({0}"e{1}":{{"endpoint_id":"e{1}","reliability_score":90}})", sep, p);
    directory +=
        fmt::format(R"({0}{{"node_id":"n{1}","endpoint_count":1,"candidate_count":1}})", sep, p);
  }
  for (int r = 0; r < 1000; ++r) {
    routes +=
        fmt::format(R"({0}{{"route_id":"r{1}","cluster_id":"c1","source_node_id":"n0",)"
                    R"("destination_node_id":"n{2}","hops":["n0","relay-{3}","n{2}"],)"
                    R"("allowed_channels":["probe","vpn"],"expires_at":"2099-01-01T00:00:00Z",)"
                    R"("max_ttl":8,"max_hops":4}})",
                    r ? "," : "", r, r % 200 + 1, r % 7);
  }
  return fmt::format(R"({{"schema_version":"v1","cluster_id":"c1","local_node_id":"n0",)"
                     R"("peer_endpoints":{{{}}},"peer_endpoint_candidates":{{{}}},)"
                     R"("peer_endpoint_observations":{{{}}},"peer_directory":[{}],"routes":[{}]}})",
                     peers, candidates, observations, directory, routes);
}

const std::string& scopedPath() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() /
                     fmt::format("qim-mesh-config-bench-{}.json", ::getpid()))
                        .string();
    std::ofstream(p, std::ios::binary) << scopedFile();
    std::atexit([] { std::filesystem::remove(scopedPath()); });
    return p;
  }();
  return path;
}

const mesh::PeerIdentity kLocal{.ClusterID = "c1", .NodeID = "n0"};

void BM_ReadAndDecodeScopedFile(benchmark::State& state) {
  const std::string& path = scopedPath();
  for (auto _ : state) {
    auto text = file::read_file(path);
    mesh::ScopedSyntheticConfig cfg;
    Status st = json::unmarshal(*text, cfg, {.strict = true});
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_ReadAndDecodeScopedFile)->Unit(benchmark::kMillisecond);

void BM_LoadScopedFile(benchmark::State& state) {
  const std::string& path = scopedPath();
  for (auto _ : state) {
    auto cfg = mesh::LoadScopedSyntheticConfig(path, kLocal);
    if (!cfg) state.SkipWithError(cfg.error().message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadScopedFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qim

BENCHMARK_MAIN();

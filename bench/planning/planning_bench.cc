// Ranking the endpoint candidates of one peer (16 candidates of every kind,
// with observations and pressure) and planning its route set from them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/alloc_count/alloc_count.h"
#include "internal/fabric/endpoint_candidate_scoring.h"
#include "internal/fabric/fabric_route_planner.h"

namespace qim::mesh {
namespace {

// Times two stages over the same 16 made-up candidates: ranking them, and planning a route set for
// their node. The candidates come from index arithmetic and the observations and pressure from
// matching "ep-N" keys, so runs see the same mix apart from the clock. Each benchmark builds its
// inputs first, reads the allocation count just before its loop and reports the difference per
// iteration afterwards, which keeps setup out of both figures.
constexpr int kCandidates = 16;

std::vector<PeerEndpointCandidate> benchCandidates() {
  static const char* const kTransports[] = {"quic",       "lan_quic",     "ice_quic",
                                            "relay_quic", "reverse_quic", "tcp"};
  static const char* const kReachability[] = {"public", "private", "relay", "outbound_only"};
  static const char* const kConnectivity[] = {"direct", "outbound_only", "relay_required"};
  static const char* const kNAT[] = {"", "full_cone", "port_restricted", "symmetric"};
  std::vector<PeerEndpointCandidate> out;
  // The lists have lengths 6, 4 and 3, so transport, reachability and connectivity together repeat
  // after 12 candidates. Index 12 matches index 0 in these, but has priority 2 instead of 0.
  for (int i = 0; i < kCandidates; ++i) {
    std::string n = std::to_string(i);
    PeerEndpointCandidate c{.EndpointID = "ep-" + n,
                            .NodeID = "node-b",
                            .Transport = kTransports[i % 6],
                            .Address = "quic://10.0." + n + ".2:19443",
                            .Reachability = kReachability[i % 4],
                            .NATType = kNAT[i % 4],
                            .ConnectivityMode = kConnectivity[i % 3],
                            .Region = i % 2 ? "eu-west" : "us-east",
                            .Priority = i % 5,
                            .PolicyTags = {i % 3 ? "fast-path" : "costly"}};
    // Picks 2, 6, 10 and 14, the indices whose reachability is "relay". This follows reachability,
    // not transport: the relay_quic candidates (3, 9, 15) take the other branch.
    if (i % 4 == 2) {
      c.Metadata =
          json::Raw(R"({"relay_node_id":"relay-1","relay_endpoint":"quic://10.9.0.1:19443",)"
                    R"("peer_cert_sha256":")" +
                    std::string(64, 'a') + "\"}");
    } else {
      // The raw literal stops inside an open JSON string, so the final quote and brace are needed
      // to close the value and the object.
      c.Metadata = json::Raw(R"({"peer_cert_sha256":")" + std::string(64, 'b') + "\"}");
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Every observation and pressure entry is stamped with the caller's `now`, which is also the
// config's clock, so entries do not age however long a benchmark runs.
FabricRoutePlannerConfig benchConfig(const Time& now) {
  FabricRoutePlannerConfig cfg{.ClusterID = "cluster-1",
                               .LocalNodeID = "node-a",
                               .DefaultCapacity = 100,
                               .RelayCapacity = 64,
                               .ReverseCapacity = 64,
                               .Now = now,
                               .MaxObservationAge = std::chrono::seconds(30)};
  // Even indices get observations: ep-0 has latency 20 and reliability 60, ep-14 has 160 and 88.
  // The keys must equal the candidates' EndpointID to describe them.
  for (int i = 0; i < kCandidates; i += 2) {
    std::string id = "ep-" + std::to_string(i);
    cfg.Observations[id] = {.EndpointID = id,
                            .LastLatencyMs = 20 + i * 10,
                            .SuccessCount = 7,
                            .FailureCount = static_cast<std::uint64_t>(i % 3),
                            .ReliabilityScore = 60 + i * 2,
                            .ObservedAt = now};
  }
  // Overlaps the observations at 0, 6 and 12, while 1, 5, 7, 11 and 13 have neither. The count is
  // the index, so ep-0 has an entry with count zero.
  for (int i = 0; i < kCandidates; i += 3) {
    std::string id = "ep-" + std::to_string(i);
    cfg.CapacityPressure[id] = {
        .EndpointID = id, .Count = i, .LastSeenUnixSec = now.unix_seconds()};
  }
  return cfg;
}

void allocCounter(benchmark::State& state, std::uint64_t before) {
  // kAvgIterations divides by the iteration count: 5,000 allocations over 1,000 iterations show as
  // 5.
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_RankCandidates16(benchmark::State& state) {
  const std::vector<PeerEndpointCandidate> candidates = benchCandidates();
  const Time now = Time::now();
  const FabricRoutePlannerConfig cfg = benchConfig(now);
  // The options hold pointers into `cfg`, which must therefore outlive them.
  const EndpointCandidateScoreOptions opts{.ChannelClass = "fabric_control",
                                           .PreferredRegion = "eu-west",
                                           .Now = now,
                                           .Observations = &cfg.Observations,
                                           .MaxObservationAge = std::chrono::minutes(5),
                                           .CapacityPressure = &cfg.CapacityPressure,
                                           .MaxCapacityPressureAge = std::chrono::minutes(2)};
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    std::vector<ScoredPeerEndpointCandidate> ranked = RankPeerEndpointCandidates(candidates, opts);
    benchmark::DoNotOptimize(ranked.data());
  }
  allocCounter(state, before);
  // Counts candidates, not rankings: 1,000 iterations give 16,000 items. The cast makes the
  // product 64-bit.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kCandidates);
}
BENCHMARK(BM_RankCandidates16);

void BM_PlanRouteSet16(benchmark::State& state) {
  const std::vector<PeerEndpointCandidate> candidates = benchCandidates();
  const FabricRoutePlannerConfig cfg = benchConfig(Time::now());
  std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    FabricRouteSet set = FabricRouteSetForPeerEndpointCandidates("node-b", candidates, cfg);
    // An empty primary route ID marks the run as failed, so the time of a plan without a route is
    // not taken for a result.
    if (set.Primary.RouteID.empty()) state.SkipWithError("no route");
    benchmark::DoNotOptimize(set.WarmStandby.data());
  }
  allocCounter(state, before);
}
BENCHMARK(BM_PlanRouteSet16);

}  // namespace
}  // namespace qim::mesh

BENCHMARK_MAIN();

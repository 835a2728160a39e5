// The peer probe cycle's cost: planning (cache and tracker snapshots, the
// recovery plan, the connection intents) at 100, 1,000 and 10,000 cached
// peers of 4 endpoint candidates each, beside a plain copy of the same cache
// entries; a whole ProbeOnce at 1,000 peers with six peers answering on a
// loopback QUIC fabric server, beside the six ping probes made directly on
// the carrier; a heartbeat's four peer reports at 1,000 peers, alone and
// against planning in the same run; and resident memory over many planning
// cycles.
//
// Counters: ns/peer and bytes/peer (heap bytes requested) per iteration and
// cached peer, allocs/op per iteration.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench/alloc_count/alloc_count.h"
#include "internal/fabric/fabric_quic_server.h"
#include "internal/node/meshruntime/mesh_peer_reports.h"
#include "internal/peers/peer_connection_manager.h"
#include "internal/platform/quic/node_cert.h"

namespace qim::mesh {
namespace {

namespace quic = platform::quic;

PeerCacheConfig cacheConfig(int peers, const std::string& endpoint, const std::string& pin) {
  static const char* const kTransports[] = {"direct_quic", "lan_quic", "ice_quic", "relay_quic"};
  static const char* const kReach[] = {"public", "private", "public", "relay"};
  static const char* const kMode[] = {"direct", "private_lan", "direct", "relay_required"};
  PeerCacheConfig cfg;
  cfg.Local = {.ClusterID = "cluster-1", .NodeID = "node-self"};
  cfg.PreferredRegion = "eu-west";
  cfg.WarmPeerLimit = 8;
  const std::string meta = R"({"tls_cert_sha256":")" + pin + "\"}";
  for (int p = 0; p < peers; ++p) {
    const std::string node = "node-" + std::to_string(p);
    std::vector<PeerEndpointCandidate>& list = cfg.PeerEndpointCandidates[node];
    for (int c = 0; c < 4; ++c) {
      const std::string id = node + "-ep" + std::to_string(c);
      list.push_back({.EndpointID = id,
                      .NodeID = node,
                      .Transport = kTransports[c],
                      .Address = endpoint.empty() ? "quic://10." + std::to_string(p % 250) + "." +
                                                        std::to_string(c) + ".2:19443"
                                                  : "quic://" + endpoint,
                      .Reachability = kReach[c],
                      .ConnectivityMode = kMode[c],
                      .Region = c % 2 ? "eu-west" : "us-east",
                      .Priority = c + 1,
                      .PolicyTags = {"fast-path"},
                      .Metadata = json::Raw(meta)});
    }
    cfg.PeerDirectory.push_back({.NodeID = node, .EndpointCount = 1, .CandidateCount = 4});
  }
  return cfg;
}

// What one cycle plans before it dials (as ProbeOnce does: over the cache
// in place, a copy of the tracker's states, both plans, the intents' entries
// handed out with theirs).
std::size_t planCycle(const PeerCache& cache, PeerConnectionTracker& tracker, const Time& now) {
  PeerRecoveryPlan recovery = PlanPeerRecovery(cache, tracker.States(), 3, 6, now);
  std::vector<const PeerCacheEntry*> entries;
  return PlanPeerConnectionIntents(cache, recovery, {}, "eu-west", now, entries).Intents.size();
}

// Microseconds of a duration, and the median of timings (0 for none).
double us(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void perPeerCounters(benchmark::State& state, int peers, std::uint64_t allocs0,
                     std::uint64_t bytes0) {
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs/op"] = static_cast<double>(bench::allocations() - allocs0) / n;
  state.counters["bytes/peer"] = static_cast<double>(bench::allocated_bytes() - bytes0) / n / peers;
  state.counters["ns/peer"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * peers,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The planning benches' mesh: `peers` cached peers, a tracker seeded from
// the cache.
struct PlanningMesh {
  std::shared_ptr<PeerCache> cache;
  std::shared_ptr<PeerConnectionTracker> tracker;
  Time now;

  explicit PlanningMesh(int peers)
      : cache(NewPeerCache(cacheConfig(peers, "", std::string(64, 'a')))),
        tracker(NewPeerConnectionTracker(cache->Snapshot(), Time())),
        now(Time::now()) {}
  std::size_t plan() const { return planCycle(*cache, *tracker, now); }
};

void BM_CyclePlanning(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  const PlanningMesh m(peers);
  const std::uint64_t a0 = bench::allocations(), b0 = bench::allocated_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(m.plan());
  perPeerCounters(state, peers, a0, b0);
}
BENCHMARK(BM_CyclePlanning)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_PlainCopy(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  auto cache = NewPeerCache(cacheConfig(peers, "", std::string(64, 'a')));
  const std::vector<PeerCacheEntry>& entries = cache->View().Entries;
  const std::uint64_t a0 = bench::allocations(), b0 = bench::allocated_bytes();
  for (auto _ : state) {
    std::vector<PeerCacheEntry> copy = entries;
    benchmark::DoNotOptimize(copy.data());
  }
  perPeerCounters(state, peers, a0, b0);
}
BENCHMARK(BM_PlainCopy)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

struct LoopbackPeer {
  quic::NodeCertificate cert = quic::make_node_certificate("node-bench").value();
  std::shared_ptr<QUICFabricServer> server =
      StartQUICFabricServer(Context::background(), {.ListenAddr = "127.0.0.1:0",
                                                    .TLSConfig = quic::node_server_tls(cert, {})})
          .value();
  std::string addr = server->Addr().value_or("");
};

// How the carrier served the dials: both probe benches reuse the same
// pooled connections alike (opens/op near 0, six reuses and streams).
void poolCounters(benchmark::State& state, QUICFabricTransport& carrier) {
  const QUICFabricTransportStats s = carrier.Stats();
  const double n = static_cast<double>(state.iterations());
  state.counters["opens/op"] = static_cast<double>(s.Opens) / n;
  state.counters["reuses/op"] = static_cast<double>(s.Reuses) / n;
  state.counters["streams/op"] = static_cast<double>(s.StreamOpens) / n;
}

// What the ProbeOnce benches count: the cycles' own allocations and their
// answered probes (six a cycle).
struct cycleCount {
  std::uint64_t allocs = 0;
  std::int64_t probes = 0;

  std::shared_ptr<const PeerConnectionManagerCycle> run(benchmark::State& state,
                                                        PeerConnectionManager& manager) {
    const std::uint64_t a0 = bench::allocations();
    auto cycle = manager.ProbeOnce(Context::background());
    allocs += bench::allocations() - a0;
    if (cycle->Succeeded != 6) state.SkipWithError("expected six answering peers");
    probes += cycle->Succeeded;
    return cycle;
  }
  void report(benchmark::State& state, QUICFabricTransport& carrier) const {
    state.counters["probes/op"] = static_cast<double>(probes) / state.iterations();
    state.counters["allocs/op"] = static_cast<double>(allocs) / state.iterations();
    poolCounters(state, carrier);
  }
};

// Every cached peer's candidates lead to the loopback server, so whatever the
// plan picks answers; a fresh, empty tracker each cycle keeps the plan in
// recovery with six probes (seeding it from a cache snapshot would leave that
// copy's frees to the timed part). Managers and their trackers are made in
// batches while timing is paused (pausing for each cycle would cost a few
// microseconds of timer reads, more than the work outside the probes), and
// the trackers are dropped with their batch; the previous cycle is freed in
// the timed part, as a running manager's next cycle frees it.
void BM_ProbeOnce1000(benchmark::State& state) {
  LoopbackPeer peer;
  auto carrier = std::make_shared<QUICFabricTransport>();
  auto cache = NewPeerCache(cacheConfig(1000, peer.addr, peer.cert.sha256));
  constexpr std::size_t kBatch = 64;
  std::vector<std::shared_ptr<PeerConnectionTracker>> trackers;
  std::vector<std::shared_ptr<PeerConnectionManager>> ready;
  std::shared_ptr<PeerConnectionManager> manager;
  std::shared_ptr<const PeerConnectionManagerCycle> cycle;
  cycleCount count;  // in the cycles alone, not the batches
  for (auto _ : state) {
    if (ready.empty()) {
      state.PauseTiming();
      trackers.clear();
      for (std::size_t i = 0; i < kBatch; ++i) {
        trackers.push_back(std::make_shared<PeerConnectionTracker>());
        ready.push_back(NewPeerConnectionManager(
            {.PeerCache = cache, .Tracker = trackers.back(), .QUICTransport = carrier}));
      }
      state.ResumeTiming();
    }
    manager = std::move(ready.back());
    ready.pop_back();
    cycle = count.run(state, *manager);
  }
  count.report(state, *carrier);
}
BENCHMARK(BM_ProbeOnce1000)->Unit(benchmark::kMicrosecond);

// One running manager and tracker, cycle after cycle, as in an agent, over
// 1,000 cached peers that all lead to the loopback server, after a first
// cycle. Before each cycle the six peers the last one reached are recorded
// as failed once (degraded), so the plan stays in recovery and probes those
// six again; the manager reuses the storage of cycles nobody holds any more.
struct RunningManager {
  LoopbackPeer peer;
  std::shared_ptr<QUICFabricTransport> carrier = std::make_shared<QUICFabricTransport>();
  std::shared_ptr<PeerCache> cache = NewPeerCache(cacheConfig(1000, peer.addr, peer.cert.sha256));
  std::shared_ptr<PeerConnectionTracker> tracker = std::make_shared<PeerConnectionTracker>();
  std::shared_ptr<PeerConnectionManager> manager =
      NewPeerConnectionManager({.PeerCache = cache, .Tracker = tracker, .QUICTransport = carrier});
  std::shared_ptr<const PeerConnectionManagerCycle> cycle =
      manager->ProbeOnce(Context::background());

  void degradeLastReached() {
    for (const PeerConnectionProbeResult& r : cycle->Results) {
      tracker->RecordFailure(r.NodeID, "bench", Time());
    }
  }
};

void BM_ProbeOnce1000Running(benchmark::State& state) {
  RunningManager m;
  cycleCount count;
  for (auto _ : state) {
    m.degradeLastReached();
    m.cycle = count.run(state, *m.manager);
  }
  count.report(state, *m.carrier);
}
BENCHMARK(BM_ProbeOnce1000Running)->Unit(benchmark::kMicrosecond);

// The six ping probes ProbeOnce makes, made directly on `carrier`.
Status sixPingProbes(const std::shared_ptr<QUICFabricTransport>& carrier,
                     const LoopbackPeer& peer) {
  for (int i = 0; i < 6; ++i) {
    // As the manager dials: each probe under its own 2 s deadline.
    auto [ctx, cancel] = with_timeout(Context::background(), std::chrono::seconds(2));
    Status st = probePeerTarget(ctx, carrier,
                                {.CandidateID = "node-" + std::to_string(i) + "-ep0",
                                 .Endpoint = "quic://" + peer.addr,
                                 .Transport = "direct_quic",
                                 .PeerCertSHA256 = peer.cert.sha256},
                                "node-" + std::to_string(i), std::chrono::seconds(2));
    if (!st) return st;
  }
  return ok();
}

// The work of a running manager's cycle outside its six probes, without the
// probes' noise: a whole cycle (as BM_ProbeOnce1000Running) is timed on the
// manager's own clock, and the intervals the manager records around each of
// its dials (the candidate results' start and completion: the dial with its
// deadline and target, as BM_SixPingProbes makes them, plus marking the peer
// as probing) are taken off. Timing whole cycles against separately made
// probes leaves differences of tens of microseconds either way, as the
// ~1.7 ms of six loopback round trips varies from one run to the next. The
// hot planning of the same cache and tracker (as BM_CyclePlanning) is timed
// in each iteration, so the ratio is within one run.
// Counters in microseconds per cycle: cycle_us, dials_us, outside_us (their
// difference, mean), outside_median_us, plan_us and outside/plan (at most
// 1.3), and the parts of outside_us before the first dial and after the last.
void BM_ProbeOnce1000OutsideProbes(benchmark::State& state) {
  RunningManager m;
  std::vector<double> outside;
  double cycleUs = 0, dialsUs = 0, planUs = 0, beforeUs = 0, afterUs = 0;
  constexpr int kPlans = 10;
  const Time now = Time::now();
  for (auto _ : state) {
    m.degradeLastReached();
    const Time t0 = Time::now();
    m.cycle = m.manager->ProbeOnce(Context::background());
    const Time t1 = Time::now();
    if (m.cycle->Succeeded != 6) state.SkipWithError("expected six answering peers");
    double dials = 0;
    Time first, last;
    for (const PeerConnectionProbeResult& r : m.cycle->Results) {
      for (const PeerConnectionCandidateProbeResult& c : r.CandidateResults) {
        dials += us(c.CompletedAt - c.StartedAt);
        if (first.is_zero()) first = c.StartedAt;
        last = c.CompletedAt;
      }
    }
    beforeUs += us(first - t0);
    afterUs += us(t1 - last);
    benchmark::DoNotOptimize(planCycle(*m.cache, *m.tracker, now));  // warm
    const Time p0 = Time::now();
    for (int i = 0; i < kPlans; ++i) benchmark::DoNotOptimize(planCycle(*m.cache, *m.tracker, now));
    planUs += us(Time::now() - p0) / kPlans;
    cycleUs += us(t1 - t0);
    dialsUs += dials;
    outside.push_back(us(t1 - t0) - dials);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cycle_us"] = cycleUs / n;
  state.counters["dials_us"] = dialsUs / n;
  state.counters["plan_us"] = planUs / n;
  state.counters["outside_us"] = (cycleUs - dialsUs) / n;
  state.counters["outside_median_us"] = median(outside);
  // Where it goes: before the first dial (planning, the first result's
  // setup), after the last, and the rest between the dials.
  state.counters["before_first_dial_us"] = beforeUs / n;
  state.counters["after_last_dial_us"] = afterUs / n;
  state.counters["outside/plan"] = planUs > 0 ? (cycleUs - dialsUs) / planUs : 0;
}
BENCHMARK(BM_ProbeOnce1000OutsideProbes)->MinTime(2)->Unit(benchmark::kMicrosecond);

// ProbeOnce against the six ping probes made directly on the carrier, as the
// target reads (the probes plus at most 1.3 times the planning figure), with
// both in the same iteration on the same pooled connection, their order
// alternating, so a swing of this machine or of loopback reaches both alike;
// the hot planning of the same cache and tracker is timed in each iteration
// too. The medians are compared: one cycle's extra cost is a few
// microseconds beside ~1 ms of six round trips, whose spread a mean would
// carry.
// Counters in microseconds: cycle_median_us, probes_median_us,
// plan_median_us, extra_median_us (the median of each iteration's cycle
// minus its probes) and extra/plan (that over the planning median: at most
// 1.3); dials_median_us (the cycle's own dial intervals, as
// BM_ProbeOnce1000OutsideProbes takes them) and plan_after_probes_us (the
// same planning timed straight after six more probes: the planning a cycle
// can have, with what the probes left in the caches).
void BM_ProbeOnceVsSixProbes(benchmark::State& state) {
  RunningManager m;
  using clock = std::chrono::steady_clock;
  constexpr int kPlans = 10;
  const Time now = Time::now();
  std::vector<double> cycleUs, probesUs, planUs, extraUs, dialsUs, coldUs;
  bool cycleFirst = true;
  for (auto _ : state) {
    double cycle = 0, probes = 0;
    auto runCycle = [&] {
      m.degradeLastReached();
      const clock::time_point t0 = clock::now();
      m.cycle = m.manager->ProbeOnce(Context::background());
      cycle = us(clock::now() - t0);
      if (m.cycle->Succeeded != 6) state.SkipWithError("expected six answering peers");
      double dials = 0;
      for (const PeerConnectionProbeResult& r : m.cycle->Results) {
        for (const PeerConnectionCandidateProbeResult& c : r.CandidateResults) {
          dials += std::chrono::duration<double, std::micro>(c.CompletedAt - c.StartedAt).count();
        }
      }
      dialsUs.push_back(dials);
    };
    auto runProbes = [&] {
      const clock::time_point t0 = clock::now();
      const Status st = sixPingProbes(m.carrier, m.peer);
      probes = us(clock::now() - t0);
      if (!st) state.SkipWithError(st.error().message().c_str());
    };
    if (cycleFirst) {
      runCycle();
      runProbes();
    } else {
      runProbes();
      runCycle();
    }
    cycleFirst = !cycleFirst;
    {
      // The same planning straight after six probes, as a cycle plans
      // after the last one's probes: what those leave in the caches.
      benchmark::DoNotOptimize(sixPingProbes(m.carrier, m.peer));
      const clock::time_point c0 = clock::now();
      benchmark::DoNotOptimize(planCycle(*m.cache, *m.tracker, now));
      coldUs.push_back(us(clock::now() - c0));
    }
    benchmark::DoNotOptimize(planCycle(*m.cache, *m.tracker, now));  // warm
    const clock::time_point p0 = clock::now();
    for (int i = 0; i < kPlans; ++i) benchmark::DoNotOptimize(planCycle(*m.cache, *m.tracker, now));
    planUs.push_back(us(clock::now() - p0) / kPlans);
    cycleUs.push_back(cycle);
    probesUs.push_back(probes);
    extraUs.push_back(cycle - probes);
  }
  const double plan = median(planUs), extra = median(extraUs);
  state.counters["cycle_median_us"] = median(cycleUs);
  state.counters["probes_median_us"] = median(probesUs);
  state.counters["plan_median_us"] = plan;
  state.counters["extra_median_us"] = extra;
  state.counters["extra/plan"] = plan > 0 ? extra / plan : 0;
  state.counters["dials_median_us"] = median(dialsUs);
  state.counters["plan_after_probes_us"] = median(coldUs);
}
BENCHMARK(BM_ProbeOnceVsSixProbes)->MinTime(4)->Unit(benchmark::kMicrosecond);

void BM_SixPingProbes(benchmark::State& state) {
  LoopbackPeer peer;
  auto carrier = std::make_shared<QUICFabricTransport>();
  const std::uint64_t a0 = bench::allocations();
  for (auto _ : state) {
    if (Status st = sixPingProbes(carrier, peer); !st) {
      state.SkipWithError(st.error().message().c_str());
    }
  }
  state.counters["allocs/op"] = static_cast<double>(bench::allocations() - a0) / state.iterations();
  poolCounters(state, *carrier);
}
BENCHMARK(BM_SixPingProbes)->Unit(benchmark::kMicrosecond);

// A mesh state for a heartbeat's four peer reports (as the heartbeat makes
// them: one call, one pair of plans) at 1,000 cached peers with 20 leases,
// after a cycle (its six probes time out), so the manager report lists
// results and the tracker holds the probed peers' states, as in a running
// agent.
struct ReportsMesh {
  std::shared_ptr<PeerCache> cache;
  std::shared_ptr<PeerConnectionTracker> tracker;
  std::shared_ptr<PeerConnectionManager> manager;
  std::vector<PeerRendezvousLease> leases;
  node_agent::PeerReportMeshView view;
  state::Identity id;
  Time now;  // after the cycle, as a heartbeat's
  bool sixResults = false;

  ReportsMesh() {
    // Every candidate leads to a loopback port bound by a socket that never
    // answers, so the cycle's dials stay on this host and time out quickly.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string silentAddr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    cache = NewPeerCache(cacheConfig(1000, silentAddr, std::string(64, 'a')));
    tracker = NewPeerConnectionTracker(cache->Snapshot(), Time());
    manager = NewPeerConnectionManager(
        {.PeerCache = cache, .Tracker = tracker, .ProbeTimeout = std::chrono::milliseconds(20)});
    sixResults = manager->ProbeOnce(Context::background())->Results.size() == 6;
    ::close(silent);
    now = Time::now();
    for (int i = 0; i < 20; ++i) {
      leases.push_back({.LeaseID = "l" + std::to_string(i),
                        .PeerNodeID = "node-" + std::to_string(i),
                        .RelayNodeID = "node-999",
                        .RelayEndpoint = "quic://10.9.0.1:19443",
                        .ControlPlaneOnly = true,
                        .IssuedAt = now,
                        .ExpiresAt = now + std::chrono::hours(1)});
    }
    view = {.PeerCache = cache,
            .PeerConnections = tracker,
            .PeerConnectionManager = manager,
            .RendezvousLeases = &leases,
            .Source = "control_plane"};
    id.NodeID = "node-self";
    id.ClusterID = "cluster-1";
  }

  // One heartbeat's reports; their JSON bytes.
  std::size_t reports() const {
    node_agent::PeerReports r = node_agent::meshPeerReports(view, id, now);
    const std::size_t text = r.Recovery.json().size() + r.ConnectionIntent.json().size() +
                             r.ConnectionManager.json().size() + r.RendezvousLease.json().size();
    benchmark::DoNotOptimize(r);
    return text;
  }
};

void BM_PeerReports1000(benchmark::State& state) {
  ReportsMesh m;
  if (!m.sixResults) state.SkipWithError("expected six probe results");
  std::size_t text = 0;
  const std::uint64_t a0 = bench::allocations(), b0 = bench::allocated_bytes();
  for (auto _ : state) text = m.reports();
  perPeerCounters(state, 1000, a0, b0);
  state.counters["json_bytes"] = static_cast<double>(text);
}
BENCHMARK(BM_PeerReports1000)->Unit(benchmark::kMicrosecond);

// A heartbeat's reports against one cycle's planning within one run: each
// iteration times one heartbeat's reports (as BM_PeerReports1000) and a hot
// planning (as BM_CyclePlanning/1000, of its mesh), each after an untimed
// call of the same, so both are measured warm, as their own benches measure
// them, and a swing of this machine's speed reaches both alike (ratios of
// separate benches ranged 2.2-5.4x over such swings). The planning of the
// reports' own mesh is timed too: its tracker holds the six probed peers as
// degraded, which costs planning a little more.
// Counters in microseconds per call: reports_us, plan_us and
// plan_same_state_us (means) and their medians; reports/plan (of the
// medians: at most 4, aimed at 3), reports/plan_mean (of the means) and
// reports/plan_same_state (of the medians).
void BM_PeerReportsVsPlanning(benchmark::State& state) {
  ReportsMesh m;
  const PlanningMesh planning(1000);
  if (!m.sixResults) state.SkipWithError("expected six probe results");
  using clock = std::chrono::steady_clock;
  constexpr int kPlans = 4;  // planning is a few microseconds: timed over several
  auto timePlans = [&](auto&& plan) {
    benchmark::DoNotOptimize(plan());  // warm
    const clock::time_point t0 = clock::now();
    for (int i = 0; i < kPlans; ++i) benchmark::DoNotOptimize(plan());
    return us(clock::now() - t0) / kPlans;
  };
  std::vector<double> reportsUs, planUs, sameUs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.reports());  // warm
    const clock::time_point r0 = clock::now();
    benchmark::DoNotOptimize(m.reports());
    reportsUs.push_back(us(clock::now() - r0));
    planUs.push_back(timePlans([&] { return planning.plan(); }));
    sameUs.push_back(timePlans([&] { return planCycle(*m.cache, *m.tracker, m.now); }));
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  const double reports = median(reportsUs), plan = median(planUs), same = median(sameUs);
  state.counters["reports_us"] = mean(reportsUs);
  state.counters["plan_us"] = mean(planUs);
  state.counters["plan_same_state_us"] = mean(sameUs);
  state.counters["reports_median_us"] = reports;
  state.counters["plan_median_us"] = plan;
  state.counters["plan_same_state_median_us"] = same;
  state.counters["reports/plan"] = ratio(reports, plan);
  state.counters["reports/plan_mean"] = ratio(mean(reportsUs), mean(planUs));
  state.counters["reports/plan_same_state"] = ratio(reports, same);
}
BENCHMARK(BM_PeerReportsVsPlanning)->MinTime(2)->Unit(benchmark::kMicrosecond);

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory after 100 and after 10,000 planning cycles at 1,000 peers.
void BM_ResidentAfterCycles(benchmark::State& state) {
  auto cache = NewPeerCache(cacheConfig(1000, "", std::string(64, 'a')));
  auto tracker = NewPeerConnectionTracker(cache->Snapshot(), Time());
  const Time now = Time::now();
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(planCycle(*cache, *tracker, now));
    const long after100 = residentKiB();
    for (int i = 100; i < 10000; ++i) benchmark::DoNotOptimize(planCycle(*cache, *tracker, now));
    const long after10000 = residentKiB();
    state.counters["rss_kib_100"] = static_cast<double>(after100);
    state.counters["rss_kib_10000"] = static_cast<double>(after10000);
    state.counters["rss_growth_pct"] =
        100.0 * static_cast<double>(after10000 - after100) / static_cast<double>(after100);
  }
}
BENCHMARK(BM_ResidentAfterCycles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qim::mesh

BENCHMARK_MAIN();

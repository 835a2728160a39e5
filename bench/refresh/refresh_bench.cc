// Re-applying an unchanged 200-route mesh configuration to a running mesh
// state (listener and QUIC endpoint on loopback) beside loading it from the
// dev control plane (fetch, verification, conversion). The re-application
// must restart neither the listener nor the QUIC endpoint; the run stops
// with an error when it does. Also one route-health pass over 20 routes on
// loopback QUIC, one of them toward a stopped peer (its probe runs into the
// 5 s deadline). And the forwarding rate A to B to C while B's mesh state is
// re-applied every 100 ms beside the same without re-application.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "internal/authority/ed25519_signer.h"
#include "internal/mesh/forwarding_test_mesh.h"
#include "internal/node/authority/mesh_config_load.h"
#include "internal/node/meshruntime/mesh_assembly.h"
#include "internal/node/meshruntime/mesh_refresh.h"
#include "internal/node/meshruntime/mesh_refresh_test_mesh.h"
#include "internal/node/meshruntime/mesh_route_health.h"
#include "internal/peers/peer_cache.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/mesh_config.h"

namespace qim {
namespace {

using namespace std::chrono_literals;

// With 200 routes over 20 peers, a peer is the destination of ten routes.
constexpr int kRoutes = 200;
constexpr int kPeers = 20;

// Holds the control plane, the node's identity and the running mesh state that the benchmarks
// share. Members are destroyed in reverse order after the destructor body, so the client and the
// config service go before the control plane they were set up on.
struct Fixture {
  std::unique_ptr<devcp::ControlPlane> cp;
  std::unique_ptr<devcp::MeshConfigService> svc;
  std::unique_ptr<client::Client> api;
  state::Identity id;
  config::Config cfg;
  node_agent::meshStart mesh;
  CancelFunc cancel;

  Fixture() {
    cp = std::move(*devcp::ControlPlane::start({}));
    (void)devcp::register_core_routes(*cp);
    svc = std::make_unique<devcp::MeshConfigService>(*authority::Ed25519Signer::generate());
    (void)svc->register_routes(*cp);
    api = std::make_unique<client::Client>(cp->base_url());
    id.ClusterID = "c1";
    id.NodeID = "n0";
    // The signing key is generated anew in each run, so the fingerprint and public key must be
    // taken from the service that signs; fixed values here would not match it.
    id.ClusterAuthorityFingerprint = svc->fingerprint();
    id.ClusterAuthorityPublicKey = svc->key().public_key_base64();
    cfg.BackendURL = cp->base_url();
    cfg.MeshSyntheticRuntimeEnabled = true;
    // Port 0 lets the system pick a free port, so the address in use is known only from the
    // listener report after the start.
    cfg.MeshListenAddr = "127.0.0.1:0";
    cfg.MeshQUICFabricEnabled = true;
    cfg.MeshQUICFabricListenAddr = "127.0.0.1:0";

    client::SyntheticMeshConfig c;
    c.Enabled = true;
    c.SchemaVersion = "qim.synthetic_mesh_config.v1";
    c.ClusterID = "c1";
    c.LocalNodeID = "n0";
    c.ConfigVersion = "cfg-1";
    c.ProductionForwarding = true;
    std::map<std::string, std::string> peers;
    for (int p = 1; p <= kPeers; ++p) {
      const std::string node = "n" + std::to_string(p);
      peers[node] = "quic://127.0.0.1:" + std::to_string(20000 + p);
      c.PeerEndpointCandidates[node] = {{.EndpointID = "e-" + node,
                                         .NodeID = node,
                                         .Transport = "direct_quic",
                                         .Address = peers[node].substr(7),
                                         .Reachability = "public",
                                         .ConnectivityMode = "direct",
                                         .Priority = 10}};
    }
    c.PeerEndpoints = peers;
    std::vector<client::SyntheticMeshRouteConfig> routes;
    for (int r = 0; r < kRoutes; ++r) {
      // Routes go round the peers: r-0 and r-20 both lead to n1, and r-199 leads to n20.
      const std::string to = "n" + std::to_string(1 + r % kPeers);
      routes.push_back({.RouteID = "r-" + std::to_string(r),
                        .ClusterID = "c1",
                        .SourceNodeID = "n0",
                        .DestinationNodeID = to,
                        .Hops = std::vector<std::string>{"n0", to},
                        .AllowedChannels = std::vector<std::string>{"vpn_packet", "fabric_control"},
                        .ExpiresAt = Time::now() + 24h,
                        .MaxTTL = 8});
    }
    c.Routes = routes;
    (void)svc->set_config("c1", "n0", *json::marshal(c));
    // The configuration is stored in the service before the endpoint starts, because the start is
    // handed a client of that control plane. The cancel function is kept for the destructor.
    auto [ctx, cancelCtx] = with_cancel(Context::background());
    cancel = cancelCtx;
    mesh = node_agent::startSyntheticMeshEndpoint(ctx, cfg, id, api.get());
  }
  // Stop and State are tested because a start may leave them empty. The context is cancelled after
  // Stop and before the state is shut down.
  ~Fixture() {
    if (mesh.Stop) mesh.Stop();
    cancel();
    if (mesh.State) mesh.State->Shutdown();
  }

  // Passes the source recorded in the running state, so the reload follows the source the state
  // names. Needs a non-null mesh.State.
  Result<node_agent::loadedSyntheticMeshConfig> load() {
    return node_agent::loadRefreshedSyntheticMeshConfig(Context::background(), cfg, id, api.get(),
                                                        mesh.State->Source, {});
  }
};

// Registered benchmarks take no argument but their State, so they reach the fixture through this
// pointer. main sets it before the run and clears it afterwards.
Fixture* fixture = nullptr;

void BM_LoadMeshConfig200Routes(benchmark::State& state) {
  for (auto _ : state) {
    auto loaded = fixture->load();
    if (!loaded) {
      state.SkipWithError(loaded.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(loaded->Routes.size());
  }
}
BENCHMARK(BM_LoadMeshConfig200Routes)->Unit(benchmark::kMillisecond);

void BM_ReapplyUnchangedMeshConfig200Routes(benchmark::State& state) {
  // Loaded once, ahead of the timed loop, so fetching and verification stay out of the
  // re-application figure.
  auto loaded = fixture->load();
  if (!loaded) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  node_agent::syntheticMeshState& st = *fixture->mesh.State;
  // What a restart would change is noted before the loop and compared after it, which keeps the
  // check out of the timing.
  const auto quic = st.QUICFabricServer;
  const auto key = st.ListenerConfigKey;
  const auto listener = st.ListenerReport;
  const mesh::PeerIdentity local{.ClusterID = "c1", .NodeID = "n0"};
  for (auto _ : state) {
    node_agent::applyRefreshedSyntheticMeshConfig(Context::background(), fixture->cfg, fixture->id,
                                                  st, *loaded, local, "", Time::now());
  }
  if (st.QUICFabricServer != quic || st.ListenerConfigKey != key ||
      st.ListenerReport.EffectiveListenAddr != listener.EffectiveListenAddr) {
    state.SkipWithError("an unchanged configuration restarted the listener or the QUIC endpoint");
  }
}
BENCHMARK(BM_ReapplyUnchangedMeshConfig200Routes)->Unit(benchmark::kMillisecond);

void BM_RouteHealthPass20RoutesOneDeadPeer(benchmark::State& state) {
  using mesh::testing::meshRoute;
  // Nineteen routes from a to b and one from a to c make up the twenty.
  std::vector<mesh::SyntheticRoute> routes;
  for (int i = 0; i < 19; ++i) {
    routes.push_back(meshRoute("r-" + std::to_string(i), {"a", "b"}, "fabric_control"));
  }
  routes.push_back(meshRoute("r-dead", {"a", "c"}, "fabric_control"));
  mesh::testing::MeshTestNode a("a", routes), b("b", routes);
  // Held by pointer so that this node can be destroyed while a and b go on running.
  auto c = std::make_unique<mesh::testing::MeshTestNode>("c", routes);
  // The candidate of c must be read and connected before c is reset; afterwards a still holds the
  // address of a peer that no longer answers.
  a.connect({{"b", {b.candidate()}}, {"c", {c->candidate()}}}, routes);
  b.connect({{"a", {a.candidate()}}}, routes);
  c.reset();  // the dead peer

  node_agent::syntheticMeshState st;
  // This state is put together by hand around a's runtime. It is declared after the nodes and so
  // is destroyed before them.
  st.Runtime = a.runtime();
  st.Routes = routes;
  st.RouteHealthRoutes = routes;
  st.Source = "debug_json";  // the feedback refresh records "unsupported", no fetch
  st.PeerCache = mesh::NewPeerCache({});
  state::Identity id;
  // The identity must match the test mesh, not the fixture: its cluster, and the node at which the
  // routes begin.
  id.ClusterID = mesh::testing::kMeshCluster;
  id.NodeID = "a";
  for (auto _ : state) {
    Status st2 = node_agent::reportSyntheticRouteHealth(Context::background(), fixture->cfg,
                                                        fixture->api.get(), id, &st, {});
    if (!st2) state.SkipWithError(st2.error().message().c_str());
  }
}
// The count is fixed at one because a single pass already waits for the dead peer's deadline.
BENCHMARK(BM_RouteHealthPass20RoutesOneDeadPeer)->Unit(benchmark::kMillisecond)->Iterations(1);

// One A -> B -> C mesh for both forwarding benchmarks, so they compare the
// same connections.
node_agent::testutil::RefreshForwardingMesh& forwardingMesh() {
  // Built on the first call, which comes before the timed loop, and kept until the process exits.
  static node_agent::testutil::RefreshForwardingMesh m;
  return m;
}
// Written at the end of each run, so a later run with the same argument replaces the value; main
// prints the pair.
double forwardRate[2] = {0, 0};  // frames/s without, with re-application

// Frames A sends to C through B, one after another; with `reapply` the
// unchanged configuration is re-applied to B every 100 ms meanwhile (on a
// thread of its own standing for the main thread's heartbeat pass).
void BM_ForwardABC(benchmark::State& state) {
  const bool reapply = state.range(0) != 0;
  auto& m = forwardingMesh();
  if (m.error()) {
    state.SkipWithError(m.error()->message().c_str());
    return;
  }
  // Sixteen untimed frames go first, so that work done for the first frames on the path does not
  // count.
  for (int i = 0; i < 16; ++i) (void)m.send(0, "warm-" + std::to_string(i));
  const auto quic = m.b().QUICFabricServer;
  std::atomic<bool> done{false};
  std::atomic<int> applied{0};
  std::jthread refresher;
  if (reapply) {
    refresher = std::jthread([&] {
      while (!done.load()) {
        // The pause follows the re-application, so the period is 100 ms plus the time the call
        // takes: at most about 50 calls in five seconds.
        m.reapply(0);
        ++applied;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  std::int64_t n = 0, failed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = m.send(0, "m-" + std::to_string(n++));
    if (!r || !r->Delivered) ++failed;
  }
  // Taken before the refresher is joined; otherwise its remaining sleep of up to 100 ms would
  // lower the rate.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The flag must be set before the join, or the refresher would loop for ever. The thread uses
  // locals of this function by reference and has to end before they go.
  done = true;
  if (refresher.joinable()) refresher.join();
  state.SetItemsProcessed(n);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["reapplied"] = applied.load();
  // Counts delivered frames alone: 50,000 sent with 10 failed in 5 s gives 9,998 frames/s.
  forwardRate[reapply ? 1 : 0] = seconds > 0 ? static_cast<double>(n - failed) / seconds : 0;
  // The mesh outlives this run, so the deliveries recorded at C are cleared for the next one.
  m.c(0).clearDeliveries();
  if (failed > 0) state.SkipWithError("frames were not delivered");
  if (m.b().QUICFabricServer != quic) state.SkipWithError("re-application restarted the endpoint");
}
BENCHMARK(BM_ForwardABC)
    ->ArgName("reapply_every_100ms")
    ->Arg(0)
    ->Arg(1)
    ->MinTime(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qim

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qim::Fixture f;
  qim::fixture = &f;
  benchmark::RunSpecifiedBenchmarks();
  // A rate stays 0 when its benchmark was filtered out, and then no ratio is printed. A ratio of
  // 0.950 means 5% fewer frames with re-application.
  if (qim::forwardRate[0] > 0 && qim::forwardRate[1] > 0) {
    std::printf("forwarding A->B->C: %.0f frames/s, %.0f frames/s re-applying every 100 ms: %.3f\n",
                qim::forwardRate[0], qim::forwardRate[1],
                qim::forwardRate[1] / qim::forwardRate[0]);
  }
  benchmark::Shutdown();
  qim::fixture = nullptr;
  return 0;
}

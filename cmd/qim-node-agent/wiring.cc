#include "cmd/qim-node-agent/wiring.h"

#include <memory>

#include "internal/client/client.h"
#include "internal/node/authority/enrollment.h"
#include "internal/node/heartbeat/heartbeat.h"
#include "internal/node/heartbeat/telemetry.h"
#include "internal/node/heartbeat/workload_status.h"
#include "internal/node/meshruntime/mesh_advertised_endpoints.h"
#include "internal/node/meshruntime/mesh_assembly.h"
#include "internal/node/meshruntime/mesh_endpoint_report.h"
#include "internal/node/meshruntime/mesh_observation_sink.h"
#include "internal/node/meshruntime/mesh_peer_reports.h"
#include "internal/node/meshruntime/mesh_refresh.h"
#include "internal/node/meshruntime/mesh_route_health.h"
#include "internal/node/meshruntime/mesh_warm_peer_probe.h"
#include "internal/node/vpn/vpn_assignment.h"
#include "internal/platform/log.h"
#include "internal/supervisor/supervisor.h"
#include "internal/vpngateway/gateway.h"

namespace qim::node_agent {

namespace {

// The objects the steps share; captured by every bound step, so they live as
// long as the steps (the whole run of the program).
struct Shared {
  explicit Shared(const Config& cfg)
      : client(cfg.BackendURL),
        supervisor(std::string(supervisor::DefaultSupervisorVersion),
                   {.EnabledRequested = cfg.RemoteWorkspaceRealAdapterEnabled,
                    .Command = cfg.RemoteWorkspaceRealAdapterCommand,
                    .ArgsJSON = cfg.RemoteWorkspaceRealAdapterArgsJSON,
                    .WorkDir = cfg.RemoteWorkspaceRealAdapterWorkDir}) {
    client.setTimeout(ControlPlaneTimeout);
  }
  // At process stop (the process context is cancelled by then) a running
  // gateway is ended and, for a bounded time, waited for, so its device is
  // set down before the program exits.
  ~Shared() {
    // By now the mesh listener has had its grace and the process context is
    // cancelled: close the QUIC endpoint and the carrier and join every
    // mesh task before the state they read goes.
    heartbeat_mesh = nullptr;
    if (mesh) mesh->Shutdown();
    mesh.reset();
    gateway.Stop();
    (void)gateway.WaitStopped(GatewayStopWait);
  }

  // The one control-plane client of the process.
  client::Client client;
  // The one VPN gateway; the heartbeat's VPN step configures, starts and
  // stops it.
  vpnruntime::Gateway gateway{&client, [](std::string_view line) { log_line(line); }};
  // The mesh state (null while the mesh runtime is off), and the same as the
  // heartbeat and telemetry read it.
  std::shared_ptr<syntheticMeshState> mesh;
  const HeartbeatMeshState* heartbeat_mesh = nullptr;
  // Report builders of neighbouring subsystems the heartbeat calls; bound as
  // those subsystems land.
  HeartbeatReportHooks heartbeat_hooks;
  // The workload supervisor: reports statuses, starts nothing.
  supervisor::StubSupervisor supervisor;
};

// Enrollment (enrollment.h) with the shared client, logging to the process logger.
Result<Identity> ensureApprovedIdentityHook(const Shared& shared, const Context& ctx,
                                            const Config& cfg, const Identity& id) {
  return ensureApprovedIdentity(ctx, cfg, id, shared.client,
                                [](std::string_view line) { log_line(line); });
}

}  // namespace

Steps ProductionSteps(const Config& cfg) {
  auto shared = std::make_shared<Shared>(cfg);
  Steps s;
  s.ensure_approved_identity = [shared](const Context& ctx, const Config& cfg, const Identity& id) {
    return ensureApprovedIdentityHook(*shared, ctx, cfg, id);
  };
  s.start_mesh_endpoint = [shared](const Context& ctx, const CancelFunc&, const Config& cfg,
                                   const Identity& id) -> std::function<void()> {
    meshStart m = startSyntheticMeshEndpoint(ctx, cfg, id, &shared->client);
    shared->mesh = m.State;
    shared->heartbeat_mesh = m.State.get();
    if (!m.State) return m.Stop;
    // The listener running at the stop: a refresh may have replaced the
    // one started here, and every listener gets its grace before the
    // process context ends.
    return [shared] {
      if (shared->mesh && shared->mesh->StopListener) shared->mesh->StopListener();
    };
  };
  s.set_loop_wake = [shared](LoopWakes wakes) {
    if (shared->mesh) {
      shared->mesh->ForwardingView->setWake(std::move(wakes.pass), std::move(wakes.refresh));
    }
  };
  // The endpoint report stores the plans it computes in the mesh state, so
  // it works on the shared state itself rather than the heartbeat's view.
  shared->heartbeat_hooks.endpoint_report =
      [weak = std::weak_ptr<Shared>(shared)](const HeartbeatMeshState*,
                                             const HeartbeatReportHooks::Candidates& candidates,
                                             const Time& now, const Config& cfg,
                                             const Identity& id) -> json::Any {
    auto owner = weak.lock();
    return json::Any::of(
        meshEndpointReport(cfg, id, owner ? owner->mesh.get() : nullptr, now, candidates));
  };
  s.log_production_observation_sink_metrics = [shared] {
    if (!shared->mesh) return;
    logProductionObservationSinkMetrics(shared->mesh->ProductionObservationSink.get(),
                                        shared->mesh->LastProductionSinkMetrics);
  };
  s.send_heartbeat = [shared](const Context& ctx, const Config& cfg,
                              const Identity& id) -> Result<PassFlags> {
    auto flags = sendHeartbeat(ctx, shared->client, cfg, id, shared->heartbeat_mesh,
                               shared->heartbeat_hooks,
                               [](std::string_view line) { log_line(line); });
    if (!flags) return fail(flags.error());
    return ToPassFlags(*flags);
  };
  s.report_telemetry = [shared](const Context& ctx, const Identity& id, const Time& start) {
    return reportTelemetry(ctx, shared->client, id, start, shared->heartbeat_mesh);
  };
  s.report_mesh_self_observation = [shared](const Context& ctx, const Identity& id) {
    return reportMeshSelfObservation(ctx, shared->client, id);
  };
  s.report_workload_status = [shared](const Context& ctx, const Identity& id) {
    return reportWorkloadStatus(ctx, shared->client, shared->supervisor, shared->heartbeat_mesh, id,
                                [](std::string_view line) { log_line(line); });
  };
  s.refresh_rendezvous_leases_if_needed = [shared](const Context& ctx, const Time& now,
                                                   const Config& cfg, const Identity& id) {
    return refreshRendezvousLeasesIfNeeded(ctx, cfg, id, &shared->client, shared->mesh.get(), now);
  };
  s.refresh_synthetic_mesh_config_if_due = [shared](const Context& ctx, const Time& now,
                                                    const Config& cfg, const Identity& id) {
    return refreshSyntheticMeshConfigIfDue(ctx, cfg, id, &shared->client, shared->mesh.get(), now);
  };
  s.report_synthetic_route_health = [shared](const Context& ctx, const Config& cfg,
                                             const Identity& id) {
    return reportSyntheticRouteHealth(ctx, cfg, &shared->client, id, shared->mesh.get(),
                                      applyRefreshedSyntheticMeshConfig);
  };
  s.probe_warm_peer_health = [shared](const Context& ctx, const Identity& id) -> Status {
    if (!shared->mesh) return ok();
    const PeerReportMeshView view = peerReportViewOf(*shared->mesh);
    return probeWarmPeerHealth(ctx, shared->client, &view, id);
  };
  shared->heartbeat_hooks.advertised_endpoint_candidates =
      [](const HeartbeatMeshState* mesh, const Time& now, const Config& cfg, const Identity& id) {
        return advertisedEndpointCandidates(cfg, id, advertisedEndpointMeshViewOf(mesh), now);
      };
  s.ensure_vpn_gateway_runtime = [shared](const Context& ctx, const Config& cfg,
                                           const Identity& id) {
    return ensureVPNGatewayRuntime(ctx, shared->client, cfg, id, shared->gateway,
                                   shared->mesh.get());
  };
  s.report_vpn_assignment_status = [shared](const Context& ctx, const Identity& id) {
    return reportVPNAssignmentStatus(ctx, shared->client, id, shared->gateway);
  };
  return s;
}

}  // namespace qim::node_agent

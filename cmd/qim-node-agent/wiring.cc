#include "cmd/qim-node-agent/wiring.h"

#include <memory>

namespace qim::node_agent {

namespace {

// The objects the steps share; captured by every bound step, so they live as
// long as the steps (the whole run of the program).
struct Shared {
  // The control-plane client joins here (client::New(cfg.BackendURL) with
  // ControlPlaneTimeout); then the Gateway holder, the mesh state with its
  // stop action, and the StubSupervisor.
  bool have_client = false;
};

// Enrollment's call point. Without a control-plane client no join request
// can be submitted, so a node without a node id cannot get past start-up.
Result<Identity> ensureApprovedIdentityHook(const Shared& shared, const Context&, const Config&,
                                            const Identity&) {
  if (!shared.have_client) {
    return fail("enrollment unavailable: no control-plane client in this build");
  }
  return fail("enrollment unavailable in this build");
}

}  // namespace

Steps ProductionSteps(const Config&) {
  auto shared = std::make_shared<Shared>();
  Steps s;
  s.ensure_approved_identity = [shared](const Context& ctx, const Config& cfg, const Identity& id) {
    return ensureApprovedIdentityHook(*shared, ctx, cfg, id);
  };
  // Bound as their subsystems land (see steps.h for what each must do):
  // start_mesh_endpoint, send_heartbeat, report_telemetry, report_workload_status,
  // ensure_vpn_gateway_runtime, report_vpn_assignment_status,
  // log_production_observation_sink_metrics, report_mesh_self_observation,
  // refresh_rendezvous_leases_if_needed, refresh_synthetic_mesh_config_if_due,
  // report_synthetic_route_health, probe_warm_peer_health.
  return s;
}

}  // namespace qim::node_agent

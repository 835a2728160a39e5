// The calls that start-up and the heartbeat loop make into other subsystems.
//
// Each step is one injected function; an empty function is a step that does
// nothing (it is not called, writes no line and, for the heartbeat, leaves the
// flags of the pass all off). The loop only sees the process context and the
// values it owns (configuration, identity, start time); the shared objects a
// step needs (the control-plane client, the gateway holder, the mesh state,
// the workload supervisor) are held by whoever builds the steps (wiring.h for
// the program, fakes in tests), so a subsystem plugs in by binding its step
// without changing the loop.
//
// Every step runs on the main thread and must return when the process context
// is cancelled: a network call made after the stop signal fails at once with
// the context's error ("context canceled").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

// The testing flags of one pass, from the reply of its heartbeat; all off when
// the heartbeat failed.
struct PassFlags {
  bool enabled = false;
  bool telemetry_enabled = false;
  bool synthetic_links_enabled = false;
  std::vector<std::string> applied_scopes;  // only logged
};

using config::Config;
using state::Identity;

// What wakes the heartbeat loop early.
struct LoopWakes {
  // The next pass starts at once, merged with a pending tick.
  std::function<void()> pass;
  // The configuration refresh of step 6 runs at once on its own, under the
  // last pass's flags; a pending pass takes it along.
  std::function<void()> refresh;
};

struct Steps {
  // Start-up step 5, only when the identity has no node id: enrolls and
  // returns the stored approved identity, or the identity still without node
  // id when the poll deadline passed while pending. Any error (also the
  // context's on a stop signal) ends the process with status 1.
  std::function<Result<Identity>(const Context& ctx, const Config& cfg, const Identity& id)>
      ensure_approved_identity;

  // Start-up step 8: starts the mesh endpoint and returns its stop action
  // (empty: nothing to stop). `cancel` cancels the process context. It does
  // not fail: mesh start-up handles its own failures.
  std::function<std::function<void()>(const Context& ctx, const CancelFunc& cancel,
                                      const Config& cfg, const Identity& id)>
      start_mesh_endpoint;

  // After start-up step 11: hands over what wakes the loop early. Each may
  // be called from any thread, also after the loop has ended (then it does
  // nothing).
  std::function<void(LoopWakes wakes)> set_loop_wake;

  // Pass step 1: the heartbeat; its reply's testing flags gate steps 2 and 6.
  // Logs "heartbeat sent: ..." and hands the update hint on itself.
  std::function<Result<PassFlags>(const Context& ctx, const Config& cfg, const Identity& id)>
      send_heartbeat;

  // Pass step 2: builds and sends the telemetry request (uptime counted from
  // `start`).
  std::function<Status(const Context& ctx, const Identity& id, const Time& start)>
      report_telemetry;

  // Pass step 3, only when workload supervision is on in the configuration.
  std::function<Status(const Context& ctx, const Identity& id)> report_workload_status;

  // Pass step 4: VPN gateway upkeep, then (whatever that gave) the VPN
  // assignment status.
  std::function<Status(const Context& ctx, const Config& cfg, const Identity& id)>
      ensure_vpn_gateway_runtime;
  std::function<Status(const Context& ctx, const Identity& id)> report_vpn_assignment_status;

  // Pass step 5: writes the observation sink's metrics line when it changed.
  std::function<void()> log_production_observation_sink_metrics;

  // Pass step 6 (flags enabled and synthetic_links_enabled), sub-steps in
  // order, each whatever the previous one gave. `now` is the current time in
  // UTC taken just before the call.
  std::function<Status(const Context& ctx, const Identity& id)> report_mesh_self_observation;
  std::function<Status(const Context& ctx, const Time& now, const Config& cfg, const Identity& id)>
      refresh_rendezvous_leases_if_needed;
  std::function<Status(const Context& ctx, const Time& now, const Config& cfg, const Identity& id)>
      refresh_synthetic_mesh_config_if_due;
  std::function<Status(const Context& ctx, const Config& cfg, const Identity& id)>
      report_synthetic_route_health;
  std::function<Status(const Context& ctx, const Identity& id)> probe_warm_peer_health;
};

}  // namespace qim::node_agent

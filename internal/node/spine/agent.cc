#include "internal/node/spine/agent.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "internal/node/spine/signals.h"
#include "internal/node/spine/ticker.h"
#include "internal/platform/strings.h"
#include "internal/state/identity.h"
#include "internal/state/state_lock.h"

namespace qim::node_agent {

namespace {

// Writes "<prefix>: <error>" when `st` failed.
void log_failure(const LogFunc& log, std::string_view prefix, const Status& st) {
  if (!st) log(fmt::format("{}: {}", prefix, st.error()));
}

}  // namespace

std::string WithoutUserInfo(std::string_view url) { return strings::WithoutUserInfo(url); }

PassFlags RunPass(const Context& ctx, const Steps& steps, const Config& cfg, const Identity& id,
                  const Time& start, const LogFunc& log) {
  // 1. Heartbeat: its reply's flags gate telemetry and mesh upkeep.
  PassFlags flags;
  if (steps.send_heartbeat) {
    auto r = steps.send_heartbeat(ctx, cfg, id);
    if (r) flags = std::move(*r);
    else log(fmt::format("heartbeat failed: {}", r.error()));
  }

  // 2. Telemetry.
  if (flags.enabled && flags.telemetry_enabled && steps.report_telemetry) {
    auto st = steps.report_telemetry(ctx, id, start);
    if (st) {
      log(fmt::format("telemetry sent: node_id={} cluster_id={} scopes={}", id.NodeID, id.ClusterID,
                      strings::FormatList(flags.applied_scopes)));
    } else {
      log(fmt::format("telemetry failed: {}", st.error()));
    }
  }

  // 3. Workload status.
  if (cfg.WorkloadSupervisionEnabled && steps.report_workload_status) {
    log_failure(log, "workload status failed", steps.report_workload_status(ctx, id));
  }

  // 4. VPN gateway upkeep, then the assignment status whatever it gave.
  if (steps.ensure_vpn_gateway_runtime) {
    log_failure(log, "vpn gateway runtime failed", steps.ensure_vpn_gateway_runtime(ctx, cfg, id));
  }
  if (steps.report_vpn_assignment_status) {
    log_failure(log, "vpn assignment status failed", steps.report_vpn_assignment_status(ctx, id));
  }

  // 5. Observation sink metrics.
  if (steps.log_production_observation_sink_metrics) steps.log_production_observation_sink_metrics();

  // 6. Mesh upkeep. The gate does not look at the mesh state: the sub-steps
  // handle an absent one themselves.
  if (!(flags.enabled && flags.synthetic_links_enabled)) return flags;
  if (steps.report_mesh_self_observation) {
    auto st = steps.report_mesh_self_observation(ctx, id);
    if (st) {
      log(fmt::format("mesh self-observation sent: node_id={} cluster_id={} scopes={}", id.NodeID,
                      id.ClusterID, strings::FormatList(flags.applied_scopes)));
    } else {
      log(fmt::format("mesh self-observation failed: {}", st.error()));
    }
  }
  if (steps.refresh_rendezvous_leases_if_needed) {
    log_failure(log, "mesh rendezvous lease refresh failed",
                steps.refresh_rendezvous_leases_if_needed(ctx, Time::now(), cfg, id));
  }
  RunRefresh(ctx, steps, cfg, id, flags, log);
  if (steps.report_synthetic_route_health) {
    log_failure(log, "mesh synthetic route health failed",
                steps.report_synthetic_route_health(ctx, cfg, id));
  }
  if (steps.probe_warm_peer_health) {
    log_failure(log, "mesh warm peer health failed", steps.probe_warm_peer_health(ctx, id));
  }
  return flags;
}

void RunRefresh(const Context& ctx, const Steps& steps, const Config& cfg, const Identity& id,
                const PassFlags& flags, const LogFunc& log) {
  if (!(flags.enabled && flags.synthetic_links_enabled)) return;
  if (steps.refresh_synthetic_mesh_config_if_due) {
    log_failure(log, "mesh synthetic config refresh failed",
                steps.refresh_synthetic_mesh_config_if_due(ctx, Time::now(), cfg, id));
  }
}

int Run(std::span<const std::string> args, const Options& options) {
  const LogFunc log = options.log ? options.log : LogFunc([](std::string_view l) { log_line(l); });

  // 1. Configuration.
  auto cfg = options.load_config ? options.load_config(args) : config::Load(args);
  if (!cfg) {
    log(fmt::format("load config: {}", cfg.error()));
    return 1;
  }

  // 2. The process context: cancelled by the first SIGINT or SIGTERM (through
  // its parent) or by the stop sequence.
  auto [signal_ctx, signal_cancel] = with_cancel(options.parent);
  std::optional<SignalCanceller> signals;
  if (options.handle_signals) signals.emplace(signal_cancel);
  auto [ctx, cancel] = with_cancel(signal_ctx);

  // 3. Identity, under the state directory's lock, held until the return:
  // a second agent on the same directory would run as the same node.
  auto lock = state::LockStateDir(cfg->StateDir);
  if (!lock) {
    log(fmt::format("load identity state: {}", lock.error()));
    return 1;
  }
  auto loaded = state::LoadOrCreate(cfg->StateDir, cfg->ClusterID, cfg->NodeName);
  if (!loaded) {
    log(fmt::format("load identity state: {}", loaded.error()));
    return 1;
  }
  Identity identity = std::move(*loaded);

  // 4. The control-plane client and the other shared objects of the steps.
  Steps steps = options.make_steps ? options.make_steps(*cfg) : Steps{};

  // 5. Enrollment, only without a node id.
  if (identity.NodeID.empty()) {
    if (steps.ensure_approved_identity) {
      auto approved = steps.ensure_approved_identity(ctx, *cfg, identity);
      if (!approved) {
        log(fmt::format("bootstrap node identity: {}", approved.error()));
        return 1;
      }
      identity = std::move(*approved);
    }
    if (identity.NodeID.empty()) {
      log(fmt::format("enrollment still pending: join_request_id={} identity_file={}",
                      identity.PendingJoinRequestID,
                      state::IdentityPath(cfg->StateDir).string()));
      cancel();
      signals.reset();
      return 0;
    }
  }

  // 6. The backend URL is logged without credentials it may carry.
  log(fmt::format("node-agent started: node_id={} cluster_id={} backend={}", identity.NodeID,
                  identity.ClusterID, WithoutUserInfo(cfg->BackendURL)));

  // 7-8. The gateway holder comes with the steps; the mesh endpoint starts here.
  std::function<void()> mesh_stop;
  if (steps.start_mesh_endpoint) mesh_stop = steps.start_mesh_endpoint(ctx, cancel, *cfg, identity);

  // 9-11. (The workload supervisor is built with the steps.)
  const Time start = Time::now();
  auto ticker = std::make_shared<Ticker>(cfg->HeartbeatInterval);
  // What the mesh notes on other threads brings the next pass (a peer's
  // renewed route) or the refresh alone (failing connects) forward; held
  // weakly, so a late wake after the loop's end does nothing.
  if (steps.set_loop_wake) {
    const std::weak_ptr<Ticker> weak = ticker;
    steps.set_loop_wake(LoopWakes{.pass = [weak] {
                                    if (auto t = weak.lock()) t->wake();
                                  },
                                  .refresh = [weak] {
                                    if (auto t = weak.lock()) t->wake_refresh();
                                  }});
  }

  // 12. The loop: first pass at once, then one per tick, until the stop; a
  // refresh wake runs the refresh alone, under the last pass's flags.
  PassFlags flags = RunPass(ctx, steps, *cfg, identity, start, log);
  for (Ticker::Due due; (due = ticker->next(ctx)) != Ticker::Due::stopped;) {
    if (due == Ticker::Due::refresh) {
      RunRefresh(ctx, steps, *cfg, identity, flags, log);
    } else {
      flags = RunPass(ctx, steps, *cfg, identity, start, log);
    }
  }

  log("node-agent stopped");
  ticker->stop();
  if (mesh_stop) mesh_stop();
  cancel();
  signals.reset();
  return 0;
}

}  // namespace qim::node_agent

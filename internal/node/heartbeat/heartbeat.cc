/*
 * Builds one heartbeat request, sends it through the client, and turns the reply into testing
 * flags for the caller and an update hint for the state directory. sendHeartbeat gets its request
 * from heartbeatPayload, which gathers the endpoint candidates and the listener report first and
 * only then decides whether addMeshSection extends the base request. Nothing is kept here between
 * calls: mesh state arrives through a pointer that may be null and through optional hooks.
 */
#include "internal/node/heartbeat/heartbeat.h"

#include <fmt/format.h>

#include "internal/agent/payload.h"
#include "internal/node/heartbeat/heartbeat_mesh.h"
#include "internal/node/spine/update_hint.h"

namespace qim::node_agent {

const Error ErrNodeIdentityNotApproved = Error::sentinel("node identity is not approved");

Result<client::EffectiveTestingFlags> sendHeartbeat(const Context& ctx, const client::Client& c,
                                                    const Config& cfg, const Identity& id,
                                                    const HeartbeatMeshState* mesh,
                                                    const HeartbeatReportHooks& hooks,
                                                    const LogFunc& log) {
  if (id.NodeID.empty() || id.ClusterID.empty()) return fail(ErrNodeIdentityNotApproved);
  const client::HeartbeatRequest req = heartbeatPayload(cfg, id, mesh, Time::now(), hooks, log);
  client::HeartbeatResponse reply;
  if (Status st = c.Heartbeat(ctx, id.ClusterID, id.NodeID, req, reply); !st) {
    return fail(st.error());
  }
  if (log) log(fmt::format("heartbeat sent: node_id={} cluster_id={}", id.NodeID, id.ClusterID));
  // Reached only after the client call succeeded, so a failed heartbeat leaves the trigger alone.
  // The directory comes from the caller's configuration, as the listener's runtime one is chosen
  // only inside heartbeatPayload.
  if (Status st = persistUpdateHintTrigger(cfg.StateDir, reply.UpdateHint); !st) {
    if (log) log(fmt::format("update hint trigger failed: {}", st.error()));
  }
  return reply.TestingFlags;
}

client::HeartbeatRequest heartbeatPayload(const Config& given, const Identity& id,
                                          const HeartbeatMeshState* mesh, const Time& now,
                                          const HeartbeatReportHooks& hooks, const LogFunc& log) {
  // The listener runtime configuration, when it names a backend, is the one
  // the mesh actually runs with.
  std::optional<Config> runtime;
  if (mesh) runtime = mesh->listenerRuntimeConfig();
  // This binds to `runtime` or `given` without copying, so `runtime` must stay alive and unchanged
  // until the return.
  const Config& cfg = runtime && !runtime->BackendURL.empty() ? *runtime : given;

  client::HeartbeatRequest req = agent::HeartbeatPayload();
  const Time at = now.utc();

  HeartbeatReportHooks::Candidates candidates;
  if (hooks.advertised_endpoint_candidates) {
    auto got = hooks.advertised_endpoint_candidates(mesh, at, cfg, id);
    if (!got) {
      if (log) log(fmt::format("mesh endpoint report skipped: {}", got.error()));
      // Leaves before the mesh is asked for its reports, so even an existing peer cache goes
      // unreported in this heartbeat.
      return req;
    }
    candidates = std::move(*got);
  }

  bool listener_has_schema = false;
  std::optional<HeartbeatMeshState::ListenerReport> listener;
  if (mesh) {
    listener = mesh->listenerReport();
    listener_has_schema = listener && !listener->schema_version.empty();
  }
  // One candidate with a null mesh still passes this test, so addMeshSection has to cope with
  // null; a listener report with an empty schema version does not pass by itself.
  if (candidates.empty() && !(mesh && (mesh->hasPeerCache() || listener_has_schema))) return req;

  addMeshSection(req, cfg, id, mesh, listener, candidates, at, hooks);
  return req;
}

PassFlags ToPassFlags(const client::EffectiveTestingFlags& flags) {
  PassFlags out;
  out.enabled = flags.Enabled;
  out.telemetry_enabled = flags.TelemetryEnabled;
  out.synthetic_links_enabled = flags.SyntheticLinksEnabled;
  if (flags.AppliedScopes) out.applied_scopes = *flags.AppliedScopes;
  return out;
}

}  // namespace qim::node_agent

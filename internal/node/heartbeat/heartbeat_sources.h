// What the heartbeat and the telemetry step read of the mesh runtime and of
// the neighbouring subsystems' report builders.
//
// `HeartbeatMeshState` is the mesh state as these reports see it: the mesh
// state of the runtime implements it, and its absence (a null pointer) means
// the mesh runtime is off. Every operation returns a copy taken through the
// owning component's own snapshot or report (which takes that component's
// lock); "absent" (std::nullopt) means the mesh state does not hold that
// component, and its entry is left out.
//
// `HeartbeatReportHooks` are the report builders of other subsystems that the
// heartbeat needs also without a mesh state (the advertised endpoint
// candidates, the endpoint report). An empty hook stands for a subsystem not
// plugged in: no candidates, no report.
//
// Thread-safety: called on the main thread during a pass; implementations
// guard what other tasks change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/mesh_config_records.h"
#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

class HeartbeatMeshState {
 public:
  virtual ~HeartbeatMeshState() = default;

  // The listener runtime configuration (the configuration overlaid with the
  // control plane's listener settings); replaces the given configuration in
  // the heartbeat when its BackendURL is not empty.
  virtual std::optional<config::Config> listenerRuntimeConfig() const = 0;

  // The mesh HTTP listener's report, with the three facts the heartbeat
  // tests in it.
  struct ListenerReport {
    json::Object report;
    std::string schema_version;
    std::string status;  // "listen_failed" turns the health to "warning"
    bool one_way_connectivity = false;
  };
  virtual std::optional<ListenerReport> listenerReport() const = 0;

  virtual bool hasPeerCache() const = 0;
  // True when the mesh configuration failed to load.
  virtual bool hasConfigLoadError() const = 0;
  // The production forwarding gate as the mesh state holds it.
  virtual bool productionForwardingEnabled() const = 0;

  virtual json::Any outboundSessionReport(const config::Config& cfg, const state::Identity& id,
                                          const Time& now) const = 0;
  // Service-channel access statistics; absent without statistics.
  virtual std::optional<json::Any> accessReport(const Time& now) const = 0;
  virtual json::Any fabricRuntimeReport(const config::Config& cfg, const state::Identity& id,
                                        const Time& now) const = 0;

  // The QUIC fabric endpoint of the mesh state.
  struct QUICFabricEndpoint {
    bool running = false;  // a QUIC fabric server is held
    std::string effective_listen_addr;
    std::string tls_cert_sha256;
    std::string error;
  };
  virtual QUICFabricEndpoint quicFabricEndpoint() const = 0;

  // The fabric-session peer manager's snapshot; absent without a manager.
  virtual std::optional<json::Any> fabricSessionPeersSnapshot() const = 0;
  // The VPN fabric QUIC transport: its pool snapshot, the capacity pressure
  // entries built from it (at most `max_pressure_entries`) and its limits.
  struct VPNQUICTransport {
    json::Any snapshot;
    json::Any capacity_pressure;
    std::int64_t max_streams_per_conn = 0;
    std::chrono::nanoseconds idle_ttl{0};
  };
  virtual std::optional<VPNQUICTransport> vpnQUICTransport(size_t max_pressure_entries) const = 0;
  // The fabric-session dial statistics' report; absent without statistics.
  virtual std::optional<json::Any> dialStatsReport(const Time& now) const = 0;
  // The flow pressure report of the client packet ingress's flow scheduler
  // (the ingress's snapshot for `cluster_id`); absent without an ingress.
  virtual std::optional<json::Any> flowPressureReport(std::string_view cluster_id) const = 0;
  // The endpoint observation store's report of at most `limit` entries;
  // absent without a store.
  virtual std::optional<json::Any> endpointHealthReport(const Time& now, size_t limit) const = 0;

  // Peer reports, called only when hasPeerCache(), in the order listed (the
  // recovery and intent reports store the plans they compute as the mesh
  // state's last plans).
  virtual json::Any peerRecoveryReport(const Time& now) const = 0;
  virtual json::Any peerConnectionIntentReport(const Time& now) const = 0;
  virtual json::Any peerConnectionManagerReport(const Time& now) const = 0;
  virtual json::Any rendezvousLeaseReport(const Time& now, const state::Identity& id) const = 0;
  // The four reports above in one call, so a state can plan once for all of
  // them; by default the four calls in order.
  struct PeerReports {
    json::Any recovery, intent, manager, lease;
  };
  virtual PeerReports peerReports(const Time& now, const state::Identity& id) const {
    PeerReports r;
    r.recovery = peerRecoveryReport(now);
    r.intent = peerConnectionIntentReport(now);
    r.manager = peerConnectionManagerReport(now);
    r.lease = rendezvousLeaseReport(now, id);
    return r;
  }
  virtual json::Any routePathDecisionReport(const Time& now) const = 0;
  virtual json::Any routeGenerationReport(const Time& now) const = 0;
  virtual json::Any routeHealthConfigReport(const Time& now) const = 0;
  virtual json::Any routeHealthFeedbackRefreshReport(const Time& now) const = 0;

  // True when the mesh state holds the client packet ingress or the inbox.
  virtual bool hasServiceChannelRuntime() const = 0;
  virtual json::Any serviceChannelRuntimeReport(const config::Config& cfg,
                                                const state::Identity& id,
                                                const Time& now) const = 0;

  // The remote-workspace adapter probe sink's report (telemetry); absent
  // without a sink.
  virtual std::optional<json::Any> remoteWorkspaceSinkReport(const Time& now) const = 0;
};

struct HeartbeatReportHooks {
  using Candidates = std::vector<client::PeerEndpointCandidate>;
  // The node's advertised endpoint candidates; one invalid candidate fails
  // the whole list. Empty hook: no candidates.
  std::function<Result<Candidates>(const HeartbeatMeshState* mesh, const Time& now,
                                   const config::Config& cfg, const state::Identity& id)>
      advertised_endpoint_candidates;
  // The endpoint report of a non-empty candidate list. Empty hook: no report.
  std::function<json::Any(const HeartbeatMeshState* mesh, const Candidates& candidates,
                          const Time& now, const config::Config& cfg, const state::Identity& id)>
      endpoint_report;
};

}  // namespace qim::node_agent

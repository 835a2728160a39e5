// The mesh state: everything the agent runs for the mesh, in one record
// created once by the start-up assembly (mesh_assembly.h) and kept until the
// process stops.
//
//   std::shared_ptr<syntheticMeshState> st = startSyntheticMeshEndpoint(...).State;
//   const HeartbeatMeshState* view = st.get();    // what the heartbeat reads
//   ...
//   st->Shutdown();                               // at process stop, after the listener
//
// Ownership: the record owns the references it holds; a component is
// replaced by assigning a new reference, and a replaced component stays alive
// for any task still holding it. The three peer maps are the record's own
// copies of the loaded configuration's.
//
// The forwarding view: the QUIC production handler runs on the QUIC server's
// stream tasks while the main thread may replace the forwarding flag, the
// forward transport and the routes. Those, with the observation sink and the
// packet inbox, are published together as one immutable view
// (publishMeshForwardingView); the handler copies the view once per frame,
// so a frame never mixes the routes of one configuration with the transport
// or flag of another, and routes the control plane withdraws stop being
// accepted once the refresh publishes.
//
// Thread-safety: every field is written on the main thread only (start-up,
// heartbeat passes, refreshes) and read there by the reports. Other tasks
// read only the forwarding view (atomically) and the access statistics, whose
// reference is set once at start-up and never replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/mesh_policy_records.h"
#include "internal/config/config.h"
#include "internal/fabric/fabric_quic_server.h"
#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/fabric_session_manager.h"
#include "internal/mesh/production_observation_sink.h"
#include "internal/mesh/production_transport.h"
#include "internal/mesh/server.h"
#include "internal/mesh/synthetic_quic_transport.h"
#include "internal/mesh/synthetic_runtime.h"
#include "internal/mesh/vpn_packet_http.h"
#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/peer_records.h"
#include "internal/node/heartbeat/heartbeat_sources.h"
#include "internal/node/listeners/mesh_listener.h"
#include "internal/node/meshruntime/mesh_peer_reports.h"
#include "internal/node/meshruntime/service_channel_access_stats.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"
#include "internal/vpnflow/packet_inbox.h"

namespace qim::mesh {
// Peer discovery and connectivity: the merged peer view, the per-peer
// connection states, the warm-peer probe manager and the two plans.
class PeerCache;
class PeerConnectionTracker;
class PeerConnectionManager;
struct PeerRecoveryPlan;
struct PeerConnectionIntentPlan;
// The remote-workspace adapter probe sink.
class RemoteWorkspaceFrameProbeSink;
}  // namespace qim::mesh

namespace qim::vpnruntime {
class FabricClientPacketIngress;
}  // namespace qim::vpnruntime

namespace qim::node_agent {

class meshRouteGenerationTracker;
class vpnFabricSessionDialStats;
class vpnFabricEndpointObservationStore;
struct meshRouteHealthFeedbackRefreshState;

// Configuration source of a mesh state whose start-up load failed.
inline constexpr std::string_view MeshConfigSourceLoadFailed = "config_load_failed";

// One lease-driven refresh attempt.
struct meshRendezvousLeaseRefreshState {
  std::string Status;  // "attempted", then "succeeded", "failed" or "unsupported"
  std::string Reason;  // "invalid_lease", "expired_lease", "stale_relay" or "renewal_needed"
  std::string Error;
  Time AttemptedAt;
  Time CompletedAt;
  std::int64_t PreviousLeaseCount = 0;
  std::int64_t RefreshedLeaseCount = 0;
  std::int64_t RefreshNeededCount = 0;
  std::int64_t RenewalNeededCount = 0;
  std::int64_t ExpiredCount = 0;
  std::int64_t StaleRelayCount = 0;
  std::string ConfigVersion;
};

// What the QUIC production handler reads of the mesh state, as one
// consistent value, with the two server records made of it once (so a frame
// copies a reference, not the routes). Immutable once made.
struct meshForwardingView {
  mesh::PeerIdentity Local;
  bool ProductionForwardingEnabled = false;
  std::shared_ptr<mesh::ProductionForwardTransport> ProductionForwardTransport;
  std::vector<mesh::SyntheticRoute> Routes;
  std::shared_ptr<mesh::ProductionEnvelopeObservationSink> ProductionObservationSink;
  vpnruntime::FabricPacketInboxPtr VPNFabricInbox;

  // Local, the flag, transport and routes, the sink's Observe and the
  // inbox's DeliverProductionEnvelope (each none when absent); Logged also
  // writes forwarding events through logMeshProductionForwardEvent.
  mesh::Server Forwarder;
  mesh::Server LoggedForwarder;
};

// A view of the given values with its two server records.
std::shared_ptr<const meshForwardingView> makeMeshForwardingView(
    mesh::PeerIdentity local, bool forwardingEnabled,
    std::shared_ptr<mesh::ProductionForwardTransport> transport,
    std::vector<mesh::SyntheticRoute> routes,
    std::shared_ptr<mesh::ProductionEnvelopeObservationSink> sink,
    vpnruntime::FabricPacketInboxPtr inbox);

// A route a peer holds for longer than this node does: a production
// envelope on it, refused here only because it is valid past our copy's
// expiry, says the control plane has issued the route again since we
// loaded it. A restarted node loads its configuration before the control
// plane has its new endpoint, and the control plane then issues every
// route afresh, so the neighbours' envelopes outlive the restarted node's
// routes until it loads them again.
struct meshRouteRenewal {
  std::string RouteID;      // our route's id
  Time RouteExpiresAt;      // our copy's expiry when the envelope came
  Time EnvelopeExpiresAt;   // the latest such envelope's expiry
};

// The least time between two refreshes a route renewal brings forward:
// what a peer's envelopes can make this node fetch.
inline constexpr std::chrono::seconds meshRouteRenewalRefreshBackoff{5};

// Sends toward a next hop whose connect failed since the main thread last
// took them: the configuration may hold that hop's old endpoint (a
// restarted node listens on a new port, which its neighbours learn only
// from a refresh).
struct meshForwardFailure {
  std::string NextHopNodeID;  // the latest failure's
  std::string Error;          // its text, at most meshForwardFailureErrorBytes
  std::uint64_t Failures = 0;
};

// The refreshes a next hop's failing connects bring forward: the first at
// once, then after five waits of 3 s, then 6, 12 s ... up to the periodic gate's
// 20 s (each shortened by up to a tenth at random, so the nodes beside one
// dead peer do not ask together), counted per next hop; a refresh that
// changes the hop's endpoint starts its waits over. The first 15 s stay at
// 3 s: a peer killed and restarted fails its neighbours' sends all the
// while it is down and starting, and its new endpoint must still be found
// within 3 s of its start (with 3, 6, 12 s a middle node down 5 s was
// found 8.5-11.1 s after its start instead of 4.9 s).
inline constexpr std::chrono::seconds meshForwardFailureRefreshBackoff{3};
inline constexpr std::uint32_t meshForwardFailureRefreshesAtFirstWait = 5;
inline constexpr std::chrono::seconds meshForwardFailureRefreshMaxWait{20};
// The next hops whose waits are kept: the configuration's peers, so a
// bound only against a configuration of that many.
inline constexpr std::size_t meshForwardFailureHopsKept = 1024;
// The most of a failure's error text that is kept.
inline constexpr std::size_t meshForwardFailureErrorBytes = 512;

// The wait after a next hop's `refreshes`-th failure-driven refresh (0: the
// first), before `jitter` in [0, 1) takes up to a tenth of it off.
std::chrono::nanoseconds meshForwardFailureRefreshWait(std::uint32_t refreshes, double jitter);

// The cell one forwarding view at a time is published in, and where the
// handlers and forward transports leave a route renewal and failed
// forwards for the main thread (mesh_refresh.h), waking its heartbeat loop
// when one is noted and due: a renewal wakes the whole pass at most once
// per its backoff; failures wake the refresh alone, per next hop as
// meshForwardFailureRefreshWait says, so what peers send cannot make the
// loop run more often than that.
class meshForwardingViewCell {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using Jitter = std::function<double()>;  // in [0, 1)
  // `steadyNow` times the wake-ups; empty: the steady clock. `jitter`
  // shortens the failure waits; empty: a random one.
  explicit meshForwardingViewCell(SteadyClock steadyNow = {}, Jitter jitter = {});

  // The view last published; null before the first.
  std::shared_ptr<const meshForwardingView> load() const;
  // Replaces the view; frames already being handled finish on theirs.
  void publish(std::shared_ptr<const meshForwardingView> view);

  // Holds one renewal (a later one replaces it): bounded whatever peers send.
  void noteRouteRenewal(meshRouteRenewal renewal);
  // The renewal held, which is then gone.
  std::optional<meshRouteRenewal> takeRouteRenewal();
  // Counts a failed send toward `nextHop` into the one record held, and
  // asks for a refresh when the hop's wait is over.
  void noteForwardFailure(std::string_view nextHop, std::string_view error);
  // The failures held once a refresh was asked for, which are then gone;
  // none before (they stay held and counting).
  std::optional<meshForwardFailure> takeForwardFailure();
  // A refresh changed these hops' endpoints: their next failure asks for a
  // refresh at once, and their waits start over.
  void restartForwardFailureWaits(const std::set<std::string, std::less<>>& hops);

  // What wakes the heartbeat loop early (the whole pass) and the refresh
  // alone; empty: nothing does. A missing refresh wake falls back to `wake`.
  void setWake(std::function<void()> wake, std::function<void()> refreshWake = {});
  // Only for tests: the clock from now on.
  void setSteadyClock(SteadyClock steadyNow);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // One next hop's failure-driven refreshes: how many, and when the next may come.
  struct hopWait {
    std::uint32_t refreshes = 0;
    SteadyTime dueAt = {};
  };
  SteadyTime nowLocked() const;
  // Whether a wake-up for a note with `backoff` is due now; stamps it if so.
  bool wakeDueLocked(std::optional<SteadyTime>& last, std::chrono::nanoseconds backoff);
  // Whether `nextHop`'s wait is over; if so, starts its next one.
  bool hopRefreshDueLocked(std::string_view nextHop);
  void wake(std::function<void()> w) const;

  SteadyClock steadyNow_;
  const Jitter jitter_;
  std::mutex noteMu_;
  std::optional<meshRouteRenewal> renewal_;
  std::optional<meshForwardFailure> failure_;
  bool failureRefreshAsked_ = false;
  std::map<std::string, hopWait, std::less<>> hopWaits_;
  std::function<void()> wake_;
  std::function<void()> refreshWake_;
  std::optional<SteadyTime> renewalWokeAt_;
  // Read and replaced only through std::atomic_load / std::atomic_store (as
  // the listener's handler): ThreadSanitizer follows those, not libstdc++
  // 12's lock bit inside std::atomic<std::shared_ptr>.
  std::shared_ptr<const meshForwardingView> view_;
};

// A forward transport's NextHopFailed that notes the failure in `cell`
// (held weakly: the cell's views hold the transport).
std::function<void(std::string_view, const Error&)> noteForwardFailureIn(
    const std::shared_ptr<meshForwardingViewCell>& cell);

struct PeerReportMeshView;

class syntheticMeshState final : public HeartbeatMeshState {
 public:
  syntheticMeshState() = default;
  syntheticMeshState(const syntheticMeshState&) = delete;
  syntheticMeshState& operator=(const syntheticMeshState&) = delete;
  // Shuts down what Shutdown has not yet (see there).
  ~syntheticMeshState() override;

  std::shared_ptr<mesh::SyntheticRuntime> Runtime;
  std::vector<mesh::SyntheticRoute> Routes;
  std::vector<mesh::SyntheticRoute> RouteHealthRoutes;
  std::string Source;
  std::shared_ptr<mesh::PeerCache> PeerCache;
  std::vector<mesh::PeerRendezvousLease> RendezvousLeases;
  std::optional<client::RoutePathDecisionReport> RoutePathDecisions;
  std::shared_ptr<meshRouteGenerationTracker> RouteGenerationTracker;
  std::string ConfigVersion;
  std::string PeerDirectoryVersion;
  std::string PolicyVersion;
  std::shared_ptr<mesh::PeerConnectionTracker> PeerConnections;
  std::shared_ptr<mesh::PeerConnectionManager> PeerConnectionManager;
  // Mutable: the heartbeat's peer reports, read through the const
  // HeartbeatMeshState, store the plans they compute here.
  mutable std::shared_ptr<mesh::PeerRecoveryPlan> LastPeerRecoveryPlan;
  mutable std::shared_ptr<mesh::PeerConnectionIntentPlan> LastPeerConnectionIntent;
  Time LastConfigRefreshAt;
  std::optional<meshRendezvousLeaseRefreshState> LastLeaseRefresh;
  std::int64_t LeaseRefreshAttempts = 0;
  std::int64_t LeaseRefreshSuccesses = 0;
  std::int64_t LeaseRefreshFailures = 0;
  std::shared_ptr<meshRouteHealthFeedbackRefreshState> LastRouteHealthRefresh;
  std::int64_t RouteHealthRefreshAttempts = 0;
  std::int64_t RouteHealthRefreshSuccesses = 0;
  std::int64_t RouteHealthRefreshFailures = 0;
  std::int64_t RouteHealthRefreshSuppressed = 0;
  // Feedback refreshes in a row that loaded the version already held.
  std::int64_t RouteHealthRefreshUnchangedInARow = 0;
  // When (steady clock) a route renewal last made the periodic gate
  // refresh early.
  std::optional<std::chrono::steady_clock::time_point> LastRouteRenewalRefreshAt;
  // The clock of that gate; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> SteadyNow;
  std::shared_ptr<mesh::ProductionEnvelopeObservationSink> ProductionObservationSink;
  std::shared_ptr<mesh::ProductionForwardTransport> ProductionForwardTransport;
  bool ProductionForwardingEnabled = false;
  std::shared_ptr<mesh::QUICSyntheticTransport> SyntheticForwardTransport;
  // What both forward transports' connects learnt about the peers'
  // endpoints; made once and kept across refreshes.
  std::shared_ptr<mesh::FabricEndpointMemory> EndpointMemory;
  vpnruntime::FabricPacketInboxPtr VPNFabricInbox;
  std::shared_ptr<vpnruntime::FabricClientPacketIngress> VPNFabricIngress;
  std::shared_ptr<mesh::FabricSessionPeerManager> VPNFabricSessionPeers;
  std::shared_ptr<mesh::QUICFabricTransport> VPNFabricQUICTransport;
  std::shared_ptr<vpnFabricSessionDialStats> VPNFabricSessionDialStats;
  std::shared_ptr<vpnFabricEndpointObservationStore> VPNFabricEndpointObservations;
  std::map<std::string, std::string> PeerEndpoints;
  std::map<std::string, std::vector<mesh::PeerEndpointCandidate>> PeerEndpointCandidates;
  mesh::EndpointCandidateHealthObservations PeerEndpointObservations;
  std::shared_ptr<fabricServiceChannelAccessStats> ServiceChannelAccessStats;
  std::shared_ptr<mesh::RemoteWorkspaceFrameProbeSink> RemoteWorkspaceFrameSink;
  std::optional<mesh::ProductionEnvelopeObservationSinkMetrics> LastProductionSinkMetrics;
  meshListenerReport ListenerReport;  // as started; reports read currentMeshListenerReport
  std::shared_ptr<meshListenerServing> ListenerServing;
  std::string ListenerConfigKey;
  config::Config ListenerRuntimeConfig;
  std::shared_ptr<dynamicHTTPHandler> ListenerHandler;
  std::function<void()> StopListener;
  std::shared_ptr<mesh::QUICFabricServer> QUICFabricServer;
  std::string QUICFabricConfiguredListenAddr;
  std::string QUICFabricListenAddr;
  std::string QUICFabricCertSHA256;
  std::string QUICFabricError;
  std::string ConfigLoadError;

  // The node the state was assembled for (reports name its ids).
  state::Identity NodeIdentity;
  // Packets fetched for a download but not yet answered; one per process,
  // kept across refreshes.
  std::shared_ptr<mesh::VPNPacketDownloadBacklog> VPNPacketDownloadBacklog;

  // Where the forwarding view is published; shared with the QUIC production
  // handlers, set at construction and never replaced.
  const std::shared_ptr<meshForwardingViewCell> ForwardingView =
      std::make_shared<meshForwardingViewCell>();

  // Stops what the state runs, in this order: the QUIC fabric server (every
  // connection closed with code 0, its tasks joined), the fabric-session
  // peers, the shared QUIC carrier (pooled connections closed), and the
  // listener's stop operation is dropped (its tasks joined). Call after the
  // listener's stop and the process context's cancel; later calls do
  // nothing. The record keeps its report fields.
  void Shutdown();

  // HeartbeatMeshState.
  std::optional<config::Config> listenerRuntimeConfig() const override;
  std::optional<HeartbeatMeshState::ListenerReport> listenerReport() const override;
  bool hasPeerCache() const override;
  bool hasConfigLoadError() const override;
  bool productionForwardingEnabled() const override;
  json::Any outboundSessionReport(const config::Config& cfg, const state::Identity& id,
                                  const Time& now) const override;
  std::optional<json::Any> accessReport(const Time& now) const override;
  json::Any fabricRuntimeReport(const config::Config& cfg, const state::Identity& id,
                                const Time& now) const override;
  QUICFabricEndpoint quicFabricEndpoint() const override;
  std::optional<json::Any> fabricSessionPeersSnapshot() const override;
  std::optional<VPNQUICTransport> vpnQUICTransport(size_t max_pressure_entries) const override;
  std::optional<json::Any> dialStatsReport(const Time& now) const override;
  std::optional<json::Any> flowPressureReport(std::string_view cluster_id) const override;
  std::optional<json::Any> endpointHealthReport(const Time& now, size_t limit) const override;
  json::Any peerRecoveryReport(const Time& now) const override;
  json::Any peerConnectionIntentReport(const Time& now) const override;
  json::Any peerConnectionManagerReport(const Time& now) const override;
  json::Any rendezvousLeaseReport(const Time& now, const state::Identity& id) const override;
  PeerReports peerReports(const Time& now, const state::Identity& id) const override;
  json::Any routePathDecisionReport(const Time& now) const override;
  json::Any routeGenerationReport(const Time& now) const override;
  json::Any routeHealthConfigReport(const Time& now) const override;
  json::Any routeHealthFeedbackRefreshReport(const Time& now) const override;
  bool hasServiceChannelRuntime() const override;
  json::Any serviceChannelRuntimeReport(const config::Config& cfg, const state::Identity& id,
                                        const Time& now) const override;
  std::optional<json::Any> remoteWorkspaceSinkReport(const Time& now) const override;

 private:
  bool shutDown_ = false;
};

// Publishes `state`'s current forwarding flag, forward transport, routes,
// observation sink and inbox as one view. Main thread only: at the end of
// the assembly, before the QUIC endpoint starts, and by each refresh once
// the three are known.
void publishMeshForwardingView(syntheticMeshState& state);

// The QUIC production handler that copies the view of `views` once per
// frame and returns ForwardProduction of its server record: the logged one
// when `logEvents` (the start-up endpoint's), else the silent one (handlers
// started by a refresh). Before a view is published it answers
// ErrForwardRuntimeUnavailable. An envelope refused as expired although our
// route still holds, only because the envelope is valid past our route's
// expiry, is noted in `views` as a route renewal.
mesh::ProductionForwardHandlerFunc productionForwardHandlerFromForwardingView(
    std::shared_ptr<meshForwardingViewCell> views, bool logEvents);

// The QUIC synthetic handler: Receive of `runtime`; ErrMeshRuntimeDisabled
// without one.
mesh::SyntheticForwardHandlerFunc syntheticForwardHandlerFromRuntime(
    std::shared_ptr<mesh::SyntheticRuntime> runtime);

// The carrier's connections under capacity pressure: those with pressure,
// active streams or saturation, highest pressure first, then most active
// streams, then by peer id and endpoint; at most `limit`. A JSON array of
// objects with "peer_id", "endpoint", "active_streams", "max_streams",
// "capacity_pressure_percent", "saturated" and "last_used_unix_sec".
json::Any vpnFabricQUICPressureReport(size_t limit, const mesh::QUICFabricTransportSnapshot& s);

// What the peer reports and the warm-peer probe read of `st`
// (mesh_peer_reports.h); its StorePlans replaces the record's last plans.
// The view holds `st` by reference: use it while `st` lives.
PeerReportMeshView peerReportViewOf(const syntheticMeshState& st);

}  // namespace qim::node_agent

// The client packet ingress: where a VPN client's packets enter the mesh at
// this (entry) node, and where its downloads are served from.
//
// An upload is keyed per flow and admitted into flow channels by the flow
// scheduler; each channel batch travels as "client_to_gateway" production
// envelopes over the first route candidate that takes it, the batches of one
// upload in parallel up to the scheduler's window for the upload's traffic
// class. A channel batch too large for one envelope goes as envelope-sized
// parts, in order, each through the candidate list. Downloads are taken from
// the node's packet inbox ("gateway_to_client") while some route candidate
// exists.
//
//   auto in = NewFabricClientPacketIngress({.ForwardTransport = fwd, .Inbox = inbox,
//                                           .Routes = routes, .ClusterID = "c1",
//                                           .LocalNodeID = "node-a"});
//   server.VPNPacketIngress = in;               // the mesh server's VPN packet ingress
//   in->UpdateRouteManager(decisions, "cfg-7", Time::now());
//   FabricClientPacketIngressSnapshot snap = in->Snapshot("c1");
//
// Route candidates of a channel: configured routes of the cluster that start
// here, carry "vpn_packet", have not expired and have a next hop other than
// this node; the channel's last good route (or the ingress's last selected
// one) first, routes withdrawn by the route manager left out while another
// candidate exists (and only after the first configuration refresh offered
// when none does), a clearly better route by quality feedback moved to the
// front, the channel's last failed route last.
//
// Errors (mesh package values): ErrSyntheticRelayQueueFull when the
// scheduler refused every packet, ErrRouteNotFound without a candidate,
// ErrForwardRuntimeUnavailable without a forward transport (or inbox, for
// downloads), else the last candidate's error. Nothing is retried here; a
// caller that retries learns from SendClientPacketBatchKeepingUnsent which
// packets did not go (the parts of a failed batch from the failed part on,
// and the batches not sent), so parts already delivered are not sent twice.
//
// Thread-safety: every operation may be called from any thread; many sends
// and downloads run at once. The ingress's mutex is held for one short step
// at a time, never across a call into the scheduler, the inbox, the route
// supplier or the forward transport, with one exception: UpdateRuntime
// configures the scheduler's adaptive policy under it (ingress, then
// scheduler, is the only nested lock order). Parallel sends run on a shared
// bounded pool of workers, at most the window at once per upload; the
// caller only waits for a free slot before it starts each next batch, so a
// slow batch holds back none of the others (it sends a batch itself only
// when the pool cannot take it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fabric/fabric_worker_pool.h"
#include "internal/mesh/production_transport.h"
#include "internal/mesh/vpn_packet_http.h"
#include "internal/mesh/vpn_packet_websocket.h"
#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/vpnflow/flow_scheduler.h"
#include "internal/vpnflow/packet.h"
#include "internal/vpnflow/packet_inbox.h"
#include "internal/vpnflow/route_manager.h"
#include "internal/vpnqueue/codel.h"

namespace qim::vpnruntime {

inline constexpr std::string_view FabricClientPacketIngressSchemaVersion =
    "qim.fabric_service_channel_route_manager.v1";
inline constexpr std::int64_t defaultFabricClientMaxParallelFlowSends = 4;
// UpdateRuntime's value for a cap below 1.
inline constexpr std::int64_t defaultFabricClientRuntimeParallelFlowSends = 8;
// How much better (score adjustment) a route must be than the preferred one
// to be moved to the front of the candidates.
inline constexpr std::int64_t defaultFabricRouteQualitySwitchThreshold = 30;
// Workers of the process-wide pool that runs parallel flow sends.
inline constexpr std::size_t defaultFabricClientSendWorkers = 128;

// The configured routes, an immutable list shared by every reader.
using FabricClientRouteList = std::shared_ptr<const std::vector<mesh::SyntheticRoute>>;
// Returns the routes of the configuration in force (may return null: none).
using FabricClientRouteSupplier = std::function<FabricClientRouteList()>;
// A route supplier over a fixed list.
FabricClientRouteSupplier fixedFabricClientRoutes(std::vector<mesh::SyntheticRoute> routes);

// One route to send over and the neighbour to hand the envelope to. `Route`
// shares ownership of the list it belongs to, so a candidate stays valid
// however long it is kept, whatever replaces the configured routes meanwhile.
struct fabricClientRouteCandidate {
  std::shared_ptr<const mesh::SyntheticRoute> Route = {};
  std::string NextHop = {};
};

// An ordered candidate list.
struct fabricClientRouteCandidates {
  std::vector<fabricClientRouteCandidate> Items = {};

  bool empty() const { return Items.empty(); }
  std::size_t size() const { return Items.size(); }
  const fabricClientRouteCandidate& operator[](std::size_t i) const { return Items[i]; }
  auto begin() const { return Items.begin(); }
  auto end() const { return Items.end(); }
};

// Policy version and generation of a route (for the snapshot's provenance).
struct fabricRouteProvenance {
  std::string PolicyVersion = {};
  std::string Generation = {};

  bool operator==(const fabricRouteProvenance&) const = default;
};

// The ingress report of the heartbeat ("ingress").
struct FabricClientPacketIngressSnapshot {
  std::string SchemaVersion = std::string(FabricClientPacketIngressSchemaVersion);
  std::string ClusterID = {};            // omitted when empty
  std::string LocalNodeID = {};          // omitted when empty
  std::int64_t RouteCandidateCount = 0;  // "route_candidate_count"
  std::string LastSelectedRouteID = {};  // omitted when empty
  std::string LastSelectedNextHop = {};  // omitted when empty
  std::string LastError = {};            // omitted when empty
  std::uint64_t SendBatches = 0;
  std::uint64_t SendPackets = 0;
  std::uint64_t SendRouteAttempts = 0;
  std::uint64_t SendRouteFailures = 0;
  std::uint64_t SendFallbackLocal = 0;  // always 0
  std::uint64_t SendFlowBatches = 0;
  std::uint64_t SendFlowPackets = 0;
  std::uint64_t SendFlowDropped = 0;
  // Packets a client's WebSocket read and dropped before their send, and of
  // those the ones that waited past the age bound; then all of them by cause
  // (their sum is SendQueueDropped, standing and stalled SendQueueExpired).
  std::uint64_t SendQueueDropped = 0;
  std::uint64_t SendQueueExpired = 0;
  std::uint64_t SendQueueStandingDrops = 0;  // "send_queue_standing_drops"
  std::uint64_t SendQueueStalledDrops = 0;   // "send_queue_stalled_drops"
  std::uint64_t SendQueueFullDrops = 0;      // "send_queue_full_drops"
  std::uint64_t SendFlowParallel = 0;        // "send_flow_parallel_batches"
  std::int64_t MaxParallelFlowSends = 0;
  std::int64_t RecommendedParallelFlowSends = 0;
  std::uint64_t ReceiveBatches = 0;
  std::uint64_t ReceivePackets = 0;
  std::uint64_t ReceiveEmpty = 0;
  FabricPacketInboxSnapshot Inbox = {};
  FabricFlowSchedulerSnapshot FlowScheduler = {};
  FabricServiceChannelRouteManager RouteManager = {};
  FabricServiceChannelRouteManagerTransition RouteManagerTransition = {};
  std::int64_t RouteQualityPreferenceCount = 0;
  std::vector<FabricServiceChannelRouteQualityPreference> RouteQualityPreferences = {};
};
void write_json(json::Writer& w, const FabricClientPacketIngressSnapshot& s);

// What the assembly sets when it builds the ingress.
struct FabricClientPacketIngressOptions {
  std::shared_ptr<mesh::ProductionForwardTransport> ForwardTransport = {};  // may be absent
  FabricPacketInboxPtr Inbox = {};
  FabricClientRouteSupplier Routes = {};
  FabricFlowSchedulerPtr FlowScheduler = {};  // empty: made with defaults on first use
  std::int64_t MaxParallelFlowSends = defaultFabricClientMaxParallelFlowSends;
  std::string ClusterID = {};
  std::string LocalNodeID = {};
  bool PreventLastRouteWithdrawal = false;
  // Where parallel flow sends run; empty: the process-wide pool.
  std::shared_ptr<mesh::fabricWorkerPool> SendPool = {};
  // The wall clock for route expiry; empty: Time::now().
  std::function<Time()> Now = {};
};

class FabricClientPacketIngress final : public mesh::VPNPacketIngress,
                                        public mesh::VPNPacketIngressTrafficClass,
                                        public mesh::VPNPacketIngressKeepingUnsent,
                                        public mesh::VPNPacketIngressRoutePreference,
                                        public mesh::VPNPacketIngressUploadDrops {
 public:
  explicit FabricClientPacketIngress(FabricClientPacketIngressOptions options = {});
  FabricClientPacketIngress(const FabricClientPacketIngress&) = delete;
  FabricClientPacketIngress& operator=(const FabricClientPacketIngress&) = delete;

  // --- The mesh server's operations ---------------------------------------

  // Schedules the non-empty packets into flow-channel batches under the
  // class (empty: "bulk") and sends them (see the file comment). Only empty
  // packets: success, nothing counted.
  Status SendClientPacketBatchWithTrafficClass(const Context& ctx, std::string_view clusterID,
                                               std::string_view vpnConnectionID,
                                               std::string_view trafficClass,
                                               std::vector<Packet> packets) override;
  Status SendClientPacketBatch(const Context& ctx, std::string_view clusterID,
                               std::string_view vpnConnectionID,
                               std::vector<Packet> packets) override;
  // The same upload; afterwards `packets` holds what was not sent (nothing
  // after a success; packets the scheduler refused are dropped, not kept).
  Status SendClientPacketBatchKeepingUnsent(const Context& ctx, std::string_view clusterID,
                                            std::string_view vpnConnectionID,
                                            std::string_view trafficClass,
                                            std::vector<Packet>& packets) override;
  // A non-blank id (trimmed) becomes the last selected route and the last
  // next hop is cleared; it steers channels without a route of their own.
  void PreferClientRoute(std::string_view routeID) override;
  // Counts packets a client's WebSocket dropped before their send.
  void RecordClientUploadDropped(const vpnqueue::DropCounts& drops) override;
  // One batch from the inbox toward the client (timeout 0 or less: 25 s).
  // Errors: ErrForwardRuntimeUnavailable without an inbox; ErrRouteNotFound
  // without a route candidate (counted as an empty receive); the inbox's.
  Result<std::vector<Packet>> ReceiveClientPacketBatch(const Context& ctx,
                                                       std::string_view clusterID,
                                                       std::string_view vpnConnectionID,
                                                       std::chrono::milliseconds timeout) override;

  // --- Configuration ------------------------------------------------------

  // Re-points the ingress (the forward transport may be absent) and
  // configures the scheduler with the first policy (none: the default);
  // a cap below 1 becomes 8. Counters, the last selection, the manager and
  // the preferences stay.
  void UpdateRuntime(std::shared_ptr<mesh::ProductionForwardTransport> forwardTransport,
                     FabricPacketInboxPtr inbox, std::string_view clusterID,
                     std::string_view localNodeID, FabricClientRouteSupplier routes,
                     std::string_view recoveryPolicyFingerprint,
                     const std::vector<FabricServiceChannelAdaptivePolicy>& adaptivePolicies);
  // Installs the manager built from the decisions and its transition; a
  // withdrawn last selected route gives way to its replacement (or none),
  // and the scheduler forgets quality preferences of withdrawn routes.
  void UpdateRouteManager(const std::vector<FabricServiceChannelRouteManagerDecision>& decisions,
                          std::string_view generation, const Time& observedAt);
  // Installs the usable preferences (zero time: now) and clears the
  // scheduler's preferences for routes no longer named.
  void UpdateRouteQualityPreferences(
      const std::vector<FabricServiceChannelRouteQualityPreference>& preferences,
      const Time& observedAt);
  // Set by the first applied configuration refresh: with no other candidate
  // left, withdrawn routes are used.
  void SetPreventLastRouteWithdrawal(bool on);

  // --- Report ---------------------------------------------------------------

  // The ingress report; the parts are read one after another.
  FabricClientPacketIngressSnapshot Snapshot(std::string_view clusterID);
  // The schema version alone for an absent ingress.
  static FabricClientPacketIngressSnapshot Snapshot(FabricClientPacketIngress* in,
                                                    std::string_view clusterID);

  // --- Readers (one short hold of the mutex each) ------------------------

  std::shared_ptr<mesh::ProductionForwardTransport> forwardTransport() const;
  FabricPacketInboxPtr inbox() const;
  FabricClientRouteSupplier routesFunc() const;
  std::string clusterID() const;    // trimmed
  std::string localNodeID() const;  // trimmed
  // Created with defaults, and kept, when absent.
  FabricFlowSchedulerPtr flowScheduler();
  std::int64_t maxParallelFlowSends() const;  // at least 1
  FabricServiceChannelRouteManager routeManager() const;
  std::map<std::string, FabricServiceChannelRouteQualityPreference> routeQualityPreferences() const;
  std::optional<FabricServiceChannelRouteQualityPreference> routeQualityPreference(
      std::string_view routeID) const;
  std::string lastRouteID() const;
  std::string lastNextHop() const;
  std::string lastError() const;
  bool preventLastRouteWithdrawal() const;
  std::string recoveryPolicyFingerprint() const;  // trimmed

  // --- Route choice ---------------------------------------------------------

  fabricClientRouteCandidates routeCandidatesForChannel(std::string_view clusterID,
                                                        std::string_view channelID);
  fabricClientRouteCandidates routeCandidates(std::string_view clusterID) const;
  // The first candidate with the last selected route as preference.
  std::optional<fabricClientRouteCandidate> selectRoute(std::string_view clusterID) const;
  fabricClientRouteCandidates routeCandidatesWithPreference(std::string_view clusterID,
                                                            std::string_view preferredRouteID,
                                                            std::string_view avoidRouteID) const;
  // Moves a route whose score adjustment is at least the preferred route's
  // plus 30 to the front (the first of equal best scores).
  void applyRouteQualityPreferences(std::vector<fabricClientRouteCandidate>& candidates,
                                    std::string_view preferredRouteID) const;
  fabricFlowRouteProvenance routeProvenanceFor(const mesh::SyntheticRoute& route) const;
  std::map<std::string, fabricRouteProvenance> routeProvenance(std::string_view clusterID) const;

  // --- Send path (exposed for tests) ---------------------------------------

  // `sent` (empty, or one entry per batch) is given how many leading packets
  // of each batch went.
  Status sendScheduledClientPacketBatchesParallel(const Context& ctx, std::string_view clusterID,
                                                  std::string_view vpnConnectionID,
                                                  std::vector<FabricScheduledPacketBatch>& batches,
                                                  std::int64_t window,
                                                  std::span<std::size_t> sent = {});
  // `sent` (may be null) is given how many leading packets of the batch went.
  Status sendScheduledClientPacketBatch(const Context& ctx, std::string_view clusterID,
                                        std::string_view vpnConnectionID,
                                        FabricScheduledPacketBatch& batch,
                                        std::size_t* sent = nullptr);

 private:
  using PreferenceMap =
      std::map<std::string, FabricServiceChannelRouteQualityPreference, std::less<>>;

  Time now() const;
  // One upload; with `unsent`, a failure appends the packets that did not go.
  Status sendUpload(const Context& ctx, std::string_view clusterID,
                    std::string_view vpnConnectionID, std::string_view trafficClass,
                    std::vector<Packet> packets, std::vector<Packet>* unsent);
  // Sends one envelope-sized part over the candidates of the channel.
  Status sendPart(const Context& ctx, std::string_view clusterID, const FabricFlowSchedulerPtr& s,
                  std::string_view channelID, mesh::ProductionVPNPacketEnvelopeInput& input,
                  const std::shared_ptr<mesh::ProductionForwardTransport>& forward);
  std::shared_ptr<const PreferenceMap> preferencesPtr() const;
  std::shared_ptr<const FabricServiceChannelRouteManager> routeManagerPtr() const;

  void recordSendBatch(std::uint64_t packets);
  void recordRouteAttempt();
  void recordRouteFailure(const std::optional<Error>& err);
  void recordRouteSuccess(std::string_view routeID, std::string_view nextHop);
  void recordFlowBatch(std::uint64_t packets);
  void recordFlowDropped(std::uint64_t packets);
  void recordFlowParallel();
  void recordReceiveBatch(std::uint64_t packets);
  void recordReceiveEmpty();
  void recordError(const std::optional<Error>& err);

  std::shared_ptr<mesh::fabricWorkerPool> sendPool_;
  std::function<Time()> now_;

  mutable std::mutex mu_;
  std::shared_ptr<mesh::ProductionForwardTransport> forwardTransport_;
  FabricPacketInboxPtr inbox_;
  FabricClientRouteSupplier routes_;
  FabricFlowSchedulerPtr flowScheduler_;
  std::int64_t maxParallelFlowSends_;
  std::string recoveryPolicyFingerprint_;
  bool preventLastRouteWithdrawal_;
  std::string clusterID_;
  std::string localNodeID_;
  // Immutable once installed; swapped whole, so readers walk them unlocked.
  std::shared_ptr<const FabricServiceChannelRouteManager> routeManager_;
  FabricServiceChannelRouteManagerTransition routeManagerTransition_;
  std::shared_ptr<const PreferenceMap> routeQualityPreferences_;
  std::string lastSelectedRouteID_;
  std::string lastSelectedNextHop_;
  std::string lastError_;
  std::uint64_t sendBatches_ = 0;
  std::uint64_t sendPackets_ = 0;
  std::uint64_t sendRouteAttempts_ = 0;
  std::uint64_t sendRouteFailures_ = 0;
  std::uint64_t sendFallbackLocal_ = 0;
  std::uint64_t sendFlowBatches_ = 0;
  std::uint64_t sendFlowPackets_ = 0;
  std::uint64_t sendFlowDropped_ = 0;
  vpnqueue::DropCounts sendQueueDrops_;
  std::uint64_t sendFlowParallel_ = 0;
  std::uint64_t receiveBatches_ = 0;
  std::uint64_t receivePackets_ = 0;
  std::uint64_t receiveEmpty_ = 0;
};

using FabricClientPacketIngressPtr = std::shared_ptr<FabricClientPacketIngress>;
FabricClientPacketIngressPtr NewFabricClientPacketIngress(FabricClientPacketIngressOptions options);

// The ordered list of a preference map: reasons deduplicated, highest score
// first, then route id ascending; empty for an empty map.
std::vector<FabricServiceChannelRouteQualityPreference> routeQualityPreferenceSlice(
    const std::map<std::string, FabricServiceChannelRouteQualityPreference, std::less<>>& prefs);
// Adds the routes' policy version and generation (and the fingerprint, when
// not empty) to one channel's figures; the second form to every channel of
// a scheduler snapshot.
void annotateFabricFlowStatProvenance(FabricFlowStat& stat,
                                      const std::map<std::string, fabricRouteProvenance>& byRoute,
                                      std::string_view recoveryPolicyFingerprint);
void annotateFabricFlowSchedulerProvenance(
    FabricFlowSchedulerSnapshot& snapshot,
    const std::map<std::string, fabricRouteProvenance>& byRoute,
    std::string_view recoveryPolicyFingerprint);
// The candidates whose trimmed destination is `destination` (trimmed); all
// of them for an empty destination.
std::vector<fabricClientRouteCandidate> filterRouteCandidatesByDestination(
    std::vector<fabricClientRouteCandidate> candidates, std::string_view destination);
// Whether an item equals the value exactly.
bool containsString(const std::vector<std::string>& items, std::string_view value);
// The first item not blank after trimming, trimmed; empty when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> items);

}  // namespace qim::vpnruntime

// The two refresh gates and the re-application of a reloaded mesh
// configuration to the running mesh state.
#include <algorithm>

#include <fmt/format.h>

#include "internal/fabric/fabric_session_manager.h"
#include "internal/mesh/production_transport.h"
#include "internal/mesh/synthetic_quic_transport.h"
#include "internal/mesh/synthetic_runtime.h"
#include "internal/node/authority/mesh_config_load.h"
#include "internal/node/heartbeat/heartbeat_vpn_reports.h"
#include "internal/node/listeners/mesh_listener.h"
#include "internal/node/listeners/mesh_quic_endpoint.h"
#include "internal/node/meshruntime/mesh_assembly.h"
#include "internal/node/meshruntime/mesh_event_log.h"
#include "internal/node/meshruntime/mesh_ingress_inputs.h"
#include "internal/node/meshruntime/mesh_refresh.h"
#include "internal/node/meshruntime/mesh_route_generation.h"
#include "internal/node/meshruntime/mesh_route_health.h"
#include "internal/node/meshruntime/mesh_state.h"
#include "internal/node/vpndial/vpn_fabric_dial_stats.h"
#include "internal/peers/peer_cache.h"
#include "internal/peers/peer_connection_intent.h"
#include "internal/peers/peer_connection_manager.h"
#include "internal/peers/peer_connection_state.h"
#include "internal/peers/peer_recovery_plan.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"
#include "internal/vpngateway/fabric_session_delivery.h"
#include "internal/workspace/remote_workspace_probe_sink.h"

namespace qim::node_agent {

namespace {

constexpr std::chrono::seconds meshLeaseRefreshBackoff{30};

void logLine(std::string_view line) { log_line(line); }

std::string firstNonEmpty(std::string_view a, std::string_view b) {
  return std::string(!strings::TrimSpace(a).empty() ? a : b);
}

// The refresh gates reload only the control plane's configuration.
bool controlPlaneRefreshSupported(const config::Config& cfg, const client::Client* api,
                                  const syntheticMeshState& state) {
  return api && state.Source == MeshConfigSourceControlPlane && cfg.MeshSyntheticConfigPath.empty();
}

using SteadyTime = std::chrono::steady_clock::time_point;

SteadyTime steadyNowOf(const syntheticMeshState& state) {
  return state.SteadyNow ? state.SteadyNow() : std::chrono::steady_clock::now();
}

// Whether `backoff` since `last` (steady clock) has passed.
bool backoffOver(const std::optional<SteadyTime>& last, std::chrono::nanoseconds backoff,
                 SteadyTime at) {
  return !last || at - *last >= backoff;
}

// Takes the forwarding view's route renewal when it is due: not within
// the backoff of the last one acted on (it then stays held), and only while
// our copy of the route is still the one it was noted against (a refresh
// since has loaded the renewed route, or withdrawn it). Logs what it acts on.
bool takeDueRouteRenewal(syntheticMeshState& state, SteadyTime at) {
  if (!backoffOver(state.LastRouteRenewalRefreshAt, meshRouteRenewalRefreshBackoff, at)) {
    return false;
  }
  std::optional<meshRouteRenewal> renewal = state.ForwardingView->takeRouteRenewal();
  if (!renewal) return false;
  const auto route = std::find_if(state.Routes.begin(), state.Routes.end(),
                                  [&](const auto& r) { return r.RouteID == renewal->RouteID; });
  if (route == state.Routes.end() || route->ExpiresAt != renewal->RouteExpiresAt) return false;
  state.LastRouteRenewalRefreshAt = at;
  logf(
      "mesh route renewed by a peer: route_id={} route_expires_at={} envelope_expires_at={}; "
      "refreshing the synthetic config now",
      renewal->RouteID, renewal->RouteExpiresAt.format_rfc3339(),
      renewal->EnvelopeExpiresAt.format_rfc3339());
  return true;
}

// The failure waits end at the periodic gate: past it the gate refreshes anyway.
static_assert(meshForwardFailureRefreshMaxWait == meshConfigRefreshInterval);

// Takes the failed forwards the forwarding view holds once they asked for a
// refresh (the view keeps each next hop's waits; before, they stay held and
// counting), and logs them.
bool takeDueForwardFailure(syntheticMeshState& state) {
  std::optional<meshForwardFailure> failed = state.ForwardingView->takeForwardFailure();
  if (!failed) return false;
  logf(
      "mesh forward to a next hop failed: next_hop_node_id={} failures={} error={}; "
      "refreshing the synthetic config now",
      failed->NextHopNodeID, failed->Failures, failed->Error);
  return true;
}

}  // namespace

meshRendezvousLeasePosture meshRendezvousLeasePostureOfState(const syntheticMeshState& state,
                                                             const state::Identity& identity,
                                                             const Time& observedAt) {
  const PeerReportMeshView view = peerReportViewOf(state);
  return meshRendezvousLeasePostureForState(&view, identity, observedAt);
}

Status refreshRendezvousLeasesIfNeeded(const Context& ctx, const config::Config& cfg,
                                       const state::Identity& identity, const client::Client* api,
                                       syntheticMeshState* state, const Time& observedAt,
                                       const meshLeasePostureFunc& posture) {
  if (!state || !state->PeerCache) return ok();
  const Time at = observedAt.utc();
  const meshRendezvousLeasePosture p =
      posture ? posture(*state, identity, at)
              : meshRendezvousLeasePostureOfState(*state, identity, at);
  if (!p.RefreshNeeded) return ok();
  if (state->LastLeaseRefresh &&
      (state->LastLeaseRefresh->AttemptedAt + meshLeaseRefreshBackoff).after(at)) {
    return ok();
  }

  meshRendezvousLeaseRefreshState attempt;
  attempt.Status = "attempted";
  attempt.Reason = p.Reason;
  attempt.RefreshNeededCount = p.RefreshNeededCount;
  attempt.RenewalNeededCount = p.RenewalNeededCount;
  attempt.ExpiredCount = p.ExpiredCount;
  attempt.StaleRelayCount = p.StaleRelayCount;
  attempt.AttemptedAt = at;
  attempt.PreviousLeaseCount = static_cast<std::int64_t>(state->RendezvousLeases.size());
  attempt.ConfigVersion = state->ConfigVersion;
  state->LastLeaseRefresh = attempt;
  ++state->LeaseRefreshAttempts;
  auto& last = *state->LastLeaseRefresh;

  if (!controlPlaneRefreshSupported(cfg, api, *state)) {
    last.Status = "unsupported";
    last.Error = "control_plane_synthetic_config_required";
    last.CompletedAt = at;
    ++state->LeaseRefreshFailures;
    return ok();
  }
  auto loaded = loadRefreshedSyntheticMeshConfig(ctx, cfg, identity, api, state->Source, logLine);
  last.CompletedAt = Time::now();
  if (!loaded) {
    last.Status = "failed";
    last.Error = loaded.error().message();
    ++state->LeaseRefreshFailures;
    return fail(loaded.error());
  }
  const Time completed = last.CompletedAt;
  applyRefreshedSyntheticMeshConfig(
      ctx, cfg, identity, *state, *loaded,
      mesh::PeerIdentity{.ClusterID = identity.ClusterID, .NodeID = identity.NodeID},
      cfg.MeshRegion, completed);
  auto& done = *state->LastLeaseRefresh;
  done.Status = "succeeded";
  done.RefreshedLeaseCount = static_cast<std::int64_t>(loaded->RendezvousLeases.size());
  done.ConfigVersion = loaded->ConfigVersion;
  ++state->LeaseRefreshSuccesses;
  logf(
      "mesh rendezvous lease refresh succeeded: reason={} previous_leases={} refreshed_leases={} "
      "config_version={}",
      done.Reason, done.PreviousLeaseCount, done.RefreshedLeaseCount, done.ConfigVersion);
  return ok();
}

Status refreshSyntheticMeshConfigIfDue(const Context& ctx, const config::Config& cfg,
                                       const state::Identity& identity, const client::Client* api,
                                       syntheticMeshState* state, const Time& observedAt) {
  if (!state || !state->PeerCache) return ok();
  const Time at = observedAt.utc();
  // A route renewal (a neighbour's envelope outlived our copy of its route)
  // makes the refresh due at once, at most once per backoff: until it is
  // loaded, every envelope on that route is refused here.
  const SteadyTime steadyAt = steadyNowOf(*state);
  const bool renewed = takeDueRouteRenewal(*state, steadyAt);
  // Sends toward a next hop failing: the next hop may have restarted on
  // another endpoint, which only a refresh brings.
  const bool failed = takeDueForwardFailure(*state);
  if (!renewed && !failed && !state->LastConfigRefreshAt.is_zero() &&
      (state->LastConfigRefreshAt + meshConfigRefreshInterval).after(at)) {
    return ok();
  }
  if (!api || !cfg.MeshSyntheticConfigPath.empty()) {
    state->LastConfigRefreshAt = at;
    return ok();
  }
  if (identity.NodeID.empty() || identity.ClusterID.empty()) return ok();

  auto loaded = loadRefreshedSyntheticMeshConfig(ctx, cfg, identity, api, state->Source, logLine);
  const Time now = Time::now();
  if (!loaded) {
    state->LastConfigRefreshAt = at;
    return fail(loaded.error());
  }
  const std::string previous = state->ConfigVersion;
  applyRefreshedSyntheticMeshConfig(
      ctx, cfg, identity, *state, *loaded,
      mesh::PeerIdentity{.ClusterID = identity.ClusterID, .NodeID = identity.NodeID},
      cfg.MeshRegion, now);
  logf(
      "mesh synthetic config refreshed: previous_config_version={} refreshed_config_version={} "
      "route_health_routes={}",
      previous, loaded->ConfigVersion, state->RouteHealthRoutes.size());
  return ok();
}

mesh::ProductionForwardHandlerFunc productionForwardHandlerFromMeshState(
    const state::Identity&, const syntheticMeshState& state) {
  // The view carries the identity the state was assembled for; handlers of
  // a refreshed endpoint write no forward events.
  return productionForwardHandlerFromForwardingView(state.ForwardingView, false);
}

mesh::SyntheticForwardHandlerFunc syntheticForwardHandlerFromMeshState(
    const syntheticMeshState& state) {
  return syntheticForwardHandlerFromRuntime(state.Runtime);
}

void applyMeshListenerConfigIfChanged(const Context& ctx, const config::Config& base,
                                      const state::Identity& identity, syntheticMeshState& state,
                                      const loadedSyntheticMeshConfig& loaded,
                                      const Time& observedAt) {
  if (!state.ListenerHandler) return;
  config::Config next = meshListenerRuntimeConfig(base, loaded.MeshListener);
  std::string key = meshListenerConfigKey(next);
  if (key == state.ListenerConfigKey) return;
  if (state.StopListener) state.StopListener();
  const bool forwarding = loaded.ProductionForwarding || next.MeshProductionForwardingEnabled;
  meshHTTPListenerStart started = startSyntheticMeshHTTPServer(
      ctx, next, identity, state.ListenerHandler, static_cast<int>(loaded.PeerEndpoints.size()),
      static_cast<int>(loaded.Routes.size()), forwarding, forwarding);
  state.ListenerReport = started.Report;
  state.ListenerServing = started.Serving;
  state.ListenerConfigKey = std::move(key);
  state.ListenerRuntimeConfig = next;
  state.StopListener = started.Stop;
  logf(
      "mesh listener config applied: mode={} listen_addr={} status={} config_version={} "
      "observed_at={}",
      next.MeshListenPortMode, next.MeshListenAddr, state.ListenerReport.Status,
      loaded.ConfigVersion, observedAt.format_rfc3339());
}

void applyQUICFabricConfigIfChanged(const Context& ctx, const config::Config& cfg,
                                    const state::Identity& identity, syntheticMeshState& state) {
  const std::string addr(strings::TrimSpace(cfg.MeshQUICFabricListenAddr));
  if (state.QUICFabricServer &&
      (!cfg.MeshQUICFabricEnabled || addr != state.QUICFabricConfiguredListenAddr)) {
    (void)state.QUICFabricServer->Close();
    state.QUICFabricServer = nullptr;
    state.QUICFabricConfiguredListenAddr.clear();
    state.QUICFabricListenAddr.clear();
    state.QUICFabricCertSHA256.clear();
  }
  if (!cfg.MeshQUICFabricEnabled) {
    state.QUICFabricCertSHA256.clear();
    state.QUICFabricError.clear();
    return;
  }
  if (state.QUICFabricServer) return;  // same address: it keeps its handlers
  auto endpoint = startQUICFabricEndpoint(ctx, cfg, identity,
                                          productionForwardHandlerFromMeshState(identity, state),
                                          syntheticForwardHandlerFromMeshState(state),
                                          vpnruntime::NewFabricVPNSessionDelivery(state.VPNFabricInbox)->Handler());
  state.QUICFabricConfiguredListenAddr = addr;
  if (endpoint) {
    state.QUICFabricServer = endpoint->Server;
    state.QUICFabricListenAddr = endpoint->EffectiveAddr;
    state.QUICFabricCertSHA256 = endpoint->CertSHA256;
    state.QUICFabricError.clear();
  } else {
    state.QUICFabricServer = nullptr;
    state.QUICFabricListenAddr.clear();
    state.QUICFabricCertSHA256.clear();
    state.QUICFabricError = endpoint.error().message();
    logf("quic fabric endpoint unavailable: listen_addr={} node_id={} cluster_id={} err={}",
         cfg.MeshQUICFabricListenAddr, identity.NodeID, identity.ClusterID, endpoint.error());
  }
}

void applyRefreshedSyntheticMeshConfig(const Context& ctx, const config::Config& cfg,
                                       const state::Identity& identity, syntheticMeshState& state,
                                       const loadedSyntheticMeshConfig& loaded,
                                       const mesh::PeerIdentity& local,
                                       std::string_view preferredRegion, const Time& observedAt) {
  const Time at = observedAt.utc();
  // 1. Route-health routes.
  std::vector<mesh::SyntheticRoute> routeHealthRoutes =
      routeHealthRoutesFromPathDecisions(loaded.Routes, loaded.RoutePathDecisions);

  // 2-4. A new peer view; the connection states carry over.
  auto peerCache = mesh::NewPeerCache(meshPeerCacheConfig(loaded, local, preferredRegion, at));
  const mesh::PeerCacheSnapshot& cacheSnapshot = peerCache->View();
  if (!state.PeerConnections) {
    state.PeerConnections = mesh::NewPeerConnectionTracker(cacheSnapshot, at);
  }
  auto [recoveryPlan, intentPlan] = planMeshPeers(*peerCache, state.PeerConnections->Snapshot(),
                                                  loaded.RendezvousLeases, preferredRegion, at);

  // 5. The connection manager follows the new view.
  if (state.PeerConnectionManager) {
    state.PeerConnectionManager->UpdatePeerConfig(peerCache, loaded.RendezvousLeases);
  } else {
    state.PeerConnectionManager = mesh::NewPeerConnectionManager(mesh::PeerConnectionManagerConfig{
        .PeerCache = peerCache,
        .Tracker = state.PeerConnections,
        .RendezvousLeases = loaded.RendezvousLeases,
        .QUICTransport = state.VPNFabricQUICTransport,
        .PreferredRegion = std::string(preferredRegion),
    });
  }

  // 6. The route generations.
  const client::RoutePathDecisionReport* decisions =
      loaded.RoutePathDecisions ? &*loaded.RoutePathDecisions : nullptr;
  if (state.RouteGenerationTracker) {
    state.RouteGenerationTracker->Apply(decisions, at);
  } else {
    state.RouteGenerationTracker = newMeshRouteGenerationTracker(decisions, at);
  }

  // 7. The forwarding gate.
  state.ProductionForwardingEnabled =
      cfg.MeshProductionForwardingEnabled || loaded.ProductionForwarding;

  // 8-11. A changed peer set gets fresh fabric sessions and a fresh carrier.
  const bool peersUnchanged =
      sameStringMap(state.PeerEndpoints, loaded.PeerEndpoints) &&
      samePeerEndpointCandidatesMap(state.PeerEndpointCandidates, loaded.PeerEndpointCandidates);
  if (!peersUnchanged && state.VPNFabricSessionPeers) {
    (void)state.VPNFabricSessionPeers->Close();
    if (state.VPNFabricQUICTransport) (void)state.VPNFabricQUICTransport->Close();
    state.VPNFabricSessionPeers = mesh::NewFabricSessionPeerManager();
    state.VPNFabricQUICTransport = newVPNFabricQUICTransport(cfg);
  }
  if (!state.VPNFabricSessionPeers)
    state.VPNFabricSessionPeers = mesh::NewFabricSessionPeerManager();
  if (!state.VPNFabricQUICTransport) state.VPNFabricQUICTransport = newVPNFabricQUICTransport(cfg);
  if (!state.VPNFabricSessionDialStats)
    state.VPNFabricSessionDialStats = newVPNFabricSessionDialStats();
  if (!state.VPNFabricEndpointObservations)
    state.VPNFabricEndpointObservations = newVPNFabricEndpointObservationStore({identity.NodeID});
  state.PeerConnectionManager->UpdateQUICTransport(state.VPNFabricQUICTransport);

  // 12. The dial statistics and endpoint observations come with the
  // fabric-session dialer; 13. the record's own copies of the peer maps.
  // A next hop whose endpoint moved may fail at once again (the new one
  // not up yet): its failures ask for a refresh without a wait again.
  if (!peersUnchanged) {
    state.ForwardingView->restartForwardFailureWaits(
        peersWithChangedEndpoints(state.PeerEndpoints, state.PeerEndpointCandidates,
                                  loaded.PeerEndpoints, loaded.PeerEndpointCandidates));
  }
  state.PeerEndpoints = loaded.PeerEndpoints;
  state.PeerEndpointCandidates = loaded.PeerEndpointCandidates;
  state.PeerEndpointObservations = loaded.PeerEndpointObservations;

  // 14-16. Both forward transports over the same route sets and carrier.
  const std::map<std::string, mesh::FabricRouteSet> routeSets =
      productionForwardRouteSetsFromCandidates(loaded.PeerEndpointCandidates,
                                               loaded.PeerEndpointObservations, identity.ClusterID,
                                               identity.NodeID);
  // The endpoint memory outlives the transports: an endpoint whose peer,
  // address and pin are unchanged keeps its quarantine and last success;
  // one no longer configured is forgotten.
  if (!state.EndpointMemory)
    state.EndpointMemory = std::make_shared<mesh::FabricEndpointMemory>();
  state.EndpointMemory->Retain(mesh::FabricEndpointMemory::KeysOf(routeSets));
  state.SyntheticForwardTransport = mesh::NewQUICSyntheticTransportFromRouteSets(
      routeSets, state.VPNFabricQUICTransport, {.Endpoints = state.EndpointMemory});
  if (state.Runtime) {
    state.Runtime->UpdateConfig(loaded.Routes, state.SyntheticForwardTransport);
    state.Runtime->UpdateRouteHealthConfig(routeHealthRoutes);
  }
  state.ProductionForwardTransport = nullptr;
  if (state.ProductionForwardingEnabled) {
    state.ProductionForwardTransport = mesh::NewQUICProductionForwardTransportFromRouteSets(
        routeSets, state.VPNFabricQUICTransport, identity.NodeID,
        {.Endpoints = state.EndpointMemory,
         .NextHopFailed = noteForwardFailureIn(state.ForwardingView)});
  }
  // The QUIC production handlers see the new flag, transport and routes
  // together from here on.
  state.Routes = loaded.Routes;
  publishMeshForwardingView(state);

  // 17. The client packet ingress, reconfigured in place.
  state.VPNFabricIngress = newVPNFabricIngress(
      state.VPNFabricIngress, state.VPNFabricInbox, state.ProductionForwardTransport, identity,
      loaded.Routes, loaded.RoutePathDecisions, loaded.ServiceChannelRemediationCommands,
      loaded.ServiceChannelFeedback, loaded.ServiceChannelAdaptivePolicy, loaded.ConfigVersion);

  // 18. The access statistics and the adapter probe sink, kept once made
  // (adapter sessions survive the refresh).
  if (!state.ServiceChannelAccessStats) {
    state.ServiceChannelAccessStats = std::make_shared<fabricServiceChannelAccessStats>();
  }
  if (!state.RemoteWorkspaceFrameSink) {
    state.RemoteWorkspaceFrameSink = mesh::NewRemoteWorkspaceFrameProbeSink();
  }

  // 19-20. The HTTP surface's new server record behind the same handler.
  mesh::Server server;
  server.Local = local;
  server.SyntheticRuntime = state.Runtime;
  server.ProductionForwardingEnabled = state.ProductionForwardingEnabled;
  if (auto inbox = state.VPNFabricInbox) {
    server.ProductionEnvelopeDelivery = [inbox](const Context& c,
                                                const mesh::ProductionEnvelope& e) {
      return inbox->DeliverProductionEnvelope(c, e);
    };
  }
  server.ProductionForwardTransport = state.ProductionForwardTransport;
  server.DisableHTTPDataPlane = true;
  // The statistics reference never changes once set, so the logger holds
  // it rather than reading the main thread's record from request tasks.
  server.FabricServiceChannelLogger =
      fabricServiceChannelAccessLogger(state.ServiceChannelAccessStats);
  server.RemoteWorkspaceFrameSink = state.RemoteWorkspaceFrameSink;
  server.ProductionRoutes = loaded.Routes;
  server.VPNPacketIngress = state.VPNFabricIngress;
  server.BackendProxyBaseURL = cfg.BackendURL;
  server.ClusterAuthorityPublicKey =
      firstNonEmpty(identity.ClusterAuthorityPublicKey, cfg.ClusterAuthorityPublicKey);
  server.VPNPacketDownloadBacklog = state.VPNPacketDownloadBacklog;
  if (state.ListenerHandler) {
    state.ListenerHandler->Update(server.Handler());
  } else {
    state.ListenerHandler = newDynamicHTTPHandler(server.Handler());
  }

  // 21-22. The listener and the QUIC endpoint, restarted only when changed.
  applyMeshListenerConfigIfChanged(ctx, cfg, identity, state, loaded, at);
  applyQUICFabricConfigIfChanged(ctx, state.ListenerRuntimeConfig, identity, state);
  if (state.QUICFabricServer) state.QUICFabricServer->SetKnownPeers(meshPeerAddresses(loaded));

  // 23. The record's configuration.
  state.RouteHealthRoutes = std::move(routeHealthRoutes);
  state.Source = loaded.Source;
  state.PeerCache = peerCache;
  state.RendezvousLeases = loaded.RendezvousLeases;
  state.RoutePathDecisions = loaded.RoutePathDecisions;
  state.ConfigVersion = loaded.ConfigVersion;
  state.PeerDirectoryVersion = loaded.PeerDirectoryVersion;
  state.PolicyVersion = loaded.PolicyVersion;
  state.ConfigLoadError.clear();
  state.LastConfigRefreshAt = at;
  state.LastPeerRecoveryPlan = recoveryPlan;
  state.LastPeerConnectionIntent = intentPlan;
}

}  // namespace qim::node_agent

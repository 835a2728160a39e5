#include "internal/node/meshruntime/mesh_assembly.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/fabric/fabric_session_manager.h"
#include "internal/mesh/production_transport.h"
#include "internal/mesh/synthetic_quic_transport.h"
#include "internal/mesh/synthetic_runtime.h"
#include "internal/node/authority/mesh_config_load.h"
#include "internal/node/heartbeat/heartbeat_vpn_reports.h"
#include "internal/node/listeners/mesh_listener.h"
#include "internal/node/listeners/mesh_quic_endpoint.h"
#include "internal/node/meshruntime/mesh_event_log.h"
#include "internal/node/meshruntime/mesh_ingress_inputs.h"
#include "internal/node/meshruntime/mesh_observation_sink.h"
#include "internal/node/meshruntime/mesh_route_generation.h"
#include "internal/node/meshruntime/mesh_route_health.h"
#include "internal/node/vpndial/vpn_fabric_dial_stats.h"
#include "internal/peers/peer_cache.h"
#include "internal/peers/peer_connection_intent.h"
#include "internal/peers/peer_connection_manager.h"
#include "internal/peers/peer_connection_state.h"
#include "internal/peers/peer_recovery_plan.h"
#include "internal/platform/log.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"
#include "internal/vpngateway/fabric_session_delivery.h"
#include "internal/vpnflow/flow_scheduler.h"
#include "internal/vpnflow/packet_inbox.h"
#include "internal/workspace/remote_workspace_probe_sink.h"

namespace qim::node_agent {

namespace {

// The configuration of a diagnostics-only state: nothing loaded.
loadedSyntheticMeshConfig diagnosticsOnlyConfig() {
  loadedSyntheticMeshConfig c;
  c.Source = std::string(MeshConfigSourceLoadFailed);
  return c;
}

std::string firstNonEmpty(std::string_view a, std::string_view b) {
  return std::string(!strings::TrimSpace(a).empty() ? a : b);
}

}  // namespace

std::shared_ptr<mesh::QUICFabricTransport> newVPNFabricQUICTransport(const config::Config& cfg) {
  auto t = std::make_shared<mesh::QUICFabricTransport>();
  t->SetIdleTTL(std::chrono::minutes(5));
  t->SetMaxStreamsPerConn(64);
  if (cfg.VPNFabricQUICMaxStreamsPerConn > 0) {
    // A setting past what the transport counts in means no practical limit.
    t->SetMaxStreamsPerConn(static_cast<int>(std::min<std::int64_t>(
        cfg.VPNFabricQUICMaxStreamsPerConn, std::numeric_limits<int>::max())));
  }
  if (cfg.VPNFabricQUICIdleTTL > std::chrono::nanoseconds::zero())
    t->SetIdleTTL(cfg.VPNFabricQUICIdleTTL);
  return t;
}

mesh::PeerCacheConfig meshPeerCacheConfig(const loadedSyntheticMeshConfig& loaded,
                                          const mesh::PeerIdentity& local,
                                          std::string_view preferredRegion, const Time& now) {
  return mesh::PeerCacheConfig{
      .Local = local,
      .PeerEndpoints = loaded.PeerEndpoints,
      .PeerEndpointCandidates = loaded.PeerEndpointCandidates,
      .PeerEndpointObservations = loaded.PeerEndpointObservations,
      .PeerDirectory = loaded.PeerDirectory,
      .RecoverySeeds = loaded.RecoverySeeds,
      .RendezvousLeases = loaded.RendezvousLeases,
      .Routes = loaded.Routes,
      .WarmPeerLimit = 8,
      .PreferredRegion = std::string(preferredRegion),
      .Now = now,
  };
}

std::vector<std::string> meshPeerAddresses(const loadedSyntheticMeshConfig& loaded) {
  std::vector<std::string> out;
  auto add = [&](std::string_view endpoint) {
    std::string_view s = strings::TrimSpace(endpoint);
    if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
    s = s.substr(0, s.find('/'));
    if (s.empty()) return;
    auto parts = netaddr::SplitHostPort(s);
    out.push_back(parts ? parts->first : std::string(s));
  };
  for (const auto& [node, endpoint] : loaded.PeerEndpoints) add(endpoint);
  for (const auto& [node, candidates] : loaded.PeerEndpointCandidates) {
    for (const auto& c : candidates) add(c.Address);
  }
  return out;
}

meshPeerPlans planMeshPeers(const mesh::PeerCache& cache,
                            const mesh::PeerConnectionSnapshot& connections,
                            const std::vector<mesh::PeerRendezvousLease>& leases,
                            std::string_view preferredRegion, const Time& now) {
  // Over the immutable cache in place: a heartbeat plans too, and a copy of
  // a large cache would cost more than the plans.
  auto recovery = std::make_shared<mesh::PeerRecoveryPlan>(
      mesh::PlanPeerRecovery(cache, connections, 3, 6, now));
  auto intent = std::make_shared<mesh::PeerConnectionIntentPlan>(
      mesh::PlanPeerConnectionIntents(cache, *recovery, leases, preferredRegion, now));
  return {std::move(recovery), std::move(intent)};
}

meshStart startSyntheticMeshEndpoint(const Context& ctx, const config::Config& cfg,
                                     const state::Identity& identity, const client::Client* api) {
  if (!cfg.MeshSyntheticRuntimeEnabled) return meshStart{nullptr, [] {}};
  auto st = std::make_shared<syntheticMeshState>();
  st->NodeIdentity = identity;

  // 1. This node, by the identity's ids (not the configured cluster id).
  const mesh::PeerIdentity local{.ClusterID = identity.ClusterID, .NodeID = identity.NodeID};

  // 2. The configuration, or the diagnostics-only one.
  loadedSyntheticMeshConfig loaded;
  auto result =
      loadSyntheticMeshConfig(ctx, cfg, identity, api, [](std::string_view l) { log_line(l); });
  if (result) {
    loaded = std::move(*result);
  } else {
    logf("synthetic mesh config load failed; starting diagnostics-only mesh state: {}",
         result.error());
    loaded = diagnosticsOnlyConfig();
    st->ConfigLoadError = result.error().message();
  }

  // 3. One forwarding flag for the log line, the listener and the server.
  const bool forwarding = cfg.MeshProductionForwardingEnabled || loaded.ProductionForwarding;

  // 4. Route-health routes.
  std::vector<mesh::SyntheticRoute> routeHealthRoutes =
      routeHealthRoutesFromPathDecisions(loaded.Routes, loaded.RoutePathDecisions);

  // 5-9. The peer view, the connection states and the two plans.
  auto peerCache =
      mesh::NewPeerCache(meshPeerCacheConfig(loaded, local, cfg.MeshRegion, Time::now()));
  const mesh::PeerCacheSnapshot& cacheSnapshot = peerCache->View();
  auto tracker = mesh::NewPeerConnectionTracker(cacheSnapshot, Time::now());
  const mesh::PeerConnectionSnapshot trackerSnapshot = tracker->Snapshot();
  auto [recoveryPlan, intentPlan] = planMeshPeers(
      *peerCache, trackerSnapshot, loaded.RendezvousLeases, cfg.MeshRegion, Time::now());

  // 10. The shared QUIC carrier.
  std::shared_ptr<mesh::QUICFabricTransport> carrier = newVPNFabricQUICTransport(cfg);

  // 11. The connection manager; its own defaults for the HTTP client, the
  // probe time-out and the clock.
  auto connectionManager = mesh::NewPeerConnectionManager(mesh::PeerConnectionManagerConfig{
      .PeerCache = peerCache,
      .Tracker = tracker,
      .RendezvousLeases = loaded.RendezvousLeases,
      .QUICTransport = carrier,
      .PreferredRegion = cfg.MeshRegion,
  });

  // 12. The synthetic forward transport, over the route sets of the
  // candidates; the production transport of step 17 shares the same sets.
  const std::map<std::string, mesh::FabricRouteSet> routeSets =
      productionForwardRouteSetsFromCandidates(loaded.PeerEndpointCandidates,
                                               loaded.PeerEndpointObservations, identity.ClusterID,
                                               identity.NodeID);
  // What connects learn about the peers' endpoints is shared by both
  // forward transports and kept across re-applications, which build them
  // afresh.
  auto endpointMemory = std::make_shared<mesh::FabricEndpointMemory>();
  auto syntheticTransport = mesh::NewQUICSyntheticTransportFromRouteSets(
      routeSets, carrier, {.Endpoints = endpointMemory});

  // 13. The route generation tracker, given the loaded decisions.
  std::shared_ptr<meshRouteGenerationTracker> generations = newMeshRouteGenerationTracker(
      loaded.RoutePathDecisions ? &*loaded.RoutePathDecisions : nullptr, Time::now());

  // 14.
  logf(
      "synthetic mesh config loaded: source={} node_id={} cluster_id={} peers={} routes={} "
      "peer_cache_peers={} warm_peers={} recovery_seeds={} rendezvous_leases={} "
      "peer_connection_states={} peer_recovery_mode={} peer_recovery_target_ready_peers={} "
      "peer_connection_intents={} rendezvous_required={} rendezvous_resolved={} "
      "production_forwarding_gate_enabled={} production_forwarding_runtime_enabled={}",
      loaded.Source, identity.NodeID, identity.ClusterID, loaded.PeerEndpoints.size(),
      loaded.Routes.size(), cacheSnapshot.PeerCount, cacheSnapshot.WarmPeerCount,
      cacheSnapshot.RecoverySeedCount, cacheSnapshot.RendezvousLeaseCount, trackerSnapshot.Total,
      recoveryPlan->Mode, recoveryPlan->TargetReadyPeers, intentPlan->IntentCount,
      intentPlan->RendezvousRequiredCount, intentPlan->RendezvousResolvedCount, forwarding,
      forwarding);

  // 15. The synthetic runtime; its defaults serve for what is left unset.
  auto runtime = mesh::NewSyntheticRuntime(mesh::SyntheticRuntimeConfig{
      .Enabled = true,
      .Local = local,
      .Routes = loaded.Routes,
      .RouteHealthRoutes = routeHealthRoutes,
      .Transport = syntheticTransport,
      .Logger = logMeshSyntheticEvent,
  });

  // 16. The observation sink (none for capacity 0).
  auto sink = productionEnvelopeObservationSinkFromConfig(cfg);

  // 17. The production forward transport, only with forwarding on.
  std::shared_ptr<mesh::ProductionForwardTransport> productionTransport;
  if (forwarding) {
    productionTransport = mesh::NewQUICProductionForwardTransportFromRouteSets(
        routeSets, carrier, identity.NodeID,
        {.Endpoints = endpointMemory, .NextHopFailed = noteForwardFailureIn(st->ForwardingView)});
  }

  // 18-19. The packet inbox and the access statistics.
  auto inbox = vpnruntime::NewFabricPacketInbox(meshPacketInboxCapacity);
  auto accessStats = std::make_shared<fabricServiceChannelAccessStats>();

  // 20. The remote-workspace adapter probe sink, one per process: its
  // sessions outlive every refresh.
  auto remoteWorkspaceSink = mesh::NewRemoteWorkspaceFrameProbeSink();

  // 21-22. The flow scheduler with its defaults, and the client packet
  // ingress over the inbox and (with forwarding on) the forward transport.
  // The recovery-policy fingerprint, the adaptive policy and the last-route
  // guard wait for the first applied refresh.
  auto ingress =
      vpnruntime::NewFabricClientPacketIngress(vpnruntime::FabricClientPacketIngressOptions{
          .ForwardTransport = productionTransport,
          .Inbox = inbox,
          .Routes = configuredIngressRoutes(loaded.Routes),
          .FlowScheduler = vpnruntime::NewFabricFlowScheduler(0, 0),
          .MaxParallelFlowSends = meshIngressMaxParallelFlowSends,
          .ClusterID = identity.ClusterID,
          .LocalNodeID = identity.NodeID,
      });
  // 23. Its route manager and route preferences from the control plane.
  {
    const Time now = Time::now();
    ingress->UpdateRouteManager(
        routeManagerDecisionsFromControlPlane(loaded.RoutePathDecisions,
                                              loaded.ServiceChannelRemediationCommands),
        loaded.ConfigVersion, now);
    ingress->UpdateRouteQualityPreferences(
        routeQualityPreferencesFromServiceChannelFeedback(loaded.ServiceChannelFeedback, now), now);
  }

  // 24. The identity's pinned cluster key wins over the setting.
  const std::string clusterKey =
      firstNonEmpty(identity.ClusterAuthorityPublicKey, cfg.ClusterAuthorityPublicKey);

  // 25. The server record of the HTTP surface.
  auto backlog = std::make_shared<mesh::VPNPacketDownloadBacklog>();
  mesh::Server server;
  server.Local = local;
  server.SyntheticRuntime = runtime;
  server.ProductionForwardingEnabled = forwarding;
  if (sink) {
    server.ProductionEnvelopeObserver = [sink](const Context& c,
                                               const mesh::ProductionEnvelopeObservation& o) {
      return sink->Observe(c, o);
    };
  }
  server.ProductionEnvelopeDelivery = [inbox](const Context& c, const mesh::ProductionEnvelope& e) {
    return inbox->DeliverProductionEnvelope(c, e);
  };
  server.ProductionForwardTransport = productionTransport;
  server.ProductionForwardLogger = logMeshProductionForwardEvent;
  server.DisableHTTPDataPlane = true;
  server.FabricServiceChannelLogger = fabricServiceChannelAccessLogger(accessStats);
  server.RemoteWorkspaceFrameSink = remoteWorkspaceSink;
  server.ProductionRoutes = loaded.Routes;
  server.BackendProxyBaseURL = cfg.BackendURL;
  server.VPNPacketIngress = ingress;
  server.ClusterAuthorityPublicKey = clusterKey;
  server.VPNPacketDownloadBacklog = backlog;

  // 26-28. The swappable handler and the HTTP listener.
  auto handler = newDynamicHTTPHandler(server.Handler());
  config::Config listenerConfig = meshListenerRuntimeConfig(cfg, loaded.MeshListener);
  meshHTTPListenerStart listener = startSyntheticMeshHTTPServer(
      ctx, listenerConfig, identity, handler, static_cast<int>(loaded.PeerEndpoints.size()),
      static_cast<int>(loaded.Routes.size()), forwarding, forwarding);

  // 29. The fabric-session peers.
  auto sessionPeers = mesh::NewFabricSessionPeerManager();

  // The record, with everything the QUIC handlers read, so its forwarding
  // view can be published before the endpoint takes frames.
  st->Runtime = runtime;
  st->Routes = loaded.Routes;
  st->RouteHealthRoutes = std::move(routeHealthRoutes);
  st->Source = loaded.Source;
  st->PeerCache = peerCache;
  st->RendezvousLeases = loaded.RendezvousLeases;
  st->RoutePathDecisions = loaded.RoutePathDecisions;
  st->RouteGenerationTracker = generations;
  st->ConfigVersion = loaded.ConfigVersion;
  st->PeerDirectoryVersion = loaded.PeerDirectoryVersion;
  st->PolicyVersion = loaded.PolicyVersion;
  st->PeerConnections = tracker;
  st->PeerConnectionManager = connectionManager;
  st->LastPeerRecoveryPlan = recoveryPlan;
  st->LastPeerConnectionIntent = intentPlan;
  st->ProductionObservationSink = sink;
  st->ProductionForwardTransport = productionTransport;
  st->ProductionForwardingEnabled = forwarding;
  st->SyntheticForwardTransport = syntheticTransport;
  st->EndpointMemory = endpointMemory;
  st->VPNFabricInbox = inbox;
  st->VPNFabricIngress = ingress;
  st->VPNFabricSessionPeers = sessionPeers;
  st->VPNFabricQUICTransport = carrier;
  st->ServiceChannelAccessStats = accessStats;
  st->RemoteWorkspaceFrameSink = remoteWorkspaceSink;
  st->VPNPacketDownloadBacklog = backlog;
  st->ListenerReport = listener.Report;
  st->ListenerServing = listener.Serving;
  st->ListenerRuntimeConfig = listenerConfig;
  st->ListenerHandler = handler;
  st->StopListener = listener.Stop;
  publishMeshForwardingView(*st);

  // 30-31. The QUIC endpoint, from the plain settings. Its production
  // handler reads the published view on every frame, so what a refresh
  // publishes (routes withdrawn, forwarding switched) holds at once.
  auto endpoint = startQUICFabricEndpoint(
      ctx, cfg, identity, productionForwardHandlerFromForwardingView(st->ForwardingView, true),
      syntheticForwardHandlerFromRuntime(runtime),
      vpnruntime::NewFabricVPNSessionDelivery(inbox)->Handler());
  if (endpoint) {
    if (endpoint->Server) endpoint->Server->SetKnownPeers(meshPeerAddresses(loaded));
    st->QUICFabricServer = endpoint->Server;
    st->QUICFabricListenAddr = endpoint->EffectiveAddr;
    st->QUICFabricCertSHA256 = endpoint->CertSHA256;
  } else {
    st->QUICFabricError = endpoint.error().message();
  }

  // 32. The fabric-session dial statistics and endpoint observations, kept
  // for the life of the record.
  st->VPNFabricSessionDialStats = newVPNFabricSessionDialStats();
  st->VPNFabricEndpointObservations = newVPNFabricEndpointObservationStore({identity.NodeID});

  // 33. The record's own copies of the peer maps.
  st->PeerEndpoints = loaded.PeerEndpoints;
  st->PeerEndpointCandidates = loaded.PeerEndpointCandidates;
  st->PeerEndpointObservations = loaded.PeerEndpointObservations;

  // 34-35.
  st->ListenerConfigKey = meshListenerConfigKey(listenerConfig);
  st->QUICFabricConfiguredListenAddr =
      std::string(strings::TrimSpace(cfg.MeshQUICFabricListenAddr));
  st->LastConfigRefreshAt = Time::now();

  // 36.
  std::function<void()> stop = listener.Stop;
  return meshStart{std::move(st), std::move(stop)};
}

}  // namespace qim::node_agent

#include "cmd/qim-node-agent/mesh_assembly.h"

#include <utility>

#include "cmd/qim-node-agent/mesh_config_load.h"
#include "cmd/qim-node-agent/mesh_event_log.h"
#include "cmd/qim-node-agent/mesh_listener.h"
#include "cmd/qim-node-agent/mesh_observation_sink.h"
#include "cmd/qim-node-agent/mesh_quic_endpoint.h"
#include "internal/mesh/fabric_session_manager.h"
#include "internal/mesh/production_transport.h"
#include "internal/mesh/synthetic_quic_transport.h"
#include "internal/mesh/synthetic_runtime.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"
#include "internal/vpnruntime/packet_inbox.h"

namespace qim::node_agent {

namespace {

// What the log line of the loaded configuration tells of the peer view.
struct peerViewFigures {
  std::int64_t PeerCount = 0;
  std::int64_t WarmPeerCount = 0;
  std::int64_t RecoverySeedCount = 0;
  std::int64_t RendezvousLeaseCount = 0;
  std::int64_t ConnectionStates = 0;
  std::string RecoveryMode;
  std::int64_t TargetReadyPeers = 0;
  std::int64_t IntentCount = 0;
  std::int64_t RendezvousRequiredCount = 0;
  std::int64_t RendezvousResolvedCount = 0;
};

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
  if (cfg.VPNFabricQUICMaxStreamsPerConn > 0)
    t->SetMaxStreamsPerConn(static_cast<int>(cfg.VPNFabricQUICMaxStreamsPerConn));
  if (cfg.VPNFabricQUICIdleTTL > std::chrono::nanoseconds::zero())
    t->SetIdleTTL(cfg.VPNFabricQUICIdleTTL);
  return t;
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
  std::vector<mesh::SyntheticRoute> routeHealthRoutes = loaded.Routes;

  // 5-9. The peer view and its plans.
  peerViewFigures peers;

  // 10. The shared QUIC carrier.
  std::shared_ptr<mesh::QUICFabricTransport> carrier = newVPNFabricQUICTransport(cfg);

  // 12. The synthetic forward transport, over the route sets of the
  // candidates (the production transport of step 17 gets equal sets).
  std::map<std::string, mesh::FabricRouteSet> routeSets;
  auto syntheticTransport = mesh::NewQUICSyntheticTransportFromRouteSets(routeSets, carrier);

  // 14.
  logf(
      "synthetic mesh config loaded: source={} node_id={} cluster_id={} peers={} routes={} "
      "peer_cache_peers={} warm_peers={} recovery_seeds={} rendezvous_leases={} "
      "peer_connection_states={} peer_recovery_mode={} peer_recovery_target_ready_peers={} "
      "peer_connection_intents={} rendezvous_required={} rendezvous_resolved={} "
      "production_forwarding_gate_enabled={} production_forwarding_runtime_enabled={}",
      loaded.Source, identity.NodeID, identity.ClusterID, loaded.PeerEndpoints.size(),
      loaded.Routes.size(), peers.PeerCount, peers.WarmPeerCount, peers.RecoverySeedCount,
      peers.RendezvousLeaseCount, peers.ConnectionStates, peers.RecoveryMode,
      peers.TargetReadyPeers, peers.IntentCount, peers.RendezvousRequiredCount,
      peers.RendezvousResolvedCount, forwarding, forwarding);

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
    productionTransport =
        mesh::NewQUICProductionForwardTransportFromRouteSets(routeSets, carrier, identity.NodeID);
  }

  // 18-19. The packet inbox and the access statistics.
  auto inbox = vpnruntime::NewFabricPacketInbox(meshPacketInboxCapacity);
  auto accessStats = std::make_shared<fabricServiceChannelAccessStats>();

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
  server.ProductionRoutes = loaded.Routes;
  server.BackendProxyBaseURL = cfg.BackendURL;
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
  st->RendezvousLeases = loaded.RendezvousLeases;
  st->RoutePathDecisions = loaded.RoutePathDecisions;
  st->ConfigVersion = loaded.ConfigVersion;
  st->PeerDirectoryVersion = loaded.PeerDirectoryVersion;
  st->PolicyVersion = loaded.PolicyVersion;
  st->ProductionObservationSink = sink;
  st->ProductionForwardTransport = productionTransport;
  st->ProductionForwardingEnabled = forwarding;
  st->SyntheticForwardTransport = syntheticTransport;
  st->VPNFabricInbox = inbox;
  st->VPNFabricSessionPeers = sessionPeers;
  st->VPNFabricQUICTransport = carrier;
  st->ServiceChannelAccessStats = accessStats;
  st->VPNPacketDownloadBacklog = backlog;
  st->ListenerReport = listener.Report;
  st->ListenerRuntimeConfig = listenerConfig;
  st->ListenerHandler = handler;
  st->StopListener = listener.Stop;
  publishMeshForwardingView(*st);

  // 30-31. The QUIC endpoint, from the plain settings. Its production
  // handler reads the published view on every frame, so what a refresh
  // publishes (routes withdrawn, forwarding switched) holds at once.
  auto endpoint = startQUICFabricEndpoint(
      ctx, cfg, identity, productionForwardHandlerFromForwardingView(st->ForwardingView, true),
      syntheticForwardHandlerFromRuntime(runtime));
  if (endpoint) {
    st->QUICFabricServer = endpoint->Server;
    st->QUICFabricListenAddr = endpoint->EffectiveAddr;
    st->QUICFabricCertSHA256 = endpoint->CertSHA256;
  } else {
    st->QUICFabricError = endpoint.error().message();
  }

  // 33. The record's own copies of the peer maps.
  st->PeerEndpoints = loaded.PeerEndpoints;
  st->PeerEndpointCandidates = loaded.PeerEndpointCandidates;
  st->PeerEndpointObservations = loaded.PeerEndpointObservations;

  // 34-35.
  st->ListenerConfigKey = meshListenerConfigKey(listenerConfig);
  st->QUICFabricConfiguredListenAddr = std::string(strings::TrimSpace(cfg.MeshQUICFabricListenAddr));
  st->LastConfigRefreshAt = Time::now();

  // 36.
  std::function<void()> stop = listener.Stop;
  return meshStart{std::move(st), std::move(stop)};
}

}  // namespace qim::node_agent

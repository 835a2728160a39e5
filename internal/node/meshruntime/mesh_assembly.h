// The start-up assembly of the mesh runtime: loads the mesh configuration and
// wires every mesh and VPN runtime object into one mesh state, in a fixed
// order, with the HTTP listener and the QUIC fabric endpoint started last.
//
//   meshStart m = startSyntheticMeshEndpoint(ctx, cfg, identity, &client);
//   ... heartbeat passes read *m.State ...
//   m.Stop();               // the listener, with its 5 s grace
//   cancel();               // the process context
//   m.State->Shutdown();    // QUIC server, carrier, remaining tasks
//
// With MeshSyntheticRuntimeEnabled off nothing is built: no state, and a stop
// operation that does nothing. A configuration that fails to load gives a
// diagnostics-only state (Source "config_load_failed", no peers, no routes,
// ConfigLoadError set) whose listeners start from the plain settings.
// Nothing here fails the agent: listener and QUIC problems end up in the
// state's ListenerReport and QUICFabricError.
//
// Thread-safety: main thread only, once per process.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/client/client.h"
#include "internal/config/config.h"
#include "internal/fabric/fabric_quic_transport.h"
#include "internal/meshproto/mesh_route.h"
#include "internal/node/authority/mesh_config_load.h"
#include "internal/node/meshruntime/mesh_state.h"
#include "internal/peers/peer_cache.h"
#include "internal/peers/peer_connection_intent.h"
#include "internal/peers/peer_connection_state.h"
#include "internal/peers/peer_recovery_plan.h"
#include "internal/platform/context.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

// Capacity of the node's packet inbox.
inline constexpr std::int64_t meshPacketInboxCapacity = 4096;
// The client packet ingress's parallel flow sends at start-up.
inline constexpr std::int64_t meshIngressMaxParallelFlowSends = 4;

struct meshStart {
  std::shared_ptr<syntheticMeshState> State;  // null with the mesh runtime off
  // Shuts down the listener started here (fresh 5 s grace); does nothing
  // when it never started. Never null.
  std::function<void()> Stop;
};

// The assembly (see the file comment). `ctx` is the process context: the
// listener and the QUIC endpoint end when it is cancelled. `api` may be null
// (no control plane: the scoped file or the debug settings).
meshStart startSyntheticMeshEndpoint(const Context& ctx, const config::Config& cfg,
                                     const state::Identity& identity, const client::Client* api);

// The peer cache of a loaded configuration for `local` (warm peer limit 8).
mesh::PeerCacheConfig meshPeerCacheConfig(const loadedSyntheticMeshConfig& loaded,
                                          const mesh::PeerIdentity& local,
                                          std::string_view preferredRegion, const Time& now);

// The addresses of the peers a loaded configuration names (their endpoints'
// and endpoint candidates' hosts, "quic://" and ports taken off): the QUIC
// fabric server keeps connection slots and stream tasks for them.
std::vector<std::string> meshPeerAddresses(const loadedSyntheticMeshConfig& loaded);

// The recovery plan (3 ready peers wanted, at most 6 probe candidates) and
// the connection-intent plan made from it.
struct meshPeerPlans {
  std::shared_ptr<mesh::PeerRecoveryPlan> Recovery;
  std::shared_ptr<mesh::PeerConnectionIntentPlan> Intent;
};
meshPeerPlans planMeshPeers(const mesh::PeerCache& cache,
                            const mesh::PeerConnectionSnapshot& connections,
                            const std::vector<mesh::PeerRendezvousLease>& leases,
                            std::string_view preferredRegion, const Time& now);

// The one shared QUIC carrier of the process: idle time-to-live 5 minutes
// and 64 streams per connection, replaced by positive
// VPNFabricQUICIdleTTL and VPNFabricQUICMaxStreamsPerConn settings.
std::shared_ptr<mesh::QUICFabricTransport> newVPNFabricQUICTransport(const config::Config& cfg);

}  // namespace qim::node_agent

// The mesh configuration decoders a hostile input goes through, shared by
// the AFL++ harness and the randomised unit test: the control plane's reply
// as the client decodes it, its verification against the signed snapshot and
// its hash (over the received bytes and over the re-encoded record), its
// conversion to QUIC forms and their checks, the snapshot payload on its
// own, and the scoped configuration file with its checks. None may crash,
// whatever the bytes.
#pragma once

#include <string_view>

#include "internal/client/mesh_config_records.h"
#include "internal/node/authority/mesh_config_authority.h"
#include "internal/node/authority/mesh_config_load.h"
#include "internal/peers/scoped_config.h"

namespace qim::fuzz {

inline void decodeControlPlaneMeshConfigReply(std::string_view in) {
  auto doc = json::Document::parse(in);
  if (!doc) return;
  client::SyntheticMeshConfig cfg;
  if (!client::readSyntheticMeshConfigReply(doc->root(), cfg)) return;
  state::Identity id;
  id.ClusterID = cfg.ClusterID;
  id.NodeID = cfg.LocalNodeID;
  // A clock at the epoch lets signed inputs of any date reach the hash.
  (void)node_agent::verifyControlPlaneSyntheticMeshConfig(cfg, id, config::Config{},
                                                          [] { return Time::from_unix(0); });
  (void)node_agent::syntheticMeshConfigAuthorityHash(cfg);
  client::SyntheticMeshConfig built = cfg;
  built.Raw = {};
  (void)node_agent::syntheticMeshConfigAuthorityHash(built);

  node_agent::loadedSyntheticMeshConfig loaded;
  if (cfg.PeerEndpoints) loaded.PeerEndpoints = *cfg.PeerEndpoints;
  loaded.PeerEndpointCandidates =
      node_agent::peerEndpointCandidatesFromControlPlane(cfg.PeerEndpointCandidates);
  loaded.PeerEndpointObservations =
      node_agent::endpointCandidateObservationsFromControlPlane(cfg.PeerEndpointObservations);
  loaded.RecoverySeeds = node_agent::recoverySeedsFromControlPlane(cfg.RecoverySeeds);
  loaded.RendezvousLeases = node_agent::rendezvousLeasesFromControlPlane(cfg.RendezvousLeases);
  loaded.RoutePathDecisions = cfg.RoutePathDecisions;
  if (cfg.Routes) loaded.Routes = node_agent::syntheticRoutesFromControlPlane(*cfg.Routes);
  node_agent::normalizeLoadedSyntheticMeshConfigQUICOnly(&loaded);
  (void)node_agent::validateLoadedSyntheticMeshConfigQUICOnly(loaded);
}

inline void decodeMeshConfigInputs(std::string_view in) {
  decodeControlPlaneMeshConfigReply(in);
  node_agent::controlPlaneMeshConfigAuthorityPayload payload;
  (void)json::unmarshal(in, payload, {.strict = true});
  mesh::ScopedSyntheticConfig scoped;
  if (json::unmarshal(in, scoped, {.strict = true})) {
    (void)scoped.Validate(mesh::PeerIdentity{.ClusterID = "c1", .NodeID = "n1"});
  }
  (void)node_agent::parseMeshPeerEndpoints(in);
  (void)node_agent::parseMeshSyntheticRoutes(in);
  (void)node_agent::fabricEndpointHasExplicitPort(in);
}

}  // namespace qim::fuzz

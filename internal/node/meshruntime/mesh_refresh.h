// The live mesh configuration: the two refresh gates of the heartbeat pass
// (lease-driven and periodic), the re-application of a reloaded
// configuration to the running mesh state (mesh_refresh_apply.cc), and the
// comparisons that decide what a re-application replaces (mesh_refresh.cc).
//
//   refreshRendezvousLeasesIfNeeded(ctx, cfg, id, &api, state.get(), now);
//   refreshSyntheticMeshConfigIfDue(ctx, cfg, id, &api, state.get(), now);
//
// Thread-safety: the comparisons are pure functions; everything else runs
// on the main thread, which alone writes the mesh state. Frames on the QUIC
// tasks see each re-application's flag, transport and routes as one
// published forwarding view.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/client.h"
#include "internal/config/config.h"
#include "internal/fabric/fabric_quic_server.h"
#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/peer_records.h"
#include "internal/node/meshruntime/mesh_peer_reports.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

class syntheticMeshState;
struct loadedSyntheticMeshConfig;

// The periodic gate's interval.
inline constexpr std::chrono::seconds meshConfigRefreshInterval{20};

// Classifies the state's leases (the lease gate's input). Empty: the peer
// reports' meshRendezvousLeasePostureForState over the state.
using meshLeasePostureFunc = std::function<meshRendezvousLeasePosture(
    const syntheticMeshState&, const state::Identity&, const Time&)>;
meshRendezvousLeasePosture meshRendezvousLeasePostureOfState(const syntheticMeshState& state,
                                                             const state::Identity& identity,
                                                             const Time& observedAt);

// The lease gate: when the leases need a refresh, at most one attempt per
// 30 s (whatever its outcome) reloads and re-applies the configuration,
// recorded in LastLeaseRefresh and the three lease counters; "unsupported"
// unless the configuration came from the control plane with a client and no
// scoped file. A load error is returned (nothing applied).
Status refreshRendezvousLeasesIfNeeded(const Context& ctx, const config::Config& cfg,
                                       const state::Identity& identity, const client::Client* api,
                                       syntheticMeshState* state, const Time& observedAt,
                                       const meshLeasePostureFunc& posture = {});

// The periodic gate: every 20 s reloads and re-applies, logging "mesh
// synthetic config refreshed: ..."; without a client or with a scoped file
// it only stamps the time. A load error stamps the time and is returned.
// A route renewal the forwarding view holds makes it due at once (at most
// once per meshRouteRenewalRefreshBackoff), logged "mesh route renewed by a
// peer: ..." first: a restarted node then serves its neighbours' envelopes
// within a pass, not after 20 s. Failed forwards it holds do the same (at
// most once per meshForwardFailureRefreshBackoff), logged "mesh forward to
// a next hop failed: ...": a neighbour of a restarted node then learns its
// new endpoint within a pass. Both backoffs run on the state's steady clock
// (mesh_state.h).
Status refreshSyntheticMeshConfigIfDue(const Context& ctx, const config::Config& cfg,
                                       const state::Identity& identity, const client::Client* api,
                                       syntheticMeshState* state, const Time& observedAt);

// Re-applies `loaded` to the running state (peers, transports, runtime,
// ingress, server record, listener, QUIC endpoint, then the record's
// configuration fields), publishing the new forwarding view once flag,
// transport and routes are known. Never fails: listener and QUIC problems
// end up in the state's reports.
void applyRefreshedSyntheticMeshConfig(const Context& ctx, const config::Config& cfg,
                                       const state::Identity& identity, syntheticMeshState& state,
                                       const loadedSyntheticMeshConfig& loaded,
                                       const mesh::PeerIdentity& local,
                                       std::string_view preferredRegion, const Time& observedAt);

// Restarts the HTTP listener when the listener key of the loaded listener
// record differs from the running one (the old one gets its 5 s grace
// first), logging "mesh listener config applied: ...".
void applyMeshListenerConfigIfChanged(const Context& ctx, const config::Config& base,
                                      const state::Identity& identity, syntheticMeshState& state,
                                      const loadedSyntheticMeshConfig& loaded,
                                      const Time& observedAt);

// Closes the QUIC endpoint when switched off or moved, and starts one when
// none runs (also again after a failed start), logging "quic fabric
// endpoint unavailable: ..." on failure. `cfg` is the listener runtime
// configuration.
void applyQUICFabricConfigIfChanged(const Context& ctx, const config::Config& cfg,
                                    const state::Identity& identity, syntheticMeshState& state);

// The frame handlers of an endpoint a re-application starts: production
// frames are forwarded on the state's published forwarding view (silently);
// synthetic frames go to the state's runtime.
mesh::ProductionForwardHandlerFunc productionForwardHandlerFromMeshState(
    const state::Identity& identity, const syntheticMeshState& state);
mesh::SyntheticForwardHandlerFunc syntheticForwardHandlerFromMeshState(
    const syntheticMeshState& state);

// Same number of entries, and every key of `left` maps to the same text in
// `right` (a missing key counts as "").
bool sameStringMap(const std::map<std::string, std::string>& left,
                   const std::map<std::string, std::string>& right);

// Same nodes with lists of the same length that agree element by element in
// EndpointID, Transport, Address and Priority (texts exact); no other
// candidate field counts.
bool samePeerEndpointCandidatesMap(
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& left,
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& right);

// The nodes whose endpoint text or candidates (as compared above) differ
// between the two configurations, or that only one of them has.
std::set<std::string, std::less<>> peersWithChangedEndpoints(
    const std::map<std::string, std::string>& oldEndpoints,
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& oldCandidates,
    const std::map<std::string, std::string>& newEndpoints,
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& newCandidates);

// Same length and equal texts element by element, both trimmed.
bool sameStringSlice(const std::vector<std::string>& left, const std::vector<std::string>& right);

// Some item equals `value`, both trimmed.
bool containsString(const std::vector<std::string>& items, std::string_view value);

}  // namespace qim::node_agent

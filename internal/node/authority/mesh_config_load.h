// The node's mesh configuration: loaded from the scoped configuration file,
// the control plane (verified against the cluster authority first) or the
// two debug settings, converted into the mesh package's records, reduced to
// QUIC transports and endpoints, and validated. Also the QUIC label and
// endpoint rules every part of the program shares.
//
// Thread-safety: the load keeps no state and runs on the main thread; the
// other functions are pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/client.h"
#include "internal/client/mesh_config_records.h"
#include "internal/config/config.h"
#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/peer_records.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/log.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

// Where a loaded configuration came from.
inline constexpr std::string_view MeshConfigSourceControlPlane = "control_plane";
inline constexpr std::string_view MeshConfigSourceScopedConfig = "scoped_config";
inline constexpr std::string_view MeshConfigSourceDebugJSON = "debug_json";

// The load's result. The scoped file fills the peers, candidates,
// observations, directory, seeds, leases, routes and three versions; the
// debug settings only the peer endpoints and routes; the control plane every
// field.
struct loadedSyntheticMeshConfig {
  std::map<std::string, std::string> PeerEndpoints;  // peer node id to endpoint
  std::map<std::string, std::vector<mesh::PeerEndpointCandidate>> PeerEndpointCandidates;
  mesh::EndpointCandidateHealthObservations PeerEndpointObservations;
  std::vector<mesh::PeerDirectoryEntry> PeerDirectory;
  std::vector<mesh::PeerRecoverySeed> RecoverySeeds;
  std::vector<mesh::PeerRendezvousLease> RendezvousLeases;
  std::optional<client::RoutePathDecisionReport> RoutePathDecisions;
  std::optional<client::FabricServiceChannelFeedbackReport> ServiceChannelFeedback;
  std::vector<client::FabricServiceChannelRemediationCommand> ServiceChannelRemediationCommands;
  std::optional<client::FabricServiceChannelAdaptivePolicy> ServiceChannelAdaptivePolicy;
  std::optional<client::MeshListenerConfig> MeshListener;
  std::vector<mesh::SyntheticRoute> Routes;
  std::string Source;  // one of the MeshConfigSource* texts
  std::string ConfigVersion;
  std::string PeerDirectoryVersion;
  std::string PolicyVersion;
  bool ProductionForwarding = false;

  bool operator==(const loadedSyntheticMeshConfig&) const = default;
};

// Loads the configuration for the node of `id` (its cluster id and node id):
//  1. With cfg.MeshSyntheticConfigPath set: the scoped file
//     (mesh::LoadScopedSyntheticConfig), its error returned; nothing else is
//     tried.
//  2. Else with a client: the control plane's configuration. A failed fetch
//     logs "control-plane synthetic mesh config unavailable, falling back to
//     debug JSON: <error>" (the one log line) and goes on to 3. A fetched
//     one must pass verifyControlPlaneSyntheticMeshConfig, else its error is
//     returned (no fallback); when "enabled" it is used, else 3 follows
//     without a log line.
//  3. The debug settings MeshPeerEndpointsJSON and MeshSyntheticRoutesJSON.
// The result is then normalised and validated (their errors returned). On
// error the record is the zero record.
Result<loadedSyntheticMeshConfig> loadSyntheticMeshConfig(const Context& ctx,
                                                          const config::Config& cfg,
                                                          const state::Identity& id,
                                                          const client::Client* cp,
                                                          const LogFunc& log);

// The load of a refresh: loadSyntheticMeshConfig, except that while the node
// runs on the control plane's configuration (`currentSource`
// "control_plane") a failed fetch is an error, "control-plane synthetic mesh
// config unavailable: <error>" (wrapping the fetch error), so one failed
// request never replaces the live configuration by the debug settings.
Result<loadedSyntheticMeshConfig> loadRefreshedSyntheticMeshConfig(
    const Context& ctx, const config::Config& cfg, const state::Identity& id,
    const client::Client* cp, std::string_view currentSource, const LogFunc& log);
// Either of the two; `failedFetchIsError` as the refresh's rule above.
Result<loadedSyntheticMeshConfig> loadSyntheticMeshConfig(const Context& ctx,
                                                          const config::Config& cfg,
                                                          const state::Identity& id,
                                                          const client::Client* cp,
                                                          const LogFunc& log,
                                                          bool failedFetchIsError);

// Rewrites `cfg` in place to QUIC forms: legacy endpoint schemes become
// "quic://" (peer endpoints, candidate addresses, seed endpoints, lease relay
// endpoints, decisions' selected relay endpoints), legacy transport labels
// their QUIC labels (candidates, seeds, leases), and a candidate without a
// transport whose address starts with "quic://" gets "direct_quic". Does
// nothing for nullptr.
void normalizeLoadedSyntheticMeshConfigQUICOnly(loadedSyntheticMeshConfig* cfg);

// The first entry that is not QUIC with an explicit port, in this order:
// peer endpoints, candidates, recovery seeds, rendezvous leases, route
// decisions (maps in no fixed order, lists in order). Texts:
//   "synthetic mesh peer endpoint must include node_id and endpoint"
//   "synthetic mesh peer endpoint %q must include an explicit host:port"
//   "peer endpoint candidate %q for node %q must use a QUIC transport label"
//   "peer endpoint candidate %q for node %q must use a QUIC endpoint"
//   "peer endpoint candidate %q for node %q must include an explicit host:port"
//   "recovery seed for node %q must use a QUIC transport label"
//   "recovery seed for node %q must use a QUIC endpoint"
//   "recovery seed for node %q must include an explicit host:port"
//   "rendezvous lease %q must use a QUIC transport label"
//   "rendezvous lease %q must use a QUIC relay endpoint"
//   "rendezvous lease %q must include an explicit relay host:port"
//   "route path decision %q must include an explicit selected relay host:port"
// (%q: the text in double quotes with Go's escapes).
Status validateLoadedSyntheticMeshConfigQUICOnly(const loadedSyntheticMeshConfig& cfg);

// The debug settings. Empty text gives nothing; otherwise a JSON object of
// texts ("parse synthetic mesh peer endpoints: <decoder error>") or a JSON
// array of routes ("parse synthetic mesh routes: <decoder error>").
Result<std::map<std::string, std::string>> parseMeshPeerEndpoints(std::string_view text);
Result<std::vector<mesh::SyntheticRoute>> parseMeshSyntheticRoutes(std::string_view text);

// The control plane's records as their mesh twins, field by field, list
// order kept.
std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>
peerEndpointCandidatesFromControlPlane(
    const std::map<std::string, std::vector<client::PeerEndpointCandidate>>& in);
std::vector<mesh::PeerDirectoryEntry> peerDirectoryFromControlPlane(
    const std::vector<client::PeerDirectoryEntry>& in);
std::vector<mesh::PeerRecoverySeed> recoverySeedsFromControlPlane(
    const std::vector<client::PeerRecoverySeed>& in);
std::vector<mesh::PeerRendezvousLease> rendezvousLeasesFromControlPlane(
    const std::vector<client::PeerRendezvousLease>& in);
std::vector<mesh::SyntheticRoute> syntheticRoutesFromControlPlane(
    const std::vector<client::SyntheticMeshRouteConfig>& in);
// Keyed by the trimmed key, entries with a blank key skipped; an entry's
// endpoint id is its trimmed "endpoint_id", or the trimmed key when blank.
mesh::EndpointCandidateHealthObservations endpointCandidateObservationsFromControlPlane(
    const std::map<std::string, client::EndpointCandidateHealthObservation>& in);

// True when `label`, trimmed and lower-cased, is one of the eight QUIC labels
// ("quic", "quic_udp", "udp_quic", "ice_quic", "lan_quic", "relay_quic",
// "direct_quic", "reverse_quic").
bool fabricTransportLabelIsQUIC(std::string_view label);
// Legacy labels to their QUIC labels, as the advertise transport setting is
// mapped; any other label trimmed, in its own letter case.
std::string normalizeFabricTransportLabelToQUIC(std::string_view label);
// True when the trimmed, lower-cased endpoint starts with "http://",
// "https://", "ws://" or "wss://".
bool hasLegacyFabricEndpointScheme(std::string_view endpoint);
// The trimmed endpoint with a leading legacy scheme (any letter case)
// replaced by "quic://"; a trailing "/" is kept.
std::string normalizeFabricEndpointSchemeToQUIC(std::string_view endpoint);
// True when the trimmed endpoint names a port: with "://" it is parsed as a
// URL (a parse failure gives false) and its host part is split; without, the
// endpoint itself is split. The split is at the last colon, an IPv6 host in
// square brackets, a second colon outside brackets failing it; the port must
// not be blank. "quic://h:443", "quic://[::1]:443" and "10.0.0.5:7443" have
// one; "quic://h", "h:1:2" and "quic://h:abc" do not.
bool fabricEndpointHasExplicitPort(std::string_view endpoint);

}  // namespace qim::node_agent

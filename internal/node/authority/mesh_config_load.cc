/*
 * Builds the node's mesh configuration from one source and hands it out only after it has been
 * reduced to QUIC forms and checked. A load runs in three stages: loadFromSource picks the source
 * and converts its records, the normalisation rewrites the result in place, and the validation
 * reads it. The converters copy transport labels and endpoints as they were sent, so the rewriting
 * happens in one place for all three sources. An error in any stage ends the load, apart from a
 * failed fetch that the caller tolerates. The label and scheme helpers wrap the platform's
 * transport functions, and both the normalisation and the validation go through them.
 */
#include "internal/node/authority/mesh_config_load.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/node/authority/mesh_config_authority.h"
#include "internal/peers/scoped_config.h"
#include "internal/platform/json.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"
#include "internal/platform/transport_labels.h"

namespace qim::node_agent {
namespace {

// Text of nothing but whitespace counts as blank, so the checks below treat " " and "" alike.
bool blank(std::string_view s) { return strings::TrimSpace(s).empty(); }

void normalizeEndpoint(std::string& endpoint) {
  endpoint = normalizeFabricEndpointSchemeToQUIC(endpoint);
}

// A label that is neither legacy nor QUIC comes back trimmed but otherwise unchanged, so "tcp"
// survives this step and is turned down by the validation.
void normalizeTransport(std::string& label) { label = normalizeFabricTransportLabelToQUIC(label); }

// Ids go into error texts quoted and escaped, so an id that holds a quote itself stays readable:
// n"3 is shown as "n\"3".
std::string q(std::string_view s) { return strings::Quote(s); }

// Moves the fields out of the argument, which must not be read afterwards. What is not assigned
// here keeps its default: no route decisions, no service channel records, no listener, and
// ProductionForwarding false.
loadedSyntheticMeshConfig fromScopedConfig(mesh::ScopedSyntheticConfig&& s) {
  loadedSyntheticMeshConfig out;
  out.PeerEndpoints = std::move(s.PeerEndpoints);
  out.PeerEndpointCandidates = std::move(s.PeerEndpointCandidates);
  out.PeerEndpointObservations = std::move(s.PeerEndpointObservations);
  out.PeerDirectory = std::move(s.PeerDirectory);
  out.RecoverySeeds = std::move(s.RecoverySeeds);
  out.RendezvousLeases = std::move(s.RendezvousLeases);
  out.Routes = std::move(s.Routes);
  out.Source = MeshConfigSourceScopedConfig;
  out.ConfigVersion = std::move(s.ConfigVersion);
  out.PeerDirectoryVersion = std::move(s.PeerDirectoryVersion);
  out.PolicyVersion = std::move(s.PolicyVersion);
  return out;
}

// The relay policy report is the control plane's own business and is not
// carried over.
loadedSyntheticMeshConfig fromControlPlane(client::SyntheticMeshConfig&& c) {
  loadedSyntheticMeshConfig out;
  // The peer endpoints are optional in the sent record; an absent map and an empty one both end as
  // an empty map.
  if (c.PeerEndpoints) out.PeerEndpoints = std::move(*c.PeerEndpoints);
  // Endpoints, directory, seeds, leases and routes have different record types on the two sides
  // and are copied by the converters. The reports, commands, policy and listener keep their client
  // type and are simply moved.
  out.PeerEndpointCandidates = peerEndpointCandidatesFromControlPlane(c.PeerEndpointCandidates);
  out.PeerEndpointObservations =
      endpointCandidateObservationsFromControlPlane(c.PeerEndpointObservations);
  out.PeerDirectory = peerDirectoryFromControlPlane(c.PeerDirectory);
  out.RecoverySeeds = recoverySeedsFromControlPlane(c.RecoverySeeds);
  out.RendezvousLeases = rendezvousLeasesFromControlPlane(c.RendezvousLeases);
  out.RoutePathDecisions = std::move(c.RoutePathDecisions);
  out.ServiceChannelFeedback = std::move(c.ServiceChannelFeedback);
  out.ServiceChannelRemediationCommands = std::move(c.ServiceChannelRemediationCommands);
  out.ServiceChannelAdaptivePolicy = std::move(c.ServiceChannelAdaptivePolicy);
  out.MeshListener = std::move(c.MeshListener);
  // Without a route list the result has no routes, which is not an error.
  if (c.Routes) out.Routes = syntheticRoutesFromControlPlane(*c.Routes);
  // A caller that passes this text back as `currentSource` makes a failed fetch an error in
  // loadRefreshedSyntheticMeshConfig.
  out.Source = MeshConfigSourceControlPlane;
  out.ConfigVersion = std::move(c.ConfigVersion);
  out.PeerDirectoryVersion = std::move(c.PeerDirectoryVersion);
  out.PolicyVersion = std::move(c.PolicyVersion);
  out.ProductionForwarding = c.ProductionForwarding;
  return out;
}

// The peers are parsed first, so when both settings are malformed the error names the peers. Two
// empty settings give a valid record without peers or routes.
Result<loadedSyntheticMeshConfig> fromDebugSettings(const config::Config& cfg) {
  auto peers = parseMeshPeerEndpoints(cfg.MeshPeerEndpointsJSON);
  if (!peers) return fail(peers.error());
  auto routes = parseMeshSyntheticRoutes(cfg.MeshSyntheticRoutesJSON);
  if (!routes) return fail(routes.error());
  loadedSyntheticMeshConfig out;
  out.PeerEndpoints = std::move(*peers);
  out.Routes = std::move(*routes);
  out.Source = MeshConfigSourceDebugJSON;
  return out;
}

// The configuration from its source, before normalisation. With
// `failedFetchIsError` a failed fetch ends the load instead of falling back.
Result<loadedSyntheticMeshConfig> loadFromSource(const Context& ctx, const config::Config& cfg,
                                                 const state::Identity& id,
                                                 const client::Client* cp, const LogFunc& log,
                                                 bool failedFetchIsError) {
  // A named file settles the matter either way: both its success and its failure return from this
  // block, so the control plane is not asked even when a client is present.
  if (!cfg.MeshSyntheticConfigPath.empty()) {
    auto scoped = mesh::LoadScopedSyntheticConfig(
        cfg.MeshSyntheticConfigPath,
        mesh::PeerIdentity{.ClusterID = id.ClusterID, .NodeID = id.NodeID});
    if (!scoped) return fail(scoped.error());
    return fromScopedConfig(std::move(*scoped));
  }
  if (cp) {
    auto fetched = cp->SyntheticMeshConfig(ctx, id.ClusterID, id.NodeID);
    // Returns before the log call below, so a refresh that refuses the fallback reports through
    // its error alone and writes no line.
    if (!fetched && failedFetchIsError) {
      return fail(wrap("control-plane synthetic mesh config unavailable", fetched.error()));
    }
    if (!fetched) {
      // An empty log function is accepted; the fallback then happens without a line.
      if (log) {
        log(
            fmt::format("control-plane synthetic mesh config unavailable, falling back to debug "
                        "JSON: {}",
                        fetched.error().message()));
      }
    } else {
      // Verification comes before Enabled is read, because Enabled is itself part of the answer. A
      // disabled answer that fails verification therefore ends the load instead of leading to the
      // debug settings.
      if (Status st = verifyControlPlaneSyntheticMeshConfig(*fetched, id, cfg); !st) {
        return fail(st.error());
      }
      if (fetched->Enabled) return fromControlPlane(std::move(*fetched));
    }
  }
  // Reached in three ways: without a client, after a tolerated failed fetch, or after a verified
  // answer that is not enabled.
  return fromDebugSettings(cfg);
}

}  // namespace

// A blank label is not QUIC, so an entry without a transport passes the validation only if the
// normalisation gave it one.
bool fabricTransportLabelIsQUIC(std::string_view label) { return transport::isQUICLabel(label); }

// Legacy labels are matched without regard to case or surrounding space, so " WSS " gives
// "direct_quic", while the unknown " Custom " gives "Custom".
std::string normalizeFabricTransportLabelToQUIC(std::string_view label) {
  return transport::legacyLabelToQUIC(label);
}

bool hasLegacyFabricEndpointScheme(std::string_view endpoint) {
  return transport::hasLegacyScheme(endpoint);
}

std::string normalizeFabricEndpointSchemeToQUIC(std::string_view endpoint) {
  return transport::replaceLegacyScheme(strings::TrimSpace(endpoint));
}

bool fabricEndpointHasExplicitPort(std::string_view endpoint) {
  std::string_view trimmed = strings::TrimSpace(endpoint);
  if (trimmed.empty()) return false;
  // Without a scheme the whole text has to be host and port, with no path or user part taken off.
  if (trimmed.find("://") == std::string_view::npos) return netaddr::SplitsWithPort(trimmed);
  auto host = netaddr::URLHost(trimmed);
  return host && netaddr::SplitsWithPort(*host);
}

std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>
peerEndpointCandidatesFromControlPlane(
    const std::map<std::string, std::vector<client::PeerEndpointCandidate>>& in) {
  std::map<std::string, std::vector<mesh::PeerEndpointCandidate>> out;
  for (const auto& [node, list] : in) {
    // Creates the node's entry before looking at its list, so a node with an empty list still
    // appears in the result.
    std::vector<mesh::PeerEndpointCandidate>& converted = out[node];
    converted.reserve(list.size());
    for (const client::PeerEndpointCandidate& c : list) {
      // The fields are named one by one, so a field added to both record types must be added here
      // too; otherwise it silently keeps its default in the mesh record. The same holds for the
      // other converters.
      converted.push_back({.EndpointID = c.EndpointID,
                           .NodeID = c.NodeID,
                           .Transport = c.Transport,
                           .Address = c.Address,
                           .AddressFamily = c.AddressFamily,
                           .Reachability = c.Reachability,
                           .NATType = c.NATType,
                           .ConnectivityMode = c.ConnectivityMode,
                           .Region = c.Region,
                           .Priority = c.Priority,
                           .PolicyTags = c.PolicyTags,
                           .LastVerifiedAt = c.LastVerifiedAt,
                           .Metadata = c.Metadata});
    }
  }
  return out;
}

mesh::EndpointCandidateHealthObservations endpointCandidateObservationsFromControlPlane(
    const std::map<std::string, client::EndpointCandidateHealthObservation>& in) {
  mesh::EndpointCandidateHealthObservations out;
  for (const auto& [key, o] : in) {
    // A view into the map's key, valid because the input outlives the loop; the result stores its
    // own copy.
    std::string_view trimmedKey = strings::TrimSpace(key);
    if (trimmedKey.empty()) continue;
    std::string_view endpointID = strings::TrimSpace(o.EndpointID);
    // Two keys can become equal by trimming, and then the later one in map order wins. With " e1"
    // and "e1" the space sorts first, so the observation under "e1" is the one kept.
    out.insert_or_assign(
        std::string(trimmedKey),
        mesh::EndpointCandidateHealthObservation{
            .EndpointID = std::string(endpointID.empty() ? trimmedKey : endpointID),
            .Source = o.Source,
            .ReporterNodeID = o.ReporterNodeID,
            .LastLatencyMs = o.LastLatencyMs,
            .SuccessCount = o.SuccessCount,
            .FailureCount = o.FailureCount,
            .LastFailureReason = o.LastFailureReason,
            .ReliabilityScore = o.ReliabilityScore,
            .ObservedAt = o.ObservedAt});
  }
  return out;
}

// Entries are taken one for one: two entries for the same node stay two, and nothing is checked
// against the peer endpoints.
std::vector<mesh::PeerDirectoryEntry> peerDirectoryFromControlPlane(
    const std::vector<client::PeerDirectoryEntry>& in) {
  std::vector<mesh::PeerDirectoryEntry> out;
  out.reserve(in.size());
  for (const client::PeerDirectoryEntry& e : in) {
    out.push_back({.NodeID = e.NodeID,
                   .RouteIDs = e.RouteIDs,
                   .EndpointCount = e.EndpointCount,
                   .CandidateCount = e.CandidateCount,
                   .ConnectivityModes = e.ConnectivityModes,
                   .RecoverySeed = e.RecoverySeed});
  }
  return out;
}

std::vector<mesh::PeerRecoverySeed> recoverySeedsFromControlPlane(
    const std::vector<client::PeerRecoverySeed>& in) {
  std::vector<mesh::PeerRecoverySeed> out;
  out.reserve(in.size());
  for (const client::PeerRecoverySeed& s : in) {
    out.push_back({.NodeID = s.NodeID,
                   .Endpoint = s.Endpoint,
                   .Transport = s.Transport,
                   .ConnectivityMode = s.ConnectivityMode,
                   .Region = s.Region,
                   .Priority = s.Priority,
                   .LastVerifiedAt = s.LastVerifiedAt,
                   .Metadata = s.Metadata});
  }
  return out;
}

// IssuedAt and ExpiresAt are carried over as sent. Neither this conversion nor the QUIC validation
// compares them with the clock.
std::vector<mesh::PeerRendezvousLease> rendezvousLeasesFromControlPlane(
    const std::vector<client::PeerRendezvousLease>& in) {
  std::vector<mesh::PeerRendezvousLease> out;
  out.reserve(in.size());
  for (const client::PeerRendezvousLease& l : in) {
    out.push_back({.LeaseID = l.LeaseID,
                   .PeerNodeID = l.PeerNodeID,
                   .RelayNodeID = l.RelayNodeID,
                   .RelayEndpoint = l.RelayEndpoint,
                   .Transport = l.Transport,
                   .ConnectivityMode = l.ConnectivityMode,
                   .RouteIDs = l.RouteIDs,
                   .AllowedChannels = l.AllowedChannels,
                   .Priority = l.Priority,
                   .ControlPlaneOnly = l.ControlPlaneOnly,
                   .IssuedAt = l.IssuedAt,
                   .ExpiresAt = l.ExpiresAt,
                   .Reason = l.Reason,
                   .Metadata = l.Metadata});
  }
  return out;
}

std::vector<mesh::SyntheticRoute> syntheticRoutesFromControlPlane(
    const std::vector<client::SyntheticMeshRouteConfig>& in) {
  std::vector<mesh::SyntheticRoute> out;
  out.reserve(in.size());
  for (const client::SyntheticMeshRouteConfig& r : in) {
    // Hops and AllowedChannels are optional in the sent record. An absent list becomes an empty
    // one, so the two cannot be told apart in the mesh route.
    out.push_back({.RouteID = r.RouteID,
                   .ClusterID = r.ClusterID,
                   .SourceNodeID = r.SourceNodeID,
                   .DestinationNodeID = r.DestinationNodeID,
                   .Hops = r.Hops.value_or(std::vector<std::string>{}),
                   .AllowedChannels = r.AllowedChannels.value_or(std::vector<std::string>{}),
                   .ExpiresAt = r.ExpiresAt,
                   .MaxTTL = r.MaxTTL,
                   .MaxHops = r.MaxHops,
                   .RouteVersion = r.RouteVersion,
                   .PolicyVersion = r.PolicyVersion,
                   .PeerDirectoryVersion = r.PeerDirectoryVersion});
  }
  return out;
}

Result<std::map<std::string, std::string>> parseMeshPeerEndpoints(std::string_view text) {
  std::map<std::string, std::string> out;
  // Empty text is not valid JSON, so an unset setting has to be caught before the decoder, which
  // would report it as an error.
  if (text.empty()) return out;
  if (Status st = json::unmarshal(text, out, {.strict = true}); !st) {
    return fail(wrap("parse synthetic mesh peer endpoints", st.error()));
  }
  return out;
}

Result<std::vector<mesh::SyntheticRoute>> parseMeshSyntheticRoutes(std::string_view text) {
  std::vector<mesh::SyntheticRoute> out;
  // Same rule as for the peers. The array is decoded straight into mesh routes, so the debug
  // settings need no converter.
  if (text.empty()) return out;
  if (Status st = json::unmarshal(text, out, {.strict = true}); !st) {
    return fail(wrap("parse synthetic mesh routes", st.error()));
  }
  return out;
}

void normalizeLoadedSyntheticMeshConfigQUICOnly(loadedSyntheticMeshConfig* cfg) {
  if (!cfg) return;
  for (auto& [node, endpoint] : cfg->PeerEndpoints) normalizeEndpoint(endpoint);
  for (auto& [node, list] : cfg->PeerEndpointCandidates) {
    for (mesh::PeerEndpointCandidate& c : list) {
      normalizeTransport(c.Transport);
      normalizeEndpoint(c.Address);
      if (c.Transport.empty() && strings::TrimLower(c.Address).starts_with("quic://")) {
        c.Transport = "direct_quic";
      }
    }
  }
  // Seeds, and the leases below, get no default label: a blank transport stays blank and fails the
  // validation.
  for (mesh::PeerRecoverySeed& s : cfg->RecoverySeeds) {
    normalizeTransport(s.Transport);
    normalizeEndpoint(s.Endpoint);
  }
  for (mesh::PeerRendezvousLease& l : cfg->RendezvousLeases) {
    normalizeTransport(l.Transport);
    normalizeEndpoint(l.RelayEndpoint);
  }
  // The report is present only when the control plane sent one. An empty relay endpoint stays
  // empty here, which the validation accepts for decisions.
  if (cfg->RoutePathDecisions) {
    for (client::RoutePathDecision& d : cfg->RoutePathDecisions->Decisions) {
      normalizeEndpoint(d.SelectedRelayEndpoint);
    }
  }
}

// Checks without rewriting, so it expects a normalised record: a seed labelled "relay" fails here,
// though the normalisation would have made it "relay_quic". Within an entry the label is checked
// first, then a blank endpoint, then the port.
Status validateLoadedSyntheticMeshConfigQUICOnly(const loadedSyntheticMeshConfig& cfg) {
  for (const auto& [node, endpoint] : cfg.PeerEndpoints) {
    // The message names no node because the node id may be the blank part.
    if (blank(node) || blank(endpoint)) {
      return fail("synthetic mesh peer endpoint must include node_id and endpoint");
    }
    if (!fabricEndpointHasExplicitPort(endpoint)) {
      return fail(fmt::format("synthetic mesh peer endpoint {} must include an explicit host:port",
                              q(node)));
    }
  }
  for (const auto& [node, list] : cfg.PeerEndpointCandidates) {
    for (const mesh::PeerEndpointCandidate& c : list) {
      std::string what =
          fmt::format("peer endpoint candidate {} for node {}", q(c.EndpointID), q(node));
      if (!fabricTransportLabelIsQUIC(c.Transport)) {
        return fail(what + " must use a QUIC transport label");
      }
      // Must precede the port check: a blank address has no port either and would otherwise be
      // reported as lacking one.
      if (blank(c.Address)) return fail(what + " must use a QUIC endpoint");
      if (!fabricEndpointHasExplicitPort(c.Address)) {
        return fail(what + " must include an explicit host:port");
      }
    }
  }
  for (const mesh::PeerRecoverySeed& s : cfg.RecoverySeeds) {
    std::string what = "recovery seed for node " + q(s.NodeID);
    if (!fabricTransportLabelIsQUIC(s.Transport)) {
      return fail(what + " must use a QUIC transport label");
    }
    if (blank(s.Endpoint)) return fail(what + " must use a QUIC endpoint");
    if (!fabricEndpointHasExplicitPort(s.Endpoint)) {
      return fail(what + " must include an explicit host:port");
    }
  }
  for (const mesh::PeerRendezvousLease& l : cfg.RendezvousLeases) {
    std::string what = "rendezvous lease " + q(l.LeaseID);
    if (!fabricTransportLabelIsQUIC(l.Transport)) {
      return fail(what + " must use a QUIC transport label");
    }
    if (blank(l.RelayEndpoint)) return fail(what + " must use a QUIC relay endpoint");
    if (!fabricEndpointHasExplicitPort(l.RelayEndpoint)) {
      return fail(what + " must include an explicit relay host:port");
    }
  }
  if (cfg.RoutePathDecisions) {
    for (const client::RoutePathDecision& d : cfg.RoutePathDecisions->Decisions) {
      // A decision may name no relay at all, so a blank endpoint passes; one that is given needs a
      // port like the others.
      if (!blank(d.SelectedRelayEndpoint) &&
          !fabricEndpointHasExplicitPort(d.SelectedRelayEndpoint)) {
        return fail(
            fmt::format("route path decision {} must include an explicit selected relay host:port",
                        q(d.DecisionID)));
      }
    }
  }
  return ok();
}

Result<loadedSyntheticMeshConfig> loadSyntheticMeshConfig(const Context& ctx,
                                                          const config::Config& cfg,
                                                          const state::Identity& id,
                                                          const client::Client* cp,
                                                          const LogFunc& log) {
  // False lets a failed fetch fall back to the debug settings.
  return loadSyntheticMeshConfig(ctx, cfg, id, cp, log, false);
}

Result<loadedSyntheticMeshConfig> loadRefreshedSyntheticMeshConfig(
    const Context& ctx, const config::Config& cfg, const state::Identity& id,
    const client::Client* cp, std::string_view currentSource, const LogFunc& log) {
  // The flag concerns failed fetches alone. A fetched and verified answer that is not enabled
  // still moves a refreshing node to the debug settings.
  return loadSyntheticMeshConfig(ctx, cfg, id, cp, log,
                                 currentSource == MeshConfigSourceControlPlane);
}

Result<loadedSyntheticMeshConfig> loadSyntheticMeshConfig(const Context& ctx,
                                                          const config::Config& cfg,
                                                          const state::Identity& id,
                                                          const client::Client* cp,
                                                          const LogFunc& log,
                                                          bool failedFetchIsError) {
  auto loaded = loadFromSource(ctx, cfg, id, cp, log, failedFetchIsError);
  if (!loaded) return fail(loaded.error());
  // Has to run before the validation, which would otherwise turn down legacy labels such as "wss"
  // that can be mapped.
  normalizeLoadedSyntheticMeshConfigQUICOnly(&*loaded);
  // One bad entry fails the whole load: it is not dropped from the result, and no other source is
  // tried in its place.
  if (Status st = validateLoadedSyntheticMeshConfigQUICOnly(*loaded); !st) return fail(st.error());
  return loaded;
}

}  // namespace qim::node_agent

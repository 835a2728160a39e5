/*
 * Ranked endpoint candidates become routes here, one route for each usable candidate. The entry
 * point for many nodes calls the one for a single node, which ranks the candidates once and hands
 * them in rank order to the route builder. The builder turns away unusable candidates, decodes the
 * metadata, picks the mode, and only then derives hops and capacity, because both depend on the
 * mode. Observations and load come from the configuration's maps, which are searched by trimmed
 * endpoint id, so their keys must be stored trimmed. Nothing is kept between calls.
 */
#include "internal/fabric/fabric_route_planner.h"

#include "internal/fabric/saturating.h"
#include "internal/platform/strings.h"
#include "internal/platform/transport_labels.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;

// The two ages apply when the configuration gives no positive one. They only steer the ranking:
// the latency, health flags and load written into a route ignore how old their source is.
constexpr std::chrono::nanoseconds kDefaultPlannerObservationAge = 30s;
constexpr std::chrono::nanoseconds kDefaultPlannerPressureAge = 10s;
constexpr std::int64_t kDefaultRouteCapacity = 100;

// Trimmed, with trailing "/" removed ("quic://10.0.0.2:19443/" dials the
// same listener as without the slash).
std::string_view trimAddress(std::string_view s) {
  s = strings::TrimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The mode a transport label names when it names one besides direct.
FabricRouteMode modeForTransportLabel(std::string_view transport) {
  std::string label = strings::TrimLower(transport);
  if (label == FabricRouteModeICEQUIC || label == FabricRouteModeLANQUIC ||
      label == FabricRouteModeRelayQUIC || label == FabricRouteModeReverseQUIC) {
    return label;
  }
  // "direct_quic", "quic", an empty label and even "tcp" all end here, so this result does not
  // prove that the label was a QUIC one. A caller that cares must test the label itself.
  return FabricRouteMode(FabricRouteModeDirectQUIC);
}

// A blank configured id means unknown and must not match. Without that test two nodes that both
// lack an id would count as neighbours.
bool sameID(std::string_view configured, std::string_view advertised) {
  configured = strings::TrimSpace(configured);
  return !configured.empty() && strings::EqualFoldASCII(configured, strings::TrimSpace(advertised));
}

// Reads the string members `keys` of a JSON object into `out`, as a JSON
// decoder of a record with those text fields does. False for input that is
// not such an object (a wrong kind, a non-text value, bad syntax).
template <std::size_t N>
bool readTextMembers(const json::Raw& raw, const std::string_view (&keys)[N],
                     std::string* (&&out)[N]) {
  // Absent metadata is reported like undecodable metadata; the callers treat both as no facts at
  // all.
  if (raw.empty()) return false;
  Result<json::Document> doc = json::Document::parse(raw.bytes, {.strict = true});
  if (!doc) return false;
  json::ObjectReader o(doc->root(), {}, "FabricCandidateMetadata", "mesh.FabricCandidateMetadata");
  // Members are stored as they are read, while success is known only after finish(). On false some
  // outputs may already be filled, so callers must discard them all.
  for (std::size_t i = 0; i < N; ++i) o.get(keys[i], *out[i]);
  return o.finish().has_value();
}

// The pointer refers into cfg.Observations and stays valid only while that map keeps the entry;
// null means the endpoint has no observation.
const EndpointCandidateHealthObservation* observationFor(std::string_view endpointID,
                                                         const FabricRoutePlannerConfig& cfg) {
  auto it = cfg.Observations.find(strings::TrimSpace(endpointID));
  return it == cfg.Observations.end() ? nullptr : &it->second;
}

}  // namespace

bool isQUICOnlyCandidateTransport(std::string_view transport) {
  return transport::isQUICLabel(transport);
}

// No check for a QUIC label is made here, so a target with transport "tcp" also yields
// "direct_quic".
FabricRouteMode fabricRouteModeForTransportTarget(const FabricTransportTarget& target) {
  return modeForTransportLabel(target.Transport);
}

FabricCandidateMetadata decodeFabricCandidateMetadata(const json::Raw& raw) {
  // The order must match the pointer list below, as key i is written through pointer i. A
  // differing count fails to compile because both arrays share N, but two swapped entries would
  // compile and mix up the fields.
  static constexpr std::string_view kKeys[] = {"local_segment_id", "nat_group_id", "relay_node_id",
                                               "relay_endpoint",   "via_node_id",  "stun_server",
                                               "ice_foundation"};
  FabricCandidateMetadata m;
  if (!readTextMembers(raw, kKeys,
                       {&m.LocalSegmentID, &m.NATGroupID, &m.RelayNodeID, &m.RelayEndpoint,
                        &m.ViaNodeID, &m.STUNServer, &m.ICEFoundation})) {
    // A fresh record is returned instead of m, which may hold members read before the bad one.
    return {};
  }
  return m;
}

// The pin is decoded apart from the routing facts, with its own keys, so a bad routing member does
// not cost the pin: {"relay_node_id":7,"tls_cert_sha256":"bb"} still gives "bb". A non-text value
// under either pin key discards both.
std::string candidatePeerCertSHA256(const PeerEndpointCandidate& candidate) {
  static constexpr std::string_view kKeys[] = {"peer_cert_sha256", "tls_cert_sha256"};
  std::string peer, tls;
  if (!readTextMembers(candidate.Metadata, kKeys, {&peer, &tls})) return {};
  return strings::FirstNonEmpty({peer, tls});
}

bool sameLocalSegment(const FabricCandidateMetadata& metadata,
                      const FabricRoutePlannerConfig& cfg) {
  return sameID(cfg.LocalSegmentID, metadata.LocalSegmentID);
}

bool sameNATGroup(const FabricCandidateMetadata& metadata, const FabricRoutePlannerConfig& cfg) {
  return sameID(cfg.LocalNATGroupID, metadata.NATGroupID);
}

FabricRouteMode fabricRouteModeForPeerEndpointCandidate(const PeerEndpointCandidate& candidate,
                                                        const FabricCandidateMetadata& metadata,
                                                        const FabricRoutePlannerConfig& cfg) {
  FabricRouteMode byLabel = modeForTransportLabel(candidate.Transport);
  // "direct_quic" is the answer for any label without a special mode, so it is no decision yet and
  // the candidate's other facts are examined.
  if (byLabel != FabricRouteModeDirectQUIC) return byLabel;
  // Neighbourhood is tested before the relay signs, so a peer in the same NAT group is reached
  // over the local network even when its reachability says "relay".
  if (sameLocalSegment(metadata, cfg) || sameNATGroup(metadata, cfg)) {
    return FabricRouteMode(FabricRouteModeLANQUIC);
  }
  const std::string reachability = strings::TrimLower(candidate.Reachability);
  const std::string connectivity = strings::TrimLower(candidate.ConnectivityMode);
  // The relay endpoint is tested without removing slashes, so "/" still selects the relayed mode;
  // the hop builder then finds no address in it and uses the candidate's own.
  if (reachability == "relay" || connectivity == "relay_required" ||
      !strings::TrimSpace(metadata.RelayEndpoint).empty()) {
    return FabricRouteMode(FabricRouteModeRelayQUIC);
  }
  // This stands after the relay test, so a candidate that is both relayed and outbound-only gets a
  // relayed route.
  if (connectivity == "outbound_only" || reachability == "outbound_only") {
    return FabricRouteMode(FabricRouteModeReverseQUIC);
  }
  // Any stored NAT type, even an unknown one, means the peer sits behind a
  // NAT worth punching through.
  if (!strings::TrimSpace(metadata.STUNServer).empty() ||
      !strings::TrimSpace(metadata.ICEFoundation).empty() || !candidate.NATType.empty()) {
    return FabricRouteMode(FabricRouteModeICEQUIC);
  }
  return FabricRouteMode(FabricRouteModeDirectQUIC);
}

std::vector<FabricRouteHop> fabricRouteHopsForCandidate(const PeerEndpointCandidate& candidate,
                                                        const FabricCandidateMetadata& metadata,
                                                        std::string_view mode,
                                                        const FabricRoutePlannerConfig& cfg) {
  const std::string_view local = strings::TrimSpace(cfg.LocalNodeID);
  const std::string peer(strings::TrimSpace(candidate.NodeID));
  const std::string endpointID(strings::TrimSpace(candidate.EndpointID));
  const std::string address(trimAddress(candidate.Address));

  const bool relayed = mode == FabricRouteModeRelayQUIC;
  // The mode arrives as free text, so anything but the five known values is refused; the route
  // builder takes empty hops as no route.
  if (!relayed && mode != FabricRouteModeDirectQUIC && mode != FabricRouteModeLANQUIC &&
      mode != FabricRouteModeICEQUIC && mode != FabricRouteModeReverseQUIC) {
    return {};
  }
  std::vector<FabricRouteHop> hops;
  hops.reserve(3);
  // The local hop of a relayed route is a direct hop to the relay.
  if (!local.empty()) {
    // On a relayed route this hop keeps the direct mode, so the relay count covers the relay and
    // peer hops and comes to 2, not 3.
    hops.push_back({.NodeID = std::string(local),
                    .Mode = std::string(relayed ? FabricRouteModeDirectQUIC : mode)});
  }
  if (relayed) {
    // The literal "relay" guarantees a node name when the metadata has none. The ":relay" suffix
    // keeps this hop's endpoint id distinct from the peer hop's, which uses the bare id.
    hops.push_back(
        {.NodeID = strings::FirstNonEmpty({metadata.RelayNodeID, metadata.ViaNodeID, "relay"}),
         .Mode = std::string(FabricRouteModeRelayQUIC),
         .EndpointID = endpointID + ":relay",
         .Address = strings::FirstNonEmpty({trimAddress(metadata.RelayEndpoint), address})});
  }
  // The peer hop comes last and is the only one that carries the certificate pin.
  hops.push_back({.NodeID = peer,
                  .Mode = std::string(mode),
                  .EndpointID = endpointID,
                  .Address = address,
                  .PeerCertSHA256 = candidatePeerCertSHA256(candidate)});
  return hops;
}

std::int64_t fabricRouteLatencyFromCandidate(const PeerEndpointCandidate& candidate,
                                             const FabricRoutePlannerConfig& cfg,
                                             std::int64_t score, std::int64_t index) {
  // A latency of 0 or less counts as not measured and falls through to the estimate. A measured
  // 300 ms is returned as it is, without index or score.
  if (const auto* o = observationFor(candidate.EndpointID, cfg);
      o != nullptr && o->LastLatencyMs > 0) {
    return o->LastLatencyMs;
  }
  const std::string reachability = strings::TrimLower(candidate.Reachability);
  std::int64_t base = 10;
  if (reachability == "relay") {
    base = 40;
  } else if (reachability == "private") {
    base = 3;
  } else if (reachability == "outbound_only") {
    base = 25;
  }
  // For reachability "relay", score 77 and index 2 this gives 2 + 40 = 42; the score then adds
  // (100 - 77) / 10 = 2, so the estimate is 44.
  std::int64_t latency = satAdd(index, base);
  // Negating through satMul matters for the smallest score, whose plain negation would overflow.
  // The division drops the remainder: scores 91 to 99 add nothing, 90 adds 1.
  if (score < 100) latency = satAdd(latency, satAdd(100, satMul(-1, score)) / 10);
  return latency;
}

std::int64_t fabricRouteCapacityForMode(std::string_view mode,
                                        const FabricRoutePlannerConfig& cfg) {
  // A relay or reverse limit of 0 or below is treated as unset: relay 0 with default 80 gives 80,
  // and with both at 0 the result is 100.
  if (mode == FabricRouteModeRelayQUIC && cfg.RelayCapacity > 0) return cfg.RelayCapacity;
  if (mode == FabricRouteModeReverseQUIC && cfg.ReverseCapacity > 0) return cfg.ReverseCapacity;
  return cfg.DefaultCapacity > 0 ? cfg.DefaultCapacity : kDefaultRouteCapacity;
}

std::int64_t candidatePressureCount(std::string_view endpointID,
                                    const FabricRoutePlannerConfig& cfg) {
  auto it = cfg.CapacityPressure.find(strings::TrimSpace(endpointID));
  return it == cfg.CapacityPressure.end() ? 0 : it->second.Count;
}

std::optional<FabricRoute> fabricRouteForPeerEndpointCandidate(
    const PeerEndpointCandidate& candidate, const FabricRoutePlannerConfig& cfg, std::int64_t score,
    std::int64_t index, const Time& now) {
  const std::string_view endpointID = strings::TrimSpace(candidate.EndpointID);
  const std::string_view nodeID = strings::TrimSpace(candidate.NodeID);
  // The transport must be tested here, as the mode chooser would turn "tcp" into a direct route.
  // The address is tested after trimming, so "/" counts as missing.
  if (endpointID.empty() || nodeID.empty() || trimAddress(candidate.Address).empty() ||
      !isQUICOnlyCandidateTransport(candidate.Transport)) {
    return std::nullopt;
  }
  const FabricCandidateMetadata metadata = decodeFabricCandidateMetadata(candidate.Metadata);
  const FabricRouteMode mode = fabricRouteModeForPeerEndpointCandidate(candidate, metadata, cfg);
  std::vector<FabricRouteHop> hops = fabricRouteHopsForCandidate(candidate, metadata, mode, cfg);
  // Each mode the chooser returns has hops today; this guards against a mode added there but not
  // in the hop builder.
  if (hops.empty()) return std::nullopt;

  std::int64_t relays = 0;
  for (const FabricRouteHop& h : hops) {
    if (h.Mode == FabricRouteModeRelayQUIC) ++relays;
  }
  // An endpoint without an observation is taken as healthy and not degraded.
  bool healthy = true;
  bool degraded = false;
  if (const auto* o = observationFor(endpointID, cfg)) {
    // A score of exactly 0 counts as healthy; 49 or a negative score does not, and 50 does.
    healthy = o->ReliabilityScore == 0 || o->ReliabilityScore >= 50;
    degraded = o->LastLatencyMs > 0 && o->LastLatencyMs >= 250;
  }
  // The hops are moved into the route, so the relay count has to be taken before this point.
  return FabricRoute{.RouteID = std::string(endpointID),
                     .ClusterID = std::string(strings::TrimSpace(cfg.ClusterID)),
                     .SourceNodeID = std::string(strings::TrimSpace(cfg.LocalNodeID)),
                     .DestinationNodeID = std::string(nodeID),
                     .PoolID = {},
                     .Hops = std::move(hops),
                     .BaseLatencyMs = fabricRouteLatencyFromCandidate(candidate, cfg, score, index),
                     .JitterMs = 0,
                     .LossPermille = 0,
                     .Capacity = fabricRouteCapacityForMode(mode, cfg),
                     .ActiveChannels = candidatePressureCount(endpointID, cfg),
                     .RelayCount = relays,
                     .LastUpdatedAt = now,
                     .Healthy = healthy,
                     .Degraded = degraded};
}

FabricRouteSet FabricRouteSetForPeerEndpointCandidates(
    std::string_view targetNodeID, const std::vector<PeerEndpointCandidate>& candidates,
    const FabricRoutePlannerConfig& cfg) {
  std::string_view target = strings::TrimSpace(targetNodeID);
  // The fallback uses the first candidate in input order, since ranking has not happened yet.
  if (target.empty() && !candidates.empty()) target = strings::TrimSpace(candidates.front().NodeID);
  FabricRouteSet set{.TargetKind = std::string(FabricChannelTargetKindNode),
                     .TargetID = std::string(target)};
  if (candidates.empty()) return set;

  // The time is read once, so ranking and the update time of every route agree.
  const Time now = cfg.Now.is_zero() ? Time::now() : cfg.Now;
  // The options point into cfg, which outlives the ranking call below.
  const EndpointCandidateScoreOptions opts{
      .Now = now,
      .Observations = &cfg.Observations,
      .MaxObservationAge =
          cfg.MaxObservationAge.count() > 0 ? cfg.MaxObservationAge : kDefaultPlannerObservationAge,
      .CapacityPressure = &cfg.CapacityPressure,
      .MaxCapacityPressureAge = cfg.MaxCapacityPressureAge.count() > 0 ? cfg.MaxCapacityPressureAge
                                                                       : kDefaultPlannerPressureAge,
  };
  const std::vector<ScoredPeerEndpointCandidate> ranked =
      RankPeerEndpointCandidates(candidates, opts);

  bool havePrimary = false;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    // The index counts every ranked candidate, also those without a route,
    // so a route's estimate reflects its rank among all candidates.
    std::optional<FabricRoute> route = fabricRouteForPeerEndpointCandidate(
        ranked[i].Candidate, cfg, ranked[i].Score, static_cast<std::int64_t>(i), now);
    // The slot is skipped but its index stays used: if rank 0 has no route, the primary is
    // estimated with index 1.
    if (!route) continue;
    if (!havePrimary) {
      set.Primary = std::move(*route);
      havePrimary = true;
    } else {
      set.WarmStandby.push_back(std::move(*route));
    }
  }
  return set;
}

std::map<std::string, FabricRouteSet> FabricRouteSetsForPeerEndpointCandidates(
    const std::map<std::string, std::vector<PeerEndpointCandidate>>& candidatesByNode,
    const FabricRoutePlannerConfig& cfg) {
  std::map<std::string, FabricRouteSet> sets;
  for (const auto& [nodeID, candidates] : candidatesByNode) {
    std::string_view id = strings::TrimSpace(nodeID);
    if (id.empty()) continue;
    // The trimmed key names the set's target, while each route's destination comes from its
    // candidate's own node id.
    FabricRouteSet set = FabricRouteSetForPeerEndpointCandidates(id, candidates, cfg);
    const bool hasRoute = !strings::TrimSpace(set.Primary.RouteID).empty() ||
                          !set.WarmStandby.empty() || !set.ColdFallbacks.empty();
    // Assigning lets a later key replace an earlier one that trims to the same id: " n2" sorts
    // before "n2", so the set of "n2" remains. Because only sets with a route get here, a later
    // empty result cannot erase an earlier good one.
    if (hasRoute) sets.insert_or_assign(std::string(id), std::move(set));
  }
  return sets;
}

}  // namespace qim::mesh

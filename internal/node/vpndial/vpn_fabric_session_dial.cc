/*
 * Chooses where to dial for a VPN assignment and turns the first candidate that works into a
 * packet transport. Capacity pressure and past observations are merged first and steer the
 * ranking; the ranked candidates become dial targets, which are tried in turn by connecting and
 * then opening streams. Each outcome goes to the statistics and the observation store held in the
 * mesh state, so one call influences the ranking of the next. The merging and normalising helpers
 * keep no state, while the dial function fills in missing parts of the mesh state and therefore
 * needs exclusive use of it.
 */
#include "internal/node/vpndial/vpn_fabric_session_dial.h"

#include <algorithm>
#include <set>

#include "internal/fabric/endpoint_candidate_scoring.h"
#include "internal/meshproto/errors.h"
#include "internal/node/heartbeat/heartbeat_mesh.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

namespace {

// The position in this table sets the id range of a class in openVPNFabricSessionStreams, and the
// class listed first supplies the stream set's First id.
constexpr std::pair<std::string_view, fabricproto::TrafficClass> kStreamClasses[] = {
    {"interactive", fabricproto::TrafficClassInteractive},
    {"bulk", fabricproto::TrafficClassBulk},
};

// Returns a view into the caller's text, so it is valid only as long as that text. A string of
// nothing but slashes becomes empty.
std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string cleanAddress(std::string_view address) {
  return std::string(trimTrailingSlashes(strings::TrimSpace(address)));
}

std::string underscored(std::string s) {
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

}  // namespace

// Node "n-1", next hop "n-2" and connection "v-3" give the prefix followed by "vpn_n_1_n_2_v_3".
std::string fabricSessionGatewayToken(const state::Identity& identity,
                                      const client::NodeVPNAssignment& assignment,
                                      std::string_view nextHop) {
  return std::string(FabricSessionTokenPrefix) + "vpn_" + underscored(identity.NodeID) + "_" +
         underscored(std::string(nextHop)) + "_" + underscored(assignment.VPNConnectionID);
}

std::string endpointCandidateTLSCertSHA256(const mesh::PeerEndpointCandidate& candidate) {
  if (candidate.Metadata.empty()) return {};
  auto doc = json::Document::parse(candidate.Metadata.bytes, {.strict = true});
  if (!doc) return {};
  std::string pin;
  json::ObjectReader o(doc->root(), {}, "endpointCandidateMetadata",
                       "main.endpointCandidateMetadata");
  // The value read here is not used until finish() has accepted the object.
  o.get("tls_cert_sha256", pin);
  if (!o.finish()) return {};
  return std::string(strings::TrimSpace(pin));
}

// Callers branch on the returned text as well as log it: "capacity_limited" selects the capacity
// counters and holds back the NextHopFailed call, so the literal must stay the same in all these
// places.
std::string_view fabricSessionOpenFailureReason(const Error& err) {
  // The peer's listener refusing us for capacity is the same event seen
  // from the other side: the peer is busy, not failed.
  return is(err, mesh::errQUICFabricStreamLimitReached) || mesh::isFabricCapacityRefusal(err)
             ? "capacity_limited"
             : "session_open_failed";
}

std::string normalizeQUICCapacityEndpoint(std::string_view endpoint) {
  std::string_view s = trimTrailingSlashes(strings::TrimSpace(endpoint));
  if (s.starts_with("quic://")) s.remove_prefix(7);
  return strings::ToLowerASCII(s);
}

// A missing result means there was nothing to match against; an empty map means that no candidate
// dials a loaded endpoint. mergeEndpointCapacityPressure treats the two alike.
std::optional<mesh::EndpointCandidateCapacityPressures>
quicEndpointCapacityPressureForScoringFromSnapshot(
    const std::vector<mesh::PeerEndpointCandidate>& candidates,
    const mesh::QUICFabricTransportSnapshot& snapshot, const Time& now) {
  if (candidates.empty() || snapshot.Connections.empty()) return std::nullopt;
  std::map<std::string, std::int64_t> percentByEndpoint;
  for (const auto& c : snapshot.Connections) {
    const std::string endpoint = normalizeQUICCapacityEndpoint(c.Endpoint);
    if (endpoint.empty() || c.CapacityPressurePercent <= 0) continue;
    auto [it, fresh] = percentByEndpoint.emplace(endpoint, c.CapacityPressurePercent);
    // Several pooled connections may lead to one endpoint. The highest load stands for it and
    // loads are not added up: 40 and 70 percent count as 70.
    if (!fresh && c.CapacityPressurePercent > it->second) it->second = c.CapacityPressurePercent;
  }
  if (percentByEndpoint.empty()) return std::nullopt;
  // A zero `now` stands for the current time, which keeps the entries from being stamped at the
  // zero time and looking stale to the ranking.
  const Time t = now.is_zero() ? Time::now() : now;
  mesh::EndpointCandidateCapacityPressures out;
  for (const auto& candidate : candidates) {
    const std::string id(strings::TrimSpace(candidate.EndpointID));
    if (id.empty()) continue;
    auto it = percentByEndpoint.find(normalizeQUICCapacityEndpoint(candidate.Address));
    if (it == percentByEndpoint.end()) continue;
    // Converts the percentage to a count on the scale of the dial counters, one per started ten
    // percent: 1 gives 1, 50 gives 5, 51 gives 6 and 100 gives 10. If an id occurs twice among the
    // candidates, the later match replaces the earlier.
    out[id] = {.EndpointID = id,
               .Count = std::max<std::int64_t>(1, (it->second + 9) / 10),
               .LastSeenUnixSec = t.unix_seconds()};
  }
  return out;
}

std::optional<mesh::EndpointCandidateCapacityPressures> quicEndpointCapacityPressureForScoring(
    const std::vector<mesh::PeerEndpointCandidate>& candidates, mesh::QUICFabricTransport* carrier,
    const Time& now) {
  // Checked before the snapshot is taken, so no snapshot is made when there is no candidate to
  // apply it to.
  if (candidates.empty() || !carrier) return std::nullopt;
  return quicEndpointCapacityPressureForScoringFromSnapshot(candidates, carrier->Snapshot(), now);
}

// Entries are compared by endpoint id and one of them is kept whole; counts are never summed. A
// primary count of 3 against a secondary of 5 gives 5, and a full tie keeps the primary.
std::optional<mesh::EndpointCandidateCapacityPressures> mergeEndpointCapacityPressure(
    std::optional<mesh::EndpointCandidateCapacityPressures> primary,
    std::optional<mesh::EndpointCandidateCapacityPressures> secondary) {
  if (!primary || primary->empty()) return secondary;
  if (!secondary || secondary->empty()) return primary;
  mesh::EndpointCandidateCapacityPressures out = std::move(*primary);
  for (auto& [key, entry] : *secondary) {
    auto it = out.find(key);
    if (it == out.end() || entry.Count > it->second.Count ||
        (entry.Count == it->second.Count && entry.LastSeenUnixSec > it->second.LastSeenUnixSec)) {
      out[key] = entry;
    }
  }
  return out;
}

std::optional<mesh::EndpointCandidateHealthObservations> mergedEndpointCandidateObservations(
    const mesh::EndpointCandidateHealthObservations& remote,
    const mesh::EndpointCandidateHealthObservations& local) {
  if (remote.empty() && local.empty()) return std::nullopt;
  mesh::EndpointCandidateHealthObservations out = remote;
  for (const auto& [key, o] : local) {
    auto it = out.find(key);
    // The remote entry survives only if both times are known and the local one is strictly older.
    // With equal times, or with either time missing, the local observation replaces it.
    if (it != out.end() && !it->second.ObservedAt.is_zero() && !o.ObservedAt.is_zero() &&
        o.ObservedAt < it->second.ObservedAt) {
      continue;
    }
    out[key] = o;
  }
  return out;
}

std::chrono::nanoseconds vpnFabricSessionDialTime(
    const mesh::EndpointCandidateHealthObservations& local,
    const mesh::FabricTransportTarget& target, bool othersLeft) {
  // A candidate that swallows every datagram would hold the whole dial time
  // while better-known ones wait behind it; the last one left gets it, and
  // so does one whose last dial from here worked: a live peer behind a slow
  // path (a long round trip and one lost Initial) is not passed over.
  if (!othersLeft) return vpnFabricSessionDialTimeout;
  auto it = local.find(strings::TrimSpace(target.EndpointID));
  // An earlier success is not enough: a recorded failure reason brings the candidate back to the
  // short share, as does having no local entry at all.
  const bool worked = it != local.end() && it->second.SuccessCount > 0 &&
                      it->second.LastFailureReason.empty();
  return worked ? std::chrono::nanoseconds(vpnFabricSessionDialTimeout)
                : std::chrono::nanoseconds(vpnFabricSessionDialShare);
}

std::vector<mesh::FabricTransportTarget> vpnFabricSessionTargets(vpnFabricSessionMeshState* mesh,
                                                                 const std::string& nextHop) {
  std::vector<mesh::FabricTransportTarget> targets;
  if (!mesh) return targets;
  auto found = mesh->PeerEndpointCandidates.find(nextHop);
  if (found == mesh->PeerEndpointCandidates.end() || found->second.empty()) return targets;
  const std::vector<mesh::PeerEndpointCandidate>& candidates = found->second;
  // One instant serves both the pressure stamps and the ranking, so pressure read from the carrier
  // has age zero when it is ranked.
  const Time now = Time::now();

  // Recent capacity refusals are the primary source and the live load of the carrier the
  // secondary. Statistics may still be null on a first call.
  auto pressure = mergeEndpointCapacityPressure(
      vpnFabricSessionDialStats::capacityPressureForScoring(mesh->VPNFabricSessionDialStats.get(),
                                                            vpnFabricCapacityPressureMaxAge),
      quicEndpointCapacityPressureForScoring(candidates, mesh->VPNFabricQUICTransport.get(), now));
  auto observations = mergedEndpointCandidateObservations(
      mesh->PeerEndpointObservations,
      vpnFabricEndpointObservationStore::Snapshot(mesh->VPNFabricEndpointObservations.get()));
  // The options hold plain pointers into `observations` and `pressure`, so both must stay alive
  // and unchanged until the ranking returns.
  const auto ranked = mesh::RankPeerEndpointCandidates(
      candidates, {.ChannelClass = "fabric_control",
                   .Now = now,
                   .MaxVerificationAge = vpnFabricRankingMaxAge,
                   .Observations = observations ? &*observations : nullptr,
                   .MaxObservationAge = vpnFabricRankingMaxAge,
                   .CapacityPressure = pressure ? &*pressure : nullptr,
                   .MaxCapacityPressureAge = vpnFabricCapacityPressureMaxAge});

  std::set<std::string> seen;
  for (const auto& scored : ranked) {
    const mesh::PeerEndpointCandidate& c = scored.Candidate;
    const std::string address = cleanAddress(c.Address);
    if (!mesh::fabricTransportLabelIsQUIC(c.Transport) || address.empty()) continue;
    // Walking in ranking order means the best-ranked duplicate is the one kept. The zero byte
    // separates label from address, so that pairs such as "ab" + "c" and "a" + "bc" remain
    // distinct.
    if (!seen.insert(c.Transport + '\0' + address).second) continue;
    // The token is left empty here and filled in just before the dial. The timeout is the full
    // one; the shorter share is imposed through the context at dial time.
    targets.push_back({.EndpointID = c.EndpointID,
                       .PeerID = nextHop,
                       .Endpoint = address,
                       .Transport = c.Transport,
                       .PeerCertSHA256 = endpointCandidateTLSCertSHA256(c),
                       .Timeout = vpnFabricSessionDialTimeout,
                       .OutboundBuffer = vpnFabricSessionOutboundBuffer,
                       .InboundBuffer = vpnFabricSessionInboundBuffer,
                       .ErrorBuffer = vpnFabricSessionErrorBuffer});
  }
  return targets;
}

Result<vpnFabricSessionStreams> openVPNFabricSessionStreams(
    const Context& ctx, vpnruntime::FabricSessionFrameSender* session, std::int64_t shards) {
  if (!session) return fail(mesh::ErrForwardRuntimeUnavailable);
  if (shards < 1) shards = 4;
  if (shards > 64) shards = 64;
  std::uint64_t base = static_cast<std::uint64_t>(Time::now().unix_nanos());
  // Zero marks "no stream yet" in First, so an id of 0 must not be handed out as the first one.
  if (base == 0) base = 1;
  vpnFabricSessionStreams out;
  for (std::size_t c = 0; c < std::size(kStreamClasses); ++c) {
    const auto& [name, cls] = kStreamClasses[c];
    for (std::int64_t shard = 0; shard < shards; ++shard) {
      // With 4 shards and base B, the interactive streams get B to B+3 and the bulk ones B+4 to
      // B+7. The ranges do not overlap because the class index is multiplied by the clamped shard
      // count.
      const std::uint64_t id =
          base + c * static_cast<std::uint64_t>(shards) + static_cast<std::uint64_t>(shard);
      // A failed write ends the loop without undoing the streams already opened, so the caller has
      // to close the session, as the dial function does.
      if (Status st = session->Send(ctx, {.Type = fabricproto::FrameOpenStream,
                                          .Flags = 0,
                                          .TrafficClass = cls,
                                          .StreamID = id,
                                          .Sequence = 0});
          !st) {
        return fail(st.error());
      }
      out.ByClass[std::string(name)].push_back(id);
      if (out.First == 0) out.First = id;
    }
  }
  return out;
}

std::shared_ptr<vpnruntime::FabricSessionPacketTransport>
fabricSessionGatewayTransportForAssignment(const Context& ctx, const config::Config& cfg,
                                           const state::Identity& identity,
                                           const client::NodeVPNAssignment& assignment,
                                           vpnFabricSessionMeshState* mesh,
                                           const std::string& nextHop) {
  if (!mesh || !mesh->VPNFabricInbox || assignment.VPNConnectionID.empty() || nextHop.empty()) {
    return nullptr;
  }
  const std::string& vpnID = assignment.VPNConnectionID;
  // Computed before the statistics and the store are created below, so a hop without targets
  // leaves the mesh state untouched and counts no attempt.
  const std::vector<mesh::FabricTransportTarget> targets = vpnFabricSessionTargets(mesh, nextHop);
  if (targets.empty()) {
    logf(
        "vpn fabric session transport skipped: vpn_connection_id={} next_hop={} "
        "reason=peer_endpoint_missing",
        vpnID, nextHop);
    return nullptr;
  }
  // These objects stay in the mesh state after the call. Replacing them would discard what earlier
  // dials taught the ranking.
  if (!mesh->VPNFabricSessionDialStats)
    mesh->VPNFabricSessionDialStats = newVPNFabricSessionDialStats();
  if (!mesh->VPNFabricEndpointObservations) {
    mesh->VPNFabricEndpointObservations = newVPNFabricEndpointObservationStore({identity.NodeID});
  }
  if (!mesh->VPNFabricSessionPeers)
    mesh->VPNFabricSessionPeers = mesh::NewFabricSessionPeerManager();
  vpnFabricSessionDialStats& stats = *mesh->VPNFabricSessionDialStats;
  vpnFabricEndpointObservationStore& store = *mesh->VPNFabricEndpointObservations;
  // Counts calls that have at least one target, not candidates: three failed candidates are one
  // attempt and three failures.
  ++stats.Attempts;
  const std::string token = fabricSessionGatewayToken(identity, assignment, nextHop);

  // Taken once before the loop, so failures recorded during this call do not change the time given
  // to the remaining candidates.
  const mesh::EndpointCandidateHealthObservations known = store.Snapshot();
  std::optional<Error> lastFailure;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto started = std::chrono::steady_clock::now();
    // One budget covers both connecting and opening the streams. Three candidates without a local
    // success get 1 s, 1 s and 3 s. Each path out of the iteration has to call release().
    auto [attempt, release] =
        with_timeout(ctx, vpnFabricSessionDialTime(known, targets[i], i + 1 < targets.size()));
    // A copy, so that the token is added for this dial without altering the target list.
    mesh::FabricTransportTarget target = targets[i];
    target.Token = token;
    auto choice = mesh::FabricTransportForTarget(target, mesh->VPNFabricQUICTransport);
    if (choice.Err) {
      release();
      lastFailure = *choice.Err;
      stats.ObserveCandidateFailure("transport_select_failed");
      store.ObserveFailure(target.EndpointID, "transport_select_failed");
      logf(
          "vpn fabric session candidate skipped: vpn_connection_id={} next_hop={} candidate={} "
          "endpoint={} transport={} reason=transport_select_failed error={}",
          vpnID, nextHop, i, target.Endpoint, target.Transport, choice.Err->message());
      continue;
    }
    // From here on the target returned by the selection is the one dialled, counted and logged, so
    // the records match what was really tried.
    const mesh::FabricTransportTarget& dialled = choice.Target;
    auto session = choice.Transport->Connect(attempt, dialled);
    if (!session) {
      release();
      lastFailure = session.error();
      const std::string_view reason = fabricSessionOpenFailureReason(session.error());
      // A full peer is recorded through the capacity calls rather than as a failure, which lets
      // the ranking treat busy and broken candidates differently.
      if (reason == "capacity_limited") {
        stats.ObserveCapacityLimited(dialled);
        store.ObserveCapacity(dialled.EndpointID);
      } else {
        stats.ObserveCandidateFailure(reason);
        store.ObserveFailure(dialled.EndpointID, reason);
      }
      logf(
          "vpn fabric session candidate skipped: vpn_connection_id={} next_hop={} candidate={} "
          "endpoint={} transport={} reason={} error={}",
          vpnID, nextHop, i, dialled.Endpoint, dialled.Transport, reason,
          session.error().message());
      continue;
    }
    // If the session offers no frame interface, `io` is null; opening the streams then returns an
    // error and the candidate is dropped like any other stream failure.
    auto io = vpnruntime::FabricSessionFrameIO(*session);
    auto streams = openVPNFabricSessionStreams(attempt, io.get(), cfg.VPNFabricSessionStreamShards);
    // Released before the result is looked at, so the success and failure paths below are both
    // covered.
    release();
    if (!streams) {
      // The session did connect, so it must be closed here before the next candidate is tried.
      lastFailure = streams.error();
      (void)(*session)->Close();
      stats.ObserveCandidateFailure("stream_open_failed");
      store.ObserveFailure(dialled.EndpointID, "stream_open_failed");
      logf(
          "vpn fabric session candidate skipped: vpn_connection_id={} next_hop={} candidate={} "
          "endpoint={} transport={} reason=stream_open_failed error={}",
          vpnID, nextHop, i, dialled.Endpoint, dialled.Transport, streams.error().message());
      continue;
    }
    stats.ObserveSelected(dialled);
    // The time covers connecting and opening all streams, measured on the steady clock, so a
    // change of the wall clock cannot distort it.
    store.ObserveSuccess(dialled.EndpointID, std::chrono::steady_clock::now() - started);
    logf(
        "vpn fabric session transport selected: vpn_connection_id={} next_hop={} candidate={} "
        "endpoint={} transport={} pinned_cert={} fallback_candidates={}",
        vpnID, nextHop, i, dialled.Endpoint, dialled.Transport,
        !strings::TrimSpace(dialled.PeerCertSHA256).empty(), targets.size() - i - 1);
    // Sender and receiver are the same object. The cast shares its ownership and gives null if the
    // object cannot receive.
    return std::make_shared<vpnruntime::FabricSessionPacketTransport>(
        vpnruntime::FabricSessionPacketTransportConfig{
            .Sender = io,
            .Receiver = std::dynamic_pointer_cast<vpnruntime::FabricSessionFrameReceiver>(io),
            .Inbox = mesh->VPNFabricInbox,
            .StreamID = streams->First,
            .VPNConnectionID = vpnID,
            .SendDirection = std::string(mesh::VPNPacketDirectionGatewayToClient),
            .ReceiveDirection = std::string(mesh::VPNPacketDirectionClientToGateway),
            .StreamIDsByTrafficClass = std::move(streams->ByClass)});
  }
  // Recorded once per call, in addition to the failures already noted for the single candidates.
  stats.ObserveAllCandidatesFailed();
  // A next hop that is only full is not reported failed.
  if (mesh->NextHopFailed && lastFailure && !ctx.done() &&
      fabricSessionOpenFailureReason(*lastFailure) != "capacity_limited") {
    mesh->NextHopFailed(nextHop, *lastFailure);
  }
  logf(
      "vpn fabric session transport skipped: vpn_connection_id={} next_hop={} "
      "reason=all_candidates_failed candidates={}",
      vpnID, nextHop, targets.size());
  return nullptr;
}

}  // namespace qim::node_agent

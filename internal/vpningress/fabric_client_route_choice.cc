// Route candidates of the client packet ingress and the download path that
// depends on them.
#include <algorithm>

#include "internal/meshproto/errors.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/platform/strings.h"
#include "internal/vpngateway/inbox_transport.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"

namespace qim::vpnruntime {

// Keeps the candidates that end at the given node, in their order. Both sides are trimmed before
// comparing, and a blank destination means no filter, not an empty result.
std::vector<fabricClientRouteCandidate> filterRouteCandidatesByDestination(
    std::vector<fabricClientRouteCandidate> candidates, std::string_view destination) {
  destination = strings::TrimSpace(destination);
  if (destination.empty()) return candidates;
  std::erase_if(candidates, [&](const fabricClientRouteCandidate& c) {
    return strings::TrimSpace(c.Route->DestinationNodeID) != destination;
  });
  return candidates;
}

// Moves at most one candidate to the front: the one with the highest positive score, provided it
// beats the preferred route by the switch threshold. That margin keeps small score changes from
// moving traffic back and forth.
void FabricClientPacketIngress::applyRouteQualityPreferences(
    std::vector<fabricClientRouteCandidate>& candidates, std::string_view preferredRouteID) const {
  if (candidates.size() < 2) return;
  const auto prefs = preferencesPtr();
  if (prefs->empty()) return;
  // A preferred route without an entry counts as 0, so a rival then needs the full threshold by
  // itself.
  std::int64_t preferredScore = 0;
  if (!preferredRouteID.empty()) {
    if (auto it = prefs->find(preferredRouteID); it != prefs->end()) {
      preferredScore = it->second.ScoreAdjustment;
    }
  }
  std::size_t best = candidates.size();
  std::int64_t bestScore = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto it = prefs->find(candidates[i].Route->RouteID);
    if (it == prefs->end() || it->second.ScoreAdjustment <= 0) continue;
    // Strictly greater, so of two equal scores the earlier candidate wins. A best index equal to
    // the size means that none was found.
    if (best == candidates.size() || it->second.ScoreAdjustment > bestScore) {
      best = i;
      bestScore = it->second.ScoreAdjustment;
    }
  }
  if (best == candidates.size() || best == 0) return;
  if (bestScore < preferredScore + defaultFabricRouteQualitySwitchThreshold) return;
  // Rotating keeps the others in order: with best = 2, [a, b, c] becomes [c, a, b]. A swap would
  // put a behind b.
  std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(best),
              candidates.begin() + static_cast<std::ptrdiff_t>(best) + 1);
}

// Sorts the usable routes into four groups and joins them as preferred, alternates, avoided.
// Withdrawn routes are returned only if the other three are empty and the last-route guard is on.
fabricClientRouteCandidates FabricClientPacketIngress::routeCandidatesWithPreference(
    std::string_view clusterID, std::string_view preferredRouteID,
    std::string_view avoidRouteID) const {
  fabricClientRouteCandidates out;
  const FabricClientRouteSupplier supplier = routesFunc();
  if (!supplier) return out;
  const std::string ownCluster = this->clusterID();
  const std::string local = localNodeID();
  const auto manager = routeManagerPtr();
  const Time at = now();

  std::string preferred(preferredRouteID);
  if (!preferred.empty() && manager->isWithdrawn(preferred)) {
    // May come back empty, in which case the call goes on without a preference.
    preferred = manager->replacementRouteID(preferred);
  }
  const std::string_view cluster = clusterID.empty() ? std::string_view(ownCluster) : clusterID;

  const FabricClientRouteList routes = supplier();
  if (!routes) return out;
  std::vector<fabricClientRouteCandidate> withdrawn, first, avoided, alternates;
  for (const auto& r : *routes) {
    if (r.ClusterID != cluster) continue;
    if (r.SourceNodeID != local) continue;
    if (!containsString(r.AllowedChannels, "vpn_packet")) continue;
    // A zero expiry means the route does not expire; one that expires exactly now is already out.
    if (!r.ExpiresAt.is_zero() && !(r.ExpiresAt > at)) continue;
    std::string next = nextHopAfter(r.Hops, local, r.DestinationNodeID);
    if (next.empty() || next == local) continue;
    // Shares the list's ownership: no copy of the route per candidate.
    fabricClientRouteCandidate c{std::shared_ptr<const mesh::SyntheticRoute>(routes, &r),
                                 std::move(next)};
    // Tested before the preference, so a replacement that has itself been withdrawn cannot return
    // as the preferred route.
    if (manager->isWithdrawn(r.RouteID)) {
      withdrawn.push_back(std::move(c));
    } else if (!preferred.empty() && r.RouteID == preferred) {
      first.push_back(std::move(c));
    } else if (!avoidRouteID.empty() && r.RouteID == avoidRouteID) {
      avoided.push_back(std::move(c));
    } else {
      alternates.push_back(std::move(c));
    }
  }
  // A usable preferred route fixes the destination, so falling back changes the path but not the
  // node where the traffic ends. Without one, routes to any destination remain.
  if (!first.empty()) {
    const std::string_view target = first.front().Route->DestinationNodeID;
    alternates = filterRouteCandidatesByDestination(std::move(alternates), target);
    avoided = filterRouteCandidatesByDestination(std::move(avoided), target);
  }
  std::vector<fabricClientRouteCandidate>& ordered = first;
  ordered.reserve(ordered.size() + alternates.size() + avoided.size());
  std::move(alternates.begin(), alternates.end(), std::back_inserter(ordered));
  // Runs before the avoided routes are added, so a good score cannot lift one of them to the
  // front.
  applyRouteQualityPreferences(ordered, preferred);
  std::move(avoided.begin(), avoided.end(), std::back_inserter(ordered));
  if (ordered.empty() && preventLastRouteWithdrawal()) {
    out.Items = std::move(withdrawn);
  } else {
    out.Items = std::move(ordered);
  }
  return out;
}

fabricClientRouteCandidates FabricClientPacketIngress::routeCandidatesForChannel(
    std::string_view clusterID, std::string_view channelID) {
  auto [preferred, avoid] = flowScheduler()->RoutePreference(channelID);
  // The last route steps in only if the channel has no opinion at all. With just a route to avoid,
  // the last one might be that very route.
  if (preferred.empty() && avoid.empty()) preferred = lastRouteID();
  return routeCandidatesWithPreference(clusterID, preferred, avoid);
}

fabricClientRouteCandidates FabricClientPacketIngress::routeCandidates(
    std::string_view clusterID) const {
  return routeCandidatesWithPreference(clusterID, lastRouteID(), "");
}

std::optional<fabricClientRouteCandidate> FabricClientPacketIngress::selectRoute(
    std::string_view clusterID) const {
  auto candidates = routeCandidates(clusterID);
  if (candidates.empty()) return std::nullopt;
  return candidates[0];
}

Result<std::vector<Packet>> FabricClientPacketIngress::ReceiveClientPacketBatch(
    const Context& ctx, std::string_view clusterID, std::string_view vpnConnectionID,
    std::chrono::milliseconds timeout) {
  const FabricPacketInboxPtr box = inbox();
  if (!box) return fail(mesh::ErrForwardRuntimeUnavailable);
  // Only whether a candidate exists matters; its route is not kept.
  if (routeCandidates(clusterID).empty()) {
    recordReceiveEmpty();
    return fail(mesh::ErrRouteNotFound);
  }
  auto got = box->Receive(ctx, vpnConnectionID, mesh::VPNPacketDirectionGatewayToClient, timeout);
  if (!got) {
    recordError(got.error());
    return got;
  }
  // An empty batch is a success and is returned as such; only its counter differs.
  if (got->empty()) {
    recordReceiveEmpty();
  } else {
    recordReceiveBatch(got->size());
  }
  return got;
}

}  // namespace qim::vpnruntime

// The inputs of the client packet ingress that come from the control plane's
// mesh configuration: route-manager decisions (from route path decisions and
// service-channel remediation commands), route quality preferences (from the
// service-channel feedback), the recovery-policy fingerprint and the adaptive
// send policy; the reconfiguration of the ingress on every applied refresh;
// and the production route sets built from the peers' endpoint candidates.
//
//   auto ingress = newVPNFabricIngress(state.Ingress, state.Inbox, state.ForwardTransport,
//                                      id, loaded.Routes, loaded.RoutePathDecisions, ...);
//
// Thread-safety: the conversions are pure functions; newVPNFabricIngress runs
// on the main thread and relies on the ingress's own lock for its updates.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/client/mesh_policy_records.h"
#include "internal/fabric/fabric_route.h"
#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/peer_records.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"
#include "internal/vpningress/fabric_client_packet_ingress.h"
#include "internal/vpnflow/flow_scheduler.h"
#include "internal/vpnflow/route_manager.h"

namespace qim::node_agent {

// The route supplier handed to the client packet ingress: returns the routes
// captured here (the configuration being applied), unchanged on every call.
vpnruntime::FabricClientRouteSupplier configuredIngressRoutes(
    std::vector<mesh::SyntheticRoute> routes);

// One decision per path decision whose trimmed rebuild status is not blank,
// fields copied as they stand, in report order. No report: none.
std::vector<vpnruntime::FabricServiceChannelRouteManagerDecision>
routeManagerDecisionsFromPathDecisions(
    const std::optional<client::RoutePathDecisionReport>& report);

// The path decisions' route-manager decisions followed by those of the
// remediation commands that qualify: action "prefer_alternate_route" (with a
// replacement other than the primary) or "rebuild_route", guard status empty
// or "allowed", a primary route id, not expired, and a command id that no
// path decision uses as its rebuild request id.
std::vector<vpnruntime::FabricServiceChannelRouteManagerDecision>
routeManagerDecisionsFromControlPlane(
    const std::optional<client::RoutePathDecisionReport>& report,
    const std::vector<client::FabricServiceChannelRemediationCommand>& commands);

// One preference per "healthy" observation (status trimmed) with a route id,
// a positive effective score (the effective adjustment when above 0, else
// the plain one) and no expiry at or before `observedAt` (zero: now).
std::vector<vpnruntime::FabricServiceChannelRouteQualityPreference>
routeQualityPreferencesFromServiceChannelFeedback(
    const std::optional<client::FabricServiceChannelFeedbackReport>& report,
    const Time& observedAt);

// The feedback report's recovery-policy fingerprint, trimmed; "" without a
// report or policy.
std::string serviceChannelRecoveryPolicyFingerprint(
    const std::optional<client::FabricServiceChannelFeedbackReport>& report);

// The control plane's adaptive policy copied field by field; the zero
// policy when the configuration has none.
vpnruntime::FabricServiceChannelAdaptivePolicy vpnruntimeAdaptivePolicy(
    const std::optional<client::FabricServiceChannelAdaptivePolicy>& policy);

// Route sets by target node id for production forwarding, planned with
// capacities 100 (relay and reverse 64), no local segment or NAT group, the
// given observations (30 s maximum age) and the current time.
std::map<std::string, mesh::FabricRouteSet> productionForwardRouteSetsFromCandidates(
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& candidates,
    const mesh::EndpointCandidateHealthObservations& observations, std::string_view clusterID,
    std::string_view localNodeID);

// An ingress with nothing set: no parallel-send cap, so the first runtime
// update gives it its refresh default.
template <class Ingress>
std::shared_ptr<Ingress> newEmptyClientPacketIngress() {
  if constexpr (std::is_same_v<Ingress, vpnruntime::FabricClientPacketIngress>) {
    return std::make_shared<Ingress>(
        vpnruntime::FabricClientPacketIngressOptions{.MaxParallelFlowSends = 0});
  } else {
    return std::make_shared<Ingress>();
  }
}

// Reconfigures the mesh state's client packet ingress for an applied
// configuration and returns it: none without an inbox; a new, empty ingress
// when the state had none. In this order it switches on the last-route
// protection, re-points the runtime (forward transport, inbox, identity,
// route supplier, recovery-policy fingerprint, exactly one adaptive policy:
// the control plane's copy or the zero policy), then replaces the route
// manager (generation `configVersion`) and the quality preferences, both at
// one current time.
//
// `Ingress` is the client packet ingress (a test may pass a stand-in with the
// same operations:
//   SetPreventLastRouteWithdrawal(bool)
//   UpdateRuntime(forward, inbox, clusterID, localNodeID, routeSupplier,
//                 fingerprint, std::vector<FabricServiceChannelAdaptivePolicy>)
//   UpdateRouteManager(decisions, generation, Time)
//   UpdateRouteQualityPreferences(preferences, Time)).
template <class Ingress = vpnruntime::FabricClientPacketIngress,
          class Inbox = vpnruntime::FabricPacketInbox,
          class Forward = mesh::ProductionForwardTransport>
std::shared_ptr<Ingress> newVPNFabricIngress(
    std::shared_ptr<Ingress> ingress, const std::shared_ptr<Inbox>& inbox,
    const std::shared_ptr<Forward>& forwardTransport, const state::Identity& id,
    const std::vector<mesh::SyntheticRoute>& routes,
    const std::optional<client::RoutePathDecisionReport>& decisions,
    const std::vector<client::FabricServiceChannelRemediationCommand>& remediationCommands,
    const std::optional<client::FabricServiceChannelFeedbackReport>& serviceChannelFeedback,
    const std::optional<client::FabricServiceChannelAdaptivePolicy>& adaptivePolicy,
    std::string_view configVersion) {
  if (!inbox) return nullptr;
  if (!ingress) ingress = newEmptyClientPacketIngress<Ingress>();
  ingress->SetPreventLastRouteWithdrawal(true);
  ingress->UpdateRuntime(forwardTransport, inbox, id.ClusterID, id.NodeID,
                         configuredIngressRoutes(routes),
                         serviceChannelRecoveryPolicyFingerprint(serviceChannelFeedback),
                         std::vector<vpnruntime::FabricServiceChannelAdaptivePolicy>{
                             vpnruntimeAdaptivePolicy(adaptivePolicy)});
  const Time now = Time::now();
  ingress->UpdateRouteManager(routeManagerDecisionsFromControlPlane(decisions, remediationCommands),
                              std::string(configVersion), now);
  ingress->UpdateRouteQualityPreferences(
      routeQualityPreferencesFromServiceChannelFeedback(serviceChannelFeedback, now), now);
  return ingress;
}

}  // namespace qim::node_agent

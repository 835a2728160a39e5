/*
 * Decides which VPN assignment this node serves and over which packet transport.
 * ensureVPNGatewayRuntime drives the pass: it lists the assignments, tries to take leases the
 * placement allows, and hands the first owned one to the gateway. The transport comes from the
 * mesh route picked by selectVPNPacketRoute, with the local inbox as the second choice; then the
 * gateway is started and the lease renewed, in that order. The mesh state is shared with the
 * dialer, whose dial state is written back into it for later passes.
 */
#include "internal/node/vpn/vpn_assignment.h"

#include <fmt/format.h>

#include "internal/meshproto/vpn_packet.h"
#include "internal/node/heartbeat/heartbeat.h"
#include "internal/node/meshruntime/mesh_refresh.h"
#include "internal/node/meshruntime/mesh_state.h"
#include "internal/node/vpndial/vpn_fabric_session_dial.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

namespace {

// An active lease may belong to another node, so its presence alone proves nothing; the owner must
// match. The test for presence comes first because the owner is read through it.
bool ownedByLocalNode(const state::Identity& identity, const client::NodeVPNAssignment& a) {
  return a.ActiveLease && a.ActiveLease->OwnerNodeID == identity.NodeID;
}

// Sent with the acquire request to say who took the lease and why. The time is this node's clock,
// turned to UTC before it is formatted.
json::Object leaseAcquireMetadata(const state::Identity& identity) {
  return json::Object{{"reason", json::Any::of(std::string("node_agent_auto_acquire"))},
                      {"node_id", json::Any::of(identity.NodeID)},
                      {"agent", json::Any::of(std::string("qim-node-agent"))},
                      {"acquired_at", json::Any::of(Time::now().utc().format_rfc3339())}};
}

// The gateway's current transport runs on the relay / the mesh envelopes.
template <class T>
bool gatewayTransportIs(const vpnruntime::Gateway& gateway) {
  // A gateway without a transport matches no type, since a dynamic_cast of a null pointer gives
  // null.
  return dynamic_cast<const T*>(gateway.Transport().get()) != nullptr;
}

}  // namespace

bool vpnAssignmentLeaseAutoAcquireAllowed(std::string_view localNodeID,
                                          const client::NodeVPNAssignment& assignment) {
  const std::string_view node = strings::TrimSpace(localNodeID);
  if (node.empty()) return false;
  if (assignment.PlacementPolicy.empty()) return true;
  auto doc = json::Document::parse(assignment.PlacementPolicy.bytes);
  if (!doc || doc->root().kind() != json::Kind::Object) return true;
  std::string exitNodeID;
  std::vector<std::string> exitNodeIDs;
  // A null value counts the same as an absent key, here and for the list below.
  if (auto v = doc->root().find("exit_node_id"); v && !v->is_null()) {
    auto s = v->as_string();
    if (!s) return true;  // not the placement object: no placement
    exitNodeID = *s;
  }
  // The list is checked in full before either field is used, so one bad entry voids the whole
  // policy: {"exit_node_id":"n2","exit_node_ids":[7]} lets n1 through, although the single id
  // names n2.
  if (auto v = doc->root().find("exit_node_ids"); v && !v->is_null()) {
    if (v->kind() != json::Kind::Array) return true;
    for (json::Value item : v->items()) {
      auto s = item.as_string();
      if (!s) return true;
      exitNodeIDs.push_back(std::move(*s));
    }
  }
  // A single id settles the matter without the list: with "n2" here and ["n1"] in the list, n1 is
  // refused. A blank id falls through to the list.
  if (!strings::TrimSpace(exitNodeID).empty()) return strings::TrimSpace(exitNodeID) == node;
  if (exitNodeIDs.empty()) return true;
  // A list holding only blank entries is not an empty list: `node` is not blank at this point, so
  // nothing matches and the node is refused.
  for (const std::string& id : exitNodeIDs) {
    if (strings::TrimSpace(id) == node) return true;
  }
  return false;
}

std::string nextRouteHop(const std::vector<std::string>& path, std::string_view localNodeID,
                         std::string_view destinationNodeID) {
  // The first occurrence decides. For node "c" the path c, b, a gives "b"; for node "a" it gives
  // "a" itself, which selectVPNPacketRoute takes as no usable hop.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != localNodeID) continue;
    if (i + 1 < path.size()) return path[i + 1];
    return std::string(localNodeID);
  }
  return std::string(destinationNodeID);
}

std::tuple<mesh::SyntheticRoute, std::string, bool> selectVPNPacketRoute(
    const std::vector<mesh::SyntheticRoute>& routes, std::string_view clusterID,
    std::string_view localNodeID, const Time& now) {
  for (const mesh::SyntheticRoute& route : routes) {
    if (route.ClusterID != clusterID || route.SourceNodeID != localNodeID) continue;
    if (!containsString(route.AllowedChannels, "vpn_packet")) continue;
    // A zero time means no expiry. A route that expires exactly at `now` is already out.
    if (!route.ExpiresAt.is_zero() && !route.ExpiresAt.after(now)) continue;
    std::string hop = nextRouteHop(route.Hops, localNodeID, route.DestinationNodeID);
    // A hop back to this node arises when it stands last in the hops or is itself the destination.
    // The search goes on, so such a route does not hide a usable one listed after it.
    if (hop.empty() || hop == localNodeID) continue;
    return {route, std::move(hop), true};
  }
  return {mesh::SyntheticRoute{}, std::string(), false};
}

std::tuple<mesh::SyntheticRoute, std::string, bool> selectVPNPacketRoute(
    const std::vector<mesh::SyntheticRoute>& routes, std::string_view clusterID,
    std::string_view localNodeID) {
  return selectVPNPacketRoute(routes, clusterID, localNodeID, Time::now());
}

std::shared_ptr<vpnruntime::PacketTransport> fabricGatewayTransportForAssignment(
    const Context& ctx, const config::Config& cfg, const state::Identity& identity,
    const client::NodeVPNAssignment& assignment, syntheticMeshState* mesh) {
  if (!mesh || !mesh->ProductionForwardTransport || !mesh->VPNFabricInbox) return nullptr;
  // The three-argument form judges expiry by the clock at this moment, so a route may drop out
  // between one pass and the next.
  auto [route, nextHop, found] =
      selectVPNPacketRoute(mesh->Routes, identity.ClusterID, identity.NodeID);
  if (!found) return nullptr;
  // A fabric session delivers into the inbox of the node it reaches, which
  // is the client's entry only when the next hop is the route's end; a
  // longer route keeps the envelopes, which every hop forwards.
  if (!cfg.VPNFabricSessionTransportEnabled || nextHop != route.DestinationNodeID) {
    auto t = std::make_shared<vpnruntime::FabricPacketTransport>();
    t->ForwardTransport = mesh->ProductionForwardTransport;
    t->Inbox = mesh->VPNFabricInbox;
    t->ClusterID = identity.ClusterID;
    t->VPNConnectionID = assignment.VPNConnectionID;
    t->RouteID = route.RouteID;
    t->LocalNodeID = identity.NodeID;
    t->RemoteNodeID = route.DestinationNodeID;
    t->NextHopNodeID = nextHop;
    t->RoutePath = route.Hops;
    // This node is the gateway end, so it sends towards the client and takes in what comes from
    // the client.
    t->SendDirection = std::string(mesh::VPNPacketDirectionGatewayToClient);
    t->ReceiveDirection = std::string(mesh::VPNPacketDirectionClientToGateway);
    return t;
  }
  // The dialer works on its own view of the record and may create the dial
  // state it keeps; what it created is kept in the record.
  vpnFabricSessionMeshState dial{
      .VPNFabricInbox = mesh->VPNFabricInbox,
      .PeerEndpointCandidates = mesh->PeerEndpointCandidates,
      .PeerEndpointObservations = mesh->PeerEndpointObservations,
      .VPNFabricQUICTransport = mesh->VPNFabricQUICTransport,
      .VPNFabricSessionDialStats = mesh->VPNFabricSessionDialStats,
      .VPNFabricEndpointObservations = mesh->VPNFabricEndpointObservations,
      .VPNFabricSessionPeers = mesh->VPNFabricSessionPeers,
      .NextHopFailed = noteForwardFailureIn(mesh->ForwardingView)};
  auto t =
      fabricSessionGatewayTransportForAssignment(ctx, cfg, identity, assignment, &dial, nextHop);
  // Copied back whether or not `t` is null, so the dial state outlives a pass that gave no
  // session.
  mesh->VPNFabricSessionDialStats = dial.VPNFabricSessionDialStats;
  mesh->VPNFabricEndpointObservations = dial.VPNFabricEndpointObservations;
  mesh->VPNFabricSessionPeers = dial.VPNFabricSessionPeers;
  return t;
}

std::shared_ptr<vpnruntime::LocalPacketTransport> localGatewayTransportForAssignment(
    const state::Identity&, const client::NodeVPNAssignment& assignment, syntheticMeshState* mesh) {
  // Neither a route nor the forward transport is needed here, which is why this can still serve
  // when the mesh transport is null.
  if (!mesh || !mesh->VPNFabricInbox || assignment.VPNConnectionID.empty()) return nullptr;
  return std::make_shared<vpnruntime::LocalPacketTransport>(mesh->VPNFabricInbox,
                                                            assignment.VPNConnectionID);
}

Status renewOwnedVPNLease(const Context& ctx, const client::Client& api,
                          const state::Identity& identity,
                          const client::NodeVPNAssignment& assignment) {
  // Not owning the lease is success with no request sent. Past this line ActiveLease is known to
  // be set, which the call below relies on.
  if (!ownedByLocalNode(identity, assignment)) return ok();
  if (Status st = api.RenewNodeVPNAssignmentLease(
          ctx, identity.ClusterID, identity.NodeID, assignment.VPNConnectionID,
          assignment.ActiveLease->LeaseID, vpnAssignmentLeaseTTLSeconds);
      !st) {
    return st;
  }
  logf("vpn lease renewed: vpn_connection_id={} lease_id={} ttl_seconds={}",
       assignment.VPNConnectionID, assignment.ActiveLease->LeaseID, vpnAssignmentLeaseTTLSeconds);
  return ok();
}

// Walks the listing only as far as the first assignment that this node owns or manages to acquire,
// then returns. With vpn-1 and vpn-2 both open to this node, vpn-1 is acquired and served and
// vpn-2 is not asked for. If vpn-2 was taken in an earlier pass and vpn-1 now appears before it,
// the gateway moves to vpn-1 and the lease of vpn-2 is no longer renewed here.
Status ensureVPNGatewayRuntime(const Context& ctx, const client::Client& api,
                               const config::Config& cfg, const state::Identity& identity,
                               vpnruntime::Gateway& gateway, syntheticMeshState* mesh) {
  // Before approval there are no ids to ask with.
  if (identity.NodeID.empty() || identity.ClusterID.empty())
    return fail(ErrNodeIdentityNotApproved);
  auto assignments = api.NodeVPNAssignments(ctx, identity.ClusterID, identity.NodeID);
  // Returns before the gateway is touched: a failed listing says nothing about ownership, so a
  // running tunnel is left as it is.
  if (!assignments) return fail(assignments.error());
  // A copy, because a lease acquired below is written into it.
  for (client::NodeVPNAssignment assignment : *assignments) {
    if (assignment.AssignmentReason == vpnAssignmentReasonEligible &&
        assignment.DesiredState == "enabled") {
      if (!vpnAssignmentLeaseAutoAcquireAllowed(identity.NodeID, assignment)) {
        logf(
            "vpn assignment lease auto-acquire skipped: vpn_connection_id={} "
            "reason=local_node_is_not_selected_exit",
            assignment.VPNConnectionID);
        continue;
      }
      auto lease = api.AcquireNodeVPNAssignmentLease(
          ctx, identity.ClusterID, identity.NodeID, assignment.VPNConnectionID,
          client::NodeVPNAssignmentLeaseAcquireRequest{.TTLSeconds = vpnAssignmentLeaseTTLSeconds,
                                                       .Metadata = leaseAcquireMetadata(identity)});
      // The assignment keeps its "eligible" reason after a refusal, so the ownership check below
      // passes over it and the next one gets its turn.
      if (!lease) {
        logf("vpn assignment lease auto-acquire skipped: vpn_connection_id={} error={}",
             assignment.VPNConnectionID, lease.error().message());
      } else {
        // Brings the copy to the state a new listing would show, so the check below and the
        // renewal work with the fresh lease in this same pass.
        assignment.AssignmentReason = std::string(vpnAssignmentReasonActiveOwner);
        assignment.ActiveLease = *lease;
        logf("vpn assignment lease auto-acquired: vpn_connection_id={} lease_id={}",
             assignment.VPNConnectionID, lease->LeaseID);
      }
    }
    // Both must hold: the control plane's reason and a lease in this node's name.
    if (assignment.AssignmentReason != vpnAssignmentReasonActiveOwner ||
        !ownedByLocalNode(identity, assignment)) {
      continue;
    }
    gateway.Configure(vpnruntime::GatewaySettings{
        .ClusterID = identity.ClusterID,
        .VPNConnectionID = assignment.VPNConnectionID,
        .InterfaceName = std::string(vpnruntime::defaultGatewayInterfaceName),
        .AddressCIDR = std::string(vpnruntime::defaultGatewayAddressCIDR),
        .RouteCIDR = std::string(vpnruntime::defaultGatewayRouteCIDR),
        .PollTimeout = vpnruntime::defaultGatewayPollTimeout});
    std::shared_ptr<vpnruntime::PacketTransport> transport =
        fabricGatewayTransportForAssignment(ctx, cfg, identity, assignment, mesh);
    // Also reached when sessions are switched on but the dial gave none.
    if (!transport) transport = localGatewayTransportForAssignment(identity, assignment, mesh);
    if (transport) {
      // A gateway on the relay starts a new run on the mesh or inbox.
      if (gatewayTransportIs<vpnruntime::BackendPacketTransport>(gateway)) gateway.Stop();
      gateway.SetTransport(std::move(transport));
    } else if (gatewayTransportIs<vpnruntime::FabricPacketTransport>(gateway)) {
      gateway.Stop();
      gateway.SetTransport(nullptr);
    } else {
      gateway.Stop();
      gateway.SetTransport(nullptr);
      logf(
          "vpn gateway runtime skipped: vpn_connection_id={} "
          "reason=fabric_packet_transport_unavailable",
          assignment.VPNConnectionID);
      // Success, but without a renewal: a lease acquired in this pass is not extended beyond its
      // 300 s while the node has no transport to serve it with.
      return ok();
    }
    // Starting comes before renewing, so a lease is not prolonged for a gateway that fails to
    // start.
    if (Status st = gateway.EnsureStarted(ctx); !st) return st;
    if (Status st = renewOwnedVPNLease(ctx, api, identity, assignment); !st) return st;
    logf("vpn gateway runtime ensured: vpn_connection_id={} interface={}",
         assignment.VPNConnectionID, gateway.Settings().InterfaceName);
    return ok();
  }
  // Reached when no listed assignment is owned, which includes an empty list and a lease that has
  // passed to another node.
  gateway.Stop();
  return ok();
}

}  // namespace qim::node_agent

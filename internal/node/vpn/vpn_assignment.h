// VPN assignment upkeep, once per heartbeat pass: take the leases the
// placement gives this node, serve the first assignment it owns with the one
// gateway (choosing its packet transport: the mesh, a fabric session to the
// route's next hop, the local inbox or the control plane's relay), renew
// that lease, stop the gateway when nothing is owned; then report each
// assignment's status with the DNS servers clients should use behind this
// exit.
//
//   ensureVPNGatewayRuntime(ctx, client, cfg, identity, gateway, mesh.get());
//   reportVPNAssignmentStatus(ctx, client, identity, gateway);
//
// Nothing is kept between passes: the gateway and the control plane's leases
// carry the state, and every pass builds a new transport (the gateway closes
// the one it replaces once no call holds it).
//
// Thread-safety: the heartbeat loop's thread only (it reads the mesh state
// without a lock); the gateway and client guard their own state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/client/client.h"
#include "internal/client/vpn_workload_records.h"
#include "internal/config/config.h"
#include "internal/meshproto/mesh_route.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"
#include "internal/vpngateway/gateway.h"
#include "internal/vpngateway/inbox_transport.h"

namespace qim::node_agent {

class syntheticMeshState;

inline constexpr std::int64_t vpnAssignmentLeaseTTLSeconds = 300;
inline constexpr std::string_view vpnAssignmentReasonEligible = "eligible_candidate";
inline constexpr std::string_view vpnAssignmentReasonActiveOwner = "active_owner";

// One pass of the upkeep. Errors: ErrNodeIdentityNotApproved without
// cluster or node id (nothing is asked), the listing's (nothing else happens), the
// gateway's start (the lease is then not renewed), the renewal's. A refused
// or failed acquisition is logged and passed over. `mesh` null: the mesh
// runtime is off, so an owned assignment has no transport and the gateway
// stays stopped.
Status ensureVPNGatewayRuntime(const Context& ctx, const client::Client& api,
                               const config::Config& cfg, const state::Identity& identity,
                               vpnruntime::Gateway& gateway, syntheticMeshState* mesh);

// The placement rule: may this node take the assignment's lease? Refuses a
// blank node id; allows without a placement policy (or one that does not
// read as {"exit_node_id": text, "exit_node_ids": [text]}); a non-blank
// "exit_node_id" must equal the node; else some "exit_node_ids" entry must,
// or the list is empty.
bool vpnAssignmentLeaseAutoAcquireAllowed(std::string_view localNodeID,
                                          const client::NodeVPNAssignment& assignment);

// The mesh transport of an owned assignment: none without a mesh state, its
// forward transport or inbox, or a route from this node. With the
// fabric-session transport switched on and the route's next hop its
// destination, the dialled session or none (no fall-back to the envelope
// transport); over a longer route the envelope transport, as with the
// setting off.
std::shared_ptr<vpnruntime::PacketTransport> fabricGatewayTransportForAssignment(
    const Context& ctx, const config::Config& cfg, const state::Identity& identity,
    const client::NodeVPNAssignment& assignment, syntheticMeshState* mesh);

// The local inbox transport; none without a mesh state, inbox or VPN id.
std::shared_ptr<vpnruntime::LocalPacketTransport> localGatewayTransportForAssignment(
    const state::Identity& identity, const client::NodeVPNAssignment& assignment,
    syntheticMeshState* mesh);

// The first route (configuration order) of the cluster from this node that
// carries "vpn_packet", has not expired at `now` and whose next hop is
// another node: (route, next hop, true); else empty values and false.
std::tuple<mesh::SyntheticRoute, std::string, bool> selectVPNPacketRoute(
    const std::vector<mesh::SyntheticRoute>& routes, std::string_view clusterID,
    std::string_view localNodeID, const Time& now);
std::tuple<mesh::SyntheticRoute, std::string, bool> selectVPNPacketRoute(
    const std::vector<mesh::SyntheticRoute>& routes, std::string_view clusterID,
    std::string_view localNodeID);

// The entry after the local node's first place in `path` (the local node
// itself when it is last); the destination when the local node is not in
// the path.
std::string nextRouteHop(const std::vector<std::string>& path, std::string_view localNodeID,
                         std::string_view destinationNodeID);

// Renews an active lease owned by this node for 300 s; otherwise nothing.
Status renewOwnedVPNLease(const Context& ctx, const client::Client& api,
                          const state::Identity& identity,
                          const client::NodeVPNAssignment& assignment);

// Lists the assignments again and posts each one's status; the first failed
// post ends the pass with its error (ErrNodeIdentityNotApproved before
// approval, as above). "assigned" needs the gateway ready for
// that very connection, so a second owned assignment reports "blocked".
Status reportVPNAssignmentStatus(const Context& ctx, const client::Client& api,
                                 const state::Identity& identity, vpnruntime::Gateway& gateway);

// The observed status and "status_payload" of one assignment (takes a
// gateway snapshot for an owned lease).
struct vpnAssignmentStatus {
  std::string ObservedStatus;
  json::Object Payload;
};
vpnAssignmentStatus vpnAssignmentStatusFor(const state::Identity& identity,
                                           const client::NodeVPNAssignment& assignment,
                                           vpnruntime::Gateway& gateway);

// Exit DNS servers: the environment's and resolver files' first, then the
// assignment's "route_policy", then its "target_endpoint".
std::vector<std::string> vpnAssignmentDNSServers(const client::NodeVPNAssignment& assignment);
// "QIM_VPN_EXIT_DNS_SERVERS", "QIM_EXIT_DNS_SERVERS", then the nameserver
// lines of the resolver files (read anew on every call).
std::vector<std::string> exitDNSServers();
// The same over the given resolver files (tests).
std::vector<std::string> exitDNSServersFrom(const std::vector<std::string>& resolverFiles);
// "dns_servers", then "exit_dns_servers" of a JSON object: its usable
// servers; none for anything else.
std::vector<std::string> dnsServersFromRawPolicy(std::string_view raw);
// Trimmed usable addresses (plain IPv4 or IPv6, not loopback, unspecified or
// link-local), each once, in order.
std::vector<std::string> normalizeDNSServers(const std::vector<std::string>& values);
// The same over a text split at blanks, tabs, line breaks, "," and ";".
std::vector<std::string> parseDNSServerList(std::string_view value);

}  // namespace qim::node_agent

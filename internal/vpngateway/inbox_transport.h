// The gateway's packet transports that rest on the node's packet inbox.
//
// `LocalPacketTransport` keeps both directions in this node's inbox:
// downstream batches are queued under "gateway_to_client" for this node's
// client ingress, upstream ones taken from "client_to_gateway".
// `FabricPacketTransport` takes upstream batches from the inbox the same way
// (they arrive in production envelopes addressed to this node) and sends
// downstream batches as production envelopes along one configured route to
// its destination node. A batch whose encoded payload would pass the
// envelope limit (262144 bytes) goes as several consecutive envelopes, in
// order, to the same hop; the first failure ends the send with its error.
//
// Both are plain records, replaced rather than changed; they hold no state.
//
// Thread-safety: safe for concurrent sends and receives; locking is in the
// inbox and the forward transport.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mesh/production_transport.h"
#include "internal/vpnflow/packet_inbox.h"
#include "internal/vpngateway/packet_transport.h"

namespace qim::vpnruntime {

struct LocalPacketTransport final : PacketTransport {
  LocalPacketTransport(FabricPacketInboxPtr inbox, std::string vpnConnectionID)
      : Inbox(std::move(inbox)), VPNConnectionID(std::move(vpnConnectionID)) {}

  // Only empty packets: success, nothing queued. Errors:
  // ErrForwardRuntimeUnavailable without an inbox; the inbox's.
  Status SendGatewayPacketBatch(const Context& ctx, std::span<const Packet> packets) override;
  Result<std::vector<Packet>> ReceiveGatewayPacketBatch(const Context& ctx,
                                                        std::chrono::nanoseconds timeout) override;

  FabricPacketInboxPtr Inbox;
  std::string VPNConnectionID;
};

struct FabricPacketTransport final : PacketTransport {
  // Only empty packets: success, nothing sent. Errors:
  // ErrForwardRuntimeUnavailable without a forward transport; "fabric packet
  // transport route identity is incomplete"; the envelope builder's; the
  // forward transport's, unchanged.
  Status SendGatewayPacketBatch(const Context& ctx, std::span<const Packet> packets) override;
  Result<std::vector<Packet>> ReceiveGatewayPacketBatch(const Context& ctx,
                                                        std::chrono::nanoseconds timeout) override;

  std::shared_ptr<mesh::ProductionForwardTransport> ForwardTransport = {};
  FabricPacketInboxPtr Inbox = {};
  std::string ClusterID = {};
  std::string VPNConnectionID = {};
  std::string RouteID = {};
  std::string LocalNodeID = {};
  std::string RemoteNodeID = {};            // the route's destination
  std::string NextHopNodeID = {};           // empty: RemoteNodeID
  std::vector<std::string> RoutePath = {};  // the route's hops
  std::string SendDirection = {};           // empty: "gateway_to_client"
  std::string ReceiveDirection = {};        // empty: "client_to_gateway"
};

// The path element after the first one equal to `nodeID`; `nodeID` itself
// when that is the last; `destination` when `nodeID` is not in the path.
std::string nextHopAfter(const std::vector<std::string>& path, std::string_view nodeID,
                         std::string_view destination);

}  // namespace qim::vpnruntime

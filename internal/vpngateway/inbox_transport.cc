/*
 * Carries gateway packet batches either through this node's inbox alone or, downstream, over a
 * forward transport. Both sends strip empty packets first, then check what they depend on, then
 * hand the rest on; both receives ask the inbox for the queue of their connection id and
 * direction. The fabric send also works out two hops from the route and splits the batch into
 * envelopes sent one after another.
 */
#include "internal/vpngateway/inbox_transport.h"

#include "internal/meshproto/errors.h"
#include "internal/meshproto/vpn_packet.h"

namespace qim::vpnruntime {

std::string nextHopAfter(const std::vector<std::string>& path, std::string_view nodeID,
                         std::string_view destination) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != nodeID) continue;
    return i + 1 < path.size() ? path[i + 1] : path[i];
  }
  return std::string(destination);
}

Status LocalPacketTransport::SendGatewayPacketBatch(const Context&,
                                                    std::span<const Packet> packets) {
  std::vector<Packet> cleaned = cleanPacketBatch(packets);
  if (cleaned.empty()) return ok();
  if (!Inbox) return fail(mesh::ErrForwardRuntimeUnavailable);
  return Inbox->DeliverLocalPacketBatch(VPNConnectionID, mesh::VPNPacketDirectionGatewayToClient,
                                        cleaned);
}

Result<std::vector<Packet>> LocalPacketTransport::ReceiveGatewayPacketBatch(
    const Context& ctx, std::chrono::nanoseconds timeout) {
  // The static form takes the raw pointer, so a null inbox comes back as
  // ErrForwardRuntimeUnavailable rather than being dereferenced here.
  return FabricPacketInbox::Receive(Inbox.get(), ctx, VPNConnectionID,
                                    mesh::VPNPacketDirectionClientToGateway, timeout);
}

Status FabricPacketTransport::SendGatewayPacketBatch(const Context& ctx,
                                                     std::span<const Packet> packets) {
  std::vector<Packet> cleaned = cleanPacketBatch(packets);
  if (cleaned.empty()) return ok();
  if (!ForwardTransport) return fail(mesh::ErrForwardRuntimeUnavailable);
  if (ClusterID.empty() || VPNConnectionID.empty() || RouteID.empty() || LocalNodeID.empty() ||
      RemoteNodeID.empty()) {
    return fail("fabric packet transport route identity is incomplete");
  }
  // With path A, B, C and next hop B, the envelope goes to B and names C as the hop after it. With
  // no next hop set it goes straight to C, which ends the path and so is named as its own
  // successor.
  const std::string hop = NextHopNodeID.empty() ? RemoteNodeID : NextHopNodeID;
  const std::string after = nextHopAfter(RoutePath, hop, RemoteNodeID);
  const std::string direction =
      SendDirection.empty() ? std::string(mesh::VPNPacketDirectionGatewayToClient) : SendDirection;
  const std::size_t fixed = mesh::vpnPacketBatchFixedBytes(VPNConnectionID, direction);

  std::span<Packet> rest(cleaned);
  while (!rest.empty()) {
    // The loop advances by n, so it relies on a cut of at least 1 and at most rest.size().
    const std::size_t n = mesh::vpnPacketBatchCut(rest, fixed);
    mesh::ProductionVPNPacketEnvelopeInput in{
        .RouteID = RouteID,
        .ClusterID = ClusterID,
        .SourceNodeID = LocalNodeID,
        .DestinationNodeID = RemoteNodeID,
        .CurrentHopNodeID = hop,
        .NextHopNodeID = after,
        .RoutePath = RoutePath,
        .VPNConnectionID = VPNConnectionID,
        .Direction = direction,
        .Packets = std::vector<Packet>(std::make_move_iterator(rest.begin()),
                                       std::make_move_iterator(rest.begin() + n))};
    rest = rest.subspan(n);
    auto envelope = mesh::NewProductionVPNPacketBatchEnvelope(in);
    // Envelopes sent in earlier turns are not recalled, so an error can mean that part of the
    // batch has already left.
    if (!envelope) return fail(envelope.error());
    auto sent = ForwardTransport->SendProduction(ctx, hop, *envelope);
    if (!sent) return fail(sent.error());
  }
  return ok();
}

Result<std::vector<Packet>> FabricPacketTransport::ReceiveGatewayPacketBatch(
    const Context& ctx, std::chrono::nanoseconds timeout) {
  // Receiving reads neither the forward transport nor the route fields, so it works on a transport
  // that could not send.
  return FabricPacketInbox::Receive(
      Inbox.get(), ctx, VPNConnectionID,
      ReceiveDirection.empty() ? mesh::VPNPacketDirectionClientToGateway : ReceiveDirection,
      timeout);
}

}  // namespace qim::vpnruntime

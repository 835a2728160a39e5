/*
 * Sends a production envelope to the next node and turns the reply into a result. The class
 * supplies what is particular to production traffic, namely the stream, the timeout, the error for
 * a missing peer and the channel's id and source, while the shared core holds the route sets and
 * carries the message. The reply bytes then go through a free function that can be called without
 * a transport.
 */
#include "internal/mesh/production_transport.h"

#include <fmt/format.h>

#include "internal/fabric/fabric_quic_server.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {

QUICProductionForwardTransport::QUICProductionForwardTransport(
    const std::map<std::string, FabricRouteSet>& routeSets,
    std::shared_ptr<FabricTransport> transport, std::string localNodeID,
    ForwardTransportOptions options)
    : local_(trimSpace(localNodeID)),
      core_(routeSets, std::move(transport),
            forwardKind{.StreamID = ProductionForwardQUICStreamID,
                        .PeerUnavailable = &ErrForwardPeerUnavailable,
                        .WrapAttemptErrors = false,
                        .DefaultTimeout = DefaultProductionForwardTimeout},
            std::move(options)) {}

Result<ProductionForwardResult> QUICProductionForwardTransport::SendProduction(
    const Context& ctx, std::string_view nextNodeID, const ProductionEnvelope& envelope) {
  // An unknown next node returns here, before a sequence number is taken or a channel is built.
  const FabricRouteSet* routeSet = core_.routeSet(nextNodeID);
  if (routeSet == nullptr) return fail(ErrForwardPeerUnavailable);
  const std::uint64_t n = core_.nextSequence();  // taken on every call, used or not
  // The message id names the channel. An id that is blank after trimming falls back to the
  // counter, so with n = 7 the channel is "production-7".
  std::string channelID(trimSpace(envelope.MessageID));
  if (channelID.empty()) channelID = fmt::format("production-{}", n);

  // The channel starts at this node. The envelope's current hop names the
  // receiver of this hop, which no route toward the next node starts from.
  const FabricChannelSpec spec =
      core_.channelSpec(std::move(channelID), envelope.ClusterID, local_, nextNodeID);
  Result<std::vector<std::uint8_t>> reply = core_.sendMessage(ctx, *routeSet, spec, envelope);
  // A failed send passes on the core's error unchanged; only a reply that arrived reaches the
  // decoder, which may still return an error.
  if (!reply) return fail(reply.error());
  return decodeQUICProductionForwardResponse(*reply);
}

std::shared_ptr<QUICProductionForwardTransport> NewQUICProductionForwardTransportFromRouteSets(
    const std::map<std::string, FabricRouteSet>& routeSets,
    std::shared_ptr<FabricTransport> transport, std::string localNodeID,
    ForwardTransportOptions options) {
  return std::make_shared<QUICProductionForwardTransport>(
      routeSets, std::move(transport), std::move(localNodeID), std::move(options));
}

Result<ProductionForwardResult> decodeQUICProductionForwardResponse(
    std::span<const std::uint8_t> payload) {
  auto reply =
      decodeForwardReply<quicProductionForwardResponse>(payload, ErrForwardPeerUnavailable);
  if (!reply) return fail(reply.error());
  return std::move(reply->Result);
}

}  // namespace qim::mesh

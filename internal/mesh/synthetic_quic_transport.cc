/*
 * Sends a synthetic envelope one hop and unpacks the envelope that comes back. The constructor
 * fixes the synthetic settings in the shared route core, which holds all the state; a send then
 * finds the route set, describes a channel, hands the envelope to the core and decodes the reply
 * bytes. Failures at each step return through the Result.
 */
#include "internal/mesh/synthetic_quic_transport.h"

#include <fmt/format.h>

#include "internal/fabric/fabric_quic_server.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {

QUICSyntheticTransport::QUICSyntheticTransport(
    const std::map<std::string, FabricRouteSet>& routeSets,
    std::shared_ptr<FabricTransport> transport, ForwardTransportOptions options)
    : core_(routeSets, std::move(transport),
            forwardKind{.StreamID = SyntheticForwardQUICStreamID,
                        .PeerUnavailable = &ErrSyntheticPeerUnavailable,
                        .WrapAttemptErrors = true,
                        .DefaultTimeout = DefaultSyntheticForwardTimeout},
            std::move(options)) {}

Result<SyntheticEnvelope> QUICSyntheticTransport::SendSynthetic(const Context& ctx,
                                                                std::string_view nextNodeID,
                                                                const SyntheticEnvelope& envelope) {
  // The lookup comes before nextSequence(), so an unknown next node fails without using up a
  // channel number.
  const FabricRouteSet* routeSet = core_.routeSet(nextNodeID);
  if (routeSet == nullptr) return fail(ErrSyntheticPeerUnavailable);
  // The sequence number keeps channel names apart: 7 gives "synthetic-7". The channel ends at
  // nextNodeID, not at the envelope's "to", because it covers just this hop.
  const FabricChannelSpec spec =
      core_.channelSpec(fmt::format("synthetic-{}", core_.nextSequence()), envelope.ClusterID,
                        envelope.From.NodeID, nextNodeID);
  Result<std::vector<std::uint8_t>> reply = core_.sendMessage(ctx, *routeSet, spec, envelope);
  if (!reply) return fail(reply.error());
  return decodeQUICSyntheticForwardResponse(*reply);
}

std::shared_ptr<QUICSyntheticTransport> NewQUICSyntheticTransportFromRouteSets(
    const std::map<std::string, FabricRouteSet>& routeSets,
    std::shared_ptr<FabricTransport> transport, ForwardTransportOptions options) {
  return std::make_shared<QUICSyntheticTransport>(routeSets, std::move(transport),
                                                  std::move(options));
}

Result<SyntheticEnvelope> decodeQUICSyntheticForwardResponse(
    std::span<const std::uint8_t> payload) {
  auto reply =
      decodeForwardReply<quicSyntheticForwardResponse>(payload, ErrSyntheticPeerUnavailable);
  if (!reply) return fail(reply.error());
  // The decoded reply is local to this function, so its envelope can be moved out instead of
  // copied.
  return std::move(reply->Envelope);
}

}  // namespace qim::mesh

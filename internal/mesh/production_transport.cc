#include "internal/mesh/production_transport.h"

#include <fmt/format.h>

#include "internal/mesh/errors.h"
#include "internal/mesh/fabric_quic_server.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace qim::mesh {

QUICProductionForwardTransport::QUICProductionForwardTransport(const std::map<std::string, FabricRouteSet>& routeSets,
                                                               std::shared_ptr<FabricTransport> transport,
                                                               std::string localNodeID,
                                                               ForwardTransportOptions options)
    : local_(trimSpace(localNodeID)),
      core_(routeSets, std::move(transport),
            forwardKind{.StreamID = ProductionForwardQUICStreamID,
                        .PeerUnavailable = &ErrForwardPeerUnavailable,
                        .WrapAttemptErrors = false,
                        .DefaultTimeout = DefaultProductionForwardTimeout},
            std::move(options)) {}

Result<ProductionForwardResult> QUICProductionForwardTransport::SendProduction(const Context& ctx,
                                                                               std::string_view nextNodeID,
                                                                               const ProductionEnvelope& envelope) {
  const FabricRouteSet* routeSet = core_.routeSet(nextNodeID);
  if (routeSet == nullptr) return fail(ErrForwardPeerUnavailable);
  const std::uint64_t n = core_.nextSequence();  // taken on every call, used or not
  std::string channelID(trimSpace(envelope.MessageID));
  if (channelID.empty()) channelID = fmt::format("production-{}", n);

  // The channel starts at this node. The envelope's current hop names the
  // receiver of this hop, which no route toward the next node starts from.
  FabricChannelSpec spec{.ChannelID = std::move(channelID),
                         .ClusterID = envelope.ClusterID,
                         .SourceNodeID = local_,
                         .TargetKind = std::string(FabricChannelTargetKindNode),
                         .TargetID = std::string(trimSpace(nextNodeID)),
                         .TrafficClass = "reliable",
                         .CreatedAt = core_.now()};

  Result<std::string> encoded = json::marshal(envelope);
  if (!encoded) return fail(encoded.error());
  Result<std::vector<std::uint8_t>> reply =
      core_.sendWithRouteSet(ctx, *routeSet, spec, std::vector<std::uint8_t>(encoded->begin(), encoded->end()));
  if (!reply) return fail(reply.error());
  return decodeQUICProductionForwardResponse(*reply);
}

std::shared_ptr<QUICProductionForwardTransport> NewQUICProductionForwardTransportFromRouteSets(
    const std::map<std::string, FabricRouteSet>& routeSets, std::shared_ptr<FabricTransport> transport,
    std::string localNodeID, ForwardTransportOptions options) {
  return std::make_shared<QUICProductionForwardTransport>(routeSets, std::move(transport), std::move(localNodeID),
                                                          std::move(options));
}

Result<ProductionForwardResult> decodeQUICProductionForwardResponse(std::span<const std::uint8_t> payload) {
  quicProductionForwardResponse response;
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (auto st = json::unmarshal(text, response, json::ParseOptions{.strict = true}); !st) return fail(st.error());
  if (!strings::TrimSpace(response.Error).empty()) return fail(ErrForwardPeerUnavailable.wrap(response.Error));
  return response.Result;
}

}  // namespace qim::mesh

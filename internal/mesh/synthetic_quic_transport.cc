#include "internal/mesh/synthetic_quic_transport.h"

#include <fmt/format.h>

#include "internal/mesh/errors.h"
#include "internal/mesh/fabric_quic_server.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace qim::mesh {

QUICSyntheticTransport::QUICSyntheticTransport(const std::map<std::string, FabricRouteSet>& routeSets,
                                               std::shared_ptr<FabricTransport> transport,
                                               ForwardTransportOptions options)
    : core_(routeSets, std::move(transport),
            forwardKind{.StreamID = SyntheticForwardQUICStreamID,
                        .PeerUnavailable = &ErrSyntheticPeerUnavailable,
                        .WrapAttemptErrors = true,
                        .DefaultTimeout = DefaultSyntheticForwardTimeout},
            std::move(options)) {}

Result<SyntheticEnvelope> QUICSyntheticTransport::SendSynthetic(const Context& ctx, std::string_view nextNodeID,
                                                                const SyntheticEnvelope& envelope) {
  const FabricRouteSet* routeSet = core_.routeSet(nextNodeID);
  if (routeSet == nullptr) return fail(ErrSyntheticPeerUnavailable);
  FabricChannelSpec spec{.ChannelID = fmt::format("synthetic-{}", core_.nextSequence()),
                         .ClusterID = envelope.ClusterID,
                         .SourceNodeID = envelope.From.NodeID,
                         .TargetKind = std::string(FabricChannelTargetKindNode),
                         .TargetID = std::string(trimSpace(nextNodeID)),
                         .TrafficClass = "reliable",
                         .CreatedAt = core_.now()};
  Result<std::string> encoded = json::marshal(envelope);
  if (!encoded) return fail(encoded.error());
  Result<std::vector<std::uint8_t>> reply =
      core_.sendWithRouteSet(ctx, *routeSet, spec, std::vector<std::uint8_t>(encoded->begin(), encoded->end()));
  if (!reply) return fail(reply.error());
  return decodeQUICSyntheticForwardResponse(*reply);
}

std::shared_ptr<QUICSyntheticTransport> NewQUICSyntheticTransportFromRouteSets(
    const std::map<std::string, FabricRouteSet>& routeSets, std::shared_ptr<FabricTransport> transport,
    ForwardTransportOptions options) {
  return std::make_shared<QUICSyntheticTransport>(routeSets, std::move(transport), std::move(options));
}

Result<SyntheticEnvelope> decodeQUICSyntheticForwardResponse(std::span<const std::uint8_t> payload) {
  quicSyntheticForwardResponse response;
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (auto st = json::unmarshal(text, response, json::ParseOptions{.strict = true}); !st) return fail(st.error());
  if (!strings::TrimSpace(response.Error).empty()) return fail(ErrSyntheticPeerUnavailable.wrap(response.Error));
  return response.Envelope;
}

}  // namespace qim::mesh

// Synthetic forward transport: the QUIC SyntheticTransport. Carries one
// synthetic envelope to the next node of its route and returns that node's
// answer envelope.
//
//   auto t = NewQUICSyntheticTransportFromRouteSets(routeSets, quicTransport);
//   Result<SyntheticEnvelope> ack = t->SendSynthetic(ctx, "node-b", envelope);
//
// It runs the production transport's route loop (forward_route_loop.h) with
// these differences: channel "synthetic-<n>" starting at the envelope's
// "from" node, frames on stream 1001, a 10 s reply wait, and a failed attempt
// that the router does not move elsewhere ends as "mesh synthetic next peer
// is unavailable: <error>".
//
// Errors: ErrSyntheticPeerUnavailable for a next node without a route set,
// wrapping a failed attempt's error, or wrapping the next node's own error
// text; the router's (ErrFabricChannelInvalid, ErrFabricRouteNotFound); the
// route's dial target error; a reply parse error.
//
// Thread-safety: safe for any number of sends at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/fabric/fabric_route.h"
#include "internal/fabric/fabric_transport.h"
#include "internal/mesh/forward_route_loop.h"
#include "internal/mesh/synthetic_transport.h"
#include "internal/meshproto/synthetic_envelope.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qim::mesh {

inline constexpr std::chrono::seconds DefaultSyntheticForwardTimeout{10};

using QUICSyntheticTransportSnapshot = forwardTransportSnapshot;

class QUICSyntheticTransport final : public SyntheticTransport {
 public:
  QUICSyntheticTransport(const std::map<std::string, FabricRouteSet>& routeSets,
                         std::shared_ptr<FabricTransport> transport,
                         ForwardTransportOptions options = {});

  Result<SyntheticEnvelope> SendSynthetic(const Context& ctx, std::string_view nextNodeID,
                                          const SyntheticEnvelope& envelope) override;

  QUICSyntheticTransportSnapshot Snapshot() const { return core_.Snapshot(); }
  const std::map<std::string, FabricRouteSet>& RouteSets() const { return core_.RouteSets(); }
  std::chrono::nanoseconds Timeout() const { return core_.Timeout(); }
  // What its connects learnt about endpoints (given in the options, or its own).
  const std::shared_ptr<FabricEndpointMemory>& Endpoints() const { return core_.Endpoints(); }

 private:
  forwardRouteCore core_;
};

std::shared_ptr<QUICSyntheticTransport> NewQUICSyntheticTransportFromRouteSets(
    const std::map<std::string, FabricRouteSet>& routeSets,
    std::shared_ptr<FabricTransport> transport, ForwardTransportOptions options = {});

// The reply payload's "envelope", or the answering node's "error" text
// wrapped in ErrSyntheticPeerUnavailable when it is not blank, or the parse error.
Result<SyntheticEnvelope> decodeQUICSyntheticForwardResponse(std::span<const std::uint8_t> payload);

}  // namespace qim::mesh

// Production forward transport: carries one production envelope to the next
// node of its route over the shared QUIC fabric carrier and brings back that
// node's answer.
//
//   auto t = NewQUICProductionForwardTransportFromRouteSets(routeSets, quicTransport, "node-a");
//   Result<ProductionForwardResult> r = t->SendProduction(ctx, "node-b", envelope);
//
// A send picks a route of the next node's configured route set through the
// channel router, opens a fabric session on it, writes the encoded envelope
// as one data frame on stream 1 and waits up to 30 s for the reply frame with
// the same sequence number. A failed connect or reply wait quarantines the
// route for 30 s and lets the router move the send to another route of the
// set; each route is tried at most once per send. A reply that carries an
// error still counts as a working route.
//
// Errors: ErrForwardPeerUnavailable for a next node without a route set, or
// wrapping the next node's own error text ("production mesh next peer is
// unavailable: <text>"); the router's (ErrFabricChannelInvalid,
// ErrFabricRouteNotFound); the route's dial target error; the connect, send
// or wait error of the last attempt; a reply parse error; `ctx`'s error.
//
// Thread-safety: safe for any number of sends at once; nothing changes after
// construction but the atomic counter and the self-locking trackers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fabric/fabric_route.h"
#include "internal/fabric/fabric_transport.h"
#include "internal/mesh/forward_route_loop.h"
#include "internal/meshproto/production_envelope.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qim::mesh {

inline constexpr std::chrono::seconds DefaultProductionForwardTimeout{30};

// Carries a production envelope to a next node and returns its answer.
class ProductionForwardTransport {
 public:
  virtual ~ProductionForwardTransport() = default;
  // On error no result is returned.
  virtual Result<ProductionForwardResult> SendProduction(const Context& ctx,
                                                         std::string_view nextNodeID,
                                                         const ProductionEnvelope& envelope) = 0;
};

// The route pressure and health reports of a production transport.
using QUICProductionForwardTransportSnapshot = forwardTransportSnapshot;

class QUICProductionForwardTransport final : public ProductionForwardTransport {
 public:
  // `localNodeID` is this (the sending) node: the source of every channel.
  QUICProductionForwardTransport(const std::map<std::string, FabricRouteSet>& routeSets,
                                 std::shared_ptr<FabricTransport> transport,
                                 std::string localNodeID, ForwardTransportOptions options = {});

  Result<ProductionForwardResult> SendProduction(const Context& ctx, std::string_view nextNodeID,
                                                 const ProductionEnvelope& envelope) override;

  // The pressure tracker's report and the health tracker's at the current time.
  QUICProductionForwardTransportSnapshot Snapshot() const { return core_.Snapshot(); }

  // Route sets by trimmed next-node id.
  const std::map<std::string, FabricRouteSet>& RouteSets() const { return core_.RouteSets(); }
  std::chrono::nanoseconds Timeout() const { return core_.Timeout(); }
  // What its connects learnt about endpoints (given in the options, or its own).
  const std::shared_ptr<FabricEndpointMemory>& Endpoints() const { return core_.Endpoints(); }
  const std::string& LocalNodeID() const { return local_; }

 private:
  const std::string local_;
  forwardRouteCore core_;
};

// A transport holding every set whose trimmed key is not blank, under that
// key (which of two keys that trim alike wins is not defined).
std::shared_ptr<QUICProductionForwardTransport> NewQUICProductionForwardTransportFromRouteSets(
    const std::map<std::string, FabricRouteSet>& routeSets,
    std::shared_ptr<FabricTransport> transport, std::string localNodeID,
    ForwardTransportOptions options = {});

// The reply payload's "result", or the answering node's "error" text wrapped
// in ErrForwardPeerUnavailable when it is not blank, or the parse error.
Result<ProductionForwardResult> decodeQUICProductionForwardResponse(
    std::span<const std::uint8_t> payload);

}  // namespace qim::mesh

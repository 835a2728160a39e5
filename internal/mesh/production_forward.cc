/*
 * Decides what a node does with an envelope it received: refuse it, deliver it locally or send an
 * advanced copy to the next hop. The order is gate, envelope check, route configuration, accepted
 * record, observer, and then delivery or transport. Observer and delivery callbacks can stop the
 * envelope, while logging cannot affect it. The received envelope is not modified; log records
 * describe it as it arrived, and only the copy given to the transport has new hop data.
 */
#include <algorithm>

#include "internal/fabric/saturating.h"
#include "internal/mesh/server.h"
#include "internal/meshproto/errors.h"
#include "internal/meshproto/production_route_config.h"

namespace qim::mesh {

namespace {

// Runs a callback of the assembly; an exception is a failure like an error
// result, so a faulty consumer cannot take the stream's task down.
template <typename F>
bool callbackSucceeded(F&& call) {
  try {
    Status st = call();
    // Reduces the callback's error to a plain failure. ForwardProduction then answers with its own
    // fixed error, so the callback's text reaches neither the caller nor the log.
    return st.has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace

// Zero values are omitted along with empty strings, so an accepted record, logged with status 0,
// has no status_code key. The time is written in any case.
void write_json(json::Writer& w, const ProductionForwardLogEntry& e) {
  json::ObjectWriter o(w);
  o.field_omitempty("event", e.Event)
      .field_omitempty("route_id", e.RouteID)
      .field_omitempty("message_id", e.MessageID)
      .field_omitempty("cluster_id", e.ClusterID)
      .field_omitempty("local_node_id", e.LocalNodeID)
      .field_omitempty("source_node_id", e.SourceNodeID)
      .field_omitempty("destination_node_id", e.DestinationNodeID)
      .field_omitempty("current_hop_node_id", e.CurrentHopNodeID)
      .field_omitempty("next_hop_node_id", e.NextHopNodeID)
      .field_omitempty("channel_class", e.ChannelClass)
      .field_omitempty("message_type", e.MessageType)
      .field_omitempty("reason", e.Reason)
      .field_omitempty("status_code", e.StatusCode)
      .field_omitempty("ttl", e.TTL)
      .field_omitempty("hop_count", e.HopCount)
      .field_omitempty("route_path_length", e.RoutePathLength)
      .field_omitempty("visited_count", e.VisitedCount)
      .field_omitempty("payload_length", e.PayloadLength)
      .field("occurred_at", e.OccurredAt);
}

// Runs the logger within the call, so a slow logger delays the envelope. The record holds the
// lengths of the path and visited list instead of the lists.
void Server::logForward(std::string_view event, const ProductionEnvelope& e,
                        std::string_view reason, std::int64_t status) const {
  if (!ProductionForwardLogger) return;
  // A logger that throws loses its record, never the envelope's outcome.
  try {
    ProductionForwardLogger(ProductionForwardLogEntry{.Event = std::string(event),
                                .RouteID = e.RouteID,
                                .MessageID = e.MessageID,
                                .ClusterID = e.ClusterID,
                                .LocalNodeID = Local.NodeID,
                                .SourceNodeID = e.SourceNodeID,
                                .DestinationNodeID = e.DestinationNodeID,
                                .CurrentHopNodeID = e.CurrentHopNodeID,
                                .NextHopNodeID = e.NextHopNodeID,
                                .ChannelClass = e.ChannelClass,
                                .MessageType = e.MessageType,
                                .Reason = std::string(reason),
                                .StatusCode = status,
                                .TTL = e.TTL,
                                .HopCount = e.HopCount,
                                .RoutePathLength = static_cast<std::int64_t>(e.RoutePath.size()),
                                .VisitedCount = static_cast<std::int64_t>(e.VisitedNodeIDs.size()),
                                .PayloadLength = e.PayloadLength,
                                .OccurredAt = Time::now()});
  } catch (...) {
  }
}

// Builds the envelope as the next hop must see it. If b receives next hop c on the path a, b, c, d
// with TTL 5, hop count 1 and visited a, the copy has current hop c, next hop d, TTL 4, hop count
// 2 and visited a, b.
ProductionEnvelope forwardedProductionEnvelope(const ProductionEnvelope& received,
                                               std::string_view localNodeID) {
  ProductionEnvelope copy = received;
  const std::string n = received.NextHopNodeID;
  copy.CurrentHopNodeID = n;
  // Fallback for an envelope without a path, or a next hop that the path does not contain.
  copy.NextHopNodeID = received.DestinationNodeID;
  const auto& path = received.RoutePath;
  if (auto it = std::find(path.begin(), path.end(), n); it != path.end()) {
    // The last node on the path names itself as next hop, which is what
    // validateProductionRoutePath expects at the destination.
    copy.NextHopNodeID = std::next(it) == path.end() ? n : *std::next(it);
  }
  // ForwardProduction admits a TTL of at least 2 here, so the copy still has 1 or more and passes
  // the next node's TTL check.
  copy.TTL = received.TTL - 1;
  // Saturates: a hostile hop count at the type's limit must not wrap.
  copy.HopCount = satAdd(received.HopCount, std::int64_t{1});
  copy.VisitedNodeIDs = received.VisitedNodeIDs;
  // Lets this node recognise the envelope if it comes back with a path: the path check finds its
  // own id among the visited ones.
  copy.VisitedNodeIDs.emplace_back(localNodeID);
  return copy;
}

Result<ProductionForwardResult> Server::ForwardProduction(
    const Context& ctx, const ProductionEnvelope& envelope) const {
  if (!ProductionForwardingEnabled) return fail(ErrForwardDisabled);
  // Refusals up to the route check return without a log record; the accepted event marks an
  // envelope that passed them.
  if (auto st = ValidateProductionEnvelope(Local, envelope, Time::now()); !st)
    return fail(st.error());
  if (auto st =
          ValidateProductionEnvelopeRouteConfig(Local, envelope, ProductionRoutes, Time::now());
      !st) {
    return fail(st.error());
  }
  logForward(ProductionForwardEventAccepted, envelope, "", 0);

  // Observation precedes delivery and sending, so if it fails the envelope has had no effect
  // beyond this node's records.
  if (ProductionEnvelopeObserver) {
    const ProductionEnvelopeObservation observation =
        NewProductionEnvelopeObservation(envelope, Time::now());
    if (!callbackSucceeded([&] { return ProductionEnvelopeObserver(ctx, observation); })) {
      logForward(ProductionForwardEventRejected, envelope, ErrForwardObservationFailed.message(),
                 500);
      return fail(ErrForwardObservationFailed);
    }
  }

  if (envelope.DestinationNodeID == Local.NodeID) {
    // With no delivery callback set, reaching the destination is enough and the result still says
    // delivered.
    if (ProductionEnvelopeDelivery &&
        !callbackSucceeded([&] { return ProductionEnvelopeDelivery(ctx, envelope); })) {
      logForward(ProductionForwardEventRejected, envelope, ErrForwardDeliveryFailed.message(), 500);
      return fail(ErrForwardDeliveryFailed);
    }
    logForward(ProductionForwardEventDelivered, envelope, "", 200);
    return ProductionForwardResult{.Accepted = true,
                                   .Delivered = true,
                                   .Forwarded = false,
                                   .By = Local,
                                   .MessageID = envelope.MessageID,
                                   .RouteID = envelope.RouteID};
  }

  // Matters for envelopes without a path; with one, the path check has already required the
  // following node as next hop.
  if (envelope.NextHopNodeID == Local.NodeID) return fail(ErrLoopDetected);
  // Without a path a node forwards only straight to the destination.
  if (envelope.RoutePath.empty() && envelope.NextHopNodeID != envelope.DestinationNodeID) {
    return fail(ErrForwardRuntimeUnavailable);
  }
  if (!ProductionForwardTransport) return fail(ErrForwardRuntimeUnavailable);
  // The copy loses one hop, so a TTL of 1 would leave with 0 and be refused by the next node.
  if (envelope.TTL <= 1) return fail(ErrTTLExhausted);

  const std::string next = envelope.NextHopNodeID;
  Result<ProductionForwardResult> answer = ProductionForwardTransport->SendProduction(
      ctx, next, forwardedProductionEnvelope(envelope, Local.NodeID));
  // The transport's error is passed on as it is, and neither a forwarded nor a rejected record is
  // written.
  if (!answer) return fail(answer.error());
  logForward(ProductionForwardEventForwarded, envelope, "", 200);
  ProductionForwardResult result =
      std::move(*answer);  // "delivered" stays as the next hop reported it
  // The answer describes the next hop's view. Identity, ids and next node are overwritten with
  // this node's, so each caller along the route sees the result of the node it called.
  result.Accepted = true;
  result.Forwarded = true;
  result.By = Local;
  result.MessageID = envelope.MessageID;
  result.RouteID = envelope.RouteID;
  result.NextNodeID = next;
  return result;
}

}  // namespace qim::mesh

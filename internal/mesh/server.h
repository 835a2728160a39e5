// The mesh server record: what this node does with mesh messages other
// nodes send it. This file holds the record's production forwarding part:
// `ForwardProduction` checks a production envelope that arrived from the
// previous hop, records it, and either hands it over (this node is the
// destination) or passes it to the next hop and returns that hop's answer.
//
//   Server s{.Local = local, .ProductionForwardingEnabled = true,
//            .ProductionForwardTransport = transport, .ProductionRoutes = routes};
//   Result<ProductionForwardResult> r = s.ForwardProduction(streamCtx, envelope);
//
// Errors, returned unchanged so the QUIC fabric server sends their text to
// the previous hop: ErrForwardDisabled; the two envelope checks' errors
// (production_envelope.h, production_route_config.h); ErrForwardObservationFailed
// and ErrForwardDeliveryFailed (the callback's own error is not passed on);
// ErrLoopDetected, ErrForwardRuntimeUnavailable and ErrTTLExhausted for an
// envelope in transit; the transport's error for the next hop. Nothing is
// retried here: retries over other routes happen inside the transport.
//
// The context is the request stream's: when the previous hop gives up on
// the request (resets or stops its stream, or the connection ends) the
// forward to the next hop ends with it.
//
// Thread-safety: the record is read-only once built; ForwardProduction runs
// on many stream tasks at once, so the callbacks and the transport must be
// safe for parallel use. A callback that throws is contained: it counts as a
// failed observation or delivery; a logger that throws loses that record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/mesh/mesh_route.h"
#include "internal/mesh/production_envelope.h"
#include "internal/mesh/production_transport.h"
#include "internal/mesh/service_channel.h"
#include "internal/mesh/vpn_packet_http.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::mesh {

// Records each accepted envelope (the observation sink's Observe).
using ProductionEnvelopeObserver =
    std::function<Status(const Context&, const ProductionEnvelopeObservation&)>;
// Hands an envelope addressed to this node to its consumer.
using ProductionEnvelopeDelivery = std::function<Status(const Context&, const ProductionEnvelope&)>;

// One forwarding event, describing the envelope as this node received it.
// Every key but "occurred_at" is omitted when empty or zero.
struct ProductionForwardLogEntry {
  std::string Event = {};              // "event"
  std::string RouteID = {};            // "route_id"
  std::string MessageID = {};          // "message_id"
  std::string ClusterID = {};          // "cluster_id"
  std::string LocalNodeID = {};        // "local_node_id"
  std::string SourceNodeID = {};       // "source_node_id"
  std::string DestinationNodeID = {};  // "destination_node_id"
  std::string CurrentHopNodeID = {};   // "current_hop_node_id"
  std::string NextHopNodeID = {};      // "next_hop_node_id"
  std::string ChannelClass = {};       // "channel_class"
  std::string MessageType = {};        // "message_type"
  std::string Reason = {};             // "reason": failure text
  std::int64_t StatusCode = 0;         // "status_code": 200, 500 or 0
  std::int64_t TTL = 0;                // "ttl"
  std::int64_t HopCount = 0;           // "hop_count"
  std::int64_t RoutePathLength = 0;    // "route_path_length"
  std::int64_t VisitedCount = 0;       // "visited_count"
  std::int64_t PayloadLength = 0;      // "payload_length"
  Time OccurredAt = {};                // "occurred_at": UTC, always written

  bool operator==(const ProductionForwardLogEntry&) const = default;
};
void write_json(json::Writer& w, const ProductionForwardLogEntry& e);

// Receives one record per forwarding event.
using ProductionForwardLogger = std::function<void(const ProductionForwardLogEntry&)>;

// Event names of the forwarding log.
inline constexpr std::string_view ProductionForwardEventAccepted = "production_forward_accepted";
inline constexpr std::string_view ProductionForwardEventDelivered = "production_forward_delivered";
inline constexpr std::string_view ProductionForwardEventForwarded = "production_forward_forwarded";
inline constexpr std::string_view ProductionForwardEventRejected = "production_forward_rejected";

// A plain value record, filled by the mesh assembly; every callback and the
// transport may be absent.
struct Server {
  PeerIdentity Local = {};                   // this node
  bool ProductionForwardingEnabled = false;  // the production forwarding gate
  ::qim::mesh::ProductionEnvelopeObserver ProductionEnvelopeObserver = {};
  ::qim::mesh::ProductionEnvelopeDelivery ProductionEnvelopeDelivery = {};
  std::shared_ptr<::qim::mesh::ProductionForwardTransport> ProductionForwardTransport = {};
  ::qim::mesh::ProductionForwardLogger ProductionForwardLogger = {};
  bool DisableHTTPDataPlane = false;                  // data plane over QUIC only
  FabricServiceChannelAccessLogger FabricServiceChannelLogger = {};
  std::vector<SyntheticRoute> ProductionRoutes = {};  // routes every envelope is checked against
  std::shared_ptr<::qim::mesh::VPNPacketIngress> VPNPacketIngress = {};
  std::string BackendProxyBaseURL = {};
  std::string ClusterAuthorityPublicKey = {};
  std::shared_ptr<::qim::mesh::VPNPacketDownloadBacklog> VPNPacketDownloadBacklog = {};

  // Checks, records and delivers or forwards one envelope (see the file
  // comment). On error no result is returned.
  Result<ProductionForwardResult> ForwardProduction(const Context& ctx,
                                                    const ProductionEnvelope& envelope) const;

 private:
  void logForward(std::string_view event, const ProductionEnvelope& envelope,
                  std::string_view reason, std::int64_t status) const;
};

// The copy a forwarding node passes on: current hop = the received next hop
// N, next hop = the entry after N in the route path (N itself when last; the
// destination without a path or when N is not in it), ttl one less, hop
// count one more (saturating), visited extended by `localNodeID`; all else unchanged.
ProductionEnvelope forwardedProductionEnvelope(const ProductionEnvelope& received,
                                               std::string_view localNodeID);

}  // namespace qim::mesh

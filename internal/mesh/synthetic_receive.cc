// Receiving side of the synthetic runtime: the checks of an inbound message,
// forwarding along its route, and the answers a destination makes.
#include <algorithm>

#include "internal/mesh/synthetic_runtime.h"
#include "internal/meshproto/errors.h"

namespace qim::mesh {

namespace {

inline constexpr std::string_view kEchoService = "synthetic.echo";

// Exact, case-sensitive comparison by linear scan. An empty list contains nothing, so a caller
// that reads an empty list as no restriction has to test for that first.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Only the three request types pass. Acknowledgement types are refused, so an answer can't
// re-enter Receive as if it were a request.
bool inboundMessageType(std::string_view type) {
  return type == SyntheticMessageProbe || type == SyntheticMessageRouteHealth ||
         type == SyntheticMessageTestService;
}

}  // namespace

// An absent payload gives ErrSyntheticRequestInvalid, while a parse failure keeps the JSON error,
// so the caller sees which field was wrong. Field values are judged later, in
// validateTestServiceRequest.
Result<SyntheticTestServiceRequest> decodeTestServiceRequest(const json::Raw& payload) {
  if (payload.empty()) return fail(ErrSyntheticRequestInvalid);
  SyntheticTestServiceRequest request;
  if (auto st = json::unmarshal(payload.bytes, request, json::ParseOptions{.strict = true}); !st) {
    return fail(st.error());
  }
  return request;
}

// The order of the checks decides which error a message with several defects gets. The result is
// the route and path that were checked. Receive goes on with that copy, so a configuration update
// in between can't change the route under it.
Result<SyntheticRuntime::LookedUpRoute> SyntheticRuntime::validateInbound(
    const SyntheticEnvelope& e) const {
  if (e.ProtocolVersion != SyntheticProtocolVersion) return fail(ErrUnsupportedSyntheticMessage);
  if (!inboundMessageType(e.MessageType)) return fail(ErrUnsupportedSyntheticMessage);
  if (e.ClusterID.empty() || e.ClusterID != local_.ClusterID) return fail(ErrClusterMismatch);
  if (e.To.ClusterID != local_.ClusterID || e.To.NodeID != local_.NodeID)
    return fail(ErrNodeMismatch);
  if (e.TTL <= 0) return fail(ErrTTLExhausted);
  // On success the path has at least two nodes, starts at the route's source, ends at its
  // destination, and the route has not expired.
  Result<LookedUpRoute> looked = routeForMessage(e.RouteID, e.MessageType);
  if (!looked) return fail(looked.error());
  const SyntheticRoute& route = looked->route;
  const std::vector<std::string>& path = looked->path;
  if (e.ClusterID != route.ClusterID) return fail(ErrClusterMismatch);
  // A positive limit on the route replaces the node's own limit, whether it is smaller or larger.
  const std::int64_t hopLimit = route.MaxHops > 0 ? route.MaxHops : maxHops_;
  if (e.HopCount < 1 || e.HopCount > hopLimit) return fail(ErrInvalidRoutePath);
  // The position in the path ties the message to this hop. On a, b, c node b has index 1, so it
  // accepts only HopCount 1, and c accepts only 2. The source has index 0 and HopCount starts at
  // 1, so a route's source never accepts its own message.
  const std::ptrdiff_t index = indexOf(path, local_.NodeID);
  if (index < 0) return fail(ErrNodeMismatch);
  if (e.HopCount != index) return fail(ErrInvalidRoutePath);
  // This must precede the previous-node check: with Visited {a, b} arriving at b, both would fail,
  // and the loop is the error to report.
  if (contains(e.Visited, local_.NodeID)) return fail(ErrLoopDetected);
  // hop_count >= 1 equals the index, so the node before this one exists.
  if (!e.Visited.empty() && e.Visited.back() != path[static_cast<std::size_t>(index) - 1]) {
    return fail(ErrInvalidRoutePath);
  }
  if (e.Channel.empty() || !ChannelAllowed(e.Channel)) return fail(ErrUnauthorizedChannel);
  // The route's list can only narrow the node's channel set, because ChannelAllowed has already
  // passed. An empty list adds no restriction.
  if (!route.AllowedChannels.empty() && !contains(route.AllowedChannels, e.Channel)) {
    return fail(ErrUnauthorizedChannel);
  }
  return looked;
}

// The payload is measured in bytes after JSON decoding, and a payload of exactly the limit passes.
Status SyntheticRuntime::validateTestServiceRequest(const SyntheticTestServiceRequest& r) const {
  if (r.RequestID.empty()) return fail(ErrSyntheticRequestInvalid);
  if (r.OrganizationID != testOrganizationID_) return fail(ErrSyntheticOrganizationMismatch);
  if (r.ServiceType != kEchoService) return fail(ErrUnsupportedSyntheticService);
  if (static_cast<std::int64_t>(r.Payload.size()) > maxTestPayloadBytes_)
    return fail(ErrSyntheticPayloadTooLarge);
  return ok();
}

// Decoding and validation are joined here so that Receive on each hop and ackTestService at the
// destination apply the same rules.
Result<SyntheticTestServiceRequest> SyntheticRuntime::checkedTestServiceRequest(
    const SyntheticEnvelope& e) const {
  Result<SyntheticTestServiceRequest> request = decodeTestServiceRequest(e.Payload);
  if (!request) return fail(request.error());
  if (auto st = validateTestServiceRequest(*request); !st) return fail(st.error());
  return request;
}

// The answer goes to the route's source, not to the previous hop, since it travels back as the
// return value of the nested sends. TTL, HopCount and Sequence are taken from the received message
// without change, so the source can match the answer to its request.
SyntheticEnvelope SyntheticRuntime::answerEnvelope(const SyntheticEnvelope& received,
                                                   const SyntheticRoute& route,
                                                   std::string_view answerType,
                                                   std::vector<std::string> visited,
                                                   std::string payload) const {
  SyntheticEnvelope answer{
      .ProtocolVersion = std::string(SyntheticProtocolVersion),
      .RouteID = route.RouteID,
      .ClusterID = route.ClusterID,
      .From = local_,
      .To = PeerIdentity{.ClusterID = route.ClusterID, .NodeID = route.SourceNodeID},
      .Channel = received.Channel,
      .MessageType = std::string(answerType),
      .TTL = received.TTL,
      .HopCount = received.HopCount,
      .Visited = std::move(visited),
      .Sequence = received.Sequence,
      .SentAt = now()};
  answer.Payload.bytes = std::move(payload);
  log(SyntheticLogEntry{.Event = answerType == SyntheticMessageTestServiceAck
                                     ? "fabric_test_service_ack_created"
                                     : "fabric_probe_ack_created",
                        .RouteID = answer.RouteID,
                        .ClusterID = answer.ClusterID,
                        .Channel = answer.Channel,
                        .MessageType = answer.MessageType,
                        .TTL = answer.TTL,
                        .HopCount = answer.HopCount});
  return answer;
}

// Visited must already include this node, because it becomes both the Path in the payload and the
// Visited list of the answer.
Result<SyntheticEnvelope> SyntheticRuntime::ack(const SyntheticEnvelope& e,
                                                const SyntheticRoute& route,
                                                std::vector<std::string> visited) const {
  // A missing or unreadable probe payload only leaves the probe id empty.
  SyntheticProbePayload probe;
  if (e.Payload.empty() ||
      !json::unmarshal(e.Payload.bytes, probe, json::ParseOptions{.strict = true})) {
    // Resetting drops whatever a failed parse may have written before it stopped.
    probe = SyntheticProbePayload{};
  }
  Result<std::string> payload = json::marshal(
      SyntheticProbeAckPayload{.ProbeID = probe.ProbeID, .Path = visited, .AcceptedAt = now()});
  if (!payload) return fail(payload.error());
  const std::string_view type = e.MessageType == SyntheticMessageRouteHealth
                                    ? SyntheticMessageRouteHealthAck
                                    : SyntheticMessageProbeAck;
  // The payload was marshalled above with its own copy of visited, so the list can be moved now.
  return answerEnvelope(e, route, type, std::move(visited), std::move(*payload));
}

Result<SyntheticEnvelope> SyntheticRuntime::ackTestService(const SyntheticEnvelope& e,
                                                           const SyntheticRoute& route,
                                                           std::vector<std::string> visited) const {
  // Receive ran the same check but kept only its verdict, so the request is decoded again here to
  // get the fields to echo.
  Result<SyntheticTestServiceRequest> request = checkedTestServiceRequest(e);
  if (!request) return fail(request.error());
  Result<std::string> payload =
      json::marshal(SyntheticTestServiceResponse{.RequestID = request->RequestID,
                                                 .OrganizationID = request->OrganizationID,
                                                 .ServiceType = request->ServiceType,
                                                 .EchoPayload = request->Payload,
                                                 .Path = visited,
                                                 .AcceptedAt = now()});
  if (!payload) return fail(payload.error());
  return answerEnvelope(e, route, SyntheticMessageTestServiceAck, std::move(visited),
                        std::move(*payload));
}

// Validates, logs the arrival, then either answers as the destination or forwards and waits for
// the next node's answer. Each hop's Receive thus returns only once the rest of the route has
// answered or failed.
Result<SyntheticEnvelope> SyntheticRuntime::Receive(const Context& ctx,
                                                    const SyntheticEnvelope& envelope) {
  // Refusals by this node go through here, so they are logged as well as returned. Errors from
  // building an answer or from send are returned directly and log no rejection.
  auto rejected = [&](const Error& err) -> Result<SyntheticEnvelope> {
    reject(envelope.RouteID, envelope.Channel, envelope.MessageType, err);
    return fail(err);
  };
  if (auto st = ensureEnabled(); !st) return rejected(st.error());
  Result<LookedUpRoute> looked = validateInbound(envelope);
  if (!looked) return rejected(looked.error());
  // Every receiving node checks a test-service request, intermediate ones included.
  if (envelope.MessageType == SyntheticMessageTestService) {
    if (auto request = checkedTestServiceRequest(envelope); !request)
      return rejected(request.error());
  }
  log(SyntheticLogEntry{.Event = "fabric_probe_received",
                        .RouteID = envelope.RouteID,
                        .ClusterID = envelope.ClusterID,
                        .Channel = envelope.Channel,
                        .MessageType = envelope.MessageType,
                        .TTL = envelope.TTL,
                        .HopCount = envelope.HopCount});

  std::vector<std::string> visited = envelope.Visited;
  // Added only after validation, which treats this node's presence in the list as a loop.
  visited.push_back(local_.NodeID);
  const SyntheticRoute& route = looked->route;
  // Decided before the transit TTL check, so a message that reaches its destination with TTL 1 is
  // still answered.
  if (local_.NodeID == route.DestinationNodeID) {
    if (envelope.MessageType == SyntheticMessageTestService)
      return ackTestService(envelope, route, std::move(visited));
    return ack(envelope, route, std::move(visited));
  }

  // Forwarding takes one from TTL, so 1 would arrive as 0 and the next node would refuse it.
  if (envelope.TTL <= 1) return rejected(ErrTTLExhausted);
  const std::vector<std::string>& path = looked->path;
  const std::ptrdiff_t index = indexOf(path, local_.NodeID);
  // Guards the read of index + 1 below: the last node of the path has no successor.
  if (index < 0 || static_cast<std::size_t>(index) + 1 >= path.size())
    return rejected(ErrInvalidRoutePath);
  const std::string& next = path[static_cast<std::size_t>(index) + 1];

  // Route id, channel, message type, payload and sequence pass through untouched. The rest is
  // advanced to suit the next node's checks: at b, TTL 3, HopCount 1 and Visited {a} become TTL 2,
  // HopCount 2 and Visited {a, b}, and 2 is c's index.
  SyntheticEnvelope copy = envelope;
  copy.From = local_;
  copy.To = PeerIdentity{.ClusterID = route.ClusterID, .NodeID = next};
  copy.TTL = envelope.TTL - 1;
  copy.HopCount = envelope.HopCount + 1;
  copy.Visited = std::move(visited);
  copy.SentAt = now();
  log(SyntheticLogEntry{.Event = "fabric_probe_forwarded",
                        .RouteID = copy.RouteID,
                        .ClusterID = copy.ClusterID,
                        .NextNodeID = next,
                        .Channel = copy.Channel,
                        .MessageType = copy.MessageType,
                        .TTL = copy.TTL,
                        .HopCount = copy.HopCount});
  // The stream's context bounds the forward: when the previous hop gives up,
  // so does this one. The next node's answer or error is returned unchanged.
  return send(ctx, next, copy);
}

}  // namespace qim::mesh

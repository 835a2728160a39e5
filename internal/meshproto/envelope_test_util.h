// Builders shared by the envelope tests: a valid envelope on the three-node
// route node-a -> node-b -> node-c as node-b receives it.
#pragma once

#include <string>

#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/production_envelope.h"
#include "internal/platform/time.h"

namespace qim::mesh::testing {

// A constant instant instead of the clock, so separate calls agree and the envelope's and the
// route's times can be compared exactly. The last argument gives the time a non-zero fraction of a
// second.
inline Time testNow() { return Time::from_civil(2026, 12, 15, 8, 0, 0, 123456789); }

// Matches validEnvelope's ClusterID and CurrentHopNodeID, so this is the node for which that
// envelope is in order.
inline PeerIdentity nodeB() { return PeerIdentity{.ClusterID = "cluster-1", .NodeID = "node-b"}; }

// PayloadLength and PayloadHash are computed from the argument, so any payload passed in gives a
// consistent envelope. A test that changes Payload.bytes afterwards has to renew both, unless the
// mismatch is what it wants.
inline ProductionEnvelope validEnvelope(std::string payload = R"({"k":"v"})") {
  ProductionEnvelope e{.FabricProtocolVersion = "mesh-control-v1",
                       .MessageID = "msg-1",
                       .RouteID = "r1",
                       .ClusterID = "cluster-1",
                       .SourceNodeID = "node-a",
                       .DestinationNodeID = "node-c",
                       .CurrentHopNodeID = "node-b",
                       .NextHopNodeID = "node-c",
                       .RoutePath = {"node-a", "node-b", "node-c"},
                       .VisitedNodeIDs = {"node-a"},
                       .ChannelClass = "vpn_packet",
                       .MessageType = "vpn.packet_batch",
                       .TTL = 7,
                       .HopCount = 1,
                       .CreatedAt = testNow(),
                       .ExpiresAt = testNow() + std::chrono::seconds(15),
                       .PayloadLength = static_cast<std::int64_t>(payload.size()),
                       .PayloadHash = productionPayloadHash(payload)};
  // Moved only after the length and hash have been taken; the default payload gives a
  // PayloadLength of 9.
  e.Payload.bytes = std::move(payload);
  return e;
}

// Agrees with validEnvelope on id, cluster, path and channel, and outlives it: 10 minutes against
// 15 seconds. MaxTTL and MaxHops stay 0, so the route sets no limit of its own.
inline SyntheticRoute routeABC() {
  return SyntheticRoute{.RouteID = "r1",
                        .ClusterID = "cluster-1",
                        .SourceNodeID = "node-a",
                        .DestinationNodeID = "node-c",
                        .Hops = {"node-a", "node-b", "node-c"},
                        .AllowedChannels = {"vpn_packet"},
                        .ExpiresAt = testNow() + std::chrono::minutes(10)};
}

}  // namespace qim::mesh::testing

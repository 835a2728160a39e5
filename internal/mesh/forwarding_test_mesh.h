// Test and benchmark support: a mesh node on loopback with everything the
// forwarding path needs: its own QUIC fabric server and carrier, production
// and synthetic forward transports planned from its neighbours' endpoint
// candidates, a production server record and a synthetic runtime. The
// fabric server's handlers read the record installed at the moment of each
// request, so a test can change a node's configuration between sends.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/fabric/fabric_quic_server.h"
#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/fabric_route_planner.h"
#include "internal/mesh/production_transport.h"
#include "internal/mesh/server.h"
#include "internal/mesh/synthetic_quic_transport.h"
#include "internal/mesh/synthetic_runtime.h"
#include "internal/platform/quic/node_cert.h"

namespace qim::mesh::testing {

// Routes, envelopes and nodes built here all carry this one cluster ID, so they agree on the
// cluster without the test passing it around.
inline const std::string kMeshCluster = "cluster-1";

// A QUIC endpoint candidate of `node` with its certificate pin.
inline PeerEndpointCandidate meshCandidate(std::string endpointID, std::string node,
                                           std::string address, std::string pin,
                                           std::int64_t priority = 10) {
  // The metadata JSON is joined from strings and `pin` goes in unescaped, so it must hold no quote
  // or backslash. A pin of `ab12` gives `{"peer_cert_sha256":"ab12"}`.
  return PeerEndpointCandidate{.EndpointID = std::move(endpointID),
                               .NodeID = std::move(node),
                               .Transport = "quic",
                               .Address = std::move(address),
                               .Reachability = "public",
                               .ConnectivityMode = "direct",
                               .Priority = priority,
                               .Metadata = json::Raw(R"({"peer_cert_sha256":")" + pin + R"("})")};
}

// A configured route along `hops` (first to last) for `channel`.
inline SyntheticRoute meshRoute(std::string id, std::vector<std::string> hops, std::string channel,
                                Time expires = Time::now() + std::chrono::minutes(30)) {
  // `hops` must not be empty, since both ends are read from it with `front()` and `back()`. A
  // single hop makes source and destination the same node. `hops` is copied rather than moved
  // because those reads need it intact.
  return SyntheticRoute{.RouteID = std::move(id),
                        .ClusterID = kMeshCluster,
                        .SourceNodeID = hops.front(),
                        .DestinationNodeID = hops.back(),
                        .Hops = hops,
                        .AllowedChannels = {std::move(channel)},
                        .ExpiresAt = expires};
}

// A valid production envelope that the first node of `path` sends to the
// second (the receiver of the first hop).
inline ProductionEnvelope meshEnvelope(const std::vector<std::string>& path, std::string routeID,
                                       std::string payload, std::string messageID = "msg-1") {
  // The clock is read once, so creation and expiry lie exactly one minute apart.
  const Time now = Time::now();
  // `path` needs at least two nodes because `path[1]` is read unconditionally. For {a, b, c} the
  // envelope is at current hop b with next hop c; for {a, b} both are b, the destination. The
  // sender a already counts as visited, which matches the hop count of 1.
  ProductionEnvelope e{.FabricProtocolVersion = "mesh-control-v1",
                       .MessageID = std::move(messageID),
                       .RouteID = std::move(routeID),
                       .ClusterID = kMeshCluster,
                       .SourceNodeID = path.front(),
                       .DestinationNodeID = path.back(),
                       .CurrentHopNodeID = path[1],
                       .NextHopNodeID = path.size() > 2 ? path[2] : path[1],
                       .RoutePath = path,
                       .VisitedNodeIDs = {path.front()},
                       .ChannelClass = "vpn_packet",
                       .MessageType = "vpn.packet_batch",
                       .TTL = 4,
                       .HopCount = 1,
                       .CreatedAt = now,
                       .ExpiresAt = now + std::chrono::minutes(1),
                       .PayloadLength = static_cast<std::int64_t>(payload.size()),
                       .PayloadHash = productionPayloadHash(payload)};
  // The payload is moved only now, because the length and hash above are computed from it.
  e.Payload.bytes = std::move(payload);
  return e;
}

// Use runs in two phases: construct all nodes and check `error()`, then call `connect()` with the
// neighbours' `candidate()` values. Ports are known only once the servers have started, so routes
// cannot be planned in the constructor. The handlers capture `this`, so a node must stay at one
// address and is not copyable.
class MeshTestNode {
 public:
  // Starts the node's fabric server on a free loopback port; `error()` tells
  // whether that worked.
  MeshTestNode(std::string nodeID, std::vector<SyntheticRoute> syntheticRoutes)
      : id_(std::move(nodeID)), syntheticRoutes_(std::move(syntheticRoutes)) {
    // The certificate comes first because both the server's TLS setup and the pin that neighbours
    // receive depend on it. If this fails, `runtime_` stays null, and `connect()` dereferences it,
    // so check `error()` before connecting.
    auto c = platform::quic::make_node_certificate(id_);
    if (!c) {
      err_ = c.error();
      return;
    }
    cert_ = *c;
    // Built before the server starts, since the synthetic handler dereferences `runtime_` as soon
    // as a request arrives. It has no transport until `connect()` supplies one.
    runtime_ = NewSyntheticRuntime({.Enabled = true,
                                    .Local = {.ClusterID = kMeshCluster, .NodeID = id_},
                                    .Routes = syntheticRoutes_});
    auto srv = StartQUICFabricServer(Context::background(),
                                     {.ListenAddr = "127.0.0.1:0",
                                      .TLSConfig = platform::quic::node_server_tls(cert_, {}),
                                      .ProductionForwardHandler =
                                          [this](const Context& ctx, const ProductionEnvelope& e) {
                                            // The temporary shared pointer from `record()` keeps
                                            // this record alive until the call returns, even if
                                            // `install()` swaps in another meanwhile. The lock is
                                            // already released by then, so the delivery callback
                                            // can take `mu_` without deadlock.
                                            return record()->ForwardProduction(ctx, e);
                                          },
                                      .SyntheticForwardHandler =
                                          [this](const Context& ctx, const SyntheticEnvelope& e) {
                                            return runtime_->Receive(ctx, e);
                                          }});
    if (!srv) {
      err_ = srv.error();
      return;
    }
    fabric_ = *srv;
  }
  ~MeshTestNode() {
    // Closing belongs in the body, while the state the handlers use still exists: `delivered_`,
    // `server_` and `mu_` are declared after `fabric_` and would be destroyed before it. The
    // pointer is null when construction failed.
    if (fabric_) (void)fabric_->Close();
  }
  MeshTestNode(const MeshTestNode&) = delete;
  MeshTestNode& operator=(const MeshTestNode&) = delete;

  const std::optional<Error>& error() const { return err_; }
  const std::string& id() const { return id_; }
  const std::string& pin() const { return cert_.sha256; }
  // Empty when the server did not start or reports no address.
  std::string address() const { return fabric_ ? fabric_->Addr().value_or("") : ""; }
  PeerEndpointCandidate candidate() const {
    return meshCandidate("ep-" + id_, id_, address(), pin());
  }

  // Plans the route sets toward `peers`, builds the forward transports on
  // this node's carrier and installs a record that forwards and delivers
  // along `productionRoutes`.
  void connect(const std::map<std::string, std::vector<PeerEndpointCandidate>>& peers,
               std::vector<SyntheticRoute> productionRoutes) {
    // Both transports are planned from the same route sets and share `carrier_`.
    auto sets = FabricRouteSetsForPeerEndpointCandidates(
        peers, {.ClusterID = kMeshCluster, .LocalNodeID = id_});
    production_ = NewQUICProductionForwardTransportFromRouteSets(sets, carrier_, id_);
    synthetic_ = NewQUICSyntheticTransportFromRouteSets(sets, carrier_);
    // The runtime object stays the same and only its configuration changes, using the synthetic
    // routes given at construction; `productionRoutes` affects the production record alone.
    runtime_->UpdateConfig(syntheticRoutes_, synthetic_);
    install(Server{.Local = {.ClusterID = kMeshCluster, .NodeID = id_},
                   .ProductionForwardingEnabled = true,
                   .ProductionEnvelopeDelivery =
                       [this](const Context&, const ProductionEnvelope& e) {
                         // Deliveries may arrive on a server thread while the test reads the list,
                         // hence the lock.
                         std::lock_guard lk(mu_);
                         delivered_.push_back(e);
                         return ok();
                       },
                   .ProductionForwardTransport = production_,
                   .DisableHTTPDataPlane = true,
                   .ProductionRoutes = std::move(productionRoutes)});
  }

  // Swaps the pointer and leaves the old record untouched, so a request already holding it
  // finishes with the configuration it started with.
  void install(Server s) {
    std::lock_guard lk(mu_);
    server_ = std::make_shared<const Server>(std::move(s));
  }
  std::shared_ptr<const Server> record() {
    std::lock_guard lk(mu_);
    return server_;
  }
  // Returns a copy, so the caller can inspect it without the lock while more envelopes arrive.
  std::vector<ProductionEnvelope> deliveries() {
    std::lock_guard lk(mu_);
    return delivered_;
  }
  void clearDeliveries() {
    std::lock_guard lk(mu_);
    delivered_.clear();
  }

  const std::shared_ptr<QUICFabricTransport>& carrier() const { return carrier_; }
  const std::shared_ptr<QUICProductionForwardTransport>& production() const { return production_; }
  const std::shared_ptr<QUICSyntheticTransport>& synthetic() const { return synthetic_; }
  const std::shared_ptr<SyntheticRuntime>& runtime() const { return runtime_; }

 private:
  std::string id_;
  std::vector<SyntheticRoute> syntheticRoutes_;
  std::optional<Error> err_;
  platform::quic::NodeCertificate cert_;
  std::shared_ptr<QUICFabricTransport> carrier_ = std::make_shared<QUICFabricTransport>();
  std::shared_ptr<SyntheticRuntime> runtime_;
  std::shared_ptr<QUICProductionForwardTransport> production_;
  std::shared_ptr<QUICSyntheticTransport> synthetic_;
  std::shared_ptr<QUICFabricServer> fabric_;
  // Guards `server_` and `delivered_`.
  std::mutex mu_;
  // Starts as a default record, so `record()` is never null, even for a request that arrives
  // before `connect()`.
  std::shared_ptr<const Server> server_ = std::make_shared<const Server>();
  std::vector<ProductionEnvelope> delivered_;
};

}  // namespace qim::mesh::testing

// Test and benchmark support: three nodes A -> B -> C on loopback where B is
// a mesh state assembled from the dev control plane that the caller
// re-applies with one of two loaded versions of its configuration while A
// sends production envelopes. A and C are forwarding_test_mesh nodes. Each
// version routes its own route ("r-v1", "r-v2") along a, b, c and reaches C
// at its own QUIC endpoint (own port and certificate), so the endpoint a
// frame arrives at tells which version's transport B forwarded it on.
//
//   RefreshForwardingMesh m;            // B runs version 0
//   m.reapply(1);                       // on the thread that owns B's state
//   auto r = m.send(1, "msg-1");        // from any thread
//   m.c(1).deliveries();
//
// Thread-safety: reapply() and the destructor on one thread; send() and the
// nodes' accessors from any thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/authority/ed25519_signer.h"
#include "internal/mesh/forwarding_test_mesh.h"
#include "internal/node/authority/mesh_config_load.h"
#include "internal/node/meshruntime/mesh_assembly.h"
#include "internal/node/meshruntime/mesh_refresh.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/mesh_config.h"

namespace qim::node_agent::testutil {

class RefreshForwardingMesh {
 public:
  static constexpr int kVersions = 2;
  static std::string routeOf(int version) { return "r-v" + std::to_string(version + 1); }

  // Starts everything; `error()` tells whether that worked.
  RefreshForwardingMesh() {
    if (Status st = setUp(); !st) err_ = st.error();
  }
  ~RefreshForwardingMesh() {
    if (mesh_.State && mesh_.State->StopListener) mesh_.State->StopListener();
    if (mesh_.Stop) mesh_.Stop();
    if (cancelable_) cancel_();
    if (mesh_.State) mesh_.State->Shutdown();
  }
  RefreshForwardingMesh(const RefreshForwardingMesh&) = delete;
  RefreshForwardingMesh& operator=(const RefreshForwardingMesh&) = delete;

  const std::optional<Error>& error() const { return err_; }
  syntheticMeshState& b() { return *mesh_.State; }
  mesh::testing::MeshTestNode& a() { return *a_; }
  // C's endpoint that version `version` of B's configuration dials.
  mesh::testing::MeshTestNode& c(int version) { return *c_[version]; }

  // Re-applies the loaded version to B as a refresh does.
  void reapply(int version) {
    applyRefreshedSyntheticMeshConfig(
        ctx_, cfg_, id_, *mesh_.State, loaded_[version],
        mesh::PeerIdentity{.ClusterID = id_.ClusterID, .NodeID = id_.NodeID}, "", Time::now());
  }

  // A sends one envelope on the version's route toward C through B.
  Result<mesh::ProductionForwardResult> send(
      int version, std::string messageID,
      std::string payload = R"({"packets":["RQAAFAAAQAA="],"count":1})") {
    return a_->production()->SendProduction(
        Context::background(), "b",
        mesh::testing::meshEnvelope({"a", "b", "c"}, routeOf(version), std::move(payload),
                                    std::move(messageID)));
  }

 private:
  Status setUp() {
    using mesh::testing::kMeshCluster;
    auto key = authority::Ed25519Signer::generate();
    if (!key) return fail(key.error());
    auto cp = devcp::ControlPlane::start({});
    if (!cp) return fail(cp.error());
    cp_ = std::move(*cp);
    svc_ = std::make_unique<devcp::MeshConfigService>(*key);
    for (Status st : {devcp::register_core_routes(*cp_), svc_->register_routes(*cp_)})
      if (!st) return fail(st.error());
    api_ = std::make_unique<client::Client>(cp_->base_url());
    id_.ClusterID = kMeshCluster;
    id_.NodeID = "b";
    id_.ClusterAuthorityFingerprint = svc_->fingerprint();
    id_.ClusterAuthorityPublicKey = svc_->key().public_key_base64();
    cfg_.BackendURL = cp_->base_url();
    cfg_.MeshSyntheticRuntimeEnabled = true;
    cfg_.MeshListenAddr = "127.0.0.1:0";
    cfg_.MeshQUICFabricEnabled = true;
    cfg_.MeshQUICFabricListenAddr = "127.0.0.1:0";

    std::vector<mesh::SyntheticRoute> routes;
    for (int v = 0; v < kVersions; ++v)
      routes.push_back(mesh::testing::meshRoute(routeOf(v), {"a", "b", "c"}, "vpn_packet"));
    a_ = std::make_unique<mesh::testing::MeshTestNode>("a", std::vector<mesh::SyntheticRoute>{});
    if (a_->error()) return fail(*a_->error());
    for (auto& c : c_) {
      c = std::make_unique<mesh::testing::MeshTestNode>("c", std::vector<mesh::SyntheticRoute>{});
      if (c->error()) return fail(*c->error());
      c->connect({}, routes);
    }

    auto [ctx, cancel] = with_cancel(Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
    cancelable_ = true;
    // Version 1 is loaded before B starts on version 0.
    if (Status st = serve(1); !st) return fail(st.error());
    auto second = loadRefreshedSyntheticMeshConfig(ctx_, cfg_, id_, api_.get(), "", {});
    if (!second) return fail(second.error());
    loaded_[1] = std::move(*second);
    if (Status st = serve(0); !st) return fail(st.error());
    mesh_ = startSyntheticMeshEndpoint(ctx_, cfg_, id_, api_.get());
    if (!mesh_.State || !mesh_.State->QUICFabricServer)
      return fail(errorf("mesh state without a QUIC endpoint: {}",
                         mesh_.State ? mesh_.State->QUICFabricError : "no state"));
    auto first =
        loadRefreshedSyntheticMeshConfig(ctx_, cfg_, id_, api_.get(), mesh_.State->Source, {});
    if (!first) return fail(first.error());
    loaded_[0] = std::move(*first);
    a_->connect({{"b",
                  {mesh::testing::meshCandidate("ep-b", "b", mesh_.State->QUICFabricListenAddr,
                                                mesh_.State->QUICFabricCertSHA256)}}},
                {});
    return ok();
  }

  // B's configuration of `version`, served by the dev control plane.
  Status serve(int version) {
    const mesh::testing::MeshTestNode& c = *c_[version];
    client::SyntheticMeshConfig cfg;
    cfg.Enabled = true;
    cfg.SchemaVersion = "qim.synthetic_mesh_config.v1";
    cfg.ClusterID = id_.ClusterID;
    cfg.LocalNodeID = id_.NodeID;
    cfg.ConfigVersion = "v-" + std::to_string(version + 1);
    cfg.ProductionForwarding = true;
    cfg.PeerEndpoints = std::map<std::string, std::string>{{"c", "quic://" + c.address()}};
    cfg.PeerEndpointCandidates = {
        {"c",
         {{.EndpointID = "c-v" + std::to_string(version + 1),
           .NodeID = "c",
           .Transport = "direct_quic",
           .Address = "quic://" + c.address(),
           .Reachability = "public",
           .ConnectivityMode = "direct",
           .Priority = 10,
           .Metadata = json::Raw(R"({"tls_cert_sha256":")" + c.pin() + R"("})")}}}};
    cfg.Routes = std::vector<client::SyntheticMeshRouteConfig>{
        {.RouteID = routeOf(version),
         .ClusterID = id_.ClusterID,
         .SourceNodeID = "a",
         .DestinationNodeID = "c",
         .Hops = std::vector<std::string>{"a", "b", "c"},
         .AllowedChannels = std::vector<std::string>{"vpn_packet"},
         .ExpiresAt = Time::now() + std::chrono::hours(24),
         .MaxTTL = 8}};
    auto text = json::marshal(cfg);
    if (!text) return fail(text.error());
    return svc_->set_config(id_.ClusterID, id_.NodeID, *text);
  }

  std::optional<Error> err_;
  // The nodes outlive B's state, whose carrier dials C.
  std::unique_ptr<mesh::testing::MeshTestNode> a_;
  std::array<std::unique_ptr<mesh::testing::MeshTestNode>, kVersions> c_;
  std::unique_ptr<devcp::ControlPlane> cp_;
  std::unique_ptr<devcp::MeshConfigService> svc_;
  std::unique_ptr<client::Client> api_;
  state::Identity id_;
  config::Config cfg_;
  Context ctx_ = Context::background();
  CancelFunc cancel_;
  bool cancelable_ = false;
  meshStart mesh_;
  std::array<loadedSyntheticMeshConfig, kVersions> loaded_;
};

}  // namespace qim::node_agent::testutil

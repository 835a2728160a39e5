// For tests: the dev control plane on loopback with its core routes and a
// signing mesh configuration service, a client of it, and node identities
// that pin the service's key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/authority/ed25519_signer.h"
#include "internal/client/client.h"
#include "internal/client/mesh_config_records.h"
#include "internal/state/identity.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/mesh_config.h"

namespace qim::node_agent::testutil {

class DevMeshControlPlane {
 public:
  // Starts it; failures are reported to the running test (check `ok()`).
  DevMeshControlPlane() {
    auto cp = devcp::ControlPlane::start({});
    if (!cp) {
      ADD_FAILURE() << cp.error().message();
      return;
    }
    cp_ = std::move(*cp);
    EXPECT_TRUE(devcp::register_core_routes(*cp_).has_value());
    svc_ = std::make_unique<devcp::MeshConfigService>(*authority::Ed25519Signer::generate());
    EXPECT_TRUE(svc_->register_routes(*cp_).has_value());
    client_ = std::make_unique<client::Client>(cp_->base_url());
  }

  bool ok() const { return cp_ && client_; }
  devcp::ControlPlane& cp() const { return *cp_; }
  devcp::MeshConfigService& service() const { return *svc_; }
  const client::Client* client() const { return client_.get(); }
  std::string baseURL() const { return cp_->base_url(); }

  // Node `node` of `cluster`, pinning the service's key.
  state::Identity identity(std::string cluster, std::string node) const {
    state::Identity id;
    id.ClusterID = std::move(cluster);
    id.NodeID = std::move(node);
    id.ClusterAuthorityFingerprint = svc_->fingerprint();
    id.ClusterAuthorityPublicKey = svc_->key().public_key_base64();
    return id;
  }

  // Serves `c`, signed, to the node of `id`.
  void serve(const state::Identity& id, const client::SyntheticMeshConfig& c) const {
    EXPECT_TRUE(svc_->set_config(id.ClusterID, id.NodeID, *json::marshal(c)).has_value());
  }

  size_t configRequests() const { return cp_->calls(devcp::MeshConfigRoute).size(); }

 private:
  // The service outlives the server whose route calls it.
  std::unique_ptr<devcp::MeshConfigService> svc_;
  std::unique_ptr<devcp::ControlPlane> cp_;
  std::unique_ptr<client::Client> client_;
};

}  // namespace qim::node_agent::testutil

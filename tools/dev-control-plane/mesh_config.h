// Signed mesh configurations in the dev control plane: one configuration per
// node, set by tests, answered on
//
//   GET /clusters/{cluster_id}/nodes/{node_id}/mesh/synthetic-config
//       -> {"synthetic_mesh_config": ...}   (404 for a node without one)
//
// signed with the cluster authority key the approvals are signed with: the
// service adds "authority_required": true, the authority descriptor, the
// snapshot payload (with "config_sha256" the canonical hash of the object
// without its payload and signature) and the detached signature. The object
// is sent pretty-printed with its keys in reverse order (the payload too), so
// only a hash over the canonical form verifies. Tests edit the configuration
// before or after signing, or have it served unsigned (as it was set).
//
// Thread-safety: every operation may be called from any thread, also while
// requests are served.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/authority/ed25519_signer.h"
#include "internal/client/enrollment_records.h"
#include "internal/platform/error.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::devcp {

// The route's name on the ControlPlane (for answers and calls).
inline constexpr std::string_view MeshConfigRoute = "synthetic_mesh_config";

// JSON object members as (key, JSON value text), in order.
using Members = std::vector<std::pair<std::string, std::string>>;

// A configuration as built for one request. `config` holds the object's
// members without "authority_payload" and "authority_signature" (the
// descriptor is among them as "cluster_authority" when signed); `payload` the
// snapshot's members in record order. Before signing, a "config_sha256" left
// at "" is filled with the hash of `config`.
struct MeshConfigDraft {
  std::string cluster_id = {};
  std::string node_id = {};
  Members config = {};
  Members payload = {};
  std::optional<client::ClusterSignature> signature = {};  // set once signed

  // The value text of `key` in `members`, added at the end ("null") when missing.
  static std::string& member(Members& members, const std::string& key);
  // Removes `key` from `members`.
  static void erase(Members& members, const std::string& key);
};

class MeshConfigService {
 public:
  explicit MeshConfigService(authority::Ed25519Signer key);

  // Registers the route on `cp` under MeshConfigRoute.
  Status register_routes(ControlPlane& cp);

  // The configuration for node `node_id` of `cluster_id`: a JSON object
  // (a marshalled client::SyntheticMeshConfig, or any object text). Errors
  // when it is not one JSON object.
  Status set_config(const std::string& cluster_id, const std::string& node_id,
                    std::string_view config_json);
  void remove_config(const std::string& cluster_id, const std::string& node_id);

  // Sign configurations (the default) or serve them as they were set.
  void set_signing(bool sign);
  // Edits every draft before it is signed (what is signed changes).
  void set_before_sign(std::function<void(MeshConfigDraft&)> edit);
  // Edits every draft after signing (the signature stays as it was); when
  // not signing, just before it is sent.
  void set_after_sign(std::function<void(MeshConfigDraft&)> edit);

  const authority::Ed25519Signer& key() const { return key_; }
  std::string fingerprint() const;

  // The reply body for the node, or nullopt when it has no configuration.
  Result<std::optional<std::string>> reply(const std::string& cluster_id,
                                           const std::string& node_id) const;

 private:
  Status sign(MeshConfigDraft& d) const;

  const authority::Ed25519Signer key_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Members> configs_;
  bool signing_ = true;
  std::function<void(MeshConfigDraft&)> before_sign_;
  std::function<void(MeshConfigDraft&)> after_sign_;
};

}  // namespace qim::devcp

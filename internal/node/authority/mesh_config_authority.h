// Verification of a mesh configuration fetched from the control plane
// against the cluster authority's signed snapshot of it, and the
// configuration hash that snapshot names.
//
// Thread-safety: pure functions of their arguments (verification reads the
// clock for the snapshot's expiry).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/client/mesh_config_records.h"
#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

inline constexpr std::string_view MeshConfigSnapshotSchemaVersion =
    "qim.cluster.mesh_config_snapshot.v1";

// The snapshot the authority signs, carried as raw JSON in the
// configuration's "authority_payload". Every key is always written.
struct controlPlaneMeshConfigAuthorityPayload {
  static constexpr std::string_view kGoType = "main.controlPlaneMeshConfigAuthorityPayload";
  std::string SchemaVersion;          // "schema_version"
  std::string ClusterID;              // "cluster_id"
  std::string LocalNodeID;            // "local_node_id"
  std::string ConfigVersion;          // "config_version"
  std::string ConfigSHA256;           // "config_sha256"
  Time IssuedAt;                      // "issued_at" (not checked)
  Time ExpiresAt;                     // "expires_at"; the zero time never expires
  bool ControlPlaneOnly = false;      // "control_plane_only"
  bool ProductionForwarding = false;  // "production_forwarding"
  bool operator==(const controlPlaneMeshConfigAuthorityPayload&) const = default;
};

void write_json(json::Writer& w, const controlPlaneMeshConfigAuthorityPayload& p);
Status read_json(const json::Value& v, controlPlaneMeshConfigAuthorityPayload& p,
                 const json::Scope& at);

// True for a raw value that carries nothing: blank, "{}" or "null" after
// trimming.
bool rawMessageEmpty(const json::Raw& raw);

// Lower-case hexadecimal SHA-256 of the canonical JSON of the configuration
// object without its "authority_payload" and "authority_signature" keys.
// Computed over the received bytes (Raw) with every other key kept, keys the
// record does not know included, so white space and key order do not matter
// and any other change does. A record built in memory (Raw empty by
// rawMessageEmpty) is hashed over its encoding without the two. Errors:
// "decode raw control-plane synthetic mesh config for authority hash: ...",
// "hash raw control-plane synthetic mesh config authority payload: ...",
// "marshal control-plane synthetic mesh config for authority hash: ...",
// "hash control-plane synthetic mesh config authority payload: ...".
Result<std::string> syntheticMeshConfigAuthorityHash(const client::SyntheticMeshConfig& cfg);

// Checks that `cfg` is the configuration the cluster authority signed for
// the node of `id`; the first failed check gives its error. A configuration
// with "authority_required" false that carries no authority part at all
// passes unchecked. Otherwise, in order: descriptor and signature present;
// descriptor schema, cluster and algorithm; signature fingerprint; the pins
// (the identity's, else the settings', trimmed); the Ed25519 signature over
// the payload; the payload's schema, cluster, node, version, forwarding
// flags and expiry; the configuration hash. Every comparison but the pins is
// exact. Texts: "control-plane synthetic mesh config requires cluster
// authority", "... requires authority payload and signature", "... authority
// schema mismatch", "... authority cluster mismatch", "... authority
// algorithm mismatch", "... signature fingerprint mismatch", "... authority
// fingerprint mismatch", "... authority public key mismatch", "verify
// control-plane synthetic mesh config authority signature: <cause>",
// "decode control-plane synthetic mesh config authority payload: <cause>",
// "... authority payload schema mismatch", "... payload cluster mismatch",
// "... payload node mismatch", "... payload version mismatch", "synthetic
// mesh config authority payload control-plane/production forwarding flags
// mismatch", "synthetic mesh config authority payload production forwarding
// mismatch", "... authority payload expired", the hash's error, "... authority
// payload hash mismatch" ("..." being "control-plane synthetic mesh config").
Status verifyControlPlaneSyntheticMeshConfig(const client::SyntheticMeshConfig& cfg,
                                             const state::Identity& id,
                                             const config::Config& settings);
// As above, with the current time from `now`, asked only by the expiry check.
Status verifyControlPlaneSyntheticMeshConfig(const client::SyntheticMeshConfig& cfg,
                                             const state::Identity& id,
                                             const config::Config& settings,
                                             const std::function<Time()>& now);

}  // namespace qim::node_agent

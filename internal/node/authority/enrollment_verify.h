// Verification of an approved node's bootstrap against the cluster authority,
// before enrollment stores it.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>

#include "internal/client/enrollment_records.h"
#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

inline constexpr std::string_view NodeApprovalSchemaVersion = "qim.cluster.node_approval.v1";
inline constexpr std::string_view ClusterAuthoritySchemaVersion = "qim.cluster_authority.v1";
inline constexpr std::string_view ClusterAuthorityQuorumSchemaVersion =
    "qim.cluster_authority.quorum.v1";

// The signed approval payload ("authority_payload" of the bootstrap).
struct nodeApprovalAuthorityPayload {
  static constexpr std::string_view kGoType = "main.nodeApprovalAuthorityPayload";
  std::string SchemaVersion;                 // "schema_version"
  std::string ClusterID;                     // "cluster_id"
  std::string JoinRequestID;                 // "join_request_id"
  std::string NodeID;                        // "node_id"
  std::string NodeFingerprint;               // "node_fingerprint"
  std::string IdentityStatus;                // "identity_status"
  std::string HeartbeatEndpoint;             // "heartbeat_endpoint"
  std::string ApprovedByUserID;              // "approved_by_user_id"
  std::string ClusterAuthorityQuorumSHA256;  // "cluster_authority_quorum_sha256", omitempty
  Time IssuedAt;                             // "issued_at"
  bool ControlPlaneOnly = false;             // "control_plane_only"
  bool ProductionForwarding = false;         // "production_forwarding"
  bool operator==(const nodeApprovalAuthorityPayload&) const = default;
};

void write_json(json::Writer& w, const nodeApprovalAuthorityPayload& p);
Status read_json(const json::Value& v, nodeApprovalAuthorityPayload& p, const json::Scope& at);

// The ordered checks of an approval; the first that fails gives its error:
//   "node bootstrap missing cluster authority",
//   "node bootstrap missing authority payload or signature",
//   "node bootstrap identity mismatch",
//   "node bootstrap cluster authority descriptor mismatch",
//   "node bootstrap authority fingerprint mismatch",
//   "node bootstrap pinned authority fingerprint mismatch",
//   "node bootstrap pinned authority public key mismatch",
//   "verify node bootstrap authority signature: <VerifyRaw error>",
//   "decode node bootstrap authority payload: <decoder error>",
//   "node bootstrap authority payload mismatch",
//   "node bootstrap authority payload join request mismatch",
//   "decode node bootstrap cluster authority quorum: <decoder error>",
//   "node bootstrap cluster authority quorum descriptor mismatch",
//   "hash node bootstrap cluster authority quorum: <error>",
//   "node bootstrap cluster authority quorum hash mismatch".
// `id` is the working identity: its ClusterID is the enrollment cluster id,
// its pins (before the configuration's) and pending join request id apply.
Status verifyEnrollmentBootstrap(const client::NodeBootstrap& bootstrap, const state::Identity& id,
                                 const config::Config& cfg);

}  // namespace qim::node_agent

/*
 * Pairs the JSON keys of the enrollment records with the members that hold them. Each block passes
 * its members to f in the order the structs declare them, and the codec lines at the end name the
 * same seven records. The key texts are the wire format shared with the control plane, so renaming
 * a member is harmless while changing a key is not.
 */
#include "internal/client/enrollment_records.h"

#include "internal/client/record_fields.h"

namespace qim::client {

QIM_CLIENT_FIELDS(EnrollRequest) {
  f("cluster_id", r.ClusterID);
  f("join_token", r.JoinToken);
  f("node_name", r.NodeName);
  f("node_fingerprint", r.NodeFingerprint);
  f("public_key", r.PublicKey);
  // Not marked omitempty, so an unset value goes out as null; the request test compares these
  // bytes exactly.
  f("reported_capabilities", r.ReportedCapabilities);
  f("reported_facts", r.ReportedFacts);
  f("requested_roles", r.RequestedRoles);
}

QIM_CLIENT_FIELDS(EnrollResponse) {
  f("status", r.Status);
  f("join_request", r.JoinRequest);
}

QIM_CLIENT_FIELDS(EnrollmentBootstrapRequest) {
  f("cluster_id", r.ClusterID);
  f("node_fingerprint", r.NodeFingerprint);
  f("public_key", r.PublicKey);
}

QIM_CLIENT_FIELDS(ClusterAuthorityDescriptor) {
  f("schema_version", r.SchemaVersion);
  f("cluster_id", r.ClusterID);
  f("authority_state", r.AuthorityState);
  f("key_algorithm", r.KeyAlgorithm);
  f("public_key", r.PublicKey);
  f("public_key_fingerprint", r.PublicKeyFingerprint);
  f("created_at", r.CreatedAt);
  f("updated_at", r.UpdatedAt);
}

QIM_CLIENT_FIELDS(ClusterSignature) {
  f("schema_version", r.SchemaVersion);
  f("algorithm", r.Algorithm);
  f("key_fingerprint", r.KeyFingerprint);
  f("signature", r.Signature);
  f("signed_at", r.SignedAt);
}

QIM_CLIENT_FIELDS(NodeBootstrap) {
  f("node_id", r.NodeID);
  f("cluster_id", r.ClusterID);
  f("identity_status", r.IdentityStatus);
  f("certificate", r.Certificate);
  f("heartbeat_endpoint", r.HeartbeatEndpoint);
  // These four may be missing from a bootstrap, unlike certificate, which is written as null when
  // absent.
  f.omitempty("cluster_authority", r.ClusterAuthority);
  f.omitempty("cluster_authority_quorum", r.ClusterAuthorityQuorum);
  f.omitempty("authority_payload", r.AuthorityPayload);
  f.omitempty("authority_signature", r.AuthoritySignature);
}

QIM_CLIENT_FIELDS(EnrollmentBootstrapResponse) {
  f("status", r.Status);
  f("join_request", r.JoinRequest);
  // The key differs from the member's name, Bootstrap.
  f.omitempty("node_bootstrap", r.Bootstrap);
}

QIM_CLIENT_RECORD_CODEC(EnrollRequest)
QIM_CLIENT_RECORD_CODEC(EnrollResponse)
QIM_CLIENT_RECORD_CODEC(EnrollmentBootstrapRequest)
QIM_CLIENT_RECORD_CODEC(ClusterAuthorityDescriptor)
QIM_CLIENT_RECORD_CODEC(ClusterSignature)
QIM_CLIENT_RECORD_CODEC(NodeBootstrap)
QIM_CLIENT_RECORD_CODEC(EnrollmentBootstrapResponse)

}  // namespace qim::client

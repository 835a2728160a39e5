/*
 * Decides whether an approval received for this node may be trusted, by narrowing from unsigned
 * data to signed data. The descriptor, the signature's fingerprint and any pins are compared
 * first, then the signature is verified, and only then is the payload decoded and compared with
 * the bootstrap and the identity. A quorum, if sent, is tied to the signed payload by its hash.
 * The first failed step returns its error, so the order of the steps decides which message a
 * caller sees.
 */
#include "internal/node/authority/enrollment_verify.h"

#include "internal/authority/quorum.h"
#include "internal/authority/signature.h"
#include "internal/node/authority/mesh_config_authority.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

void write_json(json::Writer& w, const nodeApprovalAuthorityPayload& p) {
  json::ObjectWriter o(w);
  o.field("schema_version", p.SchemaVersion)
      .field("cluster_id", p.ClusterID)
      .field("join_request_id", p.JoinRequestID)
      .field("node_id", p.NodeID)
      .field("node_fingerprint", p.NodeFingerprint)
      .field("identity_status", p.IdentityStatus)
      .field("heartbeat_endpoint", p.HeartbeatEndpoint)
      .field("approved_by_user_id", p.ApprovedByUserID)
      .field_omitempty("cluster_authority_quorum_sha256", p.ClusterAuthorityQuorumSHA256)
      .field("issued_at", p.IssuedAt)
      .field("control_plane_only", p.ControlPlaneOnly)
      .field("production_forwarding", p.ProductionForwarding);
}

// The keys must stay the same as in write_json above. Field errors are collected by the reader and
// surface in finish(), so its status has to be returned.
Status read_json(const json::Value& v, nodeApprovalAuthorityPayload& p, const json::Scope& at) {
  json::ObjectReader o(v, at, "nodeApprovalAuthorityPayload", nodeApprovalAuthorityPayload::kGoType);
  o.get("schema_version", p.SchemaVersion)
      .get("cluster_id", p.ClusterID)
      .get("join_request_id", p.JoinRequestID)
      .get("node_id", p.NodeID)
      .get("node_fingerprint", p.NodeFingerprint)
      .get("identity_status", p.IdentityStatus)
      .get("heartbeat_endpoint", p.HeartbeatEndpoint)
      .get("approved_by_user_id", p.ApprovedByUserID)
      .get("cluster_authority_quorum_sha256", p.ClusterAuthorityQuorumSHA256)
      .get("issued_at", p.IssuedAt)
      .get("control_plane_only", p.ControlPlaneOnly)
      .get("production_forwarding", p.ProductionForwarding);
  return o.finish();
}

Status verifyEnrollmentBootstrap(const client::NodeBootstrap& b, const state::Identity& id,
                                 const config::Config& cfg) {
  if (!b.ClusterAuthority) return fail("node bootstrap missing cluster authority");
  // The variable shares its name with the namespace. `authority::` further down still means the
  // namespace, because name lookup before `::` ignores variables.
  const client::ClusterAuthorityDescriptor& authority = *b.ClusterAuthority;
  if (!b.AuthoritySignature || rawMessageEmpty(b.AuthorityPayload)) {
    return fail("node bootstrap missing authority payload or signature");
  }
  const client::ClusterSignature& signature = *b.AuthoritySignature;
  // The status only has to be present at this point; its value is compared with the signed payload
  // later.
  if (b.ClusterID != id.ClusterID || b.NodeID.empty() || b.IdentityStatus.empty()) {
    return fail("node bootstrap identity mismatch");
  }
  if (authority.SchemaVersion != ClusterAuthoritySchemaVersion ||
      authority.ClusterID != b.ClusterID || authority.KeyAlgorithm != "ed25519") {
    return fail("node bootstrap cluster authority descriptor mismatch");
  }
  // So far the fingerprint is just text that both records agree on. VerifyRaw later refuses a
  // public key that does not match it, which links signature, descriptor and key.
  if (signature.KeyFingerprint != authority.PublicKeyFingerprint) {
    return fail("node bootstrap authority fingerprint mismatch");
  }
  // Pins from an earlier approval come before the configuration's.
  std::string pinned_fingerprint =
      strings::FirstNonEmpty({id.ClusterAuthorityFingerprint, cfg.ClusterAuthorityFingerprint});
  // Fingerprint and key pins are resolved separately, so one may come from the identity and the
  // other from the configuration. An empty pin skips its own comparison only.
  if (!pinned_fingerprint.empty() && pinned_fingerprint != authority.PublicKeyFingerprint) {
    return fail("node bootstrap pinned authority fingerprint mismatch");
  }
  std::string pinned_key =
      strings::FirstNonEmpty({id.ClusterAuthorityPublicKey, cfg.ClusterAuthorityPublicKey});
  if (!pinned_key.empty() && pinned_key != authority.PublicKey) {
    return fail("node bootstrap pinned authority public key mismatch");
  }
  authority::Signature sig{signature.SchemaVersion, signature.Algorithm, signature.KeyFingerprint,
                           signature.Signature};
  // The signature covers the payload's canonical form, so whitespace and member order may differ
  // from what was signed. This must precede the decode, since the fields below are relied on as
  // signed values.
  if (auto st = authority::VerifyRaw(authority.PublicKey, b.AuthorityPayload.bytes, sig); !st) {
    return fail(wrap("verify node bootstrap authority signature", st.error()));
  }
  nodeApprovalAuthorityPayload payload;
  // Strict decoding still accepts unknown members, but a member of the wrong type is an error.
  if (auto st = json::unmarshal(b.AuthorityPayload.bytes, payload, {.strict = true}); !st) {
    return fail(wrap("decode node bootstrap authority payload", st.error()));
  }
  // The bootstrap's own node id, status and heartbeat endpoint lie outside the signature; equality
  // with the payload is what vouches for them. The comparison is exact, so "Approved" does not
  // match "approved". IssuedAt and ApprovedByUserID are not compared.
  if (payload.SchemaVersion != NodeApprovalSchemaVersion || payload.ClusterID != b.ClusterID ||
      payload.NodeID != b.NodeID || payload.NodeFingerprint != id.NodeFingerprint ||
      payload.IdentityStatus != b.IdentityStatus ||
      payload.HeartbeatEndpoint != b.HeartbeatEndpoint || !payload.ControlPlaneOnly ||
      payload.ProductionForwarding) {
    return fail("node bootstrap authority payload mismatch");
  }
  // Ties the approval to the request this node is waiting on; with no pending id there is nothing
  // to compare.
  if (!id.PendingJoinRequestID.empty() && payload.JoinRequestID != id.PendingJoinRequestID) {
    return fail("node bootstrap authority payload join request mismatch");
  }
  // Without a quorum the payload's quorum hash is not examined.
  if (rawMessageEmpty(b.ClusterAuthorityQuorum)) return ok();
  authority::QuorumDescriptor quorum;
  if (auto st = json::unmarshal(b.ClusterAuthorityQuorum.bytes, quorum, {.strict = true}); !st) {
    return fail(wrap("decode node bootstrap cluster authority quorum", st.error()));
  }
  if (quorum.SchemaVersion != ClusterAuthorityQuorumSchemaVersion ||
      quorum.ClusterID != b.ClusterID) {
    return fail("node bootstrap cluster authority quorum descriptor mismatch");
  }
  auto hash = authority::QuorumDescriptorHash(quorum);
  if (!hash) return fail(wrap("hash node bootstrap cluster authority quorum", hash.error()));
  // The quorum is not covered by the signature directly. The signed hash covers it, so a payload
  // without a hash is refused as soon as a quorum is present.
  if (payload.ClusterAuthorityQuorumSHA256.empty() ||
      payload.ClusterAuthorityQuorumSHA256 != *hash) {
    return fail("node bootstrap cluster authority quorum hash mismatch");
  }
  return ok();
}

}  // namespace qim::node_agent

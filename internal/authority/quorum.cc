/*
 * Converts the quorum descriptor and its members to and from JSON and hashes the encoded form. The
 * hash re-encodes the struct and passes the text to HashRaw, which canonicalises it, so the key
 * order used by the writers does not affect the result.
 */
#include "internal/authority/quorum.h"

#include "internal/authority/signature.h"

namespace qim::authority {

// The two key fields are written even when empty, the others are dropped. Moving a field between
// these groups changes the hash of each descriptor where it is empty.
void write_json(json::Writer& w, const QuorumMember& m) {
  json::ObjectWriter o(w);
  o.field_omitempty("node_id", m.NodeID)
      .field_omitempty("role", m.Role)
      .field("public_key", m.PublicKey)
      .field("public_key_fingerprint", m.PublicKeyFingerprint)
      .field_omitempty("scopes", m.Scopes);
}

Status read_json(const json::Value& v, QuorumMember& m, const json::Scope& at) {
  json::ObjectReader o(v, at, "QuorumMember", QuorumMember::kGoType);
  o.get("node_id", m.NodeID)
      .get("role", m.Role)
      .get("public_key", m.PublicKey)
      .get("public_key_fingerprint", m.PublicKeyFingerprint)
      .get("scopes", m.Scopes);
  // The chained get calls report nothing here; the status of the whole object comes from finish().
  return o.finish();
}

void write_json(json::Writer& w, const QuorumDescriptor& q) {
  json::ObjectWriter o(w);
  o.field("schema_version", q.SchemaVersion)
      .field("cluster_id", q.ClusterID)
      .field("epoch", q.Epoch)
      .field("threshold", q.Threshold)
      .field("members", q.Members);
}

Status read_json(const json::Value& v, QuorumDescriptor& q, const json::Scope& at) {
  json::ObjectReader o(v, at, "QuorumDescriptor", QuorumDescriptor::kGoType);
  o.get("schema_version", q.SchemaVersion)
      .get("cluster_id", q.ClusterID)
      .get("epoch", q.Epoch)
      .get("threshold", q.Threshold)
      .get("members", q.Members);
  return o.finish();
}

Result<std::string> QuorumDescriptorHash(const QuorumDescriptor& q) {
  // An encoding failure leaves nothing to hash: HashRaw reports it as an
  // empty payload.
  auto encoded = json::marshal(q);
  return HashRaw(encoded ? std::string_view(*encoded) : std::string_view());
}

}  // namespace qim::authority

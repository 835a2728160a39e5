/*
 * Checks that a mesh configuration is the one the cluster authority signed for this node. The
 * signature covers only a small payload, and the payload carries a hash of the configuration, so
 * the two together cover the whole object. Verification goes from descriptor to pins to signature,
 * only then decodes the payload and compares it with the identity and the configuration, and
 * recomputes the hash last. The hash is taken from the received text, or from a fresh encoding
 * when the record has no such text. Nothing is kept between calls, and failures come back as error
 * values.
 */
#include "internal/node/authority/mesh_config_authority.h"

#include "internal/authority/signature.h"
#include "internal/node/authority/enrollment_verify.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {
namespace {

constexpr std::string_view kPayloadKey = "authority_payload";
constexpr std::string_view kSignatureKey = "authority_signature";

// The received object without the two excluded keys, as a JSON object text.
// Go decodes it into a map and deletes the keys exactly: a key spelt in
// another letter case stays, and repeated keys collapse to the last, as the
// canonical form does too.
Result<std::string> rawWithoutAuthority(const json::Raw& raw) {
  auto doc = json::Document::parse(raw.bytes, {.strict = true});
  if (!doc) return fail(doc.error());
  const json::Value root = doc->root();
  // The check is needed because any JSON value parses: "[1]" gets this far and is refused here
  // with a type error that names the array.
  if (root.kind() != json::Kind::Object) {
    return fail(json::type_error(json::kind_name(root.kind()), {}, "map[string]json.RawMessage"));
  }
  std::string out;
  out.reserve(raw.bytes.size());
  out += '{';
  bool first = true;
  for (const json::Member& m : root.members()) {
    std::string name = m.name();
    // The name is compared in its decoded form and written again by append_string, while the value
    // is copied as received, so numbers and nested objects reach the hash step unaltered.
    if (name == kPayloadKey || name == kSignatureKey) continue;
    // The flag falls only once a member is written, so a skipped first key leaves no stray comma:
    // {"authority_payload":{},"a":1,"b":2} becomes {"a":1,"b":2}.
    if (!first) out += ',';
    first = false;
    json::append_string(out, name);
    out += ':';
    out += m.value.raw();
  }
  out += '}';
  return out;
}

}  // namespace

void write_json(json::Writer& w, const controlPlaneMeshConfigAuthorityPayload& p) {
  json::ObjectWriter o(w);
  o.field("schema_version", p.SchemaVersion)
      .field("cluster_id", p.ClusterID)
      .field("local_node_id", p.LocalNodeID)
      .field("config_version", p.ConfigVersion)
      .field("config_sha256", p.ConfigSHA256)
      .field("issued_at", p.IssuedAt)
      .field("expires_at", p.ExpiresAt)
      .field("control_plane_only", p.ControlPlaneOnly)
      .field("production_forwarding", p.ProductionForwarding);
}

// A key that is absent leaves its field at the default, so a payload without "expires_at" keeps
// the zero time and does not expire. Type errors are collected by the reader and returned by
// finish(). The key names must stay equal to those in write_json.
Status read_json(const json::Value& v, controlPlaneMeshConfigAuthorityPayload& p,
                 const json::Scope& at) {
  json::ObjectReader o(v, at, "controlPlaneMeshConfigAuthorityPayload",
                       controlPlaneMeshConfigAuthorityPayload::kGoType);
  o.get("schema_version", p.SchemaVersion)
      .get("cluster_id", p.ClusterID)
      .get("local_node_id", p.LocalNodeID)
      .get("config_version", p.ConfigVersion)
      .get("config_sha256", p.ConfigSHA256)
      .get("issued_at", p.IssuedAt)
      .get("expires_at", p.ExpiresAt)
      .get("control_plane_only", p.ControlPlaneOnly)
      .get("production_forwarding", p.ProductionForwarding);
  return o.finish();
}

bool rawMessageEmpty(const json::Raw& raw) {
  std::string_view t = strings::TrimSpace(raw.bytes);
  // Only the outer space is trimmed before the exact comparison: " null " counts as empty, "{ }"
  // does not.
  return t.empty() || t == "{}" || t == "null";
}

Result<std::string> syntheticMeshConfigAuthorityHash(const client::SyntheticMeshConfig& cfg) {
  if (rawMessageEmpty(cfg.Raw)) {
    // Works on a copy because the caller's record must keep its payload and signature. Raw is
    // cleared too, so blank, "null" and "{}" all lead to the same encoding. The cluster authority
    // descriptor stays in and is part of the hash.
    client::SyntheticMeshConfig copy = cfg;
    copy.Raw = {};
    copy.AuthorityPayload = {};
    copy.AuthoritySignature.reset();
    auto text = json::marshal(copy);
    if (!text) {
      return fail(
          wrap("marshal control-plane synthetic mesh config for authority hash", text.error()));
    }
    auto hash = authority::HashRaw(*text);
    if (!hash) {
      return fail(wrap("hash control-plane synthetic mesh config authority payload", hash.error()));
    }
    return hash;
  }
  auto text = rawWithoutAuthority(cfg.Raw);
  if (!text) {
    return fail(
        wrap("decode raw control-plane synthetic mesh config for authority hash", text.error()));
  }
  auto hash = authority::HashRaw(*text);
  if (!hash) {
    return fail(
        wrap("hash raw control-plane synthetic mesh config authority payload", hash.error()));
  }
  return hash;
}

Status verifyControlPlaneSyntheticMeshConfig(const client::SyntheticMeshConfig& cfg,
                                             const state::Identity& id,
                                             const config::Config& settings) {
  return verifyControlPlaneSyntheticMeshConfig(cfg, id, settings, [] { return Time::now(); });
}

Status verifyControlPlaneSyntheticMeshConfig(const client::SyntheticMeshConfig& cfg,
                                             const state::Identity& id,
                                             const config::Config& settings,
                                             const std::function<Time()>& now) {
  // A control plane that does not sign sends none of the parts; one that
  // signs says so with "authority_required", and then nothing is waived.
  if (!cfg.AuthorityRequired && !cfg.ClusterAuthority && cfg.AuthorityPayload.empty() &&
      !cfg.AuthoritySignature) {
    return ok();
  }
  if (!cfg.ClusterAuthority) {
    return fail("control-plane synthetic mesh config requires cluster authority");
  }
  // Here "{}" and "null" do count as missing, since neither can hold a snapshot to verify.
  if (!cfg.AuthoritySignature || rawMessageEmpty(cfg.AuthorityPayload)) {
    return fail("control-plane synthetic mesh config requires authority payload and signature");
  }
  const client::ClusterAuthorityDescriptor& authority = *cfg.ClusterAuthority;
  const client::ClusterSignature& signature = *cfg.AuthoritySignature;
  if (authority.SchemaVersion != ClusterAuthoritySchemaVersion) {
    return fail("control-plane synthetic mesh config authority schema mismatch");
  }
  // Both comparisons together also force the configuration's cluster to equal the identity's.
  if (authority.ClusterID != id.ClusterID || authority.ClusterID != cfg.ClusterID) {
    return fail("control-plane synthetic mesh config authority cluster mismatch");
  }
  if (authority.KeyAlgorithm != authority::SignatureAlgorithm) {
    return fail("control-plane synthetic mesh config authority algorithm mismatch");
  }
  // Ties the signature to the descriptor's key by name, so the pin check below needs to look at
  // the descriptor's fingerprint only.
  if (signature.KeyFingerprint != authority.PublicKeyFingerprint) {
    return fail("control-plane synthetic mesh config signature fingerprint mismatch");
  }
  // The identity's pins come from its signed approval and outrank the settings'.
  std::string pinned_fingerprint = strings::FirstNonEmpty(
      {id.ClusterAuthorityFingerprint, settings.ClusterAuthorityFingerprint});
  // An empty result means that neither the identity nor the settings has a pin, and the comparison
  // is skipped. Fingerprint and key are looked up separately, so one may come from the identity
  // and the other from the settings.
  if (!pinned_fingerprint.empty() && pinned_fingerprint != authority.PublicKeyFingerprint) {
    return fail("control-plane synthetic mesh config authority fingerprint mismatch");
  }
  std::string pinned_key =
      strings::FirstNonEmpty({id.ClusterAuthorityPublicKey, settings.ClusterAuthorityPublicKey});
  if (!pinned_key.empty() && pinned_key != authority.PublicKey) {
    return fail("control-plane synthetic mesh config authority public key mismatch");
  }
  authority::Signature sig{signature.SchemaVersion, signature.Algorithm, signature.KeyFingerprint,
                           signature.Signature};
  // Runs before the payload is decoded, so that the comparisons below work on signed values.
  if (auto st = authority::VerifyRaw(authority.PublicKey, cfg.AuthorityPayload.bytes, sig); !st) {
    return fail(wrap("verify control-plane synthetic mesh config authority signature", st.error()));
  }
  controlPlaneMeshConfigAuthorityPayload payload;
  if (auto st = json::unmarshal(cfg.AuthorityPayload.bytes, payload, {.strict = true}); !st) {
    return fail(wrap("decode control-plane synthetic mesh config authority payload", st.error()));
  }
  if (payload.SchemaVersion != MeshConfigSnapshotSchemaVersion) {
    return fail("control-plane synthetic mesh config authority payload schema mismatch");
  }
  if (payload.ClusterID != id.ClusterID || payload.ClusterID != cfg.ClusterID) {
    return fail("control-plane synthetic mesh config authority payload cluster mismatch");
  }
  if (payload.LocalNodeID != id.NodeID || payload.LocalNodeID != cfg.LocalNodeID) {
    return fail("control-plane synthetic mesh config authority payload node mismatch");
  }
  if (payload.ConfigVersion != cfg.ConfigVersion) {
    return fail("control-plane synthetic mesh config authority payload version mismatch");
  }
  // Equal flags mean both true or both false; exactly one must be set. With the next check,
  // control_plane_only must then be the opposite of the configuration's own forwarding flag.
  if (payload.ControlPlaneOnly == payload.ProductionForwarding) {
    return fail(
        "synthetic mesh config authority payload control-plane/production forwarding flags "
        "mismatch");
  }
  if (payload.ProductionForwarding != cfg.ProductionForwarding) {
    return fail("synthetic mesh config authority payload production forwarding mismatch");
  }
  // The bound is exclusive: a payload that expires at exactly the current time has expired. For a
  // zero time the first operand stops the evaluation and the clock is not read.
  if (!payload.ExpiresAt.is_zero() && !payload.ExpiresAt.after(now())) {
    return fail("control-plane synthetic mesh config authority payload expired");
  }
  // The signature does not cover routes, peers or other configuration keys directly. A change to
  // one of them passes all the checks above and is caught only by this comparison.
  auto hash = syntheticMeshConfigAuthorityHash(cfg);
  if (!hash) return fail(hash.error());
  if (payload.ConfigSHA256 != *hash) {
    return fail("control-plane synthetic mesh config authority payload hash mismatch");
  }
  return ok();
}

}  // namespace qim::node_agent

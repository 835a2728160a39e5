/*
 * Keeps the Ed25519 key that stands for the dev cluster's authority and builds the two records
 * that carry its public side. The signer comes from memory or from a file, and callers pass it to
 * the record builders. Both builders take the fingerprint from the signer's public key, so a
 * descriptor and a signature made with one signer name the same key.
 */
#include "tools/dev-control-plane/cluster_key.h"

#include "internal/authority/signature.h"
#include "internal/platform/encoding.h"
#include "internal/platform/file.h"
#include "internal/platform/strings.h"

namespace qim::devcp {

Result<authority::Ed25519Signer> LoadOrCreateClusterKey(const std::string& path) {
  if (path.empty()) return authority::Ed25519Signer::generate();
  auto text = file::read_file(path, 4096);
  if (!text) {
    // Only a missing file leads to a new key. Other read errors are returned, so a key file that
    // cannot be read is not overwritten with a different key.
    if (!is(text.error(), file::ErrNotExist)) return fail(text.error());
    auto key = authority::Ed25519Signer::generate();
    if (!key) return key;
    auto priv = key->private_key();
    std::string stored = encoding::base64_encode(std::span<const uint8_t>(priv)) + "\n";
    // The key is returned only once it is stored; otherwise the next start would come up with
    // another one.
    if (auto st = file::write_atomic(path, stored, 0600); !st) return fail(st.error());
    return key;
  }
  // Trimming removes the line feed added when the key was stored.
  auto bytes = encoding::base64_decode(strings::TrimSpace(*text));
  if (!bytes) return fail(errorf("cluster key {}: {}", path, bytes.error()));
  auto key = authority::Ed25519Signer::from_private_key(*bytes);
  if (!key) return fail(errorf("cluster key {}: {}", path, key.error()));
  return key;
}

client::ClusterAuthorityDescriptor AuthorityDescriptor(const authority::Ed25519Signer& key,
                                                       const std::string& cluster_id,
                                                       const Time& now) {
  return {
      .SchemaVersion = "qim.cluster_authority.v1",
      .ClusterID = cluster_id,
      .AuthorityState = "active",
      .KeyAlgorithm = "ed25519",
      .PublicKey = key.public_key_base64(),
      .PublicKeyFingerprint = authority::Fingerprint(key.public_key()),
      .CreatedAt = now,
      .UpdatedAt = now,
  };
}

// Nothing is signed here: `signature` must already have been made with `key`.
client::ClusterSignature AuthoritySignature(const authority::Ed25519Signer& key,
                                            std::string signature, const Time& now) {
  return {
      .SchemaVersion = std::string(authority::SignatureSchemaVersion),
      .Algorithm = std::string(authority::SignatureAlgorithm),
      .KeyFingerprint = authority::Fingerprint(key.public_key()),
      .Signature = std::move(signature),
      .SignedAt = now,
  };
}

}  // namespace qim::devcp

#include "internal/state/identity.h"

#include <array>
#include <cstdint>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/file.h"

namespace qim::state {

void write_json(json::Writer& w, const Identity& id) {
  json::ObjectWriter o(w);
  o.field("node_id", id.NodeID)
      .field("cluster_id", id.ClusterID)
      .field("node_name", id.NodeName)
      .field("node_fingerprint", id.NodeFingerprint)
      .field("public_key", id.PublicKey)
      .field("identity_status", id.IdentityStatus)
      .field_omitempty("pending_join_request_id", id.PendingJoinRequestID)
      .field_omitempty("cluster_authority_public_key", id.ClusterAuthorityPublicKey)
      .field_omitempty("cluster_authority_fingerprint", id.ClusterAuthorityFingerprint)
      .field_omitempty("cluster_authority_quorum", id.ClusterAuthorityQuorum)
      .field("created_at", id.CreatedAt)
      .field("updated_at", id.UpdatedAt);
}

Status read_json(const json::Value& v, Identity& id, const json::Scope& at) {
  json::ObjectReader o(v, at, "Identity", "state.Identity");
  o.get("node_id", id.NodeID)
      .get("cluster_id", id.ClusterID)
      .get("node_name", id.NodeName)
      .get("node_fingerprint", id.NodeFingerprint)
      .get("public_key", id.PublicKey)
      .get("identity_status", id.IdentityStatus)
      .get("pending_join_request_id", id.PendingJoinRequestID)
      .get("cluster_authority_public_key", id.ClusterAuthorityPublicKey)
      .get("cluster_authority_fingerprint", id.ClusterAuthorityFingerprint)
      .get("cluster_authority_quorum", id.ClusterAuthorityQuorum)
      .get("created_at", id.CreatedAt)
      .get("updated_at", id.UpdatedAt);
  return o.finish();
}

std::filesystem::path IdentityPath(std::string_view state_dir) {
  return (std::filesystem::path(state_dir) / IdentityFileName).lexically_normal();
}

Result<Identity> Load(const std::filesystem::path& path) {
  auto text = file::read_file(path.string());
  if (!text) return fail(text.error());
  Identity id;
  // The whole file is one value: trailing bytes make it malformed.
  if (auto st = json::unmarshal(*text, id, json::ParseOptions{.strict = true}); !st) {
    return fail(st.error());
  }
  return id;
}

Status Save(const std::filesystem::path& path, const Identity& id) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto st = file::ensure_dir(dir.string(), 0700); !st) return st;
  }
  Identity copy = id;
  copy.UpdatedAt = Time::now();
  auto text = json::marshal(copy, json::WriterOptions{.indent = true});
  if (!text) return fail(text.error());
  return file::write_atomic(path.string(), *text, 0600);
}

Result<std::string> randomToken(std::string_view prefix) {
  std::array<uint8_t, 32> raw{};
  if (auto st = crypto::random_fill(raw); !st) return fail(st.error());
  std::string token(prefix);
  token += '_';
  token += encoding::base64_encode(raw, encoding::Base64::RawUrl);
  return token;
}

Result<Identity> LoadOrCreate(std::string_view state_dir, std::string_view cluster_id,
                              std::string_view node_name) {
  const auto path = IdentityPath(state_dir);
  auto stored = Load(path);
  if (stored) return stored;
  // Only a missing file makes a new identity: a file that cannot be read or
  // decoded is never replaced.
  if (!is(stored.error(), file::ErrNotExist)) return stored;

  const Time now = Time::now();
  auto fingerprint = randomToken(NodeFingerprintPrefix);
  if (!fingerprint) return fail(fingerprint.error());
  auto public_key = randomToken(PublicKeyPrefix);
  if (!public_key) return fail(public_key.error());
  Identity id;
  id.ClusterID = cluster_id;
  id.NodeName = node_name;
  id.NodeFingerprint = std::move(*fingerprint);
  id.PublicKey = std::move(*public_key);
  id.IdentityStatus = "new";
  id.CreatedAt = now;
  id.UpdatedAt = now;
  if (auto st = Save(path, id); !st) return fail(st.error());
  return id;
}

namespace {

// Starts from the file, not from a caller's copy: applies `change` to the
// stored record, saves it and returns it.
template <class F>
Result<Identity> update(std::string_view state_dir, F&& change) {
  const auto path = IdentityPath(state_dir);
  auto id = Load(path);
  if (!id) return id;
  change(*id);
  if (auto st = Save(path, *id); !st) return fail(st.error());
  return id;
}

}  // namespace

Result<Identity> MarkEnrollmentSubmitted(std::string_view state_dir, std::string_view cluster_id,
                                         std::string_view join_request_id) {
  return update(state_dir, [&](Identity& id) {
    id.ClusterID = cluster_id;
    id.PendingJoinRequestID = join_request_id;
    id.IdentityStatus = "pending_approval";
  });
}

Result<Identity> MarkApprovedWithAuthorityAndQuorum(std::string_view state_dir,
                                                    std::string_view node_id,
                                                    std::string_view cluster_id,
                                                    std::string_view identity_status,
                                                    std::string_view authority_public_key,
                                                    std::string_view authority_fingerprint,
                                                    const json::Raw& authority_quorum) {
  return update(state_dir, [&](Identity& id) {
    id.NodeID = node_id;
    id.ClusterID = cluster_id;
    id.IdentityStatus = identity_status;
    id.ClusterAuthorityPublicKey = authority_public_key;
    id.ClusterAuthorityFingerprint = authority_fingerprint;
    id.ClusterAuthorityQuorum = authority_quorum;
    id.PendingJoinRequestID.clear();
  });
}

}  // namespace qim::state

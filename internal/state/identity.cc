/*
 * Keeps the node's identity as one JSON file and moves it through enrollment. LoadOrCreate returns
 * the stored record or, when there is none, draws two random tokens and saves a new one. The two
 * Mark functions share a helper that loads the file, changes some fields and saves it again, so
 * the file and not memory is the source of each change. Reading goes through Load and read_json,
 * which turn faults into messages an operator can act on; writing goes through Save, which stamps
 * the update time.
 */
#include "internal/state/identity.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/file.h"
#include "internal/platform/strings.h"

namespace qim::state {

const Error ErrMalformedIdentity = Error::sentinel("malformed identity file");

// The call order here is the key order in the file. A new record has eight keys: node_id is
// written even while empty, whereas the join request and authority keys appear once they hold
// something.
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

namespace {

// A JSON value as an operator would name it.
std::string found(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String:
      return "the text " + strings::Quote(v.as_string().value_or(""));
    case json::Kind::Number:
      // The raw text shows the number as the file spells it, with no rounding or reformatting.
      return "the number " + std::string(v.raw());
    case json::Kind::Bool:
      return std::string(v.raw());
    case json::Kind::Array:
      return "a list";
    case json::Kind::Object:
      return "an object";
    case json::Kind::Null:
      return "null";
  }
  return "a value";
}

// Reads `key` into `out`; a value that does not fit says which key holds
// what, and what belongs there.
template <class T>
void field(json::ObjectReader& o, std::string_view key, T& out, std::string_view expected) {
  // The decoder's own error is dropped for one that names the key: {"node_id": 5} gives "node_id"
  // must be text, found the number 5. This function returns nothing; the error stays with the
  // reader until read_json calls finish.
  o.get_with(key, [&](const json::Value& v, const json::Scope& at) -> Status {
    if (json::decode(v, out, at)) return ok();
    return fail(errorf("{} must be {}, found {}", strings::Quote(key), expected, found(v)));
  });
}

constexpr std::string_view kText = "text";
constexpr std::string_view kTime = "a time such as \"2006-01-02T15:04:05Z\"";

}  // namespace

Status read_json(const json::Value& v, Identity& id, const json::Scope& at) {
  json::ObjectReader o(v, at, "Identity", "state.Identity");
  if (!o.is_object() && !v.is_null()) {
    return fail(errorf("it must hold a JSON object, found {}", found(v)));
  }
  field(o, "node_id", id.NodeID, kText);
  field(o, "cluster_id", id.ClusterID, kText);
  field(o, "node_name", id.NodeName, kText);
  field(o, "node_fingerprint", id.NodeFingerprint, kText);
  field(o, "public_key", id.PublicKey, kText);
  field(o, "identity_status", id.IdentityStatus, kText);
  field(o, "pending_join_request_id", id.PendingJoinRequestID, kText);
  field(o, "cluster_authority_public_key", id.ClusterAuthorityPublicKey, kText);
  field(o, "cluster_authority_fingerprint", id.ClusterAuthorityFingerprint, kText);
  field(o, "cluster_authority_quorum", id.ClusterAuthorityQuorum, "a JSON value");
  field(o, "created_at", id.CreatedAt, kTime);
  field(o, "updated_at", id.UpdatedAt, kTime);
  // Faults raised in the field calls above come out here, so this result must not be ignored.
  return o.finish();
}

std::filesystem::path IdentityPath(std::string_view state_dir) {
  // Works on the text of the path alone: symbolic links are not resolved and a relative directory
  // stays relative.
  return (std::filesystem::path(state_dir) / IdentityFileName).lexically_normal();
}

Result<Identity> Load(const std::filesystem::path& path) {
  auto text = file::read_file(path.string());
  // Passed on without the malformed-file wrapper, because LoadOrCreate looks for file::ErrNotExist
  // in it to decide whether to create an identity.
  if (!text) return fail(text.error());
  // What is wrong is said in an operator's words, naming the file.
  const std::string name = path.string();
  // Tested before parsing, so that a blank file is called empty and does not get a parser message
  // about missing input.
  if (strings::TrimSpace(*text).empty()) {
    return fail(ErrMalformedIdentity.wrap(fmt::format("{} is empty", name)));
  }
  // The whole file is one value: trailing bytes make it malformed.
  auto doc = json::Document::parse(*text, json::ParseOptions{.strict = true});
  if (!doc) {
    return fail(ErrMalformedIdentity.wrap(
        fmt::format("{} is not valid JSON: {}", name, doc.error().message())));
  }
  Identity id;
  // The inner error goes in as text, while the wrapper lets callers test for ErrMalformedIdentity
  // whichever field was at fault.
  if (auto st = read_json(doc->root(), id, json::Scope{}); !st) {
    return fail(ErrMalformedIdentity.wrap(fmt::format("{}: {}", name, st.error().message())));
  }
  return id;
}

Status Save(const std::filesystem::path& path, const Identity& id) {
  std::filesystem::path dir = path.parent_path();
  // A bare "identity.json", which is what an empty state directory gives, has no parent to create.
  if (!dir.empty()) {
    if (auto st = file::ensure_dir(dir.string(), 0700); !st) return st;
  }
  // The stamp goes on a copy, so the caller's record keeps its old UpdatedAt and may differ from
  // the file in that field.
  Identity copy = id;
  copy.UpdatedAt = Time::now();
  auto text = json::marshal(copy, json::WriterOptions{.indent = true});
  // The text is complete before the file is touched: a failed encoding leaves the old identity in
  // place.
  if (!text) return fail(text.error());
  return file::write_atomic(path.string(), *text, 0600);
}

Result<std::string> randomToken(std::string_view prefix) {
  std::array<uint8_t, 32> raw{};
  if (auto st = crypto::random_fill(raw); !st) return fail(st.error());
  std::string token(prefix);
  token += '_';
  // 32 bytes are 256 bits: 42 characters carry 252 of them and a 43rd the last 4. The alphabet
  // itself contains '_' and '-', so a token must be split by its known prefix, not at the last
  // underscore.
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

  // One clock reading serves both times, so they are equal in the returned record; Save stamps a
  // later updated_at in the file.
  const Time now = Time::now();
  // Both tokens are drawn before anything is written, so a failing random source leaves no file
  // behind.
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
  // A record that could not be stored is not returned: the next start would draw other tokens, and
  // the node would appear under a different identity.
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
  // A missing file is an error here, unlike in LoadOrCreate: a change never creates an identity.
  if (!id) return id;
  change(*id);
  if (auto st = Save(path, *id); !st) return fail(st.error());
  return id;
}

}  // namespace

Result<Identity> MarkEnrollmentSubmitted(std::string_view state_dir, std::string_view cluster_id,
                                         std::string_view join_request_id) {
  // The present status is not examined, so calling this at the right point of enrollment is up to
  // the caller.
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
    // Once empty, the key is left out of the file altogether, see write_json.
    id.PendingJoinRequestID.clear();
  });
}

}  // namespace qim::state

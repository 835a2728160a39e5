// The node identity, kept in "identity.json" in the state directory.
//
// The file is created at the first start with two random tokens and status
// "new", moved to "pending_approval" when the join request is submitted, and
// to the approval's status (with a node id and the pinned cluster authority)
// when the approval is accepted. Nothing moves it back or deletes it.
//
// Every write replaces the whole file atomically (a temporary file in the same
// directory, synced, renamed over the old one), so a crash leaves either the
// old or the new identity, never a truncated one. The file is indented JSON
// (two spaces, keys in the order of the record, no final newline), created
// with mode 0600 in a directory created with mode 0700; a rewrite keeps the
// mode of the existing file.
//
// Thread-safety: the file is read and written only on the main thread
// (start-up and enrollment); the functions take no lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::state {

// The identity record, its fields in the order they are written.
struct Identity {
  std::string NodeID;                       // "node_id": issued at approval; empty until then
  std::string ClusterID;                    // "cluster_id"
  std::string NodeName;                     // "node_name": stored when the file is created
  std::string NodeFingerprint;              // "node_fingerprint": random token, never changed
  std::string PublicKey;                    // "public_key": second random token (not a key pair)
  std::string IdentityStatus;               // "identity_status": "new", "pending_approval", then the approval's
  std::string PendingJoinRequestID;         // "pending_join_request_id", omitted when empty
  std::string ClusterAuthorityPublicKey;    // "cluster_authority_public_key", omitted when empty
  std::string ClusterAuthorityFingerprint;  // "cluster_authority_fingerprint", omitted when empty
  json::Raw ClusterAuthorityQuorum;         // "cluster_authority_quorum", raw JSON, omitted when empty
  Time CreatedAt;                           // "created_at"
  Time UpdatedAt;                           // "updated_at": last write of the file

  friend bool operator==(const Identity&, const Identity&) = default;
};

void write_json(json::Writer& w, const Identity& id);
Status read_json(const json::Value& v, Identity& id, const json::Scope& at);

// The file name inside the state directory.
inline constexpr std::string_view IdentityFileName = "identity.json";

// The state directory joined with "identity.json" (lexically cleaned).
std::filesystem::path IdentityPath(std::string_view state_dir);

// Reads the identity in `state_dir`. When the file does not exist, creates a
// new identity (status "new", the given cluster id and node name, two fresh
// tokens, both times now in UTC), saves it and returns it. An existing file is
// returned as stored: the given cluster id and node name do not apply to it.
// Errors are returned unchanged, and nothing is written on any of them: the
// file system's (permission, a directory in the way), ErrMalformedIdentity
// for a malformed file, the random source's, the save's.
Result<Identity> LoadOrCreate(std::string_view state_dir, std::string_view cluster_id,
                              std::string_view node_name);

// A file that cannot be decoded as an identity; the text names the file and
// says what is wrong: "malformed identity file: /s/identity.json is empty",
// "... is not valid JSON: <where>", "...: \"node_id\" must be text, found
// the number 5".
extern const Error ErrMalformedIdentity;

// Reads and decodes the file at `path`; unknown keys are ignored, missing
// keys leave their fields empty. Errors: the file system's (a missing file
// reads "open <path>: no such file or directory" and satisfies
// is(err, file::ErrNotExist)), or ErrMalformedIdentity (the whole file must
// be one JSON object).
Result<Identity> Load(const std::filesystem::path& path);

// Writes `id` at `path` with UpdatedAt set to the current time in UTC (the
// caller's copy is not changed). Creates missing directories with mode 0700.
Status Save(const std::filesystem::path& path, const Identity& id);

// Re-reads the file in `state_dir`, sets ClusterID, PendingJoinRequestID and
// IdentityStatus "pending_approval", saves and returns the record (its
// UpdatedAt as read: the save stamps only the written copy). Every other field
// keeps the file's value. A missing file is an error (is ErrNotExist).
Result<Identity> MarkEnrollmentSubmitted(std::string_view state_dir, std::string_view cluster_id,
                                         std::string_view join_request_id);

// Re-reads the file in `state_dir`, sets NodeID, ClusterID, IdentityStatus,
// the cluster authority's public key, fingerprint and quorum (raw JSON as
// received), clears PendingJoinRequestID, saves and returns the record as
// MarkEnrollmentSubmitted does. A missing file is an error.
Result<Identity> MarkApprovedWithAuthorityAndQuorum(std::string_view state_dir,
                                                    std::string_view node_id,
                                                    std::string_view cluster_id,
                                                    std::string_view identity_status,
                                                    std::string_view authority_public_key,
                                                    std::string_view authority_fingerprint,
                                                    const json::Raw& authority_quorum);

// `prefix` + "_" + the unpadded URL-safe base64 of 32 random bytes (43
// characters). Errors: the random source's.
Result<std::string> randomToken(std::string_view prefix);

// The token prefixes.
inline constexpr std::string_view NodeFingerprintPrefix = "qim-node-fp";
inline constexpr std::string_view PublicKeyPrefix = "qim-node-pub";

}  // namespace qim::state

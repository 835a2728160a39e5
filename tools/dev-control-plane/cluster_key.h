// The dev control plane's cluster authority key.
//
// Thread-safety: a pure function apart from the file it reads or writes.
#pragma once

#include <string>

#include "internal/authority/ed25519_signer.h"
#include "internal/client/enrollment_records.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace qim::devcp {

// With an empty `path`, a fresh key that lives as long as the process. Else
// the key stored at `path` (standard base64 of the 64-byte seed-and-public
// form, surrounding blanks ignored); when the file does not exist a fresh key
// is written there (mode 0600), so restarts keep the key agents have pinned.
// Errors: the file system's, "cluster key <path>: <reason>" for a file that
// does not hold a key.
Result<authority::Ed25519Signer> LoadOrCreateClusterKey(const std::string& path);

// The active authority descriptor of `key` for `cluster_id`, created and
// updated at `now`.
client::ClusterAuthorityDescriptor AuthorityDescriptor(const authority::Ed25519Signer& key,
                                                       const std::string& cluster_id,
                                                       const Time& now);
// The detached signature record of `signature` (base64) made by `key` at `now`.
client::ClusterSignature AuthoritySignature(const authority::Ed25519Signer& key,
                                            std::string signature, const Time& now);

}  // namespace qim::devcp

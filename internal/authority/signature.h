// Cluster authority signatures: payload hashes, key fingerprints and the
// Ed25519 check of a detached signature over a payload's canonical JSON.
//
// Thread-safety: pure functions of their arguments (no clock, no I/O).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace qim::authority {

inline constexpr std::string_view SignatureSchemaVersion = "qim.cluster_authority.signature.v1";
inline constexpr std::string_view SignatureAlgorithm = "ed25519";
inline constexpr std::string_view FingerprintPrefix = "qim-ca-ed25519-";

// A detached signature record, filled field by field by each caller from the
// signature it received.
struct Signature {
  std::string SchemaVersion;   // must be "qim.cluster_authority.signature.v1"
  std::string Algorithm;       // must be "ed25519"
  std::string KeyFingerprint;  // Fingerprint() of the signing key
  std::string Signature;       // base64 of the 64-byte Ed25519 signature
};

// Lower-case hexadecimal SHA-256 (64 characters) of CanonicalJSON(raw);
// CanonicalJSON's errors.
Result<std::string> HashRaw(std::string_view raw);

// "qim-ca-ed25519-" + lower-case hex of the first 16 bytes of SHA-256(key):
// 47 characters for a 32-byte key.
std::string Fingerprint(std::span<const uint8_t> public_key);

// Checks, in this order, the first failure deciding the error:
//  1. sig.SchemaVersion is exactly SignatureSchemaVersion, else
//     ErrInvalidSignature "…: schema_version must be qim.cluster_authority.signature.v1";
//  2. sig.Algorithm is exactly "ed25519", else "…: algorithm must be ed25519";
//  3. public_key_base64 (trimmed; padded or unpadded standard base64) decodes
//     to 32 bytes, else ErrInvalidKey "…: public key must be base64 encoded"
//     or "…: public key must decode to 32 bytes";
//  4. sig.KeyFingerprint is exactly Fingerprint(key), else "…: key fingerprint mismatch";
//  5. CanonicalJSON(payload) succeeds, else its ErrInvalidPayload error;
//  6. sig.Signature (trimmed) decodes to 64 bytes, else
//     "…: signature must be base64 ed25519 signature";
//  7. Ed25519 over the canonical bytes holds, else ErrInvalidSignature itself.
Status VerifyRaw(std::string_view public_key_base64, std::string_view payload,
                 const Signature& sig);

}  // namespace qim::authority

/*
 * Computes payload hashes and key fingerprints and verifies detached signatures. HashRaw and
 * VerifyRaw both pass the payload through CanonicalJSON first, so two spellings of the same value
 * hash and verify alike. VerifyRaw checks the cheap record fields before it decodes the key, and
 * runs the curve operation last.
 */
#include "internal/authority/signature.h"

#include <vector>

#include "internal/authority/canonical_json.h"
#include "internal/authority/ed25519.h"
#include "internal/authority/errors.h"
#include "internal/platform/strings.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"

namespace qim::authority {
namespace {

// Standard base64 with padding, else without; line breaks are skipped by
// both and the URL-safe alphabet fails both.
Result<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  // A key of blanks is trimmed to nothing and stops here, so it is reported as not base64 and not
  // as a wrong length.
  if (text.empty()) return fail(Error("empty base64 value"));
  auto padded = encoding::base64_decode(text, encoding::Base64::Std);
  if (padded) return padded;
  return encoding::base64_decode(text, encoding::Base64::RawStd);
}

Result<std::vector<uint8_t>> decodePublicKey(std::string_view text) {
  auto key = decodeBase64(strings::TrimSpace(text));
  if (!key) return fail(ErrInvalidKey.wrap("public key must be base64 encoded"));
  if (key->size() != 32) return fail(ErrInvalidKey.wrap("public key must decode to 32 bytes"));
  return key;
}

}  // namespace

Result<std::string> HashRaw(std::string_view raw) {
  auto canonical = CanonicalJSON(raw);
  if (!canonical) return fail(canonical.error());
  return crypto::sha256_hex(*canonical);
}

std::string Fingerprint(std::span<const uint8_t> public_key) {
  crypto::Sha256Digest d = crypto::sha256(public_key);
  // Half of the 32-byte digest is kept: 16 bytes give 32 hex digits after the 15-character prefix.
  return std::string(FingerprintPrefix) +
         encoding::hex_encode(std::span<const uint8_t>(d.data(), 16));
}

Status VerifyRaw(std::string_view public_key_base64, std::string_view payload,
                 const Signature& sig) {
  if (sig.SchemaVersion != SignatureSchemaVersion) {
    return fail(ErrInvalidSignature.wrap("schema_version must be " +
                                         std::string(SignatureSchemaVersion)));
  }
  if (sig.Algorithm != SignatureAlgorithm) {
    return fail(ErrInvalidSignature.wrap("algorithm must be " + std::string(SignatureAlgorithm)));
  }
  auto key = decodePublicKey(public_key_base64);
  if (!key) return fail(key.error());
  // The fingerprint is computed from the decoded bytes, so padding or line breaks in the key text
  // do not matter, but the compared text must match exactly, including case.
  if (sig.KeyFingerprint != Fingerprint(*key)) {
    return fail(ErrInvalidSignature.wrap("key fingerprint mismatch"));
  }
  auto canonical = CanonicalJSON(payload);
  if (!canonical) return fail(canonical.error());
  auto signature = decodeBase64(strings::TrimSpace(sig.Signature));
  // A failed decode and a wrong length share one message; the order of the two tests keeps size()
  // from being read off a failed result.
  if (!signature || signature->size() != 64) {
    return fail(ErrInvalidSignature.wrap("signature must be base64 ed25519 signature"));
  }
  // The signature covers the canonical bytes, not `payload` as received.
  if (!VerifyEd25519(*key, encoding::as_bytes(*canonical), *signature)) {
    return fail(ErrInvalidSignature);
  }
  return ok();
}

}  // namespace qim::authority

// Ed25519 signing for the dev control plane and tests; the agent itself only
// verifies and never links this.
//
// A key is its 32-byte seed and 32-byte public key (together Go's 64-byte
// ed25519.PrivateKey form, seed first), held by value.
//
// Thread-safety: an Ed25519Signer is immutable; sign() may be called from
// any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace qim::authority {

class Ed25519Signer {
 public:
  // A fresh key from GnuTLS's key generation.
  static Result<Ed25519Signer> generate();
  // A key from its 64-byte form (seed, then public key). Errors when the
  // size is wrong or the public key does not belong to the seed.
  static Result<Ed25519Signer> from_private_key(std::span<const uint8_t> seed_and_public);

  const std::array<uint8_t, 32>& public_key() const { return public_; }
  // The 64-byte form accepted by from_private_key.
  std::array<uint8_t, 64> private_key() const;
  // Standard padded base64 of the public key, as descriptors carry it.
  std::string public_key_base64() const;

  // The 64-byte signature of `message`. Errors carry GnuTLS's text.
  Result<std::array<uint8_t, 64>> sign(std::span<const uint8_t> message) const;
  Result<std::array<uint8_t, 64>> sign(std::string_view message) const;
  // Standard padded base64 of sign(message).
  Result<std::string> sign_base64(std::string_view message) const;

 private:
  Ed25519Signer() = default;
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> public_{};
};

}  // namespace qim::authority

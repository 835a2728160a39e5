// Pure Ed25519 signature verification (RFC 8032: no context, no pre-hash).
//
// Thread-safety: a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace qim::authority {

// True only when `signature` (64 bytes) is a valid Ed25519 signature of
// `message` under `public_key` (32 bytes). Wrong sizes, a key that is not a
// valid point encoding and a signature whose scalar half is not below the
// group order all give false.
bool VerifyEd25519(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

}  // namespace qim::authority

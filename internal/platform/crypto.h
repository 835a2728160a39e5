// SHA-256 and the cryptographically strong random source, over GnuTLS.
//
//   crypto::sha256_hex("abc")   "ba7816bf...15ad"
//   crypto::Sha256 h; h.update(a); h.update(b); auto d = h.finish();
//   auto token = crypto::random_bytes(32);   // Result<std::vector<uint8_t>>
//
// Hashing cannot fail for reasons of its input; if GnuTLS itself cannot
// hash (a broken installation), the process aborts with a message rather
// than return a wrong digest.
//
// Thread-safety: free functions are safe from any thread; a Sha256 object
// is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace qim::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> data);
Sha256Digest sha256(std::string_view data);
// Lower-case hexadecimal of the digest (64 characters).
std::string sha256_hex(std::span<const uint8_t> data);
std::string sha256_hex(std::string_view data);
std::string to_hex(const Sha256Digest& d);

// Incremental SHA-256. finish() may be called once; the object is then spent.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  void* handle_ = nullptr;  // gnutls_hash_hd_t
};

// Fills `out` from GnuTLS's strong random source (GNUTLS_RND_RANDOM).
// Error: "random source: <gnutls text>".
Status random_fill(std::span<uint8_t> out);
Result<std::vector<uint8_t>> random_bytes(size_t n);
// Lower-case hexadecimal of `nbytes` random bytes (2*nbytes characters).
Result<std::string> random_hex(size_t nbytes);

}  // namespace qim::crypto

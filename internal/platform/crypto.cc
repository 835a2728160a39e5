/*
 * Hashes bytes with SHA-256 and draws random bytes, both through GnuTLS. The string overloads
 * convert to byte spans and the hex forms go through to_hex, so one-shot hashing has a single
 * path. A hash failure ends the process in hash_broken, while a failing random source comes back
 * as an error that random_fill creates and random_bytes and random_hex pass on.
 */
#include "internal/platform/crypto.h"

#include <cstdio>
#include <cstdlib>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "internal/platform/encoding.h"

namespace qim::crypto {
namespace {

[[noreturn]] void hash_broken(int rc) {
  std::fprintf(stderr, "sha256: gnutls cannot hash: %s\n", gnutls_strerror(rc));
  std::abort();
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256Digest d{};
  int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), d.data());
  if (rc < 0) hash_broken(rc);
  return d;
}

Sha256Digest sha256(std::string_view data) { return sha256(encoding::as_bytes(data)); }

std::string to_hex(const Sha256Digest& d) { return encoding::hex_encode(std::span<const uint8_t>(d)); }

std::string sha256_hex(std::span<const uint8_t> data) { return to_hex(sha256(data)); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

Sha256::Sha256() {
  gnutls_hash_hd_t h = nullptr;
  int rc = gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
  if (rc < 0) hash_broken(rc);
  handle_ = h;
}

Sha256::~Sha256() {
  if (handle_ != nullptr) gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(handle_), nullptr);
}

void Sha256::update(std::span<const uint8_t> data) {
  if (handle_ == nullptr || data.empty()) return;
  int rc = gnutls_hash(static_cast<gnutls_hash_hd_t>(handle_), data.data(), data.size());
  if (rc < 0) hash_broken(rc);
}

void Sha256::update(std::string_view data) { update(encoding::as_bytes(data)); }

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  if (handle_ == nullptr) return sha256(std::string_view());
  // Deinit writes the digest into d and frees the handle in one call. Clearing handle_ afterwards
  // keeps the destructor from freeing it a second time.
  gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(handle_), d.data());
  handle_ = nullptr;
  return d;
}

Status random_fill(std::span<uint8_t> out) {
  if (out.empty()) return ok();
  int rc = gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size());
  if (rc < 0) return fail(errorf("random source: {}", gnutls_strerror(rc)));
  return ok();
}

Result<std::vector<uint8_t>> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  // On failure the zeroed vector is dropped, so a caller cannot mistake unfilled bytes for random
  // ones.
  if (auto st = random_fill(out); !st) return fail(st.error());
  return out;
}

Result<std::string> random_hex(size_t nbytes) {
  auto b = random_bytes(nbytes);
  if (!b) return fail(b.error());
  return encoding::hex_encode(std::span<const uint8_t>(*b));
}

}  // namespace qim::crypto

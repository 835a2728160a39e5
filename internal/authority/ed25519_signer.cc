/*
 * Creates, imports and uses Ed25519 keys through GnuTLS. A signer holds just the raw seed and
 * public key bytes; signing rebuilds a GnuTLS key from them, and the text and base64 forms go
 * through the byte form of sign(). Importing a key also signs a short probe and checks it with
 * VerifyEd25519, so a pair whose halves disagree does not become a signer.
 */
#include "internal/authority/ed25519_signer.h"

#include <algorithm>
#include <memory>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include "internal/authority/ed25519.h"
#include "internal/platform/encoding.h"

namespace qim::authority {
namespace {

struct PrivkeyDeleter {
  void operator()(gnutls_privkey_st* k) const { gnutls_privkey_deinit(k); }
};
using Privkey = std::unique_ptr<gnutls_privkey_st, PrivkeyDeleter>;

Error gnutls_error(std::string_view what, int rc) {
  return errorf("ed25519 {}: {}", what, gnutls_strerror(rc));
}

Result<Privkey> new_privkey() {
  gnutls_privkey_t raw = nullptr;
  if (int rc = gnutls_privkey_init(&raw); rc < 0) return fail(gnutls_error("init", rc));
  // Ownership passes to the deleter as soon as init succeeds, so each later error return in the
  // callers still frees the handle.
  return Privkey(raw);
}

// The result borrows the bytes of `b`, which must outlive the GnuTLS call. An empty span becomes a
// non-null pointer with size 0.
gnutls_datum_t datum(std::span<const uint8_t> b) {
  static const unsigned char empty = 0;
  const unsigned char* p = b.empty() ? &empty : b.data();
  return {const_cast<unsigned char*>(p), static_cast<unsigned int>(b.size())};
}

}  // namespace

Result<Ed25519Signer> Ed25519Signer::generate() {
  auto key = new_privkey();
  if (!key) return fail(key.error());
  if (int rc = gnutls_privkey_generate2(key->get(), GNUTLS_PK_EDDSA_ED25519, 256, 0, nullptr, 0);
      rc < 0) {
    return fail(gnutls_error("generate", rc));
  }
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{}, k{};
  // GnuTLS allocates x and k here and the caller frees them. The y slot is null because an Ed25519
  // public key is a single 32-byte string.
  if (int rc = gnutls_privkey_export_ecc_raw2(key->get(), &curve, &x, nullptr, &k, 0); rc < 0) {
    return fail(gnutls_error("export", rc));
  }
  Ed25519Signer s;
  // copy_n reads 32 bytes whatever the datum holds, so the sizes are checked first. Keeping the
  // outcome in a flag lets both paths reach the cleanup below before any error is returned.
  bool sized = x.size == 32 && k.size == 32;
  if (sized) {
    std::copy_n(x.data, 32, s.public_.begin());
    std::copy_n(k.data, 32, s.seed_.begin());
  }
  // k is the secret seed, so it is overwritten before its memory goes back to the heap;
  // gnutls_memset is not optimised away as a plain memset could be.
  gnutls_memset(k.data, 0, k.size);
  gnutls_free(x.data);
  gnutls_free(k.data);
  if (!sized) return fail(Error("ed25519 export: unexpected key size"));
  return s;
}

Result<Ed25519Signer> Ed25519Signer::from_private_key(std::span<const uint8_t> seed_and_public) {
  if (seed_and_public.size() != 64) {
    return fail(errorf("ed25519 private key must be 64 bytes, got {}", seed_and_public.size()));
  }
  Ed25519Signer s;
  std::copy_n(seed_and_public.begin(), 32, s.seed_.begin());
  std::copy_n(seed_and_public.begin() + 32, 32, s.public_.begin());
  // GnuTLS takes the public half on trust; prove the pair matches.
  static constexpr uint8_t probe[] = {'k', 'e', 'y', '-', 'c', 'h', 'e', 'c', 'k'};
  // Ed25519 hashes the public key into each signature, and the scalar comes from the seed, so a
  // foreign public half yields a signature that fails under it.
  auto sig = s.sign(std::span<const uint8_t>(probe));
  if (!sig) return fail(sig.error());
  if (!VerifyEd25519(s.public_, probe, *sig)) {
    return fail(Error("ed25519 private key: public key does not match the seed"));
  }
  return s;
}

std::array<uint8_t, 64> Ed25519Signer::private_key() const {
  std::array<uint8_t, 64> out{};
  std::copy(seed_.begin(), seed_.end(), out.begin());
  std::copy(public_.begin(), public_.end(), out.begin() + 32);
  return out;
}

std::string Ed25519Signer::public_key_base64() const {
  return encoding::base64_encode(std::span<const uint8_t>(public_), encoding::Base64::Std);
}

Result<std::array<uint8_t, 64>> Ed25519Signer::sign(std::span<const uint8_t> message) const {
  // A fresh GnuTLS key per call keeps the signer a plain shareable value.
  auto key = new_privkey();
  if (!key) return fail(key.error());
  // Both datums point straight into this object's arrays, so nothing is copied before the import.
  gnutls_datum_t x = datum(public_), k = datum(seed_);
  if (int rc = gnutls_privkey_import_ecc_raw(key->get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
      rc < 0) {
    return fail(gnutls_error("import", rc));
  }
  gnutls_datum_t msg = datum(message), sig{};
  if (int rc = gnutls_privkey_sign_data2(key->get(), GNUTLS_SIGN_EDDSA_ED25519, 0, &msg, &sig);
      rc < 0) {
    return fail(gnutls_error("sign", rc));
  }
  std::array<uint8_t, 64> out{};
  bool sized = sig.size == 64;
  // The GnuTLS buffer is freed on both paths, so the size verdict is held until after the free.
  if (sized) std::copy_n(sig.data, 64, out.begin());
  gnutls_free(sig.data);
  if (!sized) return fail(Error("ed25519 sign: unexpected signature size"));
  return out;
}

Result<std::array<uint8_t, 64>> Ed25519Signer::sign(std::string_view message) const {
  return sign(encoding::as_bytes(message));
}

Result<std::string> Ed25519Signer::sign_base64(std::string_view message) const {
  auto sig = sign(message);
  if (!sig) return fail(sig.error());
  return encoding::base64_encode(std::span<const uint8_t>(*sig), encoding::Base64::Std);
}

}  // namespace qim::authority

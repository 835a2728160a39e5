#include "internal/authority/ed25519.h"

#include <memory>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

namespace qim::authority {
namespace {

struct PubkeyDeleter {
  void operator()(gnutls_pubkey_st* k) const { gnutls_pubkey_deinit(k); }
};

gnutls_datum_t datum(std::span<const uint8_t> b) {
  // GnuTLS takes non-const pointers but does not write through them here;
  // an empty message still gets a valid pointer.
  static const unsigned char empty = 0;
  const unsigned char* p = b.empty() ? &empty : b.data();
  return {const_cast<unsigned char*>(p), static_cast<unsigned int>(b.size())};
}

}  // namespace

bool VerifyEd25519(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  gnutls_pubkey_t raw = nullptr;
  if (gnutls_pubkey_init(&raw) < 0) return false;
  std::unique_ptr<gnutls_pubkey_st, PubkeyDeleter> key(raw);
  gnutls_datum_t x = datum(public_key);
  if (gnutls_pubkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr) < 0) {
    return false;
  }
  gnutls_datum_t msg = datum(message);
  gnutls_datum_t sig = datum(signature);
  // Nettle decodes the point (refusing invalid encodings) and checks s < L.
  return gnutls_pubkey_verify_data2(key.get(), GNUTLS_SIGN_EDDSA_ED25519, 0, &msg, &sig) >= 0;
}

}  // namespace qim::authority

/*
 * Tests Ed25519 verification and signing against published vectors, then the fingerprint, the
 * payload hash and VerifyRaw built on top of them. The vectors also supply the fixed keys for the
 * later tests, which keeps their expected texts stable. The VerifyRaw fixture signs a canonical
 * payload once per test; the tests then vary the payload, key or record and look for acceptance or
 * one exact error.
 */
#include "internal/authority/signature.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/authority/canonical_json.h"
#include "internal/authority/ed25519.h"
#include "internal/authority/ed25519_signer.h"
#include "internal/authority/errors.h"
#include "internal/platform/encoding.h"

namespace qim::authority {
namespace {

// Meant for literals in this file: the result is dereferenced unchecked, so the text must be valid
// hex.
std::vector<uint8_t> hex(std::string_view s) { return *encoding::hex_decode(s); }
std::string b64(std::span<const uint8_t> b) { return encoding::base64_encode(b); }

// RFC 8032 section 7.1.
struct Rfc8032 {
  // All four are hex. The secret is the 32-byte seed alone, without the public key that
  // from_private_key expects after it.
  std::string secret, public_key, message, signature;
};
// The messages are 0, 1, 2 and 64 bytes long, so the first vector also covers the empty message.
const Rfc8032 kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feeb"
     "bd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0"
     "303dca179c138ac17ad9bef1177331a704"},
};

// The Ed25519 group order L, little-endian.
const std::vector<uint8_t> kOrder = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// Little-endian a + b over 32 bytes (no overflow for the values used here).
std::vector<uint8_t> add_le(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Adds byte by byte from the least significant end. For example 0xff + 0x01 makes s = 0x100,
  // which stores 0x00 and carries 1 into the next byte.
  std::vector<uint8_t> out(32);
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned s = a[i] + b[i] + carry;
    out[i] = static_cast<uint8_t>(s);
    // s is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. A carry out of the last byte would
    // be dropped.
    carry = s >> 8;
  }
  return out;
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const Rfc8032& v : kVectors) {
    auto pub = hex(v.public_key), msg = hex(v.message), sig = hex(v.signature);
    EXPECT_TRUE(VerifyEd25519(pub, msg, sig)) << v.public_key;
    // Our signer reproduces the vector (Ed25519 signing is deterministic).
    std::vector<uint8_t> priv = hex(v.secret);
    // Seed followed by public key is the 64-byte form. from_private_key then runs its own probe
    // signature, so a mismatched vector would already stop at the assertion below.
    priv.insert(priv.end(), pub.begin(), pub.end());
    auto signer = Ed25519Signer::from_private_key(priv);
    ASSERT_TRUE(signer.has_value()) << signer.error().message();
    auto mine = signer->sign(std::span<const uint8_t>(msg));
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(std::vector<uint8_t>(mine->begin(), mine->end()), sig);
    // Any flipped bit of message or signature fails.
    auto bad_sig = sig;
    // Byte 10 lies in the first half of the signature, the encoded point, so this leaves the
    // scalar half intact.
    bad_sig[10] ^= 0x01;
    EXPECT_FALSE(VerifyEd25519(pub, msg, bad_sig));
    auto bad_msg = msg;
    // Appending a byte, unlike flipping a bit, also works for the vector whose message is empty.
    bad_msg.push_back(0);
    EXPECT_FALSE(VerifyEd25519(pub, bad_msg, sig));
  }
}

TEST(Ed25519, RefusesScalarNotBelowGroupOrder) {
  const Rfc8032& v = kVectors[1];
  auto pub = hex(v.public_key), msg = hex(v.message), sig = hex(v.signature);
  // S + L gives the same point equation but is not the canonical scalar.
  auto s_plus_l = add_le(std::span<const uint8_t>(sig).subspan(32), kOrder);
  std::vector<uint8_t> malleated(sig.begin(), sig.begin() + 32);
  // The point half is unchanged and the length is still 64, so the size check passes and the
  // refusal has to come from the scalar's range.
  malleated.insert(malleated.end(), s_plus_l.begin(), s_plus_l.end());
  EXPECT_FALSE(VerifyEd25519(pub, msg, malleated));
  // S = L exactly is refused too.
  std::vector<uint8_t> s_is_l(sig.begin(), sig.begin() + 32);
  s_is_l.insert(s_is_l.end(), kOrder.begin(), kOrder.end());
  EXPECT_FALSE(VerifyEd25519(pub, msg, s_is_l));
}

TEST(Ed25519, RefusesKeyThatIsNotAPoint) {
  // y = 2 has no x on the curve.
  auto not_a_point = hex("0200000000000000000000000000000000000000000000000000000000000000");
  const Rfc8032& v = kVectors[0];
  // The key is 32 bytes long, so it gets past the size check and must be refused by GnuTLS.
  EXPECT_FALSE(VerifyEd25519(not_a_point, hex(v.message), hex(v.signature)));
  // Wrong sizes.
  auto pub = hex(v.public_key), sig = hex(v.signature);
  // The empty message is the right one for this vector, which leaves the wrong size as the single
  // fault in each of these two calls.
  EXPECT_FALSE(VerifyEd25519(std::span<const uint8_t>(pub).first(31), {}, sig));
  EXPECT_FALSE(VerifyEd25519(pub, {}, std::span<const uint8_t>(sig).first(63)));
}

TEST(Ed25519Signer, GeneratedKeyRoundTrips) {
  // The key differs on each run, so the test checks relations between its outputs and no fixed
  // bytes.
  auto s = Ed25519Signer::generate();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto sig = s->sign(std::string_view("hello"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(VerifyEd25519(s->public_key(), encoding::as_bytes("hello"), *sig));
  // private_key() must give exactly the layout from_private_key reads; swapped halves would fail
  // the probe check.
  auto again = Ed25519Signer::from_private_key(s->private_key());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), s->public_key());
  // A public half that does not belong to the seed is refused.
  auto priv = s->private_key();
  // Index 40 is byte 8 of the public half, since the seed takes the first 32 bytes. The seed
  // itself is untouched.
  priv[40] ^= 0x01;
  EXPECT_FALSE(Ed25519Signer::from_private_key(priv).has_value());
}

TEST(Fingerprint, Form) {
  auto pub = hex(kVectors[0].public_key);
  EXPECT_EQ(Fingerprint(pub), "qim-ca-ed25519-21fe31dfa154a261626bf854046fd227");
  EXPECT_EQ(Fingerprint(pub).size(), 47u);
}

TEST(HashRaw, CoversCanonicalForm) {
  const std::string want = "253252306831c7a53e616d2fac19ec1f21555d2c739d3366d5fa6399d3cce7be";
  for (std::string_view in : {R"({"a":1,"b":[1.5,"x"]})", R"({ "b" : [ 1.50, "\u0078" ], "a" : 1e0 })",
                              "{\n  \"b\": [15e-1, \"x\"],\n  \"a\": 10e-1\n}"}) {
    auto h = HashRaw(in);
    ASSERT_TRUE(h.has_value()) << in;
    EXPECT_EQ(*h, want) << in;
  }
  // A real change of value, 1 to 2, must show in the hash; without this a constant result could
  // satisfy part of the test.
  auto changed = HashRaw(R"({"a":2,"b":[1.5,"x"]})");
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(*changed, want);
  auto empty = HashRaw("");
  // Empty text is not a JSON value, so it gives an error and not the digest of zero bytes.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "invalid cluster authority payload: empty payload");
}

// Holds a signer built from the first vector and its public key in base64. SetUp must run before
// sign(), which dereferences the signer.
class VerifyRawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> priv = hex(kVectors[0].secret);
    auto pub = hex(kVectors[0].public_key);
    priv.insert(priv.end(), pub.begin(), pub.end());
    signer_ = *Ed25519Signer::from_private_key(priv);
    key_ = signer_->public_key_base64();
  }

  // A signature record over the canonical form of `payload`.
  Signature sign(std::string_view payload) {
    // Signs the canonical text, because that is what VerifyRaw rebuilds and checks. Signing
    // `payload` directly would verify only where it is already in canonical form.
    auto canonical = CanonicalJSON(payload);
    EXPECT_TRUE(canonical.has_value());
    return Signature{std::string(SignatureSchemaVersion), std::string(SignatureAlgorithm),
                     Fingerprint(signer_->public_key()), *signer_->sign_base64(*canonical)};
  }

  // Optional because Ed25519Signer has no public default constructor; SetUp fills it.
  std::optional<Ed25519Signer> signer_;
  std::string key_;
  // Contains a fraction, an integer and a '<', so that the tests can respell numbers and escapes
  // without changing the value.
  const std::string payload_ =
      R"({"schema_version":"qim.cluster.node_approval.v1","node_id":"n1","ratio":1.5,"count":10,"note":"A<B"})";
};

TEST_F(VerifyRawTest, AcceptsEveryEncodingOfTheSignedValue) {
  // One signature, made from the first spelling, has to hold for each text below.
  Signature sig = sign(payload_);
  const std::string spellings[] = {
      payload_,
      // Pretty-printed, reordered, numbers and escapes spelt differently.
      "{\n  \"note\": \"\\u0041\\u003cB\",\n  \"count\": 1e1,\n  \"ratio\": 1.50,\n"
      "  \"node_id\": \"n1\",\n  \"schema_version\": \"qim.cluster.node_approval.v1\"\n}\n",
  };
  for (const std::string& p : spellings) {
    EXPECT_TRUE(VerifyRaw(key_, p, sig).has_value()) << p;
  }
  // Key text with surrounding blanks, without padding, or broken over lines.
  EXPECT_TRUE(VerifyRaw("  " + key_ + "\n", payload_, sig).has_value());
  // A 32-byte key encodes to 44 characters ending in a single '=', so dropping the last character
  // removes exactly the padding.
  EXPECT_TRUE(VerifyRaw(key_.substr(0, key_.size() - 1), payload_, sig).has_value());
  // The break falls inside the text, where trimming cannot reach it; the base64 decoder itself has
  // to skip it.
  EXPECT_TRUE(VerifyRaw(key_.substr(0, 20) + "\r\n" + key_.substr(20), payload_, sig).has_value());
  // Signature text trimmed, or without padding.
  Signature spaced = sig;
  spaced.Signature = " " + sig.Signature + " ";
  EXPECT_TRUE(VerifyRaw(key_, payload_, spaced).has_value());
  Signature unpadded = sig;
  // 64 bytes encode to 88 characters ending in \"==\"; cutting at the first '=' removes both and
  // leaves 86.
  unpadded.Signature = sig.Signature.substr(0, sig.Signature.find('='));
  EXPECT_TRUE(VerifyRaw(key_, payload_, unpadded).has_value());
  // A payload of null can be signed.
  EXPECT_TRUE(VerifyRaw(key_, " null ", sign("null")).has_value());
}

TEST_F(VerifyRawTest, RefusalsInCheckOrder) {
  const Signature good = sign(payload_);
  // Returns a changed copy of the good record, so a fault made for one case does not leak into the
  // next.
  auto with = [&](auto change) {
    Signature s = good;
    change(s);
    return s;
  };
  auto pub = hex(kVectors[0].public_key);
  std::string url_safe = key_;
  // Without a '/' in the key the replacement below would change nothing, and the URL-safe case
  // would hold a valid key.
  ASSERT_NE(url_safe.find('/'), std::string::npos);
  std::replace(url_safe.begin(), url_safe.end(), '/', '_');
  auto short_key = b64(std::span<const uint8_t>(pub).first(31));
  std::vector<uint8_t> long_pub = pub;
  long_pub.push_back(0);
  // The raw signature bytes, kept so that cases can shorten or alter them and encode them again.
  auto sig_bytes = *encoding::base64_decode(good.Signature);
  auto not_a_point = hex("0200000000000000000000000000000000000000000000000000000000000000");

  struct Case {
    // `want` is the complete message, and `value` is the sentinel that is() must find beneath any
    // added detail.
    std::string name, key, payload;
    Signature sig;
    std::string want;
    Error value;
  };
  const std::string schema_msg =
      "invalid cluster authority signature: schema_version must be qim.cluster_authority.signature.v1";
  const std::string sig_msg =
      "invalid cluster authority signature: signature must be base64 ed25519 signature";
  // A case meant for a late check has to pass the earlier ones. Hence other_key and
  // key_not_a_point carry the fingerprint of their own key: with the good record's fingerprint
  // they would stop at the mismatch and not reach the Ed25519 check.
  const Case cases[] = {
      // Check 1 comes before the key is looked at.
      {"schema_trailing_blank", "not base64!", payload_,
       with([](Signature& s) { s.SchemaVersion += " "; }), schema_msg, ErrInvalidSignature},
      {"schema_case", key_, payload_,
       with([](Signature& s) { s.SchemaVersion = "QIM.cluster_authority.signature.v1"; }),
       schema_msg, ErrInvalidSignature},
      {"algorithm", key_, payload_, with([](Signature& s) { s.Algorithm = "Ed25519"; }),
       "invalid cluster authority signature: algorithm must be ed25519", ErrInvalidSignature},
      {"key_url_safe", url_safe, payload_, good,
       "invalid cluster authority key: public key must be base64 encoded", ErrInvalidKey},
      {"key_empty", "   ", payload_, good,
       "invalid cluster authority key: public key must be base64 encoded", ErrInvalidKey},
      {"key_31_bytes", short_key, payload_, good,
       "invalid cluster authority key: public key must decode to 32 bytes", ErrInvalidKey},
      {"key_33_bytes", b64(long_pub), payload_, good,
       "invalid cluster authority key: public key must decode to 32 bytes", ErrInvalidKey},
      {"fingerprint_upper_case", key_, payload_,
       with([](Signature& s) {
         // Skips the 15-character prefix so that just the hex digits change case, which shows that
         // the comparison is case-sensitive.
         std::transform(s.KeyFingerprint.begin() + 15, s.KeyFingerprint.end(),
                        s.KeyFingerprint.begin() + 15, ::toupper);
       }),
       "invalid cluster authority signature: key fingerprint mismatch", ErrInvalidSignature},
      {"fingerprint_trailing_blank", key_, payload_,
       with([](Signature& s) { s.KeyFingerprint += " "; }),
       "invalid cluster authority signature: key fingerprint mismatch", ErrInvalidSignature},
      {"payload_empty", key_, "", good, "invalid cluster authority payload: empty payload",
       ErrInvalidPayload},
      {"payload_trailing_data", key_, payload_ + "x", good,
       "invalid cluster authority payload: invalid json: invalid character 'x' after top-level value",
       ErrInvalidPayload},
      {"signature_63_bytes", key_, payload_,
       with([&](Signature& s) { s.Signature = b64(std::span<const uint8_t>(sig_bytes).first(63)); }),
       sig_msg, ErrInvalidSignature},
      {"signature_not_base64", key_, payload_, with([](Signature& s) { s.Signature = "%%%"; }),
       sig_msg, ErrInvalidSignature},
      {"signature_empty", key_, payload_, with([](Signature& s) { s.Signature = ""; }), sig_msg,
       ErrInvalidSignature},
      {"value_changed", key_, R"({"schema_version":"qim.cluster.node_approval.v1","node_id":"n2","ratio":1.5,"count":10,"note":"A<B"})",
       good, "invalid cluster authority signature", ErrInvalidSignature},
      {"other_key", b64(hex(kVectors[1].public_key)), payload_,
       with([&](Signature& s) { s.KeyFingerprint = Fingerprint(hex(kVectors[1].public_key)); }),
       "invalid cluster authority signature", ErrInvalidSignature},
      {"key_not_a_point", b64(not_a_point), payload_,
       with([&](Signature& s) { s.KeyFingerprint = Fingerprint(not_a_point); }),
       "invalid cluster authority signature", ErrInvalidSignature},
      // Each check before the next: two faults, the earlier check's error.
      {"algorithm_before_key", "not base64!", payload_,
       with([](Signature& s) { s.Algorithm = "rsa"; }),
       "invalid cluster authority signature: algorithm must be ed25519", ErrInvalidSignature},
      {"fingerprint_before_payload", key_, "",
       with([](Signature& s) { s.KeyFingerprint = "qim-ca-ed25519-0"; }),
       "invalid cluster authority signature: key fingerprint mismatch", ErrInvalidSignature},
      {"payload_before_signature", key_, "{", with([](Signature& s) { s.Signature = "%%%"; }),
       "invalid cluster authority payload: invalid json: unexpected end of JSON input",
       ErrInvalidPayload},
      {"scalar_not_below_order", key_, payload_, with([&](Signature& s) {
         auto r = sig_bytes;
         // Replaces the scalar S by S + L and keeps the point half. The result is still 64 bytes
         // of valid base64, so it passes the format check and fails at the last step with the bare
         // sentinel text.
         auto sl = add_le(std::span<const uint8_t>(sig_bytes).subspan(32), kOrder);
         std::copy(sl.begin(), sl.end(), r.begin() + 32);
         s.Signature = b64(r);
       }),
       "invalid cluster authority signature", ErrInvalidSignature},
  };
  for (const Case& c : cases) {
    auto st = VerifyRaw(c.key, c.payload, c.sig);
    // Stops the test here, because error() below may be read only from a failed status.
    ASSERT_FALSE(st.has_value()) << c.name;
    // Comparing the full text tells apart checks that share a sentinel, which is what proves the
    // order; is() alone could not distinguish an algorithm error from a fingerprint mismatch.
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_TRUE(is(st.error(), c.value)) << c.name;
  }
}

}  // namespace
}  // namespace qim::authority

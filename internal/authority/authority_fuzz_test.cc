// Hostile inputs for what the cluster authority's checks read from the
// control plane: payloads to canonicalise, signatures over them, and quorum
// descriptors. Damaged input is refused, never accepted as signed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/authority/canonical_json.h"
#include "internal/authority/ed25519_signer.h"
#include "internal/authority/quorum.h"
#include "internal/authority/signature.h"
#include "internal/platform/encoding.h"
#include "internal/platform/mutation_test_util.h"
#include "internal/platform/strings.h"
#include "tests/fuzz/canonical_json_check.h"

namespace qim::authority {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kPayload =
    R"({"schema_version":"qim.node_approval.v1","cluster_id":"c1","node_id":"n1",)"
    R"("scopes":["mesh","vpn"],"epoch":3,"ratio":1.50,"big":1e21,"tiny":5e-324,)"
    R"("text":"<>&\u2028\ud83d\ude00\u0061","nested":{"b":[true,false,null],"a":{}}})";

std::vector<Bytes> jsonSeeds() {
  return {fuzz::bytesOfText(kPayload),
          fuzz::bytesOfText(R"( [ {"a" : {"a":"\u0061","a":2}} , 123456789012345678901234567890 , -0 ] )"),
          fuzz::bytesOfText("null"), fuzz::bytesOfText(R"("\ud800\udfff\u00e9")")};
}

TEST(AuthorityFuzz, CanonicalJSONHoldsItsPropertiesOnHostileText) {
  const auto seeds = jsonSeeds();
  fuzz::Mutator m(0x63616e6f);
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string in = m.nextText(seeds);
    ASSERT_EQ(fuzz::canonicalJSONFault(in), "") << "iteration " << iter << " input "
                                                << ::testing::PrintToString(in);
  }
}

// A signature verifies only for a payload with the signed canonical bytes
// and the signing key, whatever is damaged: payload, signature or key text.
TEST(AuthorityFuzz, DamagedSignedInputsNeverVerify) {
  // RFC 8032's first key: a fixed key keeps the run deterministic.
  auto secret = encoding::hex_decode(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  ASSERT_TRUE(secret);
  auto signer = Ed25519Signer::from_private_key(*secret);
  ASSERT_TRUE(signer) << signer.error().message();
  auto canonical = CanonicalJSON(kPayload);
  ASSERT_TRUE(canonical);
  auto sigText = signer->sign_base64(*canonical);
  ASSERT_TRUE(sigText);
  const std::string key = signer->public_key_base64();
  const Signature sig{.SchemaVersion = std::string(SignatureSchemaVersion),
                      .Algorithm = std::string(SignatureAlgorithm),
                      .KeyFingerprint = Fingerprint(signer->public_key()),
                      .Signature = *sigText};
  // The undamaged triple has to pass first; otherwise the refusals below could come from a bad
  // setup and would prove nothing about damage.
  ASSERT_TRUE(VerifyRaw(key, kPayload, sig));

  const auto payloadSeeds = jsonSeeds();
  const std::vector<Bytes> sigSeeds = {fuzz::bytesOfText(*sigText)};
  const std::vector<Bytes> keySeeds = {fuzz::bytesOfText(key)};
  fuzz::Mutator m(0x65643235);
  int verified = 0;
  for (int iter = 0; iter < 6000; ++iter) {
    std::string payload = kPayload, k = key;
    Signature s = sig;
    // Each round damages one of the three inputs and leaves the other two intact, so 6000 rounds
    // give 2000 to each. The copies above are made anew every round, so damage does not pile up.
    switch (iter % 3) {
      case 0: payload = m.nextText(payloadSeeds); break;
      case 1: s.Signature = m.nextText(sigSeeds); break;
      default: k = m.nextText(keySeeds); break;
    }
    // Refusal is the usual good outcome; only accepted inputs need a closer look.
    if (!VerifyRaw(k, payload, s)) continue;
    ++verified;
    // An accepted payload may be spelt differently from the signed one, but must reduce to the
    // same canonical bytes.
    auto c = CanonicalJSON(payload);
    ASSERT_TRUE(c && *c == *canonical) << "iteration " << iter << " payload "
                                       << ::testing::PrintToString(payload);
    // Key text is compared by its decoded bytes, because surrounding white space or missing base64
    // padding changes the text without changing the key. The second decode is tried only when the
    // padded form fails.
    const std::string_view trimmed = strings::TrimSpace(k);
    auto keyBytes = encoding::base64_decode(trimmed);
    if (!keyBytes) keyBytes = encoding::base64_decode(trimmed, encoding::Base64::RawStd);
    ASSERT_TRUE(keyBytes && Bytes(signer->public_key().begin(), signer->public_key().end()) == *keyBytes)
        << "iteration " << iter << " key " << ::testing::PrintToString(k);
  }
  // Some damage leaves the signed bytes alone (white space, a repeated key
  // the canonical form drops): the accepting path is reached too.
  EXPECT_GT(verified, 0);
}

TEST(AuthorityFuzz, HostileQuorumDescriptorsDecodeAndHashOrFail) {
  // The second member has an empty node ID, an empty role and no scopes, so mutation starts from
  // blank fields as well as filled ones.
  const QuorumDescriptor q{.SchemaVersion = "qim.cluster_authority_quorum.v1",
                           .ClusterID = "c1",
                           .Epoch = "7",
                           .Threshold = 2,
                           .Members = std::vector<QuorumMember>{
                               {.NodeID = "n1", .Role = "primary", .PublicKey = "AAAA",
                                .PublicKeyFingerprint = "qim-ca-ed25519-00", .Scopes = {"mesh"}},
                               {.NodeID = "", .Role = "", .PublicKey = "BBBB",
                                .PublicKeyFingerprint = "qim-ca-ed25519-01", .Scopes = {}}}};
  auto text = json::marshal(q);
  ASSERT_TRUE(text);
  const std::vector<Bytes> seeds = {fuzz::bytesOfText(*text),
                                    fuzz::bytesOfText(R"({"schema_version":"x","members":[]})")};
  fuzz::Mutator m(0x71756f72);
  for (int iter = 0; iter < 10000; ++iter) {
    const std::string in = m.nextText(seeds);
    QuorumDescriptor got;
    // Text that strict decoding refuses is done with; the checks below apply to whatever was let
    // through.
    if (!json::unmarshal(in, got, {.strict = true})) continue;
    auto hash = QuorumDescriptorHash(got);
    // Hashing may refuse a decoded descriptor, but a hash that is given must be 64 characters
    // long.
    if (hash) {
      ASSERT_EQ(hash->size(), 64u);
    }
    auto again = json::marshal(got);
    ASSERT_TRUE(again);
    QuorumDescriptor reread;
    ASSERT_TRUE(json::unmarshal(*again, reread, {.strict = true})) << *again;
    // Whatever was decoded must survive being written and strictly read again, so no accepted
    // value is lost or altered on the way.
    ASSERT_EQ(reread, got) << "iteration " << iter;
  }
}

}  // namespace
}  // namespace qim::authority

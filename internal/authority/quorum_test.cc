/*
 * Checks that the descriptor hash depends on the decoded known fields and not on the received
 * text, that absent and empty member lists hash differently, and that wrongly typed values fail to
 * decode. Expected hashes come from HashRaw over hand-written JSON, so the omission rules of
 * write_json are tested too.
 */
#include "internal/authority/quorum.h"

#include <gtest/gtest.h>

#include "internal/authority/signature.h"
#include "internal/platform/json.h"

namespace qim::authority {
namespace {

// Uses EXPECT because ASSERT cannot return from a function with a result; after a failed decode
// the test goes on with whatever `q` holds.
QuorumDescriptor decode(std::string_view text) {
  QuorumDescriptor q;
  auto st = json::unmarshal(text, q);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return q;
}

TEST(QuorumDescriptorHash, CoversDecodedKnownFieldsOnly) {
  // Written as write_json would produce it: n1 has no role, and the second member lacks node_id,
  // role and scopes.
  const std::string encoded =
      R"({"schema_version":"qim.cluster_authority.quorum.v1","cluster_id":"c1","epoch":"e7",)"
      R"("threshold":2,"members":[{"node_id":"n1","public_key":"k1","public_key_fingerprint":"f1",)"
      R"("scopes":["approve"]},{"public_key":"k2","public_key_fingerprint":"f2"}]})";
  auto want = HashRaw(encoded);
  ASSERT_TRUE(want.has_value());

  const std::string received[] = {
      encoded,
      // Unknown keys, an empty role, empty scopes, other order and layout.
      R"({ "members": [ {"scopes":["approve"],"public_key_fingerprint":"f1","public_key":"k1",)"
      R"("role":"","node_id":"n1","extra":true}, {"public_key":"k2","public_key_fingerprint":"f2",)"
      R"("scopes":[],"node_id":""} ], "threshold": 2, "epoch": "e7", "cluster_id": "c1",)"
      R"( "schema_version": "qim.cluster_authority.quorum.v1", "signers": {"x": 1} })",
  };
  for (const std::string& r : received) {
    auto got = QuorumDescriptorHash(decode(r));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *want) << r;
  }
}

TEST(QuorumDescriptorHash, AbsentMembersAreNullEmptyMembersAreAList) {
  QuorumDescriptor absent{"qim.cluster_authority.quorum.v1", "c1", "e1", 1, std::nullopt};
  QuorumDescriptor empty = absent;
  // emplace() turns nullopt into a present, empty list, so the encoding changes from null to [].
  empty.Members.emplace();
  EXPECT_EQ(*json::marshal(absent),
            R"({"schema_version":"qim.cluster_authority.quorum.v1","cluster_id":"c1","epoch":"e1","threshold":1,"members":null})");
  EXPECT_EQ(*QuorumDescriptorHash(absent),
            *HashRaw(R"({"schema_version":"qim.cluster_authority.quorum.v1","cluster_id":"c1","epoch":"e1","threshold":1,"members":null})"));
  EXPECT_EQ(*QuorumDescriptorHash(empty),
            *HashRaw(R"({"schema_version":"qim.cluster_authority.quorum.v1","cluster_id":"c1","epoch":"e1","threshold":1,"members":[]})"));
  // A received null must decode to the absent state, not to an empty list, or the two hashes would
  // differ.
  EXPECT_EQ(*QuorumDescriptorHash(decode(R"({"schema_version":"qim.cluster_authority.quorum.v1","cluster_id":"c1","epoch":"e1","threshold":1,"members":null})")),
            *QuorumDescriptorHash(absent));
  // A changed value changes the hash.
  QuorumDescriptor other = absent;
  other.Threshold = 2;
  EXPECT_NE(*QuorumDescriptorHash(other), *QuorumDescriptorHash(absent));
}

TEST(QuorumDescriptor, WrongTypeFailsTheDecode) {
  QuorumDescriptor q;
  // Each input has one fault: a number given as a string, a list given as an object, and a
  // fraction for an integer field.
  EXPECT_FALSE(json::unmarshal(R"({"threshold":"2"})", q).has_value());
  EXPECT_FALSE(json::unmarshal(R"({"members":{}})", q).has_value());
  EXPECT_FALSE(json::unmarshal(R"({"threshold":1.5})", q).has_value());
}

}  // namespace
}  // namespace qim::authority

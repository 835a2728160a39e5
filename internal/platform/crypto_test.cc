/*
 * Checks one-shot and incremental SHA-256 against fixed digests and against each other, then the
 * size, alphabet and variety of random output. The incremental cases show that the way input is
 * cut, empty pieces included, leaves the digest unchanged.
 */
#include "internal/platform/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace qim::crypto {
namespace {

TEST(Sha256Test, KnownVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(to_hex(h.finish()), sha256_hex("abc"));
  std::string big(1 << 20, 'x');
  Sha256 h2;
  for (size_t i = 0; i < big.size(); i += 4096) h2.update(std::string_view(big).substr(i, 4096));
  EXPECT_EQ(h2.finish(), sha256(big));
}

TEST(RandomTest, BytesAndHex) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto h = random_hex(16);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->size(), 32u);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Each string carries 128 random bits, so a repeat among 50 draws means a broken source, not
    // chance.
    seen.insert(*h);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(random_bytes(0).has_value());
}

}  // namespace
}  // namespace qim::crypto

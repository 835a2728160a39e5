#include "internal/platform/strings.h"

#include <gtest/gtest.h>

namespace qim::strings {
namespace {

TEST(Strings, TrimSpaceHandlesUnicodeBlanks) {
  EXPECT_EQ(TrimSpace(" \t\u00a0 id-1 \u3000\n"), "id-1");
  EXPECT_EQ(TrimSpace("   "), "");
  // Invalid UTF-8 is not white space and stays.
  EXPECT_EQ(TrimSpace("\xff a "), "\xff a");
}

TEST(Strings, QuoteEscapesAsTheFlagAndErrorTextsShowThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"tcp", R"("tcp")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01", R"("\n\t\x01")"},
      {"\xff", R"("\xff")"},
      {"\u00e9", "\"\u00e9\""},
      {"\u00a0", R"("\u00a0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Strings, SmallHelpers) {
  EXPECT_EQ(TrimLower("  QUIC "), "quic");
  EXPECT_TRUE(EqualFoldASCII("Node_ID", "node_id"));
  EXPECT_FALSE(EqualFoldASCII("node", "nodes"));
  EXPECT_EQ(FormatList({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FirstNonEmpty({"  ", "", " x ", "y"}), "x");
  EXPECT_EQ(FirstNonEmpty({" "}), "");
}

}  // namespace
}  // namespace qim::strings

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

// Whatever libcurl would send as credentials never reaches a log line or an
// error text, whichever URL form the operator wrote.
TEST(Strings, WithoutUserInfoCutsWhatLibcurlSendsAsCredentials) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://cp.example.com/api", "https://cp.example.com/api"},
      {"https://user:secret@cp.example.com/api", "https://cp.example.com/api"},
      {"http://user@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http:/alice:s3cret@host/api/v1", "http:/host/api/v1"},
      {"https:user:pw@host", "host"},
      {"HTTP:///a:b@h/x", "HTTP:///h/x"},
      {"user:pw@host:8080/x", "host:8080/x"},
      {"http://a;x=y:b@h", "http://h"},
      {"http://u:p%40w@h/p", "http://h/p"},
      // Not parsable by libcurl: the authority's user information still goes.
      {"https://u:p@ss@cp.example.com/x@y?q=a@b", "https://cp.example.com/x@y?q=a@b"},
      {"http://us er:pw@h/p a", "http://h/p a"},
      // No user information: the text as it is.
      {"https://cp.example.com/path@x", "https://cp.example.com/path@x"},
      {"http://h/?next=a:b@c", "http://h/?next=a:b@c"},
      {"cp.example.com", "cp.example.com"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithoutUserInfo(c.in), c.want) << c.in;
    for (std::string_view secret : {"s3cret", "secret", ":pw", "p%40w"})
      EXPECT_EQ(WithoutUserInfo(c.in).find(secret), std::string::npos) << c.in;
  }
}

}  // namespace
}  // namespace qim::strings

/*
 * Checks the base64 and hexadecimal codecs against tables of inputs and expected text. A decode
 * result, good or failed, is first turned into one string, so bytes and error messages compare the
 * same way. Valid base64 is run in both directions in all four variants, while malformed input
 * pins the wording and byte offset of each error.
 */
#include "internal/platform/encoding.h"

#include <gtest/gtest.h>

namespace qim::encoding {
namespace {

// The prefix keeps a failure from passing for decoded bytes.
std::string text(const Result<std::vector<uint8_t>>& r) {
  if (!r) return "error: " + r.error().message();
  return std::string(r->begin(), r->end());
}

// The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the two where the alphabets
// differ, hence +/+/ against -_-_.
TEST(Base64Test, EncodesAllVariants) {
  struct Case {
    std::string in;
    const char *std, *raw, *url, *rawurl;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in, Base64::Std), c.std);
    EXPECT_EQ(base64_encode(c.in, Base64::RawStd), c.raw);
    EXPECT_EQ(base64_encode(c.in, Base64::Url), c.url);
    EXPECT_EQ(base64_encode(c.in, Base64::RawUrl), c.rawurl);
    EXPECT_EQ(text(base64_decode(c.std, Base64::Std)), c.in);
    EXPECT_EQ(text(base64_decode(c.raw, Base64::RawStd)), c.in);
    EXPECT_EQ(text(base64_decode(c.url, Base64::Url)), c.in);
    EXPECT_EQ(text(base64_decode(c.rawurl, Base64::RawUrl)), c.in);
  }
}

// A group cut short is reported at its start: Zm9vY fails at 4, where the second group begins. A
// missing second '=' is reported at the end of the input, 3 for Zg=.
TEST(Base64Test, DecodeErrorsAndLineBreaks) {
  struct Case {
    const char* in;
    Base64 v;
    const char* want;
  } cases[] = {
      {"Zm9v\nYmFy\r\n", Base64::Std, "foobar"},
      {"Zm\n8=", Base64::Std, "fo"},
      {"Zg=\n=", Base64::Std, "f"},
      {"Zg", Base64::Std, "error: illegal base64 data at input byte 0"},
      {"Zm8", Base64::Std, "error: illegal base64 data at input byte 0"},
      {"Zg=", Base64::Std, "error: illegal base64 data at input byte 3"},
      {"Zg==Zg==", Base64::Std, "error: illegal base64 data at input byte 4"},
      {"Z===", Base64::Std, "error: illegal base64 data at input byte 1"},
      {"Zm9v!", Base64::Std, "error: illegal base64 data at input byte 4"},
      {"-_-_", Base64::Std, "error: illegal base64 data at input byte 0"},
      {"+/+/", Base64::RawUrl, "error: illegal base64 data at input byte 0"},
      {"Zg==", Base64::RawStd, "error: illegal base64 data at input byte 2"},
      {"Z", Base64::RawStd, "error: illegal base64 data at input byte 0"},
      {"Zm9vY", Base64::RawStd, "error: illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(base64_decode(c.in, c.v)), c.want) << c.in;
}

TEST(HexTest, EncodeDecode) {
  // The explicit length is needed because the first byte is zero and would end a C string.
  EXPECT_EQ(hex_encode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(text(hex_decode("00ABff")), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(text(hex_decode("0g")), "error: encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(text(hex_decode("abc")), "error: encoding/hex: odd length hex string");
  // The length is odd here too, but the bad byte is reported first.
  EXPECT_EQ(text(hex_decode("abz")), "error: encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(text(hex_decode("\n0")), "error: encoding/hex: invalid byte: U+000A");
}

}  // namespace
}  // namespace qim::encoding

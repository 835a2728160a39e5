/*
 * Pins down the canonical form by example: a table pairs input texts with the exact bytes
 * expected, and separate tests cover refusals, message wording, the nesting limit and repeated
 * application. The tests go through the public function alone, so parser and writer are checked
 * together. Since these bytes are what gets signed and hashed, a changed expectation here means
 * that existing signatures over such payloads may stop verifying.
 */
#include "internal/authority/canonical_json.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/authority/errors.h"

namespace qim::authority {
namespace {

// One table row. `name` becomes part of the test's name, so it must be unique in the table and
// made of letters, digits and underscores.
struct Vector {
  std::string name;
  std::string in;
  std::string want;
};

class CanonicalVectors : public ::testing::TestWithParam<Vector> {};

// Runs once for each row and compares whole outputs, so stray white space or a trailing newline
// would fail too.
TEST_P(CanonicalVectors, Canonicalises) {
  const Vector& v = GetParam();
  auto got = CanonicalJSON(v.in);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, v.want);
}

// U+FFFD as UTF-8, three bytes, written out so that the expected strings show how many
// replacements are made.
const std::string kReplacement = "\xef\xbf\xbd";

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalVectors,
    ::testing::Values(
        // Structure, order and whitespace.
        Vector{"key_order", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        Vector{"whitespace", " {\n\t\"a\" : [ 1 , 2 ] ,\r\n \"b\":{ } } \n", R"({"a":[1,2],"b":{}})"},
        Vector{"nested_sort", R"({"z":{"y":1,"x":[{"b":1,"a":0}]},"a":null})",
               R"({"a":null,"z":{"x":[{"a":0,"b":1}],"y":1}})"},
        Vector{"key_byte_order", "{\"\xc3\xa9\":1,\"z\":2,\"Z\":3,\"a\":4}",
               "{\"Z\":3,\"a\":4,\"z\":2,\"\xc3\xa9\":1}"},
        // U+FFFF sorts before U+1F600 by UTF-8 bytes (it would not by UTF-16 units).
        Vector{"key_utf8_not_utf16", R"({"\ud83d\ude00":1,"\uffff":2})",
               "{\"\xef\xbf\xbf\":2,\"\xf0\x9f\x98\x80\":1}"},
        Vector{"repeated_key_last_wins", R"({"a":1,"b":0,"a":3})", R"({"a":3,"b":0})"},
        Vector{"repeated_key_by_value", R"({"a":1,"\u0061":2})", R"({"a":2})"},
        Vector{"literals", "[true,false,null]", "[true,false,null]"},
        Vector{"null_root", "null", "null"},
        Vector{"empty_containers", R"({"a":{},"b":[],"c":[[]]})", R"({"a":{},"b":[],"c":[[]]})"},
        // Numbers: nearest double, shortest spelling, Go's exponent rules.
        Vector{"trailing_zero", "1.50", "1.5"},
        Vector{"whole_float", "1.0", "1"},
        Vector{"exponent_to_plain", "1e1", "10"},
        Vector{"upper_e", "1E1", "10"},
        Vector{"ten", "10", "10"},
        Vector{"zero", "0", "0"},
        Vector{"negative_zero", "-0", "-0"},
        Vector{"negative_zero_float", "-0.0e5", "-0"},
        Vector{"tenth", "0.1", "0.1"},
        Vector{"micro_plain", "0.000001", "0.000001"},
        Vector{"below_micro", "1e-7", "1e-7"},
        Vector{"below_micro_digits", "0.00000015", "1.5e-7"},
        Vector{"e20_plain", "1e20", "100000000000000000000"},
        Vector{"e21_exponent", "1e21", "1e+21"},
        Vector{"e100", "1E+100", "1e+100"},
        Vector{"e_minus_100", "1e-100", "1e-100"},
        Vector{"e16_plain", "1e16", "10000000000000000"},
        Vector{"beyond_2_53", "9007199254740993", "9007199254740992"},
        Vector{"big_integer", "123456789012345678901234567890", "1.2345678901234568e+29"},
        // Shortest digits padded with zeros, never the double's exact digits
        // (found by fuzzing against the platform writer).
        Vector{"shortest_digits_padded", "123456789012345678", "123456789012345680"},
        Vector{"fuzz_regression_padded_zeros", " [ {\"a\" : {\"a\":\"\\u0061\",\"a\":2}} , 12345670901234567890 ] ",
               "[{\"a\":{\"a\":2}},12345670901234567000]"},
        Vector{"fuzz_regression_exponent_spelling", "[1278905678901234567e00]", "[1278905678901234700]"},
        Vector{"fuzz_regression_even_digits", "127890567890127400", "127890567890127400"},
        Vector{"max_double", "1.7976931348623157e308", "1.7976931348623157e+308"},
        Vector{"subnormal", "5e-324", "5e-324"},
        Vector{"underflow_zero", "1e-400", "0"},
        Vector{"underflow_negative_zero", "-1e-400", "-0"},
        Vector{"long_mantissa_underflow", "0.0000000000000000000000001e-380", "0"},
        Vector{"negative", "-12.5e3", "-12500"},
        // Strings: escapes written, escapes read, invalid text replaced.
        Vector{"html_escapes", R"("<a href='x'>&</a>")",
               R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        Vector{"line_separators_escaped", R"("\u2028\u2029")", R"("\u2028\u2029")"},
        Vector{"line_separators_raw", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
        Vector{"short_escapes", R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")"},
        Vector{"control_u", R"("\u0001\u001f\u0000")", R"("\u0001\u001f\u0000")"},
        Vector{"solidus_unescaped", R"("\/")", R"("/")"},
        Vector{"ascii_escape_unescaped", R"("\u0041\u00e9")", "\"A\xc3\xa9\""},
        Vector{"del_raw", R"("\u007f")", "\"\x7f\""},
        Vector{"surrogate_pair", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        Vector{"upper_hex", R"("\uD83D\uDE00")", "\"\xf0\x9f\x98\x80\""},
        Vector{"lone_high", R"("\ud800")", "\"" + kReplacement + "\""},
        Vector{"lone_low", R"("\udc00x")", "\"" + kReplacement + "x\""},
        Vector{"high_then_ascii", R"("\ud800\u0041")", "\"" + kReplacement + "A\""},
        Vector{"high_high_low", R"("\ud800\ud800\udc00")",
               "\"" + kReplacement + "\xf0\x90\x80\x80\""},
        Vector{"invalid_byte", "\"a\xff" "b\"", "\"a" + kReplacement + "b\""},
        Vector{"cut_sequence", "\"\xe2\x82\"", "\"" + kReplacement + kReplacement + "\""},
        Vector{"encoded_surrogate", "\"\xed\xa0\x80\"",
               "\"" + kReplacement + kReplacement + kReplacement + "\""},
        Vector{"overlong", "\"\xc0\xaf\"", "\"" + kReplacement + kReplacement + "\""},
        Vector{"above_max", "\"\xf4\x90\x80\x80\"",
               "\"" + kReplacement + kReplacement + kReplacement + kReplacement + "\""},
        Vector{"valid_multibyte", "\"\xf0\x9f\x98\x80\xe2\x82\xac\"",
               "\"\xf0\x9f\x98\x80\xe2\x82\xac\""},
        Vector{"invalid_in_key", "{\"\xff\":1}", "{\"" + kReplacement + "\":1}"}),
    [](const ::testing::TestParamInfo<Vector>& i) { return i.param.name; });

TEST(CanonicalJSON, EmptyPayload) {
  auto got = CanonicalJSON("");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid cluster authority payload: empty payload");
  // Besides the wording, the error must still be recognised as ErrInvalidPayload, which callers
  // can test for without reading the text.
  EXPECT_TRUE(is(got.error(), ErrInvalidPayload));
}

TEST(CanonicalJSON, RefusesInvalidJSON) {
  // The inputs cover white space alone, data after the value, misplaced or missing commas and
  // colons, malformed numbers, strings and literals, unclosed containers, and a leading byte order
  // mark, which is not JSON white space. The last entry has an exponent of 21 digits, far more
  // than 64 bits can hold, and must still be reported as a failure instead of overflowing while it
  // is read.
  const std::string cases[] = {
      " ",           "{\"a\":1} x", "{\"a\":1}{}", "[1,]",   "{\"a\" 1}", "{\"a\":1,}",
      "01",          "1.",          "-",          ".5",     "+1",        "1e",
      "1e+",         "\"abc",       "\"a\nb\"",   "\"\\x\"", "\"\\u12g4\"", "\"\\u12",
      "tru",         "nul l",       "NaN",        "Infinity", "[",        "{",
      "\"",          "{1:2}",       "[1 2]",      "\xef\xbb\xbf{}", "1e400", "-1e400",
      "[1e999999999999999999999]",
  };
  for (const std::string& in : cases) {
    auto got = CanonicalJSON(in);
    ASSERT_FALSE(got.has_value()) << "accepted: " << in;
    EXPECT_TRUE(is(got.error(), ErrInvalidPayload)) << in;
    // The fixed prefix shows that the refusal came from the parser and not from the check for
    // empty input.
    EXPECT_TRUE(got.error().message().starts_with("invalid cluster authority payload: invalid json: "))
        << got.error().message();
  }
}

TEST(CanonicalJSON, ParserMessages) {
  // Reads the error without checking for one, so it may be used only with inputs that fail.
  auto msg = [](std::string_view in) { return CanonicalJSON(in).error().message(); };
  const std::string p = "invalid cluster authority payload: invalid json: ";
  EXPECT_EQ(msg("{\"a\":1} x"), p + "invalid character 'x' after top-level value");
  EXPECT_EQ(msg("[1,]"), p + "invalid character ']' looking for beginning of value");
  EXPECT_EQ(msg("{\"a\":1"), p + "unexpected end of JSON input");
  // The input holds a real newline byte inside the string; the message shows it as a backslash and
  // an n, so it stays on one line.
  EXPECT_EQ(msg("\"a\nb\""), p + "invalid character '\\n' in string literal");
  EXPECT_EQ(msg("1e400"), p + "number 1e400 is too large for a double");
}

// 1e400 comes first and is only remembered as out of range; parsing goes on, meets the x, and that
// syntax error is the one returned.
TEST(CanonicalJSON, SyntaxErrorWinsOverNumberRange) {
  // The whole text is checked before an out-of-range number is reported.
  auto got = CanonicalJSON("[1e400, x]");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("invalid character 'x'"), std::string::npos);
}

TEST(CanonicalJSON, DepthLimit) {
  // Gives `depth` empty arrays inside one another: nest(2) is "[[]]". The text is already
  // canonical, so input and expected output are the same.
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto at_limit = CanonicalJSON(nest(kMaxJSONDepth));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(*at_limit, nest(kMaxJSONDepth));

  // One level more is enough to be refused, which shows that the limit itself is still accepted
  // and not merely approached.
  auto over = CanonicalJSON(nest(kMaxJSONDepth + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "invalid cluster authority payload: invalid json: exceeded max depth");

  // Far deeper hostile input is refused without touching the thread's stack.
  auto hostile = CanonicalJSON(std::string(2'000'000, '['));
  // Parsing stops at the first bracket over the limit, so the rest of the two million are not
  // read.
  EXPECT_FALSE(hostile.has_value());
  std::string objects;
  // Objects reach the depth check by way of parse_key(), a different path from arrays, so they get
  // a deep input of their own. It is cut off after the last colon, but the limit is hit long
  // before that.
  for (int i = 0; i < 50'000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(CanonicalJSON(objects).has_value());
}

// The canonical form must be a fixed point: signing or hashing text that is already canonical has
// to give the same bytes as the original spelling.
TEST(CanonicalJSON, Idempotent) {
  // Each part is changed by the first pass or is at risk in the second: unsorted keys, 1.50, the
  // exponent in 1e21, the sign of -0, escaped characters, and a lone surrogate that turns into
  // U+FFFD and must then be kept as an ordinary character.
  const std::string in =
      R"({"z":[1.50,1e21,-0,"<\u2028>",{"b":true,"a":"\ud800"}],"a":1e-7,"\u00e9":10})";
  auto once = CanonicalJSON(in);
  ASSERT_TRUE(once.has_value());
  auto twice = CanonicalJSON(*once);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*once, *twice);
}

}  // namespace
}  // namespace qim::authority

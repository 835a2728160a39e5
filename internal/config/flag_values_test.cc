/*
 * Pins the exact text forms of flag values with tables of inputs and expected results, covering
 * parsing, formatting, quoting and trimming. Most parser tests walk a local case array, stream the
 * input into the failure message, and use a fatal assertion before touching the result. The cases
 * cluster at the edges, such as the limits of a signed 64-bit count, missing digits or units, and
 * malformed UTF-8.
 */
#include "internal/config/flag_values.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace qim::config {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(ParseDurationTest, Accepted) {
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // A lone zero needs no unit, with or without a sign, and digits on one side of the point are
  // enough. The last row reaches the maximum through several units: 2562047h is 9223369200s,
  // 47m16s adds 2836s, giving 9223372036s, and the fraction supplies the remaining 854775807ns.
  // The minimum has a magnitude one larger than the maximum, so it is accepted only with the minus
  // sign.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"30s", 30s},
      {"1m30s", 90s},
      {"250ms", 250ms},
      {"-5s", -5s},
      {"+5s", 5s},
      {"10us", 10us},
      {"10\u00b5s", 10us},  // micro sign
      {"10\u03bcs", 10us},  // Greek mu
      {"7ns", 7ns},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"100.00000000000000000001s", 100s},  // fraction precision stops growing
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"2562047h47m16.854775807s", nanoseconds::max()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // A failed assertion leaves the test here, so the next line never reads a value from an error
    // result.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDurationTest, Rejected) {
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  // Unit text runs on to the next digit, which is why "1s-1s" reports "s-" and a trailing space
  // becomes part of the unit. 3000000h is about 1.08e19ns, above the signed limit of about
  // 9.22e18ns.
  const Case cases[] = {
      {"30", "time: missing unit in duration \"30\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"1s-1s", "time: unknown unit \"s-\" in duration \"1s-1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().message(), c.err) << c.in;
  }
}

TEST(FormatDurationTest, TextForms) {
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  // From one second up, lower units are written even when zero, as in "1h0m0s"; below that a
  // single unit carries the fraction, so 1100ns becomes 1.1µs. The minimum is listed because its
  // magnitude does not fit in the signed type.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {15s, "15s"},
      {300s, "5m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {-5s, "-5s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(ParseIntTest, BasesSignsAndSeparators) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;  // nullopt: syntax error
  };
  // A leading 0 selects octal, so "017" is 1*8+7 = 15 and "08" has an invalid digit.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+42", 42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_7", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0b2", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in);
    // Tests whether a value is expected, not whether it is nonzero, so the "0" case takes this
    // branch too.
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_TRUE(qim::is(got.error(), ErrSyntax)) << c.in;
    }
  }
  // These are well formed but too large, so they must give ErrRange rather than ErrSyntax; the
  // first two lie one step outside each end of the range.
  for (std::string_view big : {"9223372036854775808", "-9223372036854775809", "99999999999999999999999",
                               "0xFFFFFFFFFFFFFFFFF"}) {
    auto got = ParseInt(big);
    ASSERT_FALSE(got) << big;
    EXPECT_TRUE(qim::is(got.error(), ErrRange)) << big;
  }
}

TEST(ParseDecimalTest, NoPrefixesOrSeparators) {
  EXPECT_EQ(ParseDecimal("-12"), -12);
  EXPECT_EQ(ParseDecimal("+12"), 12);
  // The leading zero has no meaning here, whereas ParseInt would read the same text as octal 8.
  EXPECT_EQ(ParseDecimal("010"), 10);
  for (std::string_view bad : {"0x10", "1_000", "", "12a", "1.5", "0b1"}) EXPECT_FALSE(ParseDecimal(bad)) << bad;
}

TEST(ParseBoolTest, Words) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (std::string_view bad : {"yes", "on", "tRUE", "", " true", "2"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

TEST(QuoteTest, Escapes) {
  EXPECT_EQ(Quote("30"), "\"30\"");
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\r\a\b\f\v"), "\"\\n\\t\\r\\a\\b\\f\\v\"");
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  EXPECT_EQ(Quote(std::string_view("\0\x1f\x7f", 3)), "\"\\x00\\x1f\\x7f\"");
  EXPECT_EQ(Quote("caf\u00e9 \u00b5s"), "\"caf\u00e9 \u00b5s\"");
  EXPECT_EQ(Quote("\u00a0\u2028\ufeff"), "\"\\u00a0\\u2028\\ufeff\"");
  // Bytes that do not form valid UTF-8 are escaped one at a time.
  EXPECT_EQ(Quote("\xff\xe0\x80"), "\"\\xff\\xe0\\x80\"");
  EXPECT_EQ(Quote("\U0001F600"), "\"\U0001F600\"");
}

TEST(TrimSpaceTest, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\n "), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  // A malformed byte is not a space, so it stays and also stops the trimming.
  EXPECT_EQ(TrimSpace("\xffx\xff"), "\xffx\xff");
}

}  // namespace
}  // namespace qim::config

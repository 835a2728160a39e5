/*
 * Pins the behaviour of qim::Time: its zero value, its RFC 3339 writer and parser, its arithmetic
 * and its saturation at the ends of the range. Tables pair an input with the exact text or instant
 * wanted, and a loop checks each row, so a new edge case is one more row. Expected texts are
 * compared byte for byte, parse errors included. Equality between two Times looks at the instant
 * alone, so the offset is checked apart, through the written text, offset_seconds() or
 * identical().
 */
#include "internal/platform/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace qim {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, ZeroValueIsYearOne) {
  Time t;
  EXPECT_TRUE(t.is_zero());
  EXPECT_EQ(t.format_rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(t.year(), 1);
  auto p = Time::parse_rfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->is_zero());
  // Time counts from year 1, not from 1970, so from_unix(0) holds 62135596800 seconds inside and
  // must not pass for an unset field.
  EXPECT_FALSE(Time::from_unix(0).is_zero());
  EXPECT_EQ(Time::from_unix(0).format_rfc3339(), "1970-01-01T00:00:00Z");
}

TEST(TimeTest, FormatTrimsFractionAndKeepsOffset) {
  // Many rows share the instant 1136214245, which is 2006-01-02T15:04:05Z. Shown at -(7 * 3600 +
  // 30 * 60) it reads 7 h 30 min earlier, 07:34:05-07:30. from_unix(0, -1) has to borrow a second,
  // giving second -1 and nanosecond 999999999.
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::from_unix(1136214245, 999999999), "2006-01-02T15:04:05.999999999Z"},
      {Time::from_unix(1136214245, 500000000), "2006-01-02T15:04:05.5Z"},
      {Time::from_unix(1136214245, 120), "2006-01-02T15:04:05.00000012Z"},
      {Time::from_unix(1136214245).in_offset(2 * 3600), "2006-01-02T17:04:05+02:00"},
      {Time::from_unix(1136214245).in_offset(-(7 * 3600 + 30 * 60)), "2006-01-02T07:34:05-07:30"},
      {Time::from_unix(-1, 0), "1969-12-31T23:59:59Z"},
      {Time::from_unix(0, -1), "1969-12-31T23:59:59.999999999Z"},
      {Time::from_civil(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
      {Time::from_civil(9999, 12, 31, 23, 59, 59, 1), "9999-12-31T23:59:59.000000001Z"},
      // The date text of the last day is reused: days and years in turn.
      {Time::from_civil(10000, 1, 1, 0, 0, 0), "10000-01-01T00:00:00Z"},
      {Time::from_unix(1136214245 + 86400), "2006-01-03T15:04:05Z"},
      {Time::from_unix(1136214245 + 86400 - 1).in_offset(3600), "2006-01-03T16:04:04+01:00"},
      {Time::from_unix(1136214245 - (15 * 3600 + 4 * 60 + 5)), "2006-01-02T00:00:00Z"},
      {Time::from_unix(1136214245 - (15 * 3600 + 4 * 60 + 6)), "2006-01-01T23:59:59Z"},
  };
  // Formatting happens here, in table order, so the writer meets the day changes in the sequence
  // listed. The last two rows straddle midnight: 15 h 4 min 5 s is 54245 s, which lands on
  // 00:00:00, and 54246 s falls to 23:59:59 of the day before.
  for (const auto& c : cases) EXPECT_EQ(c.t.format_rfc3339(), c.want);
}

TEST(TimeTest, ParseRoundTrips) {
  // The round trip holds only for texts in the writer's own form: no trailing zeros in the
  // fraction, and "Z" rather than "+00:00". A new entry must keep to that form.
  const char* texts[] = {
      "2006-01-02T15:04:05Z",           "2006-01-02T15:04:05.999999999Z", "2006-01-02T15:04:05.5+02:00",
      "2006-01-02T15:04:05-07:00",      "0001-01-01T00:00:00Z",           "9999-12-31T23:59:59.123456789-23:59",
      "2000-02-29T00:00:00+00:30",
  };
  for (const char* s : texts) {
    auto t = Time::parse_rfc3339(s);
    ASSERT_TRUE(t.has_value()) << s << ": " << t.error().message();
    EXPECT_EQ(t->format_rfc3339(), s);
  }
  // Offsets name the same instant; "+00:00" is written back as "Z", extra digits dropped.
  auto a = Time::parse_rfc3339("2006-01-02T17:04:05+02:00");
  auto b = Time::parse_rfc3339("2006-01-02T15:04:05Z");
  ASSERT_TRUE(a && b);
  // 17:04:05 less 7200 s is 15:04:05Z, so the instants match, while the offsets 7200 and 0 still
  // tell the two apart in identical().
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->identical(*b));
  EXPECT_EQ(a->offset_seconds(), 7200);
  EXPECT_EQ(a->utc().format_rfc3339(), "2006-01-02T15:04:05Z");
  EXPECT_EQ(Time::parse_rfc3339("2006-01-02T15:04:05+00:00")->format_rfc3339(), "2006-01-02T15:04:05Z");
  EXPECT_EQ(Time::parse_rfc3339("2006-01-02T15:04:05.1234567891234Z")->nanosecond(), 123456789);
  // A fraction of zeros parses to nanosecond 0, and the writer then leaves out the dot as well.
  EXPECT_EQ(Time::parse_rfc3339("2006-01-02T15:04:05.000Z")->format_rfc3339(), "2006-01-02T15:04:05Z");
}

TEST(TimeTest, ParseErrorsReadAsGo) {
  struct Case {
    const char* in;
    // These are raw literals, so a backslash in them is a real character: the input of one byte
    // 0xff wants the four characters \xff in its message. Range errors leave out the layout; parse
    // failures quote the offending text and the layout element expected there. A dot with no digit
    // after it is not taken as a fraction, which is why ".Z" fails as the zone.
    const char* want;
  } cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02", R"(parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-30T15:04:05Z", R"(parsing time "2006-02-30T15:04:05Z": day out of range)"},
      {"2006-01-02T25:04:05Z", R"(parsing time "2006-01-02T25:04:05Z": hour out of range)"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05z",
       R"(parsing time "2006-01-02T15:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05+24:00", R"(parsing time "2006-01-02T15:04:05+24:00": timezone hour out of range)"},
      {"2006-01-02T15:04:05+01:60", R"(parsing time "2006-01-02T15:04:05+01:60": timezone minute out of range)"},
      {"2006-01-02T1:04:05Z",
       R"(parsing time "2006-01-02T1:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1" as "15")"},
      {"2006-01-02T15:04:05,5Z",
       R"(parsing time "2006-01-02T15:04:05,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"\xff", R"(parsing time "\xff" as "2006-01-02T15:04:05Z07:00": cannot parse "\xff" as "2006")"},
  };
  for (const auto& c : cases) {
    auto t = Time::parse_rfc3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().message(), c.want) << c.in;
  }
}

TEST(TimeTest, ArithmeticAndComparison) {
  // 100.9 s plus 200 ms makes 1100000000 ns, so a second must carry: 101 s and 100000000 ns.
  // Taking 1 s off again leaves 100.1 s, or 100100000000 ns.
  Time t = Time::from_unix(100, 900000000);
  Time u = t + 200ms;
  EXPECT_EQ(u.unix_seconds(), 101);
  EXPECT_EQ(u.nanosecond(), 100000000);
  EXPECT_EQ(u - t, 200ms);
  EXPECT_EQ((u - 1s).unix_nanos(), 100100000000);
  EXPECT_TRUE(t.before(u));
  EXPECT_TRUE(u.after(t));
  EXPECT_LT(Time(), t);
  // Differences beyond the nanosecond range saturate.
  EXPECT_EQ(Time::from_civil(9999, 1, 1, 0, 0, 0) - Time(), std::chrono::nanoseconds::max());
  // Year 1 lies about 6.2e19 ns before 1970, while int64 ends near -9.2e18, so the result is
  // clamped rather than wrapped.
  EXPECT_EQ(Time().unix_nanos(), std::numeric_limits<int64_t>::min());
  Time now = Time::now();
  EXPECT_EQ(now.offset_seconds(), 0);
  // Needs a machine clock set past the year 2000.
  EXPECT_GT(now.year(), 2000);
}

TEST(TimeTest, UnixNanosAtTheInt64EndsRoundTrip) {
  // The lowest value splits into second -9223372037 and nanosecond 145224192. Those seconds times
  // 1e9 already lie below the int64 range until the nanoseconds bring the sum back, so this end
  // catches a conversion that overflows or clamps too early.
  for (int64_t ns : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1,
                     int64_t{-1}, int64_t{0}, std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(Time::from_unix_nanos(ns).unix_nanos(), ns) << ns;
  }
  EXPECT_EQ(Time::from_unix_nanos(-1).format_rfc3339(), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeTest, AddingSaturatesAtTheLimits) {
  using std::chrono::hours;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const Time t = Time::from_civil(2026, 12, 16, 0, 0, 0);
  struct Case {
    const char* name;
    Time got;
    Time want;
  };
  // Negating nanoseconds::min() gives 2^63 ns, one more than int64 holds, hence 854'775'808 in
  // that row against 854'775'807 in the row above it. Time::max() holds about half the int64 range
  // of seconds, so even seconds::max() from zero is clamped. 1e300 s is first held to 1e36 ns,
  // since __int128 cannot represent it.
  const Case cases[] = {
      // Seconds beyond the nanosecond range are added exactly, not wrapped.
      {"ttl of 9.3e9 s", t + seconds(9'300'000'000), Time::from_civil(2321, 8, 30, 21, 20, 0)},
      {"minus 9.3e9 s", t - seconds(9'300'000'000), Time::from_civil(1732, 4, 2, 2, 40, 0)},
      {"nanoseconds max", t + nanoseconds::max(),
       Time::from_unix(t.unix_seconds() + 9'223'372'036, 854'775'807)},
      {"minus nanoseconds min", t - nanoseconds::min(),
       Time::from_unix(t.unix_seconds() + 9'223'372'036, 854'775'808)},
      {"hours max", t + hours::max(), Time::max()},
      {"hours min", t + hours::min(), Time::min()},
      {"minus hours min", t - hours::min(), Time::max()},
      {"past max", Time::max() + nanoseconds(1), Time::max()},
      {"before min", Time::min() - nanoseconds(1), Time::min()},
      {"back from max", Time::max() - nanoseconds(1), Time::max().add(-nanoseconds(1))},
      {"seconds max from zero", Time() + seconds::max(), Time::max()},
      {"seconds min from zero", Time() + seconds::min(), Time::min()},
      {"double seconds", t + std::chrono::duration<double>(1e300), Time::max()},
      {"negative double seconds", t + std::chrono::duration<double>(-1e300), Time::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name << ": " << c.got.format_rfc3339();
  }
  // The "back from max" row only shows that operator- and add() agree; this shows that the step
  // really leaves the limit.
  EXPECT_LT(Time::max().add(-nanoseconds(1)), Time::max());
  // The table compares instants and so cannot see the offset: a clamped sum must keep the 3600 of
  // its operand, not take the 0 of Time::max().
  EXPECT_EQ((t.in_offset(3600) + hours::max()).offset_seconds(), 3600);
  // The limits are still ordinary times: written, compared and subtracted.
  EXPECT_EQ(Time::max() - Time::min(), nanoseconds::max());
  EXPECT_FALSE(Time::max().format_rfc3339().empty());
  EXPECT_FALSE(Time::min().format_rfc3339().empty());
}

}  // namespace
}  // namespace qim

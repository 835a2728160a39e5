// Wall-clock instants with a UTC offset, written and read as RFC 3339.
//
// A Time is seconds since 0001-01-01T00:00:00Z plus nanoseconds plus the
// offset (in seconds east of UTC) it is shown in. The default-constructed
// Time is the zero time, year 1, written "0001-01-01T00:00:00Z"; it is what
// an unset time field holds and writes.
//
//   Time t = Time::now();                        // UTC
//   std::string s = t.format_rfc3339();          // "2026-12-15T07:20:13.5Z"
//   Result<Time> p = Time::parse_rfc3339("2006-01-02T15:04:05+02:00");
//   p->format_rfc3339();                         // keeps "+02:00"
//
// Comparisons and differences look at the instant only: two Times that name
// the same instant in different offsets compare equal (Go's Equal).
//
// Thread-safety: a plain value.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/platform/error.h"

namespace qim {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The current time in UTC, nanosecond resolution as the clock gives it.
  static Time now();
  // The instant `sec` seconds plus `nsec` nanoseconds after 1970-01-01 UTC,
  // shown in UTC. `nsec` may be outside [0, 1e9); it is normalised.
  static Time from_unix(int64_t sec, int64_t nsec = 0);
  // The instant `ns` nanoseconds after 1970-01-01 UTC, in UTC.
  static Time from_unix_nanos(int64_t ns);
  // A system_clock time point, in UTC.
  static Time from_sys(std::chrono::system_clock::time_point tp);
  // The civil date and time in the given offset (seconds east of UTC).
  // Out-of-range fields are normalised (month 13 is January of next year).
  static Time from_civil(int64_t year, int month, int day, int hour, int minute, int second,
                         int64_t nsec = 0, int32_t offset_seconds = 0);

  // Parses RFC 3339 text as Go's JSON time decoding does: "T" and "Z" in
  // upper case, fractional seconds optional with any number of digits (only
  // nine count), zone "Z" or "+hh:mm"/"-hh:mm"; the offset is kept.
  // Errors read as Go's, e.g.
  //   parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T"
  //   parsing time "2006-13-02T15:04:05Z": month out of range
  static Result<Time> parse_rfc3339(std::string_view text);

  // RFC 3339 with up to nine fractional digits, trailing zeros trimmed,
  // "Z" for offset 0 else "+hh:mm" (Go's RFC3339Nano layout).
  std::string format_rfc3339() const;
  // The same text appended to `out` (no temporary string).
  void append_rfc3339(std::string& out) const;
  // The same text written at `p`, which has room for kMaxRFC3339Size bytes;
  // returns its end. For writers that append it with other text at once.
  static constexpr std::size_t kMaxRFC3339Size = 64;
  char* write_rfc3339(char* p) const;

  bool is_zero() const { return sec_ == 0 && nsec_ == 0; }
  // The same instant shown in UTC.
  Time utc() const { return Time(sec_, nsec_, 0); }
  // The same instant shown at `offset_seconds` east of UTC.
  Time in_offset(int32_t offset_seconds) const { return Time(sec_, nsec_, offset_seconds); }

  int64_t unix_seconds() const { return sec_ - kUnixToInternal; }
  // Nanoseconds since 1970; saturates outside the int64 range (years ~1678-2262).
  int64_t unix_nanos() const;
  int32_t nanosecond() const { return nsec_; }
  int32_t offset_seconds() const { return offset_; }
  // Civil fields in the Time's own offset.
  int64_t year() const;

  // The latest and the earliest instant a Time reaches by adding durations
  // (about 146 billion years either side of year 1): a sum beyond them is
  // held there, so a lease of centuries never wraps into the past.
  static constexpr Time max() { return Time(kMaxSeconds, 999'999'999, 0); }
  static constexpr Time min() { return Time(-kMaxSeconds, 0, 0); }

  // Adds a duration (nanosecond precision), saturating at max() and min().
  Time add(std::chrono::nanoseconds d) const { return add_nanos(d.count()); }
  // this - other, saturating at the limits of nanoseconds (Go's Sub).
  std::chrono::nanoseconds sub(const Time& other) const;

  // Any duration is added exactly as it stands (seconds beyond the
  // nanosecond range included), saturating as add() does.
  template <class Rep, class Period>
  friend Time operator+(const Time& t, std::chrono::duration<Rep, Period> d) {
    return t.add_nanos(wide_nanos(d));
  }
  template <class Rep, class Period>
  friend Time operator-(const Time& t, std::chrono::duration<Rep, Period> d) {
    return t.add_nanos(-wide_nanos(d));
  }
  friend std::chrono::nanoseconds operator-(const Time& a, const Time& b) { return a.sub(b); }

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  bool before(const Time& o) const { return *this < o; }
  bool after(const Time& o) const { return *this > o; }
  // Same instant and same offset.
  bool identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

  // Seconds from 0001-01-01 to 1970-01-01.
  static constexpr int64_t kUnixToInternal = 62135596800;

 private:
  constexpr Time(int64_t sec, int32_t nsec, int32_t offset) : sec_(sec), nsec_(nsec), offset_(offset) {}

  // Far inside the int64 range, so the offset and the Unix epoch shift
  // added to it later cannot overflow either.
  static constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 2;

  // A duration in nanoseconds, wide enough for any int64 count of any
  // standard period (hours::max() is about 3.3e31 ns).
  template <class Rep, class Period>
  static __int128 wide_nanos(std::chrono::duration<Rep, Period> d) {
    using R = std::ratio_divide<Period, std::nano>;
    if constexpr (std::is_floating_point_v<Rep>) {
      // Held well inside __int128; a sum that far out saturates anyway.
      constexpr long double kLimit = 1e36L;
      long double ns = static_cast<long double>(d.count()) * R::num / R::den;
      if (!(ns < kLimit)) return ns != ns ? 0 : static_cast<__int128>(kLimit);
      if (!(ns > -kLimit)) return -static_cast<__int128>(kLimit);
      return static_cast<__int128>(ns);
    } else {
      return static_cast<__int128>(d.count()) * R::num / R::den;
    }
  }
  Time add_nanos(__int128 ns) const;

  int64_t sec_ = 0;     // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    // [0, 1e9)
  int32_t offset_ = 0;  // seconds east of UTC, display only
};

}  // namespace qim

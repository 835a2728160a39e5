#include "internal/platform/time.h"

#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/strings.h"

namespace qim {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

constexpr Civil civil_from_unix(int64_t unix_sec) {
  int64_t days = unix_sec >= 0 ? unix_sec / 86400 : -((-unix_sec + 86399) / 86400);
  int64_t rem = unix_sec - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  Civil c{};
  c.year = yoe + era * 400 + (m <= 2);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in(int month, int64_t year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  return kDays[static_cast<size_t>(month - 1)];
}

// Floor division and modulo for normalising.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::now() { return from_sys(std::chrono::system_clock::now()); }

Time Time::from_unix(int64_t sec, int64_t nsec) {
  int64_t carry = floor_div(nsec, kNanosPerSecond);
  sec += carry;
  // The remainder, not nsec - carry * 1e9: that product overflows for
  // nanosecond counts near the int64 minimum.
  nsec %= kNanosPerSecond;
  if (nsec < 0) nsec += kNanosPerSecond;
  return Time(sec + kUnixToInternal, static_cast<int32_t>(nsec), 0);
}

Time Time::from_unix_nanos(int64_t ns) { return from_unix(0, ns); }

Time Time::from_sys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return from_unix_nanos(ns);
}

Time Time::from_civil(int64_t year, int month, int day, int hour, int minute, int second, int64_t nsec,
                      int32_t offset_seconds) {
  // Normalise the month into [1,12] first, then let day arithmetic absorb the rest.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  year += floor_div(m0, 12);
  m0 -= floor_div(m0, 12) * 12;
  int64_t days = days_from_civil(year, m0 + 1, 1) + (static_cast<int64_t>(day) - 1);
  int64_t sec = days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second -
                offset_seconds;
  Time t = from_unix(sec, nsec);
  t.offset_ = offset_seconds;
  return t;
}

int64_t Time::unix_nanos() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const __int128 ns = static_cast<__int128>(unix_seconds()) * kNanosPerSecond + nsec_;
  if (ns > kMax) return kMax;
  if (ns < kMin) return kMin;
  return static_cast<int64_t>(ns);
}

int64_t Time::year() const { return civil_from_unix(unix_seconds() + offset_).year; }

Time Time::add_nanos(__int128 ns) const {
  __int128 sec = static_cast<__int128>(sec_) + ns / kNanosPerSecond;
  int64_t nsec = nsec_ + static_cast<int64_t>(ns % kNanosPerSecond);
  if (nsec >= kNanosPerSecond) {
    sec++;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    sec--;
    nsec += kNanosPerSecond;
  }
  if (sec > kMaxSeconds) return max().in_offset(offset_);
  if (sec < -kMaxSeconds) return min().in_offset(offset_);
  return Time(static_cast<int64_t>(sec), static_cast<int32_t>(nsec), offset_);
}

std::chrono::nanoseconds Time::sub(const Time& other) const {
  using ns = std::chrono::nanoseconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Seconds differences beyond ~292 years saturate (Go's Sub does the same).
  __int128 d = static_cast<__int128>(sec_ - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  if (d > kMax) return ns(kMax);
  if (d < kMin) return ns(kMin);
  return ns(static_cast<int64_t>(d));
}

std::string Time::format_rfc3339() const {
  std::string out;
  out.reserve(35);
  append_rfc3339(out);
  return out;
}

void Time::append_rfc3339(std::string& out) const {
  char buf[kMaxRFC3339Size];
  out.append(buf, static_cast<size_t>(write_rfc3339(buf) - buf));
}

namespace {

char* putTwo(char* p, unsigned v) {
  std::memcpy(p, &strings::kDecimalDigitPairs[2 * v], 2);
  return p + 2;
}

}  // namespace

char* Time::write_rfc3339(char* p) const {
  const int64_t local = unix_seconds() + offset_;
  const int64_t day = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const auto rem = static_cast<unsigned>(local - day * 86400);
  // Digits by hand, two per lookup: reports format many times per
  // heartbeat, and this is several times quicker than going through the
  // formatter. Times written together mostly share a day, so the last day's
  // date text is kept.
  thread_local struct {
    int64_t day = std::numeric_limits<int64_t>::min();
    char text[10];
  } lastDate;
  if (lastDate.day == day) {
    std::memcpy(p, lastDate.text, sizeof lastDate.text);
    p += sizeof lastDate.text;
  } else {
    char* const start = p;
    const Civil c = civil_from_unix(local);
    const bool fourDigits = c.year >= 0 && c.year <= 9999;
    if (fourDigits) {
      p = putTwo(p, static_cast<unsigned>(c.year / 100));
      p = putTwo(p, static_cast<unsigned>(c.year % 100));
    } else {
      p = fmt::format_to(p, "{}", c.year);
    }
    *p++ = '-';
    p = putTwo(p, static_cast<unsigned>(c.month));
    *p++ = '-';
    p = putTwo(p, static_cast<unsigned>(c.day));
    if (fourDigits) {
      std::memcpy(lastDate.text, start, sizeof lastDate.text);
      lastDate.day = day;
    }
  }
  *p++ = 'T';
  p = putTwo(p, rem / 3600);
  *p++ = ':';
  p = putTwo(p, rem / 60 % 60);
  *p++ = ':';
  p = putTwo(p, rem % 60);
  if (nsec_ != 0) {
    // Nine digits in pairs, written in place (staging them and copying the
    // word back would wait on the stores), then the trailing zeros dropped.
    auto n = static_cast<uint32_t>(nsec_);
    *p++ = '.';
    *p = static_cast<char>('0' + n / 100000000);
    n %= 100000000;
    putTwo(p + 1, n / 1000000);
    n %= 1000000;
    putTwo(p + 3, n / 10000);
    n %= 10000;
    putTwo(p + 5, n / 100);
    putTwo(p + 7, n % 100);
    p += 9;
    while (p[-1] == '0') --p;
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    int32_t off = offset_;
    char sign = '+';
    if (off < 0) {
      sign = '-';
      off = -off;
    }
    p = fmt::format_to(p, "{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return p;
}

// ---------------------------------------------------------------------------
// Parsing: Go's time.Time.UnmarshalJSON (parseStrictRFC3339). A fast strict
// path decides acceptance; on failure Go's general layout parser is replayed
// to produce its error text.
// ---------------------------------------------------------------------------
namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

bool is_digit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's time-package quote: bytes below 0x20 and from 0x80 up as \xNN.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

Error parse_error(std::string_view value, std::string_view layout_elem, std::string_view value_elem,
                  std::string_view message) {
  if (message.empty()) {
    return Error("parsing time " + quote(value) + " as " + quote(kLayout) + ": cannot parse " + quote(value_elem) +
                 " as " + quote(layout_elem));
  }
  return Error("parsing time " + quote(value) + std::string(message));
}

struct Fields {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
  int32_t offset = 0;
};

// Fast path (Go's parseRFC3339); true when `s` is strict RFC 3339.
bool parse_fast(std::string_view s, Fields& f) {
  bool good = true;
  auto num = [&](std::string_view p, int lo, int hi) -> int {
    int x = 0;
    for (char c : p) {
      if (c < '0' || c > '9') {
        good = false;
        return lo;
      }
      x = x * 10 + (c - '0');
    }
    if (x < lo || x > hi) {
      good = false;
      return lo;
    }
    return x;
  };
  if (s.size() < 19) return false;
  f.year = num(s.substr(0, 4), 0, 9999);
  f.month = num(s.substr(5, 2), 1, 12);
  f.day = num(s.substr(8, 2), 1, good ? days_in(f.month, f.year) : 31);
  f.hour = num(s.substr(11, 2), 0, 23);
  f.minute = num(s.substr(14, 2), 0, 59);
  f.second = num(s.substr(17, 2), 0, 59);
  if (!good || !(s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':')) return false;
  if (f.day > days_in(f.month, f.year)) return false;
  s.remove_prefix(19);
  if (s.size() >= 2 && s[0] == '.' && is_digit(s, 1)) {
    size_t n = 2;
    while (n < s.size() && is_digit(s, n)) ++n;
    int64_t ns = 0;
    for (size_t i = 1; i < 10; ++i) ns = ns * 10 + (i < n ? s[i] - '0' : 0);
    f.nsec = ns;
    s.remove_prefix(n);
  }
  if (s.size() == 1 && s[0] == 'Z') return true;
  if (s.size() != 6) return false;
  int hr = num(s.substr(1, 2), 0, 23);
  int mm = num(s.substr(4, 2), 0, 59);
  if (!good || !((s[0] == '-' || s[0] == '+') && s[3] == ':')) return false;
  f.offset = (hr * 60 + mm) * 60;
  if (s[0] == '-') f.offset = -f.offset;
  return true;
}

// Go's getnum: one or two digits (exactly two when `fixed`).
bool getnum(std::string_view& s, bool fixed, int& out) {
  if (!is_digit(s, 0)) return false;
  if (!is_digit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Go's general Parse with the RFC 3339 layout; returns the error it gives,
// or nothing when the layout parser accepts the text.
std::optional<Error> parse_general(std::string_view value) {
  std::string_view v = value;
  Fields f;
  auto literal = [&](char c) -> std::optional<Error> {
    if (v.empty() || v[0] != c) return parse_error(value, std::string_view(&c, 1), v, "");
    v.remove_prefix(1);
    return std::nullopt;
  };
  auto range_err = [&](std::string_view std, const char* what) {
    return parse_error(value, std, v, fmt::format(": {} out of range", what));
  };
  // 2006
  {
    if (v.size() < 4) return parse_error(value, "2006", v, "");
    std::string_view p = v.substr(0, 4);
    // Go's atoi accepts a sign followed by digits.
    size_t i = 0;
    bool neg = false;
    if (p[0] == '-' || p[0] == '+') {
      neg = p[0] == '-';
      i = 1;
    }
    if (i >= p.size()) return parse_error(value, "2006", v, "");
    int64_t y = 0;
    for (; i < p.size(); ++i) {
      if (p[i] < '0' || p[i] > '9') return parse_error(value, "2006", v, "");
      y = y * 10 + (p[i] - '0');
    }
    f.year = neg ? -y : y;
    v.remove_prefix(4);
  }
  if (auto e = literal('-')) return e;
  {
    std::string_view hold = v;
    if (!getnum(v, true, f.month)) return parse_error(value, "01", hold, "");
    if (f.month <= 0 || f.month > 12) return range_err("01", "month");
  }
  if (auto e = literal('-')) return e;
  {
    std::string_view hold = v;
    if (!getnum(v, false, f.day)) return parse_error(value, "02", hold, "");
  }
  if (auto e = literal('T')) return e;
  {
    std::string_view hold = v;
    if (!getnum(v, false, f.hour)) return parse_error(value, "15", hold, "");
    if (f.hour < 0 || f.hour >= 24) return range_err("15", "hour");
  }
  if (auto e = literal(':')) return e;
  {
    std::string_view hold = v;
    if (!getnum(v, true, f.minute)) return parse_error(value, "04", hold, "");
    if (f.minute < 0 || f.minute >= 60) return range_err("04", "minute");
  }
  if (auto e = literal(':')) return e;
  {
    std::string_view hold = v;
    if (!getnum(v, true, f.second)) return parse_error(value, "05", hold, "");
    if (f.second < 0 || f.second >= 60) return range_err("05", "second");
    // A fractional second the layout does not name is still taken.
    if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && is_digit(v, 1)) {
      size_t n = 2;
      while (n < v.size() && is_digit(v, n)) ++n;
      v.remove_prefix(n);
    }
  }
  // Z07:00
  {
    std::string_view hold = v;
    if (!v.empty() && v[0] == 'Z') {
      v.remove_prefix(1);
    } else {
      if (v.size() < 6 || v[3] != ':') return parse_error(value, "Z07:00", hold, "");
      std::string_view hs = v.substr(1, 2), ms = v.substr(4, 2);
      char sign = v[0];
      v.remove_prefix(6);
      int hr = 0, mm = 0;
      if (!getnum(hs, true, hr) || !getnum(ms, true, mm)) return parse_error(value, "Z07:00", hold, "");
      if (mm > 60) return range_err("Z07:00", "time zone offset minute");
      if (hr > 24) return range_err("Z07:00", "time zone offset hour");
      if (sign != '+' && sign != '-') return parse_error(value, "Z07:00", hold, "");
    }
  }
  if (!v.empty()) return parse_error(value, "", v, ": extra text: " + quote(v));
  if (f.day < 1 || f.day > days_in(f.month, f.year)) return parse_error(value, "", v, ": day out of range");
  return std::nullopt;
}

}  // namespace

Result<Time> Time::parse_rfc3339(std::string_view text) {
  Fields f;
  if (parse_fast(text, f)) {
    return from_civil(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, f.offset);
  }
  if (auto e = parse_general(text)) return fail(*e);
  // The layout parser accepted what RFC 3339 does not: name the reason as Go does.
  const std::string_view b = text;
  auto num2 = [](std::string_view p) { return 10 * (p[0] - '0') + (p[1] - '0'); };
  if (b.size() > 12 && b[12] == ':') return fail(parse_error(b, "15", b.substr(11, 1), ""));
  if (b.size() > 19 && b[19] == ',') return fail(parse_error(b, ".", ",", ""));
  if (!b.empty() && b.back() != 'Z' && b.size() >= 6) {
    if (num2(b.substr(b.size() - 5)) >= 24)
      return fail(parse_error(b, "Z07:00", b.substr(b.size() - 6), ": timezone hour out of range"));
    if (num2(b.substr(b.size() - 2)) >= 60)
      return fail(parse_error(b, "Z07:00", b.substr(b.size() - 6), ": timezone minute out of range"));
  }
  return fail(parse_error(b, kLayout, b, ""));
}

}  // namespace qim

/*
 * Converts text to booleans, integers and durations, and durations back to text. ParseInt and
 * ParseDecimal share signed_from, which strips the sign, picks the base, lets parse_digits build
 * an unsigned magnitude and only then applies the signed range. ParseDuration does its own
 * scanning, adding up number and unit pairs in unsigned nanoseconds. Both work unsigned because
 * the lowest signed value has a magnitude of 2^63, one more than the highest. Failures are
 * returned as errors, and no state is kept between calls.
 */
#include "internal/config/flag_values.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace qim::config {
namespace {

// Setting this bit lower-cases ASCII letters but also alters other characters, so the result is
// only good for comparing with letters.
constexpr char lower(char c) { return static_cast<char>(c | 0x20); }

// Digits of an unsigned number in `base` (after any prefix), with "_"
// skipped when `underscores_ok`; ErrRange wins when it comes first.
Result<std::uint64_t> parse_digits(std::string_view s, unsigned base, bool underscores_ok,
                                   bool& saw_underscore) {
  std::uint64_t n = 0;
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff = UINT64_MAX / base + 1;
  for (char c : s) {
    unsigned d;
    if (c == '_' && underscores_ok) {
      saw_underscore = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return fail(ErrSyntax);
    }
    // Letters count as digits from 10 up, so this one test refuses "g" in base 16 as well as "9"
    // in base 8.
    if (d >= base) return fail(ErrSyntax);
    if (n >= cutoff) return fail(ErrRange);
    n *= base;
    std::uint64_t n1 = n + d;
    // The product fits, but adding the digit can still wrap: 18446744073709551610 plus 6 gives 0,
    // which is less than n.
    if (n1 < n) return fail(ErrRange);
    n = n1;
  }
  return n;
}

// "_" only between digits, or between a base prefix and a digit.
bool underscores_placed_well(std::string_view s) {
  // saw holds the class of the previous character: '^' for the start, '0' for a digit or base
  // prefix, '_' for an underscore and '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_f" passes while "_1", "1__0" and "1_" do not.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Result<std::int64_t> signed_from(std::string_view s, bool prefixes) {
  if (s.empty()) return fail(ErrSyntax);
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(ErrSyntax);
  unsigned base = 10;
  std::string_view body = digits;
  // A prefix needs at least one character after it. "0x" alone falls to the octal case, where "x"
  // is a syntax error; a plain "0" leaves an empty body, which parses as 0.
  if (prefixes && digits[0] == '0') {
    if (digits.size() >= 3 && lower(digits[1]) == 'b') {
      base = 2, body = digits.substr(2);
    } else if (digits.size() >= 3 && lower(digits[1]) == 'o') {
      base = 8, body = digits.substr(2);
    } else if (digits.size() >= 3 && lower(digits[1]) == 'x') {
      base = 16, body = digits.substr(2);
    } else {
      base = 8, body = digits.substr(1);
    }
  }
  bool saw_underscore = false;
  auto un = parse_digits(body, base, prefixes, saw_underscore);
  if (!un) return fail(un.error());
  // Gets digits rather than body, because the prefix decides whether an underscore right after it
  // is allowed.
  if (saw_underscore && !underscores_placed_well(digits)) return fail(ErrSyntax);
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return fail(ErrRange);
  // One more than on the positive side: a magnitude of exactly 2^63 is the lowest int64.
  if (neg && *un > cutoff) return fail(ErrRange);
  // Negating while still unsigned avoids signed overflow; for 2^63 the result is the same bit
  // pattern, which converts to the lowest int64.
  return neg ? static_cast<std::int64_t>(~*un + 1) : static_cast<std::int64_t>(*un);
}

Error invalid_duration(std::string_view orig) { return errorf("time: invalid duration {}", Quote(orig)); }

}  // namespace

// Matches exact spellings only, without trimming or folding case, so "tRUE" and "yes" are syntax
// errors here although getEnvBool takes both.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return fail(ErrSyntax);
}

Result<std::int64_t> ParseInt(std::string_view s) { return signed_from(s, true); }

Result<std::int64_t> ParseDecimal(std::string_view s) { return signed_from(s, false); }

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  std::uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return fail(invalid_duration(orig));
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // Each round takes one number with its unit, so "1h30m" needs two. Units may come in any order
  // and may repeat, as their values are simply added.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail(invalid_duration(orig));
    // Whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so that v * 10 plus a digit cannot wrap.
      if (v > kLimit / 10) return fail(invalid_duration(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return fail(invalid_duration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: precision stops growing once it would overflow.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Surplus digits are still consumed, so that the unit is found after them; they just no
        // longer add to f or scale.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the point may be empty, as in "1.s" or ".5s", but not both.
    if (!pre && !post) return fail(invalid_duration(orig));
    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return fail(errorf("time: missing unit in duration {}", Quote(orig)));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kUnits{{
        {"ns", 1},
        {"us", 1000},
        {"\u00b5s", 1000},
        {"\u03bcs", 1000},
        {"ms", 1000000},
        {"s", 1000000000},
        {"m", 60000000000},
        {"h", 3600000000000},
    }};
    for (auto& [name, ns] : kUnits) {
      if (name == unit_text) unit = ns;
    }
    // Zero marks a unit not found in the table; returning here also keeps the division below from
    // dividing by zero.
    if (unit == 0) {
      return fail(errorf("time: unknown unit {} in duration {}", Quote(unit_text), Quote(orig)));
    }
    if (v > kLimit / unit) return fail(invalid_duration(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so 5 * 360000000000 adds half an hour to the
      // 3600000000000 already in v.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return fail(invalid_duration(orig));
    }
    total += v;
    if (total > kLimit) return fail(invalid_duration(orig));
  }
  if (neg) return std::chrono::nanoseconds{static_cast<std::int64_t>(~total + 1)};
  // A total of 2^63 is valid only with a minus sign, which the line above has already handled.
  if (total > kLimit - 1) return fail(invalid_duration(orig));
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  // w is the index of the first character written. The text is built from the end of buf towards
  // the front, so units and digits are put down in reverse order.
  std::size_t w = sizeof buf;
  std::int64_t count = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(count);
  bool neg = count < 0;
  // Negated as unsigned, since the lowest int64 has no positive counterpart.
  if (neg) u = ~u + 1;
  // Writes the fraction u/10^prec without trailing zeros (and without the
  // point when it is zero); leaves the whole part in u.
  auto frac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      char digit = static_cast<char>(u % 10);
      // Stays false through the trailing zeros and true from the first other digit on: 1500000
      // with prec 6 drops five zeros, writes "5" and ".", and leaves 1 for "1.5ms".
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto integer = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  constexpr std::uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The second byte of the character goes in first because the buffer fills backwards.
      buf[--w] = '\xb5';  // "µ" in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    frac(prec);
    integer(u);
  } else {
    buf[--w] = 's';
    frac(9);
    // Seconds are written even when zero, as are minutes once there are hours: 300 seconds read
    // "5m0s" and one hour "1h0m0s".
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace qim::config

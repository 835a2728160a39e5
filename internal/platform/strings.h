// Text helpers with the semantics the agent's peers and operators expect:
// trimming of Unicode white space, ASCII lower-casing, double-quoted text
// with escapes (what log and error texts show as %q), and the shared
// identifier rules.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <initializer_list>
#include <utility>
#include <vector>

namespace qim::strings {

// The two decimal digits of 0 to 99, for writing numbers two digits per
// lookup on hot paths (times in reports, flow keys).
inline constexpr std::array<char, 200> kDecimalDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Decodes one UTF-8 sequence at the start of non-empty `s`: the code point and
// its length; invalid input gives {-1, 1}.
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s);
// True for the Unicode white-space code points (ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(std::int32_t r);

// `s` without leading and trailing white space (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view s);
// `s` with ASCII letters in lower case.
std::string ToLowerASCII(std::string_view s);
// Trimmed, then lower-cased (the rule for transport labels and pins).
std::string TrimLower(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Whether `part` occurs in `s` under ASCII case folding (ToLowerASCII(s)
// holding ToLowerASCII(part)), without making either.
bool ContainsFoldASCII(std::string_view s, std::string_view part);
// `s` between double quotes with escapes for '"', '\\', control and other
// non-printing characters ("\n", "\x00", "\u00a0") and one "\xNN" per byte of
// invalid UTF-8.
std::string Quote(std::string_view s);
// A list of texts as "[a b c]".
std::string FormatList(const std::vector<std::string>& items);
// The first argument that is not blank after trimming, trimmed; "" when none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);
// `url` without the user information ("user:password@") that libcurl would
// find in it, so a URL can be logged or put in an error text without its
// credentials. libcurl's URL parser decides what is user information (also in
// "http:/user:pw@host" and "https:user:pw@host"), and only it is cut; the
// rest of the text is kept as it is. Text libcurl cannot parse loses whatever
// precedes the last "@" of its authority.
std::string WithoutUserInfo(std::string_view url);

}  // namespace qim::strings

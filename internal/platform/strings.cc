#include "internal/platform/strings.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace qim::strings {

namespace {

std::pair<std::int32_t, std::size_t> decode_last_rune(std::string_view s) {
  std::size_t start = s.size() - 1;
  std::size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [r, w] = DecodeRune(s.substr(start));
  if (start + w != s.size()) return {-1, 1};
  return {r, w};
}

// Whether a rune is shown as itself inside quotes: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Without the full Unicode tables
// this escapes the classes that matter in practice: controls, the non-ASCII
// spaces, format characters, private use and non-characters.
bool is_print(std::int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r == 0xAD) return false;
  if (r != 0x20 && IsSpace(r)) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F))
    return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  return true;
}

// Removes "user:password@" from the authority after "://", or from the text
// up to the first "/", "?" or "#" when there is no "://". The last "@" ends
// the user information (a password may itself hold an unescaped "@").
std::string strip_authority_user_info(std::string_view url) {
  auto scheme_end = url.find("://");
  size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out.append(url.substr(authority + at + 1));
  return out;
}

}  // namespace

std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) return {((c0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    std::int32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    std::int32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {-1, 1};
}

bool IsSpace(std::int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Text that starts and ends with an ASCII character other than a space
  // has nothing to trim (a byte below 0x80 is a whole rune), so the common
  // case skips the rune walks.
  auto plain = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && !IsSpace(static_cast<unsigned char>(c));
  };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r < 0 || !IsSpace(r)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    auto [r, w] = decode_last_rune(s);
    if (r < 0 || !IsSpace(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string TrimLower(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ContainsFoldASCII(std::string_view s, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= s.size(); ++i) {
    if (EqualFoldASCII(s.substr(i, part.size()), part)) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    if (r < 0) {
      auto c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (is_print(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int digits = r < ' ' || r == 0x7F ? 2 : r < 0x10000 ? 4 : 8;
          out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
        }
      }
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string WithoutUserInfo(std::string_view url) {
  // Whatever libcurl would send as credentials is what must go: its parser
  // decides, so one-slash ("http:/u:p@h") and slash-less ("https:u:p@h")
  // forms are caught as well. A scheme is guessed as libcurl's transfer does.
  const std::string text(url);
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    // Text libcurl cannot parse is never sent, but may still be shown.
    return strip_authority_user_info(url);
  }
  auto take = [&](CURLUPart part) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    curl_url_set(u.get(), part, nullptr, 0);
    return out;
  };
  auto user = take(CURLUPART_USER);
  auto password = take(CURLUPART_PASSWORD);
  auto options = take(CURLUPART_OPTIONS);
  if (!user && !password && !options) return text;
  // Cut exactly the credentials the parser found, so the rest reads as the
  // operator wrote it.
  std::string credentials = user.value_or("");
  if (options) credentials += ";" + *options;
  if (password) credentials += ":" + *password;
  credentials += "@";
  if (auto at = text.find(credentials); at != std::string::npos) {
    return text.substr(0, at) + text.substr(at + credentials.size());
  }
  char* clean = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &clean, 0) != CURLUE_OK || !clean) {
    return strip_authority_user_info(url);
  }
  std::string out(clean);
  curl_free(clean);
  return out;
}

}  // namespace qim::strings

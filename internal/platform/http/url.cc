/*
 * Normalises URL paths, converts percent-escapes both ways and splits query strings. The work is
 * purely on bytes, with no file system access and no check that decoded bytes are valid UTF-8.
 * Query lookup parses the whole string, and parsing decodes each key and value separately.
 */
#include "internal/platform/http/url.h"

namespace qim::platform::http {

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r reads path, while dotdot is the length of out that a later ".." may not cut into: the root
  // slash, or the leading ".." elements kept in a relative path.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // A "." element is dropped. Since this branch also takes a final ".", the next test can read
      // path[r + 1] without running past the end.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element together with its slash. For "/a/b/../c", out is "/a/b", w stops
        // at 2, out becomes "/a", and the result is "/a/c".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Raising the floor protects the ".." just written, so "../../a" stays as it is. In a
        // rooted path a ".." at the root is simply dropped.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string clean_path(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = clean(rooted);
  // clean strips the final slash, so it is put back: "/a/b/" stays "/a/b/". The root already ends
  // in one and must not become "//".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s, so "a%2" fails. The message quotes at most three characters
      // from the "%".
      if (i + 2 >= s.size() || hexval(s[i + 1]) < 0 || hexval(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return fail(errorf("invalid URL escape \"{}\"", bad));
      }
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      // Skips the two digits; the loop's own step passes the "%". Decoded output is not scanned
      // again, so "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> unescape_path(std::string_view s) { return unescape(s, false); }
Result<std::string> unescape_query(std::string_view s) { return unescape(s, true); }

std::string escape_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // "%" is not kept, so input must be unescaped: "%20" would come out as "%2520".
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+,/:;=@!*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string escape_path_segment(std::string_view segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    // Narrower than the set in escape_path: the slash, comma, semicolon and !*'() are escaped here
    // too.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::vector<QueryParam> parse_query(std::string_view raw) {
  std::vector<QueryParam> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    // Decoding comes after splitting, so "%26" or "%3D" inside a value cannot act as a separator.
    // Only the first "=" splits: "a=b=c" gives "b=c", and a bare "a" gets an empty value.
    auto k = unescape_query(pair.substr(0, eq));
    auto v =
        unescape_query(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    out.push_back(QueryParam{std::move(*k), std::move(*v)});
  }
  return out;
}

std::optional<std::string> query_value(std::string_view raw, std::string_view key) {
  // Moving the value out is fine because the parsed list is a temporary owned by this loop.
  for (auto& p : parse_query(raw))
    if (p.key == key) return std::move(p.value);
  return std::nullopt;
}

}  // namespace qim::platform::http

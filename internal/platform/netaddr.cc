/*
 * Parses, classifies and prints IP addresses, and finds the host in "host:port" and URL text. An
 * address is 16 bytes in network order; the class tests and String ask Is4 first, then look either
 * at the last four bytes or at the IPv6 prefix. The URL code cuts one part after another off a
 * string view and copies the host at the end. Malformed text comes back as nullopt or an error
 * value, and no state is kept between calls.
 */
#include "internal/platform/netaddr.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace qim::netaddr {

IP IP::FromV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IP({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

bool IP::Is4() const {
  for (int i = 0; i < 10; ++i)
    if (b_[i] != 0) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    return fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  }
  in6_addr a{};
  std::copy(b_.begin(), b_.end(), a.s6_addr);
  if (!inet_ntop(AF_INET6, &a, buf, sizeof(buf))) return {};
  return buf;
}

bool IP::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (b_[i] != 0) return false;
  return b_[15] == 1;
}

bool IP::IsUnspecified() const {
  if (Is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  return std::all_of(b_.begin(), b_.end(), [](std::uint8_t x) { return x == 0; });
}

bool IP::IsPrivate() const {
  if (Is4()) {
    // 172.16/12 fixes only the high four bits of the second byte: 31 & 0xf0 is 16 and matches, 32
    // & 0xf0 is 32 and does not.
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) ||
           (b_[12] == 192 && b_[13] == 168);
  }
  return (b_[0] & 0xfe) == 0xfc;
}

bool IP::IsLinkLocalUnicast() const {
  if (Is4()) return b_[12] == 169 && b_[13] == 254;
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsMulticast() const {
  if (Is4()) return (b_[12] & 0xf0) == 0xe0;
  return b_[0] == 0xff;
}

bool IP::IsLinkLocalMulticast() const {
  if (Is4()) return b_[12] == 224 && b_[13] == 0 && b_[14] == 0;
  // The flag bits in the high half of the byte are ignored, so ff12:: matches as well as ff02::.
  return b_[0] == 0xff && (b_[1] & 0x0f) == 0x02;
}

std::optional<IP> ParseIP(std::string_view text) {
  // INET6_ADDRSTRLEN counts the closing NUL, so text of that length is already too long for an
  // address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  in_addr v4{};
  // glibc refuses leading zeros in a dotted quad, as Go does.
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // s_addr is in network byte order, so p[0] is the first number of the quad on any host.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
    return IP::FromV4(p[0], p[1], p[2], p[3]);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::array<std::uint8_t, 16> b{};
    std::copy(std::begin(v6.s6_addr), std::end(v6.s6_addr), b.begin());
    return IP::FromBytes(b);
  }
  return std::nullopt;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return fail(Error(fmt::format("address {}: {}", hostport, why)));
  };
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::size_t j = 0, k = 0;
  std::string_view host;
  if (hostport.front() == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    // The colon right after ']' has to be the last one. In "[::1]:7443" the bracket is at 4 and
    // the last colon at 5; in "[::1]x:1" that colon is at 6 and 'x' follows the bracket, so the
    // port counts as missing.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    // j and k start the two searches below after the one '[' and ']' that are allowed; without
    // brackets both stay 0 and the whole text is searched.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos)
    return addrErr("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos)
    return addrErr("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

bool SplitsWithPort(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  return hp && !hp->second.empty();
}

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check isHex first; any other character would reach the last line and give a meaningless
// number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every "%" starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A host as a URL parser unescapes it: ASCII only from the characters a host
// may hold, escapes only of non-ASCII bytes (or "%25"). nullopt when invalid.
std::optional<std::string> unescapeHost(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      // A first digit below 8 means an ASCII byte: "%41" is refused, "%C3" becomes the byte 0xC3,
      // and "%25" is the one exception.
      if (unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // The set holds ':' and the brackets because the caller passes the host together with its port
    // and IPv6 brackets.
    if (c < 0x80 && !isAlnum(c) &&
        std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) ==
            std::string_view::npos) {
      return std::nullopt;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// The host (with its port) of `raw` as a URL parser finds it: scheme, then
// "//" and the authority up to the next "/", user information dropped.
// nullopt when the text is not a valid URL; "" when it has no authority.
}  // namespace

// The fragment is cut first, then the scheme, the query, and last the authority from the path. The
// order matters: a '?' after '#' belongs to the fragment, and a '/' after '?' to the query.
std::optional<std::string> URLHost(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view fragment;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  if (!validEscapes(fragment)) return std::nullopt;
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  std::string_view rest = raw;
  bool scheme = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      scheme = true;
      rest = raw.substr(i + 1);
    }
    break;
  }
  // Either branch leaves the text before the first '?'; the query is dropped with its escapes
  // unchecked.
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (scheme) return std::string();  // opaque
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  std::string host;
  // After a scheme, "///x" is an empty authority and the path "/x"; without a scheme it is all
  // path. The host is empty both times.
  if (rest.starts_with("//") && (scheme || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      // validUserinfo lets '%' through, so the escapes need their own check.
      if (!validUserinfo(userinfo) || !validEscapes(userinfo)) return std::nullopt;
      hostPart = authority.substr(at + 1);
    }
    if (hostPart.starts_with('[')) {
      // Colons inside the brackets belong to the address, so only the text after the last ']' is
      // checked as a port.
      auto close = hostPart.rfind(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (!validOptionalPort(hostPart.substr(close + 1))) return std::nullopt;
    } else if (auto colon = hostPart.rfind(':'); colon != std::string_view::npos) {
      if (!validOptionalPort(hostPart.substr(colon))) return std::nullopt;
    }
    auto unescaped = unescapeHost(hostPart);
    if (!unescaped) return std::nullopt;
    host = std::move(*unescaped);
  }
  if (!validEscapes(rest)) return std::nullopt;
  return host;
}

std::string URLHostname(std::string_view host) {
  auto colon = host.rfind(':');
  // In "[fd00::5]" the last colon starts ":5]", which is no port, so only the brackets are
  // removed. An IPv6 host must come with its brackets: a bare "fd00::5" would lose ":5" as a port.
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace qim::netaddr

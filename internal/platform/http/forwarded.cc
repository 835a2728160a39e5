/*
 * Turns configured networks and forwarding headers into addresses that can be compared. Networks
 * are kept as 16-byte prefixes masked once while parsing, so a lookup masks the peer's bytes the
 * same way and compares. The header side works on views into the caller's text and takes the last
 * list element, then strips quotes, brackets and port from it.
 */
#include "internal/platform/http/forwarded.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qim::platform::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view last_element(std::string_view list) {
  const auto comma = list.rfind(',');
  return trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

// An address, "[v6]", "ip:port" or "[v6]:port".
std::optional<netaddr::IP> address_of(std::string_view s) {
  s = trim(s);
  // The bare form goes first, because an IPv6 address is itself full of colons and must not be
  // split at one as if a port followed.
  if (auto ip = netaddr::ParseIP(s)) return ip;
  if (auto parts = netaddr::SplitHostPort(s)) return netaddr::ParseIP(parts->first);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']')
    return netaddr::ParseIP(s.substr(1, s.size() - 2));
  return std::nullopt;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

TrustedFronts TrustedFronts::parse(std::span<const std::string> entries,
                                   std::vector<std::string>* bad) {
  TrustedFronts out;
  for (const std::string& raw : entries) {
    const std::string_view e = trim(raw);
    if (e.empty()) continue;
    const auto slash = e.find('/');
    auto ip = netaddr::ParseIP(e.substr(0, slash));
    // Stays or becomes -1 for an entry that is neither an address nor a CIDR; that value sends it
    // to `bad` below.
    int bits = -1;
    if (ip) {
      const int full = ip->Is4() ? 32 : 128;
      bits = full;
      if (slash != std::string_view::npos) {
        const std::string_view len = e.substr(slash + 1);
        auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
        // The whole text after the slash must be a number within the family's width: "8x" stops
        // early and "33" exceeds IPv4's 32.
        if (ec != std::errc() || end != len.data() + len.size() || len.empty() || bits < 0 ||
            bits > full)
          bits = -1;
      }
      if (bits >= 0 && ip->Is4()) bits += 96;
    }
    if (bits < 0) {
      if (bad) bad->emplace_back(e);
      continue;
    }
    Net n{ip->Bytes(), bits};
    for (int i = 0; i < 16; ++i) {
      const int keep = std::clamp(bits - 8 * i, 0, 8);
      n.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
    }
    out.nets_.push_back(n);
  }
  return out;
}

bool TrustedFronts::contains(const netaddr::IP& ip) const {
  const auto& b = ip.Bytes();
  for (const Net& n : nets_) {
    bool in = true;
    for (int i = 0; i < 16 && in; ++i) {
      const int keep = std::clamp(n.bits - 8 * i, 0, 8);
      in = (b[i] & static_cast<std::uint8_t>(0xff00 >> keep)) == n.bytes[i];
    }
    if (in) return true;
  }
  return false;
}

std::optional<netaddr::IP> forwarded_client(std::string_view x_forwarded_for,
                                            std::string_view forwarded) {
  // A non-blank X-Forwarded-For decides alone: if its last element is no address, the result is
  // none and `forwarded` is not consulted.
  if (!trim(x_forwarded_for).empty()) return address_of(last_element(x_forwarded_for));
  std::string_view element = last_element(forwarded);
  while (!element.empty()) {
    const auto semi = element.find(';');
    const std::string_view pair = trim(element.substr(0, semi));
    element = semi == std::string_view::npos ? std::string_view{} : element.substr(semi + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || !iequals_ascii(trim(pair.substr(0, eq)), "for")) continue;
    std::string_view value = trim(pair.substr(eq + 1));
    // IPv6 and port forms arrive quoted, as in "[2001:db8:cafe::17]:4711".
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return address_of(value);
  }
  return std::nullopt;
}

}  // namespace qim::platform::http

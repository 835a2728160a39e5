// Network address text with Go's net and net/url rules: IP literals and
// their classes, "host:port" splitting, and the host of a URL.
//
//   auto ip = netaddr::ParseIP("fd00::5");        // std::optional<IP>
//   ip->IsPrivate();                              // true (fc00::/7)
//   netaddr::SplitHostPort("[::1]:7443");         // {"::1", "7443"}
//   netaddr::URLHost("quic://u@[fd00::5]:9/x");   // "[fd00::5]:9"
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/error.h"

namespace qim::netaddr {

// An IPv4 or IPv6 address in its 16-byte form (IPv4 as IPv4-mapped IPv6).
class IP {
 public:
  static IP FromV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IP FromBytes(const std::array<std::uint8_t, 16>& bytes) { return IP(bytes); }

  const std::array<std::uint8_t, 16>& Bytes() const { return b_; }
  // True when the address has a 4-byte form (an IPv4-mapped IPv6 address too).
  bool Is4() const;
  // Go's IP.String: dotted quad for a 4-byte form, else RFC 5952 text.
  std::string String() const;

  bool IsLoopback() const;            // 127.0.0.0/8, ::1
  bool IsUnspecified() const;         // 0.0.0.0, ::
  bool IsPrivate() const;             // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;    // 169.254/16, fe80::/10
  bool IsMulticast() const;           // 224/4, ff00::/8
  bool IsLinkLocalMulticast() const;  // 224.0.0/24, ff02::/16

  friend bool operator==(const IP&, const IP&) = default;

 private:
  explicit IP(const std::array<std::uint8_t, 16>& b) : b_(b) {}
  std::array<std::uint8_t, 16> b_{};
};

// Go's net.ParseIP: a dotted quad (no leading zeros) or an IPv6 literal
// without zone or brackets; nullopt for anything else (host names too).
std::optional<IP> ParseIP(std::string_view text);

// Go's net.SplitHostPort: "host:port", "[v6]:port", ":port"; the port may be
// empty. Errors read "address <text>: missing port in address", "... too many
// colons in address", "... missing ']' in address", "... unexpected '[' in
// address", "... unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// True when SplitHostPort succeeds with a non-empty port.
bool SplitsWithPort(std::string_view hostport);

// The host (with its port, as Go's URL.Host) of `raw` as Go's url.Parse finds
// it: scheme, then "//" and the authority up to the next "/", user
// information dropped. nullopt when the text is not a valid URL; "" when it
// has no authority.
std::optional<std::string> URLHost(std::string_view raw);
// Go's URL.Hostname of a URL.Host: the port split off when it is digits,
// the brackets of an IPv6 literal removed.
std::string URLHostname(std::string_view host);

}  // namespace qim::netaddr

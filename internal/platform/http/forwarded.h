// Trusted fronts (load balancers, TLS terminators, a site's proxy) and the
// client address they forward, so that the connections of many clients
// coming through one front are not shared as one address's.
//
//   auto fronts = TrustedFronts::parse({"10.0.0.0/8", "fd00::/8"});
//   if (fronts.contains(peer_ip))
//     client = forwarded_client(xff_header, forwarded_header);
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/netaddr.h"

namespace qim::platform::http {

class TrustedFronts {
 public:
  // Each entry a CIDR ("10.0.0.0/8", "2001:db8::/32") or a lone address;
  // blanks around an entry and empty entries are skipped. Entries that are
  // neither go to `bad` and are left out.
  static TrustedFronts parse(std::span<const std::string> entries,
                             std::vector<std::string>* bad = nullptr);
  bool empty() const { return nets_.empty(); }
  bool contains(const netaddr::IP& ip) const;

 private:
  struct Net {
    std::array<std::uint8_t, 16> bytes{};  // masked, in the 16-byte form
    int bits = 0;                          // of the 16-byte form
  };
  std::vector<Net> nets_;
};

// The client a front forwards a request for: the last address in the last
// "X-Forwarded-For" field (the hop the front itself saw), else the "for" of
// the last element of "Forwarded" (RFC 7239; quoted, bracketed, with or
// without a port). None when neither names an IP address.
std::optional<netaddr::IP> forwarded_client(std::string_view x_forwarded_for,
                                            std::string_view forwarded);

}  // namespace qim::platform::http

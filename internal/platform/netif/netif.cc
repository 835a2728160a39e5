/*
 * Builds the interface list from getifaddrs, which returns a linked list that can hold several
 * entries for one interface. Entries with the same name are merged into one Interface, and names,
 * flags and addresses are copied out before the list is freed.
 */
#include "internal/platform/netif/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qim::netif {

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    return fail(std::string("list network interfaces: ") + std::strerror(errno));
  }
  std::vector<Interface> out;
  // The reference points into `out` and holds only until the next push_back, so the loop fetches a
  // new one for each entry.
  auto find = [&](const char* name) -> Interface& {
    for (Interface& i : out)
      if (i.Name == name) return i;
    Interface i;
    i.Name = name;
    // if_nametoindex gives 0 when the name no longer resolves; such an interface sorts first.
    i.Index = static_cast<int>(::if_nametoindex(name));
    out.push_back(std::move(i));
    return out.back();
  };
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    Interface& i = find(a->ifa_name);
    i.Up = i.Up || (a->ifa_flags & IFF_UP) != 0;
    i.Loopback = i.Loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry may have no address; its interface is still listed with its flags.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
      i.Addresses.push_back(netaddr::IP::FromV4(b[0], b[1], b[2], b[3]));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
      i.Addresses.push_back(netaddr::IP::FromBytes(b));
    }
  }
  ::freeifaddrs(head);
  std::stable_sort(out.begin(), out.end(),
                   [](const Interface& a, const Interface& b) { return a.Index < b.Index; });
  return out;
}

}  // namespace qim::netif

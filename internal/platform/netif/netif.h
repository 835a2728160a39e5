// The host's network interfaces and their IP addresses.
//
//   Result<std::vector<netif::Interface>> ifs = netif::Interfaces();
//   for (const auto& i : *ifs) if (i.Up && !i.Loopback) ... i.Addresses ...
//
// Thread-safety: a pure reader of the kernel's tables.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/netaddr.h"

namespace qim::netif {

struct Interface {
  int Index = 0;
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<netaddr::IP> Addresses;  // IPv4 and IPv6, in the kernel's order
};

// Every interface of the calling thread's network namespace, by index.
// Errors: "list network interfaces: <errno text>".
Result<std::vector<Interface>> Interfaces();

}  // namespace qim::netif

// What the VPN road trace sees on the wire: AF_PACKET sockets on devices in
// other network namespaces, each packet with its kernel timestamp
// (CLOCK_REALTIME, so one clock across the namespaces), and which agent owns
// a UDP port.
//
// Thread-safety: none; the trace runs on one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qim::roadtrace {

// One device in one namespace (a name under /run/netns).
struct LinkSpec {
  std::string ns;
  std::string dev;
};

// Leaving the device (PACKET_OUTGOING) or arriving on it.
enum class Way { kOut, kIn };

// One IPv4 packet seen on a link; addresses in host byte order.
struct Packet {
  std::int64_t ns = 0;  // kernel timestamp
  int link = 0;         // index into the capture's links
  Way way = Way::kIn;
  std::uint8_t proto = 0;  // IPPROTO_*
  std::uint32_t src = 0, dst = 0;
  std::uint16_t sport = 0, dport = 0;  // TCP and UDP only
  // The layer-4 payload: UDP or TCP data, or the whole ICMP message; at most
  // the capture's snap length.
  std::vector<std::uint8_t> payload;
};

// Runs the calling thread in another network namespace until destroyed.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  // Empty once the thread is in `ns`, else what failed.
  const std::string& error() const { return error_; }

 private:
  int home_ = -1;
  bool entered_ = false;
  std::string error_;
};

class Capture {
 public:
  // One socket per link, each opened inside the link's namespace.
  static std::expected<Capture, std::string> open(const std::vector<LinkSpec>& links);
  Capture(Capture&&) noexcept;
  Capture& operator=(Capture&&) = delete;
  ~Capture();

  // Drops what the sockets hold.
  void discard();
  // Appends every IPv4 packet the sockets hold, without waiting.
  void collect(std::vector<Packet>& out);
  const LinkSpec& link(int i) const { return links_[static_cast<std::size_t>(i)]; }

 private:
  Capture() = default;
  std::vector<LinkSpec> links_;
  std::vector<int> fds_;
};

// The local UDP ports of the sockets process `pid` holds (any address
// family), from /proc.
std::vector<std::uint16_t> udpPortsOf(int pid);

// Which agent holds the UDP socket at an address and port, and which of
// them are the agents' fabric listeners (where the peers dial in).
class PortOwners {
 public:
  void add(std::uint32_t addr, std::uint16_t port, const std::string& agent);
  void addListener(std::uint32_t addr, std::uint16_t port, const std::string& agent);
  // The agent's name, or empty.
  const std::string& owner(std::uint32_t addr, std::uint16_t port) const;
  bool listens(std::uint32_t addr, std::uint16_t port) const;

 private:
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::string> owners_;
  std::set<std::pair<std::uint32_t, std::uint16_t>> listeners_;
};

}  // namespace qim::roadtrace

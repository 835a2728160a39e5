#include "internal/vpnqueue/flow_queue.h"

#include <array>

namespace qim::vpnqueue {

namespace {

// What names a flow, packed, hashed with 64-bit FNV-1a.
class FlowHash {
 public:
  void add(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
      h_ ^= b;
      h_ *= 1099511628211ull;
    }
  }
  void add(std::uint8_t b) { add(std::span(&b, 1)); }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 14695981039346656037ull;
};

bool hasPorts(std::uint8_t proto) { return proto == 6 || proto == 17 || proto == 132 || proto == 136; }

}  // namespace

std::uint64_t packetFlow(std::span<const std::uint8_t> p) {
  FlowHash h;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    const bool fragment = (p[6] & 0x3f) != 0 || p[7] != 0;  // more fragments, or an offset
    h.add(4);
    h.add(p.subspan(12, 8));
    h.add(p[9]);
    if (!fragment && header >= 20 && hasPorts(p[9]) && p.size() >= header + 4) {
      h.add(p.subspan(header, 4));
    }
    return h.value();
  }
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    const std::uint8_t next = p[6];
    h.add(6);
    h.add(p.subspan(8, 32));
    h.add(next);
    // A fragment header (44) or other extension: addresses and the next
    // header alone, so every fragment of a datagram keeps one queue.
    if (hasPorts(next) && p.size() >= 44) h.add(p.subspan(40, 4));
    return h.value();
  }
  return 0;
}

}  // namespace qim::vpnqueue

/*
 * Frames packets as length-prefixed items and splits such a body back into packets. Both encoders
 * size the output first and fill it in a second pass, so the two helpers must skip the same
 * packets. Decoding is all or nothing: the first bad item ends it with an error.
 */
#include "internal/client/packet_batch.h"

#include <cstring>

namespace qim::client {

namespace {

// Packets of 3, 0 and 5 bytes need 7 + 9 = 16 bytes.
std::size_t encoded_size(std::span<const Packet> packets) {
  std::size_t total = 0;
  for (const Packet& p : packets) {
    if (!p.empty()) total += p.size() + 4;
  }
  return total;
}

// Writes the items into `w`, which has room for encoded_size(packets) bytes.
void write_items(std::span<const Packet> packets, std::uint8_t* w) {
  for (const Packet& p : packets) {
    if (p.empty()) continue;
    const auto n = static_cast<std::uint32_t>(p.size());
    w[0] = static_cast<std::uint8_t>(n >> 24);
    w[1] = static_cast<std::uint8_t>(n >> 16);
    w[2] = static_cast<std::uint8_t>(n >> 8);
    w[3] = static_cast<std::uint8_t>(n);
    std::memcpy(w + 4, p.data(), p.size());
    w += p.size() + 4;
  }
}

}  // namespace

std::vector<std::uint8_t> encodeVPNPacketBatch(std::span<const Packet> packets) {
  std::vector<std::uint8_t> out(encoded_size(packets));
  write_items(packets, out.data());
  return out;
}

void appendVPNPacketBatch(std::string& out, std::span<const Packet> packets) {
  // Taken before the resize, since the new items start where the old text ended.
  const std::size_t at = out.size();
  out.resize(at + encoded_size(packets));
  write_items(packets, reinterpret_cast<std::uint8_t*>(out.data() + at));
}

Result<std::vector<Packet>> decodeVPNPacketBatch(std::span<const std::uint8_t> body) {
  std::vector<Packet> packets;
  std::size_t off = 0;
  while (off < body.size()) {
    if (body.size() - off < 4) return fail(ErrTruncatedVPNPacketBatchHeader);
    // Widened before shifting so a first byte of 0x80 or more cannot overflow int; 00 00 05 DC
    // gives 1500.
    const std::size_t n = (std::size_t{body[off]} << 24) | (std::size_t{body[off + 1]} << 16) |
                          (std::size_t{body[off + 2]} << 8) | std::size_t{body[off + 3]};
    off += 4;
    if (n == 0 || n > vpnPacketMaxBytes) return fail(ErrInvalidVPNPacketBatchItemSize);
    // off never exceeds body.size(), so the subtraction cannot wrap.
    if (body.size() - off < n) return fail(ErrTruncatedVPNPacketBatchItem);
    packets.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(off),
                         body.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
  }
  return packets;
}

}  // namespace qim::client

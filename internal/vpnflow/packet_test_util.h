// Test support: raw IPv4 and IPv6 packets built byte by byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/vpnflow/checksum.h"

namespace qim::vpnruntime::testing {

using Bytes = std::vector<std::uint8_t>;

// Designated initializers let a test name just the fields it cares about, in declaration order;
// the defaults give an unfragmented UDP packet with no options.
struct IPv4Spec {
  std::uint8_t proto = 17;
  Bytes payload = {};
  std::uint32_t src = 0x0a4d0002;  // 10.77.0.2
  std::uint32_t dst = 0xc6120002;  // 198.18.0.2
  std::size_t optionBytes = 0;     // multiple of 4
  bool moreFragments = false;
  // Must fit in 13 bits (at most 0x1fff), as higher bits would spill into the flags in byte 6.
  std::uint16_t fragmentOffset = 0;  // in 8-byte units
  std::uint16_t id = 0x1234;
};

// An IPv4 packet with a correct total length and zero checksums.
inline Bytes ipv4(const IPv4Spec& s) {
  const std::size_t header = 20 + s.optionBytes;
  Bytes p(header + s.payload.size(), 0);
  // The low nibble holds the header length in 4-byte words: 8 option bytes give 28 / 4 = 7, so
  // 0x47. More than 40 option bytes would overflow it.
  p[0] = static_cast<std::uint8_t>(0x40 | header / 4);
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[4] = static_cast<std::uint8_t>(s.id >> 8);
  p[5] = static_cast<std::uint8_t>(s.id);
  // 0x20 is the more-fragments bit. With it set, offset 185 (byte 1480) gives 0x20 0xb9.
  p[6] = static_cast<std::uint8_t>((s.moreFragments ? 0x20 : 0) | (s.fragmentOffset >> 8));
  p[7] = static_cast<std::uint8_t>(s.fragmentOffset);
  p[8] = 64;
  p[9] = s.proto;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(s.src >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(s.dst >> (24 - 8 * i));
  }
  for (std::size_t i = 20; i < header; ++i) p[i] = 1;  // NOP options
  std::copy(s.payload.begin(), s.payload.end(), p.begin() + header);
  return p;
}

inline Bytes tcpSegment(std::uint8_t flags, std::size_t dataBytes = 0) {
  Bytes t(20 + dataBytes, 0);
  t[0] = 0x30, t[1] = 0x39, t[2] = 0x00, t[3] = 0x50;
  // Data offset of 5 words, 20 bytes; a test can overwrite this byte to turn data into options.
  t[12] = 0x50;
  t[13] = flags;
  t[14] = 0xff;
  for (std::size_t i = 0; i < dataBytes; ++i) t[20 + i] = static_cast<std::uint8_t>(i * 7);
  return t;
}

// The length field in bytes 4 and 5 counts header and data, so 4 data bytes give 12.
inline Bytes udpDatagram(std::size_t dataBytes, std::uint16_t srcPort = 40000,
                         std::uint16_t dstPort = 7) {
  Bytes u(8 + dataBytes, 0);
  u[0] = static_cast<std::uint8_t>(srcPort >> 8), u[1] = static_cast<std::uint8_t>(srcPort);
  u[2] = static_cast<std::uint8_t>(dstPort >> 8), u[3] = static_cast<std::uint8_t>(dstPort);
  u[4] = static_cast<std::uint8_t>(u.size() >> 8), u[5] = static_cast<std::uint8_t>(u.size());
  for (std::size_t i = 0; i < dataBytes; ++i) u[8 + i] = static_cast<std::uint8_t>(i * 13 + 1);
  return u;
}

inline Bytes icmpEcho(std::uint16_t id, std::uint16_t seq, std::size_t dataBytes = 56) {
  Bytes m(8 + dataBytes, 0);
  m[0] = 8;
  m[4] = static_cast<std::uint8_t>(id >> 8), m[5] = static_cast<std::uint8_t>(id);
  m[6] = static_cast<std::uint8_t>(seq >> 8), m[7] = static_cast<std::uint8_t>(seq);
  for (std::size_t i = 0; i < dataBytes; ++i) m[8 + i] = static_cast<std::uint8_t>(i);
  return m;
}

// `p` (an IPv4 packet whose total length is its size) with its header and
// ICMP, TCP or UDP checksum set, as the sending host sets them.
inline Bytes withChecksums(Bytes p) {
  const std::size_t h = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  std::span<std::uint8_t> payload = std::span(p).subspan(h);
  auto put = [](std::span<std::uint8_t> at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
  };
  // Offset of the checksum inside the ICMP, TCP or UDP header; 0 marks a protocol whose payload is
  // left alone.
  const std::size_t field = p[9] == 1 ? 2 : p[9] == 6 ? 16 : p[9] == 17 ? 6 : 0;
  if (field != 0 && payload.size() >= field + 2) {
    // The sum covers this field too, so it must be zero while the sum is computed.
    put(payload.subspan(field, 2), 0);
    std::uint16_t sum =
        p[9] == 1 ? checksum(payload) : transportChecksum(std::span(p).first(h), payload, p[9]);
    // In UDP over IPv4 a zero checksum means none was sent, so a computed 0 goes out as 0xffff.
    if (sum == 0 && p[9] == 17) sum = 0xffff;
    put(payload.subspan(field, 2), sum);
  }
  // Zeroed first for the same reason; this sum covers just the h header bytes, options included.
  put(std::span(p).subspan(10, 2), 0);
  put(std::span(p).subspan(10, 2), checksum(std::span(p).first(h)));
  return p;
}

// A 40-byte IPv6 header with `payload` after it.
inline Bytes ipv6(std::uint8_t next, Bytes payload = {}) {
  Bytes p(40 + payload.size(), 0);
  p[0] = 0x60;
  // Unlike the IPv4 total length, this leaves out the 40 header bytes: an 8-byte UDP datagram
  // gives 8 in a 48-byte packet.
  p[4] = static_cast<std::uint8_t>(payload.size() >> 8);
  p[5] = static_cast<std::uint8_t>(payload.size());
  p[6] = next;
  p[7] = 64;
  // Source fd00::1 and destination fd00::2; the bytes between stay zero.
  p[8] = 0xfd, p[23] = 1;
  p[24] = 0xfd, p[39] = 2;
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

}  // namespace qim::vpnruntime::testing

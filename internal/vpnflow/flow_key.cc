/*
 * Turns a raw IP packet into a short flow key and hashes that key to a shard. The version nibble
 * chooses the parser; a packet that parses gets its protocol and its two endpoints in a fixed
 * order, so both directions give the same text, and other packets get a hash of their bytes. The
 * key is written in place through a writer that stores the length when it is destroyed. Parsing
 * also reports how much of the text is already hashed, and classifyPacketFlow continues from
 * there, so the tables of hash states must match the text exactly.
 */
#include "internal/vpnflow/flow_key.h"

#include <array>
#include <cstring>

#include "internal/platform/strings.h"

namespace qim::vpnruntime {

namespace {

// The start value and multiplier of 32-bit FNV-1a. Shards depend on both, so changing either moves
// flows to other shards.
constexpr std::uint32_t kFnv32Offset = 2166136261u;
constexpr std::uint32_t kFnv32Prime = 16777619u;

// Continues a hash from a given state: hashing "ipv4:" and then "6:" gives the same as hashing
// "ipv4:6:" at once. That property is what makes the table of prefix states possible.
constexpr std::uint32_t fnv32Continue(std::uint32_t h, std::string_view text) {
  for (char c : text) {
    // Goes through an unsigned byte because a negative char would be sign-extended and change the
    // upper bits of the hash.
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnv32Prime;
  }
  return h;
}

constexpr char kHex[] = "0123456789abcdef";

// The two hexadecimal digits of every byte, so a byte is written in one copy.
constexpr auto kHexPairs = [] {
  // The digits of byte b stand at 2b and 2b + 1: for 0xab, which is 171, entries 342 and 343 hold
  // 'a' and 'b'.
  std::array<char, 512> t{};
  for (int i = 0; i < 256; ++i) {
    t[2 * i] = kHex[i >> 4];
    t[2 * i + 1] = kHex[i & 0xf];
  }
  return t;
}();

// Widens each byte before shifting, so a first byte of 0x80 or more does not shift into the sign
// bit of an int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// How much of a key's text its hash has already taken, and the hash state
// after it: the leading "<family>:<protocol>:" of every address key is one of
// few texts, so its state comes from a table instead of the bytes.
struct HashedPrefix {
  // The defaults mean that nothing has been hashed yet: the shard is then computed over the whole
  // text.
  std::size_t Length = 0;
  std::uint32_t State = kFnv32Offset;
};

struct ProtocolPrefixes {
  std::array<std::uint32_t, 256> State{};
  std::array<std::uint8_t, 256> Length{};
};

// Builds the state for each value of the protocol byte at compile time. The digits must be the
// same ones decimal() writes, since the hash skips this part of the key: protocol 58 with "ipv4:"
// gives "ipv4:58:" and length 8.
constexpr ProtocolPrefixes protocolPrefixes(std::string_view family) {
  ProtocolPrefixes t{};
  for (int proto = 0; proto < 256; ++proto) {
    // Three digits and the colon fill the four places exactly.
    char digits[4] = {};
    int n = 0;
    if (proto >= 100) digits[n++] = static_cast<char>('0' + proto / 100);
    // The second % 10 keeps an inner zero: 105 / 10 is 10, which gives the digit 0.
    if (proto >= 10) digits[n++] = static_cast<char>('0' + proto / 10 % 10);
    digits[n++] = static_cast<char>('0' + proto % 10);
    digits[n++] = ':';
    t.State[proto] = fnv32Continue(fnv32Continue(kFnv32Offset, family), {digits, std::size_t(n)});
    t.Length[proto] = static_cast<std::uint8_t>(family.size() + n);
  }
  return t;
}

constexpr ProtocolPrefixes kIPv4Prefixes = protocolPrefixes("ipv4:");
constexpr ProtocolPrefixes kIPv6Prefixes = protocolPrefixes("ipv6:");

}  // namespace

// Writes a key's text through a cursor of its own: stores through a char
// pointer into the key's buffer would otherwise make the compiler re-read
// the key's length after each one.
class PacketFlowKeyWriter {
 public:
  explicit PacketFlowKeyWriter(PacketFlowKey& key) : key_(key), out_(key.buf_) {}
  // A copy would store a length of its own on destruction, so one key has one writer.
  PacketFlowKeyWriter(const PacketFlowKeyWriter&) = delete;
  PacketFlowKeyWriter& operator=(const PacketFlowKeyWriter&) = delete;
  // The key's length is set here and nowhere else, so the key must not be read until its writer is
  // gone.
  ~PacketFlowKeyWriter() { key_.len_ = static_cast<std::uint8_t>(out_ - key_.buf_); }

  void text(std::string_view s) {
    std::memcpy(out_, s.data(), s.size());
    out_ += s.size();
  }
  void ch(char c) { *out_++ = c; }

  void decimal(std::uint32_t v) {
    // The number of digits is needed first because the digits are written from the right.
    const int n = v < 10 ? 1
                  : v < 100 ? 2
                  : v < 1000 ? 3
                  : v < 10000 ? 4
                  : v < 100000 ? 5
                  : v < 1000000 ? 6
                  : v < 10000000 ? 7
                  : v < 100000000 ? 8
                  : v < 1000000000 ? 9
                                   : 10;
    char* end = out_ + n;
    char* p = end;
    // Takes two digits at a time from the right: 65535 writes "35", then "55", and leaves 6 for
    // the step below.
    while (v >= 100) {
      p -= 2;
      std::memcpy(p, &strings::kDecimalDigitPairs[2 * (v % 100)], 2);
      v /= 100;
    }
    // What is left is one more pair or a single digit; a value of 0 ends up here and writes "0".
    if (v >= 10) {
      p -= 2;
      std::memcpy(p, &strings::kDecimalDigitPairs[2 * v], 2);
    } else {
      *--p = static_cast<char>('0' + v);
    }
    // The cursor goes to the end of the number, since p has walked back to its start.
    out_ = end;
  }

  // Two lower-case hexadecimal digits per byte, in order.
  void hexBytes(const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(out_ + 2 * i, &kHexPairs[2 * bytes[i]], 2);
    out_ += 2 * n;
  }

  // Lower-case hexadecimal without leading zeros.
  void hex(std::uint64_t v) {
    // Starts at 1 so that zero is written as "0"; 0x1a2 needs two more rounds and gets 3 digits.
    int digits = 1;
    for (std::uint64_t x = v >> 4; x != 0; x >>= 4) ++digits;
    for (int i = digits - 1; i >= 0; --i) out_[i] = kHex[(v >> (4 * (digits - 1 - i))) & 0xf];
    out_ += digits;
  }

 private:
  PacketFlowKey& key_;
  char* out_;
};

namespace {

HashedPrefix writeHashKey(PacketFlowKey& key, std::string_view prefix,
                          std::span<const std::uint8_t> packet) {
  // The whole packet goes into the hash, so these keys do not join the two directions of a flow.
  // The empty result tells the caller to hash the text from its beginning.
  PacketFlowKeyWriter w(key);
  w.text(prefix);
  w.ch(':');
  w.hex(fnv1a64(packet));
  return {};
}

// "<family>:<protocol>:<address hex>:<port>:<address hex>:<port>", the
// endpoints already in their canonical order.
inline void writeAddressKey(PacketFlowKey& key, std::string_view family, std::uint8_t protocol,
                            const std::uint8_t* a1, std::uint16_t p1, const std::uint8_t* a2,
                            std::uint16_t p2, std::size_t addressLen) {
  // The longest case, IPv6 with a three-digit protocol and five-digit ports, is 5 + 3 + 1 + 32 + 1
  // + 5 + 1 + 32 + 1 + 5 = 86 characters, the size the key's buffer is built for.
  PacketFlowKeyWriter w(key);
  w.text(family);
  w.decimal(protocol);
  w.ch(':');
  w.hexBytes(a1, addressLen);
  w.ch(':');
  w.decimal(p1);
  w.ch(':');
  w.hexBytes(a2, addressLen);
  w.ch(':');
  w.decimal(p2);
}

HashedPrefix writeIPv4Key(PacketFlowKey& key, std::span<const std::uint8_t> packet) {
  // The fixed header must be complete before the protocol at byte 9 and the addresses at bytes 12
  // to 19 are read.
  if (packet.size() < 20) return writeHashKey(key, "ipv4-short", packet);
  // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x4f gives 60.
  const std::size_t headerLen = std::size_t{packet[0] & 0x0fu} * 4;
  // Also keeps the subspan below within the packet.
  if (headerLen < 20 || headerLen > packet.size()) {
    return writeHashKey(key, "ipv4-invalid", packet);
  }
  const std::uint8_t protocol = packet[9];
  const TransportPorts ports = transportPorts(protocol, packet.subspan(headerLen));
  const std::uint8_t* a1 = &packet[12];
  const std::uint8_t* a2 = &packet[16];
  std::uint16_t p1 = ports.Source, p2 = ports.Destination;
  const std::uint32_t v1 = be32(a1), v2 = be32(a2);
  // The smaller address goes first, and the port decides between equal addresses. Address and port
  // must be swapped together, or a port would end up beside the wrong address.
  if (v2 < v1 || (v2 == v1 && p2 < p1)) {
    std::swap(a1, a2);
    std::swap(p1, p2);
  }
  writeAddressKey(key, "ipv4:", protocol, a1, p1, a2, p2, 4);
  // Must come from the table for the same family text as the key just written, since its length
  // says how many characters the hash skips.
  return {kIPv4Prefixes.Length[protocol], kIPv4Prefixes.State[protocol]};
}

HashedPrefix writeIPv6Key(PacketFlowKey& key, std::span<const std::uint8_t> packet) {
  if (packet.size() < 40) return writeHashKey(key, "ipv6-short", packet);
  // The next-header byte is used as the protocol as it stands. When it names an extension header,
  // the ports are 0 and the key rests on the addresses.
  const std::uint8_t next = packet[6];
  const TransportPorts ports = transportPorts(next, packet.subspan(40));
  const std::uint8_t* a1 = &packet[8];
  const std::uint8_t* a2 = &packet[24];
  std::uint16_t p1 = ports.Source, p2 = ports.Destination;
  // Byte order of the addresses is the order of their hexadecimal texts.
  const int cmp = std::memcmp(a1, a2, 16);
  if (cmp > 0 || (cmp == 0 && p2 < p1)) {
    std::swap(a1, a2);
    std::swap(p1, p2);
  }
  writeAddressKey(key, "ipv6:", next, a1, p1, a2, p2, 16);
  return {kIPv6Prefixes.Length[next], kIPv6Prefixes.State[next]};
}

HashedPrefix writeFlowKey(PacketFlowKey& key, std::span<const std::uint8_t> packet) {
  // Must come first, because the switch reads the first byte.
  if (packet.empty()) {
    PacketFlowKeyWriter(key).text("empty");
    return {};
  }
  switch (packet[0] >> 4) {
    case 4:
      return writeIPv4Key(key, packet);
    case 6:
      return writeIPv6Key(key, packet);
    default:
      return writeHashKey(key, "opaque", packet);
  }
}

}  // namespace

std::uint32_t fnv1a32(std::span<const std::uint8_t> data) {
  std::uint32_t h = kFnv32Offset;
  for (std::uint8_t b : data) {
    h ^= b;
    h *= kFnv32Prime;
  }
  return h;
}

// Gives the same result as the overload above for the same bytes.
std::uint32_t fnv1a32(std::string_view text) { return fnv32Continue(kFnv32Offset, text); }

std::uint64_t fnv1a64(std::span<const std::uint8_t> data) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : data) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

PacketFlow classifyPacketFlow(std::span<const std::uint8_t> packet, std::int64_t shardCount) {
  PacketFlow flow;
  const HashedPrefix prefix = writeFlowKey(flow.Key, packet);
  // A count of zero or less means 8 shards, which also keeps the modulo below from dividing by
  // zero.
  const auto count = shardCount <= 0 ? std::uint32_t{8} : static_cast<std::uint32_t>(shardCount);
  // Hashes only what the prefix state does not cover yet. For "ipv4:6:..." that skips 7
  // characters; for hash keys it skips none.
  const std::uint32_t h = fnv32Continue(prefix.State, flow.Key.view().substr(prefix.Length));
  // The usual shard counts are powers of two: a mask instead of a division.
  flow.Shard = (count & (count - 1)) == 0 ? h & (count - 1) : h % count;
  return flow;
}

PacketFlowKey packetFlowKey(std::span<const std::uint8_t> packet) {
  PacketFlowKey k;
  writeFlowKey(k, packet);
  return k;
}

// Does not look at the version nibble: the caller has to know that the packet is IPv4. An empty
// packet gives an "ipv4-short" key here and not "empty".
PacketFlowKey ipv4PacketFlowKey(std::span<const std::uint8_t> packet) {
  PacketFlowKey k;
  writeIPv4Key(k, packet);
  return k;
}

// As with the IPv4 form, the version is taken on trust from the caller, and anything under 40
// bytes becomes "ipv6-short".
PacketFlowKey ipv6PacketFlowKey(std::span<const std::uint8_t> packet) {
  PacketFlowKey k;
  writeIPv6Key(k, packet);
  return k;
}

PacketFlowKey packetHashFlowKey(std::string_view prefix, std::span<const std::uint8_t> packet) {
  PacketFlowKey k;
  writeHashKey(k, prefix, packet);
  return k;
}

TransportPorts transportPorts(std::uint8_t protocol, std::span<const std::uint8_t> transport) {
  // Both ports need 4 bytes. Other protocols get zeros, so all their packets between two addresses
  // share one key.
  if ((protocol != 6 && protocol != 17) || transport.size() < 4) return {};
  // The high byte comes first: 0x01 0xbb is 443.
  return {static_cast<std::uint16_t>((transport[0] << 8) | transport[1]),
          static_cast<std::uint16_t>((transport[2] << 8) | transport[3])};
}

}  // namespace qim::vpnruntime

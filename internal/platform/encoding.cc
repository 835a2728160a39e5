/*
 * Converts bytes to and from base64, in four variants, and hexadecimal. variant_of turns the enum
 * into an alphabet and a padding flag; the encoder indexes that alphabet directly, while the
 * decoder uses the reverse table that decode_map picks. Both decoders stop at the first fault and
 * return only the error, so bytes decoded before it do not reach the caller. Empty input gives
 * empty output.
 */
#include "internal/platform/encoding.h"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace qim::encoding {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Variant {
  std::string_view alphabet;
  bool padded;
};

Variant variant_of(Base64 v) {
  switch (v) {
    case Base64::Std: return {kStdAlphabet, true};
    case Base64::RawStd: return {kStdAlphabet, false};
    case Base64::Url: return {kUrlAlphabet, true};
    case Base64::RawUrl: return {kUrlAlphabet, false};
  }
  return {kStdAlphabet, true};
}

using DecodeMap = std::array<uint8_t, 256>;

DecodeMap make_map(std::string_view alphabet) {
  DecodeMap m{};
  // 0xff marks a byte outside the alphabet. It cannot clash with a real entry, since symbol values
  // run from 0 to 63.
  m.fill(0xff);
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

const DecodeMap& decode_map(std::string_view alphabet) {
  // Both tables are built once, on first use; the language makes that initialization safe across
  // threads.
  static const DecodeMap std_map = make_map(kStdAlphabet);
  static const DecodeMap url_map = make_map(kUrlAlphabet);
  return alphabet == kStdAlphabet ? std_map : url_map;
}

Error corrupt(size_t at) { return errorf("illegal base64 data at input byte {}", at); }

bool is_newline(uint8_t c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string base64_encode(std::span<const uint8_t> data, Base64 variant) {
  const Variant v = variant_of(variant);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(v.alphabet[n >> 18 & 63]);
    out.push_back(v.alphabet[n >> 12 & 63]);
    out.push_back(v.alphabet[n >> 6 & 63]);
    out.push_back(v.alphabet[n & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24-bit group with zeros below. For "a"
    // (0x61) n is 0x610000, which gives indexes 24 and 16, so "YQ", then "==" when padded.
    uint32_t n = uint32_t{data[i]} << 16;
    if (rest == 2) n |= uint32_t{data[i + 1]} << 8;
    out.push_back(v.alphabet[n >> 18 & 63]);
    out.push_back(v.alphabet[n >> 12 & 63]);
    if (rest == 2) out.push_back(v.alphabet[n >> 6 & 63]);
    if (v.padded) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

std::string base64_encode(std::string_view data, Base64 variant) { return base64_encode(as_bytes(data), variant); }

// Go's Encoding.Decode, quantum by quantum, so that error offsets match.
Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64 variant) {
  const Variant var = variant_of(variant);
  const DecodeMap& map = decode_map(var.alphabet);
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  std::vector<uint8_t> out;
  out.reserve(len / 4 * 3 + 3);
  size_t si = 0;
  while (si < len) {
    std::array<uint8_t, 4> dbuf{};
    size_t dlen = 4;
    std::optional<Error> trailing;
    for (size_t j = 0; j < 4; ++j) {
      if (si == len) {
        if (j == 0) return out;
        // A lone symbol holds 6 bits, too few for a byte, and a padded variant needs full groups.
        // The offset steps back over the symbols read: "YWJjZ" ends with si 5 and j 1 and reports
        // byte 4.
        if (j == 1 || var.padded) return fail(corrupt(si - j));
        dlen = j;
        break;
      }
      const uint8_t in = src[si++];
      const uint8_t o = map[in];
      if (o != 0xff) {
        dbuf[j] = o;
        continue;
      }
      if (is_newline(in)) {
        // Line breaks do not use up a slot. At j == 0 the unsigned value wraps, and the loop's ++j
        // brings it back to 0.
        --j;
        continue;
      }
      if (!var.padded || in != '=') return fail(corrupt(si - 1));
      // Padding: only after two or three symbols, then only line breaks.
      if (j == 0 || j == 1) return fail(corrupt(si - 1));
      // Two symbols need a second '=', which line breaks may separate from the first.
      if (j == 2) {
        while (si < len && is_newline(src[si])) ++si;
        if (si == len) return fail(corrupt(len));
        if (src[si] != '=') return fail(corrupt(si - 1));
        ++si;
      }
      while (si < len && is_newline(src[si])) ++si;
      // Anything but line breaks after the padding is an error at its own offset: "YQ==x" reports
      // byte 4.
      if (si < len) trailing = corrupt(si);
      dlen = j;
      break;
    }
    // Slots without a symbol are still zero from dbuf's initialization. dlen symbols yield dlen -
    // 1 bytes, and spare low bits are ignored, so "YQ==" and "YR==" both give "a".
    const uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
    const uint8_t b0 = static_cast<uint8_t>(val >> 16), b1 = static_cast<uint8_t>(val >> 8),
                  b2 = static_cast<uint8_t>(val);
    if (dlen >= 2) out.push_back(b0);
    if (dlen >= 3) out.push_back(b1);
    if (dlen >= 4) out.push_back(b2);
    if (trailing) return fail(*trailing);
    if (dlen < 4) break;
  }
  return out;
}

std::string hex_encode(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

std::string hex_encode(std::string_view data) { return hex_encode(as_bytes(data)); }

Result<std::vector<uint8_t>> hex_decode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto invalid = [](char c) {
    // Unsigned, so that bytes from 0x80 up compare and print as 128 to 255 even where char is
    // signed.
    const auto u = static_cast<unsigned char>(c);
    // Go prints the byte as a rune with %#U: "U+0067 'g'", no glyph when unprintable.
    if (u >= 0x20 && u < 0x7f) return errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
    if (u >= 0xa0 && u != 0xad) {
      // Code points 0xa0 to 0xff take two bytes in UTF-8: 0xe9 becomes 0xc3 0xa9.
      char utf8[2] = {static_cast<char>(0xc0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3f))};
      return errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, std::string_view(utf8, 2));
    }
    return errorf("encoding/hex: invalid byte: U+{:04X}", u);
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Takes whole pairs only, so with an odd length i ends on the last character, which the check
  // below reads. In "abc" that is index 2.
  for (; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]);
    if (hi < 0) return fail(invalid(text[i]));
    int lo = nibble(text[i + 1]);
    if (lo < 0) return fail(invalid(text[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // Go reports an invalid final byte before the odd length.
    if (nibble(text[i]) < 0) return fail(invalid(text[i]));
    return fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace qim::encoding

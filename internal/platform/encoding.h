// Base64 and hexadecimal text, with Go's encoding/base64 and encoding/hex
// behaviour and error texts.
//
//   base64_encode(bytes, Base64::Std)        "YWJj" / "YQ==" (padded)
//   base64_encode(bytes, Base64::RawUrl)     URL-safe alphabet, no padding
//   base64_decode("YQ==", Base64::Std)       {'a'}
//   hex_encode(bytes)                        lower case
//
// Decoding follows Go: '\r' and '\n' anywhere in the input are skipped; the
// padded variants require correct padding, the raw ones refuse '='; the
// alphabet of the other variant is refused; unused trailing bits are not
// checked. Errors read "illegal base64 data at input byte N" (N counts
// bytes of the input as given, line breaks included), and for hex
// "encoding/hex: invalid byte: U+0067 'g'" or "encoding/hex: odd length hex string".
//
// A caller that accepts several forms composes them, e.g. padded then
// unpadded standard base64:
//   auto r = base64_decode(s, Base64::Std);
//   if (!r) r = base64_decode(s, Base64::RawStd);
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace qim::encoding {

enum class Base64 {
  Std,     // standard alphabet, '=' padding (Go's StdEncoding)
  RawStd,  // standard alphabet, no padding (RawStdEncoding)
  Url,     // URL-safe alphabet, '=' padding (URLEncoding)
  RawUrl,  // URL-safe alphabet, no padding (RawURLEncoding)
};

std::string base64_encode(std::span<const uint8_t> data, Base64 variant = Base64::Std);
std::string base64_encode(std::string_view data, Base64 variant = Base64::Std);
Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64 variant = Base64::Std);

std::string hex_encode(std::span<const uint8_t> data);
std::string hex_encode(std::string_view data);
Result<std::vector<uint8_t>> hex_decode(std::string_view text);

// Views bytes as text and back, for code that holds bytes in strings.
inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace qim::encoding

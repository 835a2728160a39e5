// Canonical JSON: the one byte sequence the cluster authority signs and hashes.
//
// A signed payload may reach the node pretty-printed, with its keys in another
// order or its numbers spelt differently; the signature covers the canonical
// form, so all of those spellings verify alike.
//
// Canonical form: no whitespace; object members sorted by the bytes of their
// UTF-8 keys (the last of repeated keys wins); every number as the nearest
// double in its shortest round-trip spelling (plain decimal for 0 and for
// 1e-6 <= |x| < 1e21, the shortest digits padded with zeros, so
// 123456789012345678 reads 123456789012345680; else d.ddde±N); strings with \" \\ \b \f \n \r \t,
// \u00XX for other control characters and for < > & U+2028 U+2029, all other
// characters as UTF-8. Invalid UTF-8 (one U+FFFD per bad byte) and lone
// surrogate escapes become U+FFFD. No trailing newline.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace qim::authority {

// Deepest nesting of arrays and objects accepted; the parser and writer keep
// their own stacks, so depth costs heap, never the thread's stack.
inline constexpr int kMaxJSONDepth = 10000;

// The canonical bytes of one JSON text.
// Errors (wrapping ErrInvalidPayload): "…: empty payload" for zero bytes;
// "…: invalid json: <parser message>" for a syntax error, trailing data after
// the value, nesting deeper than kMaxJSONDepth, or a number too large for a
// double (a number too small becomes 0 or -0).
Result<std::string> CanonicalJSON(std::string_view raw);

}  // namespace qim::authority

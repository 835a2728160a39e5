// Text forms of flag values, read and written exactly as the agent's
// command line has always spelled them (the forms of Go's flag package and
// strconv/time): booleans, integers with base prefixes, durations, and the
// quoting used in error messages and the usage text.
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/strings.h"

namespace qim::config {

// Why a number did not parse; the flag parser reports these texts.
inline const Error ErrSyntax = Error::sentinel("invalid syntax");
inline const Error ErrRange = Error::sentinel("value out of range");

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
// "false", "False" are false; anything else fails with ErrSyntax.
Result<bool> ParseBool(std::string_view s);

// A signed 64-bit integer with an optional sign and base prefix: "0x"/"0X"
// hexadecimal, "0o"/"0O" octal, "0b"/"0B" binary, a leading "0" octal, else
// decimal; "_" may separate digits (and follow a prefix). Fails with ErrSyntax,
// or ErrRange when the value does not fit.
Result<std::int64_t> ParseInt(std::string_view s);

// A signed decimal integer without prefixes or separators (an optional "+" or
// "-", then digits). Fails with ErrSyntax or ErrRange.
Result<std::int64_t> ParseDecimal(std::string_view s);

// A duration: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"),
// as in "1m30s", "1.5h", "-5s". "0" alone is zero; a number without a unit
// fails. Errors: `time: invalid duration "x"`, `time: missing unit in duration
// "30"`, `time: unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The duration's text form: "0s", "1.5s", "250ms", "10µs", "5m0s", "1h0m0s", "-5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Shared text helpers, named here for the package's own callers.
using strings::Quote;
using strings::ToLowerASCII;
using strings::TrimSpace;

}  // namespace qim::config

// Reading settings from the environment. These rules are deliberately more
// forgiving than the command line's: a malformed value is never an error, it
// keeps the default.
//
// All functions are thread-safe (readEnv reads the process environment once).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace qim::config {

// The process environment as a map: each entry split at its first "=";
// entries without "=" are skipped; of two entries with one name the later wins.
EnvMap readEnv();

// The same rules over a list of "NAME=value" entries (as `environ` holds them).
EnvMap envFromEntries(const char* const* entries);

// The value trimmed of white space, or `fallback` when that is empty (or the
// variable is not set).
std::string getEnv(const EnvLookup& env, std::string_view name, std::string_view fallback);

// The trimmed value as a signed decimal integer; `fallback` when it is empty,
// not a number (no base prefixes, no "_"), out of range, or 0 or less.
std::int64_t getEnvInt(const EnvLookup& env, std::string_view name, std::int64_t fallback);

// As getEnvInt, but zero and negative integers are taken.
std::int64_t getEnvSignedInt(const EnvLookup& env, std::string_view name, std::int64_t fallback);

// The trimmed, lower-cased value: "1", "y", "yes", "on", "true" give true;
// "0", "n", "no", "off", "false" give false; anything else gives `fallback`.
bool getEnvBool(const EnvLookup& env, std::string_view name, bool fallback);

// The host name as the system reports it; "qim-node" when it cannot be read
// or is blank after trimming.
std::string hostnameOrDefault();

}  // namespace qim::config

/*
 * Turns the process environment into a map and reads single settings from it with tolerant rules.
 * envFromEntries builds the map; the getEnv functions instead take an EnvLookup, call it once per
 * read and fall back when it yields nothing or the text is unusable. Numbers go through
 * ParseDecimal after trimming, so a bad value is dropped silently rather than reported.
 */
#include "internal/config/env.h"

#include <unistd.h>

#include <climits>

#include "internal/config/flag_values.h"

extern char** environ;

namespace qim::config {

EnvMap envFromEntries(const char* const* entries) {
  EnvMap env;
  for (; entries != nullptr && *entries != nullptr; ++entries) {
    std::string_view entry(*entries);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" stores "b=c" under "A".
    env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

EnvMap readEnv() { return envFromEntries(environ); }

std::string getEnv(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  auto value = env(name);
  if (!value) return std::string(fallback);
  std::string_view trimmed = TrimSpace(*value);
  if (trimmed.empty()) return std::string(fallback);
  // trimmed is only a view, so its characters are copied out before value goes out of scope.
  return std::string(trimmed);
}

std::int64_t getEnvSignedInt(const EnvLookup& env, std::string_view name, std::int64_t fallback) {
  auto value = env(name);
  if (!value) return fallback;
  auto n = ParseDecimal(TrimSpace(*value));
  // Tests whether n holds a number, not the number itself, so a parsed "0" is returned and does
  // not turn into the fallback.
  return n ? *n : fallback;
}

std::int64_t getEnvInt(const EnvLookup& env, std::string_view name, std::int64_t fallback) {
  auto value = env(name);
  if (!value) return fallback;
  auto n = ParseDecimal(TrimSpace(*value));
  // The sign test applies to the parsed number only; a fallback of 0 or less is returned as given.
  return n && *n > 0 ? *n : fallback;
}

bool getEnvBool(const EnvLookup& env, std::string_view name, bool fallback) {
  auto value = env(name);
  if (!value) return fallback;
  std::string v = ToLowerASCII(TrimSpace(*value));
  if (v == "1" || v == "y" || v == "yes" || v == "on" || v == "true") return true;
  if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  return fallback;
}

std::string hostnameOrDefault() {
  // The buffer starts zeroed and gethostname is told one byte less than its size, so the last byte
  // stays NUL even if a long name is cut off without a terminator.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "qim-node";
  std::string name(buf);
  if (TrimSpace(name).empty()) return "qim-node";
  // Trimming serves only the blank test; the name goes back exactly as the system gave it.
  return name;
}

}  // namespace qim::config

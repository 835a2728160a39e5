// The settings table: for every field of Config, in field order, its flag,
// its environment variable, the rule that reads the variable, its default and
// its usage text. Load registers the flags from this table alone, so the
// usage text (-h) and the README's settings table follow it.
//
// Thread-safety: the table is immutable.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "internal/config/config.h"

namespace qim::config {

// How an environment variable is read (see env.h). A value the rule refuses
// keeps the setting's default.
enum class EnvRule {
  Text,           // getEnv, with Setting::text_default
  HostName,       // getEnv, with the host name (hostnameOrDefault)
  Bool,           // getEnvBool, with false
  Int,            // getEnvInt: 0 or less keeps the default
  SignedInt,      // getEnvSignedInt
  Seconds,        // whole seconds by getEnvInt
  SignedSeconds,  // whole seconds by getEnvSignedInt
};

// The Config field a setting fills; its type is the flag's kind.
using SettingField = std::variant<std::string Config::*, bool Config::*, std::int64_t Config::*,
                                  std::chrono::nanoseconds Config::*>;

struct Setting {
  std::string_view flag;  // without the leading "-"
  std::string_view env;   // "QIM_..."
  SettingField field;
  EnvRule rule;
  std::string_view text_default;  // for EnvRule::Text
  std::int64_t number_default;    // for the numbers (seconds for durations)
  std::string_view usage;
  bool secret = false;  // the usage text never shows its value
};

// Every setting, in Config's field order.
std::span<const Setting> Settings();

}  // namespace qim::config

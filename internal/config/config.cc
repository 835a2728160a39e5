#include "internal/config/config.h"

namespace qim::config {

Result<Config> Load(std::span<const std::string>, const EnvLookup&, const OutputFunc&) {
  return fail("config loading not implemented yet");
}

Result<Config> Load(std::span<const std::string> args, const EnvMap& env, const OutputFunc& output) {
  return Load(args, EnvLookup([&env](std::string_view name) -> std::optional<std::string> {
                auto it = env.find(name);
                if (it == env.end()) return std::nullopt;
                return it->second;
              }),
              output);
}

Result<Config> Load(std::span<const std::string> args) { return Load(args, EnvMap{}); }

}  // namespace qim::config

// Test support: a command runner that records every argument vector and
// answers from a rule instead of running anything.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/exec/exec.h"
#include "internal/platform/strings.h"

namespace qim::vpnruntime::testing {

// Starts no process: Run() stores the joined words, then returns what the rule makes of them.
class RecordingRunner final : public platform::exec::Runner {
 public:
  using Rule = std::function<platform::exec::CommandResult(const std::vector<std::string>& argv)>;
  // An empty rule makes Run() answer with a default CommandResult.
  explicit RecordingRunner(Rule rule = {}) : rule_(std::move(rule)) {}

  platform::exec::CommandResult Run(const std::string& program,
                                    const std::vector<std::string>& args) override {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    {
      std::lock_guard lk(mu_);
      calls_.push_back(join(argv));
    }
    // The rule runs after the lock is released, so it may itself call calls() or clear().
    // Concurrent runs can be inside the rule together.
    return rule_ ? rule_(argv) : platform::exec::CommandResult{};
  }

  // Each call as its words joined by blanks.
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

  // Words are not quoted: "ip", "link" gives "ip link", and so does the single word "ip link".
  static std::string join(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
  }
  // Builds a failing answer for rules: code 2 gives the error "exit status 2".
  static platform::exec::CommandResult exitStatus(int code, std::string output = "") {
    return {.Output = std::move(output), .Err = errorf("exit status {}", code)};
  }

 private:
  Rule rule_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace qim::vpnruntime::testing

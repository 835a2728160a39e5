// Child processes run with an argument vector, never through a shell, with
// their standard output and standard error captured together.
//
//   exec::CommandResult r = exec::SystemRunner().Run("ip", {"link", "set", "qimvpn0", "up"});
//   if (r.Err) ... "exit status 2" and r.Output holds what the program wrote
//
// The program is looked up in PATH when it holds no "/". Standard input is
// /dev/null. The environment is the process's own. Callers that must be
// tested without running programs take a `Runner` and get a recording one
// in their tests.
//
// Thread-safety: SystemRunner keeps no state; any number of runs may go on at
// once from several threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace qim::platform::exec {

// Most bytes of combined output kept; the rest is read and discarded so the
// child never blocks on a full pipe.
inline constexpr std::size_t kMaxOutputBytes = 1 << 20;

struct CommandResult {
  std::string Output = {};        // standard output and standard error, interleaved as written
  std::optional<Error> Err = {};  // empty: started and exited with status 0
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the program to its end. Err texts: "exit status N" for a non-zero
  // exit, "signal: N" for a child ended by a signal, and for a start failure
  // "exec: \"prog\": executable file not found in $PATH" or
  // "fork/exec prog: <system error text>".
  virtual CommandResult Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Runs real programs (posix_spawn).
class SystemRunner final : public Runner {
 public:
  CommandResult Run(const std::string& program, const std::vector<std::string>& args) override;
};

}  // namespace qim::platform::exec

/*
 * Runs real programs through SystemRunner and compares the captured output and error text. A table
 * covers success, a failing exit status, literal arguments, start failures and death by signal,
 * and a separate test covers output beyond the limit. The programs named must be present on the
 * machine, apart from the two that are meant to be missing.
 */
#include "internal/platform/exec/exec.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace qim::platform::exec {
namespace {

struct Case {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters and
  // digits.
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::string output;
  std::string err;  // empty: success
};

class SystemRunnerTest : public ::testing::TestWithParam<Case> {};

TEST_P(SystemRunnerTest, RunsWithArgumentVector) {
  const Case& c = GetParam();
  CommandResult r = SystemRunner().Run(c.program, c.args);
  EXPECT_EQ(r.Output, c.output);
  if (c.err.empty()) {
    EXPECT_FALSE(r.Err) << r.Err->message();
  } else {
    // Stops the test here, since the next line reads the error.
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message(), c.err);
  }
}

// printf repeats its format for each argument, so the bars in the output show where each one
// ended: "a b" arrives as one word. In the last case $$ is the shell's own process id.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemRunnerTest,
    ::testing::Values(Case{"Success", "true", {}, "", ""},
                      Case{"CombinedOutputAndExitStatus",
                           "sh",
                           {"-c", "echo out; echo err >&2; echo again; exit 3"},
                           "out\nerr\nagain\n",
                           "exit status 3"},
                      // Words reach the program as they are: no shell splits or runs them.
                      Case{"ArgumentsAreNotInterpreted",
                           "printf",
                           {"%s|", "a b", "; echo no", "$(id)", "*"},
                           "a b|; echo no|$(id)|*|",
                           ""},
                      Case{"ProgramNotInPath",
                           "qim-no-such-program",
                           {},
                           "",
                           "exec: \"qim-no-such-program\": executable file not found in $PATH"},
                      Case{"MissingPath",
                           "/nonexistent/qim",
                           {},
                           "",
                           "fork/exec /nonexistent/qim: no such file or directory"},
                      Case{"KilledBySignal", "sh", {"-c", "kill -9 $$"}, "", "signal: 9"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// 3000000 bytes exceed the 1048576 kept. Success shows that head could write them all: had reading
// stopped at the limit, it would have blocked or been ended by a signal.
TEST(SystemRunner, LongOutputIsCutButTheChildIsNotBlocked) {
  CommandResult r = SystemRunner().Run("head", {"-c", "3000000", "/dev/zero"});
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Output.size(), kMaxOutputBytes);
}

}  // namespace
}  // namespace qim::platform::exec

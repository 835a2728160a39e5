/*
 * Runs small /bin/sh scripts as real children and checks what comes back through their pipes, exit
 * status and signals. Most cases go through run(), which starts, waits and collects in one call;
 * those that must act while the child lives hold a Process and call wait() last or nearly so. The
 * 30s bounds are only ceilings.
 */
#include "tests/support/process.h"

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qim::test_support {
namespace {

using namespace std::chrono_literals;

ProcessOptions sh(std::string script, std::vector<std::string> env = minimal_env()) {
  return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .env = std::move(env)};
}

TEST(ProcessTest, CapturesBothStreamsApartAndTheExitCode) {
  auto r = run(sh("echo out; echo err >&2; echo \"$QIM_X\"; exit 3", minimal_env({"QIM_X=given"})), 30s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out\ngiven\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_TRUE(r->status.exited);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->status.describe(), "exit status 3");
}

TEST(ProcessTest, EnvironmentIsOnlyWhatIsGiven) {
  ::setenv("QIM_LEAK_CHECK", "leaked", 1);
  // The default environment is built here, after setenv, so the variable is really present in this
  // process when the child starts.
  auto r = run(sh("echo \"[$QIM_LEAK_CHECK]\""), 30s);
  ::unsetenv("QIM_LEAK_CHECK");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "[]\n");
}

TEST(ProcessTest, FeedsStandardInput) {
  std::string big(1 << 20, 'x');  // more than a pipe holds
  auto opts = sh("wc -c");
  opts.stdin_data = big;
  auto r = run(opts, 30s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::stoul(r->out), big.size());
}

TEST(ProcessTest, ChildThatIgnoresItsInputDoesNotHurtUs) {
  auto opts = sh("exit 0");
  // The shell exits without reading, so the 1 MiB cannot fit in the pipe and writing meets a
  // closed read end.
  opts.stdin_data = std::string(1 << 20, 'x');
  auto r = run(opts, 30s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.success());
}

TEST(ProcessTest, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  auto marker = dir / "late";
  auto r = run(sh("(sleep 2; touch " + marker.string() + ") & sleep 60"), 200ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  // The background touch is due 2 s after the start; 200 ms plus this 2.5 s passes that point, so
  // a survivor would have left the marker.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the background child survived the kill";
}

TEST(ProcessTest, SignalAndWaitForText) {
  // The trap is set before "ready" is printed, so a SIGTERM sent after that text cannot meet the
  // default action. Short sleeps matter because the shell runs a trap only once its foreground
  // command ends.
  auto p = Process::start(sh("trap 'echo got-term >&2; exit 7' TERM; echo ready >&2; "
                             "while :; do sleep 0.05; done"));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->wait_for_stderr("ready", 30s)) << (*p)->stderr_text();
  EXPECT_FALSE((*p)->wait_for_stdout("never", 50ms));
  ASSERT_TRUE((*p)->signal(SIGTERM));
  ExitStatus st = (*p)->wait(30s);
  EXPECT_TRUE(st.exited) << st.describe();
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ((*p)->stderr_text(), "ready\ngot-term\n");
  EXPECT_FALSE((*p)->signal(SIGTERM));
}

TEST(ProcessTest, WaitForTextReturnsEarlyWhenTheStreamCloses) {
  auto p = Process::start(sh("echo bye >&2"));
  ASSERT_TRUE(p) << p.error().message();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*p)->wait_for_stderr("never", 60s));
  // Half the 60 s bound separates an early return from a wait that ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE((*p)->wait(30s).success());
}

TEST(ProcessTest, MissingProgramFailsToStart) {
  auto p = Process::start({.program = "/nonexistent/program", .env = minimal_env()});
  EXPECT_FALSE(p);
}

TEST(ProcessTest, WorkingDirectoryAndTempDirCleanup) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    auto opts = sh("pwd -P");
    opts.working_dir = dir.path();
    auto r = run(opts, 30s);
    ASSERT_TRUE(r) << r.error().message();
    // pwd -P prints the path with symlinks resolved, so the expected side is made canonical too.
    EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\n");
    std::ofstream(dir / "f") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace qim::test_support

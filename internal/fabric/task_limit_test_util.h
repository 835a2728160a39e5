// Tests under the process's task limit (RLIMIT_NPROC, what `prlimit --nproc`
// sets). The limit binds only an unprivileged user and counts every thread
// of that user, so such a test runs its server side as a child: this test
// binary running one DISABLED_ test, which starts what it needs, then drops
// to a user of its own with a limit a few threads above what it runs.
//
//   // parent (skips unless root)
//   auto child = testing::startTaskLimitChild("Suite.DISABLED_Child", {"QIM_X=1"});
//   // child
//   if (!testing::isTaskLimitChild()) GTEST_SKIP() << testing::kTaskLimitChildOnly;
//   ...start a server...
//   ASSERT_TRUE(testing::limitTasks(4).has_value());   // 4 more threads at most
#pragma once

#include <fmt/format.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fabric/process_threads_test_util.h"
#include "internal/platform/error.h"
#include "tests/support/process.h"

namespace qim::mesh::testing {

inline constexpr std::string_view kTaskLimitChildEnv = "QIM_TASK_LIMIT_CHILD_UID";
inline constexpr std::string_view kTaskLimitChildOnly = "run as a child by a task-limit test";

// Why the parent side cannot run here, if it cannot.
inline std::optional<std::string> taskLimitUnavailable() {
  if (::geteuid() != 0) return "needs root to run its child as another user under a task limit";
  return std::nullopt;
}

// Starts this binary running the one test `test` (a DISABLED_ one) as a task
// limit child, with `env` added to its environment.
inline Result<std::unique_ptr<test_support::Process>> startTaskLimitChild(std::string_view test,
                                                                          std::vector<std::string> env) {
  // A user no other process runs as: the limit counts the user's threads.
  env.push_back(fmt::format("{}={}", kTaskLimitChildEnv, 40000 + ::getpid() % 20000));
  // LeakSanitizer's exit check needs a thread and ptrace, which the
  // unprivileged, limited child has neither of; leaks are the parent's tests' job.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(fmt::format("ASAN_OPTIONS={}{}detect_leaks=0", asan ? asan : "", asan && *asan ? ":" : ""));
  std::vector<std::string> childEnv = test_support::minimal_env();
  std::erase_if(childEnv, [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); });
  childEnv.insert(childEnv.end(), env.begin(), env.end());
  return test_support::Process::start(
      {.program = std::filesystem::read_symlink("/proc/self/exe").string(),
       .args = {fmt::format("--gtest_filter={}", test), "--gtest_also_run_disabled_tests"},
       .env = std::move(childEnv)});
}

inline bool isTaskLimitChild() { return std::getenv(std::string(kTaskLimitChildEnv).c_str()) != nullptr; }

// In the child: from now on the process may run at most `spare` threads more
// than it runs now, as the user the parent chose.
inline Status limitTasks(int spare) {
  const char* uidText = std::getenv(std::string(kTaskLimitChildEnv).c_str());
  if (uidText == nullptr) return fail("not a task limit child");
  const auto uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
  const int threads = processThreads();
  if (threads <= 0) return fail("cannot read the thread count");
  const rlimit lim{.rlim_cur = static_cast<rlim_t>(threads + spare), .rlim_max = static_cast<rlim_t>(threads + spare)};
  if (::setrlimit(RLIMIT_NPROC, &lim) != 0) return fail(errorf("setrlimit: {}", std::strerror(errno)));
  if (::setgroups(0, nullptr) != 0) return fail(errorf("setgroups: {}", std::strerror(errno)));
  if (::setresgid(uid, uid, uid) != 0) return fail(errorf("setresgid: {}", std::strerror(errno)));
  if (::setresuid(uid, uid, uid) != 0) return fail(errorf("setresuid: {}", std::strerror(errno)));
  return ok();
}

}  // namespace qim::mesh::testing

#include "internal/platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/log_capture_test_util.h"
#include "internal/platform/sanitizer_test_util.h"

extern char** environ;

namespace qim {
namespace {

using namespace std::chrono_literals;

std::vector<std::string_view> splitLines(std::string_view all) {
  std::vector<std::string_view> out;
  while (!all.empty()) {
    const std::size_t end = all.find('\n');
    if (end == std::string_view::npos) {
      out.push_back(all);  // a cut line: no newline
      break;
    }
    out.push_back(all.substr(0, end));
    all.remove_prefix(end + 1);
  }
  return out;
}

// The message of line `n` of thread `t`: its numbers, then a filler of the
// thread's own letter whose length follows from both, so a line cut or
// mixed with another shows.
std::string message(int t, int n, std::size_t maxFill) {
  const std::size_t fill =
      (static_cast<std::size_t>(t) * 7919 + static_cast<std::size_t>(n) * 104729) % (maxFill + 1);
  return "t=" + std::to_string(t) + " n=" + std::to_string(n) + " " +
         std::string(fill, static_cast<char>('a' + t));
}

// Checks that `text` holds `lines` lines of each of `threads` threads as
// message() makes them, each whole, with the logger's prefix, in each
// thread's order.
void expectThreadLines(std::string_view text, int threads, int lines, std::size_t maxFill) {
  std::map<int, int> next;
  for (std::string_view line : splitLines(text)) {
    ASSERT_GE(line.size(), 20u) << line.substr(0, 80);
    ASSERT_TRUE(line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[19] == ' ')
        << line.substr(0, 80);
    std::string_view msg = line.substr(20);
    int t = -1, n = -1;
    ASSERT_TRUE(msg.starts_with("t=")) << msg.substr(0, 80);
    auto r1 = std::from_chars(msg.data() + 2, msg.data() + msg.size(), t);
    ASSERT_TRUE(std::string_view(r1.ptr, 3) == " n=") << msg.substr(0, 80);
    std::from_chars(r1.ptr + 3, msg.data() + msg.size(), n);
    ASSERT_TRUE(t >= 0 && t < threads) << msg.substr(0, 80);
    ASSERT_EQ(n, next[t]) << "thread " << t << " out of order";
    ASSERT_EQ(msg, message(t, n, maxFill)) << "thread " << t << " line " << n << " not whole";
    ++next[t];
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], lines) << "thread " << t;
}

TEST(Log, LinesFromManyThreadsArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    int threads;
    int lines;
    std::size_t maxFill;  // up to this many filler bytes per line
  };
  // Short lines leave in timed flushes; long ones fill the buffer (64 KiB)
  // over and over, so writers flush it themselves, and some are longer than
  // the whole buffer.
  const Case cases[] = {
      {"short lines", 8, 3000, 120},
      {"long lines, buffer full", 6, 300, 9000},
      {"lines longer than the buffer", 3, 12, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::StderrCapture err;
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&c, t] {
          for (int n = 0; n < c.lines; ++n) log_line(message(t, n, c.maxFill));
        });
      }
    }
    expectThreadLines(err.text(), c.threads, c.lines, c.maxFill);
  }
}

TEST(Log, TrailingNewlineIsNotDoubled) {
  testutil::StderrCapture err;
  log_line("with newline\n");
  log_line("");
  const std::string text = err.text();
  auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0].substr(20), "with newline");
  EXPECT_EQ(lines[1].size(), 20u);
}

TEST(Log, LineIsWrittenWithoutAFlush) {
  testutil::StderrCapture err;
  log_line("written by the logger's own timer");
  // The flusher writes it within milliseconds; the bound is for slow builds.
  const auto until = std::chrono::steady_clock::now() + sanitizer::sanitizerScaled(10s);
  while (err.written().find("written by the logger's own timer\n") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "line never written";
    std::this_thread::sleep_for(1ms);
  }
}

constexpr const char* kExitChildEnv = "QIM_LOG_TEST_EXIT_STATUS";
constexpr int kExitThreads = 4;
constexpr int kExitLines = 500;

// In the child: lines from several threads, a last one, then exit at once
// with the status the parent chose, as the agent's main returns. The
// logger's timer never fires meanwhile (an exit can take long enough under
// a sanitizer), so what is still buffered leaves only through the exit.
void exitChild(int status) {
  detail::set_log_flush_delay(std::chrono::hours(1));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kExitThreads; ++t) {
      threads.emplace_back([t] {
        for (int n = 0; n < kExitLines; ++n) log_line(message(t, n, 64));
      });
    }
  }
  log_line(message(kExitThreads, 0, 64));
  std::exit(status);
}

TEST(Log, LinesLoggedJustBeforeExitAreWritten) {
  if (const char* status = std::getenv(kExitChildEnv)) exitChild(std::atoi(status));
  for (int status : {0, 3}) {
    SCOPED_TRACE("exit status " + std::to_string(status));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::string filter = "--gtest_filter=Log.LinesLoggedJustBeforeExitAreWritten";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kExitChildEnv) + "=" + std::to_string(status));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_EQ(rc, 0);
    std::string text;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), status);
    // The child's last line is a thread of its own with one line.
    std::string lines;
    std::string last;
    for (std::string_view line : splitLines(text)) {
      if (line.size() >= 20 && line.substr(20).starts_with("t=")) {
        (line.substr(20).starts_with("t=" + std::to_string(kExitThreads) + " ") ? last : lines)
            .append(line)
            .push_back('\n');
      }
    }
    expectThreadLines(lines, kExitThreads, kExitLines, 64);
    EXPECT_EQ(last.substr(20), message(kExitThreads, 0, 64) + "\n");
  }
}

}  // namespace
}  // namespace qim

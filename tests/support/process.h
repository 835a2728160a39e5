// Child processes for end-to-end tests: start a program with an argument
// vector and an explicit environment, capture its standard output and
// standard error apart, feed its standard input, signal it, wait for text on
// its output, and wait for its exit with an upper bound (killing it when the
// bound passes).
//
//   auto p = Process::start({.program = QIM_AGENT_BINARY,
//                            .args = {"-heartbeat-interval=1s"},
//                            .env = minimal_env({"QIM_BACKEND_URL=http://127.0.0.1:1"})});
//   ASSERT_TRUE(p) << p.error();
//   EXPECT_TRUE((*p)->wait_for_stderr("heartbeat failed", 30s));
//   (*p)->signal(SIGTERM);
//   ExitStatus st = (*p)->wait(30s);
//
// The child runs in its own process group, so a kill on time-out or on
// destruction also reaches what it started. Waits are upper bounds only.
//
// Thread-safety: one thread drives a Process; the captured texts may be read
// from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/error.h"

namespace qim::test_support {

struct ProcessOptions {
  std::string program = {};            // a path, or a name looked up in PATH
  std::vector<std::string> args = {};  // without argv[0] (the program is argv[0])
  std::vector<std::string> env = {};   // "NAME=value" entries: the child's whole environment
  std::optional<std::string> stdin_data = {};  // written, then closed; absent: /dev/null
  std::filesystem::path working_dir = {};      // empty: the test's own
};

// How a child ended.
struct ExitStatus {
  bool exited = false;    // ended by exit(): `code` holds the status
  int code = -1;
  int signal = 0;         // ended by this signal (including our kill on time-out)
  bool timed_out = false; // the wait's bound passed and the child was killed

  bool success() const { return exited && code == 0; }
  // "exit status 1", "signal 15", "timed out (killed)".
  std::string describe() const;
};

// A started child. Destruction kills the process group if the child still
// runs and reaps it.
class Process {
 public:
  static Result<std::unique_ptr<Process>> start(ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `sig` to the child itself (not its group). Fails after it was reaped.
  Status signal(int sig);

  // Waits for the child to end, at most `timeout`; then kills its group with
  // SIGKILL and reports timed_out. Output is drained until the pipes close (or
  // a short grace period passes). Later calls return the first result.
  ExitStatus wait(std::chrono::milliseconds timeout);

  // True once the child ended (reaps it when it has).
  bool exited();

  // Everything captured so far.
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Waits until the captured text contains `text`, at most `timeout`; false
  // when the bound passed or the stream closed without it.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) const;
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  Process() = default;
  void io_loop(int out_fd, int err_fd, int in_fd, std::string input);
  bool wait_for(const std::string Process::*stream, const bool Process::*closed,
                std::string_view text, std::chrono::milliseconds timeout) const;
  bool try_reap(bool block);
  void kill_group();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  bool stop_io_ = false;
  std::thread io_;
};

// What `run` returns.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Starts the program, waits for it (at most `timeout`) and returns its status
// and both outputs. Fails only when the program cannot be started.
Result<RunResult> run(ProcessOptions options, std::chrono::milliseconds timeout);

// A small environment for a child: PATH and the sanitizer option variables of
// this process (when set), then `extra` ("NAME=value") in order. Nothing else
// of this process's environment leaks into the child.
std::vector<std::string> minimal_env(const std::vector<std::string>& extra = {});

// A fresh private directory under the system temp directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qim::test_support

#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>

extern char** environ;

namespace qim::test_support {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long output is still drained after the child ended: a grandchild may
// hold a pipe open.
constexpr auto kDrainGrace = 5s;

Error sys_error(std::string_view what, int err) {
  return errorf("{}: {}", what, std::strerror(err));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (timed_out) return "timed out (killed)";
  if (exited) return fmt::format("exit status {}", code);
  if (signal != 0) return fmt::format("signal {}", signal);
  return "not ended";
}

Result<std::unique_ptr<Process>> Process::start(ProcessOptions options) {
  // Without this a child that exits before reading its input would end us.
  ::signal(SIGPIPE, SIG_IGN);
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe, in_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (options.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return fail(sys_error("pipe", e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // This process ignores SIGPIPE (see below); the child starts with defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(options.program.data());
  for (auto& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : options.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(in_pipe[0]);
  if (rc != 0) {
    close_all();
    return fail(sys_error("start " + options.program, rc));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  if (in_pipe[1] >= 0) ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  std::string input = options.stdin_data.value_or("");
  p->io_ = std::thread([proc = p.get(), o = out_pipe[0], e = err_pipe[0], i = in_pipe[1],
                        in = std::move(input)]() mutable { proc->io_loop(o, e, i, std::move(in)); });
  return p;
}

// Drains both outputs and feeds the input until both outputs close or the
// owner stops it. Owns the three descriptors.
void Process::io_loop(int out_fd, int err_fd, int in_fd, std::string input) {
  std::size_t written = 0;
  if (in_fd >= 0 && input.empty()) close_fd(in_fd);
  char buf[16384];
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (stop_io_ || (out_fd < 0 && err_fd < 0)) break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_fd >= 0) out_i = n, fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) err_i = n, fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) in_i = n, fds[n++] = {in_fd, POLLOUT, 0};
    int r = ::poll(fds, n, 50);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    auto drain = [&](int idx, int& fd, std::string Process::*stream, bool Process::*closed) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      std::lock_guard lk(mu_);
      if (got > 0) {
        (this->*stream).append(buf, static_cast<std::size_t>(got));
      } else {
        close_fd(fd);
        this->*closed = true;
      }
      cv_.notify_all();
    };
    drain(out_i, out_fd, &Process::out_, &Process::out_closed_);
    drain(err_i, err_fd, &Process::err_, &Process::err_closed_);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_fd(in_fd);
    }
  }
  close_fd(out_fd);
  close_fd(err_fd);
  close_fd(in_fd);
  std::lock_guard lk(mu_);
  out_closed_ = err_closed_ = true;
  cv_.notify_all();
}

bool Process::try_reap(bool block) {
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  ExitStatus s;
  if (r == pid_) {
    if (WIFEXITED(st)) {
      s.exited = true;
      s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      s.signal = WTERMSIG(st);
    }
  }
  status_ = s;
  return true;
}

void Process::kill_group() {
  if (!status_) ::kill(-pid_, SIGKILL);
}

bool Process::exited() { return try_reap(false); }

Status Process::signal(int sig) {
  if (status_) return fail("process already reaped");
  if (::kill(pid_, sig) != 0) return fail(sys_error("kill", errno));
  return ok();
}

ExitStatus Process::wait(std::chrono::milliseconds timeout) {
  if (!status_) {
    auto deadline = Clock::now() + timeout;
    bool timed_out = false;
    while (!try_reap(false)) {
      if (Clock::now() >= deadline) {
        timed_out = true;
        kill_group();
        try_reap(true);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (timed_out) status_->timed_out = true;
  }
  if (io_.joinable()) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, kDrainGrace, [&] { return out_closed_ && err_closed_; });
      stop_io_ = true;
    }
    io_.join();
  }
  return *status_;
}

Process::~Process() {
  if (!status_) {
    kill_group();
    try_reap(true);
  }
  if (io_.joinable()) {
    {
      std::lock_guard lk(mu_);
      stop_io_ = true;
    }
    io_.join();
  }
}

std::string Process::stdout_text() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Process::stderr_text() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool Process::wait_for(const std::string Process::*stream, const bool Process::*closed,
                       std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
           return (this->*stream).find(text) != std::string::npos || this->*closed;
         }) &&
         (this->*stream).find(text) != std::string::npos;
}

bool Process::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_for(&Process::out_, &Process::out_closed_, text, timeout);
}

bool Process::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_for(&Process::err_, &Process::err_closed_, text, timeout);
}

Result<RunResult> run(ProcessOptions options, std::chrono::milliseconds timeout) {
  auto p = Process::start(std::move(options));
  if (!p) return fail(p.error());
  RunResult r;
  r.status = (*p)->wait(timeout);
  r.out = (*p)->stdout_text();
  r.err = (*p)->stderr_text();
  return r;
}

std::vector<std::string> minimal_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qim-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // Tests cannot go on without their directory.
    std::fprintf(stderr, "mkdtemp: %s\n", std::strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qim::test_support

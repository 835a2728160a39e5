/*
 * Runs a child process to its end and returns its combined output and how it finished. Run makes a
 * pipe, spawns the child with both output streams on it, drains the pipe until end of file, and
 * only then waits for the exit status. Draining first matters, since a child blocked on a full
 * pipe would not exit.
 */
#include "internal/platform/exec/exec.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/file.h"
#include "internal/platform/strings.h"

extern char** environ;

namespace qim::platform::exec {

namespace {

// Closes a descriptor when it goes out of scope.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// Only a bare name is searched for in PATH, so ENOENT for a program with a slash gets the system's
// own text.
Error startError(const std::string& program, int errnum) {
  if (errnum == ENOENT && program.find('/') == std::string::npos) {
    return errorf("exec: {}: executable file not found in $PATH", strings::Quote(program));
  }
  return errorf("fork/exec {}: {}", program, file::errno_text(errnum));
}

}  // namespace

CommandResult SystemRunner::Run(const std::string& program, const std::vector<std::string>& args) {
  CommandResult out;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copies that dup2 makes on 1 and 2 do
  // not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.Err = startError(program, errno);
    return out;
  }
  FD readEnd{fds[0]};
  FD writeEnd{fds[1]};

  // The pointers borrow from program and args, which must stay unchanged until the spawn returns.
  // The two extra slots are for the program name and the closing null.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
  pid_t pid = 0;
  const int rc =
      program.find('/') == std::string::npos
          ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
          : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn calls return the error number instead of setting errno.
  if (rc != 0) {
    out.Err = startError(program, rc);
    return out;
  }
  ::close(writeEnd.fd);
  // The parent's write end must be closed or the read loop would not see end of file. Setting -1
  // stops the destructor from closing a number that may have been reused.
  writeEnd.fd = -1;

  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Once the limit is reached room is 0, so later reads append nothing but still empty the pipe.
    const std::size_t room = kMaxOutputBytes - out.Output.size();
    out.Output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      out.Err = errorf("wait {}: {}", program, file::errno_text(errno));
      return out;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.Err = errorf("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    out.Err = errorf("signal: {}", WTERMSIG(status));
  }
  return out;
}

}  // namespace qim::platform::exec

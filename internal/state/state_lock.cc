#include "internal/state/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/file.h"

namespace qim::state {

const Error ErrStateDirInUse = Error::sentinel("state directory is in use by another agent");

StateDirLock::StateDirLock(StateDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateDirLock& StateDirLock::operator=(StateDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the only descriptor of the open file releases the lock.
StateDirLock::~StateDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StateDirLock> LockStateDir(std::string_view state_dir) {
  // As the identity's path does, an empty directory is the current one.
  const std::string dir = state_dir.empty() ? std::string(".") : std::string(state_dir);
  if (Status st = file::ensure_dir(dir, 0700); !st) return fail(st.error());
  const std::string path =
      (std::filesystem::path(dir) / LockFileName).lexically_normal().string();
  // Close-on-exec: a child (ip, iptables) must not keep the lock after the
  // agent ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(file::path_error("open", path, errno));
  StateDirLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(Error(fmt::format("state directory {} is in use by another agent", dir),
                        {ErrStateDirInUse}));
    }
    return fail(file::path_error("flock", path, errno));
  }
  return lock;
}

}  // namespace qim::state

// One agent per state directory: an exclusive lock on a file beside the
// identity, held for the life of the process.
//
// Two agents on one directory would share one identity and both run as the
// same node. The lock is an advisory flock(2) on "agent.lock", taken before
// the identity is read (so before any enrollment) and released when the
// holder is destroyed or the process ends, however it ends. The lock file is
// empty and never read; the identity file is not touched by it.
//
// Thread-safety: a StateDirLock is owned by one thread; the lock itself is
// per open file, so a second LockStateDir on the same directory fails even
// within the same process.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/platform/error.h"

namespace qim::state {

// The lock file's name inside the state directory.
inline constexpr std::string_view LockFileName = "agent.lock";

// Wrapped by the error of a directory another holder has locked.
extern const Error ErrStateDirInUse;

// Holds the lock until destroyed. Move-only.
class StateDirLock {
 public:
  StateDirLock(StateDirLock&& other) noexcept;
  StateDirLock& operator=(StateDirLock&& other) noexcept;
  StateDirLock(const StateDirLock&) = delete;
  StateDirLock& operator=(const StateDirLock&) = delete;
  ~StateDirLock();

 private:
  friend Result<StateDirLock> LockStateDir(std::string_view state_dir);
  explicit StateDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates `state_dir` when missing (mode 0700, as the identity's save does)
// and the lock file in it (mode 0600), and takes the lock without waiting.
// Errors: "state directory <state_dir> is in use by another agent" (wraps
// ErrStateDirInUse) while another holder has it; else the file system's
// ("mkdir ...", "open <dir>/agent.lock: ...").
Result<StateDirLock> LockStateDir(std::string_view state_dir);

}  // namespace qim::state

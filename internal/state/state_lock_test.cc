/*
 * Runs LockStateDir against real files in a temporary directory and checks who can take the lock,
 * with what modes and with which errors. The tests hold a lock, then call LockStateDir again on
 * the same path in the same process: flock(2) belongs to the open file, so a second open competes
 * just as another process would. Releasing is done by moving the StateDirLock into an object that
 * then dies. The identity functions are also run beside a held lock, to show that the two files do
 * not disturb each other.
 */
#include "internal/state/state_lock.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "internal/state/identity.h"
#include "tests/support/process.h"

namespace qim::state {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The mask drops the file type bits that st_mode also carries, so a directory of mode 0700
// compares equal to plain 0700. A failed stat is recorded without stopping the test, and the
// zeroed struct then gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class StateLockTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  // Must stay below dir_, since members are initialized in declaration order and this one reads
  // dir_.path().
  const fs::path state_ = dir_.path() / "var" / "qim";
};

TEST_F(StateLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  auto first = LockStateDir(state_.string());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(mode_of(state_), 0700u);
  EXPECT_EQ(mode_of(state_ / "agent.lock"), 0600u);

  auto second = LockStateDir(state_.string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "state directory " + state_.string() + " is in use by another agent");
  EXPECT_TRUE(is(second.error(), ErrStateDirInUse));

  // A moved lock is still held; destroying the moved-from one changes nothing.
  std::optional<StateDirLock> moved;
  {
    // The move leaves -1 in *first, and the next one leaves -1 in `from`, so neither destructor
    // closes the descriptor that `moved` now owns.
    StateDirLock from = std::move(*first);
    moved.emplace(std::move(from));
  }
  EXPECT_FALSE(LockStateDir(state_.string()));

  moved.reset();
  auto third = LockStateDir(state_.string());
  EXPECT_TRUE(third) << third.error().message();
}

TEST_F(StateLockTest, TheIdentityBesideTheLockKeepsItsFormat) {
  auto lock = LockStateDir(state_.string());
  ASSERT_TRUE(lock) << lock.error().message();
  auto created = LoadOrCreate(state_.string(), "cluster-1", "node-a");
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(MarkEnrollmentSubmitted(state_.string(), "cluster-1", "jr-1"));
  auto loaded = Load(IdentityPath(state_.string()));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->PendingJoinRequestID, "jr-1");
  EXPECT_EQ(mode_of(state_ / "identity.json"), 0600u);
  // The lock file stays empty, and the atomic rewrites left no other file.
  EXPECT_EQ(file::read_file((state_ / "agent.lock").string()).value_or("?"), "");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(state_)) names.push_back(e.path().filename());
  // directory_iterator gives entries in no particular order, so the names are sorted before they
  // are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.lock", "identity.json"}));
}

TEST_F(StateLockTest, AChildProgramDoesNotKeepTheLock) {
  auto lock = LockStateDir(state_.string());
  ASSERT_TRUE(lock) << lock.error().message();
  // A program the holder runs (as the gateway runs ip and iptables) outlives
  // the holder's lock only if it inherited the descriptor.
  auto child = test_support::Process::start({.program = "sleep", .args = {"30"},
                                             .env = test_support::minimal_env()});
  ASSERT_TRUE(child) << child.error().message();
  { StateDirLock gone = std::move(*lock); }
  // The child is still sleeping here, so a descriptor it had inherited would keep the lock and
  // make this call fail.
  auto again = LockStateDir(state_.string());
  EXPECT_TRUE(again) << again.error().message();
  ASSERT_TRUE((*child)->signal(SIGKILL));
  (void)(*child)->wait(10s);
}

TEST_F(StateLockTest, FileSystemErrorsAreTheirOwn) {
  fs::create_directories(dir_.path());
  std::ofstream(dir_.path() / "plain") << "x";
  // The path names a regular file, so ensure_dir fails and the lock file is never opened. That is
  // why the message starts with "mkdir".
  auto r = LockStateDir((dir_.path() / "plain").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + (dir_.path() / "plain").string() + ": not a directory");
  EXPECT_FALSE(is(r.error(), ErrStateDirInUse));
}

}  // namespace
}  // namespace qim::state

/*
 * Runs the file helpers against a real file system and checks contents, modes, owners and error
 * texts. Every test works in its own temporary directory, made before it and deleted after it, so
 * a listing shows exactly what a write left behind. The ownership test needs root and the
 * denied-write test needs an ordinary user, so a single run skips one of the two.
 */
#include "internal/platform/file.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <utility>

namespace qim::file {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/qim_file_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Lists dot files too, so a leftover ".identity.json.tmp..." would show up. The order is
  // readdir's: compare directly only when a single name is expected.
  std::vector<std::string> entries(const std::string& d) {
    std::vector<std::string> out;
    DIR* dp = ::opendir(d.c_str());
    if (dp == nullptr) return out;
    while (auto* e = ::readdir(dp)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(dp);
    return out;
  }
  mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FileTest, WriteAtomicCreatesReplacesAndKeepsMode) {
  const std::string path = dir_ + "/identity.json";
  ASSERT_TRUE(write_atomic(path, "one", 0600));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(*read_file(path), "one");

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // The 0600 passed here has no effect: the target exists, so its 0640 is taken over.
  ASSERT_TRUE(write_atomic(path, "two, longer", 0600));
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(*read_file(path), "two, longer");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"identity.json"});
}

// An operator who gave another user or group access to the file keeps it
// across rewrites; a process not permitted to hand the file over still writes.
TEST_F(FileTest, WriteAtomicCarriesOwnerAndGroupOverWherePermitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  auto owner = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return std::pair<uid_t, gid_t>(st.st_uid, st.st_gid);
  };
  const std::string path = dir_ + "/update-trigger.json";
  ASSERT_TRUE(write_atomic(path, "one", 0600));
  ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
  // Set after chown, which can clear set-id bits.
  ASSERT_EQ(::chmod(path.c_str(), 02640), 0);
  ASSERT_TRUE(write_atomic(path, "two", 0600));
  EXPECT_EQ(owner(path), (std::pair<uid_t, gid_t>(4242, 4343)));
  EXPECT_EQ(mode_of(path), 02640u) << "set-id bits survive the hand-over";
  EXPECT_EQ(*read_file(path), "two");

  // As an unprivileged user the rewrite succeeds and the file is its own.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Dropping root cannot be undone, so a child does it and the parent keeps the rights to check
  // and clean up.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups go before the user id, since after setuid the process may no longer change them. With
    // no extra groups both fchown attempts are refused, and the new file stays 65534's. Exit code
    // 2 means the drop failed, 1 that the write did; _exit keeps the child from running the test
    // program's exit handlers.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(write_atomic(path, "three", 0600) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(owner(path), (std::pair<uid_t, gid_t>(65534, 65534)));
  EXPECT_EQ(*read_file(path), "three");
}

TEST_F(FileTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  const std::string sub = dir_ + "/ro";
  ASSERT_TRUE(ensure_dir(sub, 0700));
  const std::string path = sub + "/f.json";
  ASSERT_TRUE(write_atomic(path, "kept"));
  // Without write permission the target can still be examined, but creating the temporary file
  // fails, so the error names that file.
  ASSERT_EQ(::chmod(sub.c_str(), 0500), 0);
  auto st = write_atomic(path, "new");
  // Restored before any assertion can leave the test, or TearDown could not empty the directory.
  ASSERT_EQ(::chmod(sub.c_str(), 0700), 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(": permission denied"), std::string::npos) << st.error().message();
  // Only the start is compared because the name ends in a random suffix.
  EXPECT_EQ(st.error().message().rfind("open " + sub + "/.f.json.tmp", 0), 0u) << st.error().message();
  EXPECT_EQ(*read_file(path), "kept");
  EXPECT_EQ(entries(sub), std::vector<std::string>{"f.json"});
}

TEST_F(FileTest, FailedRenameRemovesTemporaryFile) {
  // A target that is a non-empty directory cannot be replaced.
  ASSERT_TRUE(ensure_dir(dir_ + "/d/inner"));
  // Everything up to the rename succeeds here, so this reaches the late cleanup.
  auto st = write_atomic(dir_ + "/d", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("rename " + dir_ + "/.d.tmp", 0), 0u) << st.error().message();
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"d"});
  // The parent directory is not created: opening the temporary file gives ENOENT.
  auto missing_dir = write_atomic(dir_ + "/nodir/f", "x");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_TRUE(qim::is(missing_dir.error(), ErrNotExist));
}

TEST_F(FileTest, EnsureDirAndReadErrors) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(ensure_dir(deep, 0700));
  EXPECT_EQ(mode_of(dir_ + "/a"), 0700u);
  ASSERT_TRUE(ensure_dir(deep + "/", 0700));
  ASSERT_TRUE(write_atomic(deep + "/f", "x"));
  // The recursion into parents meets the regular file f first, so the error names f and not f/g.
  auto bad = ensure_dir(deep + "/f/g");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "mkdir " + deep + "/f: not a directory");

  auto missing = read_file(dir_ + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope: no such file or directory");
  EXPECT_TRUE(qim::is(missing.error(), ErrNotExist));

  ASSERT_TRUE(write_atomic(dir_ + "/big", std::string(100, 'x')));
  // The limit is inclusive: 100 bytes fail against 99 and pass against 100.
  auto big = read_file(dir_ + "/big", 99);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(qim::is(big.error(), ErrTooLarge));
  EXPECT_EQ(read_file(dir_ + "/big", 100)->size(), 100u);
}

}  // namespace
}  // namespace qim::file

#include "internal/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/crypto.h"

namespace qim::file {
namespace {

std::string dir_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes a descriptor when leaving scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Status write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Gives the descriptor's file the owner and group of `old`. Not being
// permitted is not an error: an unprivileged process keeps the group when it
// belongs to it, else the file stays the process's own.
Status carry_owner(int fd, const struct stat& old, const std::string& path) {
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return ok();
  if (errno != EPERM && errno != EINVAL) return fail(path_error("chown", path, errno));
  if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) return ok();
  if (errno != EPERM && errno != EINVAL) return fail(path_error("chown", path, errno));
  return ok();
}

}  // namespace

// Go's texts for errno values are strerror's with a lower-case first letter.
std::string errno_text(int errnum) {
  std::string s = std::strerror(errnum);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error path_error(std::string_view op, std::string_view path, int errnum) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + errno_text(errnum);
  if (errnum == ENOENT) return Error(std::move(text), {ErrNotExist});
  return Error(std::move(text));
}

Status ensure_dir(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(path_error("mkdir", path, ENOTDIR));
  }
  // Parents first (trailing slashes ignored), as os.MkdirAll.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = ensure_dir(trimmed.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Raced with another creator, or the path names an existing directory.
    if (::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(path_error("mkdir", path, err));
  }
  return ok();
}

Status write_atomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = dir_of(path);
  struct stat st {};
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;

  auto suffix = crypto::random_hex(6);
  if (!suffix) return fail(suffix.error());
  const std::string tmp = dir + "/." + base_of(path) + ".tmp" + *suffix;

  Fd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : mode)};
  if (fd.fd < 0) return fail(path_error("open", tmp, errno));
  auto cleanup = [&](Error e) {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // An existing file's owner and group are carried over where this process
  // may set them (a group the operator granted read access stays), then its
  // mode exactly (umask does not apply; chown would clear set-id bits).
  if (existed) {
    if (auto st_own = carry_owner(fd.fd, st, tmp); !st_own) return cleanup(st_own.error());
    if (::fchmod(fd.fd, mode) != 0) return cleanup(path_error("chmod", tmp, errno));
  }
  if (auto w = write_all(fd.fd, data, tmp); !w) return cleanup(w.error());
  if (::fsync(fd.fd) != 0) return cleanup(path_error("sync", tmp, errno));
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(path_error("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error("rename " + tmp + " " + path + ": " + errno_text(err)));
  }
  // Make the rename itself durable.
  Fd dfd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dfd.fd < 0) return fail(path_error("open", dir, errno));
  if (::fsync(dfd.fd) != 0) return fail(path_error("sync", dir, errno));
  return ok();
}

Result<std::string> read_file(const std::string& path, size_t limit) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return fail(path_error("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) return fail(Error("read " + path + ": file too large", {ErrTooLarge}));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace qim::file

// Whole-file reads and crash-safe whole-file replacement.
//
// Errors carry the operating system's text the way Go's os package writes
// them: "open /x/y: permission denied", "mkdir /x: not a directory",
// "rename /x/.y.tmp123 /x/y: ...". A missing file satisfies
// `qim::is(err, file::ErrNotExist)` while reading "open /x/y: no such file or
// directory".
//
// Thread-safety: the functions keep no state; concurrent replacement of the
// same path by several threads leaves one complete version (the last rename).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace qim::file {

// Go's fs.ErrNotExist text; wrapped by errors for ENOENT.
inline const Error ErrNotExist = Error::sentinel("file does not exist");
// Wrapped by the read error when the file is larger than the limit.
inline const Error ErrTooLarge = Error::sentinel("file too large");

// Creates `path` and missing parents with `mode` (before umask), as Go's
// os.MkdirAll. An existing directory is fine; an existing non-directory fails.
Status ensure_dir(const std::string& path, mode_t mode = 0700);

// Replaces `path` with `data` atomically: writes a temporary file in the same
// directory, fsyncs it, renames it over `path` and fsyncs the directory. The
// new file has the mode of the file it replaces, or `mode` (before umask)
// when there was none. On failure `path` is unchanged and the temporary file
// is removed. The directory must exist.
Status write_atomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The whole file; fails wrapping ErrTooLarge ("read /x: file too large") when
// it holds more than `limit` bytes.
Result<std::string> read_file(const std::string& path, size_t limit = 64 << 20);

// The system's text for `errnum` as Go writes it: strerror's with a
// lower-case first letter ("no such file or directory").
std::string errno_text(int errnum);

// "<op> <path>: <strerror(errnum)>", wrapping ErrNotExist for ENOENT.
Error path_error(std::string_view op, std::string_view path, int errnum);

}  // namespace qim::file

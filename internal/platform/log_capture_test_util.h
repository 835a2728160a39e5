// For tests: what the process logger writes to standard error while a
// capture is alive (the file descriptor is swapped for a memory file). The
// logger's buffer is written out at both ends of the capture and before each
// read of text(): the capture holds the lines logged while it lives, and
// text() sees every line logged before it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/log.h"

namespace qim::testutil {

class StderrCapture {
 public:
  StderrCapture() : file_(::memfd_create("stderr-capture", 0)), saved_(::dup(STDERR_FILENO)) {
    log_flush();
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    log_flush();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything logged so far.
  std::string text() const {
    log_flush();
    return written();
  }
  // What reached standard error so far, without writing out the logger's
  // buffer first.
  std::string written() const {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
  // The lines logged so far, each without the logger's date and time prefix.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      // "YYYY/MM/DD HH:MM:SS " is 20 characters.
      if (line.size() >= 20 && line[4] == '/' && line[19] == ' ') line.erase(0, 20);
      out.push_back(line);
      start = end + 1;
    }
    return out;
  }
  // The lines that start with `prefix`.
  std::vector<std::string> linesStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  int file_;
  int saved_;
};

}  // namespace qim::testutil

// The process-wide logger: whole lines on standard error, each prefixed with
// the local time as "YYYY/MM/DD HH:MM:SS ". No levels.
//
// Components below the program never log by themselves; they take a LogFunc
// and stay silent when it is empty.
//
// Thread-safety: each line is written with one write(2), so lines from
// different threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qim {

using LogFunc = std::function<void(std::string_view line)>;

// Writes one line (a trailing newline is added when missing).
void log_line(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

// The prefix for the current local time, "2006/01/02 15:04:05 ".
std::string log_prefix();

}  // namespace qim

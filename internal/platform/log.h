// The process-wide logger: whole lines on standard error, each prefixed with
// the local time as "YYYY/MM/DD HH:MM:SS ". No levels.
//
// Components below the program never log by themselves; they take a LogFunc
// and stay silent when it is empty.
//
// Lines are gathered in a bounded buffer and written out together, whole and
// in the order they were logged, by one write(2) a few milliseconds after the
// first of them (by a thread of the logger), so a busy packet path costs no
// system call per line. A line that finds the buffer full is written out with
// the buffer on the logging thread: nothing is dropped. At process exit
// (std::exit or a return from main, whatever the status) the logger writes
// out what it holds and from then on writes each line at once. A process
// that ends otherwise (a fatal signal, _exit) loses at most the last few
// milliseconds of lines.
//
// Thread-safety: every function may be called from any thread; lines from
// different threads never interleave or cut one another.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace qim {

using LogFunc = std::function<void(std::string_view line)>;

// Logs one line (a trailing newline is added when missing).
void log_line(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

// Writes out every line logged before the call; returns once it is written.
// For tests that read standard error, and before a process ends other than
// by exit.
void log_flush();

// The prefix for the current local time, "2006/01/02 15:04:05 ".
std::string log_prefix();

namespace detail {
// How long lines gather before the logger's thread writes them (3 ms); for
// tests that must see lines leave only by a flush, a full buffer or the exit.
void set_log_flush_delay(std::chrono::milliseconds delay);
}  // namespace detail

}  // namespace qim

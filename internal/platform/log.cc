#include "internal/platform/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace qim {

namespace {

// What the buffer holds before a line must wait for it to be written out.
constexpr std::size_t kBufferBytes = std::size_t{64} << 10;
// How long lines gather before they are written.
std::atomic<std::chrono::milliseconds::rep> flushDelayMs{3};
// Flush rounds without a line before the flusher sleeps until the next one:
// while lines keep coming, no logging thread has to wake it.
constexpr int kIdleRounds = 8;

// "YYYY/MM/DD HH:MM:SS " is 20 characters.
constexpr std::size_t kPrefixBytes = 20;

void formatPrefix(std::time_t now, char* out) {
  std::tm tm{};
  localtime_r(&now, &tm);
  fmt::format_to_n(out, kPrefixBytes, "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The prefix of this second, formatted once a second per thread.
std::string_view currentPrefix() {
  thread_local std::time_t second = -1;
  thread_local char text[kPrefixBytes];
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    formatPrefix(now, text);
    second = now;
  }
  return {text, kPrefixBytes};
}

void writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report it: the lines are lost, the process goes on
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lines wait in `pending_` (under mu_) and leave through `out_` (under
// writeMu_, taken before mu_): whoever writes swaps the two under both locks,
// so what is written is always everything logged before, in order, and one
// writer at a time keeps lines whole.
class Logger {
 public:
  // Never destroyed: lines may be logged during static destruction.
  static Logger& get() {
    static Logger* logger = new Logger;
    return *logger;
  }

  void line(std::string_view message) {
    const std::string_view prefix = currentPrefix();
    const bool newline = message.empty() || message.back() != '\n';
    const std::size_t n = prefix.size() + message.size() + (newline ? 1 : 0);
    bool queued = false, wake = false;
    {
      std::lock_guard lk(mu_);
      if (!direct_ && pending_.size() + n <= kBufferBytes) {
        append(pending_, prefix, message, newline);
        queued = true;
        wake = std::exchange(parked_, false);
      }
    }
    // After the unlock, so the flusher does not wake only to wait for mu_.
    if (wake) cv_.notify_one();
    if (queued) return;
    // Full, or the process is exiting: out now with what was logged before.
    std::lock_guard wl(writeMu_);
    {
      std::lock_guard lk(mu_);
      if (!direct_ && pending_.size() + n <= kBufferBytes) {
        // Written out meanwhile: there is room now.
        append(pending_, prefix, message, newline);
        wake = std::exchange(parked_, false);
      } else {
        out_.swap(pending_);
        append(out_, prefix, message, newline);
      }
    }
    if (wake) cv_.notify_one();
    writeOut();
  }

  void flush() {
    std::lock_guard wl(writeMu_);
    {
      std::lock_guard lk(mu_);
      if (pending_.empty()) return;
      out_.swap(pending_);
    }
    writeOut();
  }

  // At exit: the flusher ends, what it held is written, later lines go at once.
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (direct_) return;
      direct_ = true;
    }
    cv_.notify_one();
    if (flusher_.joinable()) flusher_.join();
    flush();
  }

 private:
  Logger() {
    pending_.reserve(kBufferBytes);
    out_.reserve(kBufferBytes);
    // The flusher takes no asynchronous signal: a stop signal must reach the
    // thread that waits for it, whenever the first line is logged.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
      flusher_ = std::thread([this] { run(); });
    } catch (...) {
      direct_ = true;  // no thread: every line is written at once
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    std::atexit([] { get().stop(); });
  }

  static void append(std::string& to, std::string_view prefix, std::string_view message,
                     bool newline) {
    to.append(prefix);
    to.append(message);
    if (newline) to.push_back('\n');
  }

  // Writes and empties out_; under writeMu_.
  void writeOut() {
    writeAll(out_);
    out_.clear();
    // A line longer than the buffer grew it: its memory is not kept.
    if (out_.capacity() > 2 * kBufferBytes) {
      out_ = std::string();
      out_.reserve(kBufferBytes);
    }
  }

  void run() {
    std::unique_lock lk(mu_);
    int idle = 0;
    while (!direct_) {
      if (pending_.empty() && ++idle > kIdleRounds) {
        parked_ = true;
        cv_.wait(lk, [&] { return !parked_ || direct_; });
        parked_ = false;
        idle = 0;
        continue;  // the line that woke it gathers company for a delay
      }
      cv_.wait_for(lk, std::chrono::milliseconds(flushDelayMs.load()), [&] { return direct_; });
      if (pending_.empty() || direct_) continue;
      idle = 0;
      lk.unlock();
      flush();
      lk.lock();
    }
  }

  std::mutex writeMu_;
  std::string out_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  bool parked_ = false;  // the flusher waits for a line's wake-up
  bool direct_ = false;  // exiting (or no flusher): lines are written at once
  std::thread flusher_;
};

}  // namespace

std::string log_prefix() {
  char text[kPrefixBytes];
  formatPrefix(std::time(nullptr), text);
  return std::string(text, kPrefixBytes);
}

void log_line(std::string_view message) { Logger::get().line(message); }

void log_flush() { Logger::get().flush(); }

namespace detail {
void set_log_flush_delay(std::chrono::milliseconds delay) { flushDelayMs = delay.count(); }
}  // namespace detail

}  // namespace qim

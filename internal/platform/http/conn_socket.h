// Internal to the http server: a server connection's socket, read and
// written by the connection's own thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace qim::platform::http {

// A socket whose connection thread does its own I/O: each call blocks, until
// its deadline at most, with no I/O thread in between (a hand-off to another
// thread and back costs more than a loopback round trip). The descriptor
// stays in blocking mode, so whoever takes it over can use it as it is.
//
// Thread-safety: shut_down() from any thread; everything else from the
// connection's thread.
class ConnSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  // Takes over `fd`.
  explicit ConnSocket(int fd) : fd_(fd) {}
  // Closes the descriptor unless it was closed or released.
  ~ConnSocket();
  ConnSocket(const ConnSocket&) = delete;
  ConnSocket& operator=(const ConnSocket&) = delete;

  int fd() const { return fd_; }
  // Reads from now on give up `d` from now, writes once `d` has passed with
  // no byte taken by the client, wait_sent() once `d` has passed without half
  // of what was unsent at its last progress leaving (timed_out); zero: never.
  void set_timeout(std::chrono::milliseconds d);
  // A write or wait_sent() that has gone `after` without progress calls
  // `stalled` once, on the connection's thread, and goes on waiting. Zero:
  // never. Set before the first write.
  void on_write_stall(std::chrono::milliseconds after, std::function<void()> stalled);
  // From any thread: since when the write or wait_sent() in progress has
  // waited for the client to take bytes; none while nothing waits so.
  std::optional<Clock::time_point> write_stalled_since() const;

  // Beast's SyncReadStream: the bytes that are there, waiting for some until
  // the deadline. Errors: eof, timed_out, operation_aborted once shut_down()
  // ran, and the socket's own.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return recv_some(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  // Declared for Beast's stream concept only and never defined: nothing
  // reads through the throwing form.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers);

  // Writes all of `bufs` into the kernel's buffer; errors as read_some's.
  error_code write(std::span<const boost::asio::const_buffer> bufs);
  // Until the kernel has sent every byte written, none being left for the
  // client's receive window to take; errors as write's.
  error_code wait_sent();

  // From any thread: shuts the socket down both ways. Calls in progress and
  // later ones fail with operation_aborted.
  void shut_down();
  // On the connection's thread, after a time-out: gives the connection up.
  // Later calls fail with operation_aborted, and close() resets it (an RST,
  // SO_LINGER {1, 0}), so none of the answer is left queued in the kernel for
  // a client that is not taking it.
  void abort();
  bool aborted() const { return aborted_; }
  // From any thread: reads in progress and later ones fail with timed_out
  // (the connection is to give its slot up); writes go on.
  void end_reads();
  // Ends the stream to the client (a FIN) and closes the descriptor; resets
  // it instead after abort(), or when it was shut down with bytes still
  // queued.
  void close();
  // Gives up the descriptor (later calls fail with bad_descriptor); -1 when
  // it is already closed or released.
  int release();

 private:
  std::size_t recv_some(void* p, std::size_t n, error_code& ec);
  // Until `events` or the deadline; `revents`: what poll reported.
  error_code wait(short events, short* revents = nullptr);
  // A write is about to wait after some progress (or for the first time):
  // its no-progress time starts now.
  void stall_starts();
  void stall_ends() { stalled_since_.store(0, std::memory_order_relaxed); }
  // Bytes written and not yet sent; 0 when unknown.
  int unsent() const;
  // Bytes written and not yet acknowledged by the client; 0 when unknown.
  int queued() const;
  // A failed call's error: operation_aborted once shut down.
  error_code failure(int err) const;

  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds timeout_{0};
  std::chrono::milliseconds stall_after_{0};
  std::function<void()> stalled_;
  bool stall_told_ = false;  // stalled_ ran for the stall in progress
  // Clock ticks since its epoch; 0: no write waits.
  std::atomic<Clock::rep> stalled_since_{0};
  std::mutex mu_;  // keeps the descriptor open while shut_down() uses it
  bool open_ = true;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> reads_ended_{false};
  bool reset_ = false;      // abort() ran: close() resets
  std::vector<iovec> iov_;  // write()'s, kept for the next call
};

}  // namespace qim::platform::http

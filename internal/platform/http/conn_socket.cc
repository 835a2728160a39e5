#include "internal/platform/http/conn_socket.h"

#include <limits.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <climits>
#include <utility>

namespace qim::platform::http {

namespace asio = boost::asio;

ConnSocket::~ConnSocket() {
  if (open_) ::close(fd_);
}

void ConnSocket::set_timeout(std::chrono::milliseconds d) {
  timeout_ = d;
  deadline_ = d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
}

void ConnSocket::on_write_stall(std::chrono::milliseconds after, std::function<void()> stalled) {
  stall_after_ = after;
  stalled_ = std::move(stalled);
}

std::optional<ConnSocket::Clock::time_point> ConnSocket::write_stalled_since() const {
  const Clock::rep t = stalled_since_.load(std::memory_order_relaxed);
  if (t == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(t));
}

void ConnSocket::stall_starts() {
  const auto now = Clock::now();
  if (timeout_.count() > 0) deadline_ = now + timeout_;
  stall_told_ = false;
  stalled_since_.store(std::max<Clock::rep>(1, now.time_since_epoch().count()),
                       std::memory_order_relaxed);
}

int ConnSocket::unsent() const {
  int n = 0;
  if (::ioctl(fd_, SIOCOUTQNSD, &n) != 0) return 0;
  return n;
}

int ConnSocket::queued() const {
  int n = 0;
  if (::ioctl(fd_, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

ConnSocket::error_code ConnSocket::failure(int err) const {
  if (aborted_) return asio::error::operation_aborted;
  return error_code(err, boost::system::system_category());
}

std::size_t ConnSocket::recv_some(void* p, std::size_t n, error_code& ec) {
  for (;;) {
    if (aborted_) {
      ec = asio::error::operation_aborted;
      return 0;
    }
    if (reads_ended_) {
      ec = asio::error::timed_out;
      return 0;
    }
    const ssize_t got = ::recv(fd_, p, n, MSG_DONTWAIT);
    if (got > 0) {
      ec = {};
      return static_cast<std::size_t>(got);
    }
    if (got == 0) {
      ec = aborted_       ? error_code(asio::error::operation_aborted)
           : reads_ended_ ? error_code(asio::error::timed_out)
                          : error_code(asio::error::eof);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = failure(errno);
      return 0;
    }
    if ((ec = wait(POLLIN))) return 0;
  }
}

ConnSocket::error_code ConnSocket::write(std::span<const asio::const_buffer> bufs) {
  iov_.clear();
  for (const auto& b : bufs)
    if (b.size() > 0) iov_.push_back({const_cast<void*>(b.data()), b.size()});
  struct Ends {
    ConnSocket& s;
    ~Ends() { s.stall_ends(); }
  } ends{*this};
  bool moved = true;  // since the last wait
  std::size_t i = 0;
  while (i < iov_.size()) {
    if (aborted_) return asio::error::operation_aborted;
    msghdr m{};
    m.msg_iov = &iov_[i];
    m.msg_iovlen = std::min<std::size_t>(iov_.size() - i, IOV_MAX);
    const ssize_t sent = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return failure(errno);
      // The time-out counts from the last progress: a slow client that keeps
      // taking bytes is not cut off, one that stopped is.
      if (std::exchange(moved, false)) stall_starts();
      if (auto ec = wait(POLLOUT)) return ec;
      continue;
    }
    if (sent > 0) moved = true;
    auto left = static_cast<std::size_t>(sent);
    while (left > 0) {
      iovec& v = iov_[i];
      if (left >= v.iov_len) {
        left -= v.iov_len;
        ++i;
      } else {
        v.iov_base = static_cast<char*>(v.iov_base) + left;
        v.iov_len -= left;
        left = 0;
      }
    }
  }
  return {};
}

ConnSocket::error_code ConnSocket::wait_sent() {
  int left = unsent();
  if (left <= 0) return {};
  struct Ends {
    ConnSocket& s;
    ~Ends() {
      s.stall_ends();
      // Back to the system's default.
      int none = 0;
      ::setsockopt(s.fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &none, sizeof none);
    }
  } ends{*this};
  stall_starts();
  for (;;) {
    // poll() reports the socket writable once fewer than half of the low
    // mark are unsent, so each wake-up is progress, and the waits end.
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &left, sizeof left) != 0) return {};
    short revents = 0;
    if (auto ec = wait(POLLOUT, &revents)) {
      // Fewer than half gone is no progress: a client taking a segment now
      // and then would otherwise hold the connection long past the time-out.
      const int now = ec == asio::error::timed_out ? unsent() : left;
      if (now <= 0) return {};
      if (now > left / 2) return ec;
      left = now;
      stall_starts();
      continue;
    }
    if (aborted_) return asio::error::operation_aborted;
    // A broken connection: the next read or write says how.
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) return {};
    const int now = unsent();
    // Writable with nothing gone: nothing to wait for that poll() would
    // tell.
    if (now <= 0 || now >= left) return {};
    stall_starts();
    left = now;
  }
}

ConnSocket::error_code ConnSocket::wait(short events, short* revents) {
  for (;;) {
    auto now = Clock::now();
    int ms = -1;
    if (deadline_ != Clock::time_point::max()) {
      const auto left = deadline_ - now;
      if (left <= Clock::duration::zero()) return asio::error::timed_out;
      ms = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
    }
    const auto since = events & POLLOUT ? write_stalled_since() : std::nullopt;
    if (since && stalled_ && stall_after_.count() > 0 && !stall_told_) {
      const auto tell_at = *since + stall_after_;
      if (now >= tell_at) {
        stall_told_ = true;
        stalled_();
        if (aborted_) return asio::error::operation_aborted;
        continue;
      }
      const int to_tell = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(tell_at - now).count(), INT_MAX));
      if (ms < 0 || to_tell < ms) ms = to_tell;
    }
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) {
      if (revents) *revents = p.revents;
      return {};
    }
    if (r < 0 && errno != EINTR) return failure(errno);
    // Timed out or interrupted: the deadline decides.
  }
}

void ConnSocket::shut_down() {
  std::lock_guard lk(mu_);
  aborted_ = true;
  // Wakes a poll in progress on the connection's thread.
  if (open_) ::shutdown(fd_, SHUT_RDWR);
}

void ConnSocket::abort() {
  std::lock_guard lk(mu_);
  aborted_ = true;
  reset_ = true;
}

void ConnSocket::end_reads() {
  std::lock_guard lk(mu_);
  reads_ended_ = true;
  // Wakes a read in progress on the connection's thread.
  if (open_) ::shutdown(fd_, SHUT_RD);
}

void ConnSocket::close() {
  bool reset;
  {
    std::lock_guard lk(mu_);
    if (!open_) return;
    open_ = false;
    reset = reset_;
  }
  // A connection given up with its answer unsent: a graceful close would
  // leave that answer to the kernel, for as long as the client keeps its
  // window barely open.
  if (reset || (aborted_ && queued() > 0)) {
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(fd_, SHUT_WR);
  }
  ::close(fd_);
}

int ConnSocket::release() {
  std::lock_guard lk(mu_);
  if (!open_) return -1;
  open_ = false;
  // Later calls fail rather than touch a descriptor that is no longer ours.
  return std::exchange(fd_, -1);
}

}  // namespace qim::platform::http

#include "internal/platform/http/conn_socket.h"

#include <limits.h>
#include <poll.h>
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
  deadline_ = d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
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
    const ssize_t got = ::recv(fd_, p, n, MSG_DONTWAIT);
    if (got > 0) {
      ec = {};
      return static_cast<std::size_t>(got);
    }
    if (got == 0) {
      ec = aborted_ ? error_code(asio::error::operation_aborted) : error_code(asio::error::eof);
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
      if (auto ec = wait(POLLOUT)) return ec;
      continue;
    }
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

ConnSocket::error_code ConnSocket::wait(short events) {
  for (;;) {
    int ms = -1;
    if (deadline_ != Clock::time_point::max()) {
      const auto left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return asio::error::timed_out;
      ms = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
    }
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return {};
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

void ConnSocket::close() {
  {
    std::lock_guard lk(mu_);
    if (!open_) return;
    open_ = false;
  }
  ::shutdown(fd_, SHUT_WR);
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

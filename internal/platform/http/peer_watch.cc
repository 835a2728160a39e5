#include "internal/platform/http/peer_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace qim::platform::http {

namespace {

// Level-triggered and one-shot: a socket that is already readable reports at
// once, and reports once until it is re-armed.
constexpr uint32_t kWatchEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

}  // namespace

PeerWatch::PeerWatch() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) {
    unavailable_ = std::string("epoll: ") + std::strerror(errno);
    return;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // ids start at 1
  if (wake_ < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    unavailable_ = std::string("eventfd: ") + std::strerror(errno);
    return;
  }
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    unavailable_ = std::string("thread: ") + e.what();
  }
}

PeerWatch::~PeerWatch() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (ep_ >= 0) ::close(ep_);
}

uint64_t PeerWatch::start(int fd, CancelFunc cancel, std::atomic<bool>& gone) {
  if (!thread_.joinable()) return 0;
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    watched_.emplace(id, Entry{fd, std::move(cancel), &gone});
  }
  epoll_event ev{};
  ev.events = kWatchEvents;
  ev.data.u64 = id;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard lk(mu_);
    watched_.erase(id);
    return 0;
  }
  return id;
}

void PeerWatch::stop(uint64_t id) {
  if (id == 0) return;
  int fd;
  {
    // Once the entry is gone the thread no longer touches the socket.
    std::lock_guard lk(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    fd = it->second.fd;
    watched_.erase(it);
  }
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
}

void PeerWatch::loop() {
  epoll_event evs[64];
  for (;;) {
    const int n = ::epoll_wait(ep_, evs, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == 0) return;
      // A throwing cancel callback ends that one request's watch, never the
      // server's watch thread (and with it the process).
      try {
        check(evs[i].data.u64);
      } catch (...) {
      }
    }
  }
}

void PeerWatch::check(uint64_t id) {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;  // stopped meanwhile
    Entry& e = it->second;
    char byte;
    const ssize_t n = ::recv(e.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // More from the client: the connection reads it once the handler is done.
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      epoll_event ev{};
      ev.events = kWatchEvents;
      ev.data.u64 = id;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, e.fd, &ev);
      return;
    }
    // End of stream or an error: the client is gone.
    e.gone->store(true);
    cancel = std::exchange(e.cancel, CancelFunc());
  }
  // Outside the lock: cancelling runs the request's callbacks.
  cancel();
}

}  // namespace qim::platform::http

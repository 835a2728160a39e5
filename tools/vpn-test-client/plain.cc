// Plain mode's HTTP/1.1 carriers (see plain.h).
#include "tools/vpn-test-client/plain.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <climits>
#include <string_view>

namespace qim::vpntestclient {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBatchType = "application/vnd.qim.vpn-packet-batch.v1";
// Establishing one connection, as the general client's dialer.
constexpr std::chrono::seconds kConnectTimeout{30};

}  // namespace

// One kept-alive connection, blocking with a deadline; the stop's eventfd
// ends any wait. Reads go through Beast's parser (a SyncReadStream).
class PlainConnections::Connection {
 public:
  // Keeps a reference to the target and borrows the stop descriptor: both must outlive the
  // connection, which closes only its own socket.
  Connection(const Target& target, int stopFd) : target_(target), stopFd_(stopFd) {}
  ~Connection() { close(); }

  // The reader's send on an idle slot: only on a connection already open,
  // which has nothing in flight, so the write does not wait.
  bool sendNow(std::string_view head, std::string_view body) {
    if (fd_ < 0) return false;
    // The request's time limit starts here; exchange() with `sent` true keeps this deadline, so
    // the time until an uploader picks the batch up counts against it.
    deadline_ = Clock::now() + kTimeout;
    // After a false return exchange() writes the whole request itself, connecting first, because a
    // failed write has closed the socket.
    return write(head, body);
  }

  // Sends the request (unless `sent`: sendNow did) and reads its reply. A
  // request on a kept connection that the server closed before answering is
  // sent once more on a new one, as the general client does.
  std::optional<PlainReply> exchange(std::string_view head, std::string_view body, bool sent) {
    if (!sent) deadline_ = Clock::now() + kTimeout;
    // The second pass clears `sent`, so a request the reader wrote is written again in full. Both
    // passes share one deadline. The second runs on a new connection, which retryable() refuses,
    // so there is no third.
    for (int attempt = 0; attempt < 2; ++attempt, sent = false) {
      if (!sent && !write(head, body)) {
        if (retryable()) continue;
        return std::nullopt;
      }
      if (auto reply = read()) return reply;
      if (!retryable()) return std::nullopt;
    }
    return std::nullopt;
  }

  // Beast's SyncReadStream.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    const asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    // recv() with no room would return 0 and be taken for the peer's close.
    if (b.size() == 0) return 0;
    // Waiting first: a reply is never there the moment its request left.
    while (wait(POLLIN, ec)) {
      const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) {
        received_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      // EAGAIN after a wake-up goes back to waiting, still under the same deadline.
      if (errno != EINTR && errno != EAGAIN) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // The request failed on a reused connection before any reply byte, and
  // not for the stop or the time-out.
  bool retryable() const {
    // One reply byte is enough to rule out a resend, as is a connection opened for this very
    // request: its failure is reported to the caller.
    return reusedAtWrite_ && received_ == 0 && error_ != asio::error::operation_aborted &&
           error_ != asio::error::timed_out;
  }

  bool write(std::string_view head, std::string_view body) {
    // Reset before connect(), so that a failed connect is not judged by the previous request's
    // reuse flag and byte count.
    error_ = {};
    received_ = 0;
    reusedAtWrite_ = false;
    if (fd_ < 0 && !connect()) return false;
    // connect() zeroes served_, so this is true only when an earlier reply was read on the same
    // socket.
    reusedAtWrite_ = served_ > 0;
    const std::size_t total = head.size() + body.size();
    // Resumes after partial writes. With a 200-byte head and a 1000-byte body, off = 150 sends the
    // head's last 50 bytes and the whole body; off = 500 sends the body from byte 300, 700 bytes.
    for (std::size_t off = 0; off < total;) {
      iovec iov[2];
      std::size_t n = 0;
      if (off < head.size()) {
        iov[n++] = {const_cast<char*>(head.data() + off), head.size() - off};
        if (!body.empty()) iov[n++] = {const_cast<char*>(body.data()), body.size()};
      } else {
        iov[n++] = {const_cast<char*>(body.data() + (off - head.size())), total - off};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      // MSG_NOSIGNAL: a connection the entry closed is an error, not SIGPIPE.
      const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (w >= 0) {
        off += static_cast<std::size_t>(w);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait(POLLOUT, error_)) continue;
      // A time-out or stop reported by wait() is kept; errno is used only when sendmsg() itself
      // failed.
      if (!error_) error_.assign(errno, boost::system::system_category());
      // Part of the request may be out, so nothing else can be framed on this connection.
      close();
      return false;
    }
    return true;
  }

  std::optional<PlainReply> read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(client::vpnPacketBatchMaxBytes);
    // buffer_ outlives the call because the parser may read past the end of a reply; those bytes
    // belong to the next one on this connection.
    http::read(*this, buffer_, parser, error_);
    if (error_) {
      close();
      return std::nullopt;
    }
    ++served_;
    // The reply is still returned; the next write() finds no socket and connects again.
    if (!parser.keep_alive()) close();
    auto& res = parser.get();
    return PlainReply{.status = static_cast<int>(res.result_int()), .body = std::move(res.body())};
  }

  // Waits for `events` on the socket until the deadline or the stop.
  bool wait(short events, beast::error_code& ec) {
    pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    while (true) {
      // Rounded up: with 0.3 ms left, truncation would give 0 and report a time-out early, while
      // ceil polls for 1 ms. When poll() runs out, no revents are set and the next pass returns
      // timed_out here.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      const int r = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
      if (r < 0) {
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return false;
      }
      // Checked before the socket, so the stop wins even when data is ready.
      if (fds[1].revents != 0) {
        ec = asio::error::operation_aborted;
        return false;
      }
      if (fds[0].revents != 0) return true;  // an error shows in the next call
    }
  }

  bool connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target_.host.c_str(), target_.port.c_str(), &hints, &found) != 0) {
      error_ = asio::error::host_not_found;
      return false;
    }
    const auto requestDeadline = deadline_;
    // All addresses share this one limit. With a fresh 35 s request deadline, connecting may use
    // 30 s, which leaves at least 5 s for the exchange once the deadline is restored below.
    deadline_ = std::min(deadline_, Clock::now() + kConnectTimeout);
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
      fd_ = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd_ < 0) continue;
      error_ = {};
      if (::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
          error_.assign(errno, boost::system::system_category());
        } else if (wait(POLLOUT, error_)) {
          // Writable means only that the connect has finished; SO_ERROR tells whether it
          // succeeded.
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) error_.assign(err, boost::system::system_category());
        }
      }
      // Sets fd_ back to -1, which lets the loop try the next address.
      if (error_) close();
    }
    ::freeaddrinfo(found);
    deadline_ = requestDeadline;
    if (fd_ < 0) return false;
    // Without it a request written while the last segment is unacknowledged
    // waits for the entry's delayed ACK.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    served_ = 0;
    // Bytes left from the old connection would otherwise be parsed as the start of the new one's
    // first reply.
    buffer_.clear();
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    // -1 is the "not connected" mark that sendNow() and write() test, and it makes a second
    // close() harmless.
    fd_ = -1;
  }

  const Target& target_;
  const int stopFd_;
  int fd_ = -1;
  Clock::time_point deadline_{};
  beast::flat_buffer buffer_;
  std::uint64_t served_ = 0;  // replies read on this connection
  bool reusedAtWrite_ = false;
  std::size_t received_ = 0;  // bytes of the reply being read
  beast::error_code error_{};
};

// `busy` and `handed` are guarded by mu_. `conn` is used without the lock by whichever thread
// holds the claim, so the claim must be taken under mu_ first.
struct PlainConnections::Slot {
  explicit Slot(const Target& t, int stopFd) : conn(t, stopFd) {}
  Connection conn;
  bool busy = false;  // claimed by its uploader or by the reader
  std::optional<Upload> handed{};
};

std::optional<PlainConnections::Target> PlainConnections::parse(const std::string& entry) {
  constexpr std::string_view scheme = "http://";
  if (!entry.starts_with(scheme)) return std::nullopt;
  const std::string rest = entry.substr(scheme.size());
  Target t;
  const auto slash = rest.find('/');
  t.authority = rest.substr(0, slash);
  if (slash != std::string::npos) t.prefix = rest.substr(slash);
  while (t.prefix.ends_with('/')) t.prefix.pop_back();
  std::string_view host = t.authority;
  const auto colon = host.rfind(':');
  // A ']' after the last colon means that the colon is inside an IPv6 literal, as in "[::1]", so
  // the port defaults to 80.
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    t.port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  } else {
    t.port = "80";
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  t.host = std::string(host);
  if (t.host.empty() || t.port.empty()) return std::nullopt;
  return t;
}

PlainConnections::PlainConnections(const Target& target, const TunnelOptions& o,
                                   std::size_t maxBatchBytes)
    : target_(target),
      maxBatchBytes_(maxBatchBytes),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      queue_(4 * maxBatchBytes) {
  const std::string path = target.prefix + "/api/v1/clusters/" + o.ClusterID + "/vpn-connections/" +
                           o.VPNConnectionID + "/tunnel/client/packets";
  const std::string host = "Host: " + target.authority + "\r\n";
  // Ends at "Content-Length: "; senders append the body's size and the blank line.
  postHead_ = "POST " + path + "?batch=true HTTP/1.1\r\n" + host +
              "Content-Type: " + std::string(kBatchType) + "\r\nContent-Length: ";
  pollHead_ = "GET " + path + "?batch=true&timeout_ms=2000 HTTP/1.1\r\n" + host +
              "Accept: " + std::string(kBatchType) + "\r\n\r\n";
  for (int i = 0; i < std::clamp(o.Uploads, 1, kMaxCarriersInFlight); ++i) {
    // Passes the member target_, not the parameter: the connections keep a reference to it.
    ups_.push_back(std::make_unique<Slot>(target_, stopFd_));
  }
  for (int i = 0; i < std::clamp(o.Downloads, 1, kMaxCarriersInFlight); ++i) {
    downs_.push_back(std::make_unique<Connection>(target_, stopFd_));
  }
}

// Nothing here waits for threads, so those using the slots must have finished before destruction.
PlainConnections::~PlainConnections() {
  ups_.clear();
  downs_.clear();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void PlainConnections::push(client::Packet p) {
  std::unique_lock lk(mu_);
  if (stopped_) return;
  if (queue_.empty() && inFlight_ == 0) {
    for (auto& s : ups_) {
      // A slot can be busy while inFlight_ is 0: nextUpload() claims it before counting the
      // upload. If all are busy the packet is queued.
      if (s->busy) continue;
      s->busy = true;
      ++inFlight_;
      // The claim is already visible, so the write can run without holding up the other slots.
      lk.unlock();
      Upload u;
      u.batch.push_back(std::move(p));
      client::appendVPNPacketBatch(u.body, u.batch);
      u.sent = s->conn.sendNow(postHead_ + std::to_string(u.body.size()) + "\r\n\r\n", u.body);
      lk.lock();
      s->handed = std::move(u);
      lk.unlock();
      // All uploaders share cv_, and only this slot's own can take the hand-over, so waking just
      // one might wake the wrong thread.
      cv_.notify_all();
      return;
    }
  }
  if (!queue_.push(std::move(p), UploadQueue::Clock::now())) return;
  lk.unlock();
  cv_.notify_all();
}

vpnqueue::DropCounts PlainConnections::queueDrops() {
  std::lock_guard lk(mu_);
  return queue_.drops().counts();
}

std::optional<PlainConnections::Upload> PlainConnections::nextUpload(
    int slot, const std::atomic<bool>& stop) {
  Slot& s = *ups_[static_cast<std::size_t>(slot)];
  std::unique_lock lk(mu_);
  // Nothing here signals cv_ when the caller's `stop` flag changes; the 200 ms limit bounds how
  // long that goes unnoticed.
  cv_.wait_for(lk, std::chrono::milliseconds(200),
               [&] { return s.handed || (!s.busy && !queue_.empty()) || stop || stopped_; });
  // Taken even after a stop, so that the batch still reaches finishUpload(), which releases the
  // slot.
  if (s.handed) {
    Upload u = std::move(*s.handed);
    s.handed.reset();
    return u;
  }
  // Busy with nothing handed over means the reader is still writing on this connection.
  if (s.busy || queue_.empty() || stop || stopped_) return std::nullopt;
  s.busy = true;
  // A lone packet is not delayed. The wait ends early at half a batch: with a 64 KiB limit, once
  // 32 KiB are queued.
  if (inFlight_ > 0) {
    cv_.wait_for(lk, std::chrono::microseconds(500),
                 [&] { return queue_.bytes() >= maxBatchBytes_ / 2 || stop || stopped_; });
  }
  Upload u{.batch = queue_.take(maxBatchBytes_, UploadQueue::Clock::now())};
  // The wait above releases mu_, so another slot may have emptied the queue meanwhile. The claim
  // is undone before the upload is counted.
  if (u.batch.empty()) {
    s.busy = false;
    return std::nullopt;
  }
  ++inFlight_;
  lk.unlock();
  client::appendVPNPacketBatch(u.body, u.batch);
  return u;
}

// Must be called once for each upload nextUpload() returns, whatever the outcome: otherwise the
// slot stays busy and inFlight_ never returns to 0, which ends push()'s direct sends.
std::optional<PlainReply> PlainConnections::finishUpload(int slot, Upload& u) {
  Slot& s = *ups_[static_cast<std::size_t>(slot)];
  auto reply =
      s.conn.exchange(postHead_ + std::to_string(u.body.size()) + "\r\n\r\n", u.body, u.sent);
  std::lock_guard lk(mu_);
  s.busy = false;
  --inFlight_;
  return reply;
}

std::optional<PlainReply> PlainConnections::poll(int slot) {
  return downs_[static_cast<std::size_t>(slot)]->exchange(pollHead_, {}, false);
}

void PlainConnections::stop() {
  const std::uint64_t one = 1;
  // The eventfd is never read, so one write keeps it readable and ends every current and later
  // wait on all connections.
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
  {
    std::lock_guard lk(mu_);
    // Set under mu_, so an uploader cannot check its condition, miss the change and then sleep
    // through the notification.
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace qim::vpntestclient

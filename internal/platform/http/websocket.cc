// WebSocket connections on Beast's asynchronous stream, driven from blocking
// callers: each call posts its operation to the connection's strand and waits
// for its completion.
#include "internal/platform/http/websocket.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/platform/context.h"
#include "internal/platform/http/hijack.h"
#include "internal/platform/http/server.h"

namespace qim::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

const Error ErrWebSocketClosed = Error::sentinel("websocket: connection closed");
const Error ErrWebSocketMessageTooBig = Error::sentinel("websocket: read limit exceeded");

namespace {

// One blocking caller waiting for one operation on the strand at a time. It
// belongs to the connection, which every completion that finishes it holds
// alive, so the waiter is told after the lock is released.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  // Before the operation starts.
  void reset() {
    std::lock_guard lk(mu);
    done = false;
  }
  void finish(error_code e) {
    {
      std::lock_guard lk(mu);
      ec = e;
      done = true;
    }
    cv.notify_one();
  }
  error_code wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return ec;
  }
};

bool header_has_token(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.values(name))
    if (has_token(v, token)) return true;
  return false;
}

// The request as Beast's handshake takes it. (Handing Beast the request as
// text would go through its small fixed read buffer, which large headers
// such as signed leases overflow.)
websocket::request_type upgrade_request(const Request& r) {
  websocket::request_type req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  req.set(boost::beast::http::field::host, r.host);
  for (const auto& f : r.headers) req.insert(f.name, f.value);
  return req;
}

// The connection's socket as Beast's next layer. Beast's own teardown after a
// protocol error or an oversized message waits for the client to close its
// side, which a hostile client never does; this one closes at once.
//
// Beast reads a frame in two small reads (header, then payload), each a trip
// through the I/O loop. While the client keeps sending, a read also takes
// whatever else has arrived (up to kReadAhead) into a buffer of its own, and
// later reads are served from it: inside a drain() scope on the strand their
// completion runs once the current handler has returned, without another
// trip. Only one read is in flight at a time (Beast's rule).
class ServerSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  static constexpr std::size_t kReadAhead = 64 * 1024;
  static constexpr std::size_t kReadAheadFrom = 1024;
  using Clock = std::chrono::steady_clock;
  explicit ServerSocket(tcp::socket s) : s_(std::move(s)) { note_arrival(Clock::now()); }
  executor_type get_executor() noexcept { return s_.get_executor(); }
  // Bytes the HTTP layer read past the upgrade request are read first.
  void set_pending(std::string_view bytes) {
    in_.commit(asio::buffer_copy(in_.prepare(bytes.size()), asio::buffer(bytes)));
  }
  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (in_.size() > 0 && s_.is_open()) {
      const std::size_t n = asio::buffer_copy(b, in_.data());
      in_.consume(n);
      auto done = beast::bind_front_handler(std::forward<Handler>(h), error_code{}, n);
      if (draining_) {
        deferred_.emplace(std::move(done));
      } else {
        asio::post(s_.get_executor(), std::move(done));
      }
      return;
    }
    const std::size_t want = asio::buffer_size(b);
    auto ex = asio::get_associated_executor(h, s_.get_executor());
    auto got = [this, want, h = std::forward<Handler>(h)](error_code ec, std::size_t n) mutable {
      if (n > 0) note_arrival(Clock::now());
      if (n > want) {
        in_.commit(n - want);
      } else if (ahead_) {
        // Nothing came past what was asked: the client paused. Stop reading
        // ahead and give the buffer back, so an idle connection holds none.
        ahead_ = false;
        if (in_.size() == 0) in_.shrink_to_fit();
      } else if (n >= want && want >= kReadAheadFrom) {
        // A sizeable read filled to the brim: more is likely waiting. Small
        // exact reads (a pong, a frame header) say nothing of the kind.
        ahead_ = true;
      }
      drain([&] { h(ec, std::min(n, want)); });
    };
    if (ahead_) {
      s_.async_read_some(beast::buffers_cat(b, in_.prepare(kReadAhead)),
                         asio::bind_executor(ex, std::move(got)));
    } else {
      s_.async_read_some(b, asio::bind_executor(ex, std::move(got)));
    }
  }
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    return s_.async_write_some(b, std::forward<Handler>(h));
  }
  tcp::socket& socket() { return s_; }
  // When bytes last came from the peer; read from any thread.
  Clock::time_point last_arrival() const {
    return Clock::time_point(Clock::duration(last_arrival_.load(std::memory_order_relaxed)));
  }
  void note_arrival(Clock::time_point t) {
    last_arrival_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // On the strand: runs f, then every read completion served from the buffer
  // meanwhile, each after the one before has returned.
  template <typename F>
  void drain(F&& f) {
    if (draining_) return f();
    draining_ = true;
    f();
    while (deferred_) {
      auto next = std::move(*deferred_);
      deferred_.reset();
      next();
    }
    draining_ = false;
  }

  friend void beast_close_socket(ServerSocket& s) {
    error_code ignore;
    s.s_.close(ignore);
  }
  friend void teardown(beast::role_type, ServerSocket& s, error_code& ec) {
    s.s_.shutdown(tcp::socket::shutdown_both, ec);
    s.s_.close(ec);
  }
  template <typename Handler>
  friend void async_teardown(beast::role_type, ServerSocket& s, Handler&& h) {
    error_code ec;
    s.s_.shutdown(tcp::socket::shutdown_both, ec);
    s.s_.close(ec);
    asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(h), error_code{}));
  }

 private:
  tcp::socket s_;
  beast::flat_buffer in_;
  bool ahead_ = false;
  bool draining_ = false;
  std::optional<std::move_only_function<void()>> deferred_;
  std::atomic<Clock::rep> last_arrival_{0};
};

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  explicit Impl(tcp::socket sock)
      : strand(asio::make_strand(static_cast<asio::io_context&>(sock.get_executor().context()))),
        ws(std::move(sock)),
        write_timer(sock_context()),
        read_timer(sock_context()) {}

  asio::io_context& sock_context() {
    return static_cast<asio::io_context&>(ws.next_layer().socket().get_executor().context());
  }

  asio::strand<asio::io_context::executor_type> strand;
  websocket::stream<ServerSocket> ws;
  asio::steady_timer write_timer;
  // The read deadline's timer, on the strand; zero: no deadline.
  asio::steady_timer read_timer;
  std::chrono::milliseconds read_deadline{0};
  // Writes started and finished, counted on the strand: a timer that expired
  // just as its write finished may still run, and must then leave the
  // connection alone.
  std::uint64_t writes_started = 0;
  std::uint64_t writes_finished = 0;
  // Read-ahead: the next message is read while the caller handles the last
  // one, so reading and handling overlap, and a message already read is taken
  // without a trip through the strand. At most one finished message waits.
  struct ReadResult {
    error_code ec;
    bool text = false;
    std::string data;
  };
  std::mutex read_mu;               // guards the four below
  bool reading = false;             // a read is posted or in flight
  std::optional<ReadResult> ready;  // finished, not yet taken
  Waiter* read_waiter = nullptr;    // a read() waiting for the one in flight
  ReadResult* read_out = nullptr;   // where that read() takes it
  // On the strand only: what the read in flight fills. (A string as the
  // read's buffer would be zero-filled ahead of every chunk that arrives.)
  beast::flat_buffer read_buf;
  std::atomic<bool> closed{false};
  // Why the connection closed first, for the errors of later calls.
  std::mutex why_mu;
  std::optional<Error> why;
  std::atomic<bool> too_big{false};
  CancelCallback on_ctx_done;

  // The waits of the writer (and of the handshake before it) and of the
  // reader.
  Waiter op_wait, read_wait;

  std::mutex ops_mu;
  std::condition_variable ops_cv;
  int ops = 0;
  bool idle_wanted = false;  // the destructor waits for ops == 0

  void note(Error e) {
    std::lock_guard lk(why_mu);
    if (!why) why = std::move(e);
  }
  Error closed_error() {
    std::lock_guard lk(why_mu);
    if (why) return ErrWebSocketClosed.wrap(*why);
    return ErrWebSocketClosed;
  }

  // Marks the connection closed and wakes every pending operation. The socket
  // is shut down and closed on the strand only: Beast closes it by itself
  // after a protocol error, and its descriptor number may by then belong to
  // another connection.
  void close_now() {
    if (closed.exchange(true)) return;
    asio::dispatch(strand, [self = shared_from_this()] {
      error_code ignore;
      self->write_timer.cancel();
      self->read_timer.cancel();
      auto& sock = self->ws.next_layer().socket();
      sock.shutdown(tcp::socket::shutdown_both, ignore);
      sock.close(ignore);
    });
  }

  // Runs `start` on the strand and waits for the completion it reports.
  template <typename Start>
  error_code run(Start start) {
    auto self = shared_from_this();  // alive until end_op() returns
    begin_op();
    Waiter& waiter = op_wait;
    waiter.reset();
    asio::dispatch(strand, [self, &waiter, start = std::move(start)]() mutable {
      if (self->closed) return waiter.finish(asio::error::operation_aborted);
      start(waiter);
    });
    auto ec = waiter.wait();
    end_op();
    return ec;
  }

  // With `reading` set under read_mu, and read_mu released (the read may
  // run, and finish, on this thread).
  void begin_read() {
    asio::dispatch(strand, [self = shared_from_this()] { self->start_read(); });
  }
  // On the strand.
  void start_read() {
    if (closed) return read_done(asio::error::operation_aborted);
    read_buf.clear();
    ws.next_layer().drain([&] {
      ws.async_read(read_buf, asio::bind_executor(
                                  strand, [self = shared_from_this()](error_code ec, std::size_t) {
                                    self->read_done(ec);
                                  }));
    });
  }
  // On the strand: hands the message to a waiting read(), or keeps it, and
  // reads on while nothing failed.
  void read_done(error_code ec) {
    const auto data = read_buf.data();
    ReadResult r{ec, !ec && ws.got_text(),
                 std::string(static_cast<const char*>(data.data()), data.size())};
    read_buf.clear();
    Waiter* w = nullptr;
    bool next = false;
    {
      std::lock_guard lk(read_mu);
      reading = false;
      if (!read_waiter) {
        ready = std::move(r);
        return;
      }
      *read_out = std::move(r);
      w = std::exchange(read_waiter, nullptr);
      read_out = nullptr;
      next = reading = !ec && !closed;
    }
    if (next) start_read();
    w->finish(ec);
  }

  // On the strand. The timer is not moved on by every arrival: when it
  // fires it looks at the last one and waits for the rest of the deadline.
  void arm_read_deadline(ServerSocket::Clock::duration after) {
    read_timer.expires_after(after);
    read_timer.async_wait(asio::bind_executor(strand, [self = shared_from_this()](error_code ec) {
      if (!ec && !self->closed) self->check_read_deadline();
    }));
  }
  void check_read_deadline() {
    const auto now = ServerSocket::Clock::now();
    auto& sock = ws.next_layer();
    bool caller_behind;
    {
      std::lock_guard lk(read_mu);
      caller_behind = !reading;
    }
    // No read is wanted (a message waits for read()): the silence is ours.
    if (caller_behind) sock.note_arrival(now);
    const auto idle = now - sock.last_arrival();
    if (idle >= read_deadline) {
      note(Error("websocket: read deadline exceeded"));
      close_now();
      return;
    }
    arm_read_deadline(read_deadline - idle);
  }

  void begin_op() {
    std::lock_guard lk(ops_mu);
    ++ops;
  }
  // The caller holds the connection alive until this returns.
  void end_op() {
    bool idle;
    {
      std::lock_guard lk(ops_mu);
      idle = --ops == 0 && idle_wanted;
    }
    if (idle) ops_cv.notify_one();
  }

  void wait_idle() {
    std::unique_lock lk(ops_mu);
    idle_wanted = true;
    ops_cv.wait(lk, [&] { return ops == 0; });
  }

  // `close_code` non-zero: a close frame with that code instead of data.
  Status write(bool ping, std::string_view data, std::chrono::milliseconds deadline,
               std::uint16_t close_code = 0) {
    if (closed) return fail(closed_error());
    auto ec = run([this, ping, data, deadline, close_code](Waiter& waiter) {
      auto self = shared_from_this();
      const std::uint64_t seq = ++writes_started;
      if (deadline.count() > 0) {
        write_timer.expires_after(deadline);
        write_timer.async_wait(asio::bind_executor(strand, [self, seq](error_code ec) {
          // Cancelled, or expired just as its write finished.
          if (ec || self->writes_finished >= seq) return;
          self->note(Error("websocket: write deadline exceeded"));
          self->close_now();
        }));
      }
      auto done = asio::bind_executor(strand, [self, seq, &waiter](error_code ec, auto...) {
        self->writes_finished = seq;
        self->write_timer.cancel();
        waiter.finish(ec);
      });
      if (close_code != 0) {
        ws.async_close(websocket::close_reason(close_code), std::move(done));
      } else if (ping) {
        ws.async_ping(websocket::ping_data(data.data(), data.size()), std::move(done));
      } else {
        ws.binary(true);
        ws.async_write(asio::buffer(data.data(), data.size()), std::move(done));
      }
    });
    if (ec) {
      if (!closed) note(Error(ec.message()));
      close_now();
      return fail(closed_error());
    }
    return ok();
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  impl_->close_now();
  impl_->wait_idle();
}

Result<std::unique_ptr<WebSocket>> WebSocket::accept(ResponseWriter& w, Request& r,
                                                     WebSocketOptions options) {
  auto refuse = [&](std::string_view why, int status) -> Error {
    error(w, std::string("websocket: ") + std::string(why), status);
    return Error(fmt::format("websocket: upgrade refused: {}", why));
  };
  if (r.proto_major != 1 || r.proto_minor != 1) return fail(refuse("bad HTTP version", 400));
  if (r.method != "GET") return fail(refuse("request method is not GET", 400));
  if (r.host.empty()) return fail(refuse("no Host", 400));
  if (!header_has_token(r.headers, "Connection", "upgrade"))
    return fail(refuse("'upgrade' token not found in 'Connection' header", 400));
  if (!header_has_token(r.headers, "Upgrade", "websocket"))
    return fail(refuse("'websocket' token not found in 'Upgrade' header", 400));
  auto key = r.headers.get("Sec-WebSocket-Key");
  if (key.empty() || key.size() > 24)
    return fail(refuse("'Sec-WebSocket-Key' header is missing or invalid", 400));
  auto version = r.headers.get("Sec-WebSocket-Version");
  if (version.empty()) return fail(refuse("'Sec-WebSocket-Version' header is missing", 400));
  if (version != "13") {
    w.header().set("Sec-WebSocket-Version", "13");
    return fail(refuse("unsupported version", 426));
  }
  auto* hj = w.hijacker();
  if (!hj) return fail(refuse("connection cannot be taken over", 500));
  auto conn = hj->hijack();
  if (!conn && is(conn.error(), ErrHijackLimit)) {
    w.header().set("Connection", "close");  // its slot goes back too
    return fail(refuse("too many open connections", 503));
  }
  if (!conn) return fail(conn.error());

  if (options.receive_buffer_bytes > 0) {
    const int bytes = options.receive_buffer_bytes;
    ::setsockopt((*conn)->socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  auto impl = std::make_shared<Impl>(std::move((*conn)->socket));
  impl->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(boost::beast::http::field::server); }));
  if (options.read_limit) impl->ws.read_message_max(options.read_limit);
  impl->ws.auto_fragment(false);
  // The closing handshake after a protocol error or an oversized message
  // waits this long for the client's answer; data reads have no time limit.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(5);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  impl->ws.set_option(limits);
  impl->ws.next_layer().set_pending((*conn)->buffered);
  const websocket::request_type upgrade = upgrade_request(r);
  auto ec = impl->run([impl_raw = impl.get(), &upgrade](Waiter& waiter) {
    impl_raw->ws.async_accept(
        upgrade,
        asio::bind_executor(impl_raw->strand, [self = impl_raw->shared_from_this(),
                                               &waiter](error_code ec) { waiter.finish(ec); }));
  });
  std::unique_ptr<WebSocket> out(new WebSocket(impl));
  if (ec) {
    out->close();
    return fail(Error(fmt::format("websocket: handshake: {}", ec.message())));
  }
  if (options.read_deadline.count() > 0) {
    impl->read_deadline = options.read_deadline;
    asio::dispatch(impl->strand, [impl] {
      impl->ws.next_layer().note_arrival(ServerSocket::Clock::now());
      impl->arm_read_deadline(impl->read_deadline);
    });
  }
  std::weak_ptr<Impl> weak = impl;
  impl->on_ctx_done = r.context().on_done([weak] {
    if (auto s = weak.lock()) {
      s->note(Error("request context ended"));
      s->close_now();
    }
  });
  return out;
}

Result<WebSocket::Message> WebSocket::read() {
  const auto keep = impl_;  // alive until end_op() returns
  auto& s = *keep;
  if (s.closed) return fail(s.closed_error());
  Impl::ReadResult got;
  Waiter& waiter = s.read_wait;
  bool wait = false;
  bool start = false;
  s.begin_op();
  {
    std::lock_guard lk(s.read_mu);
    if (s.ready) {
      got = std::move(*s.ready);
      s.ready.reset();
      start = s.reading = !got.ec && !s.closed;
    } else {
      waiter.reset();
      s.read_waiter = &waiter;
      s.read_out = &got;
      wait = true;
      start = !s.reading;
      s.reading = true;
    }
  }
  if (start) {
    // The read deadline counts from when a read is wanted again.
    s.ws.next_layer().note_arrival(ServerSocket::Clock::now());
    s.begin_read();
  }
  const error_code ec = wait ? waiter.wait() : got.ec;
  s.end_op();
  if (ec) {
    if (ec == websocket::error::message_too_big) {
      s.note(Error(ErrWebSocketMessageTooBig));
      s.close_now();
      return fail(ErrWebSocketMessageTooBig);
    }
    if (!s.closed) s.note(Error(ec.message()));
    s.close_now();
    return fail(s.closed_error());
  }
  return Message{.type = got.text ? MessageType::text : MessageType::binary,
                 .data = std::move(got.data)};
}

Status WebSocket::write_binary(std::string_view data, std::chrono::milliseconds deadline) {
  return impl_->write(false, data, deadline);
}

Status WebSocket::write_ping(std::string_view payload, std::chrono::milliseconds deadline) {
  if (payload.size() > 125) return fail("websocket: ping payload longer than 125 bytes");
  return impl_->write(true, payload, deadline);
}

void WebSocket::close_with(std::uint16_t code, std::chrono::milliseconds deadline) {
  (void)impl_->write(false, {}, deadline, code);
  impl_->close_now();
}

void WebSocket::close() { impl_->close_now(); }

bool WebSocket::closed() const { return impl_->closed; }

std::chrono::steady_clock::time_point WebSocket::last_received() const {
  return impl_->ws.next_layer().last_arrival();
}

int WebSocket::receive_buffer_bytes() const {
  int bytes = 0;
  socklen_t len = sizeof bytes;
  if (::getsockopt(impl_->ws.next_layer().socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes,
                   &len) != 0) {
    return -1;
  }
  return bytes;
}

}  // namespace qim::platform::http

// One server connection: reads requests with Beast's parser, runs the handler
// on the connection's thread, and writes replies in Go's framing.
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <ctime>

#include "internal/platform/http/hijack.h"
#include "internal/platform/http/request_reader.h"
#include "internal/platform/http/server_core.h"
#include "internal/platform/http/sniff.h"
#include "internal/platform/http/url.h"

namespace qim::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Waits on the connection thread for one operation run by the I/O threads.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  size_t n = 0;
  void finish(error_code e, size_t count) {
    std::lock_guard lk(mu);
    if (done) return;
    ec = e;
    n = count;
    done = true;
    cv.notify_one();
  }
  std::pair<error_code, size_t> wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return {ec, n};
  }
};

// Finishes its waiter as aborted when the last handler holding it is
// destroyed uncalled (a throw on an I/O thread unwound the operation), so the
// connection thread never waits for a completion that will not come.
struct WaiterGuard {
  std::shared_ptr<Waiter> w;
  ~WaiterGuard() {
    if (w) w->finish(boost::asio::error::operation_aborted, 0);
  }
};

// A guard for `w`, to be held by every handler of its operation.
std::shared_ptr<WaiterGuard> guard(const std::shared_ptr<Waiter>& w) {
  auto g = std::make_shared<WaiterGuard>();
  g->w = w;
  return g;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return a.to_v6().to_v4().to_string() + ":" + std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string http_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool has_token(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    auto comma = v.find(',');
    auto part = v.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (iequals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

bool body_allowed_for(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

constexpr size_t kWriteBuffer = 4096;
constexpr size_t kMaxPostHandlerRead = 256 << 10;
constexpr size_t kBodyReadBuffer = 64 << 10;

}  // namespace

struct Conn::Impl {
  Impl(Conn& c, tcp::socket s)
      : conn(c),
        strand(asio::make_strand(c.core_.ioc)),
        sock(std::move(s)),
        read_timer(strand),
        write_timer(strand) {
    // Before the connection is published: nothing else touches the socket.
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    auto le = sock.local_endpoint(ec);
    if (!ec) local_addr = endpoint_text(le);
    auto re = sock.remote_endpoint(ec);
    if (!ec) remote_addr = endpoint_text(re);
  }

  asio::io_context& conn_ioc() { return conn.core_.ioc; }
  bool try_hijack() { return conn.core_.try_hijack(conn.id_); }
  bool shutting_down() const {
    std::lock_guard lk(conn.core_.mu);
    return conn.core_.shutting_down;
  }

  Conn& conn;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket sock;
  asio::steady_timer read_timer;
  asio::steady_timer write_timer;
  beast::flat_buffer buf;
  std::optional<RequestParser> parser;
  std::string local_addr, remote_addr;

  // Per request, touched by the I/O threads only through the strand.
  std::mutex req_mu;
  std::optional<CancelFunc> cancel_req;
  // close_now ran; set under req_mu before it cancels, read on the strand.
  std::atomic<bool> closed{false};

  bool broken = false;  // the stream cannot carry another request
  bool body_over_limit = false;
  std::atomic<bool> peer_closed{false};  // seen by the background read
  bool close_after = false;              // close once this reply is done
  bool body_done = false;
  std::optional<Error> body_error;
  bool expect_continue = false;
  bool continue_sent = false;
  bool hijacked = false;
  bool committed = false;  // reply headers sent
  bool answered = false;   // the server answered in the handler's stead (408)
  bool draining = false;   // reading an unread body before the reply
  std::chrono::steady_clock::time_point request_deadline{};  // for its body

  // Background read watching for the client's close while the handler runs.
  std::shared_ptr<Waiter> bg;
  char bg_byte[512];
  size_t bg_n = 0;

  template <typename Init>
  std::pair<error_code, size_t> run(Init init) {
    auto w = std::make_shared<Waiter>();
    auto self = conn.shared_from_this();
    asio::post(strand, [this, self, w, g = guard(w), init = std::move(init)]() mutable {
      init(asio::bind_executor(strand, [w, g](error_code ec, size_t n) { w->finish(ec, n); }));
    });
    return w->wait();
  }

  void cancel_request() {
    std::lock_guard lk(req_mu);
    if (cancel_req) (*cancel_req)();
  }

  error_code read_header(std::chrono::milliseconds timeout) {
    auto self = conn.shared_from_this();
    auto [ec, n] = run([this, self, timeout](auto done) {
      if (closed) return done(asio::error::operation_aborted, 0);
      if (timeout.count() > 0) {
        read_timer.expires_after(timeout);
        read_timer.async_wait([this, self](error_code e) {
          if (!e) {
            error_code ignore;
            sock.close(ignore);
          }
        });
      }
      bhttp::async_read_header(
          sock, buf, *parser,
          asio::bind_executor(strand, [this, self, done](error_code e, size_t k) mutable {
            read_timer.cancel();
            done(e, k);
          }));
    });
    return ec;
  }

  // A reply piece owned by the connection while its write is in flight.
  struct OwnedWrite {
    std::string head, chunk, body;
    std::vector<asio::const_buffer> bufs;
  };
  std::shared_ptr<Waiter> inflight;           // the write started by start_write, if any
  std::shared_ptr<OwnedWrite> inflight_data;  // its bytes; reusable once it completed

  Status write_error(error_code ec) {
    broken = true;
    cancel_request();
    return fail(errorf("write tcp {}->{}: {}", local_addr, remote_addr, lower(ec.message())));
  }

  // Waits for the write in flight; its error, if it failed.
  Status wait_write() {
    if (!inflight) return ok();
    auto [ec, n] = inflight->wait();
    inflight.reset();
    if (ec) return write_error(ec);
    return ok();
  }

  // Starts writing `data` and returns at once, so the handler produces the
  // next piece while this one is sent; one write is in flight at a time.
  Status start_write(std::shared_ptr<OwnedWrite> data) {
    if (auto st = wait_write(); !st) return st;
    if (broken) return fail("write on a broken connection");
    auto self = conn.shared_from_this();
    auto timeout = conn.core_.opts.write_timeout;
    auto w = std::make_shared<Waiter>();
    inflight = w;
    inflight_data = data;
    asio::post(strand, [this, self, w, g = guard(w), data, timeout] {
      if (closed) return w->finish(asio::error::operation_aborted, 0);
      if (timeout.count() > 0) {
        write_timer.expires_after(timeout);
        write_timer.async_wait([this, self](error_code e) {
          if (!e) {
            error_code ignore;
            sock.close(ignore);
          }
        });
      }
      asio::async_write(sock, data->bufs,
                        asio::bind_executor(strand, [this, self, w, g, data](error_code e, size_t k) {
                          write_timer.cancel();
                          w->finish(e, k);
                        }));
    });
    return ok();
  }

  Status write_raw(std::vector<asio::const_buffer> bufs) {
    if (auto st = wait_write(); !st) return st;
    if (broken) return fail("write on a broken connection");
    auto self = conn.shared_from_this();
    auto timeout = conn.core_.opts.write_timeout;
    auto [ec, n] = run([this, self, &bufs, timeout](auto done) {
      if (closed) return done(asio::error::operation_aborted, 0);
      if (timeout.count() > 0) {
        write_timer.expires_after(timeout);
        write_timer.async_wait([this, self](error_code e) {
          if (!e) {
            error_code ignore;
            sock.close(ignore);
          }
        });
      }
      asio::async_write(
          sock, bufs,
          asio::bind_executor(strand, [this, self, done](error_code e, size_t k) mutable {
            write_timer.cancel();
            done(e, k);
          }));
    });
    if (ec) return write_error(ec);
    return ok();
  }

  Status write_raw(std::string_view s) { return write_raw({asio::buffer(s.data(), s.size())}); }

  void start_bg_read() {
    if (bg || broken || hijacked || buf.size() > 0) return;
    bg = std::make_shared<Waiter>();
    bg_n = 0;
    auto self = conn.shared_from_this();
    auto w = bg;
    asio::post(strand, [this, self, w, g = guard(w)] {
      if (closed) return w->finish(asio::error::operation_aborted, 0);
      sock.async_read_some(asio::buffer(bg_byte),
                           asio::bind_executor(strand, [this, self, w, g](error_code e, size_t k) {
                             bg_n = k;
                             if (e && e != asio::error::operation_aborted && k == 0) {
                               // The client closed its side or the connection broke.
                               peer_closed = true;
                               cancel_request();
                             }
                             w->finish(e, k);
                           }));
    });
  }

  void stop_bg_read() {
    if (!bg) return;
    auto self = conn.shared_from_this();
    auto w = bg;
    asio::post(strand, [this, self, w] {
      std::lock_guard lk(w->mu);
      if (!w->done) {
        error_code ignore;
        sock.cancel(ignore);
      }
    });
    w->wait();
    bg.reset();
    if (bg_n > 0) {
      auto dst = buf.prepare(bg_n);
      std::memcpy(dst.data(), bg_byte, bg_n);
      buf.commit(bg_n);
      bg_n = 0;
    }
  }

  struct BodyRead {
    bool pending = true;
    bool timed_out = false;  // its timer cancelled it
  };

  // Reads the next body bytes into `out`.
  Result<size_t> read_body(std::span<char> out, bool reply_started) {
    if (body_done) return 0;
    if (body_error) return fail(*body_error);
    if (hijacked) return fail(ErrHijacked);
    if (expect_continue && !continue_sent && !reply_started) {
      continue_sent = true;
      if (auto st = write_raw("HTTP/1.1 100 Continue\r\n\r\n"); !st) return fail(st.error());
    }
    // The parser reads no more than the buffer holds; a small buffer after
    // the headers would turn a large body into 512-byte reads.
    if (buf.capacity() < kBodyReadBuffer) buf.reserve(kBodyReadBuffer);
    auto self = conn.shared_from_this();
    const auto& opts = conn.core_.opts;
    for (;;) {
      auto& body = parser->get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      // No progress for body_read_timeout, or the request's deadline, ends
      // the read; zero: none.
      auto wait = opts.body_read_timeout;
      if (opts.request_read_timeout.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            request_deadline - std::chrono::steady_clock::now());
        left = std::max(left, std::chrono::milliseconds(1));
        if (wait.count() == 0 || left < wait) wait = left;
      }
      // Touched on the strand only until the read completes; a timer that
      // fires after its read leaves the next one alone.
      auto rs = std::make_shared<BodyRead>();
      auto [ec, n] = run([this, self, wait, rs](auto done) {
        if (closed) return done(asio::error::operation_aborted, 0);
        if (wait.count() > 0) {
          read_timer.expires_after(wait);
          read_timer.async_wait([this, self, rs](error_code e) {
            if (e || !rs->pending) return;
            rs->timed_out = true;
            error_code ignore;
            sock.cancel(ignore);
          });
        }
        bhttp::async_read_some(
            sock, buf, *parser,
            asio::bind_executor(strand, [this, self, rs, done](error_code e, size_t k) mutable {
              rs->pending = false;
              read_timer.cancel();
              done(e, k);
            }));
      });
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = out.size() - parser->get().body().size;
      if (ec == asio::error::operation_aborted && rs->timed_out) return body_timeout(got);
      if (ec) {
        close_after = true;
        if (ec == bhttp::error::body_limit) {
          body_error = ErrBodyTooLarge;
        } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
                   ec == asio::error::eof) {
          body_error = Error("unexpected EOF");
        } else {
          body_error = errorf("read tcp {}->{}: {}", local_addr, remote_addr, lower(ec.message()));
        }
        if (got > 0) return got;
        return fail(*body_error);
      }
      if (parser->is_done()) {
        body_done = true;
        start_bg_read();
      }
      if (got > 0 || body_done) return got;
    }
  }

  // The body stopped arriving in time: the request ends, and the client is
  // told so (408) unless the reply has started; the connection then closes.
  Result<size_t> body_timeout(size_t got) {
    close_after = true;
    body_error = errorf("read tcp {}->{}: i/o timeout", local_addr, remote_addr);
    if (!committed && !draining && !answered) {
      answered = true;
      (void)write_raw(bad_request_reply(408));
    }
    cancel_request();
    if (got > 0) return got;
    return fail(*body_error);
  }
};

namespace {

class ConnBody : public BodyReader {
 public:
  ConnBody(Conn::Impl& c, const bool& started) : c_(c), started_(started) {}
  Result<size_t> read(std::span<char> out) override { return c_.read_body(out, started_); }

 private:
  Conn::Impl& c_;
  const bool& started_;
};

// The reply of one request.
class ConnWriter : public ResponseWriter, public Hijacker {
 public:
  ConnWriter(Conn::Impl& c, const Request& r) : c_(c), req_(r) {}

  Headers& header() override { return status_ ? discarded_ : headers_; }

  void write_header(int status) override {
    if (c_.hijacked || status_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    if (auto cl = headers_.find("Content-Length")) {
      try {
        declared_ = std::stoll(std::string(*cl));
      } catch (...) {
        headers_.del("Content-Length");
      }
    }
  }

  Status write(std::string_view data) override {
    if (c_.hijacked) return fail(ErrHijacked);
    if (aborted_ || c_.answered) return fail(ErrAborted);
    write_header(200);
    if (data.empty()) return ok();
    if (!body_allowed_for(status_)) return fail(ErrBodyNotAllowed);
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
      return fail(ErrContentLength);
    if (sniff_.empty() && written_ == 0) sniff_ = std::string(data.substr(0, 512));
    written_ += static_cast<int64_t>(data.size());
    if (req_.method == "HEAD") return ok();
    pending_.append(data);
    if (pending_.size() > kWriteBuffer) return send_behind();
    return ok();
  }

  Status flush() override {
    if (c_.hijacked) return fail(ErrHijacked);
    if (aborted_ || c_.answered) return fail(ErrAborted);
    write_header(200);
    return send(false);
  }

  Hijacker* hijacker() override { return this; }

  void abort() override {
    if (c_.hijacked) return;
    aborted_ = true;
    c_.close_after = true;
    pending_.clear();
  }

  Result<std::unique_ptr<HijackedConn>> hijack() override {
    if (c_.hijacked) return fail(ErrHijacked);
    (void)c_.wait_write();
    if (c_.committed || c_.answered) return fail("http: response already written");
    c_.stop_bg_read();
    if (c_.broken) return fail("http: connection is broken");
    if (!c_.try_hijack()) {
      c_.start_bg_read();
      return fail(ErrHijackLimit);
    }
    auto self = c_.conn.shared_from_this();
    auto out = std::make_unique<HijackedConn>(HijackedConn{tcp::socket(c_.conn_ioc()), {}});
    auto* dst = out.get();
    c_.run([this, self, dst](auto done) {
      dst->socket = std::move(c_.sock);
      done(error_code{}, 0);
    });
    auto data = c_.buf.data();
    dst->buffered.assign(static_cast<const char*>(data.data()), data.size());
    c_.buf.consume(c_.buf.size());
    c_.hijacked = true;
    return out;
  }

  // After the handler returned.
  void finish() {
    if (c_.hijacked) return;
    bool written = c_.wait_write().has_value();
    c_.inflight_data.reset();  // an idle connection keeps no reply buffer
    if (!written || aborted_ || c_.answered) return;
    write_header(200);
    if (!send(true)) return;
    if (chunked_) {
      if (!c_.write_raw("0\r\n\r\n")) return;
    }
    if (declared_ >= 0 && written_ < declared_ && req_.method != "HEAD") c_.close_after = true;
  }

 private:
  // Sends the headers (once) and the pending body, and returns once they
  // are written.
  Status send(bool final) {
    if (auto st = c_.wait_write(); !st) return st;
    if (c_.broken) return fail("http: connection is broken");
    std::string head;
    if (!c_.committed) {
      head = commit(final);
      c_.committed = true;
    }
    std::string chunk_head;
    std::vector<asio::const_buffer> bufs;
    if (!head.empty()) bufs.push_back(asio::buffer(head));
    if (!pending_.empty()) {
      if (chunked_) {
        chunk_head = fmt::format("{:x}\r\n", pending_.size());
        bufs.push_back(asio::buffer(chunk_head));
        bufs.push_back(asio::buffer(pending_));
        bufs.push_back(asio::buffer("\r\n", 2));
      } else {
        bufs.push_back(asio::buffer(pending_));
      }
    }
    if (bufs.empty()) return ok();
    auto st = c_.write_raw(std::move(bufs));
    pending_.clear();
    return st;
  }

  // As send(false), but returns once the write has started: the body moves
  // into a buffer the connection owns until it is written, and the buffer
  // of the write before takes its place.
  Status send_behind() {
    if (auto st = c_.wait_write(); !st) return st;
    if (c_.broken) return fail("http: connection is broken");
    auto data = std::move(c_.inflight_data);
    if (!data) data = std::make_shared<Conn::Impl::OwnedWrite>();
    data->head.clear();
    data->chunk.clear();
    data->body.clear();
    data->bufs.clear();
    if (!c_.committed) {
      data->head = commit(false);
      c_.committed = true;
    }
    data->body.swap(pending_);
    if (!data->head.empty()) data->bufs.push_back(asio::buffer(data->head));
    if (chunked_) {
      data->chunk = fmt::format("{:x}\r\n", data->body.size());
      data->bufs.push_back(asio::buffer(data->chunk));
    }
    data->bufs.push_back(asio::buffer(data->body));
    if (chunked_) data->bufs.push_back(asio::buffer("\r\n", 2));
    return c_.start_write(std::move(data));
  }

  // The status line and headers; decides the framing.
  std::string commit(bool final) {
    Headers& h = headers_;
    bool allowed = body_allowed_for(status_);
    // Go's rule: consume a small unread body before replying so the
    // connection can be reused; a large one closes it.
    if (!c_.body_done && !c_.body_error) {
      if (c_.expect_continue && !c_.continue_sent) {
        c_.close_after = true;
      } else {
        char sink[16384];
        size_t total = 0;
        bool started = false;
        c_.draining = true;
        while (!c_.body_done && total <= kMaxPostHandlerRead) {
          auto n = c_.read_body(std::span<char>(sink, sizeof sink), started);
          if (!n || *n == 0) break;
          total += *n;
        }
        c_.draining = false;
        if (!c_.body_done) c_.close_after = true;
      }
    }
    if (req_.proto_major < 1 || (req_.proto_major == 1 && req_.proto_minor < 1)) {
      if (!has_token(req_.headers.get("Connection"), "keep-alive")) c_.close_after = true;
    }
    if (has_token(req_.headers.get("Connection"), "close") || c_.shutting_down() ||
        req_.body_limit_hit())
      c_.close_after = true;
    if (has_token(h.get("Connection"), "close")) c_.close_after = true;
    if (!h.has("Date")) h.set("Date", http_date());
    if (allowed && !h.has("Content-Type") && written_ > 0 && !h.has("Transfer-Encoding"))
      h.set("Content-Type", std::string(detect_content_type(sniff_)));
    if (!allowed) {
      h.del("Transfer-Encoding");
    } else if (!h.has("Content-Length")) {
      if (final && !(req_.method == "HEAD" && written_ == 0)) {
        h.set("Content-Length", std::to_string(written_));
      } else if (!final && req_.method != "HEAD") {
        if (req_.proto_major == 1 && req_.proto_minor >= 1) {
          h.set("Transfer-Encoding", "chunked");
          chunked_ = true;
        } else {
          c_.close_after = true;
        }
      }
    }
    if (c_.close_after && !has_token(h.get("Connection"), "close")) {
      h.del("Connection");
      if (req_.proto_major == 1 && req_.proto_minor >= 1) h.set("Connection", "close");
    } else if (!c_.close_after && req_.proto_minor == 0 && !h.has("Connection")) {
      h.set("Connection", "keep-alive");
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, status_text(status_));
    if (status_text(status_).empty())
      out = fmt::format("HTTP/1.1 {} status code {}\r\n", status_, status_);
    for (const auto& f : h) {
      // Reply headers never carry a line break (header injection).
      bool bad = false;
      for (char ch : f.name) bad |= (ch == '\r' || ch == '\n' || ch == ':' || ch == ' ');
      if (bad || f.name.empty()) continue;
      std::string v = f.value;
      for (auto& ch : v)
        if (ch == '\r' || ch == '\n') ch = ' ';
      out += f.name;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  Conn::Impl& c_;
  const Request& req_;
  Headers headers_, discarded_;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool chunked_ = false;
  bool aborted_ = false;
  std::string pending_;
  std::string sniff_;
};

}  // namespace

Conn::Conn(Server::Core& core, tcp::socket socket, uint64_t id)
    : core_(core), id_(id), impl_(std::make_unique<Impl>(*this, std::move(socket))) {}

Conn::~Conn() = default;

void Conn::close_now() {
  auto self = shared_from_this();
  Impl* im = impl_.get();
  {
    // A request registering its cancel function after this sees the flag.
    std::lock_guard lk(im->req_mu);
    im->closed = true;
    if (im->cancel_req) (*im->cancel_req)();
  }
  asio::post(im->strand, [self, im] {
    error_code ignore;
    im->sock.shutdown(tcp::socket::shutdown_both, ignore);
    im->sock.close(ignore);
    im->read_timer.cancel();
    im->write_timer.cancel();
  });
}

void Conn::run() {
  Impl& c = *impl_;
  const ServerOptions& opts = core_.opts;
  bool first = true;
  while (core_.idle_unless_shutting_down(id_)) {
    auto timeout = opts.read_header_timeout;
    if (!first && opts.idle_timeout.count() > 0) timeout = opts.idle_timeout;
    first = false;
    c.parser.emplace(opts);
    error_code ec = c.read_header(timeout);
    if (ec == bhttp::error::need_buffer) ec = {};
    // A declared length over the limit: the handler still runs, and its
    // first body read fails, as with Go's MaxBytesReader.
    c.body_over_limit = ec == bhttp::error::body_limit;
    if (c.body_over_limit) ec = {};
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        (void)c.write_raw(bad_request_reply(431));
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        (void)c.write_raw(bad_request_reply(400));
      }
      break;
    }
    if (!core_.begin_request(id_)) break;  // evicted: its slot is taken
    c.request_deadline = std::chrono::steady_clock::now() + opts.request_read_timeout;
    if (!serve_one()) break;
  }
  if (!c.hijacked) {
    c.stop_bg_read();
    auto self = shared_from_this();
    c.run([&c, self](auto done) {
      error_code ignore;
      c.sock.shutdown(tcp::socket::shutdown_send, ignore);
      c.sock.close(ignore);
      done(error_code{}, 0);
    });
  }
}

bool Conn::serve_one() {
  Impl& c = *impl_;
  Request req;
  if (auto bad = fill_request(c.parser->get(), req)) {
    (void)c.write_raw(bad_request_reply(bad->status, bad->detail));
    return false;
  }
  req.remote_addr = c.remote_addr;
  req.local_addr = c.local_addr;

  auto [ctx, cancel] = with_cancel(Context::background());
  {
    std::lock_guard lk(c.req_mu);
    c.cancel_req = cancel;
    if (c.closed) cancel();
  }
  req.set_context(ctx);
  c.close_after = false;
  c.committed = false;
  c.answered = false;
  c.continue_sent = false;
  c.body_error.reset();
  c.body_done = c.parser->is_done();
  if (c.body_over_limit) {
    c.body_error = ErrBodyTooLarge;
    c.body_done = false;
    c.close_after = true;
  }
  c.expect_continue = req.proto_minor >= 1 && iequals(req.headers.get("Expect"), "100-continue");
  ConnWriter w(c, req);
  req.set_body(std::make_unique<ConnBody>(c, c.committed));
  if (c.body_done) c.start_bg_read();

  try {
    core_.handler->serve_http(w, req);
  } catch (const std::exception& e) {
    core_.log(fmt::format("http: panic serving {}: {}", c.remote_addr, e.what()));
    c.close_after = true;
    c.broken = true;
  } catch (...) {
    core_.log(fmt::format("http: panic serving {}", c.remote_addr));
    c.close_after = true;
    c.broken = true;
  }
  if (c.hijacked) {
    core_.set_state(id_, Server::Core::State::hijacked);
    cancel();
    return false;
  }
  w.finish();
  cancel();
  c.stop_bg_read();
  {
    std::lock_guard lk(c.req_mu);
    c.cancel_req.reset();
  }
  if (c.broken || c.close_after || !c.body_done || c.peer_closed) return false;
  return true;
}

}  // namespace qim::platform::http

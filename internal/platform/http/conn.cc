// One server connection: reads requests with Beast's parser, runs the handler
// on the connection's thread, and writes replies in Go's framing. The
// connection's thread does the socket's reads and writes itself; a peer watch
// sees the client go away while the handler runs.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <ctime>
#include <mutex>
#include <span>
#include <utility>

#include "internal/platform/http/conn_socket.h"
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

bool body_allowed_for(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

constexpr size_t kWriteBuffer = 4096;
constexpr size_t kMaxPostHandlerRead = 256 << 10;
constexpr size_t kBodyReadBuffer = 64 << 10;

}  // namespace

struct Conn::Impl : GiveWay {
  Impl(Conn& c, tcp::socket s) : conn(c), sock(take_fd(s)) {
    // A client waiting at the connection bound may take this slot.
    sock.on_write_stall(c.core_.opts.stalled_write_gives_way, [&c] { c.core_.write_stalled(); });
  }
  // Also when run() ended by a throw: the watch must not outlive the socket.
  ~Impl() { stop_watch(); }

  // Sets the socket up and takes its descriptor out of the I/O threads'
  // reach: the connection's thread does its own I/O, and data arriving for
  // it wakes nobody else.
  int take_fd(tcp::socket& s) {
    error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    s.set_option(asio::socket_base::keep_alive(true), ec);
    auto le = s.local_endpoint(ec);
    if (!ec) {
      local_addr = endpoint_text(le);
      v6 = le.address().is_v6();
    }
    auto re = s.remote_endpoint(ec);
    if (!ec) remote_addr = endpoint_text(re);
    return s.release(ec);
  }

  asio::io_context& conn_ioc() { return conn.core_.ioc; }
  bool try_hijack() { return conn.core_.try_hijack(conn.id_); }
  // The hijack failed after try_hijack(): the request goes on.
  void undo_hijack() { conn.core_.set_state(conn.id_, Server::Core::State::active); }
  bool shutting_down() const {
    std::lock_guard lk(conn.core_.mu);
    return conn.core_.shutting_down;
  }

  Conn& conn;
  std::string local_addr, remote_addr;
  // The client a trusted front named for the request in progress.
  std::string forwarded_holder;
  bool v6 = false;
  ConnSocket sock;
  // Bounded, as the parser holds a chunk's size line or the trailers whole.
  beast::flat_buffer buf{read_buffer_limit(conn.core_.opts)};
  std::optional<RequestParser> parser;

  std::mutex req_mu;
  std::optional<CancelFunc> cancel_req;  // under req_mu
  // close_now ran; set under req_mu before it cancels.
  std::atomic<bool> closed{false};

  bool broken = false;  // the stream cannot carry another request
  bool body_over_limit = false;
  std::atomic<bool> peer_closed{false};  // seen by the peer watch
  bool close_after = false;              // close once this reply is done
  bool body_done = false;
  std::optional<Error> body_error;
  bool expect_continue = false;
  bool continue_sent = false;
  bool hijacked = false;
  bool committed = false;  // reply headers sent
  bool answered = false;   // the server answered in the handler's stead (408)
  bool draining = false;   // reading an unread body before the reply
  std::chrono::steady_clock::time_point request_began{};  // its body's deadline counts from here
  // The peer watch of the running handler, while the socket has nothing
  // else to read; 0: none.
  uint64_t watch = 0;

  // Whether the request in progress can give its place up at the bound.
  GiveWayState gw{conn.core_.opts.slow_body_window, conn.core_.opts.slow_body_min_bytes};

  Context wait_context(const Context& request_ctx) override {
    return gw.wait_context(request_ctx, !committed && !hijacked);
  }
  bool asked() const override { return gw.asked(); }
  void stop_waiting() { gw.stop_waiting(); }

  void cancel_request() {
    std::lock_guard lk(req_mu);
    if (cancel_req) (*cancel_req)();
  }

  error_code read_header(std::chrono::milliseconds timeout) {
    sock.set_timeout(timeout);
    error_code ec;
    bhttp::read_header(sock, buf, *parser, ec);
    return ec;
  }

  // Waits for the first bytes of a keep-alive connection's next request,
  // for the idle time-out: the header time-out counts from their arrival.
  error_code await_next_request() {
    if (buf.size() > 0) return {};
    const auto& opts = conn.core_.opts;
    sock.set_timeout(conn.core_.scaled(opts.idle_timeout.count() > 0 ? opts.idle_timeout
                                                                     : opts.read_header_timeout));
    error_code ec;
    buf.commit(sock.read_some(buf.prepare(beast::read_size(buf, kBodyReadBuffer)), ec));
    return ec;
  }

  Status write_error(error_code ec) {
    broken = true;
    cancel_request();
    if (ec == asio::error::timed_out) {
      // Past the write time-out the connection is reset, and what is left
      // of the answer dropped.
      sock.abort();
      return fail(errorf("write tcp {}->{}: i/o timeout", local_addr, remote_addr));
    }
    return fail(errorf("write tcp {}->{}: {}", local_addr, remote_addr, lower(ec.message())));
  }

  // Returns once the kernel holds every byte, or the write failed (the
  // socket's own buffer lets the handler go on while the bytes travel).
  Status write_raw(std::span<const asio::const_buffer> bufs) {
    if (broken) return fail("write on a broken connection");
    sock.set_timeout(conn.core_.opts.write_timeout);
    if (auto ec = sock.write(bufs)) return write_error(ec);
    return ok();
  }

  Status write_raw(std::string_view s) {
    const asio::const_buffer b(s.data(), s.size());
    return write_raw(std::span(&b, 1));
  }

  // While the handler runs with the body read, a client that goes away
  // cancels the request.
  void start_watch() {
    if (watch || broken || hijacked || buf.size() > 0) return;
    CancelFunc cancel;
    {
      std::lock_guard lk(req_mu);
      if (!cancel_req) return;
      cancel = *cancel_req;
    }
    watch = conn.core_.watch.start(sock.fd(), std::move(cancel), peer_closed);
  }

  void stop_watch() {
    if (watch) conn.core_.watch.stop(std::exchange(watch, 0));
  }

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
    const auto& opts = conn.core_.opts;
    for (;;) {
      auto& body = parser->get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      // No progress for body_read_timeout, or the request's deadline, ends
      // the read; zero: none. Both shrink as the bound nears, the first not
      // below a healthy client's longest silence; the deadline is counted
      // afresh at each read, so a crowd that came in while there was room
      // is held to it too.
      auto wait = opts.body_read_timeout;
      if (wait.count() > 0)
        wait = std::max(conn.core_.scaled(wait),
                        std::min<std::chrono::milliseconds>(wait, kHealthyBodyGap));
      if (opts.request_read_timeout.count() > 0) {
        const auto deadline = request_began + conn.core_.scaled(opts.request_read_timeout);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        left = std::max(left, std::chrono::milliseconds(1));
        if (wait.count() == 0 || left < wait) wait = left;
      }
      sock.set_timeout(wait);
      error_code ec;
      gw.body_reading(true, 0);
      bhttp::read_some(sock, buf, *parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = out.size() - parser->get().body().size;
      gw.body_reading(false, got);
      // Asked to give way: answered as a body that stopped arriving.
      if (asked() && !ec && !parser->is_done()) ec = asio::error::timed_out;
      if (ec == asio::error::timed_out)
        return refuse_body(got, 408,
                           errorf("read tcp {}->{}: i/o timeout", local_addr, remote_addr));
      if (ec == bhttp::error::buffer_overflow || ec == bhttp::error::header_limit) {
        if (ec == bhttp::error::header_limit || in_trailers())
          return refuse_body(got, 431, Error("http: request trailers too large"));
        return refuse_body(got, 400, Error("http: chunk line too long"));
      }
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
        start_watch();
      }
      if (got > 0 || body_done) return got;
    }
  }

  // The body stopped arriving in time (408), or a chunk's size line or the
  // trailers outgrew the read buffer (400, 431): the request ends, and the
  // client is told so unless the reply has started; the connection then
  // closes.
  Result<size_t> refuse_body(size_t got, int status, Error err) {
    close_after = true;
    body_error = std::move(err);
    if (!committed && !draining && !answered) {
      answered = true;
      (void)write_raw(bad_request_reply(status));
    }
    cancel_request();
    if (got > 0) return got;
    return fail(*body_error);
  }

  // With the read buffer full: whether the parser waits for the end of the
  // trailers rather than of a size line. It keeps either from its start,
  // after the line break that ends the chunk before; a size line that has
  // its own line break in the buffer was the last chunk's.
  bool in_trailers() const {
    std::string_view held(static_cast<const char*>(buf.data().data()), buf.size());
    if (held.starts_with("\r\n")) held.remove_prefix(2);
    return held.find("\r\n") != std::string_view::npos;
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
    if (pending_.size() > kWriteBuffer) return send(false);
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
    if (c_.committed || c_.answered) return fail("http: response already written");
    c_.stop_watch();
    c_.stop_waiting();
    if (c_.broken) return fail("http: connection is broken");
    if (!c_.try_hijack()) {
      c_.start_watch();
      return fail(ErrHijackLimit);
    }
    // The socket goes back to the I/O threads, for the hijacker's
    // asynchronous operations.
    auto out = std::make_unique<HijackedConn>(HijackedConn{tcp::socket(c_.conn_ioc()), {}});
    const int fd = c_.sock.release();
    error_code ec;
    out->socket.assign(c_.v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      c_.broken = true;
      c_.undo_hijack();
      return fail(errorf("http: hijack: {}", lower(ec.message())));
    }
    auto data = c_.buf.data();
    out->buffered.assign(static_cast<const char*>(data.data()), data.size());
    c_.buf.consume(c_.buf.size());
    c_.hijacked = true;
    return out;
  }

  // After the handler returned.
  void finish() {
    if (c_.hijacked || c_.broken || aborted_ || c_.answered) return;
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
    if (c_.broken) return fail("http: connection is broken");
    std::string head;
    if (!c_.committed) {
      head = commit(final);
      c_.committed = true;
      c_.stop_waiting();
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
    auto st = c_.write_raw(bufs);
    pending_.clear();
    return st;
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
    // It gave its slot up: a client held at the bound has it now.
    if (c_.asked()) c_.close_after = true;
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

Conn::Conn(Server::Core& core, tcp::socket socket, uint64_t id, std::string holder, bool from_front)
    : core_(core),
      id_(id),
      holder_(std::move(holder)),
      from_front_(from_front),
      impl_(std::make_unique<Impl>(*this, std::move(socket))) {}

void Conn::refuse() {
  static const std::string kRefused = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: {}\r\nConnection: close\r\n"
      "Content-Length: 0\r\n\r\n",
      kRetryAfter.count());
  // Without a thread or a wait: what the socket takes now.
  (void)::send(impl_->sock.fd(), kRefused.data(), kRefused.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  impl_->sock.close();
}

namespace {

// The last value of field `name`: the last hop's, where a front appends.
std::string_view last_field(const bhttp::request<bhttp::buffer_body>& msg, std::string_view name) {
  std::string_view out;
  for (auto [it, end] = msg.equal_range(beast::string_view(name.data(), name.size())); it != end;
       ++it)
    out = std::string_view(it->value().data(), it->value().size());
  return out;
}

}  // namespace

Conn::~Conn() = default;

void Conn::close_now() {
  Impl* im = impl_.get();
  {
    // A request registering its cancel function after this sees the flag.
    std::lock_guard lk(im->req_mu);
    im->closed = true;
    if (im->cancel_req) (*im->cancel_req)();
  }
  // Ends the connection thread's read or write in progress; the thread
  // closes the socket. A hijacked socket is no longer this one's.
  im->sock.shut_down();
}

void Conn::run() {
  Impl& c = *impl_;
  const ServerOptions& opts = core_.opts;
  bool first = true;
  while (core_.idle_unless_shutting_down(id_)) {
    c.parser.emplace(opts);
    error_code ec;
    if (!first) ec = c.await_next_request();
    first = false;
    if (!ec) ec = c.read_header(core_.scaled(opts.read_header_timeout));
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
    std::optional<std::string> holder;
    if (from_front_) {
      // Through a trusted front: the request's client holds the place, and
      // none while the front names none.
      const auto& msg = c.parser->get();
      const auto client =
          forwarded_client(last_field(msg, "X-Forwarded-For"), last_field(msg, "Forwarded"));
      holder = client ? HolderKey(*client) : holder_;
      c.forwarded_holder = client ? *holder : std::string();
    }
    if (!core_.begin_request(id_, holder)) break;  // evicted: its place is taken
    c.request_began = std::chrono::steady_clock::now();
    if (!serve_one()) break;
  }
  if (!c.hijacked) {
    c.stop_watch();
    core_.release_place(id_);
    c.sock.close();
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
  req.forwarded_holder = c.forwarded_holder;
  c.gw.begin();
  req.set_give_way(&c);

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
  if (c.body_done) c.start_watch();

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
  c.stop_waiting();
  cancel();
  c.stop_watch();
  {
    std::lock_guard lk(c.req_mu);
    c.cancel_req.reset();
  }
  if (c.broken || c.close_after || !c.body_done || c.peer_closed) return false;
  // The next request, even one already here, waits until this answer has
  // left: a client that sends requests and reads no answers gets no more of
  // them queued than its receive window takes.
  c.sock.set_timeout(core_.opts.write_timeout);
  if (auto ec = c.sock.wait_sent()) {
    if (ec == asio::error::timed_out) c.sock.abort();
    return false;
  }
  return true;
}

std::optional<std::chrono::steady_clock::time_point> Conn::write_stalled_since() const {
  return impl_->sock.write_stalled_since();
}

std::optional<std::chrono::steady_clock::time_point> Conn::gives_way_since(
    std::chrono::steady_clock::time_point now) const {
  return impl_->gw.gives_way_since(now);
}

bool Conn::give_way(std::chrono::steady_clock::time_point now, std::optional<CancelFunc>& after) {
  switch (impl_->gw.ask(now, after)) {
    case GiveWayState::Ask::refused:
      return false;
    case GiveWayState::Ask::end_wait:
      return true;
    case GiveWayState::Ask::end_body:
      // The body read in progress fails as one past its time-out: 408.
      impl_->sock.end_reads();
      return true;
  }
  return false;
}

}  // namespace qim::platform::http

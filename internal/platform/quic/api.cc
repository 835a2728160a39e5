// The user-facing handles: endpoints, dials, connections and streams.
#include <gnutls/crypto.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

#include "internal/platform/quic/core.h"

namespace qim::platform::quic {

namespace detail {

struct EndpointOwner {
  std::shared_ptr<EndpointGroup> group;
  std::vector<std::shared_ptr<EndpointCore>> shards;
  ~EndpointOwner() { close(); }
  void close();
  // The loop a new connection joins: the one with fewest connections.
  const std::shared_ptr<EndpointCore>& pick();
};

void EndpointOwner::close() {
  {
    std::lock_guard lk(group->mu);
    group->closed = true;
    group->accept_cv.notify_all();
  }
  for (auto& s : shards) s->shutdown();
  std::deque<std::shared_ptr<ConnCore>> queued;
  std::lock_guard lk(group->mu);
  queued.swap(group->accept_queue);
}

const std::shared_ptr<EndpointCore>& EndpointOwner::pick() {
  size_t best = 0;
  for (size_t i = 1; i < shards.size(); ++i)
    if (shards[i]->live < shards[best]->live) best = i;
  return shards[best];
}

struct ConnOwner {
  std::shared_ptr<ConnCore> core;
  ~ConnOwner();
};

struct StreamOwner {
  std::shared_ptr<StreamCore> core;
  std::shared_ptr<ConnOwner> conn;
  ~StreamOwner();
};

namespace {

using Lock = std::unique_lock<std::mutex>;

Error deadline_error() { return Error(ErrDeadline.message(), {ErrDeadline, ErrDeadlineExceeded}); }

Error reset_error(const StreamCore& s, std::optional<uint64_t> code, const char* what) {
  std::string text = fmt::format("{}: stream {} {}", ErrStreamReset.message(), s.id, what);
  if (code) text += fmt::format(" code {}", *code);
  return Error(std::move(text), {ErrStreamReset});
}

// The end of a call that began at `start` under a per-call time limit (0: none).
TimePoint call_limit(TimePoint start, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return kNoDeadline;
  return start + std::chrono::duration_cast<Clock::duration>(limit);
}

// Waits on the stream's condition variable until `pred`, the deadline in
// `dl` (re-read at every wake, so a new deadline takes effect at once) or
// `limit`, the call's own time limit.
template <typename Pred>
Status wait_stream(std::condition_variable_any& cv, Lock& lk, const TimePoint& dl, TimePoint limit,
                   int& waiters, Pred pred) {
  while (!pred()) {
    TimePoint d = std::min(dl, limit);
    if (d != kNoDeadline && Clock::now() >= d) return fail(deadline_error());
    ++waiters;
    if (d == kNoDeadline) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, d);
    }
    --waiters;
  }
  return ok();
}

std::string cap_reason(std::string_view reason) {
  if (reason.size() <= kMaxReasonLen) return std::string(reason);
  size_t n = kMaxReasonLen;
  // Do not cut a UTF-8 sequence in half.
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return std::string(reason.substr(0, n));
}

// The driver writes the close, after what the streams still have queued
// (held bytes included) in the same pass, so the close cannot overtake them.
void request_close(ConnCore& c, uint64_t code, std::string_view reason) {
  if (c.ended) return;
  c.close_requested = true;
  // Bounds how long queued bytes may hold the close back (see conn_write).
  if (c.conn) c.close_by = Clock::now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.conn));
  c.close_code = code;
  c.close_reason = cap_reason(reason);
  std::string text = fmt::format("quic application close (local): code {}", code);
  if (!c.close_reason.empty()) text += ": " + c.close_reason;
  set_ended(c, Error(std::move(text), {ErrApplicationClose}),
            {CloseInfo::Kind::kApplication, false, code, c.close_reason});
  c.ep->wake(&c);
}

// Writes what the connection may send now from the calling thread, so a
// request does not wait for the loop to wake up; the datagrams go into `out`
// and are sent after the lock is released. The loop is woken only when the
// connection's next timer is earlier than the loop's own wake-up.
void write_through(ConnCore& c, TxQueue& out) {
  EndpointCore& ep = *c.ep;
  if (ep.closing || c.conn == nullptr) return;
  ep.tx = &out;
  conn_write(c, Clock::now());
  ep.tx = &ep.loop_tx;
  // With datagrams to send, the driver is woken after they leave: its
  // wake-up (a syscall, costly on a VM whose other vCPU sleeps) is then not
  // on the path of the request or answer they carry. The timer that moved
  // is the pacing slot just spent or a loss timer, neither due sooner.
  TimePoint t = std::max(conn_next_event(c), c.not_before);
  if (out.n > 0 && ep.sleeps_past(t)) {
    out.poke = true;
  } else {
    ep.timer_moved(t);
  }
}

// Each user thread reuses its own queue.
TxQueue& thread_tx() {
  thread_local TxQueue q;
  return q;
}

void push_work(ConnCore& c, Lock& lk);

// Waits as a follower with `buf` in the stream's hand slot (see HandSlot).
// Returns the bytes read when the read is done (the lock is then released if
// the driver finished it), or nothing to look at the stream again (locked).
std::optional<size_t> wait_handed(StreamCore& s, Lock& lk, std::span<unsigned char> buf,
                                  TimePoint deadline) {
  ConnCore& c = *s.conn;
  EndpointCore& ep = *c.ep;
  HandSlot h{buf.data(), buf.size()};
  s.hand = &h;
  ++s.readers;
  ++ep.read_followers;
  uint32_t seen = s.hand_seq.load(std::memory_order_relaxed);
  lk.unlock();
  while (s.hand_seq.load(std::memory_order_acquire) == seen &&
         (deadline == kNoDeadline || Clock::now() < deadline))
    futex_wait(s.hand_seq, seen, deadline);
  if (s.hand_seq.load(std::memory_order_acquire) != seen && h.handed) return h.n;
  lk.lock();
  if (s.hand == &h) s.settle(false);  // the deadline: leave on our own
  if (h.handed) return h.n;
  if (h.n == 0) return std::nullopt;
  // Bytes came before the wake-up that was not a hand-over: they are this
  // read's all the same.
  if (took(c, s, h.n)) push_work(c, lk);
  return h.n;
}

// Waits as wait_stream does for a reader, but while no other thread drives
// the endpoint, this one does: it polls the socket and processes what comes,
// so its own data needs no hand-off from another thread. The role is left
// with a lease when more reads are likely, at once when the stream is done.
// A follower with a buffer to fill waits in the stream's hand slot; when
// that read is done, `handed` is set and the lock may be released.
template <typename Pred>
Status read_wait(StreamCore& s, Lock& lk, Pred pred, std::span<unsigned char> buf = {},
                 std::optional<size_t>* handed = nullptr) {
  ConnCore& c = *s.conn;
  EndpointCore& ep = *c.ep;
  bool driving = false;
  Status out = ok();
  // Taken only once the read has to wait: a read served at once reads no clock.
  TimePoint limit = kNoDeadline;
  bool limited = false;
  while (!pred()) {
    if (!limited) {
      limit = call_limit(Clock::now(), s.read_timeout);
      limited = true;
    }
    TimePoint d = std::min(s.read_deadline, limit);
    if (d != kNoDeadline && Clock::now() >= d) {
      out = fail(deadline_error());
      break;
    }
    if (driving && ep.closing) {
      s.driving = driving = false;
      ep.release(nullptr);
      continue;
    }
    if (driving || ep.can_drive()) {
      if (!driving) {
        ep.claim();
        s.driving = driving = true;
      }
      ep.drive_once(lk, d, thread_tx(), &s);
      continue;
    }
    // The lease a dialer's requester keeps across its streams goes to this
    // thread, whichever way it waits.
    s.reader_thread = std::this_thread::get_id();
    if (handed && !buf.empty() && s.hand == nullptr && s.rx.empty()) {
      *handed = wait_handed(s, lk, buf, d);
      if (*handed) return ok();
      continue;
    }
    ++s.readers;
    ++ep.read_followers;
    if (d == kNoDeadline) {
      s.read_cv.wait(lk);
    } else {
      s.read_cv.wait_until(lk, d);
    }
    --ep.read_followers;
    --s.readers;
  }
  if (driving) {
    s.driving = false;
    bool done = s.fin_received || s.reset_code || s.read_canceled || s.closed || c.ended;
    ep.release(done ? nullptr : &s);
  }
  return out;
}

// Sends `out` with the lock released; `relock` false leaves it released
// (the caller is done), so a writer does not queue for the lock once more
// just to give it back.
void flush(ConnCore& c, Lock& lk, TxQueue& out, bool relock = true) {
  if (out.n == 0) return;
  lk.unlock();
  send_all(c.ep->sock, out.q, out.n);
  out.n = 0;
  if (std::exchange(out.poke, false)) c.ep->poke();
  if (relock) lk.lock();
}

// Work for `c` is waiting (under lock). A driver gets it handed over; with
// none, this thread does it, so the loop need not wake. May unlock.
void push_work(ConnCore& c, Lock& lk) {
  EndpointCore& ep = *c.ep;
  if (ep.driver != Driver::kNone || ep.closing) {
    ep.wake(&c);
    return;
  }
  TxQueue& out = thread_tx();
  write_through(c, out);
  flush(c, lk, out);
}

// Sends the bytes the write cork holds, from this thread and at once (under
// lock; may unlock): done before anything that would leave them unsent or
// make someone wait for them.
void uncork(ConnCore& c, Lock& lk) {
  if (!c.is_corked()) return;
  TxQueue& out = thread_tx();
  write_through(c, out);
  flush(c, lk, out);
}

Error ctx_error(const Context& ctx) { return ctx.err().value_or(ErrCanceled); }

// Loops per endpoint: from the core count, never from the load. One per
// core, so that as many busy connections as there are cores each get a loop
// of their own (a loop serialises its connections' packet work: 8 bulk
// connections on 4 loops of an 8-core machine ran about 35% slower than on
// 8); an idle loop only sleeps, and a connection's readers still drive its
// loop themselves when they wait alone.
size_t loop_count(const Config& cfg) {
  if (cfg.loop_threads > 0) return std::min<size_t>(cfg.loop_threads, 16);
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

Result<std::shared_ptr<EndpointOwner>> start_endpoint(bool server, const std::string& text,
                                                      SockAddr bind, const Config& cfg,
                                                      const ServerTls& tls) {
  size_t n = loop_count(cfg);
  bool shared_port = server && n > 1;
  if (shared_port) {
    // Binding alone first gives the usual error for a port in use (a shared
    // port would join another listener's sockets) and the port for ":0".
    UdpSocket probe;
    if (auto st = probe.bind(text, bind); !st) return fail(st.error());
    bind.set_port(probe.local().port());
  }
  auto owner = std::make_shared<EndpointOwner>();
  owner->group = std::make_shared<EndpointGroup>();
  if (server) start_admission(*owner->group, cfg);
  unsigned char secret[32], token_secret[32];
  if (gnutls_rnd(GNUTLS_RND_KEY, secret, sizeof(secret)) != 0 ||
      gnutls_rnd(GNUTLS_RND_KEY, token_secret, sizeof(token_secret)) != 0)
    return fail("quic endpoint: random source failed");
  for (size_t i = 0; i < n; ++i) {
    auto core = std::make_shared<EndpointCore>();
    core->server = server;
    core->cfg = cfg;
    core->server_tls = tls;
    core->group = owner->group;
    core->index = i;
    // One secret for all loops: any of them may answer for another's ids.
    std::memcpy(core->reset_secret, secret, sizeof(secret));
    std::memcpy(core->token_secret, token_secret, sizeof(token_secret));
    core->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (core->efd < 0) return fail(errorf("quic endpoint: eventfd: {}", std::strerror(errno)));
    core->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (core->tfd < 0) return fail(errorf("quic endpoint: timerfd: {}", std::strerror(errno)));
    if (auto st = core->sock.bind(text, bind, shared_port); !st) return fail(st.error());
    owner->group->shards.push_back(core);
    owner->shards.push_back(std::move(core));
  }
  // Without the steering program the kernel spreads by address and port;
  // datagrams reaching the wrong loop are then handed over.
  if (shared_port) (void)steer_by_connection_id(owner->shards[0]->sock, n);
  for (auto& core : owner->shards)
    core->thread = std::jthread([p = core.get()](std::stop_token st) { p->run(st); });
  return owner;
}

SockAddr wildcard(int family, uint16_t port) {
  SockAddr a;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

Result<std::shared_ptr<EndpointOwner>> start_wildcard(bool server, const std::string& text,
                                                      uint16_t port, const Config& cfg,
                                                      const ServerTls& tls) {
  auto r = start_endpoint(server, text, wildcard(AF_INET6, port), cfg, tls);
  if (r) return r;
  // Hosts without IPv6 still serve IPv4.
  auto r4 = start_endpoint(server, text, wildcard(AF_INET, port), cfg, tls);
  if (r4) return r4;
  return r;
}

// The source address the kernel would use towards `remote`, with our port.
Result<SockAddr> local_towards(const UdpSocket& sock, const SockAddr& remote) {
  if (!sock.wildcard()) return sock.local();
  int fd = ::socket(sock.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(errorf("socket: {}", std::strerror(errno)));
  if (sock.family() == AF_INET6) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  SockAddr out;
  out.len = sizeof(out.ss);
  if (::connect(fd, remote.sa(), remote.len) != 0 || getsockname(fd, out.sa(), &out.len) != 0) {
    int e = errno;
    ::close(fd);
    std::string t = std::strerror(e);
    if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
    return fail(Error(t));
  }
  ::close(fd);
  out.set_port(sock.local().port());
  return out;
}

}  // namespace

ConnOwner::~ConnOwner() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lk(core->ep->mu);
    request_close(*core, 0, "");
    cancels = core->ep->take_cancels();
  }
  run_cancels(std::move(cancels));
}

StreamOwner::~StreamOwner() {
  StreamCore& s = *core;
  ConnCore& c = *s.conn;
  Lock lk(c.ep->mu);
  s.abandoned = true;
  c.ep->drop_lease(&s);
  if (!s.rx.empty()) {
    credit(c, &s, s.rx.size());
    s.rx.clear();
  }
  if (s.credit_owed) {
    s.credit_owed = false;
    if (c.conn != nullptr && !c.ended && !c.close_requested) {
      ngtcp2_conn_extend_max_streams_bidi(c.conn, 1);
      push_work(c, lk);
    }
    return;
  }
  if (s.closed || c.conn == nullptr || c.ended || c.close_requested) return;
  // Held bytes leave before the reset that follows them.
  if (c.is_corked()) {
    uncork(c, lk);
    if (s.closed || c.conn == nullptr || c.ended || c.close_requested) return;
  }
  if (!s.fin_received && !s.reset_code && !s.read_canceled) {
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
    s.read_canceled = true;
  }
  if (!s.fin_wanted && !s.write_canceled && !s.peer_stopped) {
    ngtcp2_conn_shutdown_stream_write(c.conn, s.id, 0);
    s.write_canceled = true;
  }
  push_work(c, lk);
}

}  // namespace detail

using namespace detail;

// ---- Stream ----

int64_t Stream::id() const { return o_->core->id; }

Result<size_t> Stream::read(std::span<unsigned char> buf) {
  StreamCore& s = *o_->core;
  ConnCore& c = *s.conn;
  Lock lk(c.ep->mu);
  // The answer this reader waits for may depend on what the cork holds.
  if (!s.readable() && !buf.empty()) uncork(c, lk);
  std::optional<size_t> handed;
  auto st = read_wait(
      s, lk, [&] { return s.readable() || c.ended || buf.empty(); }, buf, &handed);
  if (!st) return fail(st.error());
  if (handed) return *handed;
  // A local cancel wins over the peer's answering RESET_STREAM.
  if (s.read_canceled) return fail(ErrStreamCanceled.wrap("read side canceled"));
  if (s.reset_code) return fail(reset_error(s, s.reset_code, "reset"));
  if (!s.rx.empty() && !buf.empty()) {
    size_t n = s.rx.read(buf.data(), buf.size());
    if (took(c, s, n)) push_work(c, lk);
    return n;
  }
  if (s.fin_received && s.rx.empty()) return fail(ErrEOF);
  if (c.ended) return fail(*c.err);
  if (s.closed) return fail(ErrStreamClosed);
  return size_t{0};
}

Status Stream::read_exact(std::span<unsigned char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got));
    if (!n) {
      if (is(n.error(), ErrEOF)) return fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
      return fail(n.error());
    }
    got += *n;
  }
  return ok();
}

Status Stream::write(std::span<const unsigned char> data) {
  const std::span<const unsigned char> parts[] = {data};
  return writev(parts);
}

Status Stream::writev(std::span<const std::span<const unsigned char>> parts) {
  StreamCore& s = *o_->core;
  ConnCore& c = *s.conn;
  Lock lk(c.ep->mu);
  const size_t max = c.cfg.stream_send_buffer;
  TxQueue& out = thread_tx();
  // The call's own time limit, taken once it first has to wait.
  std::optional<TimePoint> limit;
  size_t part = 0;  // parts[part] is next, from offset `at`
  size_t at = 0;
  auto skip_empty = [&] {
    while (part < parts.size() && at == parts[part].size()) {
      ++part;
      at = 0;
    }
  };
  skip_empty();
  while (part < parts.size()) {
    if (c.ended) return fail(*c.err);
    if (s.peer_stopped) return fail(reset_error(s, s.stop_code, "stopped (STOP_SENDING)"));
    if (s.write_canceled) return fail(ErrStreamCanceled.wrap("write side canceled"));
    if (s.fin_wanted || s.closed) return fail(ErrStreamClosed.wrap("write after close"));
    size_t buffered = s.tx_end - s.tx_acked;
    if (buffered >= max) {
      c.ep->need_driver();
      if (!limit) limit = call_limit(Clock::now(), s.write_timeout);
      auto st = wait_stream(s.write_cv, lk, s.write_deadline, *limit, s.writers, [&] {
        return c.ended || s.peer_stopped || s.write_canceled || s.closed ||
               s.tx_end - s.tx_acked <= max / 2;
      });
      if (!st) return st;
      continue;
    }
    if (s.write_deadline != kNoDeadline && Clock::now() >= s.write_deadline)
      return fail(deadline_error());
    // Every part that fits is queued before the send decision, so the parts
    // leave together as one write would.
    size_t n = 0;
    while (part < parts.size() && buffered + n < max) {
      size_t k = std::min(parts[part].size() - at, max - buffered - n);
      s.tx.append(parts[part].data() + at, k);
      n += k;
      at += k;
      skip_empty();
    }
    s.tx_end += n;
    TimePoint now = Clock::now();
    bool run = now - s.last_write < kCorkGap;
    s.last_write = now;
    // Alone in the send queue: send now from this thread (a request, the
    // first bytes of a burst). Otherwise the loop is already busy with the
    // connection and batches the rest.
    bool alone = c.sendq.empty() && !s.parked;
    if (!s.queued && !s.parked) {
      s.queued = true;
      c.sendq.push_back(o_->core);
    }
    if (c.is_corked()) {
      // Held with what is already corked, until the hold is full or over.
      c.corked += n;
      if (c.corked >= kCorkBytes || now >= c.cork_until) uncork(c, lk);
    } else if (alone && run && !s.parked && c.ep->driver != Driver::kNone && !c.ep->closing) {
      // A run of writes while a driver is about (its timer ends the hold).
      // Without a driver nobody would keep the timer: write through instead.
      c.start_cork(now + kCorkHold, n);
      c.ep->timer_moved(c.cork_until);
    } else if (alone) {
      write_through(c, out);
      flush(c, lk, out, part < parts.size());
      if (!lk.owns_lock()) return ok();
    } else {
      c.ep->wake(&c);
    }
  }
  return ok();
}

Result<size_t> Stream::wait_unacked(size_t at_most) {
  StreamCore& s = *o_->core;
  ConnCore& c = *s.conn;
  Lock lk(c.ep->mu);
  auto held = [&] { return static_cast<size_t>(s.tx_end - s.tx_acked); };
  auto settled = [&] {
    return held() <= at_most || c.ended || s.peer_stopped || s.write_canceled || s.closed;
  };
  if (!settled()) {
    // Acknowledgements wake waiting writers once the buffer is half empty
    // and at each one after that, which is when this wait can end.
    c.ep->need_driver();
    auto st = wait_stream(s.write_cv, lk, s.write_deadline,
                          call_limit(Clock::now(), s.write_timeout), s.writers, settled);
    if (!st) return fail(st.error());
  }
  if (held() <= at_most || s.closed) return held();
  if (c.ended) return fail(*c.err);
  if (s.peer_stopped) return fail(reset_error(s, s.stop_code, "stopped (STOP_SENDING)"));
  return fail(ErrStreamCanceled.wrap("write side canceled"));
}

namespace {

// Queues FIN after the queued data (under lock); the caller sends it.
Status want_fin(StreamCore& s, ConnCore& c, const std::shared_ptr<StreamCore>& self) {
  if (s.fin_wanted) return ok();
  if (c.ended) return fail(*c.err);
  if (s.write_canceled) return fail(ErrStreamCanceled.wrap("write side canceled"));
  if (s.peer_stopped) return fail(reset_error(s, s.stop_code, "stopped (STOP_SENDING)"));
  s.fin_wanted = true;
  if (!s.queued && !s.parked) {
    s.queued = true;
    c.sendq.push_back(self);
  }
  return ok();
}

// Ends the read side (under lock): buffered data is dropped and readers
// wake with ErrStreamCanceled. True when a STOP_SENDING was queued for the
// caller to send.
bool stop_reading(StreamCore& s, ConnCore& c, uint64_t code) {
  if (s.read_canceled) return false;
  s.read_canceled = true;
  if (size_t n = s.unread(); n > 0) {
    credit(c, &s, n);
    s.drop_unread();
  }
  bool queued = false;
  if (!s.closed && c.conn && !c.ended && !s.fin_received && !s.reset_code) {
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
    queued = true;
  }
  s.wake_readers();
  if (s.driving) c.ep->poke();
  return queued;
}

}  // namespace

Status Stream::close_write() {
  StreamCore& s = *o_->core;
  ConnCore& c = *s.conn;
  Lock lk(c.ep->mu);
  if (s.fin_wanted) return ok();
  if (auto st = want_fin(s, c, o_->core); !st) return st;
  TxQueue& out = thread_tx();
  write_through(c, out);
  flush(c, lk, out, false);
  return ok();
}

void Stream::cancel_read(uint64_t code) {
  StreamCore& s = *o_->core;
  ConnCore& c = *s.conn;
  std::vector<CancelFunc> cancels;
  {
    Lock lk(c.ep->mu);
    if (stop_reading(s, c, code)) c.ep->wake(&c);
    cancels = c.ep->take_cancels();
  }
  run_cancels(std::move(cancels));
}

Status Stream::close(uint64_t code) {
  StreamCore& s = *o_->core;
  ConnCore& c = *s.conn;
  std::vector<CancelFunc> cancels;
  Status st = ok();
  {
    Lock lk(c.ep->mu);
    bool stop = stop_reading(s, c, code);
    bool fin = !s.fin_wanted;
    st = want_fin(s, c, o_->core);
    // STOP_SENDING and FIN leave in one packet from this thread; the loop is
    // not woken for either.
    if (stop || (fin && st)) {
      TxQueue& out = thread_tx();
      write_through(c, out);
      flush(c, lk, out);
    }
    cancels = c.ep->take_cancels();
  }
  run_cancels(std::move(cancels));
  return st;
}

void Stream::cancel_write(uint64_t code) {
  StreamCore& s = *o_->core;
  ConnCore& c = *s.conn;
  Lock lk(c.ep->mu);
  if (s.write_canceled) return;
  // What was written before the cancel leaves first, as it would uncorked.
  uncork(c, lk);
  if (s.write_canceled) return;
  s.write_canceled = true;
  if (!s.closed && c.conn && !c.ended) {
    ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
    c.ep->wake(&c);
  }
  s.write_cv.notify_all();
}

void Stream::set_read_deadline(Clock::time_point t) {
  StreamCore& s = *o_->core;
  Lock lk(s.conn->ep->mu);
  s.read_deadline = t;
  s.notify_readers();
  if (s.driving) s.conn->ep->poke();
}

void Stream::set_write_deadline(Clock::time_point t) {
  StreamCore& s = *o_->core;
  Lock lk(s.conn->ep->mu);
  s.write_deadline = t;
  s.notify_writers();
}

void Stream::set_read_timeout(std::chrono::nanoseconds d) {
  StreamCore& s = *o_->core;
  Lock lk(s.conn->ep->mu);
  s.read_timeout = d;
}

void Stream::set_write_timeout(std::chrono::nanoseconds d) {
  StreamCore& s = *o_->core;
  Lock lk(s.conn->ep->mu);
  s.write_timeout = d;
}

Context Stream::context() {
  StreamCore& s = *o_->core;
  std::vector<CancelFunc> cancels;
  Context out = Context::background();
  {
    Lock lk(s.conn->ep->mu);
    if (s.conn->ended || s.closed) s.done.fire(s.conn->ep->pending_cancels);
    out = s.done.get(s.conn->ep->pending_cancels);
    cancels = s.conn->ep->take_cancels();
  }
  run_cancels(std::move(cancels));
  return out;
}

// ---- Connection ----

Result<Stream> Connection::open_stream(const Context& ctx) {
  ConnCore& c = *o_->core;
  Lock lk(c.ep->mu);
  auto can_open = [&] {
    return c.ended ||
           (c.state == ConnState::kEstablished && ngtcp2_conn_get_streams_bidi_left(c.conn) > 0);
  };
  for (;;) {
    if (!can_open()) c.ep->need_driver();
    ++c.waiters;
    bool ready = ctx.wait(c.cv, lk, can_open);
    --c.waiters;
    if (c.ended) return fail(*c.err);
    if (!ready) return fail(wrap("quic open stream", ctx_error(ctx)));
    auto s = std::make_shared<StreamCore>();
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, s.get());
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) continue;
    if (rv != 0) return fail(ErrTransport.wrap(ngtcp2_strerror(rv)));
    s->conn = o_->core;
    s->rx.set_pool(&c.pool);
    s->tx.set_pool(&c.pool);
    s->id = id;
    s->local = true;
    c.streams.emplace(id, s);
    c.no_streams.store(false, std::memory_order_relaxed);
    return Stream(std::make_shared<StreamOwner>(std::move(s), o_));
  }
}

Result<Stream> Connection::accept_stream(const Context& ctx) {
  ConnCore& c = *o_->core;
  Lock lk(c.ep->mu);
  ++c.waiters;
  ++c.ep->stream_acceptors;
  bool ready = ctx.wait(c.cv, lk, [&] { return c.ended || !c.incoming.empty(); });
  --c.ep->stream_acceptors;
  --c.waiters;
  if (c.ended) return fail(*c.err);
  if (!ready) return fail(wrap("quic accept stream", ctx_error(ctx)));
  auto s = std::move(c.incoming.front());
  c.incoming.pop_front();
  return Stream(std::make_shared<StreamOwner>(std::move(s), o_));
}

void Connection::close(uint64_t code, std::string_view reason) {
  ConnCore& c = *o_->core;
  std::vector<CancelFunc> cancels;
  {
    Lock lk(c.ep->mu);
    request_close(c, code, reason);
    cancels = c.ep->take_cancels();
  }
  run_cancels(std::move(cancels));
}

bool Connection::ended() const {
  Lock lk(o_->core->ep->mu);
  return o_->core->ended;
}

std::optional<Error> Connection::err() const {
  Lock lk(o_->core->ep->mu);
  return o_->core->err;
}

CloseInfo Connection::close_info() const {
  Lock lk(o_->core->ep->mu);
  return o_->core->info;
}

Context Connection::context() {
  ConnCore& c = *o_->core;
  std::vector<CancelFunc> cancels;
  Context out = Context::background();
  {
    Lock lk(c.ep->mu);
    out = c.done.get(c.ep->pending_cancels);
    cancels = c.ep->take_cancels();
  }
  run_cancels(std::move(cancels));
  return out;
}

Status Connection::wait_ended(const Context& ctx) {
  ConnCore& c = *o_->core;
  Lock lk(c.ep->mu);
  ++c.waiters;
  bool done = ctx.wait(c.cv, lk, [&] { return c.ended; });
  --c.waiters;
  if (!done) return fail(ctx_error(ctx));
  return ok();
}

std::string Connection::remote_addr() const { return o_->core->remote_text; }
std::string Connection::local_addr() const { return format_addr(o_->core->local); }

std::string Connection::alpn() const {
  Lock lk(o_->core->ep->mu);
  return o_->core->alpn;
}

// ---- Endpoint ----

Result<Endpoint> Endpoint::client(const Config& cfg) {
  auto owner = start_wildcard(false, ":0", 0, cfg, {});
  if (!owner) return fail(owner.error());
  return Endpoint(std::move(*owner));
}

Result<Endpoint> Endpoint::listen(std::string_view addr, const ServerTls& tls, const Config& cfg) {
  std::string text(addr);
  if (!tls.credentials) return fail(errorf("listen udp {}: tls credentials are required", text));
  auto hp = split_host_port(addr);
  if (!hp) return fail(wrap(fmt::format("listen udp {}", text), hp.error()));
  auto& [host, port] = *hp;
  Result<std::shared_ptr<EndpointOwner>> core = fail("unreachable");
  if (host.empty()) {
    auto any = resolve_udp("::", port);  // the port may be a service name
    if (!any) return fail(wrap(fmt::format("listen udp {}", text), any.error()));
    core = start_wildcard(true, text, any->port(), cfg, tls);
  } else {
    auto a = resolve_udp(host, port);
    if (!a) return fail(wrap(fmt::format("listen udp {}", text), a.error()));
    core = start_endpoint(true, text, *a, cfg, tls);
  }
  if (!core) return fail(core.error());
  return Endpoint(std::move(*core));
}

void Endpoint::set_known_peers(const std::vector<std::string>& addresses) {
  set_known(*o_->group, addresses);
}

Result<Connection> Endpoint::dial(const Context& ctx, std::string_view addr, const ClientTls& tls,
                                  std::optional<Config> cfg) {
  std::string text(addr);
  auto where = [&](const Error& e) { return wrap(fmt::format("quic dial {}", text), e); };
  auto hp = split_host_port(addr);
  if (!hp) return fail(where(hp.error()));
  auto resolved = resolve_udp(hp->first, hp->second);
  if (!resolved) return fail(where(resolved.error()));
  const std::shared_ptr<EndpointCore>& shard = o_->pick();
  EndpointCore& ep = *shard;
  SockAddr remote = *resolved;
  if (ep.sock.family() == AF_INET6) {
    remote = to_v6(remote);
  } else if (remote.family() != AF_INET) {
    return fail(where(Error("address family not supported by this endpoint")));
  }
  auto local = local_towards(ep.sock, remote);
  if (!local) return fail(where(local.error()));

  auto c = std::make_shared<ConnCore>();
  c->ep = shard;
  c->cfg = cfg.value_or(ep.cfg);
  c->local = *local;
  c->remote = remote;
  c->remote_text = format_addr(remote);
  ngtcp2_cid scid, dcid;
  scid.datalen = kCidLen;
  dcid.datalen = 18;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  dcid.data[0] = ep.group->next_dcid++;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  conn_settings(c->cfg, settings, params);
  ngtcp2_path path{{c->local.sa(), c->local.len}, {c->remote.sa(), c->remote.len}, nullptr};
  ngtcp2_callbacks cb = make_callbacks(false);

  Lock lk(ep.mu);
  if (ep.closing) return fail(where(ErrEndpointClosed));
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, c.get());
      rv != 0)
    return fail(where(ErrTransport.wrap(ngtcp2_strerror(rv))));
  if (auto st = setup_client_tls(*c, tls, hp->first); !st) {
    conn_reap(*c);
    return fail(where(st.error()));
  }
  register_cid(*c, scid);
  ep.add_conn(c);
  ep.wake(c.get());
  auto owner = std::make_shared<ConnOwner>(c);
  ++c->waiters;
  bool done = ctx.wait(c->cv, lk, [&] { return c->ended || c->state != ConnState::kHandshaking; });
  --c->waiters;
  if (c->ended) {
    Error e = *c->err;
    lk.unlock();
    return fail(where(e));
  }
  if (!done) {
    lk.unlock();
    Error e = ctx_error(ctx);
    owner.reset();  // closes the half-open connection
    return fail(where(e));
  }
  lk.unlock();
  return Connection(std::move(owner));
}

Result<Connection> Endpoint::accept(const Context& ctx) {
  EndpointGroup& g = *o_->group;
  Lock lk(g.mu);
  ++g.accept_waiters;
  bool ready = ctx.wait(g.accept_cv, lk, [&] { return g.closed || !g.accept_queue.empty(); });
  --g.accept_waiters;
  if (g.closed) return fail(ErrEndpointClosed);
  if (!ready) return fail(wrap("quic accept", ctx_error(ctx)));
  auto c = std::move(g.accept_queue.front());
  g.accept_queue.pop_front();
  lk.unlock();
  return Connection(std::make_shared<ConnOwner>(std::move(c)));
}

std::string Endpoint::local_addr() const { return format_addr(o_->shards[0]->sock.local()); }
uint16_t Endpoint::port() const { return o_->shards[0]->sock.local().port(); }
void Endpoint::close() { o_->close(); }

Result<Connection> Dial(const Context& ctx, std::string_view addr, const ClientTls& tls,
                        std::optional<Config> cfg) {
  // Made on first use, after the error sentinels, so it is closed at exit
  // before they are destroyed.
  static std::mutex mu;
  static std::optional<Endpoint> shared;
  Endpoint* ep;
  {
    std::lock_guard lk(mu);
    if (!shared) {
      auto e = Endpoint::client();
      if (!e) return fail(wrap(fmt::format("quic dial {}", addr), e.error()));
      shared.emplace(std::move(*e));
    }
    ep = &*shared;
  }
  return ep->dial(ctx, addr, tls, std::move(cfg));
}

Result<Endpoint> Listen(std::string_view addr, const ServerTls& tls, const Config& cfg) {
  return Endpoint::listen(addr, tls, cfg);
}

}  // namespace qim::platform::quic

#include "internal/platform/http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "internal/platform/http/server_core.h"

namespace qim::platform::http {

const Error ErrServerClosed = Error::sentinel("http: Server closed");
const Error ErrHijackLimit = Error::sentinel("http: too many hijacked connections");

namespace {

// Accept errors of a listening socket that no retry mends (closed, shut down,
// not a listening stream socket); every other error concerns one connection
// or a passing shortage and is retried.
bool acceptErrorIsFinal(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  return ec == e::bad_descriptor || ec == e::invalid_argument || ec == e::not_socket ||
         ec == e::operation_not_supported || ec == e::fault;
}

// A client's key in the per-address share: its address, or an IPv6
// address's /64, as a host is given a /64 as readily as one address.
std::string address_key(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return a.to_string();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// While a client is held at the bound, how often to look for a request that
// can give way by now.
constexpr std::chrono::milliseconds kGiveWayRecheck{500};

}  // namespace

Server::Core::Core(HandlerPtr h, ServerOptions o)
    : handler(h ? std::move(h) : not_found_handler()), opts(std::move(o)) {
  if (watch.unavailable())
    log(fmt::format("http: clients going away are not seen: {}", *watch.unavailable()));
  work.emplace(asio::make_work_guard(ioc));
  size_t n = std::max<size_t>(1, opts.io_threads);
  for (size_t i = 0; i < n; ++i)
    io_threads.emplace_back([this] {
      // A throw out of a completion handler would end the process; the
      // operation it belonged to fails (its waiter is finished when the
      // handler is destroyed) and its connection closes.
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          log(fmt::format("http: I/O thread: {}", e.what()));
        } catch (...) {
          log("http: I/O thread: unknown exception");
        }
      }
    });
}

Status Server::Core::add_listener(Listener l) {
  auto acc = std::make_shared<tcp::acceptor>(ioc);
  boost::system::error_code ec;
  int fd = l.release();
  acc->assign(l.ipv6() ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(errorf("serve: {}", ec.message()));
  }
  {
    std::lock_guard lk(mu);
    if (shutting_down) {
      acc->close(ec);
      return fail(ErrServerClosed);
    }
    acceptors.push_back(acc);
  }
  asio::post(ioc, [self = shared_from_this(), acc] { self->accept_next(acc); });
  return ok();
}

void Server::Core::accept_next(const std::shared_ptr<tcp::acceptor>& acc, int backoff_ms) {
  {
    std::lock_guard lk(mu);
    if (shutting_down) return;
    // A client taken at the bound while no connection was idle waits for a
    // slot; until it has one, no further client is taken.
    if (!held.empty()) {
      paused.push_back(acc);
      return;
    }
  }
  acc->async_accept(
      [self = shared_from_this(), acc, backoff_ms](boost::system::error_code ec, tcp::socket s) {
        self->reap();
        if (ec) {
          bool final = false;
          {
            std::lock_guard lk(self->mu);
            if (self->shutting_down) return;
            if (acceptErrorIsFinal(ec)) {
              final = true;
              if (!self->accept_error) self->accept_error = errorf("accept: {}", ec.message());
            }
          }
          if (final) {
            self->serving_cv.notify_all();
            return;
          }
          // Out of descriptors and the like: wait a little, as Go's server does.
          int next = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
          self->log(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), next));
          auto timer = std::make_shared<asio::steady_timer>(self->ioc);
          timer->expires_after(std::chrono::milliseconds(next));
          timer->async_wait([self, acc, timer, next](boost::system::error_code) {
            self->accept_next(acc, next);
          });
          return;
        }
        self->add_conn(std::move(s));
        self->accept_next(acc);
      });
}

void Server::Core::add_conn(tcp::socket s) {
  boost::system::error_code ec;
  const auto peer = s.remote_endpoint(ec);
  if (ec) return;  // gone already
  std::string address = address_key(peer);
  uint64_t id;
  {
    std::lock_guard lk(mu);
    if (shutting_down) return;  // the socket closes here
    if (opts.max_connections_per_address &&
        per_address[address] >= opts.max_connections_per_address) {
      // Past its share: refused at once, without a thread or a wait.
      static constexpr std::string_view kRefused =
          "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      (void)::send(s.native_handle(), kRefused.data(), kRefused.size(),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
      return;
    }
    ++per_address[address];
    id = next_id++;
  }
  // The socket is set up before the connection is in the table, where a
  // shutdown may close it.
  auto conn = std::make_shared<Conn>(*this, std::move(s), id, address);
  {
    std::lock_guard lk(mu);
    if (!shutting_down) {
      held.push_back(std::move(conn));
      conn = nullptr;
    }
  }
  if (conn) {
    release_address(address);
    return;
  }
  admit_held();
}

void Server::Core::release_address(const std::string& address) {
  std::lock_guard lk(mu);
  release_address_locked(address);
}

void Server::Core::release_address_locked(const std::string& address) {
  auto it = per_address.find(address);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
}

void Server::Core::admit_held() {
  std::vector<std::shared_ptr<Conn>> victims;
  std::vector<CancelFunc> give_way;
  std::vector<std::shared_ptr<tcp::acceptor>> resume;
  {
    std::lock_guard lk(mu);
    while (!held.empty() && !shutting_down) {
      // Every slot is busy: the client waits for one.
      if (at_bound_locked() && !evict_one_locked(victims, give_way)) break;
      auto conn = std::move(held.front());
      held.pop_front();
      spawn_locked(std::move(conn));
    }
    if (held.empty() && !shutting_down) resume.swap(paused);
    if (!held.empty()) arm_recheck_locked();
  }
  for (auto& cancel : give_way) cancel();
  for (auto& v : victims) v->close_now();
  for (auto& acc : resume)
    asio::post(ioc, [self = shared_from_this(), acc] { self->accept_next(acc); });
}

void Server::Core::spawn_locked(std::shared_ptr<Conn> conn) {
  uint64_t id = conn->id();
  Entry& e = conns[id];
  e.conn = conn;
  ++live;
  try {
    e.thread = std::thread([self = shared_from_this(), conn] {
      try {
        conn->run();
      } catch (const std::exception& ex) {
        self->log(fmt::format("http: connection: {}", ex.what()));
        conn->close_now();
      } catch (...) {
        self->log("http: connection: unknown exception");
        conn->close_now();
      }
      self->conn_done(conn->id());
    });
  } catch (const std::exception& ex) {
    // No thread for it (the process is at its task limit): refused.
    log(fmt::format("http: serve connection: {}", ex.what()));
    conns.erase(id);
    --live;
    release_address_locked(conn->address());
  }
}

void Server::Core::arm_recheck_locked() {
  if (recheck_armed || shutting_down) return;
  recheck_armed = true;
  recheck.expires_after(kGiveWayRecheck);
  recheck.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    {
      std::lock_guard lk(self->mu);
      self->recheck_armed = false;
    }
    if (!ec) self->admit_held();
  });
}

bool Server::Core::at_bound_locked() const {
  return opts.max_connections && live - evicting >= opts.max_connections;
}

bool Server::Core::evict_one_locked(std::vector<std::shared_ptr<Conn>>& close,
                                    std::vector<CancelFunc>& after) {
  Entry* idlest = nullptr;
  for (auto& [id, e] : conns)
    if (e.state == State::idle && e.conn && !e.evicted &&
        (!idlest || e.idle_since < idlest->idle_since))
      idlest = &e;
  if (!idlest && opts.stalled_write_gives_way.count() > 0) {
    // A client that stopped reading its answer holds its slot no better
    // than an idle one.
    const auto cutoff = std::chrono::steady_clock::now() - opts.stalled_write_gives_way;
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (auto& [id, e] : conns) {
      if (e.state != State::active || !e.conn || e.evicted) continue;
      const auto since = e.conn->write_stalled_since();
      if (since && *since <= cutoff && (!oldest || *since < *oldest)) {
        oldest = since;
        idlest = &e;
      }
    }
  }
  if (idlest) {
    idlest->evicted = true;
    ++evicting;
    close.push_back(idlest->conn);
    return true;
  }
  // A request that can give way, the one that began longest ago first.
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::time_point, Entry*>> candidates;
  for (auto& [id, e] : conns) {
    if (e.state != State::active || !e.conn || e.evicted) continue;
    if (auto since = e.conn->gives_way_since(now)) candidates.emplace_back(*since, &e);
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [since, e] : candidates) {
    std::optional<CancelFunc> cancel;
    if (!e->conn->give_way(now, cancel)) continue;
    if (cancel) after.push_back(std::move(*cancel));
    e->evicted = true;
    ++evicting;
    return true;
  }
  return false;
}

bool Server::Core::set_state_locked(Entry& e, State s) {
  const bool was_active = e.state == State::active;
  if (e.state == State::active) --active;
  if (e.state == State::hijacked) --hijacked;
  if (s == State::active) ++active;
  if (s == State::hijacked) ++hijacked;
  e.state = s;
  return was_active && drained_locked();
}

void Server::Core::set_state(uint64_t id, State s) {
  bool drained;
  {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    drained = set_state_locked(it->second, s);
  }
  if (drained) drained_cv.notify_all();
}

bool Server::Core::begin_request(uint64_t id) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end() || it->second.evicted) return false;
  (void)set_state_locked(it->second, State::active);  // drains nothing
  return true;
}

bool Server::Core::try_hijack(uint64_t id) {
  bool drained;
  {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return false;
    if (it->second.state != State::hijacked && opts.max_hijacked_connections &&
        hijacked >= opts.max_hijacked_connections)
      return false;
    drained = set_state_locked(it->second, State::hijacked);
  }
  if (drained) drained_cv.notify_all();
  return true;
}

bool Server::Core::idle_unless_shutting_down(uint64_t id) {
  bool waiting;
  {
    std::lock_guard lk(mu);
    if (shutting_down) return false;
    auto it = conns.find(id);
    if (it == conns.end() || it->second.evicted) return false;
    (void)set_state_locked(it->second, State::idle);  // not shutting down: drains nothing
    it->second.idle_since = std::chrono::steady_clock::now();
    waiting = !held.empty() || !paused.empty();
  }
  // A client waiting at the bound can now take this slot.
  if (waiting) admit_held();
  return true;
}

void Server::Core::conn_done(uint64_t id) {
  bool drained = false, none_left;
  {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it != conns.end()) {
      drained = set_state_locked(it->second, State::done);
      if (it->second.conn) release_address_locked(it->second.conn->address());
      it->second.conn.reset();
      if (it->second.evicted) --evicting;
    }
    --live;
    none_left = live == 0 && shutting_down;
    finished.push_back(id);
  }
  if (drained) drained_cv.notify_all();
  if (none_left) stopped_cv.notify_one();
  admit_held();
  // A thread cannot join itself; an I/O thread joins this one as soon as it
  // has ended, rather than at the next accept, which may never come.
  asio::post(ioc, [self = shared_from_this()] { self->reap(); });
}

void Server::Core::write_stalled() {
  {
    std::lock_guard lk(mu);
    if (held.empty()) return;
  }
  admit_held();
}

void Server::Core::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu);
    for (uint64_t id : finished) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      done.push_back(std::move(it->second.thread));
      conns.erase(it);
    }
    finished.clear();
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

void Server::Core::begin_shutdown() {
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu);
    shutting_down = true;
    accs.swap(acceptors);
    closing_acceptors += accs.size();
    paused.clear();
    held.clear();
    recheck.cancel();
    for (auto& [id, e] : conns)
      if (e.state == State::idle && e.conn) idle.push_back(e.conn);
  }
  serving_cv.notify_all();
  for (auto& acc : accs)
    asio::post(ioc, [self = shared_from_this(), acc] {
      boost::system::error_code ec;
      acc->close(ec);
      bool drained;
      {
        std::lock_guard lk(self->mu);
        --self->closing_acceptors;
        drained = self->drained_locked();
      }
      if (drained) self->drained_cv.notify_all();
    });
  for (auto& c : idle) c->close_now();
}

void Server::Core::close_conns(bool include_hijacked) {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(mu);
    for (auto& [id, e] : conns)
      if (e.conn && (include_hijacked || e.state != State::hijacked)) all.push_back(e.conn);
  }
  for (auto& c : all) c->close_now();
}

void Server::Core::stop_all() {
  begin_shutdown();
  close_conns(true);
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(mu);
    // Handlers end once their contexts are cancelled; wait for them all.
    stopped_cv.wait(lk, [&] { return live == 0; });
    for (auto& [id, e] : conns) threads.push_back(std::move(e.thread));
    conns.clear();
    finished.clear();
    stopped = true;
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // With every socket closed the loop runs out of work and its threads end;
  // running the last handlers also frees what they hold of this core.
  work.reset();
  for (auto& t : io_threads)
    if (t.joinable()) t.join();
  io_threads.clear();
}

Server::Server(HandlerPtr handler, ServerOptions options)
    : core_(std::make_shared<Core>(std::move(handler), std::move(options))) {}

Server::~Server() { core_->stop_all(); }

Status Server::start(Listener listener) { return core_->add_listener(std::move(listener)); }

Status Server::serve(Listener listener) {
  if (auto st = core_->add_listener(std::move(listener)); !st) return st;
  std::unique_lock lk(core_->mu);
  core_->serving_cv.wait(lk, [&] { return core_->shutting_down || core_->accept_error; });
  if (!core_->shutting_down) return fail(*core_->accept_error);
  return fail(ErrServerClosed);
}

Status Server::shutdown(const Context& ctx) {
  core_->begin_shutdown();
  std::unique_lock lk(core_->mu);
  // The listening sockets are closed on the loop; once they are, the port
  // can be bound again (a restart on the same address).
  bool drained = ctx.wait(core_->drained_cv, lk, [&] { return core_->drained_locked(); });
  lk.unlock();
  // Idle keep-alive connections left after their last reply, and whatever
  // is still running once the grace is over.
  core_->close_conns(false);
  if (!drained) return fail(*ctx.err());
  return ok();
}

void Server::close() {
  core_->begin_shutdown();
  core_->close_conns(false);
}

size_t Server::open_connections() const {
  std::lock_guard lk(core_->mu);
  size_t n = 0;
  for (auto& [id, e] : core_->conns)
    if (e.state == Core::State::idle || e.state == Core::State::active) ++n;
  return n;
}

size_t Server::connection_threads() const {
  std::lock_guard lk(core_->mu);
  return core_->conns.size();
}

}  // namespace qim::platform::http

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

// A client's holder: its address, or an IPv6 address's /64.
std::string holder_of(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return HolderKeyOf(a.to_string());
}

std::optional<netaddr::IP> ip_of(const asio::ip::address& a) {
  return netaddr::ParseIP(a.to_string());
}

// While a client is held at the bound, how often to look for a request that
// can give way by now.
constexpr std::chrono::milliseconds kGiveWayRecheck{500};

}  // namespace

Server::Core::Core(HandlerPtr h, ServerOptions o)
    : handler(h ? std::move(h) : not_found_handler()),
      opts(std::move(o)),
      places(FairShareOptions{.capacity = opts.max_connections}) {
  std::vector<std::string> bad;
  fronts = TrustedFronts::parse(opts.trusted_fronts, &bad);
  for (const auto& b : bad) log(fmt::format("http: trusted front \"{}\" is no CIDR; left out", b));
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
  uint64_t id;
  {
    std::lock_guard lk(mu);
    if (shutting_down) return;  // the socket closes here
    id = next_id++;
  }
  const auto ip = ip_of(peer.address());
  const bool from_front = ip && !fronts.empty() && fronts.contains(*ip);
  // A front's connection counts for no address until a request names its
  // client.
  std::string holder =
      from_front ? fmt::format("front connection {}", id) : holder_of(peer.address());
  // The socket is set up before the connection is in the table, where a
  // shutdown may close it.
  auto conn = std::make_shared<Conn>(*this, std::move(s), id, std::move(holder), from_front);
  {
    std::lock_guard lk(mu);
    if (shutting_down) return;
    held.push_back(std::move(conn));
  }
  admit_held();
}

void Server::Core::admit_held() {
  std::vector<std::shared_ptr<Conn>> victims, refused;
  std::vector<CancelFunc> give_way;
  std::vector<std::shared_ptr<tcp::acceptor>> resume;
  {
    std::lock_guard lk(mu);
    while (!held.empty() && !shutting_down) {
      const std::string& holder = held.front()->holder();
      const FairShare::Verdict v = places.decide(holder);
      if (v.refused) {
        // Its own address holds the most: it is the one refused, unless it
        // takes the place of a connection of its own that sits idle.
        const FairShare::Place own = own_idle_locked(holder, victims);
        if (!own) {
          refused.push_back(std::move(held.front()));
          held.pop_front();
          continue;
        }
        places.give_way(own);
      } else if (!v.fits) {
        const FairShare::Place victim = pick_victim_locked(holder, v.candidates, victims, give_way);
        // Nothing of the holder with the most can go yet: the client waits.
        if (!victim) break;
        places.give_way(victim);
      }
      auto conn = std::move(held.front());
      held.pop_front();
      spawn_locked(std::move(conn));
    }
    if (held.empty() && !shutting_down) resume.swap(paused);
    if (!held.empty()) arm_recheck_locked();
  }
  for (auto& cancel : give_way) cancel();
  for (auto& v : victims) v->close_now();
  for (auto& r : refused) r->refuse();
  for (auto& acc : resume)
    asio::post(ioc, [self = shared_from_this(), acc] { self->accept_next(acc); });
}

void Server::Core::spawn_locked(std::shared_ptr<Conn> conn) {
  uint64_t id = conn->id();
  Entry& e = conns[id];
  e.conn = conn;
  e.holder = conn->holder();
  e.place = places.add(e.holder, id);
  by_place[e.place] = id;
  // Kept from giving way for its head time-out; past the address's bound of
  // those it counts as idle.
  size_t& heads = protected_heads[e.holder];
  if (opts.protected_heads_per_address == 0 || heads < opts.protected_heads_per_address) {
    ++heads;
    e.head_protected = true;
    places.set_protected(e.place, true);
  } else {
    places.set_idle(e.place, true);
  }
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
    unprotect_locked(e);
    places.release(e.place);
    by_place.erase(e.place);
    conns.erase(id);
    --live;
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

FairShare::Place Server::Core::own_idle_locked(const std::string& holder,
                                               std::vector<std::shared_ptr<Conn>>& close) {
  Entry* idlest = nullptr;
  for (auto& [id, e] : conns)
    if (e.holder == holder && e.place && e.state == State::idle && e.conn && !e.evicted &&
        !e.head_protected && (!idlest || e.idle_since < idlest->idle_since))
      idlest = &e;
  if (!idlest && opts.stalled_write_gives_way.count() > 0) {
    const auto cutoff = std::chrono::steady_clock::now() - opts.stalled_write_gives_way;
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (auto& [id, e] : conns) {
      if (e.holder != holder || !e.place || e.state != State::active || !e.conn || e.evicted)
        continue;
      const auto since = e.conn->write_stalled_since();
      if (since && *since <= cutoff && (!oldest || *since < *oldest)) {
        oldest = since;
        idlest = &e;
      }
    }
  }
  if (!idlest) return 0;
  idlest->evicted = true;
  close.push_back(idlest->conn);
  return idlest->place;
}

FairShare::Place Server::Core::pick_victim_locked(const std::string& holder,
                                                  const std::vector<FairShare::Place>& candidates,
                                                  std::vector<std::shared_ptr<Conn>>& close,
                                                  std::vector<CancelFunc>& after) {
  std::vector<Entry*> entries;
  for (const FairShare::Place p : candidates) {
    auto id = by_place.find(p);
    if (id == by_place.end()) continue;
    auto it = conns.find(id->second);
    if (it == conns.end() || !it->second.conn || it->second.evicted) continue;
    entries.push_back(&it->second);
  }
  auto evict = [&](Entry& e) {
    e.evicted = true;
    close.push_back(e.conn);
    return e.place;
  };
  // Idle between requests, the one idle longest first (FairShare's order).
  for (Entry* e : entries)
    if (e->state == State::idle) return evict(*e);
  // A client that stopped reading its answer holds its place no better than
  // an idle one.
  if (opts.stalled_write_gives_way.count() > 0) {
    const auto cutoff = std::chrono::steady_clock::now() - opts.stalled_write_gives_way;
    Entry* oldest = nullptr;
    std::optional<std::chrono::steady_clock::time_point> oldest_since;
    for (Entry* e : entries) {
      if (e->state != State::active) continue;
      const auto since = e->conn->write_stalled_since();
      if (since && *since <= cutoff && (!oldest_since || *since < *oldest_since)) {
        oldest_since = since;
        oldest = e;
      }
    }
    if (oldest) return evict(*oldest);
  }
  // A poll or a slow body gives way only to a holder below its fair share:
  // a holder at or past it has no claim on a working request.
  if (!places.below_fair_share(holder)) return 0;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::time_point, Entry*>> asked;
  for (Entry* e : entries) {
    if (e->state != State::active) continue;
    if (auto since = e->conn->gives_way_since(now)) asked.emplace_back(*since, e);
  }
  std::sort(asked.begin(), asked.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [since, e] : asked) {
    std::optional<CancelFunc> cancel;
    if (!e->conn->give_way(now, cancel)) continue;
    if (cancel) after.push_back(std::move(*cancel));
    e->evicted = true;
    return e->place;
  }
  return 0;
}

bool Server::Core::set_state_locked(Entry& e, State s) {
  const bool was_active = e.state == State::active;
  if (e.state == State::active) --active;
  if (e.state == State::hijacked) --hijacked;
  if (s == State::active) ++active;
  if (s == State::hijacked) ++hijacked;
  e.state = s;
  if (e.place && !e.head_protected) places.set_idle(e.place, s == State::idle);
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

bool Server::Core::begin_request(uint64_t id, const std::optional<std::string>& holder) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end() || it->second.evicted) return false;
  Entry& e = it->second;
  unprotect_locked(e);
  if (holder && *holder != e.holder && !places.giving_way(e.place)) {
    places.move(e.place, *holder);
    e.holder = *holder;
  }
  (void)set_state_locked(e, State::active);  // drains nothing
  return true;
}

void Server::Core::unprotect_locked(Entry& e) {
  if (!e.head_protected) return;
  e.head_protected = false;
  places.set_protected(e.place, false);
  if (auto h = protected_heads.find(e.holder); h != protected_heads.end() && --h->second == 0)
    protected_heads.erase(h);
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

void Server::Core::release_place(uint64_t id) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end() || !it->second.place) return;
  Entry& e = it->second;
  unprotect_locked(e);
  places.release(e.place);
  by_place.erase(e.place);
  e.place = 0;
}

void Server::Core::conn_done(uint64_t id) {
  bool drained = false, none_left;
  {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it != conns.end()) {
      Entry& e = it->second;
      drained = set_state_locked(e, State::done);
      unprotect_locked(e);
      if (e.place) {
        places.release(e.place);
        by_place.erase(e.place);
        e.place = 0;
      }
      e.conn.reset();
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

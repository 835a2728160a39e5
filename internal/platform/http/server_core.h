// Internal to the http server: the shared core and one connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/fair_share.h"
#include "internal/platform/http/forwarded.h"
#include "internal/platform/http/give_way_state.h"
#include "internal/platform/http/peer_watch.h"
#include "internal/platform/http/server.h"

namespace qim::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Conn;

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Core(HandlerPtr h, ServerOptions o);

  HandlerPtr handler;
  ServerOptions opts;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  // While a client is held at the bound: looks again for a request that can
  // give way by now (a body whose rate fell, a poll that began waiting).
  asio::steady_timer recheck{ioc};
  bool recheck_armed = false;  // under mu

  enum class State { idle, active, hijacked, done };
  struct Entry {
    std::shared_ptr<Conn> conn;
    std::thread thread;
    State state = State::idle;
    std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
    bool evicted = false;  // closed to give its place to a new connection
    FairShare::Place place = 0;
    std::string holder;           // whom its place counts for now
    bool head_protected = false;  // kept from giving way until its head arrives
  };

  mutable std::mutex mu;
  // One per kind of waiter, told after mu is released and only when what it
  // waits for may have come true: serve() for shutting_down or accept_error,
  // shutdown() for active == 0 and closing_acceptors == 0 (a Context wait),
  // stop_all() for live == 0.
  std::condition_variable serving_cv;
  std::condition_variable_any drained_cv;
  std::condition_variable stopped_cv;
  bool shutting_down = false;
  bool stopped = false;  // threads joined; nothing may start
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<tcp::acceptor>> paused;  // waiting for a free connection slot
  std::map<uint64_t, Entry> conns;
  // Accepted at the bound while no connection was idle: waiting for a slot.
  std::deque<std::shared_ptr<Conn>> held;
  // The connections' places (hijacked ones included), by holder.
  FairShare places;
  std::unordered_map<FairShare::Place, uint64_t> by_place;  // -> connection id
  // Connections per holder kept from giving way until their head arrives.
  std::unordered_map<std::string, size_t> protected_heads;
  TrustedFronts fronts;
  std::vector<uint64_t> finished;
  uint64_t next_id = 1;
  size_t live = 0;               // connections not yet finished (hijacked ones included)
  size_t active = 0;             // connections inside a request
  size_t hijacked = 0;           // connections in State::hijacked
  size_t closing_acceptors = 0;  // closes posted to the loop and not yet run
  // A listening socket broke: serving ended with this.
  std::optional<Error> accept_error;
  // Sees clients go away while their handlers run.
  PeerWatch watch;

  void log(std::string_view line) const {
    if (opts.error_log) opts.error_log(line);
  }
  Status add_listener(Listener l);
  void accept_next(const std::shared_ptr<tcp::acceptor>& acc, int backoff_ms = 0);
  void add_conn(tcp::socket s);
  // Serves held connections while there are places, or connections of the
  // holder with the most to give theirs up; refuses those whose own holder
  // holds the most; resumes accepting once none is held.
  void admit_held();
  // A wait granted now: `base` shrunk as the bound nears.
  std::chrono::milliseconds scaled(std::chrono::milliseconds base) const {
    return places.scaled_as(base);
  }
  void spawn_locked(std::shared_ptr<Conn> conn);
  // Called by a connection thread: state changes and the end.
  void set_state(uint64_t id, State s);
  bool idle_unless_shutting_down(uint64_t id);
  // A request's head has been read: false when the connection was evicted
  // meanwhile and must close instead. `holder`: whom a trusted front's
  // connection counts for from now on.
  bool begin_request(uint64_t id, const std::optional<std::string>& holder = std::nullopt);
  // Under mu: a head arrived or its connection ended.
  void unprotect_locked(Entry& e);
  // Takes a slot of max_hijacked_connections; false when none is free.
  bool try_hijack(uint64_t id);
  // The connection is about to close: its place is free for the next client
  // before that client can see the close.
  void release_place(uint64_t id);
  void conn_done(uint64_t id);
  // A connection's write has made no progress for stalled_write_gives_way:
  // a client held at the bound may take its slot.
  void write_stalled();
  // Under mu: the state change with its counters; true when drained_cv is to
  // be told once mu is released.
  [[nodiscard]] bool set_state_locked(Entry& e, State s);
  // Under mu: shutdown() may stop waiting.
  bool drained_locked() const { return shutting_down && active == 0 && closing_acceptors == 0; }
  // Under mu: of `candidates` (the places of the holder with the most, in
  // FairShare's order), the one that gives its place to a newcomer of
  // `holder`: idle, else stalled in a write past stalled_write_gives_way
  // (closed through `close`), else, when `holder` holds less than its fair
  // share, a request that can give way, the one that began longest ago
  // first (`after`: what to run once mu is released). It is marked evicted;
  // 0 when none can go yet.
  // Under mu: for a newcomer refused because its own holder holds the most,
  // that holder's own connection idle longest (else stalled in a write
  // longest), which it may take instead: the holder's count stays as it was.
  // 0 when there is none.
  FairShare::Place own_idle_locked(const std::string& holder,
                                   std::vector<std::shared_ptr<Conn>>& close);
  FairShare::Place pick_victim_locked(const std::string& holder,
                                      const std::vector<FairShare::Place>& candidates,
                                      std::vector<std::shared_ptr<Conn>>& close,
                                      std::vector<CancelFunc>& after);
  // Under mu: admit_held() runs again in a while.
  void arm_recheck_locked();
  // On an I/O thread: joins the threads of the connections that ended.
  void reap();
  void begin_shutdown();
  void close_conns(bool include_hijacked);
  void stop_all();
};

// One client connection, served by its own thread through run(), which reads
// and writes the socket itself; the I/O threads only accept, and serve
// hijacked sockets.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // `holder`: whom its place counts for at first; `from_front`: it comes
  // through a trusted front, and each request names its client.
  Conn(Server::Core& core, tcp::socket socket, uint64_t id, std::string holder, bool from_front);
  ~Conn();
  void run();
  // From any thread: closes the socket and cancels the request in progress.
  void close_now();
  uint64_t id() const { return id_; }
  const std::string& holder() const { return holder_; }
  // Before run(): answers 503 with "Retry-After" and closes.
  void refuse();
  // From any thread: since when a write has waited for the client to take
  // bytes; none while no write waits.
  std::optional<std::chrono::steady_clock::time_point> write_stalled_since() const;
  // From any thread: when the request in progress began, if it can give its
  // slot up now (ServerOptions::slow_body_window); none otherwise.
  std::optional<std::chrono::steady_clock::time_point> gives_way_since(
      std::chrono::steady_clock::time_point now) const;
  // Asks that request to give way, if it still can: a slow body's read fails
  // (408), a waiting handler's give-way context ends (`after` gets its cancel,
  // to run without the core's mutex).
  bool give_way(std::chrono::steady_clock::time_point now, std::optional<CancelFunc>& after);

  struct Impl;

 private:
  // One request and its reply; false when the connection must close.
  bool serve_one();

  Server::Core& core_;
  uint64_t id_;
  std::string holder_;
  bool from_front_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qim::platform::http

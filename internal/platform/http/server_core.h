// Internal to the http server: the shared core and one connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

  enum class State { idle, active, hijacked, done };
  struct Entry {
    std::shared_ptr<Conn> conn;
    std::thread thread;
    State state = State::idle;
  };

  mutable std::mutex mu;
  std::condition_variable_any cv;
  bool shutting_down = false;
  bool stopped = false;  // threads joined; nothing may start
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<tcp::acceptor>> paused;  // waiting for a free connection slot
  std::map<uint64_t, Entry> conns;
  std::vector<uint64_t> finished;
  uint64_t next_id = 1;
  size_t live = 0;    // connections not yet finished (hijacked ones included)
  size_t active = 0;  // connections inside a request
  size_t closing_acceptors = 0;  // closes posted to the loop and not yet run
  // A listening socket broke: serving ended with this.
  std::optional<Error> accept_error;

  void log(std::string_view line) const {
    if (opts.error_log) opts.error_log(line);
  }
  Status add_listener(Listener l);
  void accept_next(const std::shared_ptr<tcp::acceptor>& acc, int backoff_ms = 0);
  void add_conn(tcp::socket s);
  // Called by a connection thread: state changes and the end.
  void set_state(uint64_t id, State s);
  bool idle_unless_shutting_down(uint64_t id);
  void conn_done(uint64_t id);
  void reap();
  void begin_shutdown();
  void close_conns(bool include_hijacked);
  void stop_all();
};

// One client connection, served by its own thread through run(). Socket work
// is done on the connection's strand by the I/O threads; the connection
// thread waits for each operation.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Core& core, tcp::socket socket, uint64_t id);
  ~Conn();
  void run();
  // From any thread: closes the socket and cancels the request in progress.
  void close_now();
  uint64_t id() const { return id_; }

  struct Impl;

 private:
  // One request and its reply; false when the connection must close.
  bool serve_one();

  Server::Core& core_;
  uint64_t id_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qim::platform::http

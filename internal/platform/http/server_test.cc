#include "internal/platform/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/hijack.h"
#include "internal/platform/http/mux.h"
#include "internal/platform/http/raw_client_test_util.h"
#include "internal/platform/http/request_reader.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/sanitizer_test_util.h"

namespace qim::platform::http {
namespace {

using namespace std::chrono_literals;
namespace hc = qim::platform::httpclient;

struct Running {
  std::unique_ptr<Server> server;
  std::string addr;
  std::string url(const std::string& path) const { return "http://" + addr + path; }
};

Running start(HandlerPtr h, ServerOptions o = {}) {
  auto l = Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().message();
  Running r;
  r.addr = l->addr();
  r.server = std::make_unique<Server>(std::move(h), std::move(o));
  EXPECT_TRUE(r.server->start(std::move(*l)));
  return r;
}

// A raw client socket for byte-exact exchanges.
class RawConn {
 public:
  // `rcvbuf`: the receive buffer asked for, set before connecting so the
  // window it allows is small from the start; 0: the system's.
  // `source`: the loopback address it comes from (another client host).
  explicit RawConn(const std::string& addr, int rcvbuf = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawConn() { close(); }
  void send(std::string_view s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Sends all of `s` within `wait`; false when the connection fails first.
  bool send_within(std::string_view s, std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (!s.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What of `s` the socket takes without waiting.
  size_t send_some(std::string_view s) {
    const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  int fd() const { return fd_; }
  // Reads until `until` appears, EOF, or the wait runs out.
  std::string read_until(std::string_view until, std::chrono::milliseconds wait = 10s) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (buf_.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return buf_;
  }
  // True when the server closed the connection within `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    read_until(std::string(1, '\0') + "never", wait);
    return eof_;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

std::string strip_date(std::string s) {
  for (auto p = s.find("\r\nDate: "); p != std::string::npos; p = s.find("\r\nDate: ")) {
    auto e = s.find("\r\n", p + 2);
    s.erase(p, e - p);
  }
  return s;
}

TEST(Server, RepliesInGoFraming) {
  auto mux = std::make_shared<ServeMux>();
  (void)mux->handle_func("/text", [](ResponseWriter& w, Request&) { (void)w.write("hello"); });
  (void)mux->handle_func("/err", [](ResponseWriter& w, Request&) { error(w, "bad thing", 502); });
  (void)mux->handle_func("/none", [](ResponseWriter& w, Request&) { w.write_header(204); });
  (void)mux->handle_func("/stream", [](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "application/octet-stream");
    (void)w.write("ab");
    (void)w.flush();
    (void)w.write("cde");
  });
  auto srv = start(mux);
  RawConn c(srv.addr);
  c.send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(strip_date(c.read_until("hello")),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 5\r\n\r\nhello");
  RawConn c2(srv.addr);
  c2.send("GET /err HTTP/1.1\r\nHost: x\r\n\r\nGET /none HTTP/1.1\r\nHost: x\r\n\r\n");
  auto got = strip_date(c2.read_until("204 No Content\r\n\r\n"));
  auto got2 = strip_date(c2.read_until("\r\n\r\n", 200ms));
  EXPECT_EQ(got,
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 10\r\n\r\nbad thing\n"
            "HTTP/1.1 204 No Content\r\n\r\n");
  RawConn c3(srv.addr);
  c3.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(strip_date(c3.read_until("0\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");
  RawConn c4(srv.addr);
  c4.send("GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c4.read_until("header"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request: missing required Host header");
  RawConn c5(srv.addr);
  c5.send("BAD\r\n\r\n");
  EXPECT_TRUE(c5.read_until("\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST(Server, ClientRequestArrivesExactly) {
  // What the handler sees of our own client's requests: only the caller's
  // headers plus Content-Length; no Accept, no Expect.
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, std::string, Headers, std::string>> seen;
  auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
    auto body = r.read_body(8 << 20);
    std::lock_guard lk(mu);
    seen.emplace_back(r.method, r.target, r.host, r.headers, body ? *body : "ERR");
    w.write_header(201);
  }));
  hc::Client c;
  std::string big((1 << 20) + 100, 'q');
  auto r = c.send(Context::background(), {.method = "POST",
                                          .url = srv.url("/clusters/c1/nodes/n1/heartbeats"),
                                          .headers = {{"Content-Type", "application/json"}},
                                          .body = big});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  r = c.send(Context::background(), {.url = srv.url("/tunnel/packets?batch=true&timeout_ms=50")});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(seen.size(), 2u);
  auto& [m0, t0, h0, hd0, b0] = seen[0];
  EXPECT_EQ(m0, "POST");
  EXPECT_EQ(t0, "/clusters/c1/nodes/n1/heartbeats");
  EXPECT_EQ(h0, srv.addr);
  EXPECT_EQ(hd0.size(), 2u);
  EXPECT_EQ(hd0.get("Content-Type"), "application/json");
  EXPECT_EQ(hd0.get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(b0, big);
  auto& [m1, t1, h1, hd1, b1] = seen[1];
  EXPECT_EQ(m1, "GET");
  EXPECT_EQ(t1, "/tunnel/packets?batch=true&timeout_ms=50");
  EXPECT_TRUE(hd1.empty());
  EXPECT_EQ(b1, "");
}

TEST(Server, BodyLimits) {
  auto srv = start(handler_func([](ResponseWriter& w, Request& r) {
                     auto limit = std::stoul(r.query("limit").value_or("1000000"));
                     auto body = r.read_body(limit);
                     if (!body) return error(w, body.error().message(), 400);
                     (void)w.write(std::to_string(body->size()));
                   }),
                   {.max_body_bytes = 1000});
  hc::Client c;
  auto post = [&](std::string q, size_t n) {
    return c.send(Context::background(),
                  {.method = "POST", .url = srv.url("/p" + q), .body = std::string(n, 'x')});
  };
  auto r = post("?limit=10", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "10");
  r = post("?limit=10", 11);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "http: request body too large\n");
  EXPECT_EQ(r->header("Connection"), "close");
  r = post("", 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1000");
  r = post("", 1001);  // the server's own limit
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "http: request body too large\n");

  // A chunked body over the server's limit fails the same way.
  RawConn raw(srv.addr);
  raw.send("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  raw.send("3e8\r\n" + std::string(1000, 'y') + "\r\n5\r\nzzzzz\r\n0\r\n\r\n");
  EXPECT_NE(raw.read_until("too large").find("http: request body too large"), std::string::npos);
}

TEST(Server, UnreadBodyIsDrainedOrClosesTheConnection) {
  auto srv = start(handler_func([](ResponseWriter& w, Request&) { (void)w.write("k"); }));
  RawConn c(srv.addr);
  // A small unread body is consumed, and the connection serves the next request.
  c.send(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  // Both answers are awaited as such: a slow first one must not pass for the second.
  std::string got = c.read_until("k\r\n");
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto second = std::string::npos;
  while ((second = got.find("HTTP/1.1 200 OK", 5)) == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    got = c.read_until(std::string(1, '\0'), 50ms);  // whatever arrives in 50 ms
  EXPECT_NE(second, std::string::npos) << got;
  EXPECT_EQ(got.find("Connection: close"), std::string::npos);
}

TEST(Server, ContinueIsSentWhenTheHandlerReadsTheBody) {
  auto srv = start(handler_func([](ResponseWriter& w, Request& r) {
    auto body = r.read_body(100);
    (void)w.write(body ? "got " + *body : body.error().message());
  }));
  RawConn c(srv.addr);
  c.send("POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abcd");
  EXPECT_NE(c.read_until("got abcd").find("got abcd"), std::string::npos);
}

TEST(Server, ReadHeaderTimeoutClosesSlowClients) {
  std::atomic<int> served{0};
  auto srv = start(handler_func([&](ResponseWriter&, Request&) { served++; }),
                   {.read_header_timeout = 200ms});
  RawConn silent(srv.addr);
  RawConn partial(srv.addr);
  partial.send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(silent.closed_within(10s));
  EXPECT_TRUE(partial.closed_within(10s));
  EXPECT_EQ(served.load(), 0);
  // A prompt client is served.
  hc::Client c;
  auto r = c.send(Context::background(), {.url = srv.url("/")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(served.load(), 1);
}

TEST(Server, RequestContextEndsWhenTheClientGoesAway) {
  std::promise<std::string> result;
  auto srv = start(handler_func([&](ResponseWriter&, Request& r) {
    bool ended = !r.context().sleep_for(20s);
    result.set_value(ended ? r.context().err()->message() : "not cancelled");
  }));
  {
    RawConn c(srv.addr);
    c.send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

TEST(Server, GracefulShutdownFinishesRequestsInProgress) {
  std::latch entered(1);
  auto srv = start(handler_func([&](ResponseWriter& w, Request&) {
    entered.count_down();
    std::this_thread::sleep_for(300ms);
    (void)w.write("done");
  }));
  hc::Client c;
  auto inflight = std::async(
      std::launch::async, [&] { return c.send(Context::background(), {.url = srv.url("/slow")}); });
  entered.wait();
  RawConn idle(srv.addr);  // an idle connection is closed at once
  auto [ctx, cancel] = with_timeout(Context::background(), 10s);
  EXPECT_TRUE(srv.server->shutdown(ctx));
  auto r = inflight.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(idle.closed_within(5s));
  // No new connections are taken.
  auto again = c.send(Context::background(), {.url = srv.url("/slow")});
  EXPECT_FALSE(again);
}

TEST(Server, ShutdownGraceRunsOutAndClosesConnections) {
  std::latch entered(1);
  std::promise<std::string> ended;
  auto srv = start(handler_func([&](ResponseWriter&, Request& r) {
    entered.count_down();
    r.context().sleep_for(30s);
    ended.set_value(r.context().done() ? r.context().err()->message() : "ran to the end");
  }));
  hc::Client c;
  auto inflight = std::async(
      std::launch::async, [&] { return c.send(Context::background(), {.url = srv.url("/hang")}); });
  entered.wait();
  auto [ctx, cancel] = with_timeout(Context::background(), 200ms);
  auto st = srv.server->shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrDeadlineExceeded));
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
  EXPECT_FALSE(inflight.get());
}

TEST(Server, ServeReturnsServerClosed) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  Server s(not_found_handler());
  auto serving = std::async(std::launch::async, [&] { return s.serve(std::move(*l)); });
  std::this_thread::sleep_for(50ms);
  s.close();
  auto st = serving.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrServerClosed));
}

// A listening socket that breaks under the server ends serving with the
// accept error, rather than retrying it for ever.
TEST(Server, ServeReturnsTheAcceptErrorOfABrokenListener) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const int fd = l->fd();
  Server s(not_found_handler());
  auto serving = std::async(std::launch::async, [&] { return s.serve(std::move(*l)); });
  EXPECT_EQ(serving.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  const bool ended = serving.wait_for(10s) == std::future_status::ready;
  if (!ended) s.close();  // so that a failing check does not hang the test
  ASSERT_TRUE(ended) << "serve went on after its listening socket broke";
  auto st = serving.get();
  ASSERT_FALSE(st);
  EXPECT_FALSE(is(st.error(), ErrServerClosed));
  EXPECT_EQ(st.error().message(), "accept: Invalid argument");
}

TEST(Server, ConcurrentRequests) {
  auto srv = start(handler_func([](ResponseWriter& w, Request& r) {
    std::this_thread::sleep_for(5ms);
    (void)w.write(r.path);
  }));
  hc::Client c({.timeout = 30s});
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string p = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto r = c.send(Context::background(), {.url = srv.url(p)});
        if (r && r->body == p) good++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 160);
}

TEST(Server, ConnectionBoundHoldsFurtherClients) {
  std::latch release(1);
  std::atomic<int> served{0};
  auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
                     if (r.path == "/hold") release.wait();
                     served++;
                     w.header().set("Connection", "close");
                   }),
                   {.max_connections = 1});
  RawConn a(srv.addr);
  a.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  // From another address, so not refused; held, not served yet.
  RawConn b(srv.addr, 0, "127.0.0.2");
  b.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(b.read_until("HTTP/1.1", 300ms), "");
  release.count_down();
  EXPECT_NE(b.read_until("HTTP/1.1 200").find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(served.load(), 2);
}

TEST(Server, HijackHandsOverTheSocket) {
  auto srv = start(handler_func([](ResponseWriter& w, Request&) {
    auto conn = w.hijacker()->hijack();
    ASSERT_TRUE(conn) << conn.error().message();
    std::string out = "HIJACKED after [" + (*conn)->buffered + "]";
    boost::system::error_code ec;
    boost::asio::write((*conn)->socket, boost::asio::buffer(out), ec);
    (*conn)->socket.close(ec);
    EXPECT_FALSE(w.write("x"));
  }));
  RawConn c(srv.addr);
  c.send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\nEXTRA");
  std::this_thread::sleep_for(50ms);
  auto got = c.read_until("]");
  EXPECT_TRUE(got == "HIJACKED after [EXTRA]" || got == "HIJACKED after []") << got;
  EXPECT_TRUE(c.closed_within(5s));
}

// One header field at, under and over the longest the parser stores (and
// the 64 KiB one that once killed the process): over it the client gets 431
// and a closed connection, and the server keeps serving.
TEST(Server, HeaderFieldOverItsLimitIsAnswered431) {
  std::atomic<int> served{0};
  auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
    served++;
    (void)w.write(std::to_string(r.headers.get("X-Big").size()));
  }));
  struct Case {
    std::string name, value;
    bool ok;
  };
  const size_t k = kMaxHeaderFieldBytes;
  const std::vector<Case> cases = {
      {"X-Big", std::string(k - 1, 'v'), true},  {"X-Big", std::string(k, 'v'), true},
      {"X-Big", std::string(k + 1, 'v'), false}, {"X-Big", std::string(65535, 'v'), false},
      {std::string(k + 1, 'n'), "v", false},
  };
  int want_served = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("name {} bytes, value {} bytes", tc.name.size(), tc.value.size()));
    RawConn c(srv.addr);
    c.send("GET /health HTTP/1.1\r\nHost: x\r\n" + tc.name + ": " + tc.value + "\r\n\r\n");
    if (tc.ok) {
      ++want_served;
      auto got = c.read_until("\r\n\r\n" + std::to_string(tc.value.size()));
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::to_string(tc.value.size())))
          << got.substr(0, 200);
    } else {
      auto got = c.read_until("431 Request Header Fields Too Large\r\n\r\n");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << got;
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
      EXPECT_TRUE(c.closed_within(5s));
    }
    EXPECT_EQ(served.load(), want_served);
  }
  hc::Client c;
  auto r = c.send(Context::background(), {.url = srv.url("/after")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// A chunked body's size line (extensions included) and its trailer block are
// held to the read buffer's bound: at it the request is served, past it it
// is answered 400 (a size line) or 431 (trailers) and the connection closed.
TEST(Server, ChunkLinesAndTrailersPastTheReadBufferAreRefused) {
  std::mutex mu;
  std::vector<std::string> seen;
  const ServerOptions opts{.max_header_bytes = 1024};
  auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
                     auto body = r.read_body(1 << 20);
                     std::lock_guard lk(mu);
                     seen.push_back(body ? "read " + *body : body.error().message());
                     if (body) (void)w.write("read " + *body);
                   }),
                   opts);
  const size_t bound = read_buffer_limit(opts);
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A size line of `n` bytes with its line break.
  auto size_line = [](size_t n) { return "5;a=" + std::string(n - 6, 'e') + "\r\n"; };
  // The last chunk and trailers, `n` bytes from the line break that ends the
  // chunk before to the blank line, in fields of 8000 bytes at most.
  auto trailers = [](size_t n) {
    std::string out = "\r\n0\r\n";
    while (out.size() < n - 2) {
      size_t left = n - 2 - out.size();
      size_t line = left > 8000 + 16 ? 8000 : left;
      out += "T: " + std::string(line - 5, 't') + "\r\n";
    }
    return out + "\r\n";
  };
  struct Case {
    std::string name, body;
    std::string reply_start;  // of the answer
    std::string handler_saw;
  };
  const std::vector<Case> cases = {
      {"size line at the bound", size_line(bound) + "hello\r\n0\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "read hello"},
      {"size line past the bound", size_line(bound + 1) + "hello\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", "http: chunk line too long"},
      {"endless size line", "5;a=" + std::string(2 * bound, 'e'), "HTTP/1.1 400 Bad Request\r\n",
       "http: chunk line too long"},
      {"trailers at the bound", "5\r\nhello" + trailers(bound), "HTTP/1.1 200 OK\r\n",
       "read hello"},
      {"trailers past the bound", "5\r\nhello" + trailers(bound + 1),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "http: request trailers too large"},
      {"trailer field past its limit",
       "5\r\nhello\r\n0\r\nT: " + std::string(kMaxHeaderFieldBytes + 1, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "http: request trailers too large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lk(mu);
      seen.clear();
    }
    RawConn c(srv.addr);
    c.send(head + tc.body);
    auto got = c.read_until(tc.handler_saw.starts_with("read") ? "read hello" : "\r\n\r\n");
    EXPECT_TRUE(got.starts_with(tc.reply_start)) << got.substr(0, 200);
    if (!tc.reply_start.starts_with("HTTP/1.1 200")) {
      auto status = tc.reply_start.substr(9, tc.reply_start.size() - 11);
      EXPECT_EQ(c.read_until(status + "\r\n\r\n" + status),
                "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                    "Connection: close\r\n\r\n" + status);
      EXPECT_TRUE(c.closed_within(10s));
    }
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], tc.handler_saw);
  }
}

// VmRSS of this process, in bytes.
size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// A client sending an endless chunk extension is refused once the read
// buffer is full: it cannot make the server hold what it sends.
TEST(Server, EndlessChunkExtensionKeepsMemoryFlat) {
  auto srv = start(handler_func([](ResponseWriter& w, Request& r) {
                     auto body = r.read_body(1 << 20);
                     if (body) (void)w.write("read");
                   }),
                   {.body_read_timeout = 2s});
  const size_t before = resident_bytes();
  RawConn c(srv.addr);
  c.send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a=");
  const std::string block(64 << 10, 'e');
  const size_t total = 64 << 20;
  size_t sent = 0;
  size_t peak = before;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (sent < total && std::chrono::steady_clock::now() < until && c.send_within(block, 5s)) {
    sent += block.size();
    if (sent % (4 << 20) == 0) peak = std::max(peak, resident_bytes());
  }
  peak = std::max(peak, resident_bytes());
  EXPECT_LT(sent, total / 2);
  EXPECT_LT(peak, before + (16 << 20)) << "resident before: " << before;
  EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

// A request whose framing is not a lone "chunked" coding is answered 501 and
// the connection closed: the handler sees neither it nor the request that
// would follow in its body. Spellings of a lone "chunked" are served.
TEST(Server, TransferCodingsOtherThanChunkedAreAnswered501) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
    auto body = r.read_body(1000);
    std::lock_guard lk(mu);
    seen.push_back(r.method + " " + r.path + " " + (body ? *body : body.error().message()));
    (void)w.write("served " + r.path + "\n");
  }));
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked_body = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    std::string version, fields, body;
    int status;  // 0: both requests served
  };
  const std::vector<Case> cases = {
      {"1.1", "Transfer-Encoding: chunked, gzip\r\n", "", 501},
      {"1.1", "Transfer-Encoding: gzip\r\n", "", 501},
      {"1.1", "Transfer-Encoding: xchunked\r\n", "", 501},
      {"1.1", "Transfer-Encoding: chunked;q=1\r\n", "", 501},
      {"1.1", "Transfer-Encoding: gzip, chunked\r\n", chunked_body, 501},
      {"1.1", "Transfer-Encoding: chunked, chunked\r\n", "", 501},
      {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked_body, 501},
      {"1.1", "Transfer-Encoding:\r\n", "", 501},
      {"1.1", "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n", chunked_body, 501},
      {"1.1", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc", 501},
      {"1.0", "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", chunked_body, 501},
      // The parser's own refusals of conflicting framing.
      {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_body, 400},
      {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunked_body, 400},
      {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", chunked_body, 400},
      {"1.1", "Transfer-Encoding: chunked\r\n", chunked_body, 0},
      {"1.1", "Transfer-Encoding: Chunked\r\n", chunked_body, 0},
      {"1.1", "Transfer-Encoding: \t chunked \t\r\n", chunked_body, 0},
      {"1.1", "transfer-encoding: CHUNKED\r\n", chunked_body, 0},
      {"1.1", "Transfer-Encoding: chunked,\r\n", chunked_body, 0},
      {"1.1", "Transfer-Encoding: , ,chunked\r\n", chunked_body, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version + " " + tc.fields);
    {
      std::lock_guard lk(mu);
      seen.clear();
    }
    RawConn c(srv.addr);
    c.send("POST /first HTTP/" + tc.version + "\r\nHost: x\r\n" + tc.fields + "\r\n" + tc.body +
           smuggled);
    if (tc.status == 0) {
      auto got = c.read_until("served /smuggled\n");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
      EXPECT_NE(got.find("served /first\n"), std::string::npos) << got;
      EXPECT_NE(got.find("served /smuggled\n"), std::string::npos) << got;
      std::lock_guard lk(mu);
      EXPECT_EQ(seen, (std::vector<std::string>{"POST /first abc", "GET /smuggled "}));
      continue;
    }
    auto got = c.read_until("\r\n\r\n" + std::to_string(tc.status));
    if (tc.status == 501) {
      EXPECT_EQ(c.read_until("encoding"),
                "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Connection: close\r\n\r\n501 Not Implemented: unsupported transfer encoding");
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    }
    EXPECT_TRUE(c.closed_within(10s));
    std::lock_guard lk(mu);
    EXPECT_TRUE(seen.empty()) << seen.size() << " requests reached the handler";
  }
}

// On a keep-alive connection the idle time-out runs until the next request's
// first byte, and the header time-out from there.
TEST(Server, NextRequestHeadGetsTheHeaderTimeoutFromItsFirstByte) {
  std::atomic<int> served{0};
  auto srv = start(handler_func([&](ResponseWriter& w, Request&) {
                     served++;
                     (void)w.write("served\n");
                   }),
                   {.read_header_timeout = 500ms, .idle_timeout = 20s});
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: trickled a byte at a time\r\n\r\n";
  // Idle past the header time-out, then prompt: served.
  RawConn idle(srv.addr);
  idle.send(req);
  idle.read_until("served\n");
  EXPECT_FALSE(idle.closed_within(1500ms));
  idle.send(req);
  EXPECT_NE(idle.read_until("served\nHTTP").find("served\nHTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_EQ(served.load(), 2);
  // Trickled, 100 ms a byte: closed once the header time-out has passed,
  // long before the head is whole or the idle time-out is over.
  RawConn slow(srv.addr);
  slow.send(req);
  slow.read_until("served\n");
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (size_t i = 0; i < req.size() && !closed; ++i) {
    slow.send(req.substr(i, 1));
    closed = slow.closed_within(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(served.load(), 3);
}

// At the bound a new client takes the slot of the connection idle longest;
// a connection inside a request and a hijacked one keep theirs.
TEST(Server, AtTheConnectionBoundTheIdlestConnectionGivesWay) {
  std::latch release(1);
  std::atomic<int> held{0};
  auto srv =
      start(handler_func([&](ResponseWriter& w, Request& r) {
              if (r.path == "/hold") {
                held++;
                release.wait();
              }
              if (r.path == "/hijack") {
                auto conn = w.hijacker()->hijack();
                ASSERT_TRUE(conn) << conn.error().message();
                held++;
                release.wait();
                boost::system::error_code ec;
                boost::asio::write((*conn)->socket, boost::asio::buffer("still here", 10), ec);
                return;
              }
              (void)w.write("ok " + r.path);
            }),
            {.idle_timeout = 60s, .max_connections = 4});
  RawConn busy(srv.addr), hijacked(srv.addr), idle_old(srv.addr), idle_new(srv.addr);
  busy.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  hijacked.send("GET /hijack HTTP/1.1\r\nHost: x\r\n\r\n");
  idle_old.send("GET /old HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle_old.read_until("ok /old").find("ok /old"), std::string::npos);
  // The server marks a connection idle just after its reply went out; the
  // pauses order the idle times.
  std::this_thread::sleep_for(200ms);
  idle_new.send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle_new.read_until("ok /new").find("ok /new"), std::string::npos);
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3000 && held.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held.load(), 2);

  // The bound is full; the idle keep-alive connection that waited longest
  // goes, and the new client is answered without waiting for the idle
  // time-out.
  RawConn fresh(srv.addr);
  fresh.send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(fresh.read_until("ok /fresh").find("ok /fresh"), std::string::npos);
  EXPECT_TRUE(idle_old.closed_within(5s));
  std::this_thread::sleep_for(200ms);
  // The next one takes the slot of the connection idle longest now (not the
  // one just served), never a busy one.
  RawConn next(srv.addr);
  next.send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(next.read_until("ok /next").find("ok /next"), std::string::npos);
  EXPECT_TRUE(idle_new.closed_within(5s));
  release.count_down();
  EXPECT_NE(busy.read_until("HTTP/1.1 200").find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(hijacked.read_until("still here").find("still here"), std::string::npos);
}

// A body that stops arriving (no byte for body_read_timeout) or trickles past
// the request's deadline ends its request with 408, and the slot is free for
// the next client.
TEST(Server, StalledOrTricklingBodiesAreAnswered408) {
  struct Outcome {
    std::string err;
    bool ctx_done = false;
  };
  std::mutex mu;
  std::vector<Outcome> seen;
  auto srv = start(
      handler_func([&](ResponseWriter& w, Request& r) {
        if (r.method != "POST") return (void)w.write("served");
        if (r.query("flush")) {
          w.write_header(200);
          (void)w.flush();
        }
        auto body = r.read_body(1 << 20);
        std::lock_guard lk(mu);
        seen.push_back({body ? "read " + std::to_string(body->size()) : body.error().message(),
                        r.context().done()});
        if (!body) error(w, body.error().message(), 400);
      }),
      {.body_read_timeout = 300ms, .request_read_timeout = 1500ms, .max_connections = 1});
  struct Case {
    std::string name, query;
    int trickle;  // bytes sent 100 ms apart, after the first 10
    std::string reply_start;
  };
  const std::vector<Case> cases = {
      {"stalled", "", 0, "HTTP/1.1 408 Request Timeout\r\n"},
      {"trickling", "", 1000, "HTTP/1.1 408 Request Timeout\r\n"},
      {"stalled after the reply started", "?flush=1", 0, "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lk(mu);
      seen.clear();
    }
    RawConn c(srv.addr);
    c.send("POST /up" + tc.query + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    c.send(std::string(10, 'b'));
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
      for (int i = 0; i < tc.trickle && !stop; ++i) {
        c.send("t");
        std::this_thread::sleep_for(100ms);
      }
    });
    auto got = c.read_until(tc.reply_start, 20s);
    EXPECT_TRUE(got.starts_with(tc.reply_start)) << got;
    EXPECT_TRUE(c.closed_within(20s));
    stop = true;
    trickler.join();
    for (int i = 0; i < 500; ++i) {
      std::lock_guard lk(mu);
      if (!seen.empty()) break;
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].err.ends_with(": i/o timeout")) << seen[0].err;
    EXPECT_TRUE(seen[0].ctx_done);
    // The one slot is free again.
    RawConn next(srv.addr);
    next.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(next.read_until("served").find("served"), std::string::npos);
    // And once that one has ended, for the next case's client of the same
    // address (which, at the bound, would be refused).
    for (int i = 0; i < 1000 && srv.server->connection_threads() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(srv.server->connection_threads(), 0u);
  }
}

// Hijacked connections have a bound of their own: past it hijack() fails
// and the connection is still the server's, answering as usual.
TEST(Server, HijackPastItsBoundFails) {
  std::latch release(1);
  std::atomic<int> hijacks{0};
  auto srv = start(handler_func([&](ResponseWriter& w, Request&) {
                     auto conn = w.hijacker()->hijack();
                     if (conn) hijacks++;
                     if (!conn) {
                       EXPECT_TRUE(is(conn.error(), ErrHijackLimit)) << conn.error().message();
                       return error(w, conn.error().message(), 503);
                     }
                     release.wait();
                   }),
                   {.max_hijacked_connections = 1});
  RawConn first(srv.addr);
  first.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 500 && hijacks.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(hijacks.load(), 1);
  RawConn second(srv.addr);
  second.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto got = second.read_until("connections\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  EXPECT_NE(got.find("http: too many hijacked connections"), std::string::npos) << got;
  release.count_down();
}

// Waits until `pred` holds, for `wait` at most.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds wait = sanitizer::sanitizerScaled(10s)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// While a handler runs its client is watched: a client that goes away, with a
// FIN or a reset, cancels the request in progress, whether the handler read a
// body first and whether the connection served a request before.
TEST(Server, ClientGoneMidHandlerCancelsTheRequest) {
  std::mutex mu;
  std::vector<std::string> ended;
  std::atomic<int> waiting{0};
  auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
    if (r.path == "/quick") return (void)w.write("quick");
    auto body = r.read_body(1 << 10);
    waiting++;
    std::string seen = !body                        ? body.error().message()
                       : r.context().sleep_for(20s) ? *body + " not cancelled"
                                                    : *body + " " + r.context().err()->message();
    std::lock_guard lk(mu);
    ended.push_back(seen);
  }));
  struct Case {
    std::string name, first, request;
    bool reset;
    std::string want;
  };
  const std::string get = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody";
  const std::string quick = "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {"GET, closed", "", get, false, " context canceled"},
      {"POST with its body read, closed", "", post, false, "body context canceled"},
      {"POST, reset", "", post, true, "body context canceled"},
      {"GET after a first request, closed", quick, get, false, " context canceled"},
      {"POST after a first request, reset", quick, post, true, "body context canceled"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.name);
    RawConn c(srv.addr);
    if (!tc.first.empty()) {
      c.send(tc.first);
      ASSERT_NE(c.read_until("quick").find("quick"), std::string::npos);
    }
    c.send(tc.request);
    ASSERT_TRUE(eventually([&] { return waiting.load() == static_cast<int>(i) + 1; }));
    std::this_thread::sleep_for(50ms);  // into its sleep
    tc.reset ? c.reset() : c.close();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return ended.size() == i + 1;
    }));
    std::lock_guard lk(mu);
    EXPECT_EQ(ended[i], tc.want);
  }
}

// Requests sent without waiting for the answers are answered in order, when
// they arrive together and when the next arrives while the first one's
// handler runs (more data from the client is no sign that it went away).
TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  std::atomic<int> slow_started{0};
  auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      slow_started++;
      (void)w.write(r.context().sleep_for(300ms) ? "slow done" : "slow cancelled");
      return;
    }
    auto body = r.read_body(1 << 10);
    (void)w.write(r.path + " " + (body ? *body : body.error().message()));
  }));
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string rest =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (bool together : {true, false}) {
    SCOPED_TRACE(together ? "sent together" : "sent while the first runs");
    RawConn c(srv.addr);
    const int before = slow_started.load();
    if (together) {
      c.send(slow + rest);
    } else {
      c.send(slow);
      ASSERT_TRUE(eventually([&] { return slow_started.load() > before; }));
      c.send(rest);
    }
    c.read_until("/last ");
    EXPECT_TRUE(c.closed_within(10s));
    const std::string got = c.read_until("");
    const auto first = got.find("\r\n\r\nslow done");
    const auto second = got.find("\r\n\r\n/echo abc");
    const auto third = got.find("\r\n\r\n/last ");
    ASSERT_NE(first, std::string::npos) << got;
    ASSERT_NE(second, std::string::npos) << got;
    ASSERT_NE(third, std::string::npos) << got;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
  }
}

// A handler writing to a client that stopped reading is not held for ever:
// its write fails at the write time-out, or when the server is closed, its
// request's context ends and the client sees the connection end.
TEST(Server, WritesToAClientThatStoppedReadingEnd) {
  struct Case {
    std::string name;
    ServerOptions opts;
    bool close_server;
    std::string err_end;
  };
  const std::vector<Case> cases = {
      {"write time-out", {.write_timeout = 200ms}, false, ": i/o timeout"},
      {"server closed", {}, true, ": operation canceled"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<std::pair<std::string, bool>> result;
    std::atomic<int64_t> written{0};
    auto srv =
        start(handler_func([&](ResponseWriter& w, Request& r) {
                const std::string chunk(64 << 10, 'z');
                Status st = ok();
                for (int i = 0; i < 4096 && st; ++i) {  // 256 MiB at most
                  st = w.write(chunk);
                  if (st) written += static_cast<int64_t>(chunk.size());
                }
                result.set_value({st ? "all written" : st.error().message(), r.context().done()});
              }),
              tc.opts);
    RawConn c(srv.addr);
    c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    auto f = result.get_future();
    if (tc.close_server) {
      // Once the bytes stop moving, the handler waits on the full socket.
      int64_t last = -1;
      ASSERT_TRUE(eventually([&] {
        std::this_thread::sleep_for(100ms);
        const int64_t now = written.load();
        const bool still = now > 0 && now == last;
        last = now;
        return still;
      }));
      srv.server->close();
    }
    ASSERT_EQ(f.wait_for(sanitizer::sanitizerScaled(20s)), std::future_status::ready);
    auto [err, ctx_done] = f.get();
    EXPECT_TRUE(err.starts_with("write tcp ") && err.ends_with(tc.err_end)) << err;
    EXPECT_TRUE(ctx_done);
    EXPECT_TRUE(c.closed_within(sanitizer::sanitizerScaled(10s)));
  }
}

// The write time-out counts from the last progress: a client that reads
// slowly but steadily gets, whole, an answer whose one write takes many
// time-outs.
TEST(Server, WriteTimeOutCountsFromTheLastProgress) {
  const std::string body(12 << 20, 'b');
  std::promise<std::string> result;
  auto srv = start(handler_func([&](ResponseWriter& w, Request&) {
                     auto st = w.write(body);
                     result.set_value(st ? "written" : st.error().message());
                   }),
                   {.write_timeout = 300ms});
  RawConn c(srv.addr, 512 << 10);
  c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // At most 512 KiB each 50 ms, until the end.
  size_t got = 0;
  std::vector<char> buf(512 << 10);
  const auto until = std::chrono::steady_clock::now() + sanitizer::sanitizerScaled(60s);
  for (bool eof = false; !eof && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    for (size_t round = 0; round < buf.size();) {
      const ssize_t n = ::recv(c.fd(), buf.data(), buf.size() - round, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) eof = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      round += static_cast<size_t>(n);
    }
  }
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "written");
  EXPECT_GT(got, body.size());  // the body and the head before it
}

// A client that sends requests and never reads the answers gets no more of
// them queued than its receive window takes: the next request waits until
// the answer before it has been sent, and the connection ends at the write
// time-out, freeing its slot.
TEST(Server, PipeliningClientThatNeverReadsGetsFewAnswersAndFreesItsSlot) {
  std::atomic<int> served{0};
  const std::string answer(16 << 10, 'a');
  auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
                     if (r.path != "/big") return (void)w.write("small");
                     served++;
                     (void)w.write(answer);
                   }),
                   {.write_timeout = 300ms, .max_connections = 1});
  RawConn never_reads(srv.addr, 4096);
  std::string requests;
  for (int i = 0; i < 64; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(never_reads.send_some(requests), requests.size());
  ASSERT_TRUE(eventually([&] { return served.load() > 0; }));
  // Served once the pipelining connection has ended (from another address:
  // the first one's newcomer would be refused at the bound).
  RawConn next(srv.addr, 0, "127.0.0.2");
  next.send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(next.read_until("small", sanitizer::sanitizerScaled(10s)).find("small"),
            std::string::npos);
  // The 64 answers (1 MiB) would fit in the server's send buffer; the
  // client's window takes a few KiB.
  EXPECT_LE(served.load(), 2);
}

// With the connection bound full of clients that stopped reading their
// answers, a new client is answered at once: a connection whose write has
// made no progress for a while gives its slot up as an idle one does, and
// its request ends.
TEST(Server, AtTheConnectionBoundAConnectionStalledInAWriteGivesWay) {
  constexpr size_t kBound = 4;
  std::atomic<int> writing{0};
  std::atomic<int> writes{0};  // that returned
  std::mutex mu;
  std::vector<std::string> ended;  // how the large writes ended
  auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
                     if (r.path == "/hi") return (void)w.write("hi");
                     if (r.path == "/small") {
                       writing++;
                       (void)w.write(std::string(2048, 's'));
                       writes++;
                       return;
                     }
                     writing++;
                     const std::string chunk(64 << 10, 'z');
                     Status st = ok();
                     for (int i = 0; i < 4096 && st; ++i) {  // 256 MiB at most
                       st = w.write(chunk);
                       writes++;
                     }
                     std::lock_guard lk(mu);
                     ended.push_back(st ? "all written" : st.error().message());
                   }),
                   {.max_connections = kBound, .stalled_write_gives_way = 200ms});
  struct Case {
    std::string name, requests;
  };
  std::string pipelined;
  for (int i = 0; i < 64; ++i) pipelined += "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {"one large answer", "GET /large HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"pipelined answers", pipelined},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    writing = 0;
    {
      std::lock_guard lk(mu);
      ended.clear();
    }
    std::vector<std::unique_ptr<RawConn>> stalled;
    for (size_t i = 0; i < kBound; ++i) {
      stalled.push_back(std::make_unique<RawConn>(srv.addr, 4096));
      ASSERT_EQ(stalled.back()->send_some(tc.requests), tc.requests.size());
    }
    // Every one has been served and is stuck: no write goes on.
    int last = -1;
    ASSERT_TRUE(eventually([&] {
      std::this_thread::sleep_for(300ms);
      const int now = writes.load();
      return writing.load() >= static_cast<int>(kBound) && std::exchange(last, now) == now;
    }));
    ASSERT_EQ(srv.server->open_connections(), kBound);
    RawConn fresh(srv.addr);
    fresh.send("GET /hi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(fresh.read_until("hi", sanitizer::sanitizerScaled(10s)).find("\r\n\r\nhi"),
              std::string::npos);
    // The one that gave way is reset, not left to the kernel with its answer.
    EXPECT_TRUE(eventually([&] {
      return std::any_of(stalled.begin(), stalled.end(), [](const auto& c) {
        pollfd p{c->fd(), 0, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
      });
    }));
    if (tc.requests.find("/large") != std::string::npos) {
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return !ended.empty();
      }));
      std::lock_guard lk(mu);
      EXPECT_TRUE(ended[0].starts_with("write tcp ") && ended[0].ends_with(": operation canceled"))
          << ended[0];
    }
    stalled.clear();
    ASSERT_TRUE(eventually([&] { return srv.server->open_connections() == 0; }));
  }
}

// A connection's thread is joined soon after its connection ends, not only
// when the next client arrives: connections that ended leave no threads
// behind, however they ended.
TEST(Server, EndedConnectionsLeaveNoThreadsBehind) {
  auto srv = start(handler_func([](ResponseWriter& w, Request&) { (void)w.write("bye"); }));
  struct Case {
    std::string name;
    std::string request;
    enum { server_closes, client_closes, client_resets } end;
  };
  const std::vector<Case> cases = {
      {"closed by the server", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       Case::server_closes},
      {"closed by the client", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Case::client_closes},
      {"reset by the client", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Case::client_resets},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All open at once, so no accept comes after the first one ends.
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 16; ++i) {
      conns.push_back(std::make_unique<RawConn>(srv.addr));
      conns.back()->send(tc.request);
      ASSERT_NE(conns.back()->read_until("bye").find("bye"), std::string::npos);
    }
    for (auto& c : conns) {
      if (tc.end == Case::server_closes) {
        EXPECT_TRUE(c->closed_within(10s));
      } else if (tc.end == Case::client_resets) {
        c->reset();
      }
    }
    conns.clear();
    EXPECT_TRUE(eventually([&] { return srv.server->connection_threads() == 0; }))
        << srv.server->connection_threads() << " threads left";
  }
}

// Sockets of the server's port, as "/proc/net/tcp*" lines, that still hold
// bytes to send (orphans included: they outlive the server's descriptors).
std::vector<std::string> sockets_with_queued_bytes(int port) {
  std::vector<std::string> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
        continue;
      if (state == "0A") continue;  // the listening socket
      if (std::stoul(queues.substr(0, queues.find(':')), nullptr, 16) > 0) out.push_back(line);
    }
  }
  return out;
}

// How a client that reads all it is given ends: "reset", "closed" or "open"
// (nothing ended it within `wait`).
std::string client_end(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::vector<char> buf(64 << 10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return "closed";
    if (n < 0) return errno == ECONNRESET ? "reset" : std::string("error: ") + strerror(errno);
  }
  return "open";
}

// An answer given up at the write time-out is reset, not closed gracefully:
// nothing of it stays queued in the kernel (in an orphaned socket a client
// keeps alive by opening its window now and then), whether the time-out
// came in a write or while the written answer waited to leave.
TEST(Server, TimedOutAnswersAreResetAndLeaveNothingQueued) {
  constexpr int kClients = 4;
  std::atomic<int> ended{0};
  auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
                     if (r.path == "/fits") {
                       (void)w.write(std::string(256 << 10, 'f'));
                     } else {
                       const std::string chunk(64 << 10, 'z');
                       for (int i = 0; i < 4096 && w.write(chunk); ++i) {  // 256 MiB at most
                       }
                     }
                     ended++;
                   }),
                   {.write_timeout = 300ms});
  const int port = std::stoi(srv.addr.substr(srv.addr.rfind(':') + 1));
  for (std::string path : {"/endless", "/fits"}) {
    SCOPED_TRACE(path);
    ended = 0;
    std::vector<std::unique_ptr<RawConn>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<RawConn>(srv.addr, 4096));
      clients.back()->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return ended.load() == kClients; }));
    ASSERT_TRUE(eventually([&] { return srv.server->connection_threads() == 0; }));
    EXPECT_EQ(sockets_with_queued_bytes(port), std::vector<std::string>{});
    for (auto& c : clients) EXPECT_EQ(client_end(c->fd(), 10s), "reset");
  }
}

// While the written answer waits to leave, a client taking a little of it now
// and then is no progress: the connection ends at the write time-out rather
// than when the last byte has gone.
TEST(Server, AnAnswerTakenLittleByLittleEndsAtTheWriteTimeOut) {
  const std::string body(512 << 10, 'b');
  std::promise<std::string> written;
  auto srv = start(handler_func([&](ResponseWriter& w, Request&) {
                     auto st = w.write(body);
                     written.set_value(st ? "written" : st.error().message());
                   }),
                   {.write_timeout = 500ms});
  RawConn c(srv.addr, 4096);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer fits in the server's send buffer: the wait is for it to leave.
  auto f = written.get_future();
  ASSERT_EQ(f.wait_for(sanitizer::sanitizerScaled(10s)), std::future_status::ready);
  ASSERT_EQ(f.get(), "written");
  // 4 KiB each 100 ms: far from half of the answer in a time-out, and the
  // whole of it in about 13 s.
  size_t got = 0;
  std::string end = "open";
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + sanitizer::sanitizerScaled(20s);
  while (end == "open" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got += static_cast<size_t>(n);
    if (n == 0) end = "closed";
    if (n < 0 && errno == ECONNRESET) end = "reset";
  }
  EXPECT_EQ(end, "reset");
  EXPECT_LT(got, body.size());
}

// "/poll" waits on its give-way context (answering 204 when it gave way),
// counted in `polling`; anything else is answered "ok".
HandlerPtr poll_or_ok(std::atomic<int>& polling) {
  return handler_func([&polling](ResponseWriter& w, Request& r) {
    if (r.path != "/poll") return (void)w.write("ok");
    polling++;
    (void)r.give_way_context().sleep_for(60s);
    polling--;
    w.write_header(r.gave_way() ? 204 : 200);
  });
}

// Below the bound nothing is refused for its address: one address takes
// every place. At the bound a newcomer from an address holding less than its
// fair share takes a place from the address holding the most (its oldest
// long poll answers with what it has and closes); a newcomer from the address
// holding the most is answered 503 with "Retry-After" and closed, unless a
// connection of its own sits idle, whose place it takes.
TEST(Server, AtTheBoundTheAddressHoldingTheMostGivesWayOrIsRefused) {
  constexpr int kBound = 8;
  std::atomic<int> polling{0};
  auto srv = start(poll_or_ok(polling), {.max_connections = kBound});
  std::vector<std::unique_ptr<RawConn>> polls;
  for (int i = 0; i < kBound; ++i) {
    polls.push_back(std::make_unique<RawConn>(srv.addr));
    polls.back()->send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
    // In order, so the oldest is known.
    ASSERT_TRUE(eventually([&] { return polling.load() == i + 1; }));
  }
  for (int i = 0; i < 2; ++i) {
    RawConn over(srv.addr);
    over.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string got = strip_date(over.read_until("\r\n\r\n"));
    EXPECT_EQ(got,
              "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(over.closed_within(sanitizer::sanitizerScaled(5s)));
  }
  EXPECT_EQ(polling.load(), kBound);
  // Another address: the oldest poll gives way to it.
  RawConn other(srv.addr, 0, "127.0.0.2");
  other.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(other.read_until("ok").find("\r\n\r\nok"), std::string::npos);
  EXPECT_TRUE(strip_date(polls[0]->read_until("\r\n\r\n"))
                  .starts_with("HTTP/1.1 204 No Content\r\nConnection: close\r\n"));
  EXPECT_TRUE(polls[0]->closed_within(sanitizer::sanitizerScaled(5s)));
  EXPECT_TRUE(other.closed_within(sanitizer::sanitizerScaled(5s)));
  EXPECT_EQ(polling.load(), kBound - 1);
  // The first address fills the bound again with an idle keep-alive
  // connection: that one is its own to give, so a newcomer of the address
  // takes its place, and no poll ends.
  ASSERT_TRUE(eventually([&] { return srv.server->connection_threads() == kBound - 1; }));
  RawConn idle(srv.addr);
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.read_until("ok").find("\r\n\r\nok"), std::string::npos);
  // (The server marks it idle just after its answer left: until then a
  // newcomer is refused, as a client that retries after a refusal finds.)
  std::unique_ptr<RawConn> again;
  ASSERT_TRUE(eventually([&] {
    again = std::make_unique<RawConn>(srv.addr);
    again->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    return again->read_until("ok").find("\r\n\r\nok") != std::string::npos;
  }));
  EXPECT_TRUE(idle.closed_within(sanitizer::sanitizerScaled(5s)));
  EXPECT_EQ(polling.load(), kBound - 1);
}

// A poll gives way only to an address holding less than its fair share: at
// a bound of 6 held 3, 2 and 1, the address holding 2 (its share) waits
// rather than cut the one holding 3, and is served once a place is free.
TEST(Server, APollGivesWayOnlyToAnAddressBelowItsFairShare) {
  std::atomic<int> polling{0};
  auto srv = start(poll_or_ok(polling), {.max_connections = 6});
  std::vector<std::unique_ptr<RawConn>> polls;
  for (const char* from :
       {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    polls.push_back(std::make_unique<RawConn>(srv.addr, 0, from));
    polls.back()->send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return polling.load() == 6; }));
  RawConn at_share(srv.addr, 0, "127.0.0.2");
  at_share.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(at_share.read_until("ok", 1500ms), "");
  EXPECT_EQ(polling.load(), 6);
  // The first address's client goes away: its place is free.
  polls[0]->reset();
  EXPECT_NE(at_share.read_until("ok", sanitizer::sanitizerScaled(10s)).find("\r\n\r\nok"),
            std::string::npos);
  EXPECT_EQ(polling.load(), 5);
}

// A just-accepted connection is kept for its head time-out: at the bound an
// idle keep-alive connection of the same address goes before it. Past the
// per-address bound of those kept, a connection that has not spoken counts
// as idle.
TEST(Server, AJustAcceptedConnectionIsNotTheFirstToGo) {
  auto srv = start(handler_func([](ResponseWriter& w, Request&) { (void)w.write("ok"); }),
                   {.read_header_timeout = 60s,
                    .idle_timeout = 60s,
                    .max_connections = 3,
                    .protected_heads_per_address = 1});
  RawConn idle(srv.addr);
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.read_until("ok").find("ok"), std::string::npos);
  RawConn kept(srv.addr);  // says nothing yet
  ASSERT_TRUE(eventually([&] { return srv.server->open_connections() == 2; }));
  RawConn unkept(srv.addr);  // nor this one, past the bound of those kept
  ASSERT_TRUE(eventually([&] { return srv.server->open_connections() == 3; }));
  struct Step {
    const char* from;
    RawConn* gives;
  } steps[] = {{"127.0.0.2", &idle}, {"127.0.0.3", &unkept}};
  std::vector<std::unique_ptr<RawConn>> fresh;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.from);
    fresh.push_back(std::make_unique<RawConn>(srv.addr, 0, step.from));
    fresh.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(fresh.back()->read_until("ok").find("\r\n\r\nok"), std::string::npos);
    EXPECT_TRUE(step.gives->closed_within(sanitizer::sanitizerScaled(5s)));
  }
  kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.read_until("ok").find("\r\n\r\nok"), std::string::npos);
}

// Connections through a trusted front count for the client each request
// names; without the front trusted they all count for its address.
TEST(Server, ATrustedFrontsConnectionsCountForTheirForwardedClients) {
  struct Case {
    std::string name;
    std::vector<std::string> fronts;
    const char* newcomer;
    std::string newcomer_reply;  // its status line
    std::string gave_way;        // whose poll gave way; empty: none
  } cases[] = {
      {"trusted: the forwarded client holding the most gives",
       {"127.0.0.2/32"},
       "127.0.0.3",
       "HTTP/1.1 200 OK",
       "10.9.9.9"},
      {"trusted, as a range", {"127.0.0.0/30"}, "127.0.0.3", "HTTP/1.1 200 OK", "10.9.9.9"},
      {"not trusted: the front's address holds all and is refused",
       {},
       "127.0.0.2",
       "HTTP/1.1 503 Service Unavailable",
       ""},
      {"trusted: the front itself now holds nothing and is served",
       {"127.0.0.2"},
       "127.0.0.2",
       "HTTP/1.1 200 OK",
       "10.9.9.9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::vector<std::string> gave;
    std::atomic<int> polling{0};
    auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
                       if (r.path != "/poll") return (void)w.write("ok");
                       polling++;
                       (void)r.give_way_context().sleep_for(60s);
                       if (r.gave_way()) {
                         std::lock_guard lk(mu);
                         gave.push_back(std::string(r.headers.get("X-Forwarded-For")));
                       }
                     }),
                     {.max_connections = 4, .trusted_fronts = tc.fronts});
    std::vector<std::unique_ptr<RawConn>> polls;
    for (const char* client : {"10.1.1.1", "10.9.9.9", "10.9.9.9", "10.9.9.9"}) {
      polls.push_back(std::make_unique<RawConn>(srv.addr, 0, "127.0.0.2"));
      polls.back()->send(fmt::format(
          "GET /poll HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 192.0.2.1, {}\r\n\r\n", client));
    }
    ASSERT_TRUE(eventually([&] { return polling.load() == 4; }));
    RawConn newcomer(srv.addr, 0, tc.newcomer);
    newcomer.send(
        "GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.5.5.5\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(newcomer.read_until("\r\n").starts_with(tc.newcomer_reply + "\r\n"));
    if (!tc.gave_way.empty()) {
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return !gave.empty();
      }));
    }
    std::lock_guard lk(mu);
    if (tc.gave_way.empty()) {
      EXPECT_TRUE(gave.empty());
    } else {
      ASSERT_EQ(gave.size(), 1u);
      EXPECT_EQ(gave[0], "192.0.2.1, " + tc.gave_way);
    }
  }
}

// Handlers that share their own bounds by client (VPN places) see the same
// holder the listener counts: the client a trusted front names, else the
// connection's address; a header from a client that is no trusted front
// names nothing.
TEST(Server, ARequestCarriesTheHolderItsClientCountsFor) {
  const struct {
    std::string name;
    std::vector<std::string> fronts;
    std::string forwarded;  // X-Forwarded-For; empty: none sent
    std::string holder;
  } cases[] = {
      {"through a trusted front", {"127.0.0.2"}, "192.0.2.1, 10.7.7.7", "10.7.7.7"},
      {"an IPv6 client through a trusted front", {"127.0.0.0/30"}, "2001:db8:1:2::9",
       "2001:db8:1:2::/64"},
      {"a trusted front naming nobody", {"127.0.0.2"}, "", "127.0.0.2"},
      {"a client that is no trusted front", {"127.0.0.9"}, "10.7.7.7", "127.0.0.2"},
      {"no trusted fronts", {}, "10.7.7.7", "127.0.0.2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto srv = start(handler_func([](ResponseWriter& w, Request& r) {
                       (void)w.write("holder=" + r.holder_key() + "]");
                     }),
                     {.max_connections = 8, .trusted_fronts = tc.fronts});
    RawConn conn(srv.addr, 0, "127.0.0.2");
    const std::string header =
        tc.forwarded.empty() ? "" : "X-Forwarded-For: " + tc.forwarded + "\r\n";
    // Two requests on one connection: each counts for its own client.
    conn.send("GET / HTTP/1.1\r\nHost: x\r\n" + header + "\r\n");
    EXPECT_NE(conn.read_until("]").find("holder=" + tc.holder + "]"), std::string::npos);
    conn.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string second = conn.read_until("holder=127.0.0.2]");
    EXPECT_NE(second.find("holder=127.0.0.2]"), std::string::npos) << second
        << "a later request naming nobody counts for the connection's address";
  }
}

// Near the bound the waits granted shrink: with every place taken, a
// connection that never sends its head is closed at a quarter of the head
// time-out.
TEST(Server, AtTheBoundAConnectionGetsAQuarterOfItsHeadTimeOut) {
  std::atomic<int> polling{0};
  auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
                     polling++;
                     (void)r.give_way_context().sleep_for(60s);
                     (void)w.write("ok");
                   }),
                   {.read_header_timeout = 40s, .max_connections = 4});
  std::vector<std::unique_ptr<RawConn>> polls;
  for (int i = 0; i < 3; ++i) {
    polls.push_back(std::make_unique<RawConn>(srv.addr));
    polls.back()->send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return polling.load() == 3; }));
  RawConn silent(srv.addr);
  // 10 s at the bound; well before the 40 s it gets with room.
  EXPECT_TRUE(silent.closed_within(30s));
}

// At the bound, with no idle connection and no stalled write, a request gives
// its slot up: a body arriving slower than the minimum rate is answered 408,
// a handler waiting on its give-way context answers with what it has; the
// connection closes, and the client held at the bound is served. A body at a
// fair rate keeps its slot.
TEST(Server, AtTheBoundASlowBodyOrAWaitingPollGivesWay) {
  std::atomic<int> entered{0};
  auto srv = start(handler_func([&](ResponseWriter& w, Request& r) {
                     if (r.path == "/hi") return (void)w.write("hi");
                     entered++;
                     if (r.path == "/poll") {
                       const Context wait = r.give_way_context();
                       (void)wait.sleep_for(60s);
                       if (r.gave_way()) w.write_header(204);
                       return;
                     }
                     auto body = r.read_body(64 << 20);
                     if (!body) return error(w, body.error().message(), 400);
                     (void)w.write("read");
                   }),
                   {.body_read_timeout = 60s,
                    .request_read_timeout = 60s,
                    .max_connections = 1,
                    .slow_body_window = 1s,
                    .slow_body_min_bytes = 1024});
  struct Case {
    std::string name, request;
    std::string feed;         // sent each 100 ms
    std::string reply_start;  // of the request giving way; empty: it keeps its slot
  };
  const std::vector<Case> cases = {
      {"a trickling body", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "t",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"a waiting poll", "GET /poll HTTP/1.1\r\nHost: x\r\n\r\n", "",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n"},
      {"a body at a fair rate", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n",
       std::string(1024, 'f'), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    entered = 0;
    RawConn slow(srv.addr);
    slow.send(tc.request);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      while (!stop && !tc.feed.empty()) {
        slow.send(tc.feed);
        std::this_thread::sleep_for(100ms);
      }
    });
    ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
    RawConn fresh(srv.addr, 0, "127.0.0.2");
    fresh.send("GET /hi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (tc.reply_start.empty()) {
      // Held for as long as the body comes at its rate.
      EXPECT_EQ(fresh.read_until("hi", 3s), "");
      stop = true;
      feeder.join();
      slow.reset();
      EXPECT_NE(fresh.read_until("hi", sanitizer::sanitizerScaled(10s)).find("\r\n\r\nhi"),
                std::string::npos);
      continue;
    }
    const std::string served = fresh.read_until("hi", sanitizer::sanitizerScaled(10s));
    EXPECT_NE(served.find("\r\n\r\nhi"), std::string::npos) << served;
    const std::string gave = slow.read_until("\r\n\r\n", sanitizer::sanitizerScaled(5s));
    EXPECT_TRUE(strip_date(gave).starts_with(tc.reply_start)) << gave;
    EXPECT_TRUE(slow.closed_within(sanitizer::sanitizerScaled(5s)));
    stop = true;
    feeder.join();
  }
}

TEST(Listener, AddressInUseAndAddrText) {
  auto a = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->addr().starts_with("127.0.0.1:"));
  EXPECT_GT(a->port(), 0);
  auto b = Listener::listen(a->addr());
  ASSERT_FALSE(b);
  EXPECT_TRUE(is(b.error(), ErrAddressInUse));
  EXPECT_EQ(b.error().message(), "listen tcp " + a->addr() + ": bind: address already in use");
  auto any = Listener::listen(":0");
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_TRUE(any->addr().starts_with("[::]:")) << any->addr();
  EXPECT_FALSE(Listener::listen("127.0.0.1"));
}

}  // namespace
}  // namespace qim::platform::http

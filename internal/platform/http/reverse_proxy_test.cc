/*
 * Runs the proxy on a loopback port between a test client and an upstream, and compares what each
 * end saw. Where the exact bytes matter, requests go in as raw text and a RawServer records what
 * came up; where the upstream has to stream, wait or read a body, it is a second Server with a
 * handler. Such handlers run on other threads and report back through promises, atomics or a
 * mutex. Waits are bounded, so a transfer that is held back shows as a failed check.
 */
#include "internal/platform/http/reverse_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/platform/crypto.h"
#include "internal/platform/http/mux.h"
#include "internal/platform/http/raw_client_test_util.h"
#include "internal/platform/http/server.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpclient/raw_server_test_util.h"

namespace qim::platform::http {
namespace {

using namespace std::chrono_literals;
namespace hc = qim::platform::httpclient;
using hc::testing::RawRequest;
using hc::testing::RawServer;
using testing::raw_exchange;
using testing::raw_exchange_from;

// Owns the server, so a test keeps it in a local variable for as long as it needs the address.
struct Running {
  std::unique_ptr<Server> server;
  std::string addr;
  std::string url(const std::string& path) const { return "http://" + addr + path; }
};

Running start(HandlerPtr h, ServerOptions o = {}) {
  // Port 0 lets the system pick a free port. The address is read from the listener before start()
  // takes the listener over.
  auto l = Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().message();
  Running r;
  r.addr = l->addr();
  r.server = std::make_unique<Server>(std::move(h), std::move(o));
  EXPECT_TRUE(r.server->start(std::move(*l)));
  return r;
}

Running start_proxy(std::string upstream_host, Headers set_headers = {}) {
  return start(std::make_shared<ReverseProxy>(ProxyTarget{.scheme = "http", .host = upstream_host},
                                              ReverseProxyOptions{.set_headers = set_headers}));
}

std::string host_of(const RawServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

// The header lines of a raw request head, without the request line.
std::vector<std::string> header_lines(const std::string& head) {
  std::vector<std::string> out;
  // Steps over the request line; the head has to contain at least that one line end.
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // An empty line (e == pos) is the end of the head.
    if (e == pos || e == std::string::npos) break;
    out.push_back(head.substr(pos, e - pos));
    pos = e + 2;
  }
  return out;
}

TEST(ProxyTarget, ParsesAsGoDoes) {
  struct Case {
    std::string url;
    std::optional<std::pair<std::string, std::string>> want;  // scheme, host
  };
  std::vector<Case> cases = {
      {"http://cp.example/api/v1", {{"http", "cp.example"}}},
      {"HTTPS://CP.example:8443/api/v1?x#f", {{"https", "CP.example:8443"}}},
      {"http://user:pw@cp.example:80", {{"http", "cp.example:80"}}},
      {"http://[::1]:9000/api/v1", {{"http", "[::1]:9000"}}},
      {"http://cp.example?x", {{"http", "cp.example"}}},
      {"ftp://cp.example/", {{"ftp", "cp.example"}}},  // the client refuses it later: 502
      {"cp.example/api/v1", std::nullopt},
      {"cp.example:8080/api/v1", std::nullopt},
      {"/api/v1", std::nullopt},
      {"", std::nullopt},
      {"http:///api/v1", std::nullopt},
      {"http:cp.example", std::nullopt},
      {"://cp.example", std::nullopt},
      {"1http://cp.example", std::nullopt},
      {" http://cp.example", std::nullopt},
      {"http://cp example/", std::nullopt},
      {"http://cp.example:80x/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://cp.example/a\nb", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_proxy_target(c.url);
    // Stops here on a mismatch, so that below a parsed result always has an expected pair to
    // compare with.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->scheme, c.want->first);
      EXPECT_EQ(got->host, c.want->second);
    }
  }
}

TEST(ReverseProxy, RewritesTheRequestForTheTarget) {
  RawServer up([](const RawRequest&) { return hc::testing::reply(200, "ok"); });
  auto proxy = start_proxy(host_of(up), {{"X-Entry", "node-1"}});
  // The second Connection line comes after X-Foo, the header it names, so the proxy has to collect
  // the tokens before it filters anything. "/.c" starts with a dot but is not a dot segment, and
  // "%2F" has to stay escaped on the way up.
  auto reply = raw_exchange(proxy.addr,
                            "POST /a%2Fb/.c?x=%20&y=1 HTTP/1.1\r\n"
                            "Host: proxy.local\r\n"
                            "Connection: close\r\n"
                            "X-Foo: dropped\r\n"
                            "Keep-Alive: 5\r\n"
                            "Proxy-Authorization: Basic eDp5\r\n"
                            "Te: trailers\r\n"
                            "X-Entry: evil\r\n"
                            "x-entry: evil too\r\n"
                            "X-Forwarded-For: 10.0.0.1\r\n"
                            "X-Keep: yes\r\n"
                            "Content-Length: 5\r\n"
                            "Connection: keep-alive, X-Foo\r\n"
                            "\r\nhello");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line(), "POST /a%2Fb/.c?x=%20&y=1 HTTP/1.1");
  EXPECT_EQ(reqs[0].body, "hello");
  // Both spellings of X-Entry give way to the one configured value. X-Forwarded-For keeps what the
  // client sent and gains the peer address of its connection.
  std::vector<std::string> want = {"X-Keep: yes", "Host: " + host_of(up), "X-Entry: node-1",
                                   "X-Forwarded-For: 10.0.0.1, 127.0.0.1", "Content-Length: 5"};
  auto got = header_lines(reqs[0].head);
  // The order of the headers does not matter here, but the whole set does: one header too many
  // fails the comparison just like a missing one.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want) << reqs[0].head;
}

TEST(ReverseProxy, AbsoluteFormTargetStillGoesToTheTarget) {
  RawServer up([](const RawRequest&) { return hc::testing::reply(204, ""); });
  auto proxy = start_proxy(host_of(up));
  auto reply = raw_exchange(proxy.addr,
                            "GET http://other.invalid/p/q?k=v HTTP/1.1\r\n"
                            "Host: other.invalid\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 204 No Content\r\n")) << reply;
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The host named in the request target is gone: only the path and query are put behind the
  // configured host.
  EXPECT_EQ(reqs[0].line(), "GET /p/q?k=v HTTP/1.1");
  EXPECT_NE(reqs[0].head.find("\r\nHost: " + host_of(up) + "\r\n"), std::string::npos)
      << reqs[0].head;
}

TEST(ReverseProxy, NoTunnelAndNoDotSegmentGoesUpstream) {
  RawServer up([](const RawRequest&) { return hc::testing::reply(204, ""); });
  auto proxy = std::make_shared<ReverseProxy>(ProxyTarget{.scheme = "http", .host = host_of(up)});
  // As the node mounts it: a subtree of a multiplexer, which leaves CONNECT
  // targets uncleaned; and alone, as any handler may hand it a request.
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->handle("/api/v1/", proxy));
  auto muxed = start(mux);
  auto bare = start(proxy);
  struct Case {
    bool through_mux;
    std::string line;
    std::string status;    // the start of the answer
    std::string upstream;  // the request line that went up; "" for none
  };
  // CONNECT is tested before the path, so its dot segments give 405 and not 400. The 301 comes
  // from the multiplexer, before the proxy is called. "x%2F..%2F..%2Fprobe" has no dot segment as
  // sent, but its decoded form "x/../../probe" does, and that is the form the proxy checks.
  const std::vector<Case> cases = {
      {true, "CONNECT /api/v1/../../probe HTTP/1.1", "HTTP/1.1 405 ", ""},
      {true, "CONNECT /api/v1/%2e%2e/%2E%2E/probe HTTP/1.1", "HTTP/1.1 405 ", ""},
      {true, "CONNECT /api/v1/clusters HTTP/1.1", "HTTP/1.1 405 ", ""},
      {false, "CONNECT upstream.invalid:443 HTTP/1.1", "HTTP/1.1 405 ", ""},
      {true, "GET /api/v1/a/../../probe HTTP/1.1", "HTTP/1.1 301 ", ""},
      {false, "GET /api/v1/../../probe HTTP/1.1", "HTTP/1.1 400 ", ""},
      {false, "GET /api/v1/%2e%2E/probe HTTP/1.1", "HTTP/1.1 400 ", ""},
      {false, "GET /api/v1/x%2F..%2F..%2Fprobe HTTP/1.1", "HTTP/1.1 400 ", ""},
      {false, "POST /api/v1/./x HTTP/1.1", "HTTP/1.1 400 ", ""},
      {false, "GET /api/v1/x/.. HTTP/1.1", "HTTP/1.1 400 ", ""},
      {false, "GET http://other.invalid/api/../probe HTTP/1.1", "HTTP/1.1 400 ", ""},
      // Dots inside a segment name nothing else; the path goes as sent.
      {false, "GET /api/v1/.x/..y/z./...?q=/../ HTTP/1.1", "HTTP/1.1 204 ",
       "GET /api/v1/.x/..y/z./...?q=/../ HTTP/1.1"},
      {true, "GET /api/v1/a%2Fb HTTP/1.1", "HTTP/1.1 204 ", "GET /api/v1/a%2Fb HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The upstream keeps the requests of earlier cases, so each case compares with the count just
    // before it.
    const size_t before = up.requests().size();
    const std::string request = c.line +
                                "\r\nHost: node.local\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n";
    auto reply = raw_exchange(c.through_mux ? muxed.addr : bare.addr, request, 5s);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply;
    auto reqs = up.requests();
    if (c.upstream.empty()) {
      // The message is evaluated only when the counts differ; the list has then grown, so back()
      // has an element.
      EXPECT_EQ(reqs.size(), before) << reqs.back().line();
    } else {
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().line(), c.upstream);
    }
  }
}

TEST(ReverseProxy, RelaysStatusHeadersAndBodyWithoutHopByHopHeaders) {
  RawServer up([](const RawRequest&) {
    // X-Bar is an ordinary header that becomes hop-by-hop only because the upstream's Connection
    // line names it.
    return hc::testing::reply(302, "abc",
                              "Location: /elsewhere\r\nConnection: X-Bar, keep-alive\r\n"
                              "X-Bar: secret\r\nKeep-Alive: timeout=5\r\nX-Upstream: 1\r\n");
  });
  auto proxy = start_proxy(host_of(up));
  hc::Client client;
  auto r =
      client.send(Context::background(), {.url = proxy.url("/moved"), .follow_redirects = false});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/elsewhere");
  EXPECT_EQ(r->header("X-Upstream"), "1");
  EXPECT_EQ(r->header("Content-Length"), "3");
  EXPECT_FALSE(r->header("X-Bar"));
  EXPECT_FALSE(r->header("Keep-Alive"));
  EXPECT_EQ(r->body, "abc");

  // HEAD: the upstream's length comes back, no body, and the connection is
  // still good for the next request.
  for (int i = 0; i < 2; ++i) {
    auto head =
        client.send(Context::background(),
                    {.method = "HEAD", .url = proxy.url("/moved"), .follow_redirects = false});
    ASSERT_TRUE(head) << "HEAD " << i << ": " << head.error().message();
    EXPECT_EQ(head->status, 302);
    EXPECT_EQ(head->header("Content-Length"), "3");
    EXPECT_EQ(head->body, "");
  }
  EXPECT_EQ(up.requests().back().line(), "HEAD /moved HTTP/1.1");
}

TEST(ReverseProxy, AnswersBadGatewayWithoutReachingTheUpstream) {
  RawServer up([](const RawRequest&) { return hc::testing::reply(200, "ok"); });
  std::string dead;
  {
    // The listener goes away at the end of the block, which leaves an address where this test no
    // longer listens.
    auto l = Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    dead = l->addr();
  }
  struct Case {
    std::string name;
    std::string target_host;
    std::string request;
  };
  // The first case fails inside the client's send before any response, which the proxy turns into
  // 502. The other two are refused before send is called.
  std::vector<Case> cases = {
      {"upstream down", dead, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
      {"host is the target", host_of(up),
       "GET /x HTTP/1.1\r\nHost: " + host_of(up) + "\r\nConnection: close\r\n\r\n"},
      {"protocol upgrade", host_of(up),
       "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = start_proxy(c.target_host);
    auto reply = raw_exchange(proxy.addr, c.request, 5s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
  }
  // Counts connections and not requests, so even one opened and left unused would fail. The first
  // case has the dead address as its target.
  EXPECT_EQ(up.connections(), 0);
}

TEST(ReverseProxy, UpstreamBodyCutMidwayReachesTheClientCutShort) {
  struct Case {
    std::string name;
    std::string reply;
  };
  // Each upstream reply delivers ten bytes and closes: the first had declared 100, the second
  // sends one chunk of size a (10) and no final zero chunk.
  std::vector<Case> cases = {
      {"declared length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n"
       "0123456789"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "a\r\n0123456789\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer up([&](const RawRequest&) { return c.reply; });
    auto proxy = start_proxy(host_of(up));
    hc::Client client;
    auto r = client.send(Context::background(), {.url = proxy.url("/x")});
    ASSERT_TRUE(r) << r.error().message();
    // The status had already gone out when the upstream failed, so the proxy can report the
    // failure only by aborting. The client therefore gets a response with status 200 and the error
    // on its body.
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body_error) << "a cut body must not arrive as a whole one";
    EXPECT_EQ(r->body, "0123456789");
  }
}

// A body of unknown length is passed on piece by piece: the upstream sends
// its second piece only after the client has seen the first.
TEST(ReverseProxy, PassesOnEachPieceOfAStreamAsItArrives) {
  // Declared before the upstream server, so they are destroyed after it and its handler does not
  // outlive what it refers to.
  std::mutex mu;
  std::condition_variable cv;
  bool client_saw_first = false;
  bool waited_out = false;
  auto up = start(handler_func([&](ResponseWriter& w, Request&) {
    (void)w.write("first");
    (void)w.flush();
    std::unique_lock lk(mu);
    // The limit turns a deadlock into a failure: if the proxy held "first" back until the body was
    // complete, neither side could go on, and after 10 s waited_out becomes true.
    waited_out = !cv.wait_for(lk, 10s, [&] { return client_saw_first; });
    lk.unlock();
    (void)w.write("second");
  }));
  auto proxy = start_proxy(up.addr);
  std::string body;
  hc::Client client;
  auto r = client.send(Context::background(),
                       {.url = proxy.url("/events"), .on_body = [&](std::string_view d) {
                          body.append(d);
                          // Looks at everything received so far, because "first" may arrive in
                          // more than one piece.
                          if (body.starts_with("first")) {
                            std::lock_guard lk(mu);
                            client_saw_first = true;
                            cv.notify_all();
                          }
                          return true;
                        }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(body, "firstsecond");
  EXPECT_FALSE(waited_out);
  // The upstream flushed before its body was complete, so no length was declared; that is also
  // what makes the proxy flush after each piece.
  EXPECT_FALSE(r->header("Content-Length"));
}

TEST(ReverseProxy, UploadsArriveWholeWithAndWithoutALength) {
  auto up = start(handler_func([](ResponseWriter& w, Request& r) {
    crypto::Sha256 h;
    char buf[65536];
    for (;;) {
      auto n = r.read(std::span<char>(buf, sizeof buf));
      // A failed read answers with the error text in place of the hash, so the comparison with the
      // expected hash fails and shows the reason.
      if (!n) return error(w, n.error().message(), 400);
      if (*n == 0) break;
      h.update(std::string_view(buf, *n));
    }
    // A negative content_length stands for a body that came without a declared length.
    w.header().set("X-Chunked", r.content_length < 0 ? "yes" : "no");
    (void)w.write(crypto::to_hex(h.finish()));
  }));
  auto proxy = start_proxy(up.addr);
  std::string data(8 << 20, '\0');
  // The cast keeps the low eight bits: i = 0, 1, 2 give 0, 247 and 494, stored as the bytes 0, 247
  // and 238. Neighbouring bytes thus differ, unlike in a constant fill.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  const std::string want = crypto::sha256_hex(data);
  hc::Client client;

  auto sized =
      client.send(Context::background(), {.method = "PUT", .url = proxy.url("/up"), .body = data});
  ASSERT_TRUE(sized) << sized.error().message();
  EXPECT_EQ(sized->body, want);
  EXPECT_EQ(sized->header("X-Chunked"), "no");

  size_t off = 0;
  // No body length is given with the source, so the client has to send the body chunked, and the
  // proxy has to pass it on without a length too.
  auto chunked = client.send(Context::background(),
                             {.method = "POST",
                              .url = proxy.url("/up"),
                              .body_source = [&](std::span<char> out) -> Result<size_t> {
                                // Once everything is sent, off equals data.size(), n is 0, and a
                                // count of 0 ends the body.
                                size_t n = std::min(out.size(), data.size() - off);
                                std::copy_n(data.data() + off, n, out.data());
                                off += n;
                                return n;
                              }});
  ASSERT_TRUE(chunked) << chunked.error().message();
  EXPECT_EQ(chunked->body, want);
  EXPECT_EQ(chunked->header("X-Chunked"), "yes");
}

// A request framed by a coding the server does not read is refused at the
// proxy: the request that would follow inside its body reaches no upstream.
TEST(ReverseProxy, NoRequestIsSmuggledPastATransferCoding) {
  RawServer up([](const RawRequest&) { return hc::testing::reply(200, "ok"); });
  auto proxy = start_proxy(host_of(up));
  // In the first form chunked is not the last coding, so it does not mark where the body ends. In
  // the second, a reader going by Content-Length: 0 would take the GET that follows for a request
  // of its own.
  for (std::string fields : {"Transfer-Encoding: chunked, gzip\r\n",
                             "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n"}) {
    SCOPED_TRACE(fields);
    auto reply = raw_exchange(
        proxy.addr, "POST /api/v1/clusters/c1/nodes HTTP/1.1\r\nHost: p\r\n" + fields +
                        "\r\nGET /api/v1/clusters/c1/SMUGGLED HTTP/1.1\r\nHost: p\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << reply;
    // The upstream would answer 200, so this text anywhere in the reply would mean that one of the
    // two requests had been relayed.
    EXPECT_EQ(reply.find("200 OK"), std::string::npos) << reply;
  }
  EXPECT_TRUE(up.requests().empty());
  EXPECT_EQ(up.connections(), 0);
}

TEST(ReverseProxy, ClientGoingAwayEndsTheUpstreamRequest) {
  std::promise<void> upstream_ended;
  auto up = start(handler_func([&](ResponseWriter& w, Request& r) {
    // Wakes early when the request's context is cancelled, which happens here only if the proxy
    // drops its upstream connection.
    r.context().sleep_for(30s);
    upstream_ended.set_value();
    w.write_header(204);
  }));
  auto proxy = start_proxy(up.addr);
  hc::Client impatient({.timeout = 300ms});
  auto r = impatient.send(Context::background(), {.url = proxy.url("/slow")});
  ASSERT_FALSE(r);
  // The 10 s wait is shorter than the handler's 30 s sleep, so a handler that merely slept to its
  // end does not pass.
  EXPECT_EQ(upstream_ended.get_future().wait_for(10s), std::future_status::ready);
}

// A proxied download whose client stopped reading does not hold its
// upstream: once it gives way (here to a new client at the connection bound)
// its upstream request ends as well.
TEST(ReverseProxy, DownloadNeverReadGivesWayAndReleasesTheUpstream) {
  // Set on the upstream's handler thread and polled by the test thread.
  std::atomic<bool> streaming{false};
  std::promise<std::string> upstream_ended;
  auto up = start(handler_func([&](ResponseWriter& w, Request& r) {
    // Returns before the promise is touched: set_value may run only once, and this handler serves
    // both requests.
    if (r.path == "/hi") return (void)w.write("hi");
    streaming = true;
    const std::string chunk(64 << 10, 'd');
    Status st = ok();
    // Stops at the first failed write. The total is meant to be far more than the buffers along
    // the way can take in, so the writes have to wait for the client.
    for (int i = 0; i < 4096 && st; ++i) st = w.write(chunk);  // 256 MiB at most
    upstream_ended.set_value(st ? "all written" : "write failed");
  }));
  // With room for one connection, the new client can be served only if the stalled download gives
  // up its place, which it may do after 200 ms.
  auto proxy = start(std::make_shared<ReverseProxy>(ProxyTarget{.scheme = "http", .host = up.addr}),
                     {.max_connections = 1, .stalled_write_gives_way = 200ms});
  // A client that never reads, with a small window.
  struct Fd {
    int fd;
    // Closes the socket on each way out, also when a failed ASSERT returns early.
    ~Fd() { ::close(fd); }
  } client{::socket(AF_INET, SOCK_STREAM, 0)};
  const int fd = client.fd;
  // Set before connect, because the receive buffer determines the window offered when the
  // connection is set up.
  const int rcvbuf = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port =
      htons(static_cast<uint16_t>(std::stoi(proxy.addr.substr(proxy.addr.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string get = "GET /download HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  // Waits up to 10 s for the download to reach the upstream handler, so the second client does not
  // arrive before there is a transfer to displace.
  for (int i = 0; i < 1000 && !streaming; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(streaming);
  // From another address: one of the stalled client's own would be refused.
  const std::string got = raw_exchange_from(
      proxy.addr, "127.0.0.2", "GET /hi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("\r\n\r\nhi")) << got;
  auto ended = upstream_ended.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  // "all written" would mean that the full amount was accepted although the client read nothing.
  EXPECT_EQ(ended.get(), "write failed");
}

}  // namespace
}  // namespace qim::platform::http

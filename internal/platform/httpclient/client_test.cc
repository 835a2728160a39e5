/*
 * Drives Client::send over real loopback sockets and compares request bytes, reply fields and
 * error texts with exact expectations. A test typically gives RawServer a lambda that turns a
 * parsed request into raw reply bytes, sends through a Client, and then reads back what the server
 * recorded. The lambda runs on the server's worker threads, so what it captures must be set before
 * the first send and outlive the server; that is why captured locals are declared ahead of it.
 * Connection counts show whether keep-alive worked, and time bounds sit well apart from the
 * configured time-outs so that slow machines do not blur the two.
 */
#include "internal/platform/httpclient/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/platform/httpclient/raw_server_test_util.h"

namespace qim::platform::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::RawRequest;
using testing::RawServer;
using testing::reply;

// The kernel picks the server's port, so the expected Host line has to be built at run time.
std::string host_header(const RawServer& s) {
  return "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
}

// Whole request heads are compared, so a header that curl adds by itself, such as its default
// Accept, would fail the test just as a missing one would.
TEST(HTTPClient, SendsExactlyTheCallersRequest) {
  RawServer srv([](const RawRequest&) { return reply(200, "ok"); });
  Client c;
  // The dot segment, the double slash and the escaped slash must all reach the server as written;
  // a client that normalised the path would request /b//c instead.
  auto r = c.send(Context::background(), {.url = srv.url("/a/../b//c?x=1&y=%2F")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");

  std::string big(3 << 20, 'z');  // above curl's 1 MiB "Expect: 100-continue" threshold
  r = c.send(Context::background(), {.method = "POST",
                                     .url = srv.url("/post"),
                                     .headers = {{"Content-Type", "application/json"}},
                                     .body = big});
  ASSERT_TRUE(r) << r.error().message();
  // A POST without a body must still announce Content-Length: 0, and must not gain a Content-Type.
  r = c.send(Context::background(), {.method = "POST", .url = srv.url("/empty")});
  ASSERT_TRUE(r) << r.error().message();
  r = c.send(Context::background(),
             {.url = srv.url("/h"), .headers = {{"Accept", "application/x-y"}, {"X-Empty", ""}}});
  ASSERT_TRUE(r) << r.error().message();

  auto reqs = srv.requests();
  // This has to be an ASSERT: the lines below index reqs[0] to reqs[3] and would read out of range
  // if a request were missing.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].head, "GET /a/../b//c?x=1&y=%2F HTTP/1.1\r\n" + host_header(srv) + "\r\n");
  EXPECT_EQ(reqs[1].head, "POST /post HTTP/1.1\r\n" + host_header(srv) +
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(big.size()) + "\r\n\r\n");
  EXPECT_EQ(reqs[1].body, big);
  EXPECT_EQ(reqs[2].head,
            "POST /empty HTTP/1.1\r\n" + host_header(srv) + "Content-Length: 0\r\n\r\n");
  // A header with an empty value goes out as the name and colon with no space after it, rather
  // than being dropped.
  EXPECT_EQ(reqs[3].head, "GET /h HTTP/1.1\r\n" + host_header(srv) +
                              "Accept: application/x-y\r\nX-Empty:\r\n\r\n");
  // Keep-alive: one connection carried all four.
  EXPECT_EQ(srv.connections(), 1);
}

// Checks that 4xx and 5xx replies come back as results with a status, not as errors, so callers
// must look at status themselves.
TEST(HTTPClient, StatusesAndHeadersAreReplies) {
  RawServer srv([](const RawRequest& q) {
    if (q.path() == "/nf") return reply(404, "404 page not found\n", "X-A: 1\r\nX-A: 2\r\n");
    // The extra blanks around v are deliberate: the value must come back trimmed, as the X-B check
    // below expects.
    if (q.path() == "/nc") return std::string("HTTP/1.1 204 No Content\r\nX-B:  v \r\n\r\n");
    return reply(500, "");
  });
  Client c;
  auto r = c.send(Context::background(), {.url = srv.url("/nf")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->proto, "HTTP/1.1");
  // Lookup ignores case and yields the first of repeated headers, while r->headers keeps both X-A
  // entries in their original spelling.
  EXPECT_EQ(r->header("x-a"), "1");
  EXPECT_EQ(std::count_if(r->headers.begin(), r->headers.end(),
                          [](const Header& h) { return h.name == "X-A"; }),
            2);
  r = c.send(Context::background(), {.url = srv.url("/nc")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header("X-B"), "v");
  // An absent header tests as false, which lets callers tell it apart from one that is present.
  EXPECT_FALSE(r->header("X-C"));
  r = c.send(Context::background(), {.url = srv.url("/x")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
}

// Three cases around body_limit: a body far above it, one exactly as long, and one whose remainder
// never arrives. Reaching the limit is reported through body_truncated, with neither an error nor
// a body_error.
TEST(HTTPClient, BodyLimitEndsTheTransferAsSuccess) {
  std::string big(1 << 20, 'b');
  RawServer srv([&](const RawRequest& q) {
    if (q.path() == "/exact") return reply(200, std::string(1000, 'e'));
    if (q.path() == "/hold-body") {
      // Headers and the first bytes, then nothing more: a limit below what
      // was sent ends the transfer without waiting for the rest.
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n") +
             std::string(5000, 'h');
    }
    return reply(200, big);
  });
  Client c({.timeout = 20s});
  // The server offers 1048576 bytes and the limit is 1000, so the first 1000 are kept and the rest
  // is abandoned.
  auto r = c.send(Context::background(), {.url = srv.url("/big"), .body_limit = 1000});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, std::string(1000, 'b'));
  EXPECT_TRUE(r->body_truncated);
  EXPECT_FALSE(r->body_error);

  // A body of exactly 1000 bytes fits a limit of 1000. Truncation is flagged when a byte beyond
  // the limit arrives, so here the flag stays false.
  r = c.send(Context::background(), {.url = srv.url("/exact"), .body_limit = 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_FALSE(r->body_truncated);

  // 5000 of the promised 100000 bytes are sent and the limit is 100. Waiting for the remaining
  // 95000 would run into the 20 s time-out and fail the ASSERT below.
  r = c.send(Context::background(), {.url = srv.url("/hold-body"), .body_limit = 100});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), 100u);
  EXPECT_TRUE(r->body_truncated);
}

TEST(HTTPClient, NoBodyReadReturnsAtTheHeaders) {
  RawServer srv([](const RawRequest&) {
    // The reply as a whole is not equal to "HOLD", so the server sends those four letters as the
    // first of ten promised bytes and then waits for another request with the connection open.
    return std::string("HTTP/1.1 202 Accepted\r\nContent-Length: 10\r\n\r\n") + "HOLD";
  });
  // The raw server sends the headers and never the body; a client that read
  // the body would run into its time-out.
  Client c({.timeout = 20s});
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.send(Context::background(),
                  {.method = "POST", .url = srv.url("/t"), .body = "{}", .read_body = false});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 202);
  // Half the client's time-out: a transfer that waited for the missing bytes would take 20 s, one
  // that stops at the headers takes a moment.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// Aborting a transfer at the headers costs the connection. A 204 has no body to skip, so even with
// read_body off the exchange should finish normally and all three requests should share one
// connection.
TEST(HTTPClient, NoBodyReadKeepsConnectionsWithEmptyReplies) {
  RawServer srv([](const RawRequest&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
  Client c;
  for (int i = 0; i < 3; ++i) {
    auto r =
        c.send(Context::background(), {.method = "POST", .url = srv.url("/t"), .read_body = false});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 204);
  }
  EXPECT_EQ(srv.connections(), 1);
}

// Ten bytes are promised and five sent before the server closes. Since the headers arrived, send
// still succeeds; the five bytes are kept in body and the failure is put in body_error.
TEST(HTTPClient, BodyCutShortIsABodyError) {
  RawServer srv([](const RawRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n12345");
  });
  Client c;
  auto r = c.send(Context::background(), {.url = srv.url("/")});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body_error->message(), "unexpected EOF");
  EXPECT_EQ(r->body, "12345");
}

// The server accepts the request and stays silent, so the client's own 300 ms limit has to end the
// wait. That gives ErrTimeout, which is distinct from the ErrDeadlineExceeded of an expired
// context.
TEST(HTTPClient, HeldRequestFailsAtTheClientTimeout) {
  RawServer srv([](const RawRequest&) { return std::string("HOLD"); });
  Client c({.timeout = 300ms});
  auto r = c.send(Context::background(), {.url = srv.url("/poll")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message(),
            "Get \"" + srv.url("/poll") + "\": request timed out (client timeout exceeded)");
}

// Error texts reach logs: the URL's user information is left out of them.
TEST(HTTPClient, ErrorsDoNotShowTheURLsCredentials) {
  RawServer srv([](const RawRequest&) { return std::string("HOLD"); });
  Client c({.timeout = 300ms});
  std::string url = srv.url("/poll");
  // Inserts the user information right after "://", so the URL sent differs from the one expected
  // in the message by that part alone.
  url.insert(url.find("://") + 3, "operator:s3cret@");
  auto r = c.send(Context::background(), {.url = url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"" + srv.url("/poll") + "\": request timed out (client timeout exceeded)");
}

TEST(HTTPClient, CancellingAHeldRequestReturnsPromptly) {
  RawServer srv([](const RawRequest&) { return std::string("HOLD"); });
  Client c;
  auto [ctx, cancel] = with_cancel(Context::background());
  // The init-capture gives the thread its own copy of cancel. The 200 ms pause makes it likely
  // that the request is already being held when the cancel comes.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.send(ctx, {.method = "POST", .url = srv.url("/p"), .body = "x"});
  // The time is taken before the join, so it covers just the call to send.
  auto took = std::chrono::steady_clock::now() - t0;
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().message(), "Post \"" + srv.url("/p") + "\": context canceled");
  EXPECT_LT(took, 3s);

  // Here the deadline belongs to the context, not to the client, so the error must be
  // ErrDeadlineExceeded.
  auto [dctx, dcancel] = with_timeout(Context::background(), 200ms);
  r = c.send(dctx, {.url = srv.url("/d")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));

  // A context already done sends nothing.
  size_t before = srv.requests().size();
  // Reuses ctx, cancelled above. The unchanged request count shows that send gave up before
  // anything reached the server.
  r = c.send(ctx, {.url = srv.url("/never")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_EQ(srv.requests().size(), before);
}

TEST(HTTPClient, RedirectsFollowGoRules) {
  // The /307 reply needs the server's port for an absolute Location, but the lambda is written
  // before the server exists. The pointer is filled in right after construction and before the
  // first request.
  RawServer* self = nullptr;
  RawServer srv([&](const RawRequest& q) {
    std::string p = q.path();
    if (p == "/302") return reply(302, "", "Location: /dest?from=302\r\n");
    if (p == "/307")
      return reply(307, "",
                   "Location: http://127.0.0.1:" + std::to_string(self->port()) + "/dest\r\n");
    if (p.starts_with("/loop")) {
      // The number after "/loop" counts upwards, so "/loop1" gives n = 1 and points to "/loop2", a
      // chain without end.
      int n = std::stoi(p.substr(5));
      return reply(301, "", "Location: /loop" + std::to_string(n + 1) + "\r\n");
    }
    if (p == "/ftp") return reply(302, "", "Location: ftp://127.0.0.1/x\r\n");
    if (p == "/noloc") return reply(302, "moved");
    // Echoing the request line lets the checks below read the method and target of the final hop
    // from the reply body.
    return reply(200, q.line());
  });
  self = &srv;
  Client c;
  // A 302 turns the POST into a GET without a body. The relative Location is resolved against the
  // first URL, r->url reports where the chain ended, and Referer names the hop before.
  auto r = c.send(Context::background(), {.method = "POST",
                                          .url = srv.url("/302"),
                                          .headers = {{"Content-Type", "application/json"}},
                                          .body = "{\"a\":1}"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "GET /dest?from=302 HTTP/1.1");
  EXPECT_EQ(r->url, srv.url("/dest?from=302"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_NE(reqs[1].head.find("\r\nReferer: " + srv.url("/302") + "\r\n"), std::string::npos);

  // A 307 must repeat the method and the body, so the client has to be able to send the same bytes
  // twice.
  r = c.send(Context::background(), {.method = "POST", .url = srv.url("/307"), .body = "again"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "POST /dest HTTP/1.1");
  EXPECT_EQ(srv.requests().back().body, "again");

  // Ten redirects are followed, the eleventh fails.
  r = c.send(Context::background(), {.url = srv.url("/loop1")});
  // /loop1 points to /loop2 and so on, so the tenth Location names /loop11, which is the URL the
  // error carries.
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrTooManyRedirects));
  EXPECT_EQ(r.error().message(), "Get \"" + srv.url("/loop11") + "\": stopped after 10 redirects");

  r = c.send(Context::background(), {.url = srv.url("/ftp")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unsupported protocol scheme \"ftp\""), std::string::npos)
      << r.error().message();

  // A redirect status without a Location has nowhere to go and is handed back as an ordinary
  // reply.
  r = c.send(Context::background(), {.url = srv.url("/noloc")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);

  r = c.send(Context::background(), {.url = srv.url("/302"), .follow_redirects = false});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/dest?from=302");
}

TEST(HTTPClient, RequestErrorsNameMethodAndURL) {
  Client c;
  auto r = c.send(Context::background(), {.url = "ftp://127.0.0.1/x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  // A line break in a value would start a header of its own, so it is refused. Connecting to this
  // address would fail as well; the exact text shows that the header check decided the outcome.
  // The message names the header but leaves out its value.
  r = c.send(Context::background(),
             {.url = "http://127.0.0.1:1/", .headers = {{"X-Bad", "a\r\nInjected: 1"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"http://127.0.0.1:1/\": net/http: invalid header field value for \"X-Bad\"");

  // Nothing listens on port 1 of the loopback address.
  r = c.send(Context::background(), {.method = "DELETE", .url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(r);
  // Just the prefix is compared, because the rest of a connection error depends on curl and the
  // system.
  EXPECT_TRUE(r.error().message().starts_with("Delete \"http://127.0.0.1:1/\": "))
      << r.error().message();
}

TEST(HTTPClient, StreamingBodyBothWays) {
  RawServer srv([](const RawRequest& q) { return reply(200, "echo:" + q.body); });
  Client c;
  std::string src = "streamed-upload";
  size_t off = 0;
  std::string got;
  int status = 0;
  Request req{.method = "PUT", .url = srv.url("/s")};
  // Hands out at most 4 bytes a call: the 15 bytes of src go as 4, 4, 4 and 3. The next call
  // returns 0, which ends the upload.
  req.body_source = [&](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), std::min<size_t>(4, src.size() - off));
    std::copy_n(src.data() + off, n, buf.data());
    off += n;
    return n;
  };
  req.on_response = [&](const Response& r) {
    status = r.status;
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    got += chunk;
    return true;
  };
  auto r = c.send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, "echo:streamed-upload");
  // With on_body set the chunks go to the callback and response.body stays empty.
  EXPECT_TRUE(r->body.empty());
  auto head = srv.requests().back().head;
  // No length was given for the source, so the upload has to be chunked.
  EXPECT_EQ(head, "PUT /s HTTP/1.1\r\n" + host_header(srv) + "Transfer-Encoding: chunked\r\n\r\n");
}

// A consumer that gathers pieces learns when the bytes that arrived are all
// handed over, and can end the transfer there. The server sends its body in
// two parts and the second only once the first was drained.
TEST(HTTPClient, StreamingBodyTellsWhenDrained) {
  for (bool stopAtFirstDrain : {false, true}) {
    SCOPED_TRACE(stopAtFirstDrain ? "stopped once the first part is drained" : "read to the end");
    std::mutex mu;
    std::condition_variable cv;
    bool drained = false;
    // Uses a socket of its own because RawServer sends a reply in one go, while this test has to
    // pause in the middle of a body.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(lfd, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string part(100000, 'p');
    std::thread server([&] {
      int c = ::accept(lfd, nullptr, nullptr);
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * part.size()) +
                         "\r\n\r\n" + part;
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      {
        std::unique_lock lk(mu);
        // The 10 s limit keeps the server thread from hanging for good if the drain never comes.
        cv.wait_for(lk, 10s, [&] { return drained; });
      }
      (void)::send(c, part.data(), part.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    });
    std::string gathered, passed;
    size_t drains = 0, largest = 0;
    Request req{.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/big"};
    req.on_body = [&](std::string_view piece) {
      largest = std::max(largest, piece.size());
      gathered += piece;
      return true;
    };
    req.on_body_drained = [&] {
      ++drains;
      passed += gathered;
      gathered.clear();
      // Equality holds once exactly the first 100000 bytes are drained. The server holds back the
      // second part until then, so the total cannot jump past this value.
      if (passed.size() == part.size()) {
        std::lock_guard lk(mu);
        drained = true;
        cv.notify_all();
      }
      return !(stopAtFirstDrain && passed.size() >= part.size());
    };
    Client c;
    auto r = c.send(Context::background(), req);
    {
      // Releases the server thread if send returned without a full first drain; otherwise the join
      // below would sit out the 10 s wait.
      std::lock_guard lk(mu);
      drained = true;
      cv.notify_all();
    }
    server.join();
    ::close(lfd);
    // The ASSERT comes after the join on purpose: leaving the test with a joinable std::thread
    // would terminate the program.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->body_error);
    // 16 KiB is the largest piece curl passes to a write callback with its default buffer size.
    EXPECT_LE(largest, 16u << 10);
    EXPECT_GE(drains, 1u);
    if (stopAtFirstDrain) {
      EXPECT_EQ(passed, part);  // the second part was never waited for
    } else {
      // The last pieces may arrive in the same round that finishes the transfer, and then no drain
      // call follows, so what is still in gathered has to be counted too.
      EXPECT_EQ(passed + gathered, part + part);
    }
  }
}

// One Client is shared by 8 threads making 25 requests each, 200 in all. Every path is unique, so
// a reply delivered to the wrong thread would not match. The connection bound of 16 leaves room
// for two per thread, far below one per request.
TEST(HTTPClient, ConcurrentRequestsFromManyThreads) {
  RawServer srv([](const RawRequest& q) { return reply(200, q.path()); });
  Client c({.timeout = 30s});
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string p = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = c.send(Context::background(), {.url = srv.url(p)});
        if (r && r->status == 200 && r->body == p) good++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 200);
  // Handles, and their connections, are reused.
  EXPECT_LE(srv.connections(), 16);
}

}  // namespace
}  // namespace qim::platform::httpclient

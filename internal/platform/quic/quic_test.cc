#include "internal/platform/quic/quic.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/quic/node_cert.h"
#include "internal/platform/sanitizer_test_util.h"

namespace qim::platform::quic {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAlpn = "qim-test-v1";

const NodeCertificate& server_cert() {
  static NodeCertificate c = *make_node_certificate("node-a");
  return c;
}
const NodeCertificate& other_cert() {
  static NodeCertificate c = *make_node_certificate("node-b");
  return c;
}

Context timeout_ctx(std::chrono::milliseconds d) {
  // The cancel function is dropped: the deadline ends the context.
  return with_timeout(Context::background(), d).first;
}

std::span<unsigned char> bytes(std::string& s) {
  return {reinterpret_cast<unsigned char*>(s.data()), s.size()};
}

struct Server {
  Endpoint ep;
  std::string addr;  // "127.0.0.1:<port>"

  static Server start(Config cfg = {}, std::string listen = "127.0.0.1:0") {
    auto ep = Listen(listen, node_server_tls(server_cert(), {kAlpn}), cfg);
    EXPECT_TRUE(ep.has_value()) << ep.error().message();
    std::string addr = "127.0.0.1:" + std::to_string(ep->port());
    return Server{std::move(*ep), addr};
  }
};

ClientTls pinned() { return ClientTls{{kAlpn}, server_cert().sha256, ""}; }

Result<Connection> dial(const Server& s, ClientTls tls = pinned(),
                        std::optional<Config> cfg = std::nullopt) {
  // A handshake under a sanitizer on a loaded machine can take seconds.
  return Dial(timeout_ctx(5s * sanitizer::kSanitizerSlowdown), s.addr, tls, cfg);
}

// Opens a stream on `conn` and its server side: one byte is written so the
// server learns of the stream, and read there. The server's connection is
// accepted into `in` the first time.
std::pair<Stream, Stream> openStreamPair(Server& srv, Connection& conn,
                                         std::optional<Connection>& in, std::string_view first) {
  auto st = conn.open_stream(timeout_ctx(5s));
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->write(first));
  if (!in) in = *srv.ep.accept(timeout_ctx(5s));
  auto ss = in->accept_stream(timeout_ctx(5s));
  EXPECT_TRUE(ss);
  unsigned char b;
  EXPECT_TRUE(ss->read_exact(std::span<unsigned char>(&b, 1)));
  return {*st, *ss};
}

TEST(QuicHandshake, NegotiatesAlpnAndReportsAddresses) {
  auto srv = Server::start();
  auto conn = dial(srv);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->alpn(), kAlpn);
  EXPECT_EQ(conn->remote_addr(), srv.addr);
  EXPECT_FALSE(conn->ended());
  auto in = srv.ep.accept(timeout_ctx(5s));
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->alpn(), kAlpn);
  EXPECT_EQ(in->remote_addr(), conn->local_addr());
  EXPECT_TRUE(in->remote_addr().starts_with("127.0.0.1:")) << in->remote_addr();
}

TEST(QuicHandshake, RefusedDialsSayWhy) {
  auto srv = Server::start();
  std::string upper;
  for (size_t i = 0; i < server_cert().sha256.size(); i += 2) {
    upper += (i ? ":" : "SHA256:") + server_cert().sha256.substr(i, 2);
  }
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    ClientTls tls;
    const Error* sentinel;
    std::string text;
  };
  Case cases[] = {
      {"alpn refused", ClientTls{{"other-proto"}, server_cert().sha256, ""}, &ErrHandshake,
       "application protocol"},
      {"wrong pin", ClientTls{{kAlpn}, other_cert().sha256, ""}, &ErrPeerCertMismatch,
       "quic peer certificate fingerprint mismatch"},
      {"unpinned self-signed", ClientTls{{kAlpn}, "", ""}, &ErrHandshake,
       "certificate verification failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial(srv, c.tls);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(is(conn.error(), ErrHandshake)) << conn.error().message();
    EXPECT_TRUE(is(conn.error(), *c.sentinel)) << conn.error().message();
    EXPECT_NE(conn.error().message().find(c.text), std::string::npos) << conn.error().message();
    EXPECT_TRUE(conn.error().message().starts_with("quic dial " + srv.addr + ": "))
        << conn.error().message();
  }
  // None of them reached the server's accept queue.
  auto in = srv.ep.accept(timeout_ctx(200ms));
  EXPECT_FALSE(in);
  // The normalised upper-case, colon-separated form of the right pin works.
  auto ok = dial(srv, ClientTls{{kAlpn}, normalize_cert_sha256(upper), ""});
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST(QuicPin, Normalises) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  SHA256:AB:CD:0F  ", "abcd0f"},
      {"sha256:abcd", "abcd"},
      {"AbCd", "abcd"},
      {"Sha256:aa:sha256:bb", "aabb"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(normalize_cert_sha256(c.in), c.want) << c.in;
}

// Echoes every stream of every accepted connection until the endpoint closes.
class EchoServer {
 public:
  explicit EchoServer(Config cfg = {}) : srv_(Server::start(cfg)) {
    accept_ = std::jthread([this] {
      for (;;) {
        auto c = srv_.ep.accept(Context::background());
        if (!c) return;
        conns_.emplace_back([conn = *c]() mutable {
          std::vector<std::jthread> streams;
          for (;;) {
            auto st = conn.accept_stream(Context::background());
            if (!st) return;
            streams.emplace_back([s = *st]() mutable {
              std::vector<unsigned char> buf(64 * 1024);
              for (;;) {
                auto n = s.read(buf);
                if (!n) break;
                if (!s.write(std::span<const unsigned char>(buf.data(), *n))) return;
              }
              (void)s.close_write();
            });
          }
        });
      }
    });
  }
  ~EchoServer() {
    srv_.ep.close();
    accept_.join();
  }
  const Server& server() const { return srv_; }
  Server& server() { return srv_; }

 private:
  Server srv_;
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

TEST(QuicStreams, SixtyFourConcurrentStreamsEchoOneMiBEach) {
  EchoServer echo;
  auto conn = dial(echo.server());
  ASSERT_TRUE(conn) << conn.error().message();
  constexpr int kStreams = 64;
  constexpr size_t kSize = 1 << 20;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kStreams; ++i) {
      workers.emplace_back([&, i] {
        auto st = conn->open_stream(timeout_ctx(10s));
        if (!st) {
          ADD_FAILURE() << st.error().message();
          return;
        }
        std::vector<unsigned char> out(kSize);
        for (size_t k = 0; k < kSize; ++k)
          out[k] = static_cast<unsigned char>((k * 31 + i * 7) ^ (k >> 11));
        std::jthread writer([&] {
          auto w = st->write(out);
          if (!w) ADD_FAILURE() << w.error().message();
          (void)st->close_write();
        });
        std::vector<unsigned char> in(kSize);
        auto r = st->read_exact(in);
        if (!r) {
          ADD_FAILURE() << "stream " << i << ": " << r.error().message();
          return;
        }
        unsigned char extra;
        auto end = st->read(std::span<unsigned char>(&extra, 1));
        EXPECT_FALSE(end);
        if (!end) {
          EXPECT_TRUE(is(end.error(), ErrEOF)) << end.error().message();
        }
        if (in == out) ++good;
      });
    }
  }
  EXPECT_EQ(good.load(), kStreams);
}

// A reader waiting alone does the endpoint's work on its own thread; these
// are the hand-overs around it: other streams' data, a second reader, a local
// cancel, the role left unused (the loop must take over), an endpoint close.
TEST(QuicStreams, ReaderDrivingTheEndpointHandsOverCleanly) {
  auto srv = Server::start();
  auto cep = Endpoint::client();
  ASSERT_TRUE(cep);
  auto conn = cep->dial(timeout_ctx(5s), srv.addr, pinned());
  ASSERT_TRUE(conn) << conn.error().message();
  auto a = conn->open_stream(timeout_ctx(5s));
  auto b = conn->open_stream(timeout_ctx(5s));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->write("a"));
  ASSERT_TRUE(b->write("b"));
  auto in = srv.ep.accept(timeout_ctx(5s));
  ASSERT_TRUE(in);
  std::optional<Stream> sa, sb;
  for (int i = 0; i < 2; ++i) {
    auto s = in->accept_stream(timeout_ctx(5s));
    ASSERT_TRUE(s);
    unsigned char c;
    ASSERT_TRUE(s->read_exact(std::span<unsigned char>(&c, 1)));
    (c == 'a' ? sa : sb).emplace(std::move(*s));
  }
  ASSERT_TRUE(sa && sb);

  // Reader A waits alone (it drives); B's data arrives first and reaches a
  // reader that starts later, then A's arrives.
  std::string got_a(3, '\0'), got_b(3, '\0');
  {
    std::jthread ra([&] { EXPECT_TRUE(a->read_exact(bytes(got_a))); });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(sb->write("bbb"));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(b->read_exact(bytes(got_b)));
    ASSERT_TRUE(sa->write("aaa"));
  }
  EXPECT_EQ(got_a, "aaa");
  EXPECT_EQ(got_b, "bbb");

  // Nobody reads for longer than the role is kept for a reader: a waiter that
  // does not drive still sees the server's data and close.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sa->write("late"));
  std::this_thread::sleep_for(20ms);
  std::string late(4, '\0');
  ASSERT_TRUE(a->read_exact(bytes(late)));
  EXPECT_EQ(late, "late");

  // A local cancel wakes the reader that drives.
  {
    std::jthread canceler([&] {
      std::this_thread::sleep_for(50ms);
      b->cancel_read(7);
    });
    unsigned char buf[8];
    auto r = b->read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrStreamCanceled)) << r.error().message();
  }

  // The server's close reaches a waiter on the connection while no one reads.
  std::this_thread::sleep_for(20ms);
  in->close(4, "bye");
  EXPECT_TRUE(conn->wait_ended(timeout_ctx(5s)));
  EXPECT_EQ(conn->close_info().code, 4u);

  // Closing the endpoint ends a reader that drives it.
  auto conn2 = cep->dial(timeout_ctx(5s), srv.addr, pinned());
  ASSERT_TRUE(conn2) << conn2.error().message();
  auto c = conn2->open_stream(timeout_ctx(5s));
  ASSERT_TRUE(c);
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    cep->close();
  });
  unsigned char buf[8];
  auto r = c->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrEndpointClosed)) << r.error().message();
}

// Runs of small writes are held back briefly to fill packets; none of the
// ways a writer can end or pause may leave held bytes behind.
TEST(QuicStreams, RunsOfSmallWritesAllReachThePeer) {
  enum class End { kCloseWriteAndDrop, kConnectionClose, kDropEverything, kWriterIdles };
  struct Case {
    const char* name;
    End end;
    int writes;  // of 100 bytes, back to back
  };
  // A connection close abandons what congestion control still holds, so
  // those cases stay within the first flight.
  const Case cases[] = {
      {"close_write, handle dropped", End::kCloseWriteAndDrop, 2000},
      {"connection closed", End::kConnectionClose, 40},
      {"close_write, every handle dropped", End::kDropEverything, 40},
      {"writer idles, holding the stream", End::kWriterIdles, 2000},
  };
  auto srv = Server::start();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string sent;
    for (int i = 0; i < tc.writes; ++i) {
      std::string chunk(100, static_cast<char>('a' + i % 26));
      chunk.replace(0, std::to_string(i).size(), std::to_string(i));
      sent += chunk;
    }
    std::atomic<bool> accepted{false}, all_read{false}, finished{false};
    std::string got;
    std::optional<Error> end_err;
    std::jthread reader([&] {
      auto in = srv.ep.accept(timeout_ctx(10s));
      if (!in) return ADD_FAILURE() << in.error().message();
      auto st = in->accept_stream(timeout_ctx(10s));
      if (!st) return ADD_FAILURE() << st.error().message();
      accepted = true;
      st->set_read_deadline(Clock::now() + 20s);
      std::vector<unsigned char> buf(4096);
      for (;;) {
        auto n = st->read(buf);
        if (!n) {
          end_err = n.error();
          break;
        }
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
        if (got.size() == sent.size()) all_read = true;
      }
      finished = true;
    });
    auto wait_for = [](const std::atomic<bool>& flag) {
      for (int i = 0; i < 20000 && !flag; ++i) std::this_thread::sleep_for(1ms);
      return flag.load();
    };
    {
      auto conn = dial(srv);
      ASSERT_TRUE(conn) << conn.error().message();
      auto opened = conn->open_stream(timeout_ctx(5s));
      ASSERT_TRUE(opened);
      std::optional<Stream> st(std::move(*opened));
      // A stream the peer has not accepted yet ends with its connection.
      ASSERT_TRUE(st->write(std::string_view(sent).substr(0, 100)));
      ASSERT_TRUE(wait_for(accepted));
      for (int i = 1; i < tc.writes; ++i)
        ASSERT_TRUE(st->write(std::string_view(sent).substr(i * 100, 100)));
      switch (tc.end) {
        case End::kCloseWriteAndDrop:
          ASSERT_TRUE(st->close_write());
          st.reset();
          EXPECT_TRUE(wait_for(finished));  // the connection stays open meanwhile
          break;
        case End::kConnectionClose:
          conn->close(9, "done");
          break;
        case End::kDropEverything:
          ASSERT_TRUE(st->close_write());
          break;
        case End::kWriterIdles:
          // Neither reads nor writes again until the peer has everything:
          // only the hold's timer can send the tail.
          EXPECT_TRUE(wait_for(all_read));
          ASSERT_TRUE(st->close_write());
          break;
      }
    }
    reader.join();
    EXPECT_EQ(got.size(), sent.size()) << (end_err ? end_err->message() : "");
    EXPECT_TRUE(got == sent);
    ASSERT_TRUE(end_err);
    if (tc.end == End::kConnectionClose) {
      EXPECT_TRUE(is(*end_err, ErrApplicationClose)) << end_err->message();
    } else {
      EXPECT_TRUE(is(*end_err, ErrEOF)) << end_err->message();
    }
  }
}

// A request sent in two writes and answered in many: each side's wait for
// the other's bytes is what sends its own held ones.
TEST(QuicStreams, RequestAndAnswerInSmallWritesDoNotStall) {
  auto srv = Server::start();
  auto conn = dial(srv);
  ASSERT_TRUE(conn);
  auto st = conn->open_stream(timeout_ctx(5s));
  ASSERT_TRUE(st);
  constexpr int kRounds = 300, kParts = 8;
  std::jthread server([&] {
    auto in = srv.ep.accept(timeout_ctx(10s));
    if (!in) return ADD_FAILURE() << in.error().message();
    auto sst = in->accept_stream(timeout_ctx(10s));
    if (!sst) return ADD_FAILURE() << sst.error().message();
    for (int r = 0; r < kRounds; ++r) {
      sst->set_read_deadline(Clock::now() + 10s);
      std::string req(8, '\0');
      if (auto rd = sst->read_exact(bytes(req)); !rd)
        return ADD_FAILURE() << "round " << r << ": " << rd.error().message();
      for (int p = 0; p < kParts; ++p)
        if (!sst->write(req)) return ADD_FAILURE() << "answer write";
    }
    (void)sst->close_write();
  });
  for (int r = 0; r < kRounds; ++r) {
    std::string head = fmt::format("{:04}", r);
    ASSERT_TRUE(st->write(head));
    ASSERT_TRUE(st->write(std::string_view("body")));
    st->set_read_deadline(Clock::now() + 10s);
    std::string answer(8 * kParts, '\0');
    auto rd = st->read_exact(bytes(answer));
    ASSERT_TRUE(rd) << "round " << r << ": " << rd.error().message();
    std::string want;
    for (int p = 0; p < kParts; ++p) want += head + "body";
    ASSERT_EQ(answer, want);
  }
}

TEST(QuicClose, ServerCloseReachesBlockedClientReader) {
  auto srv = Server::start();
  auto conn = dial(srv);
  ASSERT_TRUE(conn) << conn.error().message();
  auto st = conn->open_stream(timeout_ctx(5s));
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->write("?"));
  auto in = srv.ep.accept(timeout_ctx(5s));
  ASSERT_TRUE(in);
  auto sst = in->accept_stream(timeout_ctx(5s));
  ASSERT_TRUE(sst);
  unsigned char b;
  ASSERT_TRUE(sst->read_exact(std::span<unsigned char>(&b, 1)));
  Context stream_ctx = st->context();
  EXPECT_FALSE(stream_ctx.done());
  std::jthread closer([&] {
    std::this_thread::sleep_for(100ms);
    in->close(2, "x");
  });
  unsigned char buf[16];
  auto r = st->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrApplicationClose)) << r.error().message();
  EXPECT_EQ(r.error().message(), "quic application close (remote): code 2: x");
  EXPECT_TRUE(conn->ended());
  auto info = conn->close_info();
  EXPECT_EQ(info.kind, CloseInfo::Kind::kApplication);
  EXPECT_TRUE(info.remote);
  EXPECT_EQ(info.code, 2u);
  EXPECT_EQ(info.reason, "x");
  EXPECT_FALSE(stream_ctx.sleep_for(5s));  // ends, at the latest just after the loop notices
  EXPECT_TRUE(conn->context().done());
  // The closing side sees its own close on its calls, and close is idempotent.
  in->close(3, "again");
  auto w = sst->write("late");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "quic application close (local): code 2: x");
  // New streams fail the same way.
  auto again = conn->open_stream(timeout_ctx(1s));
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrApplicationClose));
}

TEST(QuicClose, LongReasonIsCappedAndDelivered) {
  auto srv = Server::start();
  auto conn = dial(srv);
  ASSERT_TRUE(conn);
  auto in = srv.ep.accept(timeout_ctx(5s));
  ASSERT_TRUE(in);
  in->close(9, std::string(4000, 'r'));
  ASSERT_TRUE(conn->wait_ended(timeout_ctx(5s)));
  auto info = conn->close_info();
  EXPECT_EQ(info.code, 9u);
  EXPECT_EQ(info.reason, std::string(512, 'r'));
}

TEST(QuicClose, CloseRightAfterDialIsSeenByServer) {
  auto srv = Server::start();
  auto conn = dial(srv);
  ASSERT_TRUE(conn);
  conn->close(7, "bye");
  EXPECT_TRUE(conn->ended());
  auto in = srv.ep.accept(timeout_ctx(5s));
  ASSERT_TRUE(in) << in.error().message();
  ASSERT_TRUE(in->wait_ended(timeout_ctx(5s)));
  EXPECT_TRUE(is(*in->err(), ErrApplicationClose)) << in->err()->message();
  EXPECT_TRUE(in->close_info().remote);
  auto st = in->accept_stream(timeout_ctx(1s));
  EXPECT_FALSE(st);
}

// Writers flush from their own threads: one still writing while its
// endpoint closes must not send on the socket as it is being closed
// (ThreadSanitizer checks).
TEST(QuicClose, EndpointClosedWhileAWriterFlushes) {
  for (int round = 0; round < 20; ++round) {
    auto srv = Server::start();
    auto conn = dial(srv);
    ASSERT_TRUE(conn);
    std::optional<Connection> in;
    auto [st, sst] = openStreamPair(srv, *conn, in, "?");
    std::jthread reader([&st] {
      unsigned char buf[4096];
      while (st.read(buf)) {
      }
    });
    std::jthread writer([&sst] {
      const std::string chunk(1000, 'w');
      while (sst.write(chunk)) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    srv.ep.close();
    writer.join();
    conn->close(0, "done");
  }
}

TEST(QuicClose, DroppedConnectionHandleClosesIt) {
  auto srv = Server::start();
  {
    auto conn = dial(srv);
    ASSERT_TRUE(conn);
  }
  auto in = srv.ep.accept(timeout_ctx(5s));
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->wait_ended(timeout_ctx(5s)));
}

TEST(QuicDeadline, ReadDeadlineExpiresAndStreamStaysUsable) {
  auto srv = Server::start();
  auto conn = dial(srv);
  ASSERT_TRUE(conn);
  auto st = conn->open_stream(timeout_ctx(5s));
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->write("ping"));
  auto in = srv.ep.accept(timeout_ctx(5s));
  ASSERT_TRUE(in);
  auto sst = in->accept_stream(timeout_ctx(5s));
  ASSERT_TRUE(sst);

  auto start = Clock::now();
  st->set_read_deadline(Clock::now() + 200ms);
  unsigned char buf[16];
  auto r = st->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadline)) << r.error().message();
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_FALSE(conn->ended());

  st->set_read_deadline(Clock::now() + 5s);
  ASSERT_TRUE(sst->write("pong"));
  std::string got(4, '\0');
  ASSERT_TRUE(st->read_exact(bytes(got)));
  EXPECT_EQ(got, "pong");

  // A deadline moved earlier wakes a reader already blocked.
  std::jthread mover([&] {
    std::this_thread::sleep_for(100ms);
    st->set_read_deadline(Clock::now());
  });
  r = st->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadline));
}

// A per-call time limit, set once, bounds every later read or write that has
// to wait, each from its own start; a call served at once is not limited, and
// the stream stays usable after a call ran out.
TEST(QuicDeadline, PerCallTimeoutsBoundEachWaitingReadAndWrite) {
  constexpr auto kLimit = 200ms;
  Config small;
  small.stream_send_buffer = 4096;
  auto srv = Server::start(small);
  Config window;
  window.stream_receive_window = 4096;
  window.connection_receive_window = 4096;
  auto conn = dial(srv, pinned(), window);
  ASSERT_TRUE(conn);
  std::optional<Connection> in;
  auto [st, sst] = openStreamPair(srv, *conn, in, "x");

  sst.set_read_timeout(kLimit);
  unsigned char buf[16];
  for (int call = 0; call < 2; ++call) {
    const auto start = Clock::now();
    auto r = sst.read(buf);
    ASSERT_FALSE(r) << call;
    EXPECT_TRUE(is(r.error(), ErrDeadline)) << r.error().message();
    EXPECT_GE(Clock::now() - start, kLimit) << call;
  }
  ASSERT_TRUE(st.write("late"));
  std::string got(4, '\0');
  ASSERT_TRUE(sst.read_exact(bytes(got)));
  EXPECT_EQ(got, "late");

  // The client never reads: once its window and the server's send buffer
  // are full, a write waits, and the limit ends it.
  sst.set_write_timeout(kLimit);
  const std::string chunk(1024, 'a');
  Status wrote = ok();
  auto start = Clock::now();
  for (int i = 0; i < 64 && wrote; ++i) {
    start = Clock::now();
    wrote = sst.write(chunk);
  }
  ASSERT_FALSE(wrote) << "the writes never waited";
  EXPECT_TRUE(is(wrote.error(), ErrDeadline)) << wrote.error().message();
  EXPECT_GE(Clock::now() - start, kLimit);
  EXPECT_FALSE(conn->ended());
  // Removed, a limit no longer ends a wait: the client's reads let it through.
  sst.set_write_timeout(0ns);
  std::jthread reader([&] {
    std::string sink(1024, '\0');
    st.set_read_deadline(Clock::now() + 10s);
    while (st.read(bytes(sink))) {
    }
  });
  EXPECT_TRUE(sst.write(chunk));
  EXPECT_TRUE(sst.close_write());  // the reader's end
}

TEST(QuicDeadline, IdleTimeoutEndsUnusedConnection) {
  auto srv = Server::start();
  Config cfg;
  cfg.idle_timeout = 300ms;
  auto conn = dial(srv, pinned(), cfg);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_ended(timeout_ctx(10s)));
  EXPECT_TRUE(is(*conn->err(), ErrIdleTimeout)) << conn->err()->message();
  EXPECT_EQ(conn->close_info().kind, CloseInfo::Kind::kIdleTimeout);
}

TEST(QuicListen, PortZeroAndAddressInUse) {
  auto srv = Server::start();
  EXPECT_NE(srv.ep.port(), 0);
  EXPECT_EQ(srv.ep.local_addr(), srv.addr);
  auto second = Listen(srv.addr, node_server_tls(server_cert(), {kAlpn}));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("address already in use"), std::string::npos)
      << second.error().message();
  auto bad = Listen("127.0.0.1", node_server_tls(server_cert(), {kAlpn}));
  ASSERT_FALSE(bad);
  auto no_tls = Listen("127.0.0.1:0", ServerTls{});
  ASSERT_FALSE(no_tls);
}

TEST(QuicListen, WildcardServesIPv4AndIPv6) {
  EchoServer probe;  // keeps the shared client endpoint busy alongside
  auto ep = Listen(":0", node_server_tls(server_cert(), {kAlpn}));
  ASSERT_TRUE(ep) << ep.error().message();
  std::string port = std::to_string(ep->port());
  EXPECT_EQ(ep->local_addr(), "[::]:" + port);
  for (std::string addr : {"127.0.0.1:" + port, "[::1]:" + port}) {
    SCOPED_TRACE(addr);
    auto conn = Dial(timeout_ctx(5s), addr, pinned());
    ASSERT_TRUE(conn) << conn.error().message();
    auto in = ep->accept(timeout_ctx(5s));
    ASSERT_TRUE(in);
    auto st = conn->open_stream(timeout_ctx(5s));
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->write("hi"));
    auto sst = in->accept_stream(timeout_ctx(5s));
    ASSERT_TRUE(sst);
    ASSERT_TRUE(sst->write("yo"));
    std::string got(2, '\0');
    ASSERT_TRUE(st->read_exact(bytes(got)));
    EXPECT_EQ(got, "yo");
  }
}

TEST(QuicListen, ConnectionCapRefusesExtraClients) {
  Config cfg;
  cfg.max_connections = 1;
  auto srv = Server::start(cfg);
  auto first = dial(srv);
  ASSERT_TRUE(first);
  auto second = dial(srv);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("0x2"), std::string::npos) << second.error().message();
}

// A listener spreads connections over several loops sharing its port, and
// a connection's datagrams must all reach the loop that owns it: here every
// connection comes from one client socket (one address and port, so only the
// connection ids can tell the loops apart), with runs of datagrams that the
// client sends coalesced. The connection cap counts across loops.
TEST(QuicListen, SeveralLoopsShareThePortAndTheCap) {
  Config four;
  four.loop_threads = 4;
  EchoServer echo(four);
  Config one;
  one.loop_threads = 1;
  auto client = Endpoint::client(one);
  ASSERT_TRUE(client) << client.error().message();
  constexpr int kConns = 12;
  constexpr size_t kSize = 256 << 10;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kConns; ++i) {
      workers.emplace_back([&, i] {
        auto conn = client->dial(timeout_ctx(10s), echo.server().addr, pinned());
        if (!conn) {
          ADD_FAILURE() << conn.error().message();
          return;
        }
        auto st = conn->open_stream(timeout_ctx(10s));
        if (!st) {
          ADD_FAILURE() << st.error().message();
          return;
        }
        std::vector<unsigned char> out(kSize);
        for (size_t k = 0; k < kSize; ++k) out[k] = static_cast<unsigned char>(k * 13 + i);
        std::jthread writer([&] {
          if (auto w = st->write(out); !w) ADD_FAILURE() << w.error().message();
          (void)st->close_write();
        });
        std::vector<unsigned char> in(kSize);
        if (auto r = st->read_exact(in); !r) {
          ADD_FAILURE() << "connection " << i << ": " << r.error().message();
          return;
        }
        if (in == out) ++good;
      });
    }
  }
  EXPECT_EQ(good.load(), kConns);

  Config capped = four;
  capped.max_connections = 3;  // all come from one host
  auto srv = Server::start(capped);
  std::vector<Connection> kept;
  for (int i = 0; i < 3; ++i) {
    auto c = client->dial(timeout_ctx(5s), srv.addr, pinned());
    ASSERT_TRUE(c) << c.error().message();
    kept.push_back(std::move(*c));
  }
  auto extra = client->dial(timeout_ctx(5s), srv.addr, pinned());
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().message().find("0x2"), std::string::npos) << extra.error().message();
  // A second listener cannot join the shared port.
  auto second = Listen(srv.addr, node_server_tls(server_cert(), {kAlpn}), four);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("address already in use"), std::string::npos)
      << second.error().message();
}

// A UDP socket bound to a loopback address of `family` (for IPv4, `host`
// of 127/8) at a port the kernel picks; `port` gets it.
int loopback_udp(uint16_t* port, int family = AF_INET, const char* host = "127.0.0.1") {
  int fd = ::socket(family, SOCK_DGRAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  }
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// A client's first Initial datagram, caught on a plain UDP socket.
std::vector<unsigned char> client_initial() {
  uint16_t port = 0;
  int fd = loopback_udp(&port);
  std::vector<unsigned char> pkt(2048);
  {
    std::jthread dialer(
        [port] { (void)Dial(timeout_ctx(300ms), "127.0.0.1:" + std::to_string(port), pinned()); });
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    auto n = ::recv(fd, pkt.data(), pkt.size(), 0);
    pkt.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return pkt;
}

// A peer that sends one Initial and goes silent holds a connection slot only
// until the handshake time-out, not for the idle time-out or for ever.
TEST(QuicListen, SilentHandshakeFreesItsSlot) {
  Config cfg;
  cfg.max_connections = 1;
  // Long enough that a loaded machine still dials inside it.
  cfg.handshake_timeout = 2s;
  auto srv = Server::start(cfg);
  auto initial = client_initial();
  ASSERT_GE(initial.size(), 1200u);

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(srv.ep.port());
  ASSERT_EQ(
      ::sendto(fd, initial.data(), initial.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
      static_cast<ssize_t>(initial.size()));
  // The listener's loops read their own sockets: give the one that got the
  // silent initial time to take the slot before the client's initial lands
  // on another.
  std::this_thread::sleep_for(200ms);
  // The handshake holds the only slot: a real client is refused meanwhile.
  auto refused = dial(srv);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("0x2"), std::string::npos) << refused.error().message();

  // Well inside the 30 s idle time-out, the slot is free again.
  std::optional<Connection> conn;
  for (auto until = Clock::now() + 10s; !conn && Clock::now() < until;) {
    if (auto c = dial(srv)) {
      conn = std::move(*c);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ::close(fd);
  ASSERT_TRUE(conn) << "the silent handshake still holds the slot";
  auto st = conn->open_stream(timeout_ctx(5s));
  EXPECT_TRUE(st) << st.error().message();
}

// A UDP port on loopback that nothing listens on (bound, read, closed).
uint16_t closed_udp_port(int family) {
  uint16_t port = 0;
  ::close(loopback_udp(&port, family));
  return port;
}

// A dial to a port nobody listens on draws ICMP port unreachable: it fails
// at once, saying so, instead of at its (here long) handshake time-out.
TEST(QuicDial, ClosedPortFailsAtOnce) {
  Config cfg;
  cfg.handshake_timeout = 30s;
  auto client = Endpoint::client(cfg);
  ASSERT_TRUE(client) << client.error().message();
  struct Case {
    int family;
    std::string host;
  } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "[::1]"}};
  for (const auto& tc : cases) {
    std::string addr = tc.host + ":" + std::to_string(closed_udp_port(tc.family));
    SCOPED_TRACE(addr);
    auto start = Clock::now();
    auto conn = client->dial(timeout_ctx(30s), addr, pinned());
    auto took = Clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_TRUE(is(conn.error(), ErrHandshake)) << conn.error().message();
    EXPECT_NE(conn.error().message().find("port unreachable"), std::string::npos)
        << conn.error().message();
    EXPECT_LT(took, 5s * sanitizer::kSanitizerSlowdown);
  }
}

// A UDP relay on loopback between a client and `to`: what the client sends
// to its port goes to `to` from `back_host` (so the server sees that
// address), and the answers back. kill() closes its port at once, as a peer
// killed without a word would leave it; set_dark(true) drops everything
// both ways (a blackout) until set_dark(false).
class Relay {
 public:
  explicit Relay(uint16_t to, const char* back_host = "127.0.0.1") : to_(to) {
    front_ = loopback_udp(&port_);
    uint16_t unused;
    back_ = loopback_udp(&unused, AF_INET, back_host);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Relay() { kill(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  void kill() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (front_ >= 0) ::close(front_);
    if (back_ >= 0) ::close(back_);
    front_ = back_ = -1;
  }
  void set_dark(bool dark) { dark_ = dark; }
  // From now on the relay carries only each connection's first Initial up
  // and Retries down: the client answers a Retry and is never heard of
  // again, its handshake left to time out at the server.
  void set_stall_handshakes(bool stall) { stall_ = stall; }
  // The client's latest datagram (relayed or not).
  std::vector<unsigned char> last_from_client() {
    std::lock_guard lk(mu_);
    return last_up_;
  }
  // A Retry packet came back from `to`.
  bool saw_retry() const { return saw_retry_; }

 private:
  void run(std::stop_token st) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(to_);
    sockaddr_in client{};
    bool have_client = false;
    std::vector<unsigned char> buf(65536);
    while (!st.stop_requested()) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        socklen_t len = sizeof(client);
        auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client),
                            &len);
        have_client = true;
        if (n > 0) {
          {
            std::lock_guard lk(mu_);
            last_up_.assign(buf.begin(), buf.begin() + n);
          }
          if (!dark_ && (!stall_ || first_initial(buf.data(), static_cast<size_t>(n))))
            ::sendto(back_, buf.data(), static_cast<size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&server), sizeof(server));
        }
      }
      if (p[1].revents & POLLIN) {
        auto n = ::recv(back_, buf.data(), buf.size(), 0);
        // A long header of type 3 (Retry).
        if (n > 0 && (buf[0] & 0xf0) == 0xf0) saw_retry_ = true;
        if (n > 0 && have_client && !dark_ && (!stall_ || (buf[0] & 0xf0) == 0xf0))
          ::sendto(front_, buf.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&client), sizeof(client));
      }
    }
  }

  // A long-header Initial to a destination id not seen before.
  bool first_initial(const unsigned char* p, size_t n) {
    if (n < 6 || (p[0] & 0xb0) != 0x80 || n < 6 + size_t{p[5]}) return false;
    return initials_seen_.emplace(reinterpret_cast<const char*>(p + 6), p[5]).second;
  }

  uint16_t to_;
  uint16_t port_ = 0;
  int front_ = -1, back_ = -1;
  std::atomic<bool> dark_{false};
  std::atomic<bool> stall_{false};
  std::set<std::string> initials_seen_;  // relay thread only
  std::atomic<bool> saw_retry_{false};
  std::mutex mu_;
  std::vector<unsigned char> last_up_;
  std::jthread thread_;
};

// A connection to `addr` (dialled from `client`, or through Dial) and a
// stream on it that has echoed "ping".
struct Echoed {
  Connection conn;
  Stream st;
};
std::optional<Echoed> dial_echoed(const std::string& addr, Endpoint* client = nullptr) {
  auto ctx = timeout_ctx(5s * sanitizer::kSanitizerSlowdown);
  auto conn = client ? client->dial(ctx, addr, pinned()) : Dial(ctx, addr, pinned());
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return std::nullopt;
  }
  auto st = conn->open_stream(timeout_ctx(5s));
  if (!st) {
    ADD_FAILURE() << st.error().message();
    return std::nullopt;
  }
  std::string back(4, '\0');
  if (auto w = st->write("ping"); !w) {
    ADD_FAILURE() << w.error().message();
    return std::nullopt;
  }
  if (auto r = st->read_exact(bytes(back)); !r || back != "ping") {
    ADD_FAILURE() << (r ? "echoed " + back : r.error().message());
    return std::nullopt;
  }
  return Echoed{std::move(*conn), std::move(*st)};
}

// A peer that vanishes without a word (its port closed: our packets draw ICMP
// port unreachable) ends the connection soon after its probes go unanswered,
// not at the idle time-out; a reader waiting on it learns why.
TEST(QuicDial, VanishedPeerEndsTheConnectionSoon) {
  EchoServer echo;
  Relay relay(echo.server().ep.port());
  Config cfg;
  cfg.idle_timeout = 60s;
  auto client = Endpoint::client(cfg);
  ASSERT_TRUE(client) << client.error().message();
  auto echoed = dial_echoed(relay.addr(), &*client);
  ASSERT_TRUE(echoed);
  Connection& conn = echoed->conn;
  Stream& st = echoed->st;
  std::string back(4, '\0');
  relay.kill();
  auto start = Clock::now();
  ASSERT_TRUE(st.write("more"));
  st.set_read_deadline(Clock::now() + 30s);
  auto n = st.read(bytes(back));
  auto took = Clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), ErrTransport)) << n.error().message();
  EXPECT_NE(n.error().message().find("port unreachable"), std::string::npos) << n.error().message();
  EXPECT_LT(took, 5s * sanitizer::kSanitizerSlowdown) << n.error().message();
  EXPECT_EQ(conn.close_info().kind, CloseInfo::Kind::kTransport);
}

// Internet checksum (RFC 1071) over `n` bytes.
uint16_t inet_checksum(const unsigned char* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// Sends 127.0.0.1, from `offender`, an ICMP port unreachable as if a
// datagram from 127.0.0.1:`from` to 127.0.0.1:`to` had drawn it, quoting
// `quote` as the start of that datagram's payload. -1: no raw sockets here.
int forge_port_unreachable(uint16_t from, uint16_t to, const char* offender = "127.0.0.1",
                           std::span<const unsigned char> quote = {}) {
  int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, offender, &src.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) {
    ::close(fd);
    return -1;
  }
  quote = quote.first(std::min<size_t>(quote.size(), 512));
  std::vector<unsigned char> m(36 + quote.size());
  m[0] = 3;  // destination unreachable
  m[1] = 3;  // port unreachable
  unsigned char* ip = m.data() + 8;
  ip[0] = 0x45;
  uint16_t total = htons(static_cast<uint16_t>(28 + quote.size()));
  std::memcpy(ip + 2, &total, 2);
  ip[8] = 64;  // TTL
  ip[9] = IPPROTO_UDP;
  uint32_t lo = htonl(INADDR_LOOPBACK);
  std::memcpy(ip + 12, &lo, 4);
  std::memcpy(ip + 16, &lo, 4);
  uint16_t ipsum = inet_checksum(ip, 20);
  std::memcpy(ip + 10, &ipsum, 2);
  unsigned char* udp = ip + 20;
  uint16_t f = htons(from), t = htons(to), l = htons(static_cast<uint16_t>(8 + quote.size()));
  std::memcpy(udp, &f, 2);
  std::memcpy(udp + 2, &t, 2);
  std::memcpy(udp + 4, &l, 2);
  if (!quote.empty()) std::memcpy(udp + 8, quote.data(), quote.size());
  uint16_t sum = inet_checksum(m.data(), m.size());
  std::memcpy(m.data() + 2, &sum, 2);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = lo;
  auto n = ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));
  ::close(fd);
  return n == static_cast<ssize_t>(m.size()) ? 1 : 0;
}

// A UDP socket on loopback that takes datagrams and never answers.
struct SilentPeer {
  uint16_t port = 0;
  int fd = loopback_udp(&port);
  ~SilentPeer() { ::close(fd); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  // Waits for a datagram (the dial's Initial) and returns it; empty: none came.
  std::vector<unsigned char> heard() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    std::vector<unsigned char> b(2048);
    auto n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
};

// An ICMP report ends only the dial to the address it names, only when that
// host sent it, only when the datagram it quotes shows the dial's connection
// id, and only while that peer has not answered: anyone who can send us ICMP
// could forge one, and a forged one is no more than a lost datagram. A quote
// too short to show the id (none, or RFC 792's eight bytes) cannot tell whose
// datagram it was: the dial runs on to its deadline.
TEST(QuicDial, PortUnreachableEndsOnlyTheDialItNames) {
  if (forge_port_unreachable(1, 1) < 0) GTEST_SKIP() << "needs raw sockets (root)";
  Config cfg;
  cfg.handshake_timeout = 30s;
  cfg.loop_threads = 1;  // one socket: the port the reports are forged for
  auto client = Endpoint::client(cfg);
  ASSERT_TRUE(client) << client.error().message();
  enum class Quote { kNone, kFirstEight, kTheDials, kAnothers };
  struct Case {
    const char* name;
    bool names_dialled;    // the report names the dialled address, not another
    const char* offender;  // who sends it
    Quote quote;
    bool ends;
  } cases[] = {
      {"another address", false, "127.0.0.1", Quote::kNone, false},
      {"the dialled address, quoting nothing", true, "127.0.0.1", Quote::kNone, false},
      {"the dialled address, quoting eight bytes of the dial's packet", true, "127.0.0.1",
       Quote::kFirstEight, false},
      {"the dialled address, quoting the dial's packet", true, "127.0.0.1", Quote::kTheDials, true},
      {"the dialled address, quoting another connection's packet", true, "127.0.0.1",
       Quote::kAnothers, false},
      {"a third host, quoting the dial's packet", true, "127.0.0.77", Quote::kTheDials, false},
      {"a third host, quoting nothing", true, "127.0.0.77", Quote::kNone, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Fresh peers each time: what an earlier dial sent must not pass for
    // this dial's Initial.
    SilentPeer silent, other;
    std::optional<Result<Connection>> got;
    auto start = Clock::now();
    Clock::time_point ended;
    {
      // A dial the reports leave alone runs to its deadline: a short one.
      std::jthread dialer([&] {
        got.emplace(client->dial(timeout_ctx(tc.ends ? 3000ms : 1000ms), silent.addr(), pinned()));
        ended = Clock::now();
      });
      std::vector<unsigned char> initial = silent.heard();
      ASSERT_GE(initial.size(), 64u);
      if (tc.quote == Quote::kAnothers) initial[10] ^= 0xff;  // inside its destination id
      std::span<const unsigned char> quote;
      if (tc.quote != Quote::kNone) quote = initial;
      if (tc.quote == Quote::kFirstEight) quote = quote.first(8);
      // Twice, a while apart: a report the endpoint takes is taken at once.
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(
            forge_port_unreachable(client->port(), tc.names_dialled ? silent.port : other.port,
                                   tc.offender, quote),
            1);
        if (i == 0) std::this_thread::sleep_for(300ms);
      }
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - start);
    ASSERT_FALSE(*got);
    const std::string msg = got->error().message();
    EXPECT_EQ(msg.find("port unreachable") != std::string::npos, tc.ends)
        << msg << " after " << took.count() << " ms";
    if (tc.ends) {
      EXPECT_LT(took, 2500ms) << msg;
    } else {
      EXPECT_TRUE(is(got->error(), ErrDeadlineExceeded)) << msg;
    }
  }

  // An established connection: a report naming its very peer changes nothing.
  EchoServer echo;
  auto conn =
      client->dial(timeout_ctx(5s * sanitizer::kSanitizerSlowdown), echo.server().addr, pinned());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_EQ(forge_port_unreachable(client->port(), echo.server().ep.port()), 1);
  std::this_thread::sleep_for(200ms);
  auto st = conn->open_stream(timeout_ctx(5s));
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(st->write("ping"));
  std::string back(4, '\0');
  ASSERT_TRUE(st->read_exact(bytes(back))) << conn->close_info().reason;
  EXPECT_EQ(back, "ping");
  EXPECT_EQ(conn->close_info().kind, CloseInfo::Kind::kNone);
}

// A blackout long enough for two probe time-outs, with reports forged by a
// third host quoting the connection's own packets all the while, is only a
// blackout: the connection carries on once the path is back.
TEST(QuicDial, ForgedReportsDuringABlackoutLeaveTheConnectionAlone) {
  if (forge_port_unreachable(1, 1) < 0) GTEST_SKIP() << "needs raw sockets (root)";
  EchoServer echo;
  Relay relay(echo.server().ep.port());
  Config cfg;
  cfg.loop_threads = 1;  // one socket: the port the reports are forged for
  auto client = Endpoint::client(cfg);
  ASSERT_TRUE(client) << client.error().message();
  auto echoed = dial_echoed(relay.addr(), &*client);
  ASSERT_TRUE(echoed);
  Connection& conn = echoed->conn;
  Stream& st = echoed->st;
  std::string back(4, '\0');

  relay.set_dark(true);
  ASSERT_TRUE(st.write("more"));
  // Probes go out every probe time-out, doubling: on loopback two of them
  // pass in well under half a second.
  for (auto until = Clock::now() + 600ms; Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(forge_port_unreachable(client->port(), relay.port(), "127.0.0.77",
                                     relay.last_from_client()),
              1);
  }
  auto why = [&] { return conn.err() ? conn.err()->message() : std::string("not ended"); };
  EXPECT_FALSE(conn.ended()) << why();
  relay.set_dark(false);
  st.set_read_deadline(Clock::now() + 20s);
  ASSERT_TRUE(st.read_exact(bytes(back))) << why();
  EXPECT_EQ(back, "more");
  EXPECT_EQ(conn.close_info().kind, CloseInfo::Kind::kNone);
}

// Below the bound a listener refuses nobody for where it comes from: one
// address may hold every slot. At the bound a newcomer from that address is
// refused with CONNECTION_REFUSED, while one from another address takes the
// place of one of its connections, which is closed with CONNECTION_REFUSED:
// one with no stream open before the older ones in use.
TEST(QuicListen, OneHolderHoldsEverySlotUntilAnotherNeedsOne) {
  Config cfg;
  cfg.max_connections = 8;
  EchoServer echo(cfg);
  std::vector<Echoed> busy;
  for (size_t i = 0; i + 1 < cfg.max_connections; ++i) {
    auto e = dial_echoed(echo.server().addr);
    ASSERT_TRUE(e) << "connection " << i;
    busy.push_back(std::move(*e));
  }
  auto quiet = dial(echo.server());
  ASSERT_TRUE(quiet) << quiet.error().message();
  auto extra = dial(echo.server());
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().message().find("0x2"), std::string::npos) << extra.error().message();
  EXPECT_TRUE(is(extra.error(), ErrCapacityRefused)) << extra.error().message();
  EXPECT_TRUE(is(extra.error(), ErrHandshake)) << extra.error().message();

  Relay other_host(echo.server().ep.port(), "127.0.0.2");
  ASSERT_TRUE(dial_echoed(other_host.addr()));
  auto refused = [](const Connection& c) {
    CloseInfo ci = c.close_info();
    return ci.kind == CloseInfo::Kind::kTransport && ci.remote && ci.code == 0x2;
  };
  for (auto until = Clock::now() + 10s; !quiet->ended() && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(refused(*quiet)) << quiet->close_info().reason;
  // It ended with a capacity error, not a failure.
  ASSERT_TRUE(quiet->err());
  EXPECT_TRUE(is(*quiet->err(), ErrCapacityRefused)) << quiet->err()->message();
  EXPECT_TRUE(is(*quiet->err(), ErrTransport)) << quiet->err()->message();
  for (const Echoed& e : busy) EXPECT_FALSE(e.conn.ended()) << e.conn.close_info().reason;
}

// A site of a hundred nodes behind one address, dialling at once, is served
// whole: nothing is refused below the listener's bound, and the bound on one
// address's handshakes only makes them take turns.
TEST(QuicListen, HundredConnectionsBehindOneAddressAreAllServed) {
  EchoServer echo;  // the default bound
  auto client = Endpoint::client();
  ASSERT_TRUE(client) << client.error().message();
  constexpr int kConns = 100;
  std::mutex mu;
  std::vector<Connection> kept;
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> dials;
    for (int i = 0; i < kConns; ++i) {
      dials.emplace_back([&] {
        auto conn = client->dial(timeout_ctx(30s * sanitizer::kSanitizerSlowdown),
                                 echo.server().addr, pinned());
        std::lock_guard lk(mu);
        if (conn) {
          kept.push_back(*conn);
        } else {
          failures.push_back(conn.error().message());
        }
      });
    }
  }
  EXPECT_EQ(kept.size(), size_t{kConns}) << (failures.empty() ? "" : failures.front());
  for (Connection& c : kept) EXPECT_FALSE(c.ended()) << c.close_info().reason;
}

// Four addresses whose clients answer the Retry and then stop hold only a
// few dozen handshakes each until those time out, so they never take every
// slot: below the bound and at it, fresh dials from another address get
// through.
TEST(QuicListen, HandshakesThatStopAfterTheRetryLeaveRoomForOthers) {
  struct Case {
    const char* name;
    size_t max_connections;
  } cases[] = {{"room left below the bound", 256}, {"at the bound", 64}};
  constexpr int kStallers = 4;
  constexpr int kStalledPerAddress = 72;  // more than a quarter of 256
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    cfg.max_connections = tc.max_connections;
    cfg.handshake_timeout = 60s;  // the stalled ones hold their slots throughout
    EchoServer echo(cfg);
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<Endpoint> clients;
    Config one;
    one.loop_threads = 1;  // one socket per stalling address: its relay's client
    for (int h = 0; h < kStallers; ++h) {
      std::string host = "127.0.0." + std::to_string(2 + h);
      relays.push_back(std::make_unique<Relay>(echo.server().ep.port(), host.c_str()));
      relays.back()->set_stall_handshakes(true);
      auto c = Endpoint::client(one);
      ASSERT_TRUE(c) << c.error().message();
      clients.push_back(std::move(*c));
    }
    {
      std::vector<std::jthread> dials;
      for (int h = 0; h < kStallers; ++h) {
        for (int t = 0; t < 8; ++t) {
          dials.emplace_back([&, h] {
            for (int i = 0; i < kStalledPerAddress / 8; ++i)
              (void)clients[h].dial(timeout_ctx(300ms), relays[h]->addr(), pinned());
          });
        }
      }
    }
    for (auto& r : relays) EXPECT_TRUE(r->saw_retry());
    int served = 0;
    constexpr int kFresh = 8;
    std::vector<Connection> fresh;
    for (int i = 0; i < kFresh; ++i) {
      if (auto c = dial(echo.server())) {
        ++served;
        fresh.push_back(std::move(*c));
      } else {
        ADD_FAILURE() << c.error().message();
      }
    }
    EXPECT_EQ(served, kFresh);
  }
}

// Strangers from address after address filling the listener take places
// only from each other: the connections of a mesh peer, in the quarter kept
// for peers, stay up and keep being answered.
TEST(QuicListen, StrangersFillingTheListenerLeaveAKnownPeerServed) {
  Config cfg;
  cfg.max_connections = 8;  // two kept for peers
  // The peer stays silent while the strangers come: slow under a sanitizer.
  cfg.idle_timeout = 300s;
  EchoServer echo(cfg);
  echo.server().ep.set_known_peers({"127.0.0.9", "peer.example:19443"});
  Relay peer(echo.server().ep.port(), "127.0.0.9");
  Config one = cfg;
  one.loop_threads = 1;  // one socket: the relay's client
  auto peer_client = Endpoint::client(one);
  ASSERT_TRUE(peer_client) << peer_client.error().message();
  std::vector<Echoed> peers;
  for (int i = 0; i < 2; ++i) {
    auto e = dial_echoed(peer.addr(), &*peer_client);
    ASSERT_TRUE(e);
    peers.push_back(std::move(*e));
  }
  std::vector<std::unique_ptr<Relay>> strangers;
  std::vector<Echoed> held;
  for (int h = 0; h < 12; ++h) {
    std::string host = "127.0.0." + std::to_string(20 + h);
    strangers.push_back(std::make_unique<Relay>(echo.server().ep.port(), host.c_str()));
    // Each new stranger gets in, at the cost of another stranger.
    auto e = dial_echoed(strangers.back()->addr());
    ASSERT_TRUE(e) << "from " << host;
    held.push_back(std::move(*e));
  }
  for (Echoed& p : peers) {
    ASSERT_FALSE(p.conn.ended()) << p.conn.close_info().reason;
    ASSERT_TRUE(p.st.write("more"));
    std::string back(4, '\0');
    ASSERT_TRUE(p.st.read_exact(bytes(back)));
    EXPECT_EQ(back, "more");
  }
}

// While the listener is busy with handshakes, each holder may start only
// so many a second: past its bucket a new client is sent a Retry and, once
// it answered it, dropped; a mesh peer that answered is not held to it, nor
// is anyone while the listener is not busy.
TEST(QuicListen, BusyListenerHoldsEachHolderToItsHandshakeRate) {
  struct Case {
    const char* name;
    double busy_rate;
    bool named_peer;
    bool last_served;
  } cases[] = {
      {"busy", 0, false, false},
      {"busy, a mesh peer", 0, true, true},
      {"not busy", 1000, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    cfg.busy_handshake_rate = tc.busy_rate;
    cfg.holder_handshake_rate = 0.001;  // none come back within the test
    cfg.holder_handshake_burst = 4;
    EchoServer echo(cfg);
    if (tc.named_peer) echo.server().ep.set_known_peers({"127.0.0.1"});
    std::vector<Connection> kept;
    for (int i = 0; i < 4; ++i) {
      auto c = dial(echo.server());
      ASSERT_TRUE(c) << c.error().message();
      kept.push_back(std::move(*c));
    }
    auto last = Dial(timeout_ctx(tc.last_served ? 5s * sanitizer::kSanitizerSlowdown : 2s),
                     echo.server().addr, pinned());
    EXPECT_EQ(last.has_value(), tc.last_served) << (last ? "" : last.error().message());
    if (!tc.last_served && !last) {
      EXPECT_TRUE(is(last.error(), ErrDeadlineExceeded)) << last.error().message();
    }
  }
}

// `n` distinct client Initials (each with its own connection id), caught on
// plain UDP sockets from dials that give up at once.
std::vector<std::vector<unsigned char>> client_initials(size_t n) {
  constexpr size_t kThreads = 8;
  auto client = Endpoint::client();
  EXPECT_TRUE(client) << client.error().message();
  std::mutex mu;
  std::vector<std::vector<unsigned char>> out;
  std::set<std::string> seen;  // destination ids
  {
    std::vector<std::jthread> workers;
    for (size_t t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        uint16_t port = 0;
        int fd = loopback_udp(&port);
        std::string addr = "127.0.0.1:" + std::to_string(port);
        for (size_t i = 0; i < 2 * n / kThreads + 1; ++i) {
          {
            std::lock_guard lk(mu);
            if (out.size() >= n) break;
          }
          (void)client->dial(timeout_ctx(20ms), addr, pinned());
          // The Initial came first; the close of the abandoned dial after it.
          std::vector<unsigned char> first;
          unsigned char b[2048];
          for (ssize_t got; (got = ::recv(fd, b, sizeof(b), MSG_DONTWAIT)) > 0;)
            if (first.empty()) first.assign(b, b + got);
          if (first.size() < 1200 || first.size() < 6 + size_t{first[5]}) continue;
          // A late datagram of the previous dial (its close) is not a new Initial.
          std::string dcid(first.begin() + 6, first.begin() + 6 + first[5]);
          std::lock_guard lk(mu);
          if (out.size() < n && seen.insert(dcid).second) out.push_back(std::move(first));
        }
        ::close(fd);
      });
    }
  }
  return out;
}

// A flood of client Initials that never go on with their handshakes, about
// 100 a second from fresh ports, leaves the listener's slots to others: a
// host that sends no flood dials as usual, and a real client on a flooding
// host still gets in once it answers the Retry it is sent. Each host holds
// only a few slots in handshake, and floods from many hosts together only
// half of them.
TEST(QuicListen, InitialFloodLeavesRoomForOtherHostsAndValidatedClients) {
  Config cfg;
  cfg.max_connections = 64;
  auto initials = client_initials(240);
  ASSERT_GE(initials.size(), 200u);
  struct Case {
    const char* name;
    int flood_hosts;  // 127.0.0.2 onwards
  } cases[] = {{"one flooding host", 1}, {"many flooding hosts", 32}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EchoServer echo(cfg);
    std::atomic<size_t> sent{0};
    std::jthread flood([&](std::stop_token st) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(echo.server().ep.port());
      std::vector<int> fds;  // kept open: no ICMP tells the server they left
      for (size_t i = 0; i < initials.size() && !st.stop_requested(); ++i) {
        std::string host = "127.0.0." + std::to_string(2 + i % static_cast<size_t>(tc.flood_hosts));
        uint16_t unused;
        int fd = loopback_udp(&unused, AF_INET, host.c_str());
        ::sendto(fd, initials[i].data(), initials[i].size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to));
        fds.push_back(fd);
        ++sent;
        std::this_thread::sleep_for(10ms);
      }
      while (!st.stop_requested()) std::this_thread::sleep_for(10ms);
      for (int fd : fds) ::close(fd);
    });
    // Past the slot count before any real client comes.
    while (sent < cfg.max_connections * 2 && sent < initials.size())
      std::this_thread::sleep_for(10ms);
    int answered = 0;
    constexpr int kDials = 4;
    for (int i = 0; i < kDials; ++i) {
      if (auto c = dial(echo.server())) {
        ++answered;
      } else {
        ADD_FAILURE() << "from 127.0.0.1: " << c.error().message();
      }
    }
    Relay flooding_host(echo.server().ep.port(), "127.0.0.2");
    EXPECT_TRUE(dial_echoed(flooding_host.addr()))
        << "from 127.0.0.2, with " << answered << " of " << kDials << " from 127.0.0.1 answered";
    EXPECT_TRUE(flooding_host.saw_retry());
  }
}

// Two readers share one stream while the data streams in: together they get
// every byte exactly once (count and sum). A cancel or a peer reset that lands
// during large reads leaves the stream failing as usual, and the connection's
// credit keeps flowing.
TEST(QuicStreams, LargeReadsShareAStreamAndMeetCancelAndReset) {
  auto srv = Server::start();
  auto conn = dial(srv);
  ASSERT_TRUE(conn);
  auto in = std::optional<Connection>();
  auto pair = [&] { return openStreamPair(srv, *conn, in, "h"); };
  constexpr size_t kTotal = 8u << 20;
  std::vector<unsigned char> data(kTotal);
  uint64_t want_sum = 0;
  for (size_t k = 0; k < kTotal; ++k) {
    data[k] = static_cast<unsigned char>((k * 2654435761u) >> 13);
    want_sum += data[k];
  }
  {
    auto [out, rd] = pair();
    std::jthread writer([&, out = out]() mutable {
      EXPECT_TRUE(out.write(data));
      EXPECT_TRUE(out.close_write());
    });
    std::atomic<uint64_t> got{0}, sum{0};
    {
      std::vector<std::jthread> readers;
      for (int r = 0; r < 2; ++r)
        readers.emplace_back([&, rd = rd]() mutable {
          std::vector<unsigned char> buf(256 << 10);
          for (;;) {
            auto n = rd.read(buf);
            if (!n) {
              EXPECT_TRUE(is(n.error(), ErrEOF)) << n.error().message();
              return;
            }
            got += *n;
            uint64_t part = 0;
            for (size_t i = 0; i < *n; ++i) part += buf[i];
            sum += part;
          }
        });
    }
    EXPECT_EQ(got.load(), kTotal);
    EXPECT_EQ(sum.load(), want_sum);
  }
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "peer reset" : "local cancel");
    auto [out, rd] = pair();
    std::jthread writer([&, out = out]() mutable { (void)out.write(data); });
    std::vector<unsigned char> buf(1 << 20);
    ASSERT_TRUE(rd.read_exact(std::span<unsigned char>(buf.data(), 64 << 10)));
    std::jthread stopper([&, out = out, rd = rd]() mutable {
      std::this_thread::sleep_for(2ms);
      if (reset) {
        out.cancel_write(7);
      } else {
        rd.cancel_read(9);
      }
    });
    Status end = ok();
    for (auto until = Clock::now() + 10s; end && Clock::now() < until;) {
      auto n = rd.read(buf);
      if (!n) end = fail(n.error());
    }
    ASSERT_FALSE(end);
    EXPECT_TRUE(is(end.error(), reset ? ErrStreamReset : ErrStreamCanceled))
        << end.error().message();
  }
  // Discarded bytes came back as connection credit: a full window more flows.
  auto [out, rd] = pair();
  std::jthread writer([&, out = out]() mutable {
    EXPECT_TRUE(out.write(data));
    EXPECT_TRUE(out.close_write());
  });
  std::vector<unsigned char> back(kTotal);
  ASSERT_TRUE(rd.read_exact(back));
  EXPECT_TRUE(back == data);
}

// Readers that wait while another thread drives the endpoint have arriving
// bytes copied into their buffers by the driver. Each way such a wait ends
// must look as it does to a reader that drives: bytes in order across a
// small buffer, a deadline moved while waiting, a local cancel, a peer reset,
// the end of the stream, and the connection's credit for what was dropped.
TEST(QuicStreams, FollowerReadersSeeBytesAndEndsAsDriversDo) {
  auto srv = Server::start();
  auto cep = Endpoint::client();
  ASSERT_TRUE(cep);
  auto conn = cep->dial(timeout_ctx(5s), srv.addr, pinned());
  ASSERT_TRUE(conn) << conn.error().message();
  std::optional<Connection> in;
  auto pair = [&] { return openStreamPair(srv, *conn, in, "h"); };
  auto [dc, ds] = pair();
  // The driver: waits on a stream nobody writes to until the end.
  std::jthread driver([dc = dc]() mutable {
    unsigned char b;
    EXPECT_TRUE(dc.read_exact(std::span<unsigned char>(&b, 1)));
  });

  enum class End { kSmallBuffer, kDeadline, kCancel, kReset, kFin };
  const End ends[] = {End::kSmallBuffer, End::kDeadline, End::kCancel, End::kReset, End::kFin};
  constexpr size_t kBig = 256 << 10;
  std::vector<unsigned char> big(kBig);
  for (size_t k = 0; k < kBig; ++k) big[k] = static_cast<unsigned char>((k * 2654435761u) >> 11);
  std::vector<std::pair<Stream, Stream>> pairs;
  for (size_t i = 0; i < std::size(ends); ++i) pairs.push_back(pair());
  // "after" is written only once the deadline's reader has returned: a slow
  // wake-up would otherwise let the bytes beat the deadline.
  std::atomic<bool> deadlineSeen{false};
  std::this_thread::sleep_for(30ms);  // the driver has taken the role
  {
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < std::size(ends); ++i)
      readers.emplace_back([&, i, c = pairs[i].first]() mutable {
        unsigned char buf[100];
        switch (ends[i]) {
          case End::kSmallBuffer: {
            std::vector<unsigned char> got;
            while (got.size() < kBig) {
              auto n = c.read(buf);
              ASSERT_TRUE(n) << n.error().message();
              got.insert(got.end(), buf, buf + *n);
            }
            EXPECT_TRUE(got == big);
            break;
          }
          case End::kDeadline: {
            auto r = c.read(buf);
            ASSERT_FALSE(r);
            EXPECT_TRUE(is(r.error(), ErrDeadline)) << r.error().message();
            c.set_read_deadline(kNoDeadline);
            deadlineSeen = true;
            auto n = c.read(buf);
            ASSERT_TRUE(n) << n.error().message();
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "after");
            break;
          }
          case End::kCancel: {
            auto r = c.read(buf);
            ASSERT_FALSE(r);
            EXPECT_TRUE(is(r.error(), ErrStreamCanceled)) << r.error().message();
            break;
          }
          case End::kReset: {
            // Bytes that arrive before the reset may still be read; the
            // read after them fails with the reset.
            std::string got;
            Result<size_t> r = c.read(buf);
            for (; r && got.size() < 100; r = c.read(buf)) {
              got.append(reinterpret_cast<char*>(buf), *r);
            }
            ASSERT_FALSE(r);
            EXPECT_TRUE(is(r.error(), ErrStreamReset)) << r.error().message();
            EXPECT_EQ(std::string("dropped").substr(0, got.size()), got);
            break;
          }
          case End::kFin: {
            std::string got(3, '\0');
            EXPECT_TRUE(c.read_exact(bytes(got)));
            EXPECT_EQ(got, "fin");
            auto r = c.read(buf);
            ASSERT_FALSE(r);
            EXPECT_TRUE(is(r.error(), ErrEOF)) << r.error().message();
            break;
          }
        }
      });
    std::this_thread::sleep_for(50ms);  // all wait
    for (size_t i = 0; i < std::size(ends); ++i) {
      auto& [c, srvside] = pairs[i];
      switch (ends[i]) {
        case End::kSmallBuffer:
          ASSERT_TRUE(srvside.write(big));
          break;
        case End::kDeadline:
          c.set_read_deadline(Clock::now());
          for (auto until = Clock::now() + 10s; !deadlineSeen && Clock::now() < until;) {
            std::this_thread::sleep_for(1ms);
          }
          ASSERT_TRUE(srvside.write("after"));
          break;
        case End::kCancel:
          c.cancel_read(5);
          break;
        case End::kReset:
          ASSERT_TRUE(srvside.write("dropped"));
          srvside.cancel_write(6);
          break;
        case End::kFin:
          ASSERT_TRUE(srvside.write("fin"));
          ASSERT_TRUE(srvside.close_write());
          break;
      }
    }
  }
  ASSERT_TRUE(ds.write("z"));
  driver.join();
  // What the ends dropped came back as credit: more than a connection
  // window still flows.
  auto [out, rd] = pair();
  std::vector<unsigned char> data(8u << 20, 'w');
  std::jthread writer([&, out = out]() mutable {
    EXPECT_TRUE(out.write(data));
    EXPECT_TRUE(out.close_write());
  });
  std::vector<unsigned char> back(data.size());
  ASSERT_TRUE(rd.read_exact(back));
  EXPECT_TRUE(back == data);
}

TEST(QuicStreams, StreamLimitBlocksAndIsReleased) {
  Config cfg;
  cfg.max_incoming_streams = 2;
  auto srv = Server::start(cfg);
  auto conn = dial(srv);
  ASSERT_TRUE(conn);
  auto a = conn->open_stream(timeout_ctx(5s));
  auto b = conn->open_stream(timeout_ctx(5s));
  ASSERT_TRUE(a && b);
  auto blocked = conn->open_stream(timeout_ctx(300ms));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is(blocked.error(), ErrDeadlineExceeded)) << blocked.error().message();

  ASSERT_TRUE(a->write("1"));
  ASSERT_TRUE(a->close_write());
  auto in = srv.ep.accept(timeout_ctx(5s));
  ASSERT_TRUE(in);
  auto sa = in->accept_stream(timeout_ctx(5s));
  ASSERT_TRUE(sa);
  std::string got(1, '\0');
  ASSERT_TRUE(sa->read_exact(bytes(got)));
  ASSERT_TRUE(sa->close_write());
  unsigned char x;
  auto end = a->read(std::span<unsigned char>(&x, 1));
  ASSERT_FALSE(end);
  EXPECT_TRUE(is(end.error(), ErrEOF));
  // Both directions are done, but the server still holds the stream (its
  // task has not ended): the credit stays, so the client cannot have more
  // streams than the server has tasks for.
  auto early = conn->open_stream(timeout_ctx(300ms));
  ASSERT_FALSE(early);
  EXPECT_TRUE(is(early.error(), ErrDeadlineExceeded)) << early.error().message();

  // Letting it go gives the credit back.
  sa = std::unexpected(Error("let go"));
  std::optional<Result<Stream>> third;
  std::jthread opener([&] { third = conn->open_stream(timeout_ctx(5s)); });
  opener.join();
  ASSERT_TRUE(third && *third) << (third ? third->error().message() : "");
}

TEST(QuicStreams, ResetStopAndOwnerNotification) {
  auto srv = Server::start();
  auto conn = dial(srv);
  ASSERT_TRUE(conn);
  auto in_conn = std::optional<Connection>();
  auto open_pair = [&] { return openStreamPair(srv, *conn, in_conn, "."); };

  {  // RESET_STREAM reaches the peer's reader with its code and ends its context.
    auto [st, sst] = open_pair();
    Context c = sst.context();
    st.cancel_write(5);
    unsigned char buf[4];
    auto r = sst.read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrStreamReset)) << r.error().message();
    EXPECT_NE(r.error().message().find("code 5"), std::string::npos) << r.error().message();
    EXPECT_TRUE(c.sleep_for(5s) == false);  // ended early
  }
  {  // cancel_read wakes a local blocked reader; the peer's writes fail.
    auto [st, sst] = open_pair();
    Context peer = st.context();
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      sst.cancel_read(6);
      EXPECT_TRUE(sst.close_write());
    });
    unsigned char buf[4];
    auto r = sst.read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrStreamCanceled)) << r.error().message();
    EXPECT_FALSE(peer.sleep_for(5s));  // the writer learns without writing
    canceller.join();
    auto w = st.write("more");
    ASSERT_FALSE(w);
    EXPECT_TRUE(is(w.error(), ErrStreamReset)) << w.error().message();
    EXPECT_NE(w.error().message().find("code 6"), std::string::npos);
  }
  {  // close ends both halves at once: a local blocked reader wakes canceled,
     // the peer reads the parts of a gather write, then the end, and its
     // writes fail with the code. A second close changes nothing.
    auto [st, sst] = open_pair();
    std::string a = "he", b = "llo";
    const std::span<const unsigned char> parts[] = {bytes(a), {}, bytes(b)};
    ASSERT_TRUE(st.writev(parts));
    std::jthread closer([&] {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(st.close(8));
    });
    unsigned char buf[8];
    auto r = st.read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrStreamCanceled)) << r.error().message();
    closer.join();
    std::string got(5, '\0');
    ASSERT_TRUE(sst.read_exact(bytes(got)));
    EXPECT_EQ(got, "hello");
    auto end = sst.read(buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(is(end.error(), ErrEOF)) << end.error().message();
    EXPECT_FALSE(sst.context().sleep_for(5s));  // stopped: ends early
    auto w = sst.write("more");
    ASSERT_FALSE(w);
    EXPECT_TRUE(is(w.error(), ErrStreamReset)) << w.error().message();
    EXPECT_NE(w.error().message().find("code 8"), std::string::npos) << w.error().message();
    EXPECT_TRUE(st.close(8));
  }
  {  // read_exact tells a clean end from a cut one.
    auto [st, sst] = open_pair();
    ASSERT_TRUE(st.write("ab"));
    ASSERT_TRUE(st.close_write());
    std::string three(3, '\0');
    auto r = sst.read_exact(bytes(three));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrUnexpectedEOF)) << r.error().message();
    auto [st2, sst2] = open_pair();
    ASSERT_TRUE(st2.close_write());
    r = sst2.read_exact(bytes(three));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrEOF)) << r.error().message();
    EXPECT_FALSE(st2.write("x"));
  }
  EXPECT_FALSE(conn->ended());
}

TEST(QuicNodeCert, FieldsFollowTheNodeIdentity) {
  struct Case {
    std::string node_id, cn;
  } cases[] = {{"  node-7 ", "node-7"}, {"   ", "qim-fabric-node"}};
  for (auto& c : cases) {
    auto before = std::chrono::system_clock::now();
    auto cert = make_node_certificate(c.node_id);
    auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(cert) << cert.error().message();
    EXPECT_EQ(cert->sha256, cert_sha256_hex(cert->der.data(), cert->der.size()));
    EXPECT_EQ(cert->sha256.size(), 64u);
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t d{cert->der.data(), static_cast<unsigned>(cert->der.size())};
    ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
    char buf[256];
    size_t len = sizeof(buf);
    ASSERT_EQ(gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), c.cn);
    len = sizeof(buf);
    ASSERT_EQ(
        gnutls_x509_crt_get_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), c.cn);
    std::vector<std::string> names;
    for (unsigned i = 0;; ++i) {
      len = sizeof(buf);
      int t = gnutls_x509_crt_get_subject_alt_name(crt, i, buf, &len, nullptr);
      if (t < 0) break;
      EXPECT_EQ(t, GNUTLS_SAN_DNSNAME);
      names.emplace_back(buf, len);
    }
    EXPECT_EQ(names, (std::vector<std::string>{c.cn, "localhost"}));
    auto to_tp = [](time_t t) { return std::chrono::system_clock::from_time_t(t); };
    auto nb = to_tp(gnutls_x509_crt_get_activation_time(crt));
    auto na = to_tp(gnutls_x509_crt_get_expiration_time(crt));
    EXPECT_EQ(na - nb, 24h + 1min);
    EXPECT_GE(nb, before - 61s);  // seconds resolution
    EXPECT_LE(nb, after - 60s);
    unsigned usage = 0, critical = 0;
    ASSERT_GE(gnutls_x509_crt_get_key_usage(crt, &usage, &critical), 0);
    EXPECT_EQ(usage, unsigned{GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT});
    len = sizeof(buf);
    ASSERT_EQ(gnutls_x509_crt_get_key_purpose_oid(crt, 0, buf, &len, nullptr), 0);
    EXPECT_STREQ(buf, GNUTLS_KP_TLS_WWW_SERVER);
    unsigned ca = 0;
    EXPECT_EQ(gnutls_x509_crt_get_basic_constraints(crt, &critical, &ca, nullptr),
              GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_RSA);
    EXPECT_EQ(bits, 2048u);
    unsigned char serial[20];
    size_t slen = sizeof(serial);
    ASSERT_EQ(gnutls_x509_crt_get_serial(crt, serial, &slen), 0);
    uint64_t sv = 0;
    for (size_t i = 0; i < slen; ++i) sv = (sv << 8) | serial[i];
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
    EXPECT_GE(sv, static_cast<uint64_t>(ns));
    EXPECT_LT(sv, static_cast<uint64_t>(ns) + 60'000'000'000ull);
    gnutls_x509_crt_deinit(crt);
  }
  EXPECT_NE(server_cert().sha256, other_cert().sha256);
}

}  // namespace
}  // namespace qim::platform::quic

#include "internal/platform/http/websocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <future>
#include <thread>

#include "internal/platform/http/server.h"

namespace qim::platform::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

// A server whose one handler upgrades and hands the connection to `body`.
struct WsServer {
  explicit WsServer(std::function<void(WebSocket&)> body, WebSocketOptions opts = {}) {
    auto l = Listener::listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    port = l->port();
    server =
        std::make_unique<Server>(handler_func([this, body, opts](ResponseWriter& w, Request& r) {
          auto ws = WebSocket::accept(w, r, opts);
          if (!ws) {
            last_accept_error = ws.error().message();
            return;
          }
          body(**ws);
          handler_done = true;
        }));
    EXPECT_TRUE(server->start(std::move(*l)));
  }
  std::unique_ptr<Server> server;
  int port = 0;
  std::atomic<bool> handler_done{false};
  std::string last_accept_error;
};

// A Beast client on its own I/O context.
struct Client {
  explicit Client(int port) : ws(ioc) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ws.next_layer().connect(ep);
    ws.handshake("127.0.0.1", "/ws");
    ws.binary(true);
  }
  std::string read() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
  asio::io_context ioc;
  bws::stream<tcp::socket> ws;
};

TEST(WebSocket, EchoesBinaryAndReportsTextMessages) {
  WsServer srv([](WebSocket& ws) {
    for (;;) {
      auto m = ws.read();
      if (!m) return;
      std::string reply = (m->type == WebSocket::MessageType::text ? "text:" : "binary:") + m->data;
      if (!ws.write_binary(reply, 5s)) return;
    }
  });
  Client c(srv.port);
  c.ws.write(asio::buffer(std::string("\x00\x01zz", 4)));
  EXPECT_EQ(c.read(), std::string("binary:\x00\x01zz", 11));
  c.ws.text(true);
  c.ws.write(asio::buffer(std::string("hello")));
  EXPECT_EQ(c.read(), "text:hello");
  EXPECT_TRUE(c.ws.got_binary());
}

TEST(WebSocket, TheReceiveBufferIsTheOneAsked) {
  std::atomic<int> seen{0};
  WsServer srv(
      [&](WebSocket& ws) {
        seen = ws.receive_buffer_bytes();
        (void)ws.read();
      },
      {.receive_buffer_bytes = 32768});
  Client c(srv.port);
  for (int i = 0; i < 500 && seen == 0; ++i) std::this_thread::sleep_for(10ms);
  // Linux doubles what is asked, for its own bookkeeping; the kernel's own
  // starting buffer is 128 KiB and grows from there.
  EXPECT_EQ(seen.load(), 2 * 32768);
}

TEST(WebSocket, ReadLimitPassesTheLimitAndClosesPastIt) {
  std::promise<std::string> second;
  WsServer srv(
      [&](WebSocket& ws) {
        auto a = ws.read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->data.size(), 1000u);
        auto b = ws.read();
        second.set_value(b ? "read" : b.error().message());
        EXPECT_TRUE(ws.closed());
      },
      {.read_limit = 1000});
  Client c(srv.port);
  c.ws.write(asio::buffer(std::string(1000, 'a')));
  c.ws.write(asio::buffer(std::string(1001, 'b')));
  beast::flat_buffer b;
  beast::error_code ec;
  c.ws.read(b, ec);  // the server's close frame, answered by the client
  EXPECT_TRUE(ec);
  EXPECT_EQ(c.ws.reason().code, bws::close_code::too_big);
  auto f = second.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: read limit exceeded");
}

TEST(WebSocket, PingsBothWays) {
  WsServer srv([&](WebSocket& ws) {
    // The reader answers the client's ping while it waits for a message.
    std::thread reader([&] { (void)ws.read(); });
    EXPECT_TRUE(ws.write_ping("qim-vpn", 5s));
    EXPECT_TRUE(ws.write_binary("after-ping", 5s));
    reader.join();
  });
  Client c(srv.port);
  std::vector<std::string> control;
  c.ws.control_callback([&](bws::frame_type kind, beast::string_view payload) {
    control.push_back(std::string(kind == bws::frame_type::ping ? "ping:" : "pong:") +
                      std::string(payload));
  });
  c.ws.ping("c1");
  EXPECT_EQ(c.read(), "after-ping");
  c.ws.write(asio::buffer(std::string("m")));  // lets the server's reader return
  beast::flat_buffer b;
  beast::error_code ec;
  c.ws.read(b, ec);  // ends when the handler returns; drains the control frames
  EXPECT_NE(std::find(control.begin(), control.end(), "ping:qim-vpn"), control.end());
  EXPECT_NE(std::find(control.begin(), control.end(), "pong:c1"), control.end());
}

// Nothing from the peer for the read deadline closes the connection; any
// frame moves it on, a pong included, and a message that waits for read()
// does not count the caller's own delay against the peer.
TEST(WebSocket, ReadDeadlineEndsASilentPeerAndAnyFrameMovesItOn) {
  constexpr auto kDeadline = 500ms;
  std::promise<std::string> ended;
  std::atomic<bool> reading_again{false};
  WsServer srv(
      [&](WebSocket& ws) {
        auto first = ws.read();
        ASSERT_TRUE(first);
        // The next message arrives meanwhile and waits: the caller is behind.
        std::this_thread::sleep_for(4 * kDeadline);
        auto second = ws.read();
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(second->data, "second");
        reading_again = true;
        auto third = ws.read();
        ended.set_value(third ? "read" : third.error().message());
      },
      {.read_deadline = kDeadline});
  Client c(srv.port);
  c.ws.write(asio::buffer(std::string("first")));
  c.ws.write(asio::buffer(std::string("second")));
  for (int i = 0; i < 500 && !reading_again; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reading_again);
  // Pongs alone keep it open for several deadlines.
  const auto pongsEnd = std::chrono::steady_clock::now() + 5 * kDeadline;
  while (std::chrono::steady_clock::now() < pongsEnd) {
    c.ws.pong("alive");
    std::this_thread::sleep_for(kDeadline / 4);
  }
  auto f = ended.get_future();
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  // Then silence: closed within about the deadline.
  ASSERT_EQ(f.wait_for(10 * kDeadline), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: connection closed: websocket: read deadline exceeded");
}

TEST(WebSocket, WritesWithDeadlinesLeaveAPendingReadAlone) {
  std::promise<std::string> read_result;
  WsServer srv([&](WebSocket& ws) {
    std::thread reader([&] {
      auto m = ws.read();
      read_result.set_value(m ? m->data : m.error().message());
    });
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(ws.write_binary("x" + std::to_string(i), 100ms));
    reader.join();
  });
  Client c(srv.port);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c.read(), "x" + std::to_string(i));
  // Every write's deadline has long passed by now; the read must still stand.
  std::this_thread::sleep_for(400ms);
  c.ws.write(asio::buffer(std::string("late")));
  auto f = read_result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "late");
}

TEST(WebSocket, AWriteDeadlineClosesTheConnectionAndWakesTheReader) {
  std::promise<std::string> write_error, read_error;
  WsServer srv([&](WebSocket& ws) {
    std::thread reader([&] {
      auto m = ws.read();
      read_error.set_value(m ? "read" : m.error().message());
    });
    std::string big(1 << 20, 'z');
    for (int i = 0; i < 1000; ++i) {
      auto st = ws.write_binary(big, 200ms);
      if (!st) {
        write_error.set_value(st.error().message());
        break;
      }
    }
    reader.join();
  });
  Client c(srv.port);  // never reads: the server's writes back up
  auto w = write_error.get_future();
  ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(w.get(), "websocket: connection closed: websocket: write deadline exceeded");
  auto r = read_error.get_future();
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  EXPECT_NE(r.get().find("websocket: connection closed"), std::string::npos);
}

TEST(WebSocket, CloseAndVanishingClientsEndPendingReads) {
  // close() from another thread.
  {
    std::promise<std::string> res;
    WsServer srv([&](WebSocket& ws) {
      std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        ws.close();
      });
      auto m = ws.read();
      res.set_value(m ? "read" : m.error().message());
      closer.join();
    });
    Client c(srv.port);
    auto f = res.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "websocket: connection closed");
  }
  // The client resets its connection.
  {
    std::promise<std::string> res;
    WsServer srv([&](WebSocket& ws) {
      auto m = ws.read();
      res.set_value(m ? "read" : m.error().message());
    });
    {
      Client c(srv.port);
      c.ws.next_layer().set_option(asio::socket_base::linger(true, 0));
      c.ws.next_layer().close();
    }
    auto f = res.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_NE(f.get().find("websocket: connection closed"), std::string::npos);
    for (int i = 0; i < 1500 && !srv.handler_done; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(srv.handler_done);
  }
  // The server is closed under a pending read.
  {
    std::promise<std::string> res;
    auto srv = std::make_unique<WsServer>([&](WebSocket& ws) {
      auto m = ws.read();
      res.set_value(m ? "read" : m.error().message());
    });
    Client c(srv->port);
    std::this_thread::sleep_for(50ms);
    srv.reset();  // closes hijacked connections and joins their handlers
    auto f = res.get_future();
    ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(f.get(), "websocket: connection closed: request context ended");
  }
}

// A raw client that sends an upgrade request and `after` in one write.
struct RawUpgrade {
  // `open_headers`: `after` ends the header block itself. `source`: the
  // loopback address it comes from.
  RawUpgrade(int port, const std::string& after, bool open_headers = false,
             const char* source = nullptr)
      : s(ioc) {
    if (source) {
      s.open(tcp::v4());
      s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    }
    s.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!open_headers) req += "\r\n";
    asio::write(s, asio::buffer(req + after));
  }
  asio::io_context ioc;
  tcp::socket s;
};

TEST(WebSocket, BytesSentRightAfterTheUpgradeAreNotLost) {
  std::promise<std::string> res;
  WsServer srv([&](WebSocket& ws) {
    auto m = ws.read();
    res.set_value(m ? m->data : m.error().message());
  });
  // A handshake and a first masked frame in one write.
  RawUpgrade raw(srv.port, {'\x82', '\x82', 0, 0, 0, 0, 'h', 'i'});  // binary "hi", zero mask
  auto f = res.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "hi");
}

TEST(WebSocket, LargeUpgradeHeadersAndBytesAfterThemArrive) {
  std::promise<std::string> res;
  WsServer srv([&](WebSocket& ws) {
    auto m = ws.read();
    res.set_value(m ? m->data : m.error().message());
  });
  // 6 KiB of headers (a signed lease travels this way), then a first frame.
  RawUpgrade raw(srv.port,
                 std::string("X-Big: ") + std::string(6000, 'b') + "\r\n\r\n" +
                     std::string{'\x82', '\x82', 0, 0, 0, 0, 'o', 'k'},
                 /*open_headers=*/true);
  auto f = res.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "ok");
}

TEST(WebSocket, UpgradedConnectionsCountAgainstTheConnectionBound) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const int port = l->port();
  Server srv(handler_func([](ResponseWriter& w, Request& r) {
               auto ws = WebSocket::accept(w, r);
               if (!ws) return;
               while ((*ws)->read()) {
               }
             }),
             {.max_connections = 2});
  ASSERT_TRUE(srv.start(std::move(*l)));
  auto first = std::make_unique<Client>(port);
  Client second(port);
  // The kernel takes a third connection, but the server serves none while
  // both upgraded ones are held (one from the same address would be refused).
  RawUpgrade third(port, "", false, "127.0.0.2");
  pollfd p{third.s.native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  first.reset();  // its handler ends, and the slot goes to the waiting client
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[64] = {};
  ASSERT_GT(::recv(third.s.native_handle(), buf, sizeof buf - 1, 0), 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 101 ", 0), 0u) << buf;
}

// WebSockets have a bound of their own within the connection bound: past
// it an upgrade is refused 503, and a closed one frees its place.
TEST(WebSocket, UpgradesPastTheirBoundAreRefused503) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const int port = l->port();
  std::atomic<int> refused{0};
  Server srv(handler_func([&](ResponseWriter& w, Request& r) {
               auto ws = WebSocket::accept(w, r);
               if (!ws) {
                 refused++;
                 return;
               }
               while ((*ws)->read()) {
               }
             }),
             {.max_connections = 8, .max_hijacked_connections = 2});
  ASSERT_TRUE(srv.start(std::move(*l)));
  auto first = std::make_unique<Client>(port);
  Client second(port);
  for (int i = 0; i < 2; ++i) {
    RawUpgrade third(port, "");
    timeval tv{10, 0};  // upper bound only
    ::setsockopt(third.s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[512];
    for (;;) {
      auto n = ::recv(third.s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
    EXPECT_NE(got.find("websocket: too many open connections"), std::string::npos) << got;
  }
  EXPECT_EQ(refused.load(), 2);
  first.reset();
  // Its handler ends and gives its place back.
  std::string status;
  for (int attempt = 0; attempt < 50 && !status.starts_with("HTTP/1.1 101 "); ++attempt) {
    RawUpgrade again(port, "");
    char buf[64] = {};
    if (::recv(again.s.native_handle(), buf, sizeof buf - 1, 0) > 0) status = buf;
    if (!status.starts_with("HTTP/1.1 101 ")) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(status.starts_with("HTTP/1.1 101 ")) << status;
}

TEST(WebSocket, MalformedFramesEndTheConnection) {
  // Unmasked client frame, reserved opcode, oversized control frame.
  for (std::string frame : {std::string("\x82\x02hi", 4), std::string("\x83\x80\0\0\0\0", 6),
                            std::string("\x89\xfe\x00\x80\0\0\0\0", 8) + std::string(128, 'p')}) {
    std::promise<std::string> res;
    WsServer srv([&](WebSocket& ws) {
      auto m = ws.read();
      res.set_value(m ? "read" : m.error().message());
    });
    RawUpgrade raw(srv.port, frame);
    auto f = res.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_NE(f.get().find("websocket: connection closed"), std::string::npos);
  }
}

// Beast closes a socket by itself after a protocol error; the descriptor
// number then goes to the next connection, which the ending one must leave
// alone.
TEST(WebSocket, AConnectionEndedByAProtocolErrorLeavesTheNextOneAlone) {
  WsServer srv([](WebSocket& ws) {
    while (auto m = ws.read()) {
      if (!ws.write_binary(m->data, 5s)) return;
    }
  });
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    {
      RawUpgrade bad(srv.port, std::string("\x83\x80\0\0\0\0", 6));  // reserved opcode
      beast::error_code ec;
      char buf[512];
      while (!ec) bad.s.read_some(asio::buffer(buf), ec);  // until the server ends it
    }
    Client good(srv.port);
    good.ws.write(asio::buffer(std::string("still here")));
    EXPECT_EQ(good.read(), "still here");
  }
}

struct RefusalCase {
  std::string name;
  std::string request;
  std::string status_line;
  std::string extra;  // a header line the reply must carry
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class WebSocketRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WebSocketRefusal, IsAnsweredByTheFacility) {
  const auto& tc = GetParam();
  WsServer srv([](WebSocket&) {});
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv.port)));
  asio::write(s, asio::buffer(tc.request));
  std::string got;
  char buf[4096];
  beast::error_code ec;
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got.substr(0, got.find("\r\n")), tc.status_line) << got;
  auto lower = [](std::string v) {
    for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return v;
  };
  if (!tc.extra.empty()) {
    EXPECT_NE(lower(got).find(lower(tc.extra)), std::string::npos) << got;
  }
  EXPECT_FALSE(srv.handler_done);
}

const std::string kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketRefusal,
    ::testing::Values(
        RefusalCase{"NoUpgradeHeader",
                    "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n" + kKey +
                        "Sec-WebSocket-Version: 13\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", ""},
        RefusalCase{
            "NoConnectionUpgrade",
            "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n" +
                kKey + "Sec-WebSocket-Version: 13\r\n\r\n",
            "HTTP/1.1 400 Bad Request", ""},
        RefusalCase{"NoKey",
                    "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", ""},
        RefusalCase{"Post",
                    "POST /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: Upgrade\r\n"
                    "Upgrade: websocket\r\n" +
                        kKey + "Sec-WebSocket-Version: 13\r\n\r\n",
                    "HTTP/1.1 400 Bad Request", ""},
        RefusalCase{"OtherVersion",
                    "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n"
                    "Upgrade: WebSocket\r\n" +
                        kKey + "Sec-WebSocket-Version: 8\r\n\r\n",
                    "HTTP/1.1 426 Upgrade Required", "Sec-Websocket-Version: 13"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qim::platform::http

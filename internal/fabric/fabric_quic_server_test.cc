#include "internal/fabric/fabric_quic_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/loopback_relay_test_util.h"
#include "internal/fabric/process_threads_test_util.h"
#include "internal/fabric/quic_stream_io.h"
#include "internal/fabric/task_limit_test_util.h"
#include "internal/fabricproto/frame.h"
#include "internal/meshproto/envelope_test_util.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/crypto.h"
#include "internal/platform/quic/node_cert.h"
#include "internal/platform/quic/quic.h"
#include "internal/platform/sanitizer_test_util.h"
#include "tests/support/hold_gate.h"

namespace qim::mesh {
namespace {

namespace quic = platform::quic;
using fabricproto::Frame;
using namespace std::chrono_literals;
using sanitizer::sanitizerScaled;
using testing::LoopbackRelay;

constexpr auto kWait = sanitizerScaled(10s);  // upper bound only

const quic::NodeCertificate& cert() {
  static const quic::NodeCertificate c = quic::make_node_certificate("node-b").value();
  return c;
}

// Collects the server's event records.
class EventLog {
 public:
  FabricSessionEventLogger logger() {
    return [this](const FabricSessionEventLogEntry& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits until `n` records named `event` arrived.
  bool waitFor(std::string_view event, std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return count(event) >= n; });
  }
  // As waitFor, for a count a slow build takes long to reach: waits as
  // long as records keep coming, and fails once none came for kWait.
  bool waitForWhileRecordsCome(std::string_view event, std::size_t n) {
    std::unique_lock lk(mu_);
    for (;;) {
      const std::size_t seen = events_.size();
      if (!cv_.wait_for(lk, kWait, [&] { return count(event) >= n || events_.size() != seen; })) return false;
      if (count(event) >= n) return true;
    }
  }
  std::vector<FabricSessionEventLogEntry> all() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::size_t count(std::string_view event) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.Event == event;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FabricSessionEventLogEntry> events_;
};

std::shared_ptr<QUICFabricServer> start(QUICFabricServerConfig cfg, const Context& ctx = Context::background()) {
  if (cfg.ListenAddr.empty()) cfg.ListenAddr = "127.0.0.1:0";
  if (!cfg.TLSConfig) cfg.TLSConfig = quic::node_server_tls(cert(), {});
  auto s = StartQUICFabricServer(ctx, std::move(cfg));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s.value_or(nullptr);
}

// One client connection to a server with a stream helper.
struct Client {
  quic::Endpoint ep;
  quic::Connection conn;

  static Client dial(const QUICFabricServer& server, std::optional<quic::Config> cfg = std::nullopt) {
    auto ep = quic::Endpoint::client();
    EXPECT_TRUE(ep.has_value());
    auto [ctx, cancel] = with_timeout(Context::background(), kWait);
    auto conn = ep->dial(ctx, *server.Addr(),
                         quic::ClientTls{.alpn = {FabricQUICALPN}, .pin_sha256 = cert().sha256, .server_name = {}},
                         cfg);
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    return Client{*ep, *conn};
  }
  quic::Stream open() {
    auto [ctx, cancel] = with_timeout(Context::background(), kWait);
    auto s = conn.open_stream(ctx);
    EXPECT_TRUE(s.has_value());
    s->set_read_deadline(quic::Clock::now() + kWait);
    return *s;
  }
};

Status send(quic::Stream& s, Frame f) {
  QUICStreamIO io(s);
  return fabricproto::WriteFrame(io, f);
}

Result<Frame> receive(quic::Stream& s) {
  QUICStreamIO io(s);
  return fabricproto::ReadFrame(io, 0);
}

Frame data(std::uint64_t stream, std::uint64_t seq, std::string_view payload,
           fabricproto::TrafficClass cls = fabricproto::TrafficClassControl) {
  return Frame{.Type = fabricproto::FrameData,
               .TrafficClass = cls,
               .StreamID = stream,
               .Sequence = seq,
               .Payload = std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

std::string text(const Frame& f) { return std::string(f.Payload.begin(), f.Payload.end()); }

const std::string kZeroResult =
    R"({"accepted":false,"delivered":false,"forwarded":false,"by":{"cluster_id":"","node_id":""},)"
    R"("message_id":"","route_id":""})";

TEST(QUICFabricServer, ProductionRequestsAreAnsweredInOrderOnTheSameStream) {
  std::mutex mu;
  std::vector<ProductionEnvelope> seen;
  auto server = start({.ProductionForwardHandler = [&](const Context&, const ProductionEnvelope& e)
                                                         -> Result<ProductionForwardResult> {
    {
      std::lock_guard lk(mu);
      seen.push_back(e);
    }
    if (e.MessageID == "expired") return fail(ErrRouteExpired);
    return ProductionForwardResult{.Accepted = true,
                                   .Forwarded = true,
                                   .By = {.ClusterID = "cluster-1", .NodeID = "node-b"},
                                   .MessageID = e.MessageID,
                                   .RouteID = e.RouteID,
                                   .NextNodeID = "node-c"};
  }});
  ASSERT_TRUE(server);
  Client client = Client::dial(*server);
  quic::Stream s = client.open();

  ASSERT_TRUE(send(s, data(1, 42, "not json")).has_value());
  auto r1 = receive(s);
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  EXPECT_EQ(r1->Type, fabricproto::FrameData);
  EXPECT_EQ(r1->Flags, 0);
  EXPECT_EQ(r1->TrafficClass, fabricproto::TrafficClassReliable);
  EXPECT_EQ(r1->StreamID, 1u);
  EXPECT_EQ(r1->Sequence, 42u);
  EXPECT_EQ(text(*r1), R"({"result":)" + kZeroResult + R"(,"error":"invalid production mesh envelope"})");

  // The same QUIC stream keeps serving: a valid envelope with a non-compact
  // payload reaches the handler with its payload bytes as sent.
  ProductionEnvelope env = testing::validEnvelope("{ \"a\" : [1,  2] }");
  ASSERT_TRUE(send(s, data(1, 43, json::marshal(env).value())).has_value());
  env.MessageID = "expired";
  ASSERT_TRUE(send(s, data(1, 44, json::marshal(env).value())).has_value());
  auto r2 = receive(s);
  auto r3 = receive(s);
  ASSERT_TRUE(r2.has_value() && r3.has_value());
  EXPECT_EQ(r2->Sequence, 43u);
  EXPECT_EQ(text(*r2),
            R"({"result":{"accepted":true,"delivered":false,"forwarded":true,)"
            R"("by":{"cluster_id":"cluster-1","node_id":"node-b"},"message_id":"msg-1","route_id":"r1",)"
            R"("next_node_id":"node-c"}})");
  EXPECT_EQ(r3->Sequence, 44u);
  EXPECT_EQ(text(*r3), R"({"result":)" + kZeroResult + R"(,"error":"mesh synthetic route is expired"})");
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Payload.bytes, "{ \"a\" : [1,  2] }");
}

TEST(QUICFabricServer, MissingHandlersAndUndecodableSyntheticRequests) {
  auto bare = start({});
  ASSERT_TRUE(bare);
  Client c1 = Client::dial(*bare);
  quic::Stream s = c1.open();
  ASSERT_TRUE(send(s, data(1001, 7, "{}")).has_value());
  ASSERT_TRUE(send(s, data(1, 8, "{}")).has_value());
  auto syn = receive(s);
  auto prod = receive(s);
  ASSERT_TRUE(syn.has_value() && prod.has_value());
  EXPECT_EQ(syn->StreamID, 1001u);
  EXPECT_EQ(syn->Sequence, 7u);
  EXPECT_EQ(text(*syn),
            R"({"envelope":{"protocol_version":"","route_id":"","cluster_id":"",)"
            R"("from":{"cluster_id":"","node_id":""},"to":{"cluster_id":"","node_id":""},"channel":"",)"
            R"("message_type":"","ttl":0,"hop_count":0,"visited":null,"sequence":0,)"
            R"("sent_at":"0001-01-01T00:00:00Z"},"error":"mesh synthetic runtime is disabled"})");
  EXPECT_EQ(text(*prod), R"({"result":)" + kZeroResult +
                             R"(,"error":"production mesh forwarding runtime is unavailable for this route or stage"})");

  auto withSynthetic = start({.SyntheticForwardHandler = [](const Context&, const SyntheticEnvelope& e)
                                                               -> Result<SyntheticEnvelope> {
    SyntheticEnvelope ack = e;
    ack.MessageType = "fabric.route_health_ack";
    return ack;
  }});
  ASSERT_TRUE(withSynthetic);
  Client c2 = Client::dial(*withSynthetic);
  quic::Stream s2 = c2.open();
  ASSERT_TRUE(send(s2, data(1001, 1, "[1,")).has_value());
  ASSERT_TRUE(send(s2, data(1001, 2, R"({"route_id":"r1","sequence":9})")).has_value());
  auto bad = receive(s2);
  auto good = receive(s2);
  ASSERT_TRUE(bad.has_value() && good.has_value());
  EXPECT_NE(text(*bad).find(R"("error":"invalid synthetic mesh envelope")"), std::string::npos);
  quicSyntheticForwardResponse resp;
  ASSERT_TRUE(json::unmarshal(text(*good), resp).has_value());
  EXPECT_EQ(resp.Error, "");
  EXPECT_EQ(resp.Envelope.RouteID, "r1");
  EXPECT_EQ(resp.Envelope.Sequence, 9u);
  EXPECT_EQ(resp.Envelope.MessageType, "fabric.route_health_ack");
}

// Handlers and the logger that throw cost the peer an answer's content,
// never the stream or the process.
TEST(QUICFabricServer, ThrowingHandlersAndLoggerAreContained) {
  auto srv = start({.Logger = [](const FabricSessionEventLogEntry&) { throw std::runtime_error("log"); },
                    .ProductionForwardHandler = [](const Context&, const ProductionEnvelope&)
                        -> Result<ProductionForwardResult> { throw std::runtime_error("boom"); },
                    .SyntheticForwardHandler = [](const Context&, const SyntheticEnvelope&)
                        -> Result<SyntheticEnvelope> { throw std::bad_alloc(); }});
  ASSERT_TRUE(srv);
  Client c = Client::dial(*srv);
  quic::Stream s = c.open();
  ASSERT_TRUE(send(s, data(1, 3, "{}")).has_value());
  ASSERT_TRUE(send(s, data(1001, 4, "{}")).has_value());
  auto prod = receive(s);
  auto syn = receive(s);
  ASSERT_TRUE(prod.has_value() && syn.has_value());
  EXPECT_EQ(prod->Sequence, 3u);
  EXPECT_EQ(text(*prod), R"({"result":)" + kZeroResult +
                             R"(,"error":"production mesh forwarding runtime is unavailable for this route or stage"})");
  EXPECT_EQ(syn->Sequence, 4u);
  EXPECT_NE(text(*syn).find(R"("error":"mesh synthetic runtime is disabled")"), std::string::npos);
}

TEST(QUICFabricServer, SessionFramesAreAnsweredAndLogged) {
  EventLog log;
  auto server = start({.Logger = log.logger()});
  ASSERT_TRUE(server);
  Client client = Client::dial(*server);
  quic::Stream s = client.open();
  ASSERT_TRUE(send(s, Frame{.Type = fabricproto::FrameOpenStream,
                            .TrafficClass = fabricproto::TrafficClassInteractive,
                            .StreamID = 2})
                  .has_value());
  ASSERT_TRUE(send(s, data(2, 5, "hello", fabricproto::TrafficClass{0})).has_value());
  auto ack = receive(s);
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(ack->Type, fabricproto::FrameAck);
  EXPECT_EQ(ack->Payload, fabricproto::DataAckPayload(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  ASSERT_TRUE(send(s, Frame{.Type = fabricproto::FramePing, .Sequence = 3}).has_value());
  auto pong = receive(s);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->Type, fabricproto::FramePong);
  EXPECT_EQ(pong->Sequence, 3u);

  ASSERT_TRUE(log.waitFor("fabric_session_event", 3));
  std::vector<std::string> sessionEvents;
  for (const auto& e : log.all()) {
    if (e.Event == "fabric_session_event") sessionEvents.emplace_back(e.SessionEvent);
  }
  EXPECT_EQ(sessionEvents, (std::vector<std::string>{"stream_opened", "data", "ping"}));
  const auto events = log.all();
  const FabricSessionEventLogEntry& dataEvent = events[2];
  EXPECT_EQ(dataEvent.StreamID, 2u);
  EXPECT_EQ(dataEvent.Sequence, 5u);
  EXPECT_EQ(dataEvent.TrafficClass, fabricproto::TrafficClassInteractive);  // the stream's class
  EXPECT_LT((Time::now() - dataEvent.ObservedAt), std::chrono::nanoseconds(10s));
  FabricSessionEventLogEntry copy = dataEvent;
  copy.ObservedAt = Time::from_unix(1700000000);
  EXPECT_EQ(json::marshal(copy).value(),
            R"({"event":"fabric_session_event","accepted_by":"quic","session_event":"data","stream_id":2,)"
            R"("sequence":5,"traffic_class":3,"remote_addr":")" +
                dataEvent.RemoteAddr + R"(","observed_at":"2023-11-14T22:13:20Z"})");
}

TEST(QUICFabricServer, AcceptedSessionDataReachesTheHandlerAfterItsAck) {
  std::mutex mu;
  std::condition_variable cv;
  bool acked = false;
  std::vector<Frame> handled;
  std::vector<bool> ackedFirst;
  auto server = start({.ProductionForwardHandler =
                           [](const Context&, const ProductionEnvelope&) -> Result<ProductionForwardResult> {
                             return ProductionForwardResult{};
                           },
                       .SessionDataHandler = [&](const Context&, const Frame& f) {
                         std::unique_lock lk(mu);
                         // Waits (bounded) for the client to have read the ack.
                         ackedFirst.push_back(cv.wait_for(lk, kWait, [&] { return acked; }));
                         handled.push_back(f);
                         acked = false;
                         cv.notify_all();
                       }});
  ASSERT_TRUE(server);
  Client client = Client::dial(*server);
  quic::Stream s = client.open();
  ASSERT_TRUE(send(s, Frame{.Type = fabricproto::FrameOpenStream,
                            .TrafficClass = fabricproto::TrafficClassBulk,
                            .StreamID = 7})
                  .has_value());
  // Class 0 takes the stream's class.
  ASSERT_TRUE(send(s, data(7, 4, "qvpb", fabricproto::TrafficClass{0})).has_value());
  auto ack = receive(s);
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(ack->Type, fabricproto::FrameAck);
  {
    std::unique_lock lk(mu);
    acked = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return handled.size() == 1; }));
  }
  // The forward stream's data and frames the session refuses never reach it.
  quic::Stream forward = client.open();
  ASSERT_TRUE(send(forward, data(ProductionForwardQUICStreamID, 1, "{}")).has_value());
  ASSERT_TRUE(receive(forward).has_value());
  ASSERT_TRUE(send(s, Frame{.Type = fabricproto::FramePing, .Sequence = 1}).has_value());
  ASSERT_TRUE(receive(s).has_value());
  std::lock_guard lk(mu);
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(ackedFirst, std::vector<bool>{true});
  EXPECT_EQ(handled[0], (Frame{.Type = fabricproto::FrameData,
                              .TrafficClass = fabricproto::TrafficClassBulk,
                              .StreamID = 7,
                              .Sequence = 4,
                              .Payload = {'q', 'v', 'p', 'b'}}));
}

TEST(QUICFabricServer, SessionErrorClosesTheWholeConnection) {
  EventLog log;
  auto server = start({.Logger = log.logger()});
  ASSERT_TRUE(server);
  Client client = Client::dial(*server);
  quic::Stream first = client.open();
  ASSERT_TRUE(send(first, Frame{.Type = fabricproto::FramePing, .Sequence = 1}).has_value());
  ASSERT_TRUE(receive(first).has_value());  // served: its task is running

  quic::Stream second = client.open();
  ASSERT_TRUE(send(second, data(2, 1, "x")).has_value());
  auto [ctx, cancel] = with_timeout(Context::background(), kWait);
  ASSERT_TRUE(client.conn.wait_ended(ctx).has_value());
  const quic::CloseInfo info = client.conn.close_info();
  EXPECT_EQ(info.kind, quic::CloseInfo::Kind::kApplication);
  EXPECT_TRUE(info.remote);
  EXPECT_EQ(info.code, 2u);
  EXPECT_EQ(info.reason, "fabric stream not found");
  EXPECT_FALSE(receive(first).has_value());

  // Both stream tasks ended, each with one opened and one closed record.
  ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_closed", 2));
  std::map<std::string, int> opened, closed;
  for (const auto& e : log.all()) {
    EXPECT_EQ(e.AcceptedBy, "quic");
    if (e.Event == "fabric_session_quic_stream_opened") ++opened[e.RemoteAddr];
    if (e.Event == "fabric_session_quic_stream_closed") ++closed[e.RemoteAddr];
  }
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_FALSE(opened.begin()->first.empty());
  EXPECT_EQ(opened.begin()->second, 2);
  EXPECT_EQ(closed, opened);
}

TEST(QUICFabricServer, GoAwayThenDataClosesTheConnection) {
  auto server = start({});
  ASSERT_TRUE(server);
  Client client = Client::dial(*server);
  quic::Stream s = client.open();
  ASSERT_TRUE(send(s, Frame{.Type = fabricproto::FrameGoAway}).has_value());
  ASSERT_TRUE(send(s, Frame{.Type = fabricproto::FrameOpenStream,
                            .TrafficClass = fabricproto::TrafficClassBulk,
                            .StreamID = 4})
                  .has_value());
  auto [ctx, cancel] = with_timeout(Context::background(), kWait);
  ASSERT_TRUE(client.conn.wait_ended(ctx).has_value());
  EXPECT_EQ(client.conn.close_info().code, 2u);
  EXPECT_EQ(client.conn.close_info().reason, "fabric session is closed");
}

TEST(QUICFabricServer, HandlerContextEndsWithItsConnection) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, sawEnd = false;
  auto server = start({.ProductionForwardHandler = [&](const Context& ctx, const ProductionEnvelope&)
                                                         -> Result<ProductionForwardResult> {
    {
      std::lock_guard lk(mu);
      entered = true;
      cv.notify_all();
    }
    std::mutex m;
    std::condition_variable_any w;
    std::unique_lock lk(m);
    const bool ended = ctx.wait_until(w, lk, Context::Clock::now() + kWait, [] { return false; }) || ctx.done();
    std::lock_guard g(mu);
    sawEnd = ended;
    cv.notify_all();
    return ProductionForwardResult{};
  }});
  ASSERT_TRUE(server);
  Client client = Client::dial(*server);
  quic::Stream s = client.open();
  ASSERT_TRUE(send(s, data(1, 1, json::marshal(testing::validEnvelope()).value())).has_value());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return entered; }));
  }
  client.conn.close(0, "bye");
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, kWait, [&] { return sawEnd; }));
}

TEST(QUICFabricServer, StartAndCloseLifecycle) {
  auto noAddr = StartQUICFabricServer(Context::background(), {.TLSConfig = quic::node_server_tls(cert(), {})});
  ASSERT_FALSE(noAddr.has_value());
  EXPECT_EQ(noAddr.error().message(), "quic fabric listen addr is required");
  auto noTLS = StartQUICFabricServer(Context::background(), {.ListenAddr = "127.0.0.1:0"});
  ASSERT_FALSE(noTLS.has_value());
  EXPECT_EQ(noTLS.error().message(), "quic fabric tls config is required");

  auto first = start({});
  ASSERT_TRUE(first);
  const std::string addr = *first->Addr();
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  auto twice = StartQUICFabricServer(Context::background(),
                                     {.ListenAddr = addr, .TLSConfig = quic::node_server_tls(cert(), {})});
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message().find("address already in use"), std::string::npos) << twice.error().message();

  Client client = Client::dial(*first);
  quic::Stream s = client.open();
  ASSERT_TRUE(send(s, data(1, 1, "x")).has_value());
  ASSERT_TRUE(receive(s).has_value());
  EXPECT_TRUE(first->Close().has_value());
  EXPECT_TRUE(first->Close().has_value());
  auto [ctx, cancel] = with_timeout(Context::background(), kWait);
  ASSERT_TRUE(client.conn.wait_ended(ctx).has_value());
  EXPECT_EQ(client.conn.close_info().code, 0u);

  auto again = start({.ListenAddr = addr});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Addr(), addr);
}

TEST(QUICFabricServer, EndOfContextStopsTheServer) {
  auto [ctx, cancel] = with_cancel(Context::background());
  auto server = start({}, ctx);
  ASSERT_TRUE(server);
  Client client = Client::dial(*server);
  quic::Stream s = client.open();
  ASSERT_TRUE(send(s, data(1, 1, "x")).has_value());
  ASSERT_TRUE(receive(s).has_value());
  cancel();
  auto [wctx, wcancel] = with_timeout(Context::background(), kWait);
  ASSERT_TRUE(client.conn.wait_ended(wctx).has_value());
  EXPECT_EQ(client.conn.close_info().code, 0u);
  EXPECT_TRUE(server->Close().has_value());
}

// Counts the server's records of one kind.
std::size_t countOf(EventLog& log, std::string_view event) {
  std::size_t n = 0;
  for (const auto& e : log.all()) n += e.Event == event;
  return n;
}

// Holds every production request until released (or until its context ends).
class Gate : public test_support::HoldGate {
 public:
  ProductionForwardHandlerFunc handler() {
    return
        [this](const Context& ctx, const ProductionEnvelope& e) -> Result<ProductionForwardResult> {
          pass(ctx, sanitizerScaled(60s));
          return ProductionForwardResult{.Accepted = true, .MessageID = e.MessageID};
        };
  }
};

// 2,000 streams at once, each with a request its handler holds: the server
// runs exactly its bound of stream tasks, refuses the rest cleanly (reset,
// logged), and the process's thread count never passes the bound, whatever
// the number of streams. Once released, every task answers. (The shares of
// one connection and of one address are lifted here: their own tests are below.)
TEST(QUICFabricServer, StreamsPastTheTaskBoundAreRefusedAndThreadsStayBounded) {
  constexpr std::size_t kConns = 4, kPerConn = 500, kStreams = kConns * kPerConn;
  static_assert(kStreams > quicFabricServerMaxStreamTasks);
  EventLog log;
  Gate gate;
  quic::Config qcfg;
  qcfg.max_incoming_streams = kPerConn;
  // The connections are silent while the server works through the streams
  // they queued: far longer than the idle time-out on a slow build.
  qcfg.idle_timeout = sanitizerScaled(std::chrono::nanoseconds(qcfg.idle_timeout));
  auto server = start({.QUICConfig = qcfg,
                       .Logger = log.logger(),
                       .ProductionForwardHandler = gate.handler(),
                       .Limits = {.MaxStreamTasksPerConnection = quicFabricServerMaxStreamTasks}});
  ASSERT_TRUE(server);
  std::vector<Client> clients;
  for (std::size_t c = 0; c < kConns; ++c) {
    clients.push_back(Client::dial(*server, qcfg));
    // A ping answered: the server runs this connection's task.
    quic::Stream s = clients.back().open();
    ASSERT_TRUE(send(s, Frame{.Type = fabricproto::FramePing, .Sequence = 1}).has_value());
    ASSERT_TRUE(receive(s).has_value());
  }
  ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_closed", kConns));

  // Stopped (and joined) on every way out, a failed assertion's included.
  std::atomic<int> peak{0};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      peak = std::max(peak.load(), testing::processThreads());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(20ms);
  const int base = testing::processThreads();  // the sampler included
  ASSERT_GT(base, 0);

  const std::string request = json::marshal(testing::validEnvelope()).value();
  std::vector<quic::Stream> streams;
  for (std::size_t i = 0; i < kStreams; ++i) {
    streams.push_back(clients[i % kConns].open());
    ASSERT_TRUE(send(streams.back(), data(1, i + 1, request)).has_value()) << i;
  }
  const std::size_t refusedWanted = kStreams - quicFabricServerMaxStreamTasks;
  // Each task start waits for its new thread to run: slow on a loaded
  // machine under a sanitizer, so these waits last while there is progress.
  ASSERT_TRUE(log.waitForWhileRecordsCome("fabric_session_quic_stream_refused", refusedWanted))
      << countOf(log, "fabric_session_quic_stream_refused") << " refused, "
      << countOf(log, "fabric_session_quic_stream_opened") << " opened";
  for (auto [last, since] = std::pair{gate.entered(), std::chrono::steady_clock::now()};
       last < quicFabricServerMaxStreamTasks && std::chrono::steady_clock::now() - since < kWait;) {
    std::this_thread::sleep_for(10ms);
    if (const std::size_t now = gate.entered(); now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    }
  }
  EXPECT_EQ(gate.entered(), quicFabricServerMaxStreamTasks);
  sampler.request_stop();
  sampler.join();
  EXPECT_LE(peak.load(), base + static_cast<int>(quicFabricServerMaxStreamTasks))
      << "base " << base;
  RecordProperty("threads_base", base);
  RecordProperty("threads_peak", peak.load());
  EXPECT_EQ(countOf(log, "fabric_session_quic_stream_refused"), refusedWanted);
  for (const auto& e : log.all()) {
    if (e.Event != "fabric_session_quic_stream_refused") continue;
    EXPECT_EQ(e.Error, "fabric task limit reached");
    EXPECT_FALSE(e.RemoteAddr.empty());
  }

  gate.open();
  std::size_t served = 0, refused = 0;
  for (std::size_t i = 0; i < kStreams; ++i) {
    streams[i].set_read_deadline(quic::Clock::now() + sanitizerScaled(30s));
    auto reply = receive(streams[i]);
    if (reply) {
      EXPECT_EQ(reply->Sequence, i + 1);
      EXPECT_NE(text(*reply).find(R"("accepted":true)"), std::string::npos);
      ++served;
    } else {
      EXPECT_TRUE(is(reply.error(), quic::ErrStreamReset)) << i << ": " << reply.error().message();
      ++refused;
    }
  }
  EXPECT_EQ(served, quicFabricServerMaxStreamTasks);
  EXPECT_EQ(refused, refusedWanted);
  // The refused streams never had a task: no opened record for them.
  EXPECT_EQ(countOf(log, "fabric_session_quic_stream_opened"),
            kConns + quicFabricServerMaxStreamTasks);
}

// Sets the frame time-out of servers started while in scope.
class FrameTimeoutForTest {
 public:
  explicit FrameTimeoutForTest(std::chrono::nanoseconds t) { QUICFabricServer::SetFrameTimeoutForTest(t); }
  ~FrameTimeoutForTest() { QUICFabricServer::SetFrameTimeoutForTest({}); }
};

Status writeRaw(quic::Stream& s, std::span<const std::uint8_t> bytes) {
  return s.write(std::span<const unsigned char>(bytes.data(), bytes.size()));
}

// A peer that stops inside a frame (in its header, right after it, or part-way
// through its payload) holds no stream task past the frame time-out: the
// stream is reset, that is logged once, the task ends and the connection goes
// on serving. A frame whose parts arrive apart within the time-out is served,
// and a stream silent between frames keeps its task past the frame time-out.
TEST(QUICFabricServer, AStreamStalledInsideAFrameIsResetOnceTheFrameTimeoutPasses) {
  // Never whole seconds, so the record's text is in milliseconds.
  constexpr auto kTimeout = sanitizerScaled(250ms);
  FrameTimeoutForTest timeout(kTimeout);
  EventLog log;
  auto server = start({.Logger = log.logger()});
  ASSERT_TRUE(server);
  Client client = Client::dial(*server);

  // A synthetic request: answered (no handler) whatever its payload.
  const Frame request = data(SyntheticForwardQUICStreamID, 7, std::string(16, 'x'));
  const auto header = fabricproto::writeHeader(request, 16);
  struct Case {
    std::string_view name;
    std::size_t headerBytes, payloadBytes;
  };
  const Case cases[] = {{"part of a header", 10, 0},
                        {"a header announcing 16 bytes", fabricproto::HeaderSize, 0},
                        {"a header and 5 of its 16 payload bytes", fabricproto::HeaderSize, 5}};
  std::vector<quic::Stream> stalled;
  for (const Case& c : cases) {
    stalled.push_back(client.open());
    ASSERT_TRUE(writeRaw(stalled.back(), std::span(header).first(c.headerBytes)).has_value()) << c.name;
    ASSERT_TRUE(writeRaw(stalled.back(), std::span(request.Payload).first(c.payloadBytes)).has_value())
        << c.name;
  }
  // The same frame in two parts, the second well within the time-out.
  quic::Stream slow = client.open();
  ASSERT_TRUE(writeRaw(slow, header).has_value());
  std::this_thread::sleep_for(kTimeout / 10);
  ASSERT_TRUE(writeRaw(slow, request.Payload).has_value());
  auto answer = receive(slow);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->Sequence, 7u);

  for (std::size_t i = 0; i < stalled.size(); ++i) {
    auto none = receive(stalled[i]);
    ASSERT_FALSE(none.has_value()) << cases[i].name;
    EXPECT_TRUE(is(none.error(), quic::ErrStreamReset)) << cases[i].name << ": " << none.error().message();
  }
  // Each stalled stream's task ended (its closed record), after one reset
  // record; the served stream's task still runs.
  ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_closed", stalled.size()));
  EXPECT_EQ(countOf(log, "fabric_session_quic_stream_reset"), stalled.size());
  EXPECT_EQ(countOf(log, "fabric_session_quic_stream_closed"), stalled.size());
  for (const auto& e : log.all()) {
    if (e.Event != "fabric_session_quic_stream_reset") continue;
    EXPECT_EQ(e.Error, fmt::format("fabric frame not complete within {}ms",
                                   std::chrono::milliseconds(kTimeout).count()));
    EXPECT_FALSE(e.RemoteAddr.empty());
  }

  // Silent between frames for longer than the time-out, the served stream
  // is still served, and so is a new stream of the same connection.
  std::this_thread::sleep_for(2 * kTimeout);
  ASSERT_TRUE(send(slow, data(SyntheticForwardQUICStreamID, 8, "y")).has_value());
  answer = receive(slow);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->Sequence, 8u);
  quic::Stream fresh = client.open();
  ASSERT_TRUE(send(fresh, Frame{.Type = fabricproto::FramePing, .Sequence = 9}).has_value());
  auto pong = receive(fresh);
  ASSERT_TRUE(pong.has_value()) << pong.error().message();
  EXPECT_EQ(pong->Sequence, 9u);
  EXPECT_FALSE(client.conn.ended());
  EXPECT_EQ(countOf(log, "fabric_session_quic_stream_reset"), stalled.size());
}

// Waits until `pred` holds, for kWait at most.
template <class Pred>
bool eventually(Pred pred) {
  for (const auto until = std::chrono::steady_clock::now() + kWait;
       !pred() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// True once a ping on a new stream of `client` is answered, trying again
// (for kWait at most) while streams are refused: a task's closed record comes
// just before its slot is given back.
bool pingServedEventually(Client& client) {
  std::uint64_t seq = 0;
  return eventually([&] {
    quic::Stream s = client.open();
    if (!send(s, Frame{.Type = fabricproto::FramePing, .Sequence = ++seq})) return false;
    auto pong = receive(s);
    return pong.has_value() && pong->Sequence == seq;
  });
}

// Waits until `asked` held requests came in and `share` of them got a task:
// the rest were refused, each for `why`.
void expectShareTaken(EventLog& log, Gate& gate, std::size_t asked, std::size_t share,
                      std::string_view why) {
  ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_refused", asked - share))
      << gate.entered() << " requests held";
  ASSERT_TRUE(eventually([&] { return gate.entered() >= share; })) << gate.entered();
  EXPECT_EQ(gate.entered(), share);
  for (const auto& e : log.all()) {
    if (e.Event != "fabric_session_quic_stream_refused") continue;
    EXPECT_EQ(e.Error, why);
    EXPECT_FALSE(e.RemoteAddr.empty());
  }
}

// One connection gets at most its share of the stream tasks, however many
// streams it opens: past it, its streams are refused as the server's bound
// refuses them, and another connection is still served while the first
// holds its share. Once its tasks end, the first gets its share back.
TEST(QUICFabricServer, OneConnectionRunsAtMostItsShareOfTheStreamTasks) {
  constexpr std::size_t kBound = 12, kShare = 8;
  EventLog log;
  Gate gate;
  auto server = start({.Logger = log.logger(),
                       .ProductionForwardHandler = gate.handler(),
                       .Limits = {.MaxStreamTasks = kBound, .MaxStreamTasksPerConnection = kShare}});
  ASSERT_TRUE(server);
  Client hog = Client::dial(*server);
  const std::string request = json::marshal(testing::validEnvelope()).value();
  std::vector<quic::Stream> held;
  for (std::size_t i = 0; i < kBound; ++i) {
    held.push_back(hog.open());
    ASSERT_TRUE(send(held.back(), data(ProductionForwardQUICStreamID, i + 1, request)).has_value())
        << i;
  }
  ASSERT_NO_FATAL_FAILURE(
      expectShareTaken(log, gate, kBound, kShare, "fabric connection task limit reached"));

  // While the first holds its share, the other is served.
  Client other = Client::dial(*server);
  quic::Stream s = other.open();
  ASSERT_TRUE(send(s, Frame{.Type = fabricproto::FramePing, .Sequence = 5}).has_value());
  auto pong = receive(s);
  ASSERT_TRUE(pong.has_value()) << pong.error().message();
  EXPECT_EQ(pong->Sequence, 5u);

  gate.open();
  std::size_t answered = 0;
  for (auto& h : held) {
    auto reply = receive(h);
    if (reply) {
      ++answered;
    } else {
      EXPECT_TRUE(is(reply.error(), quic::ErrStreamReset)) << reply.error().message();
    }
  }
  EXPECT_EQ(answered, kShare);
  held.clear();  // their tasks end
  ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_closed", kShare));
  EXPECT_TRUE(pingServedEventually(hog));
}

// A connection dialled from `from` (a loopback address) through `relay`.
Client dialVia(const LoopbackRelay& relay) {
  auto ep = quic::Endpoint::client();
  EXPECT_TRUE(ep.has_value());
  auto [ctx, cancel] = with_timeout(Context::background(), kWait);
  auto conn = ep->dial(
      ctx, relay.addr(),
      quic::ClientTls{.alpn = {FabricQUICALPN}, .pin_sha256 = cert().sha256, .server_name = {}});
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  return Client{*ep, *conn};
}

std::size_t countWhere(EventLog& log, std::string_view event, std::string_view from) {
  std::size_t n = 0;
  for (const auto& e : log.all()) n += e.Event == event && e.RemoteAddr.starts_with(from);
  return n;
}

// A server of `bound` stream tasks whose forwards wait at `gate`.
std::shared_ptr<QUICFabricServer> startGated(EventLog& log, Gate& gate, std::size_t bound) {
  return start({.Logger = log.logger(),
                .ProductionForwardHandler = gate.handler(),
                .Limits = {.MaxStreamTasks = bound}});
}

// Opens a stream on `c` into `into` and sends a forward request on it.
void openForward(Client& c, std::vector<quic::Stream>& into, std::uint64_t seq) {
  static const std::string request = json::marshal(testing::validEnvelope()).value();
  into.push_back(c.open());
  EXPECT_TRUE(send(into.back(), data(ProductionForwardQUICStreamID, seq, request)).has_value());
}

// Below the bound one address may run every stream task, however many
// connections it spreads its streams over. At the bound another address's
// streams take tasks from it, one for one, until both run as many; past
// that the newcomer's own streams are refused. Once the tasks end, the first
// address is served again.
TEST(QUICFabricServer, OneAddressRunsEveryTaskUntilAnotherNeedsOne) {
  constexpr std::size_t kBound = 16, kConns = 4;
  EventLog log;
  Gate gate;
  auto server = startGated(log, gate, kBound);
  ASSERT_TRUE(server);
  std::uint64_t seq = 0;
  std::vector<Client> hogs;
  std::vector<quic::Stream> held;
  for (std::size_t c = 0; c < kConns; ++c) {
    hogs.push_back(Client::dial(*server));
    for (std::size_t i = 0; i < kBound / kConns; ++i) openForward(hogs.back(), held, ++seq);
  }
  ASSERT_TRUE(eventually([&] { return gate.entered() >= kBound; })) << gate.entered();
  EXPECT_EQ(countOf(log, "fabric_session_quic_stream_refused"), 0u);

  // Another address: half the tasks become its, the last of its streams is refused.
  LoopbackRelay relay(*server->Addr(), "127.0.0.2");
  Client other = dialVia(relay);
  std::vector<quic::Stream> others;
  for (std::size_t i = 0; i < kBound / 2 + 1; ++i) openForward(other, others, ++seq);
  ASSERT_TRUE(eventually([&] { return gate.entered() >= kBound + kBound / 2; })) << gate.entered();
  ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_refused", 1));
  EXPECT_EQ(countWhere(log, "fabric_session_quic_stream_refused", "127.0.0.2:"), 1u);
  EXPECT_EQ(countWhere(log, "fabric_session_quic_stream_opened", "127.0.0.2:"), kBound / 2);
  ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_reset", kBound / 2));
  for (const auto& e : log.all()) {
    if (e.Event != "fabric_session_quic_stream_reset") continue;
    EXPECT_TRUE(e.RemoteAddr.starts_with("127.0.0.1:")) << e.RemoteAddr;
    EXPECT_EQ(e.Error, "fabric stream tasks at capacity: the task went to another address");
  }

  gate.open();
  std::size_t answered = 0, answeredOther = 0;
  for (auto& h : held) answered += receive(h).has_value();
  for (auto& o : others) answeredOther += receive(o).has_value();
  // The first address gave up half its tasks. The ones given are its idle
  // ones first (a task between frames), so which of its streams were reset
  // is the server's choice: at most half its forwards go unanswered.
  EXPECT_GE(answered, kBound / 2);
  EXPECT_LE(kBound - answered, countWhere(log, "fabric_session_quic_stream_reset", "127.0.0.1:"));
  EXPECT_EQ(answeredOther, kBound / 2);
  held.clear();  // their tasks end
  others.clear();
  EXPECT_TRUE(pingServedEventually(hogs.front()));
}

// Streams that hold a task and send nothing, from one address, leave room
// below the bound: a healthy peer on that same address gets every forward
// answered.
TEST(QUICFabricServer, SilentStreamsFromOneAddressLeaveItsHealthyPeerServed) {
  constexpr std::size_t kSilent = 256, kConns = 4, kForwards = 20;
  EventLog log;
  auto server = start({.Logger = log.logger(),
                       .ProductionForwardHandler = [](const Context&, const ProductionEnvelope& e)
                           -> Result<ProductionForwardResult> {
                         return ProductionForwardResult{.Accepted = true, .MessageID = e.MessageID};
                       }});
  ASSERT_TRUE(server);
  std::vector<Client> silent;
  std::vector<quic::Stream> held;
  for (std::size_t c = 0; c < kConns; ++c) silent.push_back(Client::dial(*server));
  for (std::size_t i = 0; i < kSilent; ++i) {
    held.push_back(silent[i % kConns].open());
    // One byte, so the server learns of the stream; no frame ever completes.
    const std::uint8_t one = 0;
    ASSERT_TRUE(writeRaw(held.back(), std::span<const std::uint8_t>(&one, 1)).has_value());
  }
  ASSERT_TRUE(log.waitForWhileRecordsCome("fabric_session_quic_stream_opened", kSilent));

  Client healthy = Client::dial(*server);
  const std::string request = json::marshal(testing::validEnvelope()).value();
  std::size_t answered = 0;
  for (std::size_t i = 0; i < kForwards; ++i) {
    quic::Stream s = healthy.open();
    ASSERT_TRUE(send(s, data(ProductionForwardQUICStreamID, i + 1, request)).has_value());
    auto reply = receive(s);
    if (reply && text(*reply).find(R"("accepted":true)") != std::string::npos) ++answered;
  }
  EXPECT_EQ(answered, kForwards);
  EXPECT_EQ(countOf(log, "fabric_session_quic_stream_refused"), 0u);
}

// Strangers from 4 or 32 addresses asking for far more stream tasks than
// there are take them only from each other: a named peer holding the quarter
// kept for peers (more than any stranger ends up with) keeps every task while
// the strangers churn, and a normal client from a fresh address still gets
// its forward answered. Every forward is answered once the handler goes on.
TEST(QUICFabricServer, StrangersFillingTheTasksLeaveAKnownPeerServed) {
  constexpr std::size_t kBound = 16, kAsked = 8;  // silent streams per stranger
  for (const std::size_t strangerCount : {std::size_t{4}, std::size_t{32}}) {
    SCOPED_TRACE(fmt::format("{} stranger addresses", strangerCount));
    EventLog log;
    Gate gate;
    auto server = startGated(log, gate, kBound);
    ASSERT_TRUE(server);
    server->SetKnownPeers({"127.0.0.1", "peer.example"});
    std::uint64_t seq = 0;
    // The peer holds the tasks kept for peers, in its handler.
    Client peer = Client::dial(*server);
    std::vector<quic::Stream> answered;
    for (std::size_t i = 0; i < kBound / 4; ++i) openForward(peer, answered, ++seq);
    ASSERT_TRUE(eventually([&] { return gate.entered() >= kBound / 4; })) << gate.entered();
    std::vector<std::unique_ptr<LoopbackRelay>> relays;
    std::vector<Client> strangers;
    std::vector<quic::Stream> silent;
    for (std::size_t h = 0; h < strangerCount; ++h) {
      relays.push_back(std::make_unique<LoopbackRelay>(*server->Addr(),
                                                       fmt::format("127.0.0.{}", 2 + h).c_str()));
      strangers.push_back(dialVia(*relays.back()));
      for (std::size_t i = 0; i < kAsked; ++i) {
        silent.push_back(strangers.back().open());
        const std::uint8_t one = 0;
        ASSERT_TRUE(writeRaw(silent.back(), std::span<const std::uint8_t>(&one, 1)).has_value());
      }
    }
    const auto decided = [&] {
      return countWhere(log, "fabric_session_quic_stream_opened", "127.0.0.") -
             countWhere(log, "fabric_session_quic_stream_opened", "127.0.0.1:") +
             countOf(log, "fabric_session_quic_stream_refused");
    };
    ASSERT_TRUE(eventually([&] { return decided() >= strangerCount * kAsked; })) << decided();
    for (const auto& e : log.all()) {
      if (e.Event == "fabric_session_quic_stream_reset") {
        EXPECT_FALSE(e.RemoteAddr.starts_with("127.0.0.1:")) << "a peer's task was taken";
      }
    }
    LoopbackRelay freshRelay(*server->Addr(), "127.0.0.200");
    Client fresh = dialVia(freshRelay);
    openForward(fresh, answered, ++seq);
    ASSERT_TRUE(eventually([&] { return gate.entered() >= kBound / 4 + 1; })) << gate.entered();
    gate.open();
    for (auto& s : answered) {
      auto reply = receive(s);
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
    }
  }
}

// A stream on which no frame begins for the idle time is reset, once, and
// its task ends; the time counts from the end of the last frame's handling,
// so a stream that keeps sending frames and a handler slower than the idle
// time keep theirs, and the connection goes on.
TEST(QUICFabricServer, AStreamIdleBetweenFramesIsResetAfterTheIdleTime) {
  // Never whole seconds, so the record's text is in milliseconds.
  constexpr auto kIdle = sanitizerScaled(350ms);
  EventLog log;
  auto server =
      start({.Logger = log.logger(),
             .SyntheticForwardHandler =
                 [&](const Context&, const SyntheticEnvelope& e) -> Result<SyntheticEnvelope> {
               std::this_thread::sleep_for(2 * kIdle);
               return e;
             },
             .Limits = {.StreamIdleTimeout = kIdle}});
  ASSERT_TRUE(server);
  Client client = Client::dial(*server);

  quic::Stream silent = client.open();
  ASSERT_TRUE(send(silent, Frame{.Type = fabricproto::FramePing, .Sequence = 1}).has_value());
  ASSERT_TRUE(receive(silent).has_value());
  quic::Stream chatty = client.open();
  quic::Stream slow = client.open();
  ASSERT_TRUE(
      send(slow, data(SyntheticForwardQUICStreamID, 2, R"({"route_id":"r1"})")).has_value());
  for (std::uint64_t i = 1; i <= 6; ++i) {
    ASSERT_TRUE(send(chatty, Frame{.Type = fabricproto::FramePing, .Sequence = i}).has_value());
    auto pong = receive(chatty);
    ASSERT_TRUE(pong.has_value()) << i << ": " << pong.error().message();
    std::this_thread::sleep_for(kIdle / 3);
  }
  auto answer = receive(slow);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->Sequence, 2u);

  auto none = receive(silent);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(is(none.error(), quic::ErrStreamReset)) << none.error().message();
  ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_closed", 1));
  EXPECT_EQ(countOf(log, "fabric_session_quic_stream_reset"), 1u);
  for (const auto& e : log.all()) {
    if (e.Event != "fabric_session_quic_stream_reset") continue;
    EXPECT_EQ(e.Error,
              fmt::format("fabric stream idle for {}ms", std::chrono::milliseconds(kIdle).count()));
    EXPECT_FALSE(e.RemoteAddr.empty());
  }
  ASSERT_TRUE(send(chatty, Frame{.Type = fabricproto::FramePing, .Sequence = 7}).has_value());
  EXPECT_TRUE(receive(chatty).has_value());
  EXPECT_FALSE(client.conn.ended());
}

// A peer that sends requests and never reads their answers (its stream
// window full, the server's send buffer full) holds the stream's task only
// until the answer write time-out: the stream is reset, once, and the task
// ends, so the server's two stream tasks, each taken by such a peer in turn,
// serve the next stream.
TEST(QUICFabricServer, AnswersNeverReadReleaseTheTaskAfterTheWriteTimeout) {
  constexpr auto kWrite = sanitizerScaled(350ms);
  EventLog log;
  quic::Config small;
  small.stream_send_buffer = 4096;
  auto server = start(
      {.QUICConfig = small,
       .Logger = log.logger(),
       .Limits = {.MaxStreamTasks = 2, .AnswerWriteTimeout = kWrite}});
  ASSERT_TRUE(server);
  quic::Config window;
  window.stream_receive_window = 4096;
  Client client = Client::dial(*server, window);

  struct Case {
    std::string_view name;
    Frame request;
    std::size_t count;  // well past what the window and the send buffer hold
  };
  const Case cases[] = {
      {"forward replies", data(SyntheticForwardQUICStreamID, 1, "x"), 64},
      {"pongs", Frame{.Type = fabricproto::FramePing, .Sequence = 1}, 512},
  };
  std::vector<quic::Stream> unread;
  std::size_t resets = 0;
  for (const Case& c : cases) {
    unread.push_back(client.open());
    for (std::size_t i = 0; i < c.count; ++i) {
      ASSERT_TRUE(send(unread.back(), c.request).has_value()) << c.name << " " << i;
    }
    ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_reset", ++resets)) << c.name;
    ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_closed", resets)) << c.name;
  }
  for (const auto& e : log.all()) {
    if (e.Event != "fabric_session_quic_stream_reset") continue;
    EXPECT_EQ(e.Error, fmt::format("fabric answer not read within {}ms",
                                   std::chrono::milliseconds(kWrite).count()));
  }
  EXPECT_TRUE(pingServedEventually(client));
  EXPECT_EQ(countOf(log, "fabric_session_quic_stream_reset"), std::size(cases));
}

// A peer that sends requests and leaves their answers untaken makes its
// stream hold at most the allowance and one answer: past that the server
// reads no further frame until the peer takes the answers, and then serves
// the rest in order. A peer that never takes them is reset after the answer
// time-out, once, and the connection goes on.
TEST(QUICFabricServer, AStreamWhoseAnswersAreNotTakenReadsNoFurtherFrames) {
  // Never whole seconds, so the record's text is in milliseconds.
  constexpr auto kWrite = sanitizerScaled(1250ms);
  constexpr std::size_t kWindow = 16 * 1024, kPayload = 4096, kPings = 64;
  // The pongs the peer's window takes, and those the allowance holds, and the one past it.
  constexpr std::size_t kMostRead =
      (kWindow + quicFabricServerMaxUnackedAnswerBytes) / (fabricproto::HeaderSize + kPayload) + 2;
  static_assert(kMostRead < kPings / 2);
  EventLog log;
  auto server = start({.Logger = log.logger(), .Limits = {.AnswerWriteTimeout = kWrite}});
  ASSERT_TRUE(server);
  quic::Config window;
  window.stream_receive_window = kWindow;
  Client client = Client::dial(*server, window);
  std::uint64_t seq = 0;
  const auto sendPings = [&](quic::Stream& s) {
    for (std::size_t i = 0; i < kPings; ++i) {
      ASSERT_TRUE(send(s, Frame{.Type = fabricproto::FramePing,
                                .Sequence = ++seq,
                                .Payload = std::vector<std::uint8_t>(kPayload, 'p')})
                      .has_value());
    }
  };
  const auto pingsRead = [&] {
    std::size_t n = 0;
    for (const auto& e : log.all()) n += e.SessionEvent == fabricproto::SessionEventPing;
    return n;
  };

  quic::Stream taken = client.open();
  sendPings(taken);
  ASSERT_TRUE(eventually([&] { return pingsRead() >= kMostRead - 4; })) << pingsRead();
  // Reading every ping takes the server a few milliseconds.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(pingsRead(), kMostRead);
  for (std::uint64_t i = 1; i <= kPings; ++i) {
    auto pong = receive(taken);
    ASSERT_TRUE(pong.has_value()) << i << ": " << pong.error().message();
    EXPECT_EQ(pong->Sequence, i);
  }
  EXPECT_EQ(pingsRead(), kPings);

  const std::size_t before = pingsRead();
  quic::Stream untaken = client.open();
  sendPings(untaken);
  ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_reset", 1));
  EXPECT_LE(pingsRead() - before, kMostRead);
  for (const auto& e : log.all()) {
    if (e.Event != "fabric_session_quic_stream_reset") continue;
    EXPECT_EQ(e.Error, fmt::format("fabric answer not read within {}ms",
                                   std::chrono::milliseconds(kWrite).count()));
  }
  EXPECT_TRUE(pingServedEventually(client));
  EXPECT_EQ(countOf(log, "fabric_session_quic_stream_reset"), 1u);
}

// Peers that open many streams, each holding a task, and then leave: the
// threads those tasks took go back within seconds, down to the pool's warm
// floor (one worker per core), not after a long idle time.
TEST(QUICFabricServer, ThreadsOfStreamsLeftByTheirPeersGoBackSoon) {
  constexpr std::size_t kConns = 4, kPerConn = 90;
  EventLog log;
  auto server = start({.Logger = log.logger(),
                       .Limits = {.MaxStreamTasksPerConnection = kPerConn}});
  ASSERT_TRUE(server);
  std::vector<Client> clients;
  for (std::size_t c = 0; c < kConns; ++c) clients.push_back(Client::dial(*server));
  const int base = testing::processThreads();  // the clients' loops included
  ASSERT_GT(base, 0);

  std::vector<quic::Stream> streams;
  for (std::size_t i = 0; i < kConns * kPerConn; ++i) {
    streams.push_back(clients[i % kConns].open());
    ASSERT_TRUE(send(streams.back(), Frame{.Type = fabricproto::FramePing, .Sequence = i + 1}).has_value());
  }
  // Every stream answered: each has a task of its own, waiting for its next frame.
  for (auto& s : streams) ASSERT_TRUE(receive(s).has_value());
  const int held = testing::processThreads();
  EXPECT_GE(held, base + static_cast<int>(kConns * kPerConn));

  streams.clear();
  for (Client& c : clients) c.conn.close(0, "gone");
  ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_closed", kConns * kPerConn));
  const int floor = base + static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 2;
  const auto left = std::chrono::steady_clock::now();
  int after = testing::processThreads();
  for (const auto until = std::chrono::steady_clock::now() + kWait;
       after > floor && std::chrono::steady_clock::now() < until; after = testing::processThreads()) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(after, floor) << "base " << base << ", held " << held;
  RecordProperty("threads_base", base);
  RecordProperty("threads_held", held);
  RecordProperty("threads_after", after);
  RecordProperty("ms_to_floor", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - left)
                                                     .count()));
}

// The child of the test below: a fabric server (production requests
// accepted) under a task limit a few threads above what it runs idle, each
// record printed as a "record <event>" line.
TEST(QUICFabricServerTaskLimitChild, DISABLED_Serve) {
  if (!testing::isTaskLimitChild()) GTEST_SKIP() << testing::kTaskLimitChildOnly;
  FrameTimeoutForTest timeout(std::chrono::milliseconds(std::atoi(std::getenv("QIM_TEST_FRAME_TIMEOUT_MS"))));
  std::mutex outMu;
  auto print = [&](const std::string& line) {
    std::lock_guard lk(outMu);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  };
  auto server = start(
      {.Logger = [&](const FabricSessionEventLogEntry& e) { print(fmt::format("record {}\n", e.Event)); },
       .ProductionForwardHandler = [](const Context&, const ProductionEnvelope& e) -> Result<ProductionForwardResult> {
         return ProductionForwardResult{.Accepted = true, .MessageID = e.MessageID};
       }});
  ASSERT_TRUE(server);
  ASSERT_TRUE(testing::limitTasks(std::atoi(std::getenv("QIM_TEST_SPARE_TASKS"))).has_value());
  print(fmt::format("listening {} {}\n", *server->Addr(), cert().sha256));
  // Serves until the parent ends it.
  std::this_thread::sleep_for(sanitizerScaled(120s));
}

// A hostile peer under a task limit (`prlimit --nproc`): it opens 90
// streams, each stopping after a frame header, more than the limit leaves
// threads for, and then goes silent. Once the frame time-out reset its
// streams, a normal forward on a new connection is answered: the threads
// its tasks held went to the new connection's tasks.
TEST(QUICFabricServer, UnderATaskLimitAForwardIsAnsweredAfterAPeerStalledItsStreams) {
  if (auto why = testing::taskLimitUnavailable()) GTEST_SKIP() << *why;
  constexpr int kSpare = 10, kStreams = 90;
  auto child = testing::startTaskLimitChild("QUICFabricServerTaskLimitChild.DISABLED_Serve",
                                            {fmt::format("QIM_TEST_FRAME_TIMEOUT_MS={}", 500),
                                             fmt::format("QIM_TEST_SPARE_TASKS={}", kSpare)});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  test_support::Process& p = **child;
  ASSERT_TRUE(p.wait_for_stdout("listening ", kWait)) << p.stdout_text() << p.stderr_text();
  std::string addr, pin;
  {
    const std::string out = p.stdout_text();
    std::istringstream line(out.substr(out.find("listening ") + std::string_view("listening ").size()));
    line >> addr >> pin;
  }
  const auto threadsOfChild = [&] {
    std::ifstream status(fmt::format("/proc/{}/status", p.pid()));
    for (std::string key; status >> key;) {
      if (key == "Threads:") {
        int n = -1;
        status >> n;
        return n;
      }
    }
    return -1;
  };
  const int base = threadsOfChild();
  auto dial = [&](quic::Endpoint& ep) {
    auto [ctx, cancel] = with_timeout(Context::background(), kWait);
    return ep.dial(ctx, addr, quic::ClientTls{.alpn = {FabricQUICALPN}, .pin_sha256 = pin, .server_name = {}});
  };
  auto count = [&](std::string_view what) {
    const std::string out = p.stdout_text();
    std::size_t n = 0;
    for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  auto eventually = [](auto pred) {
    for (const auto until = std::chrono::steady_clock::now() + kWait;
         !pred() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  };
  auto eventuallyCount = [&](std::string_view what, std::size_t n) {
    return eventually([&] { return count(what) >= n; });
  };

  auto attackerEp = quic::Endpoint::client();
  ASSERT_TRUE(attackerEp.has_value());
  auto attacker = dial(*attackerEp);
  ASSERT_TRUE(attacker.has_value()) << attacker.error().message();
  const auto header = fabricproto::writeHeader(data(ProductionForwardQUICStreamID, 1, std::string(16, 'x')), 16);
  std::vector<quic::Stream> stalled;
  for (int i = 0; i < kStreams; ++i) {
    auto [ctx, cancel] = with_timeout(Context::background(), kWait);
    auto s = attacker->open_stream(ctx);
    ASSERT_TRUE(s.has_value()) << i;
    ASSERT_TRUE(writeRaw(*s, header).has_value()) << i;
    stalled.push_back(*s);
  }
  // Every stream got a task or was refused, and those with a task were
  // reset by the frame time-out: the limit bound, and the tasks ended.
  const auto served = [&] {
    return count("record fabric_session_quic_stream_opened\n") + count("record fabric_session_quic_stream_refused\n");
  };
  ASSERT_TRUE(eventually([&] { return served() >= static_cast<std::size_t>(kStreams); })) << p.stdout_text();
  EXPECT_EQ(served(), static_cast<std::size_t>(kStreams));
  const std::size_t opened = count("record fabric_session_quic_stream_opened\n");
  EXPECT_GT(count("record fabric_session_quic_stream_refused\n"), 0u) << "the limit never bound";
  const int held = threadsOfChild();
  ASSERT_TRUE(eventuallyCount("record fabric_session_quic_stream_reset", opened)) << p.stdout_text();
  ASSERT_TRUE(eventuallyCount("record fabric_session_quic_stream_closed", opened)) << p.stdout_text();

  auto normalEp = quic::Endpoint::client();
  ASSERT_TRUE(normalEp.has_value());
  auto normal = dial(*normalEp);
  ASSERT_TRUE(normal.has_value()) << normal.error().message();
  auto [ctx, cancel] = with_timeout(Context::background(), kWait);
  auto s = normal->open_stream(ctx);
  ASSERT_TRUE(s.has_value());
  s->set_read_deadline(quic::Clock::now() + kWait);
  ASSERT_TRUE(send(*s, data(ProductionForwardQUICStreamID, 2, json::marshal(testing::validEnvelope()).value())).has_value());
  auto reply = receive(*s);
  ASSERT_TRUE(reply.has_value()) << reply.error().message() << "; connection: "
                                 << (normal->err() ? normal->err()->message() : "open") << "\n"
                                 << p.stdout_text();
  EXPECT_EQ(reply->Sequence, 2u);
  EXPECT_NE(text(*reply).find(R"("accepted":true)"), std::string::npos) << text(*reply);
  RecordProperty("child_threads_base", base);
  RecordProperty("child_threads_held", held);
  RecordProperty("child_streams_with_a_task", static_cast<int>(opened));
}

// Starts threads as usual except while armed: then the next start fails as
// thread creation does when the process is out of threads. The test arms it
// just before the one start it means, so no other start (a pool growing for
// an earlier task, say) is counted in its place.
class FailingThreadStarts {
 public:
  FailingThreadStarts() {
    QUICFabricServer::SetStartThreadForTest([this](std::function<void()> body) {
      if (armed_.exchange(false)) {
        failed_.fetch_add(1);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::jthread(std::move(body));
    });
  }
  ~FailingThreadStarts() { QUICFabricServer::SetStartThreadForTest(nullptr); }

  void failNext() { armed_ = true; }
  int failed() const { return failed_; }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<int> failed_{0};
};

// A task that cannot be started refuses only its stream or connection, with
// a record saying why; the server and its other streams go on.
TEST(QUICFabricServer, TasksThatCannotStartRefuseTheirStreamOrConnection) {
  FailingThreadStarts starts;
  EventLog log;
  auto server = start({.Logger = log.logger()});
  ASSERT_TRUE(server);
  Client client = Client::dial(*server);
  // The connection's task is running once a stream of it is served; that
  // stream stays open, so its worker stays busy and the next stream needs a
  // new one.
  quic::Stream first = client.open();
  ASSERT_TRUE(send(first, Frame{.Type = fabricproto::FramePing, .Sequence = 1}).has_value());
  ASSERT_TRUE(receive(first).has_value());
  starts.failNext();
  quic::Stream refused = client.open();
  ASSERT_TRUE(send(refused, Frame{.Type = fabricproto::FramePing, .Sequence = 1}).has_value());
  auto none = receive(refused);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(is(none.error(), quic::ErrStreamReset)) << none.error().message();
  ASSERT_TRUE(log.waitFor("fabric_session_quic_stream_refused", 1));

  // The refused stream's worker was never made, so the next stream needs a
  // new one, which starts: that stream is served.
  quic::Stream served = client.open();
  ASSERT_TRUE(send(served, Frame{.Type = fabricproto::FramePing, .Sequence = 2}).has_value());
  auto pong = receive(served);
  ASSERT_TRUE(pong.has_value()) << pong.error().message();
  EXPECT_EQ(pong->Sequence, 2u);

  EXPECT_EQ(starts.failed(), 1);
  // The refusing close may reach the client before or after its handshake
  // completes: the dial fails with it, or the connection ends with it.
  starts.failNext();
  auto ep = quic::Endpoint::client();
  ASSERT_TRUE(ep.has_value());
  auto [ctx, cancel] = with_timeout(Context::background(), kWait);
  auto second = ep->dial(ctx, *server->Addr(),
                         quic::ClientTls{.alpn = {FabricQUICALPN}, .pin_sha256 = cert().sha256, .server_name = {}});
  if (second) {
    ASSERT_TRUE(second->wait_ended(ctx).has_value());
    const quic::CloseInfo info = second->close_info();
    EXPECT_EQ(info.code, 0u);
    EXPECT_NE(info.reason.find("start fabric task: "), std::string::npos) << info.reason;
  } else {
    EXPECT_NE(second.error().message().find("application close (remote): code 0: start fabric task: "),
              std::string::npos)
        << second.error().message();
  }
  ASSERT_TRUE(log.waitFor("fabric_session_quic_connection_refused", 1));
  EXPECT_EQ(starts.failed(), 2);
  for (const auto& e : log.all()) {
    if (e.Event == "fabric_session_quic_stream_refused" ||
        e.Event == "fabric_session_quic_connection_refused") {
      EXPECT_NE(e.Error.find("start fabric task: "), std::string::npos) << e.Event;
    }
  }
  // The first connection is unharmed.
  quic::Stream again = client.open();
  ASSERT_TRUE(send(again, Frame{.Type = fabricproto::FramePing, .Sequence = 3}).has_value());
  EXPECT_TRUE(receive(again).has_value());
}

}  // namespace
}  // namespace qim::mesh

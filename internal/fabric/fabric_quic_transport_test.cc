#include "internal/fabric/fabric_quic_transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <new>
#include <thread>

#include "internal/fabric/fabric_session_manager.h"
#include "internal/fabric/process_threads_test_util.h"
#include "internal/fabric/quic_stream_io.h"
#include "internal/fabricproto/frame.h"
#include "internal/platform/quic/node_cert.h"
#include "internal/platform/quic/quic.h"

namespace qim::mesh {
namespace {

namespace quic = platform::quic;
using namespace std::chrono_literals;
using fabricproto::Frame;

// A QUIC listener that echoes every frame it reads back on the same stream,
// unless told to stay silent. It counts accepted connections and records how
// each one ended.
class EchoPeer {
 public:
  // `config`: the listener's QUIC settings (its bounds), the defaults unless given.
  explicit EchoPeer(bool silent = false, const quic::Config& config = {}) : silent_(silent) {
    auto cert = quic::make_node_certificate("peer-b");
    EXPECT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    auto ln = quic::Listen("127.0.0.1:0", quic::node_server_tls(cert_, {FabricQUICALPN}), config);
    EXPECT_TRUE(ln) << ln.error().message();
    listener_.emplace(*ln);
    accept_ = std::jthread([this] { accept_loop(); });
  }
  ~EchoPeer() {
    cancel_();
    listener_->close();
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(listener_->port()); }
  const std::string& pin() const { return cert_.sha256; }
  int accepted() const { return accepted_.load(); }
  // The server completes its handshake after the client does: wait for it.
  int wait_accepted(int n) const {
    for (int i = 0; i < 500 && accepted_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return accepted_.load();
  }
  std::vector<quic::CloseInfo> ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  // Waits (bounded) until at least one accepted connection has ended.
  std::vector<quic::CloseInfo> wait_ended() {
    for (int i = 0; i < 500 && ended().empty(); ++i) std::this_thread::sleep_for(10ms);
    return ended();
  }
  // Closes every accepted connection from the server side.
  void close_all(uint64_t code, std::string_view reason) {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c.close(code, reason);
  }

 private:
  void accept_loop() {
    for (;;) {
      auto c = listener_->accept(ctx_);
      if (!c) return;
      accepted_++;
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
      workers_.emplace_back([this, conn = *c]() mutable { serve(conn); });
    }
  }
  void serve(quic::Connection conn) {
    std::vector<std::jthread> streams;
    for (;;) {
      auto st = conn.accept_stream(ctx_);
      if (!st) break;
      streams.emplace_back([this, s = *st]() mutable { echo(s); });
    }
    std::lock_guard lk(mu_);
    ended_.push_back(conn.close_info());
  }
  void echo(quic::Stream s) {
    QUICStreamIO io(s);
    for (;;) {
      auto f = fabricproto::ReadFrame(io, 0);
      if (!f) return;
      if (!silent_ && !fabricproto::WriteFrame(io, *f)) return;
    }
  }

  bool silent_;
  quic::NodeCertificate cert_;
  std::optional<quic::Endpoint> listener_;
  std::pair<Context, CancelFunc> life_ = with_cancel(Context::background());
  Context ctx_ = life_.first;
  CancelFunc cancel_ = life_.second;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<quic::Connection> conns_;
  std::vector<quic::CloseInfo> ended_;
  std::vector<std::jthread> workers_;
  std::jthread accept_;
};

FabricTransportTarget target_for(const EchoPeer& peer, std::string peer_id = "node-b") {
  FabricTransportTarget t;
  t.PeerID = std::move(peer_id);
  t.Endpoint = peer.endpoint();
  t.PeerCertSHA256 = peer.pin();
  t.Timeout = 5s;
  return t;
}

Frame data_frame(std::string_view text, uint64_t seq = 1) {
  Frame f;
  f.Type = fabricproto::FrameData;
  f.TrafficClass = fabricproto::TrafficClassReliable;
  f.StreamID = 1;
  f.Sequence = seq;
  f.Payload.assign(text.begin(), text.end());
  return f;
}

Context test_ctx() { return with_timeout(Context::background(), 20s).first; }

TEST(QUICFabricTransport, PooledSessionsShareOneConnectionAndEcho) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto ctx = test_ctx();
  auto a = tr.Connect(ctx, target_for(peer));
  ASSERT_TRUE(a) << a.error().message();
  // The pin in its upper-case, prefixed, colon-separated form is the same pool key.
  auto t2 = target_for(peer);
  std::string pretty = "SHA256:";
  for (size_t i = 0; i < peer.pin().size(); i += 2) {
    if (i) pretty += ':';
    pretty += static_cast<char>(std::toupper(peer.pin()[i]));
    pretty += static_cast<char>(std::toupper(peer.pin()[i + 1]));
  }
  t2.PeerCertSHA256 = pretty;
  t2.Endpoint = "QUIC://" + t2.Endpoint;
  auto b = tr.Connect(ctx, t2);
  ASSERT_TRUE(b) << b.error().message();

  ASSERT_TRUE((*a)->Send(ctx, data_frame("one")));
  ASSERT_TRUE((*b)->Send(ctx, data_frame("two", 2)));
  auto ra = (*a)->Receive(ctx);
  auto rb = (*b)->Receive(ctx);
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(std::string(ra->Payload.begin(), ra->Payload.end()), "one");
  EXPECT_EQ(rb->Sequence, 2u);

  EXPECT_EQ(peer.wait_accepted(1), 1);
  auto stats = tr.Stats();
  EXPECT_EQ(stats.Opens, 1u);
  EXPECT_EQ(stats.Reuses, 1u);
  EXPECT_EQ(stats.StreamOpens, 2u);

  auto snap = tr.Snapshot();
  EXPECT_EQ(snap.ActiveCount, 1);
  EXPECT_EQ(snap.ActiveStreams, 2);
  ASSERT_EQ(snap.Connections.size(), 1u);
  EXPECT_EQ(snap.Connections[0].PeerID, "node-b");
  EXPECT_EQ(snap.Connections[0].Endpoint, peer.endpoint());
  EXPECT_EQ(snap.Connections[0].CertSHA256, peer.pin());

  EXPECT_TRUE((*a)->Close());
  EXPECT_TRUE((*a)->Close());  // later calls succeed at once
  auto after = (*a)->Send(ctx, data_frame("x"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "quic fabric session is closed");
  EXPECT_EQ(tr.Stats().StreamCloses, 1u);
}

TEST(QUICFabricTransport, WrongPinFailsTheDialAndCountsIt) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto t = target_for(peer);
  t.PeerCertSHA256 = std::string(64, 'a');
  auto s = tr.Connect(test_ctx(), t);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("quic peer certificate fingerprint mismatch"), std::string::npos)
      << s.error().message();
  EXPECT_EQ(tr.Stats().OpenFailures, 1u);
  EXPECT_EQ(tr.Snapshot().ActiveCount, 0);
}

TEST(QUICFabricTransport, StreamLimitRejectsWithoutDiallingAgain) {
  EchoPeer peer;
  QUICFabricTransport tr;
  tr.SetMaxStreamsPerConn(2);
  auto ctx = test_ctx();
  auto a = tr.Connect(ctx, target_for(peer));
  auto b = tr.Connect(ctx, target_for(peer));
  ASSERT_TRUE(a && b);
  auto c = tr.Connect(ctx, target_for(peer));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "quic fabric stream limit reached");
  EXPECT_TRUE(is(c.error(), errQUICFabricStreamLimitReached));
  EXPECT_EQ(tr.Stats().StreamLimitRejects, 1u);
  auto snap = tr.Snapshot();
  EXPECT_EQ(snap.SaturatedConnections, 1);
  EXPECT_EQ(snap.CapacityPressurePercent, 100);

  (*a)->Close();
  auto d = tr.Connect(ctx, target_for(peer));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(peer.wait_accepted(1), 1);
}

TEST(QUICFabricTransport, SilentPeerEndsSessionWithDeadlineError) {
  EchoPeer peer(/*silent=*/true);
  QUICFabricTransport tr;
  auto t = target_for(peer);
  t.Timeout = 300ms;
  auto s = tr.Connect(test_ctx(), t);
  ASSERT_TRUE(s) << s.error().message();
  auto err = (*s)->Errors().Receive(test_ctx());
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(*err, quic::ErrDeadline)) << err->message();
  // The read loop closes the session right after reporting, which releases its slot.
  for (int i = 0; i < 500 && tr.Stats().StreamCloses == 0; ++i) std::this_thread::sleep_for(10ms);
  auto snap = tr.Snapshot();
  EXPECT_EQ(snap.ActiveStreams, 0);
  EXPECT_EQ(tr.Stats().StreamCloses, 1u);
}

TEST(QUICFabricTransport, PeerCloseEvictsAtNextSnapshot) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto s = tr.Connect(test_ctx(), target_for(peer));
  ASSERT_TRUE(s);
  ASSERT_EQ(tr.Snapshot().ActiveCount, 1);
  ASSERT_EQ(peer.wait_accepted(1), 1);
  peer.close_all(0, "bye");
  auto err = (*s)->Errors().Receive(test_ctx());
  ASSERT_TRUE(err);
  auto snap = tr.Snapshot();
  EXPECT_EQ(snap.ActiveCount, 0);
  EXPECT_FALSE(QUICFabricTransportSnapshotJSON(snap).contains("\"connections\""));
  EXPECT_EQ(snap.Stats.ClosedEvicted, 1u);
}

TEST(QUICFabricTransport, IdleConnectionsArePrunedOnlyPastTheTTL) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto t0 = std::chrono::system_clock::now();
  std::atomic<int64_t> offset_s{0};
  tr.SetClockForTest([&] { return t0 + std::chrono::seconds(offset_s.load()); });
  auto ctx = test_ctx();
  {
    auto s = tr.Connect(ctx, target_for(peer));
    ASSERT_TRUE(s);
    offset_s = 3600;  // an open session keeps its connection whatever its idle time
    EXPECT_EQ(tr.Snapshot().ActiveCount, 1);
    offset_s = 0;
    (*s)->Close();  // last use: t0
  }
  offset_s = 300;  // exactly the TTL: kept
  EXPECT_EQ(tr.Snapshot().ActiveCount, 1);
  offset_s = 301;  // one second past: closed with "idle"
  auto snap = tr.Snapshot();
  EXPECT_EQ(snap.ActiveCount, 0);
  EXPECT_EQ(snap.Stats.IdleEvicted, 1u);
  auto ended = peer.wait_ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "idle");
}

TEST(QUICFabricTransport, UnpooledSessionClosesItsConnection) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto t = target_for(peer, /*peer_id=*/"  ");
  auto s = tr.Connect(test_ctx(), t);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(tr.Snapshot().ActiveCount, 0);
  (*s)->Close();
  auto ended = peer.wait_ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].code, 0u);
  EXPECT_EQ(ended[0].reason, "closed");
  auto stats = tr.Stats();
  EXPECT_EQ(stats.Opens, 0u);
  EXPECT_EQ(stats.StreamOpens, 0u);
}

// `n` Connects to `t`, begun at once on threads of their own; `begun`
// counts those that have begun.
std::vector<Result<std::shared_ptr<FabricTransportSession>>> connectAllAtOnce(
    QUICFabricTransport& tr, const Context& ctx, const FabricTransportTarget& t, int n,
    std::atomic<int>* begun = nullptr) {
  std::vector<Result<std::shared_ptr<FabricTransportSession>>> got(n, fail("unset"));
  std::latch start(n);
  std::vector<std::jthread> callers;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      if (begun) ++*begun;
      got[i] = tr.Connect(ctx, t);
    });
  }
  callers.clear();  // joins them
  return got;
}

// First sessions to one peer on a cold pool, all begun at once, make one
// handshake between them: the others wait for it and share its connection,
// so none is refused by the peer's bound on connections from one address
// and none is closed as a duplicate. The peer's stream credit and the pool's
// limit are above the burst, so every session stays open at once.
TEST(QUICFabricTransport, ColdPoolBurstMakesOneHandshake) {
  for (int burst : {2, 80, 150}) {
    SCOPED_TRACE(fmt::format("{} first sessions", burst));
    quic::Config roomy;
    roomy.max_incoming_streams = 256;
    EchoPeer peer(/*silent=*/false, roomy);
    QUICFabricTransport tr;
    tr.SetMaxStreamsPerConn(256);
    // The one dial is held until every caller has begun its Connect, so
    // they all find it under way (or its connection pooled).
    std::atomic<int> begun{0};
    tr.SetAfterDialHookForTest([&] {
      for (int i = 0; i < 2000 && begun.load() < burst; ++i) std::this_thread::sleep_for(1ms);
    });
    auto ctx = test_ctx();
    auto got = connectAllAtOnce(tr, ctx, target_for(peer), burst, &begun);
    for (int i = 0; i < burst; ++i) {
      ASSERT_TRUE(got[i]) << i << ": " << got[i].error().message();
      ASSERT_TRUE((*got[i])->Send(ctx, data_frame("x", i + 1)));
    }
    for (int i = 0; i < burst; ++i) EXPECT_TRUE((*got[i])->Receive(ctx)) << i;
    auto stats = tr.Stats();
    EXPECT_EQ(stats.Opens, 1u);
    EXPECT_EQ(stats.OpenFailures, 0u);
    EXPECT_EQ(stats.Reuses, static_cast<std::uint64_t>(burst - 1));
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_TRUE(peer.ended().empty());
    EXPECT_EQ(tr.Snapshot().ActiveStreams, burst);
  }
}

// A dial that fails is shared too: callers that waited for it get its
// error and dial no more of their own.
TEST(QUICFabricTransport, ConcurrentFirstConnectsShareTheDialsError) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto t = target_for(peer);
  t.PeerCertSHA256 = std::string(64, 'a');
  constexpr int kCallers = 8;
  auto got = connectAllAtOnce(tr, test_ctx(), t, kCallers);
  for (const auto& g : got) {
    ASSERT_FALSE(g);
    EXPECT_TRUE(is(g.error(), quic::ErrPeerCertMismatch)) << g.error().message();
  }
  // Late callers may find the failed dial over and dial again, but never
  // one each at once: far fewer dials than callers.
  EXPECT_GE(tr.Stats().OpenFailures, 1u);
  EXPECT_LT(tr.Stats().OpenFailures, static_cast<std::uint64_t>(kCallers));
}

// A listener at its bound refuses the handshake (CONNECTION_REFUSED): the
// caller sees a capacity refusal, not a failure, after retrying within its
// deadline; a caller with more time gets through once a place frees.
TEST(QUICFabricTransport, CapacityRefusalIsRetriedUntilAPlaceFrees) {
  quic::Config full;
  full.max_connections = 1;
  EchoPeer peer(/*silent=*/false, full);
  quic::ClientTls tls{.alpn = {FabricQUICALPN}, .pin_sha256 = peer.pin(), .server_name = ""};
  auto holder = quic::Dial(test_ctx(), peer.endpoint(), tls);
  ASSERT_TRUE(holder) << holder.error().message();

  QUICFabricTransport tr;
  auto [brief, endBrief] = with_timeout(Context::background(), 2s);
  auto refused = tr.Connect(brief, target_for(peer));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isFabricCapacityRefusal(refused.error())) << refused.error().message();
  EXPECT_TRUE(is(refused.error(), quic::ErrCapacityRefused));
  // Retried with backoff (20 ms, 40 ms, ...) within its 2 s.
  EXPECT_GE(tr.Stats().OpenFailures, 2u);
  EXPECT_FALSE(isFabricCapacityRefusal(quic::ErrHandshake.wrap("peer sent handshake failure")));

  const std::uint64_t before = tr.Stats().OpenFailures;
  Result<std::shared_ptr<FabricTransportSession>> patient = fail("unset");
  std::jthread caller([&] { patient = tr.Connect(test_ctx(), target_for(peer)); });
  for (int i = 0; i < 1000 && tr.Stats().OpenFailures == before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(tr.Stats().OpenFailures, before) << "the patient caller was not refused first";
  holder->close(0, "done");
  caller.join();
  ASSERT_TRUE(patient) << patient.error().message();
  ASSERT_TRUE((*patient)->Send(test_ctx(), data_frame("after")));
  EXPECT_TRUE((*patient)->Receive(test_ctx()));
  EXPECT_EQ(tr.Stats().Opens, 1u);
}

// A connection that carries its limit of sessions makes the next caller
// wait for a slot rather than refuse it at once: a session closed meanwhile
// gives it one on the same connection.
TEST(QUICFabricTransport, FullConnectionQueuesTheNextSessionBriefly) {
  EchoPeer peer;
  QUICFabricTransport tr;
  tr.SetMaxStreamsPerConn(1);
  auto ctx = test_ctx();
  auto a = tr.Connect(ctx, target_for(peer));
  ASSERT_TRUE(a) << a.error().message();
  Result<std::shared_ptr<FabricTransportSession>> b = fail("unset");
  std::jthread next([&] { b = tr.Connect(ctx, target_for(peer)); });
  // It has found the pooled connection; its wait for a slot comes next.
  for (int i = 0; i < 2000 && tr.Stats().Reuses == 0; ++i) std::this_thread::sleep_for(1ms);
  (*a)->Close();
  next.join();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(tr.Stats().Opens, 1u);
  EXPECT_EQ(tr.Stats().StreamLimitRejects, 0u);
  EXPECT_EQ(peer.wait_accepted(1), 1);
}

// A connection's session slots are shared by the upstreams they are opened
// for (a relay forwarding for several senders): one upstream may take every
// slot while nobody else needs one; at the bound a newcomer under its share
// gets a slot once the brief wait is over, the session of the upstream
// holding the most giving way (its reader learns it as the pool's refusal),
// and that upstream's own next session is refused.
TEST(QUICFabricTransport, AtTheBoundTheUpstreamHoldingTheMostGivesASlotWay) {
  constexpr int kSlots = 4;
  EchoPeer peer(/*silent=*/true);
  QUICFabricTransport tr;
  tr.SetMaxStreamsPerConn(kSlots);
  auto ctx = test_ctx();
  auto connectFor = [&](const std::string& upstream) {
    FabricUpstreamScope scope(upstream);
    return tr.Connect(ctx, target_for(peer));
  };
  std::vector<std::shared_ptr<FabricTransportSession>> hog;
  for (int i = 0; i < kSlots; ++i) {
    auto s = connectFor("10.0.0.1");
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    hog.push_back(*s);
  }
  EXPECT_EQ(tr.Stats().StreamLimitRejects, 0u);
  std::atomic<int> gaveWay{0}, otherErrors{0};
  std::atomic<bool> closing{false};
  std::vector<std::jthread> readers;
  for (auto& s : hog) {
    readers.emplace_back([&, s] {
      auto got = s->Receive(ctx);  // the peer is silent: only an end comes
      if (!got && is(got.error(), errQUICFabricStreamLimitReached)) {
        ++gaveWay;
      } else if (!closing.load()) {
        ++otherErrors;
      }
    });
  }

  auto newcomer = connectFor("10.0.0.2");
  ASSERT_TRUE(newcomer) << newcomer.error().message();
  for (int i = 0; i < 2000 && gaveWay.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gaveWay.load(), 1);
  auto more = connectFor("10.0.0.1");
  ASSERT_FALSE(more);
  EXPECT_TRUE(is(more.error(), errQUICFabricStreamLimitReached)) << more.error().message();
  EXPECT_EQ(tr.Stats().StreamLimitRejects, 1u);
  EXPECT_EQ(gaveWay.load(), 1);
  EXPECT_EQ(tr.Stats().Opens, 1u);  // all on the one connection

  closing = true;
  for (auto& s : hog) (void)s->Close();
  readers.clear();
  EXPECT_EQ(otherErrors.load(), 0);
}

TEST(QUICFabricTransport, SnapshotFiguresOfTwoConnectionsSortedByPeer) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto ctx = test_ctx();
  std::vector<std::shared_ptr<FabricTransportSession>> sessions;
  // The busier connection is opened first, under the later peer id.
  for (auto [id, n] : {std::pair{"node-z", 64}, std::pair{"node-a", 16}}) {
    for (int i = 0; i < n; ++i) {
      auto s = tr.Connect(ctx, target_for(peer, id));
      ASSERT_TRUE(s) << id << " " << i << ": " << s.error().message();
      sessions.push_back(*s);
    }
  }
  auto snap = tr.Snapshot();
  EXPECT_EQ(snap.ActiveCount, 2);
  EXPECT_EQ(snap.ActiveStreams, 80);
  EXPECT_EQ(snap.MaxStreamsPerConn, 64);
  EXPECT_EQ(snap.SaturatedConnections, 1);
  EXPECT_EQ(snap.CapacityPressurePercent, 62);  // 80 * 100 / 128
  ASSERT_EQ(snap.Connections.size(), 2u);
  EXPECT_EQ(snap.Connections[0].PeerID, "node-a");
  EXPECT_EQ(snap.Connections[0].ActiveStreams, 16);
  EXPECT_EQ(snap.Connections[0].CapacityPressurePercent, 25);
  EXPECT_FALSE(snap.Connections[0].Saturated);
  EXPECT_EQ(snap.Connections[1].PeerID, "node-z");
  EXPECT_EQ(snap.Connections[1].CapacityPressurePercent, 100);
  EXPECT_TRUE(snap.Connections[1].Saturated);
  for (auto& s : sessions) s->Close();
  EXPECT_EQ(tr.Snapshot().ActiveStreams, 0);
}

TEST(QUICFabricTransport, OwnTLSSettingsGetTheALPNAndThePinStaysInTheKey) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto ctx = test_ctx();
  // Settings of the caller's own, listing no protocol: the fabric ALPN is
  // added, and the target's pin is not applied (it would fail the dial).
  auto t1 = target_for(peer);
  t1.TLSConfig = quic::ClientTls{.alpn = {}, .pin_sha256 = peer.pin(), .server_name = ""};
  t1.PeerCertSHA256 = std::string(64, 'a');
  auto a = tr.Connect(ctx, t1);
  ASSERT_TRUE(a) << a.error().message();
  // Another pin is another pool key, so another connection.
  auto t2 = t1;
  t2.PeerCertSHA256 = std::string(64, 'b');
  auto b = tr.Connect(ctx, t2);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(tr.Stats().Opens, 2u);
  EXPECT_EQ(tr.Snapshot().ActiveCount, 2);
  EXPECT_EQ(peer.wait_accepted(2), 2);
}

TEST(QUICFabricTransport, FrameAboveTheReadLimitEndsTheSession) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto t = target_for(peer);
  t.MaxPayload = 1024;  // the peer echoes 2 KiB back: more than this session reads
  auto ctx = test_ctx();
  auto s = tr.Connect(ctx, t);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Send(ctx, data_frame(std::string(2048, 'x'))));
  auto err = (*s)->Errors().Receive(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(*err, fabricproto::ErrInvalidPayloadLen)) << err->message();
  EXPECT_EQ(err->message(), "invalid fabric frame payload length: 2048 > 1024");
  EXPECT_FALSE((*s)->Frames().TryReceive());
  auto after = (*s)->Send(ctx, data_frame("x"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "quic fabric session is closed");
  for (int i = 0; i < 500 && tr.Snapshot().ActiveStreams != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tr.Snapshot().ActiveStreams, 0);
}

TEST(QUICFabricTransport, CloseStopsAReaderWaitingOnAFullQueue) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto t = target_for(peer);
  t.InboundBuffer = 1;
  auto ctx = test_ctx();
  auto s = tr.Connect(ctx, t);
  ASSERT_TRUE(s) << s.error().message();
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE((*s)->Send(ctx, data_frame("f", i)));
  // Only the first echo fits the queue; the reader then waits for room.
  auto first = (*s)->Frames().Receive(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Sequence, 1u);
  EXPECT_TRUE((*s)->Close());
  s->reset();  // joins the reader: must not hang
  EXPECT_EQ(tr.Snapshot().ActiveStreams, 0);
}

// The handle FabricTransportForTarget returned may go first: the session
// keeps its pool, and the pool closes when the last session is gone.
TEST(QUICFabricTransport, SessionOutlivesADroppedTransportHandle) {
  EchoPeer peer;
  auto ctx = test_ctx();
  auto t = target_for(peer);
  t.Transport = "quic";
  auto choice = FabricTransportForTarget(t, nullptr);
  ASSERT_TRUE(choice.Transport);
  auto s = choice.Transport->Connect(ctx, choice.Target);
  ASSERT_TRUE(s) << s.error().message();
  choice.Transport.reset();

  ASSERT_TRUE((*s)->Send(ctx, data_frame("still here")));
  auto echo = (*s)->Receive(ctx);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(std::string(echo->Payload.begin(), echo->Payload.end()), "still here");
  EXPECT_TRUE(peer.ended().empty());

  s->reset();  // the last user: the pooled connection closes
  auto ended = peer.wait_ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "closed");
}

// A session that cannot be made (here: the allocation fails) is an error
// from Connect, never an exception; its slot comes back and its stream is
// reset, so later Connects to the same peer are not refused.
TEST(QUICFabricTransport, ConnectThatCannotMakeItsSessionReturnsAnError) {
  EchoPeer peer;
  QUICFabricTransport tr;
  tr.SetMaxStreamsPerConn(2);
  tr.SetBeforeSessionHookForTest([] { throw std::bad_alloc(); });
  auto ctx = test_ctx();
  for (const char* id : {"node-b", "node-b", "node-b", "  "}) {  // the last one unpooled
    auto s = tr.Connect(ctx, target_for(peer, id));
    ASSERT_FALSE(s) << id;
    EXPECT_NE(s.error().message().find("quic fabric session not started"), std::string::npos)
        << s.error().message();
  }
  auto stats = tr.Stats();
  EXPECT_EQ(stats.StreamOpens, 3u);
  EXPECT_EQ(stats.StreamCloses, 3u);
  EXPECT_EQ(tr.Snapshot().ActiveStreams, 0);

  tr.SetBeforeSessionHookForTest(nullptr);
  auto a = tr.Connect(ctx, target_for(peer));
  auto b = tr.Connect(ctx, target_for(peer));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*b)->Send(ctx, data_frame("ok")));
  EXPECT_TRUE((*b)->Receive(ctx));
  // The unpooled attempt's connection was closed with it.
  auto ended = peer.wait_ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "closed");
}

// Sessions read on their waiters' threads: opening them starts no thread.
TEST(QUICFabricTransport, SessionsOwnNoThreads) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto ctx = test_ctx();
  // The first session dials: the client endpoint's own threads start here.
  auto first = tr.Connect(ctx, target_for(peer));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(peer.wait_accepted(1), 1);  // and the peer's connection task
  const int before = testing::processThreads();
  std::vector<std::shared_ptr<FabricTransportSession>> sessions;
  for (int i = 0; i < 40; ++i) {
    auto s = tr.Connect(ctx, target_for(peer));
    ASSERT_TRUE(s) << s.error().message();
    sessions.push_back(*s);
  }
  // Nothing was sent, so the peer has accepted no stream (and started no echo
  // task). The peer's pools may start or retire a worker meanwhile; a thread
  // per session would show as 40 more.
  EXPECT_LE(testing::processThreads(), before + 2);
}

// A closed carrier gives its endpoint's threads back at once, although it is
// still held (a replaced carrier may be, by work begun on it), and dials
// again when used.
TEST(QUICFabricTransport, CloseEndsTheEndpointsThreadsAndTheNextDialMakesANewOne) {
  EchoPeer peer;
  auto ctx = test_ctx();
  const int idle = testing::processThreads();
  auto tr = std::make_shared<QUICFabricTransport>();
  {
    auto s = tr->Connect(ctx, target_for(peer));
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->Send(ctx, data_frame("one")));
    ASSERT_TRUE((*s)->Receive(ctx));
    (void)(*s)->Close();
  }
  ASSERT_EQ(peer.wait_accepted(1), 1);
  const int dialled = testing::processThreads();
  ASSERT_TRUE(tr->Close());
  // The peer keeps its connection task until it reads the close; the
  // endpoint's loops (one per core) are what must go.
  int now = testing::processThreads();
  for (int i = 0; i < 200 && now > idle + 2; ++i) {
    std::this_thread::sleep_for(10ms);
    now = testing::processThreads();
  }
  EXPECT_LE(now, idle + 2) << "idle " << idle << ", dialled " << dialled;
  auto again = tr->Connect(ctx, target_for(peer));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE((*again)->Send(ctx, data_frame("two")));
  auto f = (*again)->Receive(ctx);
  ASSERT_TRUE(f) << f.error().message();
}

// A waiter whose context ends takes nothing from the session: it stays open
// and the next waiter gets the frame. Frames an error waiter reads on the way
// are queued, in order, for the frame waiters.
TEST(QUICFabricTransport, WaitersShareTheSessionsReads) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto ctx = test_ctx();
  auto s = tr.Connect(ctx, target_for(peer));
  ASSERT_TRUE(s) << s.error().message();
  auto [shortCtx, cancel] = with_timeout(Context::background(), 50ms);
  auto none = (*s)->Receive(shortCtx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrDeadlineExceeded)) << none.error().message();

  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE((*s)->Send(ctx, data_frame("f", i)));
  auto got = (*s)->Receive(ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Sequence, 1u);

  // An error waiter reads frames 2 and 3 into the queue while it waits.
  auto [errCtx, errCancel] = with_timeout(Context::background(), 1s);
  EXPECT_FALSE((*s)->Errors().Receive(errCtx));
  auto f2 = (*s)->Frames().TryReceive();
  auto f3 = (*s)->Frames().TryReceive();
  ASSERT_TRUE(f2 && f3);
  EXPECT_EQ(f2->Sequence, 2u);
  EXPECT_EQ(f3->Sequence, 3u);
  EXPECT_FALSE((*s)->Frames().TryReceive());
  peer.close_all(0, "bye");
  EXPECT_TRUE((*s)->Errors().Receive(ctx));
  EXPECT_EQ(tr.Snapshot().ActiveStreams, 0);  // the session ended with its read error
}

// A frame's header and payload leave in one gather write; around the edge of
// a 64 KiB stream buffer block and at the 1 MiB limit (more than the stream's
// send buffer, so the write waits for room in the middle of a part) every
// byte arrives in order.
TEST(QUICFabricTransport, FramesAroundTheOneWriteLimitArriveIntact) {
  EchoPeer peer;
  QUICFabricTransport tr;
  auto ctx = test_ctx();
  auto s = tr.Connect(ctx, target_for(peer));
  ASSERT_TRUE(s) << s.error().message();
  const std::size_t edge = std::size_t{64} * 1024 - fabricproto::HeaderSize;
  std::uint64_t seq = 0;
  for (std::size_t size : {edge - 1, edge, edge + 1, std::size_t{1} << 20}) {
    Frame f = data_frame("", ++seq);
    f.Payload.resize(size);
    for (std::size_t i = 0; i < size; ++i) f.Payload[i] = static_cast<std::uint8_t>(i * 131 + seq);
    ASSERT_TRUE((*s)->Send(ctx, f)) << size;
    auto echo = (*s)->Receive(ctx);
    ASSERT_TRUE(echo) << size << ": " << echo.error().message();
    EXPECT_TRUE(*echo == f) << size;
  }
}

TEST(QUICFabricTransport, EmptyEndpointIsRequired) {
  QUICFabricTransport tr;
  auto s = tr.Connect(test_ctx(), FabricTransportTarget{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "quic fabric endpoint is required");
}

TEST(QUICFabricTransport, SnapshotFiguresAndJSON) {
  QUICFabricTransportSnapshot empty = SnapshotOf(static_cast<QUICFabricTransport*>(nullptr));
  EXPECT_EQ(QUICFabricTransportSnapshotJSON(empty),
            R"({"schema_version":"qim.quic_fabric_transport.v1","active_count":0,"active_streams":0,)"
            R"("max_streams_per_conn":0,"saturated_connections":0,"capacity_pressure_percent":0,)"
            R"("stats":{"opens":0,"reuses":0,"open_failures":0,"closed_evicted":0,"close_all_calls":0,)"
            R"("idle_evicted":0,"stream_opens":0,"stream_closes":0,"stream_limit_rejects":0}})");
  auto parts = parseQUICFabricConnKey(std::string("p\0e\0pin", 7));
  EXPECT_EQ(parts.PeerID, "p");
  EXPECT_EQ(parts.Endpoint, "e");
  EXPECT_EQ(parts.CertSHA256, "pin");
  auto two = parseQUICFabricConnKey("only");
  EXPECT_EQ(two.PeerID, "only");
  EXPECT_EQ(two.Endpoint, "");
}

}  // namespace
}  // namespace qim::mesh

namespace qim::mesh {
namespace {

TEST(FabricTransportForTarget, LabelsAndPrefixes) {
  auto shared = std::make_shared<QUICFabricTransport>();
  struct Case {
    std::string transport, endpoint;
    bool ok;
    std::string want_endpoint, want_err;
  } cases[] = {
      {"", "QUIC://10.0.0.1:19443", true, "10.0.0.1:19443", ""},
      {" QUIC ", "h:1", true, "h:1", ""},
      {"lan_quic", "h:1", true, "h:1", ""},
      {"tcp", "quic://h:1", false, "h:1", "unsupported fabric transport \"tcp\": quic is required"},
      {"", "h:1", false, "h:1", "unsupported fabric transport \"\": quic is required"},
      {" Relay ", "h:1", false, "h:1", "unsupported fabric transport \" Relay \": quic is required"},
  };
  for (const auto& c : cases) {
    FabricTransportTarget t;
    t.Transport = c.transport;
    t.Endpoint = c.endpoint;
    auto got = FabricTransportForTarget(t, shared);
    EXPECT_EQ(got.Target.Endpoint, c.want_endpoint) << c.transport << " " << c.endpoint;
    if (c.ok) {
      EXPECT_FALSE(got.Err) << got.Err->message();
      EXPECT_EQ(got.Transport.get(), shared.get());
    } else {
      ASSERT_TRUE(got.Err);
      EXPECT_EQ(got.Err->message(), c.want_err);
      EXPECT_FALSE(got.Transport);
    }
  }
  // Without a shared transport each accepted call gets its own.
  FabricTransportTarget t;
  t.Transport = "quic";
  t.Endpoint = "h:1";
  auto a = FabricTransportForTarget(t, nullptr);
  auto b = FabricTransportForTarget(t, nullptr);
  ASSERT_TRUE(a.Transport && b.Transport);
  EXPECT_NE(a.Transport.get(), b.Transport.get());
}

TEST(FabricSessionPeerManager, ReportsAndCountsCloses) {
  auto m = NewFabricSessionPeerManager();
  EXPECT_EQ(FabricSessionPeerManagerSnapshotJSON(m->Snapshot()),
            R"({"schema_version":"qim.fabric_session_peer_manager.v1","active_count":0,"closed_count":0,)"
            R"("stats":{"opens":0,"reuses":0,"closed_evicted":0,"close_peer_calls":0,"close_all_calls":0}})");
  EXPECT_TRUE(m->Close());
  EXPECT_EQ(m->Snapshot().Stats.CloseAllCalls, 1u);
  EXPECT_EQ(SnapshotOf(static_cast<const FabricSessionPeerManager*>(nullptr)).SchemaVersion,
            "qim.fabric_session_peer_manager.v1");
}

}  // namespace
}  // namespace qim::mesh

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "internal/fabric/fabric_quic_server.h"
#include "internal/fabric/fabric_quic_transport.h"
#include "internal/fabric/fabric_route_planner.h"
#include "internal/mesh/forward_test_peer.h"
#include "internal/mesh/production_transport.h"
#include "internal/mesh/synthetic_quic_transport.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/json.h"
#include "tests/support/udp_black_hole.h"
#include "tests/support/udp_slow_relay.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using fabricproto::Frame;
using testing::directRoute;
using testing::ForwardTestPeer;
using testing::routeSetOf;

Context testCtx() { return with_timeout(Context::background(), 60s).first; }

// A loopback UDP port nobody listens on.
std::string deadEndpoint() { return test_support::closedUDPEndpoint(); }

// A carrier whose dials to a dead port give up quickly.
std::shared_ptr<QUICFabricTransport> quickCarrier() {
  platform::quic::Config cfg;
  cfg.handshake_timeout = 300ms;
  return std::make_shared<QUICFabricTransport>(cfg);
}

ProductionEnvelope envelope() {
  return ProductionEnvelope{.FabricProtocolVersion = "mesh-control-v1",
                            .RouteID = "r1",
                            .ClusterID = "cluster-1",
                            .SourceNodeID = "node-a",
                            .DestinationNodeID = "node-b",
                            .CurrentHopNodeID = "node-b",
                            .NextHopNodeID = "node-b",
                            .ChannelClass = "vpn_packet",
                            .MessageType = "vpn.packet_batch",
                            .TTL = 4};
}

SyntheticEnvelope probe() {
  return SyntheticEnvelope{.ProtocolVersion = "mesh-control-v1",
                           .RouteID = "r1",
                           .ClusterID = "cluster-1",
                           .From = {.ClusterID = "cluster-1", .NodeID = "node-a"},
                           .To = {.ClusterID = "cluster-1", .NodeID = "node-b"},
                           .Channel = "fabric_control",
                           .MessageType = "fabric.route_health",
                           .TTL = 8,
                           .HopCount = 1,
                           .Visited = {"node-a"},
                           .Sequence = 7};
}

std::string resultReply(std::string_view error = "") {
  quicProductionForwardResponse r{.Result = {.Accepted = true,
                                             .Delivered = true,
                                             .By = {.ClusterID = "cluster-1", .NodeID = "node-b"},
                                             .MessageID = "m",
                                             .RouteID = "r1"},
                                  .Error = std::string(error)};
  if (!error.empty()) r.Result = {};
  return json::marshal(r).value();
}

ForwardTestPeer::Handler answerWith(std::string body) {
  return [body](const Frame& f) { return std::vector<Frame>{ForwardTestPeer::replyTo(f, body)}; };
}

std::map<std::string, FabricRouteSet> setsTo(const ForwardTestPeer& peer,
                                             std::string key = "node-b") {
  return {{std::move(key), routeSetOf(peer.nodeID(), {directRoute("r-b", "node-a", peer.nodeID(),
                                                                  peer.endpoint(), peer.pin())})}};
}

TEST(QUICProductionForwardTransport, NumbersChannelsAndFramesFromOneCounter) {
  ForwardTestPeer peer("node-b", answerWith(resultReply()));
  auto carrier = std::make_shared<QUICFabricTransport>();
  // Stored under a key with blanks; looked up with blanks of its own.
  auto t =
      NewQUICProductionForwardTransportFromRouteSets(setsTo(peer, " node-b\t"), carrier, "node-a");
  ASSERT_EQ(t->RouteSets().count("node-b"), 1u);
  EXPECT_EQ(t->Timeout(), 30s);

  auto ctx = testCtx();
  auto r = t->SendProduction(ctx, "  node-b ", envelope());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Accepted && r->Delivered);
  EXPECT_EQ(r->By.NodeID, "node-b");
  ASSERT_TRUE(t->SendProduction(ctx, "node-b", envelope()));

  auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Sequence, 2u);  // channel "production-1", then the frame
  EXPECT_EQ(got[1].Sequence, 4u);
  for (const Frame& f : got) {
    EXPECT_EQ(f.Type, fabricproto::FrameData);
    EXPECT_EQ(f.StreamID, ProductionForwardQUICStreamID);
    EXPECT_EQ(f.TrafficClass, fabricproto::TrafficClassReliable);
    EXPECT_EQ(f.Flags, 0);
    EXPECT_EQ(std::string(f.Payload.begin(), f.Payload.end()), json::marshal(envelope()).value());
  }
  EXPECT_EQ(peer.streams(), 2);  // one session per send
  auto snap = t->Snapshot();
  EXPECT_EQ(snap.RoutePressure.AcquiredTotal, 2u);
  EXPECT_EQ(snap.RoutePressure.ReleasedTotal, 2u);
  EXPECT_TRUE(snap.RouteHealth.Quarantined.empty());
}

TEST(QUICProductionForwardTransport, UnknownNextNodeIsUnavailable) {
  auto carrier = std::make_shared<QUICFabricTransport>();
  auto p =
      NewQUICProductionForwardTransportFromRouteSets({{"  ", FabricRouteSet{}}}, carrier, "node-a");
  EXPECT_TRUE(p->RouteSets().empty());
  auto r = p->SendProduction(testCtx(), "node-b", envelope());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrForwardPeerUnavailable));
  EXPECT_EQ(r.error().message(), "production mesh next peer is unavailable");

  auto s = NewQUICSyntheticTransportFromRouteSets({}, carrier);
  auto e = s->SendSynthetic(testCtx(), "node-b", probe());
  ASSERT_FALSE(e);
  EXPECT_TRUE(is(e.error(), ErrSyntheticPeerUnavailable));
}

// Frames of another sequence or stream are dropped while the right reply is awaited.
TEST(QUICProductionForwardTransport, MatchesTheReplyBySequenceAndStream) {
  ForwardTestPeer peer("node-b", [](const Frame& f) {
    Frame otherSeq = ForwardTestPeer::replyTo(f, resultReply("wrong sequence"));
    otherSeq.Sequence = f.Sequence + 1;
    Frame otherStream = ForwardTestPeer::replyTo(f, resultReply("wrong stream"));
    otherStream.StreamID = SyntheticForwardQUICStreamID;
    return std::vector<Frame>{otherSeq, otherStream, ForwardTestPeer::replyTo(f, resultReply())};
  });
  auto t = NewQUICProductionForwardTransportFromRouteSets(
      setsTo(peer), std::make_shared<QUICFabricTransport>(), "node-a");
  auto r = t->SendProduction(testCtx(), "node-b", envelope());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Delivered);
}

TEST(QUICProductionForwardTransport, OnlyAMismatchedReplyEndsWithTheReplyTimeout) {
  ForwardTestPeer peer("node-b", [](const Frame& f) {
    Frame otherSeq = ForwardTestPeer::replyTo(f, resultReply());
    otherSeq.Sequence = f.Sequence + 100;
    return std::vector<Frame>{otherSeq};
  });
  auto t = NewQUICProductionForwardTransportFromRouteSets(
      setsTo(peer), std::make_shared<QUICFabricTransport>(), "node-a", {.Timeout = 300ms});
  auto r = t->SendProduction(testCtx(), "node-b", envelope());
  ASSERT_FALSE(r);
  // The wait failure is recorded; the router, with no other route to move
  // to, ends the send with its own error.
  EXPECT_TRUE(is(r.error(), ErrFabricRouteNotFound)) << r.error().message();
  auto q = t->Snapshot().RouteHealth.Quarantined;
  ASSERT_EQ(q.count("r-b"), 1u);  // a reply wait that ran out is a route failure
  EXPECT_EQ(q["r-b"].Reason, "context deadline exceeded");
}

TEST(QUICProductionForwardTransport, ErrorRepliesCountAsWorkingRoutes) {
  struct Case {
    std::string reply;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {resultReply("mesh synthetic route is expired"),
       "production mesh next peer is unavailable: mesh synthetic route is expired"},
      {resultReply(" peer text kept as sent "),
       "production mesh next peer is unavailable:  peer text kept as sent "},
      {R"({"result":{},"error":" \t "})", ""},  // blank error: success, all-zero result
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const Case& c : cases) {
    ForwardTestPeer peer("node-b", answerWith(c.reply));
    auto t = NewQUICProductionForwardTransportFromRouteSets(
        setsTo(peer), std::make_shared<QUICFabricTransport>(), "node-a");
    auto r = t->SendProduction(testCtx(), "node-b", envelope());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, ProductionForwardResult{});
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_TRUE(t->Snapshot().RouteHealth.Quarantined.empty()) << c.reply;
    EXPECT_EQ(peer.streams(), 1) << c.reply;
  }
}

TEST(QUICProductionForwardTransport, DeadPrimaryFailsOverToTheStandby) {
  ForwardTestPeer standby("node-b", answerWith(resultReply()));
  FabricRoute primary = directRoute("r-primary", "node-a", "node-b", deadEndpoint(), standby.pin());
  FabricRoute warm =
      directRoute("r-standby", "node-a", "node-b", standby.endpoint(), standby.pin());
  warm.BaseLatencyMs = 40;  // the primary is preferred while healthy
  auto t = NewQUICProductionForwardTransportFromRouteSets(
      {{"node-b", routeSetOf("node-b", {primary, warm})}}, quickCarrier(), "node-a");
  auto r = t->SendProduction(testCtx(), "node-b", envelope());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(standby.received().size(), 1u);

  auto snap = t->Snapshot();
  ASSERT_EQ(snap.RouteHealth.Quarantined.count("r-primary"), 1u);
  const auto& entry = snap.RouteHealth.Quarantined["r-primary"];
  EXPECT_EQ(entry.Failures, 1u);
  EXPECT_EQ(entry.RetryAfter - entry.LastFailure, std::chrono::nanoseconds(30s));
  EXPECT_EQ(snap.RouteHealth.Quarantined.count("r-standby"), 0u);

  // While the quarantine lasts the next send goes straight to the standby.
  ASSERT_TRUE(t->SendProduction(testCtx(), "node-b", envelope()));
  EXPECT_EQ(standby.received().size(), 2u);
  EXPECT_EQ(t->Snapshot().RouteHealth.Quarantined["r-primary"].Failures, 1u);
}

// Clocks the test moves by hand, for the trackers and gates of a
// transport: advance moves both, step only the system clock.
struct SteppedClock {
  std::atomic<std::int64_t> nanos{Time::now().unix_nanos()};
  std::atomic<std::int64_t> steadyNanos{std::chrono::nanoseconds(1h).count()};
  void advance(std::chrono::milliseconds d) {
    nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    steadyNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  void step(std::chrono::seconds d) {
    nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  std::function<Time()> now() {
    return [this] { return Time::from_unix_nanos(nanos.load()); };
  }
  FabricEndpointSteadyClock steady() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNanos.load()));
    };
  }
};

// A peer for node-b's one route that answers only when `answer` says so.
ForwardTestPeer::Handler answerWhen(std::function<bool()> answer) {
  return [answer = std::move(answer)](const Frame& f) {
    if (!answer()) return std::vector<Frame>{};
    return std::vector<Frame>{ForwardTestPeer::replyTo(f, resultReply())};
  };
}

// A transport with node-b's one route, to `peer`, on `clock`; replies are
// waited for 250 ms.
std::shared_ptr<QUICProductionForwardTransport> soleRouteTransport(const ForwardTestPeer& peer,
                                                                   SteppedClock& clock) {
  return NewQUICProductionForwardTransportFromRouteSets(
      setsTo(peer), std::make_shared<QUICFabricTransport>(), "node-a",
      {.Timeout = 250ms, .Now = clock.now(), .SteadyNow = clock.steady()});
}

// The one route toward node-b failed (its reply never came) and is in
// quarantine: with nowhere else to go, sends within a second of the failure
// fail at once, but the first send after that tries the route again, and its
// success ends the quarantine; the link back carries without waiting the
// quarantine's 30 s out.
TEST(QUICProductionForwardTransport, ALoneQuarantinedRouteIsTriedAgainEverySecond) {
  std::atomic<int> frames{0};
  // The first frame goes unanswered.
  ForwardTestPeer peer("node-b", answerWhen([&] { return frames.fetch_add(1) > 0; }));
  SteppedClock clock;
  auto t = soleRouteTransport(peer, clock);

  ASSERT_FALSE(t->SendProduction(testCtx(), "node-b", envelope()));
  ASSERT_EQ(t->Snapshot().RouteHealth.Quarantined.count("r-b"), 1u);

  // Within the second: refused at once, the peer sees nothing.
  clock.advance(500ms);
  auto soon = t->SendProduction(testCtx(), "node-b", envelope());
  ASSERT_FALSE(soon);
  EXPECT_TRUE(is(soon.error(), ErrFabricRouteNotFound)) << soon.error().message();
  EXPECT_EQ(peer.received().size(), 1u);

  // A second on: this send tries the route, and the route is back.
  clock.advance(600ms);
  auto back = t->SendProduction(testCtx(), "node-b", envelope());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(peer.received().size(), 2u);
  EXPECT_TRUE(t->Snapshot().RouteHealth.Quarantined.empty());
  ASSERT_TRUE(t->SendProduction(testCtx(), "node-b", envelope()));
  EXPECT_EQ(peer.received().size(), 3u);
}

// A last-resort try that fails quarantines the route again, and the next
// one waits its second from that failure.
TEST(QUICProductionForwardTransport, AFailedLastResortTryWaitsItsSecondAgain) {
  std::atomic<bool> answer{false};
  ForwardTestPeer peer("node-b", answerWhen([&] { return answer.load(); }));
  SteppedClock clock;
  auto t = soleRouteTransport(peer, clock);

  ASSERT_FALSE(t->SendProduction(testCtx(), "node-b", envelope()));
  clock.advance(1100ms);
  ASSERT_FALSE(t->SendProduction(testCtx(), "node-b", envelope()));  // tried: still silent
  EXPECT_EQ(peer.received().size(), 2u);
  EXPECT_EQ(t->Snapshot().RouteHealth.Quarantined["r-b"].Failures, 2u);
  clock.advance(900ms);
  ASSERT_FALSE(t->SendProduction(testCtx(), "node-b", envelope()));  // not tried
  EXPECT_EQ(peer.received().size(), 2u);
  answer = true;
  clock.advance(200ms);
  ASSERT_TRUE(t->SendProduction(testCtx(), "node-b", envelope()));
  EXPECT_EQ(peer.received().size(), 3u);
}

// The last-resort interval runs on the steady clock: the system clock
// stepped an hour back right after the failure neither holds the next try
// off for the hour nor lets it come before its second.
TEST(QUICProductionForwardTransport, AClockStepBackNeitherHoldsNorHurriesTheLastResortTry) {
  std::atomic<int> frames{0};
  ForwardTestPeer peer("node-b", answerWhen([&] { return frames.fetch_add(1) > 0; }));
  SteppedClock clock;
  auto t = soleRouteTransport(peer, clock);
  ASSERT_FALSE(t->SendProduction(testCtx(), "node-b", envelope()));
  clock.step(-1h);
  clock.advance(500ms);
  ASSERT_FALSE(t->SendProduction(testCtx(), "node-b", envelope()));  // not tried
  EXPECT_EQ(peer.received().size(), 1u);
  clock.advance(600ms);
  auto back = t->SendProduction(testCtx(), "node-b", envelope());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(peer.received().size(), 2u);
}

// A transport toward node-b over two routes to peers that never answer; the
// first is preferred.
std::shared_ptr<QUICProductionForwardTransport> transportOverSilentPeers(
    const ForwardTestPeer& first, const ForwardTestPeer& second, ForwardTransportOptions options) {
  FabricRoute r1 = directRoute("r1", "node-a", "node-b", first.endpoint(), first.pin());
  FabricRoute r2 = directRoute("r2", "node-a", "node-b", second.endpoint(), second.pin());
  r2.BaseLatencyMs = 5;
  return NewQUICProductionForwardTransportFromRouteSets(
      {{"node-b", routeSetOf("node-b", {r1, r2})}}, std::make_shared<QUICFabricTransport>(),
      "node-a", std::move(options));
}

// Two routes whose peers accept and never answer, with a quarantine shorter
// than the reply wait: by the time the second attempt fails the first route
// is healthy again, and the router would move back to it forever.
TEST(QUICProductionForwardTransport, TriesEachRouteOncePerSend) {
  ForwardTestPeer silent1("node-b");
  ForwardTestPeer silent2("node-b");
  // The connect share is not what this is about: a loaded machine's
  // handshake may take longer than it.
  auto t = transportOverSilentPeers(silent1, silent2,
                                    {.Timeout = 250ms, .QuarantineTTL = 100ms, .ConnectShare = 60s});
  auto start = std::chrono::steady_clock::now();
  auto r = t->SendProduction(testCtx(), "node-b", envelope());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // an upper bound, not a speed figure
  EXPECT_EQ(silent1.received().size(), 1u);
  EXPECT_EQ(silent2.received().size(), 1u);
}

// A caller that gives up stops the send at once and quarantines nothing.
TEST(QUICProductionForwardTransport, CallerCancelEndsTheSendWithoutQuarantine) {
  ForwardTestPeer silent1("node-b");
  ForwardTestPeer silent2("node-b");
  // A handshake slower than the connect share would move the send on.
  auto t = transportOverSilentPeers(silent1, silent2, {.ConnectShare = 60s});
  auto [ctx, cancel] = with_cancel(testCtx());
  std::jthread canceller([&, cancel = cancel] {
    for (int i = 0; i < 500 && silent1.received().empty(); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto r = t->SendProduction(ctx, "node-b", envelope());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_TRUE(t->Snapshot().RouteHealth.Quarantined.empty());
  EXPECT_TRUE(silent2.received().empty());
}

// A send toward a next hop that fails (its only route a closed port, as a
// restarted peer's old one) is told to NextHopFailed, once per send; a send
// its caller cancels, or whose connect worked and reply never came, is not.
TEST(QUICProductionForwardTransport, AFailedSendIsToldToNextHopFailed) {
  std::mutex mu;
  std::vector<std::string> told;
  const ForwardTransportOptions options{
      .Timeout = 30s, .NextHopFailed = [&](std::string_view hop, const Error& err) {
        std::lock_guard lk(mu);
        told.push_back(std::string(hop) + " " + err.message());
      }};
  ForwardTestPeer silent("node-b");
  auto gone = NewQUICProductionForwardTransportFromRouteSets(
      {{" node-b ", routeSetOf("node-b", {directRoute("r-b", "node-a", "node-b", deadEndpoint(),
                                                      silent.pin())})}},
      std::make_shared<QUICFabricTransport>(), "node-a", options);
  ASSERT_FALSE(gone->SendProduction(testCtx(), "node-b", envelope()));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with("node-b ")) << told[0];
  }

  auto waiting = NewQUICProductionForwardTransportFromRouteSets(setsTo(silent), quickCarrier(),
                                                                "node-a", options);
  auto [ctx, cancel] = with_cancel(testCtx());
  std::jthread canceller([&, cancel = cancel] {
    for (int i = 0; i < 500 && silent.received().empty(); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  ASSERT_FALSE(waiting->SendProduction(ctx, "node-b", envelope()));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(told.size(), 1u) << "a cancelled send was told";
  }

  // The connect works and the reply never comes: the hop is where the
  // configuration says, so this is not told either.
  ForwardTransportOptions unanswered = options;
  unanswered.Timeout = 200ms;
  auto slow = NewQUICProductionForwardTransportFromRouteSets(setsTo(silent), quickCarrier(),
                                                             "node-a", unanswered);
  ASSERT_FALSE(slow->SendProduction(testCtx(), "node-b", envelope()));
  std::lock_guard lk(mu);
  EXPECT_EQ(told.size(), 1u) << "a send whose reply never came was told";
}

// Both routes refuse the handshake (wrong pin), and their quarantine is over
// before the next attempt fails: the router moves the send back to the
// route tried first, which ends it with the last attempt's error; the
// synthetic send wraps the connect error, the production twin returns it
// alone.
TEST(QUICForwardTransports, ConnectFailureWithoutRerouteReadsPerKind) {
  ForwardTestPeer peer("node-b", answerWith(resultReply()));
  ForwardTestPeer other("node-x");
  auto sets = std::map<std::string, FabricRouteSet>{
      {"node-b",
       routeSetOf("node-b",
                  {directRoute("r1", "node-a", "node-b", peer.endpoint(), other.pin()),
                   directRoute("r2", "node-a", "node-b", peer.endpoint(), other.pin(), "")})}};
  auto carrier = std::make_shared<QUICFabricTransport>();
  const ForwardTransportOptions still{.QuarantineTTL = 1ns};

  auto p = NewQUICProductionForwardTransportFromRouteSets(sets, carrier, "node-a", still);
  auto pr = p->SendProduction(testCtx(), "node-b", envelope());
  ASSERT_FALSE(pr);
  EXPECT_FALSE(is(pr.error(), ErrForwardPeerUnavailable)) << pr.error().message();
  EXPECT_NE(pr.error().message().find("quic peer certificate fingerprint mismatch"),
            std::string::npos)
      << pr.error().message();

  auto s = NewQUICSyntheticTransportFromRouteSets(sets, carrier, still);
  EXPECT_EQ(s->Timeout(), 10s);
  auto sr = s->SendSynthetic(testCtx(), "node-b", probe());
  ASSERT_FALSE(sr);
  EXPECT_TRUE(is(sr.error(), ErrSyntheticPeerUnavailable));
  EXPECT_EQ(sr.error().message(),
            "mesh synthetic next peer is unavailable: " + pr.error().message());
  EXPECT_EQ(s->Endpoints()->Snapshot().size(), 1u);  // one endpoint (address and pin), failed
  EXPECT_EQ(peer.streams(), 0);
}

// Many tasks share one transport: every send gets its own channel, session
// and sequence, and every acquired route is released.
TEST(QUICProductionForwardTransport, ParallelSendsShareOneTransport) {
  ForwardTestPeer peer("node-b", answerWith(resultReply()));
  auto t = NewQUICProductionForwardTransportFromRouteSets(
      setsTo(peer), std::make_shared<QUICFabricTransport>(), "node-a");
  constexpr int kTasks = 8, kSends = 10;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&] {
        for (int j = 0; j < kSends; ++j) {
          if (!t->SendProduction(testCtx(), "node-b", envelope())) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  std::set<std::uint64_t> sequences;
  for (const Frame& f : peer.received()) sequences.insert(f.Sequence);
  EXPECT_EQ(sequences.size(), static_cast<std::size_t>(kTasks * kSends));
  auto pressure = t->Snapshot().RoutePressure;
  EXPECT_EQ(pressure.AcquiredTotal, static_cast<std::uint64_t>(kTasks * kSends));
  EXPECT_EQ(pressure.ReleasedTotal, pressure.AcquiredTotal);
  EXPECT_EQ(pressure.ActiveTotal, 0);
}

// Our own pool refusing a session (the one connection to a healthy next hop
// carries its limit) is not the route's failure: it is returned as it is,
// nothing is quarantined, and the next send goes through once a session ends.
TEST(QUICForwardTransports, LocalStreamLimitRefusalMarksNoRouteFailure) {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  ForwardTestPeer peer("node-b", [&](const Frame& f) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 20s, [&] { return !hold; });
    return std::vector<Frame>{ForwardTestPeer::replyTo(f, resultReply())};
  });
  auto carrier = std::make_shared<QUICFabricTransport>();
  carrier->SetMaxStreamsPerConn(1);
  auto p = NewQUICProductionForwardTransportFromRouteSets(setsTo(peer), carrier, "node-a");
  auto s = NewQUICSyntheticTransportFromRouteSets(setsTo(peer), carrier);

  Result<ProductionForwardResult> first = fail("unset");
  std::jthread inFlight([&] { first = p->SendProduction(testCtx(), "node-b", envelope()); });
  for (int i = 0; i < 1000 && peer.received().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(peer.received().size(), 1u);

  auto refused = p->SendProduction(testCtx(), "node-b", envelope());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "quic fabric stream limit reached");
  auto refusedProbe = s->SendSynthetic(testCtx(), "node-b", probe());
  ASSERT_FALSE(refusedProbe);
  EXPECT_EQ(refusedProbe.error().message(), "quic fabric stream limit reached");
  EXPECT_TRUE(p->Snapshot().RouteHealth.Quarantined.empty());
  EXPECT_TRUE(s->Snapshot().RouteHealth.Quarantined.empty());
  EXPECT_EQ(p->Snapshot().RoutePressure.ActiveTotal, 1);  // only the send in flight

  {
    std::lock_guard lk(mu);
    hold = false;
  }
  cv.notify_all();
  inFlight.join();
  ASSERT_TRUE(first) << first.error().message();
  auto next = p->SendProduction(testCtx(), "node-b", envelope());
  EXPECT_TRUE(next) << next.error().message();
  EXPECT_EQ(p->Snapshot().RoutePressure.ActiveTotal, 0);
}

// Nothing a send toward `t`'s next hop recorded is a failure: no route
// quarantined, no endpoint marked failed.
template <class T>
void expectNoFailureMarked(const T& t) {
  EXPECT_TRUE(t->Snapshot().RouteHealth.Quarantined.empty());
  for (const FabricEndpointMemoryEntry& e : t->Endpoints()->Snapshot()) {
    EXPECT_EQ(e.ConsecutiveFailures, 0u) << e.Endpoint << " " << e.Reason;
    EXPECT_TRUE(e.RetryAfter.is_zero()) << e.Endpoint;
  }
}

// First sends to one healthy next hop on a cold carrier, all begun at once,
// make one handshake between them: none is refused by the peer's bound on
// connections from one address, none counts as a connect failure, the peer
// is neither quarantined nor told failed. Those past the pool's limit of
// sessions per connection wait for a slot.
TEST(QUICForwardTransports, ColdPoolBurstOfFirstSendsMarksNoFailure) {
  for (int burst : {80, 150}) {
    SCOPED_TRACE(fmt::format("{} first sends", burst));
    ForwardTestPeer peer("node-b", answerWith(resultReply()));
    std::atomic<int> told{0};
    auto p = NewQUICProductionForwardTransportFromRouteSets(
        setsTo(peer), std::make_shared<QUICFabricTransport>(), "node-a",
        {.NextHopFailed = [&](std::string_view, const Error&) { told++; }});
    std::mutex mu;
    std::vector<std::string> failures;
    {
      std::latch start(burst);
      std::vector<std::jthread> senders;
      for (int i = 0; i < burst; ++i) {
        senders.emplace_back([&] {
          start.arrive_and_wait();
          auto r = p->SendProduction(testCtx(), "node-b", envelope());
          if (r) return;
          std::lock_guard lk(mu);
          failures.push_back(r.error().message());
        });
      }
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(peer.received().size(), static_cast<std::size_t>(burst));
    EXPECT_EQ(told.load(), 0);
    expectNoFailureMarked(p);
  }
}

// A next hop whose listener is at its bound refuses the handshake for
// capacity: the send fails with that refusal after the carrier's retries
// within its time, but the route is not quarantined, the endpoint not marked
// failed and the next hop not told failed; once a place frees, the next
// send goes through on the same route.
TEST(QUICForwardTransports, CapacityRefusalMarksNoFailureAndPassesOnceAPlaceFrees) {
  platform::quic::Config full;
  full.max_connections = 1;
  ForwardTestPeer peer("node-b", answerWith(resultReply()), full);
  auto holder = platform::quic::Dial(
      testCtx(), peer.endpoint(),
      {.alpn = {FabricQUICALPN}, .pin_sha256 = peer.pin(), .server_name = ""});
  ASSERT_TRUE(holder) << holder.error().message();
  std::atomic<int> told{0};
  auto p = NewQUICProductionForwardTransportFromRouteSets(
      setsTo(peer), std::make_shared<QUICFabricTransport>(), "node-a",
      {.NextHopFailed = [&](std::string_view, const Error&) { told++; }});

  auto [brief, endBrief] = with_timeout(Context::background(), 1500ms);
  auto refused = p->SendProduction(brief, "node-b", envelope());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isFabricCapacityRefusal(refused.error())) << refused.error().message();
  EXPECT_EQ(told.load(), 0);
  expectNoFailureMarked(p);

  holder->close(0, "done");
  auto next = p->SendProduction(testCtx(), "node-b", envelope());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(told.load(), 0);
  expectNoFailureMarked(p);
}

// Whatever leaves an attempt, an exception of the carrier included, gives
// the route's pressure back.
TEST(QUICProductionForwardTransport, PressureIsReleasedWhenTheCarrierThrows) {
  class ThrowingTransport final : public FabricTransport {
   public:
    Status Close() override { return ok(); }
    Result<std::shared_ptr<FabricTransportSession>> Connect(const Context&,
                                                            const FabricTransportTarget&) override {
      throw std::bad_alloc();
    }
  };
  ForwardTestPeer peer("node-b");
  auto t = NewQUICProductionForwardTransportFromRouteSets(
      setsTo(peer), std::make_shared<ThrowingTransport>(), "node-a");
  EXPECT_THROW((void)t->SendProduction(testCtx(), "node-b", envelope()), std::bad_alloc);
  auto pressure = t->Snapshot().RoutePressure;
  EXPECT_EQ(pressure.AcquiredTotal, 1u);
  EXPECT_EQ(pressure.ReleasedTotal, 1u);
  EXPECT_EQ(pressure.ActiveTotal, 0);
}

TEST(QUICSyntheticTransport, CarriesTheEnvelopeOnStream1001) {
  SyntheticEnvelope ack = probe();
  ack.MessageType = "fabric.route_health_ack";
  ack.From = {.ClusterID = "cluster-1", .NodeID = "node-b"};
  ForwardTestPeer peer(
      "node-b", answerWith(json::marshal(quicSyntheticForwardResponse{.Envelope = ack}).value()));
  auto t =
      NewQUICSyntheticTransportFromRouteSets(setsTo(peer), std::make_shared<QUICFabricTransport>());
  auto r = t->SendSynthetic(testCtx(), "node-b", probe());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, ack);
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].StreamID, SyntheticForwardQUICStreamID);
  EXPECT_EQ(got[0].Sequence, 2u);  // after channel "synthetic-1"
  EXPECT_EQ(std::string(got[0].Payload.begin(), got[0].Payload.end()),
            json::marshal(probe()).value());
}

TEST(QUICSyntheticTransport, PeerErrorTextIsWrapped) {
  ForwardTestPeer peer("node-b",
                       answerWith(R"({"envelope":{},"error":"mesh synthetic route not found"})"));
  auto t =
      NewQUICSyntheticTransportFromRouteSets(setsTo(peer), std::make_shared<QUICFabricTransport>());
  auto r = t->SendSynthetic(testCtx(), "node-b", probe());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrSyntheticPeerUnavailable));
  EXPECT_EQ(r.error().message(),
            "mesh synthetic next peer is unavailable: mesh synthetic route not found");
  EXPECT_TRUE(t->Snapshot().RouteHealth.Quarantined.empty());
}

// Node-b as its discovery advertises it: first a private address whose
// datagrams go nowhere, ranked first by the scheduler, then its real QUIC
// listener.
std::map<std::string, FabricRouteSet> setsWithADeadFirstCandidate(const std::string& deadEndpoint,
                                                                  const ForwardTestPeer& peer,
                                                                  const std::string& deadPin = "") {
  const std::string pin = R"({"tls_cert_sha256":")" + peer.pin() + R"("})";
  std::vector<PeerEndpointCandidate> candidates{
      {.EndpointID = "node-b-if-qimvpn0",
       .NodeID = "node-b",
       .Transport = "quic",
       .Address = "quic://" + deadEndpoint,
       .Reachability = "private",
       .ConnectivityMode = "private_lan",
       .Priority = 10,
       .Metadata = deadPin.empty() ? json::Raw{}
                                   : json::Raw{R"({"tls_cert_sha256":")" + deadPin + R"("})"}},
      {.EndpointID = "node-b-quic-fabric",
       .NodeID = "node-b",
       .Transport = "direct_quic",
       .Address = "quic://" + peer.endpoint(),
       .Reachability = "public",
       .Priority = 5,
       .Metadata = json::Raw{pin}},
  };
  return FabricRouteSetsForPeerEndpointCandidates(
      {{"node-b", candidates}},
      {.ClusterID = "cluster-1", .LocalNodeID = "node-a", .DefaultCapacity = 100});
}

// The peer as its discovery advertises it: a private address whose
// datagrams go nowhere (a device address paired with another port), and its
// real QUIC listener. The carrier keeps its own 10 s handshake
// time-out, longer than the caller's deadline, as a route-health probe's.
TEST(QUICSyntheticTransport, UnreachablePreferredCandidateIsLeftWithinTheCallersDeadline) {
  SyntheticEnvelope ack = probe();
  ack.MessageType = "fabric.route_health_ack";
  ForwardTestPeer peer(
      "node-b", answerWith(json::marshal(quicSyntheticForwardResponse{.Envelope = ack}).value()));
  test_support::UDPBlackHole dead("127.0.0.2");
  auto sets = setsWithADeadFirstCandidate(dead.endpoint(), peer);
  // The private address's lower latency estimate makes it the scheduler's choice.
  ASSERT_EQ(flattenFabricRouteSet(sets["node-b"]).size(), 2u);
  auto t = NewQUICSyntheticTransportFromRouteSets(sets, std::make_shared<QUICFabricTransport>());

  auto send = [&] {
    auto [ctx, cancel] = with_timeout(Context::background(), 2s);
    auto r = t->SendSynthetic(ctx, "node-b", probe());
    cancel();
    return r;
  };
  auto first = send();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GT(dead.swallowed(), 0);  // the first-ranked candidate was dialled
  EXPECT_EQ(peer.received().size(), 1u);
  auto health = t->Snapshot().RouteHealth.Quarantined;
  ASSERT_EQ(health.count("node-b-if-qimvpn0"), 1u);
  EXPECT_EQ(health["node-b-if-qimvpn0"].Failures, 1u);
  EXPECT_EQ(health.count("node-b-quic-fabric"), 0u);

  // While the quarantine lasts the working candidate carries every send.
  const int dialled = dead.swallowed();
  for (int i = 0; i < 3; ++i) {
    auto r = send();
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(peer.received().size(), 4u);
  EXPECT_EQ(t->Snapshot().RouteHealth.Quarantined["node-b-if-qimvpn0"].Failures, 1u);
  EXPECT_LE(dead.swallowed(), dialled + 2);  // stray retransmits of the abandoned dial at most
}

// The gateway's downstream pump sends without a deadline of its own, and
// other callers with one far longer than a handshake: a dead first-ranked
// candidate costs such a send about a second, not the carrier's 10 s
// handshake time-out, and the send still succeeds on the live candidate.
TEST(QUICProductionForwardTransport, DeadFirstCandidateCostsASendWithoutADeadlineAboutASecond) {
  for (const bool withDeadline : {false, true}) {
    SCOPED_TRACE(withDeadline ? "60 s deadline" : "no deadline");
    ForwardTestPeer peer("node-b", answerWith(resultReply()));
    test_support::UDPBlackHole dead("127.0.0.2");
    auto sets = setsWithADeadFirstCandidate(dead.endpoint(), peer);
    auto t = NewQUICProductionForwardTransportFromRouteSets(
        sets, std::make_shared<QUICFabricTransport>(), "node-a");
    const Context ctx = withDeadline ? testCtx() : Context::background();
    const auto start = std::chrono::steady_clock::now();
    auto r = t->SendProduction(ctx, "node-b", envelope());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GT(dead.swallowed(), 0);  // the dead candidate was dialled first
    EXPECT_EQ(peer.received().size(), 1u);
    // About 1 s; the bound leaves a loaded sanitizer build room, far below 10 s.
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    EXPECT_EQ(t->Snapshot().RouteHealth.Quarantined.count("node-b-if-qimvpn0"), 1u);
  }
}

// Waits until the black hole has had no datagram for a while (the
// abandoned dial's last packets) and returns its count.
int settled(const test_support::UDPBlackHole& dead) {
  int seen = dead.swallowed();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    if (dead.swallowed() == seen) return seen;
    seen = dead.swallowed();
  }
  return seen;
}

// A configuration re-application builds new forward transports (and may
// build a new carrier); handed the same endpoint memory, they do not dial
// the candidate just found dead first again, while a candidate whose
// address or pin changed is a new endpoint with nothing held against it.
TEST(QUICProductionForwardTransport, AReappliedTransportRemembersTheDeadCandidate) {
  ForwardTestPeer peer("node-b", answerWith(resultReply()));
  test_support::UDPBlackHole dead("127.0.0.2");
  auto memory = std::make_shared<FabricEndpointMemory>();
  auto build = [&](const std::map<std::string, FabricRouteSet>& sets) {
    return NewQUICProductionForwardTransportFromRouteSets(
        sets, std::make_shared<QUICFabricTransport>(), "node-a", {.Endpoints = memory});
  };
  const auto sets = setsWithADeadFirstCandidate(dead.endpoint(), peer, "aa11");
  {
    auto first = build(sets);
    ASSERT_TRUE(first->SendProduction(Context::background(), "node-b", envelope()));
    ASSERT_GT(dead.swallowed(), 0);
  }
  const int dialled = settled(dead);

  auto again = build(sets);
  EXPECT_EQ(again->Endpoints(), memory);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = again->SendProduction(Context::background(), "node-b", envelope());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // no share spent on the dead one
  }
  EXPECT_EQ(settled(dead), dialled) << "the remembered dead candidate was dialled again";
  EXPECT_TRUE(again->Snapshot().RouteHealth.Quarantined.empty());
  EXPECT_EQ(peer.received().size(), 4u);

  // The same address with another pin, and another address: fresh
  // endpoints, not taken out (only placed after the one known to work).
  auto deadRoute = [](const std::map<std::string, FabricRouteSet>& in,
                      const FabricEndpointMemory& m) {
    return findFabricRoute(m.Apply(in.at("node-b"), "node-b"), "node-b-if-qimvpn0").value();
  };
  EXPECT_FALSE(deadRoute(sets, *memory).Healthy);
  test_support::UDPBlackHole moved("127.0.0.2");
  for (const auto& changed : {setsWithADeadFirstCandidate(dead.endpoint(), peer, "bb22"),
                              setsWithADeadFirstCandidate(moved.endpoint(), peer, "aa11")}) {
    EXPECT_TRUE(deadRoute(changed, *memory).Healthy);
  }
}

// Once a candidate has worked, untried or formerly dead ones come after it,
// also when their quarantine is over: each would cost a packet its share.
TEST(QUICProductionForwardTransport, ACandidateThatWorkedIsDialledBeforeOnesThatDidNot) {
  ForwardTestPeer peer("node-b", answerWith(resultReply()));
  test_support::UDPBlackHole dead("127.0.0.2");
  std::atomic<std::int64_t> offset{0};
  const Time base = Time::now();
  const auto steadyBase = std::chrono::steady_clock::now();
  auto t = NewQUICProductionForwardTransportFromRouteSets(
      setsWithADeadFirstCandidate(dead.endpoint(), peer), std::make_shared<QUICFabricTransport>(),
      "node-a",
      {.Now = [&] { return base + std::chrono::seconds(offset.load()); },
       .SteadyNow = [&] { return steadyBase + std::chrono::seconds(offset.load()); }});
  ASSERT_TRUE(t->SendProduction(Context::background(), "node-b", envelope()));
  ASSERT_GT(dead.swallowed(), 0);
  const int dialled = settled(dead);
  offset = 3600;  // every quarantine over
  ASSERT_TRUE(t->Snapshot().RouteHealth.Quarantined.empty());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t->SendProduction(Context::background(), "node-b", envelope()));
  }
  EXPECT_EQ(settled(dead), dialled) << "the dead candidate was dialled before the working one";
  EXPECT_EQ(peer.received().size(), 4u);
}

// A route that fails at once (here a pin mismatch, like an unreachable
// network) right after the send left a silent one still moves the send on
// to the routes left.
TEST(QUICProductionForwardTransport, AQuickFailureAfterADeadCandidateStillMovesOn) {
  ForwardTestPeer peer("node-b", answerWith(resultReply()));
  ForwardTestPeer other("node-x");
  test_support::UDPBlackHole dead("127.0.0.2");
  FabricRoute silent = directRoute("r-silent", "node-a", "node-b", dead.endpoint(), peer.pin());
  FabricRoute refused = directRoute("r-refused", "node-a", "node-b", peer.endpoint(), other.pin());
  FabricRoute live = directRoute("r-live", "node-a", "node-b", peer.endpoint(), peer.pin());
  refused.BaseLatencyMs = 5;
  live.BaseLatencyMs = 40;
  auto t = NewQUICProductionForwardTransportFromRouteSets(
      {{"node-b", routeSetOf("node-b", {silent, refused, live})}},
      std::make_shared<QUICFabricTransport>(), "node-a");
  auto r = t->SendProduction(Context::background(), "node-b", envelope());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(peer.received().size(), 1u);
  const auto quarantined = t->Snapshot().RouteHealth.Quarantined;
  EXPECT_EQ(quarantined.count("r-silent"), 1u);
  EXPECT_EQ(quarantined.count("r-refused"), 1u);
}

// The system clock was an hour ahead when a candidate failed and has been
// stepped back since: the endpoint's quarantine still ends when its time on
// the steady clock has passed, and a re-applied transport dials it first
// again.
TEST(QUICProductionForwardTransport, AClockStepBackDoesNotHoldARememberedQuarantine) {
  ForwardTestPeer peer("node-b", answerWith(resultReply()));
  test_support::UDPBlackHole dead("127.0.0.2");
  const auto sets = setsWithADeadFirstCandidate(dead.endpoint(), peer);
  auto memory = std::make_shared<FabricEndpointMemory>(300ms);
  auto ahead = NewQUICProductionForwardTransportFromRouteSets(
      sets, std::make_shared<QUICFabricTransport>(), "node-a",
      {.Now = [] { return Time::now() + 1h; }, .Endpoints = memory});
  ASSERT_TRUE(ahead->SendProduction(Context::background(), "node-b", envelope()));
  ASSERT_GT(dead.swallowed(), 0);
  auto deadRoute = [&] {
    return findFabricRoute(memory->Apply(sets.at("node-b"), "node-b"), "node-b-if-qimvpn0").value();
  };
  EXPECT_FALSE(deadRoute().Healthy);  // quarantined
  std::this_thread::sleep_for(400ms);  // its 300 ms are over
  EXPECT_TRUE(deadRoute().Healthy) << "the candidate stayed quarantined for the clock's step";
}

// A candidate whose last connect worked, behind a slow path (its first
// Initial lost, 250 ms each way), takes longer than the connect share to
// answer: it is still the one used, and it is not quarantined for being
// slow. An untried or formerly dead one still gets only the share (the
// dead-candidate tests above).
TEST(QUICProductionForwardTransport, ASlowCandidateThatWorkedBeforeIsWaitedFor) {
  ForwardTestPeer slowPeer("node-b", answerWith(resultReply()));
  ForwardTestPeer other("node-b", answerWith(resultReply()));
  test_support::UDPSlowRelay slow("127.0.0.3", slowPeer.endpoint(), 250ms);
  FabricRoute best = directRoute("r-slow", "node-a", "node-b", slow.endpoint(), slowPeer.pin());
  FabricRoute next = directRoute("r-other", "node-a", "node-b", other.endpoint(), other.pin());
  next.BaseLatencyMs = 40;
  auto memory = std::make_shared<FabricEndpointMemory>();
  // A connect to it worked before (an earlier transport's, since rebuilt).
  memory->MarkSuccess({.PeerID = "node-b", .Endpoint = slow.endpoint(), .PeerCertSHA256 = slowPeer.pin()},
                      {});
  auto t = NewQUICProductionForwardTransportFromRouteSets(
      {{"node-b", routeSetOf("node-b", {best, next})}}, std::make_shared<QUICFabricTransport>(),
      "node-a", {.Endpoints = memory});
  const auto start = std::chrono::steady_clock::now();
  auto r = t->SendProduction(testCtx(), "node-b", envelope());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(slow.dropped(), 1);
  EXPECT_GT(took, forwardConnectShare)  // it did outlast the share
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(slowPeer.received().size(), 1u);
  EXPECT_TRUE(other.received().empty());
  EXPECT_TRUE(t->Snapshot().RouteHealth.Quarantined.empty());
  EXPECT_TRUE(memory->Proven(
      {.PeerID = "node-b", .Endpoint = slow.endpoint(), .PeerCertSHA256 = slowPeer.pin()}));
}

// The last route left keeps the whole time: a peer reached only over a slow
// handshake is not cut off by the bounded share.
TEST(QUICProductionForwardTransport, TheOnlyRouteIsDialledWithoutTheBoundedShare) {
  ForwardTestPeer peer("node-b", answerWith(resultReply()));
  test_support::UDPBlackHole dead("127.0.0.2");
  auto t = NewQUICProductionForwardTransportFromRouteSets(
      {{"node-b", routeSetOf("node-b", {directRoute("r-b", "node-a", "node-b", dead.endpoint(),
                                                    peer.pin())})}},
      std::make_shared<QUICFabricTransport>(), "node-a");
  auto [ctx, cancel] = with_timeout(Context::background(), 2500ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = t->SendProduction(ctx, "node-b", envelope());
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace qim::mesh

namespace qim::mesh {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Replies as a peer may send them: a null or missing result is the zero
// record, a blank error is none, anything unparsable is the parser's error.
TEST(QUICForwardReplies, DecodeTolerantOfAbsenceStrictOnForm) {
  auto zero = decodeQUICProductionForwardResponse(bytes(R"({"result":null,"error":"  "})"));
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(*zero, ProductionForwardResult{});
  EXPECT_TRUE(decodeQUICProductionForwardResponse(bytes("{}")).has_value());

  auto refused = decodeQUICProductionForwardResponse(bytes(R"({"result":null,"error":" x "})"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrForwardPeerUnavailable));
  EXPECT_EQ(refused.error().message(), "production mesh next peer is unavailable:  x ");

  for (std::string_view bad : {"", "{} {}", R"({"result":[]})", R"({"error":5})", "[1,"}) {
    auto r = decodeQUICProductionForwardResponse(bytes(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(is(r.error(), ErrForwardPeerUnavailable)) << bad;
  }
  for (std::string_view bad : {"", "{} {}", R"({"envelope":[]})", R"({"envelope":{"ttl":1.5}})"}) {
    EXPECT_FALSE(decodeQUICSyntheticForwardResponse(bytes(bad))) << bad;
  }
}

}  // namespace
}  // namespace qim::mesh

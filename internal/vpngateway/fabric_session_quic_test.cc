// The fabric-session packet transport against the real QUIC fabric server on
// loopback: the dialer's eight streams, batches acknowledged and delivered
// into the server node's inbox, the frame cut, Close, and an idle session
// kept alive past the read time-out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/fabric/fabric_quic_server.h"
#include "internal/fabric/fabric_quic_transport.h"
#include "internal/platform/quic/errors.h"
#include "internal/platform/quic/node_cert.h"
#include "internal/platform/sanitizer_test_util.h"
#include "internal/vpnflow/packet_test_util.h"
#include "internal/vpngateway/fabric_session_delivery.h"
#include "internal/vpngateway/fabric_session_transport.h"
#include "internal/vpngateway/fabric_vpn_packet.h"

namespace qim::vpnruntime {
namespace {

namespace quic = platform::quic;
using namespace std::chrono_literals;

const quic::NodeCertificate& cert() {
  static const quic::NodeCertificate c = quic::make_node_certificate("node-b").value();
  return c;
}

Packet tcpSYN() { return testing::ipv4({.proto = 6, .payload = testing::tcpSegment(0x02)}); }
Packet udp(std::size_t n) {
  return testing::ipv4({.proto = 17, .payload = testing::udpDatagram(n)});
}

// Counts the server's session events by name.
class Events {
 public:
  mesh::FabricSessionEventLogger logger() {
    return [this](const mesh::FabricSessionEventLogEntry& e) {
      std::lock_guard lk(mu_);
      ++counts_[std::string(e.SessionEvent)];
      cv_.notify_all();
    };
  }
  bool waitFor(std::string_view event, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return counts_[std::string(event)] >= n; });
  }
  int count(std::string_view event) {
    std::lock_guard lk(mu_);
    return counts_[std::string(event)];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
};

// Passes the session's frames on and counts the acknowledgements among them.
class AckCounter final : public FabricSessionFrameReceiver {
 public:
  explicit AckCounter(std::shared_ptr<FabricSessionFrameReceiver> in) : in_(std::move(in)) {}
  mesh::FabricReceiveQueue<Error>& Errors() override { return in_->Errors(); }
  mesh::FabricReceiveQueue<fabricproto::Frame>& Frames() override { return in_->Frames(); }
  Result<fabricproto::Frame> Receive(const Context& ctx) override {
    auto f = in_->Receive(ctx);
    if (f && f->Type == fabricproto::FrameAck) {
      std::lock_guard lk(mu_);
      acks_.push_back({f->StreamID, f->Sequence});
    }
    return f;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> acks() {
    std::lock_guard lk(mu_);
    return acks_;
  }

 private:
  std::shared_ptr<FabricSessionFrameReceiver> in_;
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> acks_;
};

struct Road {
  Events events;
  FabricPacketInboxPtr serverInbox = NewFabricPacketInbox(64);
  std::shared_ptr<FabricVPNSessionDelivery> delivery = NewFabricVPNSessionDelivery(serverInbox);
  std::shared_ptr<mesh::QUICFabricServer> server;
  mesh::QUICFabricTransport carrier;
  std::shared_ptr<mesh::FabricTransportSession> session;
  std::map<std::string, std::vector<std::uint64_t>> byClass;
  std::uint64_t base = 0;
  // The session's per-frame read time-out (and its dial's), scaled like the dial.
  std::chrono::nanoseconds sessionTimeout = 3s * sanitizer::kSanitizerSlowdown;

  void SetUp() {
    auto s = mesh::StartQUICFabricServer(Context::background(),
                                         {.ListenAddr = "127.0.0.1:0",
                                          .TLSConfig = quic::node_server_tls(cert(), {}),
                                          .Logger = events.logger(),
                                          .SessionDataHandler = delivery->Handler()});
    ASSERT_TRUE(s) << s.error().message();
    server = *s;
    // A handshake under a sanitizer on a loaded machine can take seconds.
    const auto dialTime = 3s * sanitizer::kSanitizerSlowdown;
    auto [ctx, cancel] = with_timeout(Context::background(), dialTime);
    auto conn = carrier.Connect(ctx, {.PeerID = "node-b",
                                      .Endpoint = *server->Addr(),
                                      .Transport = "quic",
                                      .PeerCertSHA256 = cert().sha256,
                                      .Timeout = sessionTimeout,
                                      .InboundBuffer = 256,
                                      .ErrorBuffer = 16});
    ASSERT_TRUE(conn) << conn.error().message();
    session = *conn;
    // The dialer's stream set: four interactive (class 3), four bulk (5).
    base = static_cast<std::uint64_t>(Time::now().unix_nanos());
    const std::pair<std::string, fabricproto::TrafficClass> classes[] = {
        {"interactive", fabricproto::TrafficClassInteractive},
        {"bulk", fabricproto::TrafficClassBulk}};
    for (std::uint64_t c = 0; c < 2; ++c) {
      for (std::uint64_t shard = 0; shard < 4; ++shard) {
        const std::uint64_t id = base + c * 4 + shard;
        ASSERT_TRUE(session->Send(ctx, {.Type = fabricproto::FrameOpenStream,
                                        .TrafficClass = classes[c].second,
                                        .StreamID = id}));
        byClass[classes[c].first].push_back(id);
      }
    }
    ASSERT_TRUE(events.waitFor("stream_opened", 8));
  }

  FabricSessionPacketTransportConfig config(std::shared_ptr<FabricSessionFrameReceiver> receiver) {
    return {.Sender = FabricSessionFrameIO(session),
            .Receiver = std::move(receiver),
            .Inbox = NewFabricPacketInbox(64),
            .StreamID = byClass["interactive"][0],
            .VPNConnectionID = "vpn-1",
            .SendDirection = "gateway_to_client",
            .ReceiveDirection = "client_to_gateway",
            .StreamIDsByTrafficClass = byClass};
  }

  // Batches that reached the server node's inbox for the client side.
  std::vector<std::vector<Packet>> delivered(std::size_t n) {
    std::vector<std::vector<Packet>> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto got = serverInbox->Receive(Context::background(), "vpn-1", "gateway_to_client", 10s);
      if (!got || got->empty()) break;
      out.push_back(*got);
    }
    return out;
  }
};

class FabricSessionQUICTest : public ::testing::Test {
 protected:
  void SetUp() override { road.SetUp(); }
  Road road;
};

TEST_F(FabricSessionQUICTest, BatchesAreAcknowledgedAndDeliveredAtTheNextHop) {
  ASSERT_EQ(road.byClass["interactive"],
            (std::vector<std::uint64_t>{road.base, road.base + 1, road.base + 2, road.base + 3}));
  ASSERT_EQ(road.byClass["bulk"], (std::vector<std::uint64_t>{road.base + 4, road.base + 5,
                                                              road.base + 6, road.base + 7}));
  auto acks = std::make_shared<AckCounter>(
      std::dynamic_pointer_cast<FabricSessionFrameReceiver>(FabricSessionFrameIO(road.session)));
  FabricSessionPacketTransport t(road.config(acks));

  const std::vector<Packet> batch = {tcpSYN(), udp(100), udp(200), udp(300)};
  ASSERT_TRUE(t.SendGatewayPacketBatch(Context::background(), batch));
  auto got = road.delivered(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<Packet>{batch[0]}));
  EXPECT_EQ(got[1], (std::vector<Packet>{batch[1], batch[2], batch[3]}));

  // The acknowledgements come back on the session (sequence 1 on each of the
  // two streams) and are consumed by the receive.
  for (int i = 0; i < 50 && acks->acks().size() < 2; ++i) {
    auto r = t.ReceiveGatewayPacketBatch(Context::background(), 100ms);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
  }
  auto seen = acks->acks();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, 1u);
  EXPECT_EQ(seen[1].second, 1u);
  EXPECT_NE(seen[0].first, seen[1].first);
  EXPECT_EQ(road.delivery->Delivered(), 2u);

  // A data frame whose payload does not decode is acknowledged, counted and
  // dropped; the session goes on.
  auto [ctx, cancel] = with_timeout(Context::background(), 3s);
  ASSERT_TRUE(road.session->Send(ctx, {.Type = fabricproto::FrameData,
                                       .TrafficClass = fabricproto::TrafficClassBulk,
                                       .StreamID = road.base + 4,
                                       .Sequence = 99,
                                       .Payload = {'n', 'o', 'p', 'e'}}));
  ASSERT_TRUE(road.events.waitFor("data", 3));
  for (int i = 0; i < 50 && acks->acks().size() < 3; ++i) {
    ASSERT_TRUE(t.ReceiveGatewayPacketBatch(Context::background(), 100ms));
  }
  ASSERT_EQ(acks->acks().size(), 3u);
  EXPECT_EQ(acks->acks()[2], (std::pair<std::uint64_t, std::uint64_t>{road.base + 4, 99}));
  EXPECT_EQ(road.delivery->Undecodable(), 1u);
  EXPECT_EQ(road.delivery->LastError(), "invalid fabric vpn packet payload: short payload");
  ASSERT_TRUE(t.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{udp(5)}));
  EXPECT_EQ(road.delivered(1).size(), 1u);

  // Close twice: eight close-stream frames, once.
  ASSERT_TRUE(t.Close());
  ASSERT_TRUE(t.Close());
  ASSERT_TRUE(road.events.waitFor("stream_closed", 8));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(road.events.count("stream_closed"), 8);
  auto snap = t.Snapshot();
  EXPECT_EQ(snap["close_stream_frames"].json(), "8");
  EXPECT_EQ(snap["close_errors"].json(), "0");
  auto after = t.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{udp(5)});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "quic fabric session is closed");
}

TEST_F(FabricSessionQUICTest, AFullGroupTravelsAsTwoFrames) {
  FabricSessionPacketTransport t(road.config(
      std::dynamic_pointer_cast<FabricSessionFrameReceiver>(FabricSessionFrameIO(road.session))));
  std::vector<Packet> batch(2048, udp(972));  // 1000-byte IPv4 packets, one flow
  ASSERT_EQ(batch[0].size(), 1000u);
  ASSERT_TRUE(t.SendGatewayPacketBatch(Context::background(), batch));
  auto got = road.delivered(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size() + got[1].size(), 2048u);
  auto snap = t.Snapshot();
  EXPECT_EQ(snap["last_batch_frame_count"].json(), "2");
  EXPECT_EQ(snap["split_batch_count"].json(), "1");
  ASSERT_TRUE(t.Close());
}

TEST_F(FabricSessionQUICTest, AnIdleSessionOutlivesTheReadTimeout) {
  FabricSessionPacketTransport t(road.config(
      std::dynamic_pointer_cast<FabricSessionFrameReceiver>(FabricSessionFrameIO(road.session))));
  // The gateway's download pump waits on the session all along; without the
  // keep-alive its read would end the session after 3 s.
  auto r = t.ReceiveGatewayPacketBatch(Context::background(), 4500ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_GE(t.KeepAlivePings(), 3u);
  ASSERT_TRUE(t.SendGatewayPacketBatch(Context::background(), std::vector<Packet>{udp(10)}));
  EXPECT_EQ(road.delivered(1).size(), 1u);
  ASSERT_TRUE(t.Close());
}

// The session's own read time-out (the QUIC stream's deadline error, which
// also reads as a deadline) fails the receive: a dead session is a download
// failure, not a quiet wait that found nothing.
TEST(FabricSessionQUICTimeoutTest, TheSessionReadTimeoutIsTheReceiveError) {
  Road road;
  road.sessionTimeout = 300ms;
  road.SetUp();
  if (::testing::Test::HasFatalFailure()) return;
  auto cfg = road.config(
      std::dynamic_pointer_cast<FabricSessionFrameReceiver>(FabricSessionFrameIO(road.session)));
  cfg.KeepAliveInterval = 0s;  // nothing is written, so nothing comes back
  FabricSessionPacketTransport t(std::move(cfg));
  auto r = t.ReceiveGatewayPacketBatch(Context::background(), 5s);
  ASSERT_FALSE(r) << "a receive on a timed-out session returned " << r->size() << " packets";
  EXPECT_TRUE(is(r.error(), quic::ErrDeadline)) << r.error().message();
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();

  // The caller's own deadline still ends a wait quietly on the ended session.
  auto again = t.ReceiveGatewayPacketBatch(Context::background(), 50ms);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->empty());
  (void)t.Close();
}

}  // namespace
}  // namespace qim::vpnruntime

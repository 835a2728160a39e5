// The VPN packet WebSocket mode over real loopback: a Beast client against
// the node's Handler, a recording ingress, signed service-channel leases made
// with a test key, and the dev control plane as the fallback upstream.
#include "internal/mesh/vpn_packet_websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "internal/mesh/http_surface_test_util.h"
#include "internal/mesh/vpn_packet_websocket_test_util.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/sanitizer_test_util.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using namespace qim::mesh::testing;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;

const std::string kDirectWS = "/api/v1/clusters/c1/vpn-connections/v1/tunnel/client/packets/ws";
const std::string kChannelWS =
    "/api/v1/clusters/c1/fabric/service-channels/ch1/vpn-connections/v1/packets/ws";
const std::string kToken = "qim_svc_ws";

// An ingress that also notes when each send and receive arrived, can hold
// each send a while or until the test lets it go, and counts the uploads a
// connection dropped.
class TimedIngress : public ExtendedIngress, public VPNPacketIngressUploadDrops {
 public:
  Status SendClientPacketBatchWithTrafficClass(const Context& ctx, std::string_view cluster,
                                               std::string_view vpn, std::string_view cls,
                                               std::vector<VPNPacket> packets) override {
    const int now = ++inFlight_;
    for (int seen = maxInFlight_; now > seen && !maxInFlight_.compare_exchange_weak(seen, now);) {
    }
    auto st = ExtendedIngress::SendClientPacketBatchWithTrafficClass(ctx, cluster, vpn, cls,
                                                                     std::move(packets));
    // Noted once recorded, so that a test that saw the send can read it.
    note(sendTimes_);
    {
      std::unique_lock lk(gateMu_);
      ctx.wait(gateCv_, lk, [&] { return !gateClosed_; });
    }
    ctx.sleep_for(std::chrono::milliseconds(holdMs_.load()));
    --inFlight_;
    return st;
  }
  void RecordClientUploadDropped(const vpnqueue::DropCounts& drops) override {
    std::lock_guard lk(times_);
    drops_ += drops;
  }
  // Each send returns this long after it was recorded.
  void set_send_hold(std::chrono::milliseconds d) { holdMs_ = d.count(); }
  // While closed, each send returns only once it opens.
  void close_gate() {
    std::lock_guard lk(gateMu_);
    gateClosed_ = true;
  }
  void open_gate() {
    {
      std::lock_guard lk(gateMu_);
      gateClosed_ = false;
    }
    gateCv_.notify_all();
  }
  int maxInFlight() const { return maxInFlight_; }
  vpnqueue::DropCounts drops() const {
    std::lock_guard lk(times_);
    return drops_;
  }
  std::uint64_t dropped() const { return drops().total(); }
  Result<std::vector<VPNPacket>> ReceiveClientPacketBatch(
      const Context& ctx, std::string_view cluster, std::string_view vpn,
      std::chrono::milliseconds timeout) override {
    note(receiveTimes_);
    return ExtendedIngress::ReceiveClientPacketBatch(ctx, cluster, vpn, timeout);
  }
  std::vector<Clock::time_point> sendTimes() const {
    std::lock_guard lk(times_);
    return sendTimes_;
  }
  std::size_t receiveCount() const {
    std::lock_guard lk(times_);
    return receiveTimes_.size();
  }
  bool waitSends(std::size_t n, std::chrono::milliseconds within) const {
    return waitUntil([&] { return sendTimes().size() >= n; }, within);
  }
  bool waitReceives(std::size_t n, std::chrono::milliseconds within) const {
    return waitUntil([&] { return receiveCount() >= n; }, within);
  }
  // Until the connections told of `n` dropped packets.
  bool waitDrops(std::uint64_t n, std::chrono::milliseconds within) const {
    return waitUntil([&] { return dropped() >= n; }, within);
  }

 private:
  template <class Done>
  static bool waitUntil(Done&& done, std::chrono::milliseconds within) {
    for (auto end = Clock::now() + within; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (done()) return true;
    }
    return false;
  }
  void note(std::vector<Clock::time_point>& v) {
    std::lock_guard lk(times_);
    v.push_back(Clock::now());
  }
  mutable std::mutex times_;
  std::vector<Clock::time_point> sendTimes_, receiveTimes_;
  std::atomic<long long> holdMs_{0};
  std::mutex gateMu_;
  std::condition_variable_any gateCv_;
  bool gateClosed_ = false;
  std::atomic<int> inFlight_{0}, maxInFlight_{0};
  vpnqueue::DropCounts drops_;  // under times_
};

// An IPv4 UDP packet of the flow from port `port` (and from an address of
// its own, since lanes go by addresses), carrying `seq` and padded to `size`
// bytes.
VPNPacket udpPacket(std::uint16_t port, std::uint32_t seq, std::size_t size = 32) {
  VPNPacket p(std::max<std::size_t>(size, 32), 0);
  p[0] = 0x45;
  p[9] = 17;
  const std::uint8_t addrs[8] = {
      10, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 10, 0, 0, 2};
  std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
  p[20] = static_cast<std::uint8_t>(port >> 8);
  p[21] = static_cast<std::uint8_t>(port);
  p[23] = 53;
  for (int i = 0; i < 4; ++i) p[28 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  return p;
}
// A port whose flow takes another upload lane than the flow from `port`.
std::uint16_t portOnAnotherLane(std::uint16_t port) {
  std::uint16_t other = port + 1;
  while (vpnWebSocketUploadLane(udpPacket(other, 0)) == vpnWebSocketUploadLane(udpPacket(port, 0)))
    ++other;
  return other;
}
std::uint16_t udpPort(const VPNPacket& p) { return static_cast<std::uint16_t>(p[20] << 8 | p[21]); }
std::uint32_t udpSeq(const VPNPacket& p) {
  return std::uint32_t{p[28]} << 24 | std::uint32_t{p[29]} << 16 | std::uint32_t{p[30]} << 8 |
         p[31];
}

fabricServiceChannelDataPlaneContract contract(std::string policy) {
  return {.SchemaVersion = "qim.fabric_service_channel_data_plane.v1",
          .Mode = "fabric_primary",
          .WorkingDataTransport = "fabric_service_channel",
          .SteadyStateTransport = "fabric_route",
          .BackendRelayPolicy = std::move(policy),
          .ServiceNeutral = true,
          .ProtocolAgnostic = true,
          .LogicalFlowMode = "multi_flow_isolated",
          .RequiredFlowIsolationClasses = {"vpn_packet", "control"}};
}

class HeldPolls;

class VPNWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = authority::Ed25519Signer::generate();
    ASSERT_TRUE(k);
    key.emplace(*k);
    ingress->set_max_wait(50ms);
  }
  Server server(std::string base = "") {
    return Server{.Local = {.ClusterID = "c1", .NodeID = "n1"},
                  .FabricServiceChannelLogger = records.logger(),
                  .VPNPacketIngress = ingress,
                  .BackendProxyBaseURL = std::move(base),
                  .ClusterAuthorityPublicKey = key->public_key_base64(),
                  .VPNPacketDownloadBacklog = backlog};
  }
  void serve(Server s) { loop = std::make_unique<Loopback>(surfaceHandler(std::move(s))); }
  void startControlPlane(devcp::CoreRouteOptions routes = {}) {
    auto started = devcp::ControlPlane::start({});
    ASSERT_TRUE(started) << started.error().message();
    cp = std::move(*started);
    ASSERT_TRUE(devcp::register_core_routes(*cp, std::move(routes)));
  }

  // Headers of a signed lease under `policy`; `status` "degraded_fallback"
  // forces the fallback.
  std::vector<std::pair<std::string, std::string>> leaseHeaders(
      std::string policy, std::string status = "active", std::chrono::milliseconds lifetime = 1h,
      std::string_view vpnConnectionID = "v1") const {
    return leaseHeadersUntil(std::move(policy), std::move(status), Time::now() + lifetime,
                             vpnConnectionID);
  }
  std::vector<std::pair<std::string, std::string>> leaseHeadersUntil(
      std::string policy, std::string status, Time expiresAt,
      std::string_view vpnConnectionID = "v1") const {
    LeaseDraft d;
    d.set("schema_version", "\"qim.fabric_service_channel_lease_authority.v1\"");
    d.set("channel_id", "\"ch1\"");
    d.set("cluster_id", "\"c1\"");
    d.set("resource_id", jsonString(vpnConnectionID));
    d.set("service_class", "\"vpn_packets\"");
    d.set("status", jsonString(status));
    d.set("selected_entry_node_id", "\"n1\"");
    d.set("allowed_channels", "[\"vpn_packet\"]");
    d.set("token_hash", jsonString(fabricServiceChannelTokenHash(kToken)));
    d.set("expires_at", jsonString(expiresAt.format_rfc3339()));
    d.set("data_plane", json::marshal(contract(std::move(policy))).value_or(""));
    d.set("primary_route", "{\"route_id\":\"r1\",\"status\":\"active\"}");
    const std::string payload = d.text();
    return {
        {"X-QIM-Service-Channel-Token", kToken},
        {"X-QIM-Service-Channel-Authority-Payload", rawURL64(payload)},
        {"X-QIM-Service-Channel-Authority-Signature", rawURL64(signatureRecord(*key, payload))}};
  }

  // Sends may carry several uploads: waits for their packets.
  bool waitSentPackets(std::size_t n, std::chrono::milliseconds within) const {
    for (auto end = Clock::now() + within; Clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      std::size_t got = 0;
      for (const auto& send : ingress->sends()) got += send.packets.size();
      if (got >= n) return true;
    }
    return false;
  }

  // The node served against a control plane whose download polls `held`
  // keeps, and a client of the direct route once the first poll is held;
  // null, the test failed, when either does not come.
  std::unique_ptr<WsClient> connectWhileAPollIsHeld(const HeldPolls& held);

  std::vector<FabricServiceChannelAccessLogEntry> violations() const {
    std::vector<FabricServiceChannelAccessLogEntry> out;
    for (auto& e : records.entries()) {
      if (e.Event == FabricServiceChannelEventDataPlaneViolation) out.push_back(e);
    }
    return out;
  }

  std::optional<authority::Ed25519Signer> key;
  std::shared_ptr<TimedIngress> ingress = std::make_shared<TimedIngress>();
  std::shared_ptr<VPNPacketDownloadBacklog> backlog = std::make_shared<VPNPacketDownloadBacklog>();
  RecordLog records;
  std::unique_ptr<Loopback> loop;
  std::unique_ptr<devcp::ControlPlane> cp;
};

TEST_F(VPNWebSocketTest, UploadReachesTheIngressWithItsClass) {
  serve(server());
  WsClient c(loop->addr(), kDirectWS, {{"X-QIM-Traffic-Class", " Control "}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.status(), 101);
  ASSERT_FALSE(c.send(batchOf({pkt("one"), pkt("two")})));
  ASSERT_TRUE(ingress->waitSends(1, 5s));
  auto sends = ingress->sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].cluster, "c1");
  EXPECT_EQ(sends[0].vpn, "v1");
  EXPECT_EQ(sends[0].traffic_class, "control");
  EXPECT_TRUE(sends[0].with_class);
  ASSERT_EQ(sends[0].packets.size(), 2u);
  EXPECT_EQ(text(sends[0].packets[1]), "two");
}

TEST_F(VPNWebSocketTest, QueuedPacketsArriveAsOneMessage) {
  serve(server());
  WsClient c(loop->addr(), kDirectWS);
  ASSERT_TRUE(c.ok());
  ingress->deliver({pkt("a"), pkt("bb"), pkt("ccc")});
  auto m = c.read();
  ASSERT_TRUE(m) << c.last_error();
  EXPECT_EQ(*m, batchOf({pkt("a"), pkt("bb"), pkt("ccc")}));
}

TEST_F(VPNWebSocketTest, PacketsLeftByAnHTTPDownloadComeFirst) {
  backlog->put("c1", "v1", {pkt("left"), pkt("over")});
  serve(server());
  WsClient c(loop->addr(), kDirectWS);
  ASSERT_TRUE(c.ok());
  auto m = c.read();
  ASSERT_TRUE(m) << c.last_error();
  EXPECT_EQ(*m, batchOf({pkt("left"), pkt("over")}));
}

// A full backlog (about 1 MiB) and a poll larger than one message go out in
// messages a client reads (262144 bytes at most), every packet once, in order.
TEST_F(VPNWebSocketTest, NoMessageCarriesMoreThanTheBatchLimit) {
  // No age bound: a loaded machine may hold the first packets past it
  // before the last message goes out, and this case is about sizes.
  backlog = std::make_shared<VPNPacketDownloadBacklog>(
      VPNPacketDownloadBacklog::Options{.discipline = vpnqueue::limitsOnly});
  backlog->put("c1", "v1", numberedPackets(0, 700));
  ingress->deliver(numberedPackets(700, 300));
  serve(server());
  WsClient c(loop->addr(), kDirectWS);
  ASSERT_TRUE(c.ok());
  int next = 0;
  while (next < 1000) {
    auto m = c.read();
    ASSERT_TRUE(m) << c.last_error() << " after packet " << next;
    EXPECT_LE(m->size(), maxVPNWebSocketMessageBytes);
    auto got = decodeVPNIngressPacketBatch(*m);
    ASSERT_TRUE(got) << got.error().message();
    for (const VPNPacket& p : *got) ASSERT_EQ(packetNumber(p), next++);
  }
  EXPECT_EQ(backlog->dropped(), 0u);
}

TEST_F(VPNWebSocketTest, TextMessagesAreSkipped) {
  serve(server());
  WsClient c(loop->addr(), kDirectWS);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c.send("hello", /*binary=*/false));
  ASSERT_FALSE(c.send(batchOf({pkt("after")})));
  ASSERT_TRUE(ingress->waitSends(1, 5s));
  EXPECT_EQ(text(ingress->sends()[0].packets[0]), "after");
  EXPECT_FALSE(c.ended_within(200ms));
}

struct MessageCase {
  std::string name;
  std::string message;
  bool closes;
};
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class VPNWebSocketMessageTest : public VPNWebSocketTest,
                                public ::testing::WithParamInterface<MessageCase> {};

TEST_P(VPNWebSocketMessageTest, ClosesOnlyForABadMessage) {
  const MessageCase& c = GetParam();
  serve(server());
  WsClient ws(loop->addr(), kDirectWS);
  ASSERT_TRUE(ws.ok());
  ASSERT_FALSE(ws.send(c.message));
  // A good message is sent on first, however long a busy machine takes.
  if (!c.closes) {
    ASSERT_TRUE(ingress->waitSends(1, 30s));
  }
  // A sanitizer build may take longer than 300 ms over a full message.
  EXPECT_EQ(ws.ended_within((c.closes ? 5000ms : 300ms) * sanitizer::kSanitizerSlowdown), c.closes);
  EXPECT_EQ(ingress->sends().size(), c.closes ? 0u : 1u);
}

// Four items of 65532 bytes fill 262144 bytes exactly.
std::string fullMessage() {
  std::vector<VPNPacket> packets(4, VPNPacket(65532, 0x45));
  return batchOf(packets);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, VPNWebSocketMessageTest,
    ::testing::Values(MessageCase{"ZeroLengthItem", std::string("\0\0\0\0", 4), true},
                      MessageCase{"TruncatedItem", std::string("\0\0\0\x09zz", 6), true},
                      MessageCase{"ShortHeader", std::string("\0\0", 2), true},
                      MessageCase{"AtTheLimit", fullMessage(), false},
                      MessageCase{"OneByteOverTheLimit", fullMessage() + "x", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(VPNWebSocketTest, IdleConnectionIsPingedAfterFifteenSeconds) {
  serve(server());
  WsClient c(loop->addr(), kDirectWS);
  ASSERT_TRUE(c.ok());
  const auto start = Clock::now();
  EXPECT_FALSE(c.read(17s));  // no data message; the ping is collected meanwhile
  auto pings = c.pings();
  ASSERT_GE(pings.size(), 1u);
  EXPECT_EQ(pings[0], "qim-vpn");
  EXPECT_GE(Clock::now() - start, 15s);
}

TEST_F(VPNWebSocketTest, BusyConnectionIsStillPingedEveryFifteenSeconds) {
  serve(server());
  WsClient c(loop->addr(), kDirectWS);
  ASSERT_TRUE(c.ok());
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) {
      ingress->deliver({pkt("tick")});
      // Slower than the writer's poll: some polls come up empty in between.
      std::this_thread::sleep_for(80ms);
    }
  });
  const auto end = Clock::now() + 20s;
  std::size_t messages = 0;
  while (Clock::now() < end) {
    if (!c.read(2s)) break;
    ++messages;
  }
  stop = true;
  feeder.join();
  EXPECT_GT(messages, 100u);
  // Data messages do not move the idle mark: the empty polls in between
  // ping 15 s after the start, and not again within the next 15 s.
  auto pings = c.pings();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0], "qim-vpn");
}

// A client that answers pings stays up well past the read deadline, idle
// or only downloading (it sends nothing but pongs, so it is pinged while
// data flows too).
TEST_F(VPNWebSocketTest, ClientsThatAnswerPingsStayUp) {
  constexpr auto kInterval = 1s;
  Server s = server();
  s.VPNWebSocketPingInterval = kInterval;
  serve(std::move(s));
  for (bool downloading : {false, true}) {
    SCOPED_TRACE(downloading ? "downloading" : "idle");
    WsClient c(loop->addr(), kDirectWS);
    ASSERT_TRUE(c.ok());
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      while (downloading && !stop) {
        ingress->deliver({pkt("tick")});
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto end = Clock::now() + 4 * vpnWebSocketReadDeadlinePings * kInterval;
    std::size_t messages = 0;
    bool up = true;
    while (up && Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (c.read(left)) {
        ++messages;
      } else {
        up = c.last_error() == "timeout";
      }
    }
    stop = true;
    feeder.join();
    EXPECT_TRUE(up) << c.last_error();
    EXPECT_GE(c.pings().size(), 3u);
    if (downloading) {
      EXPECT_GT(messages, 50u);
    }
  }
}

// Every packet of a flow, whole or fragmented, with or without IPv6
// extension headers before its upper layer, takes one lane; flows of other
// addresses spread over the lanes.
TEST(VPNWebSocketUploadLaneTest, EveryPacketOfAFlowTakesOneLane) {
  auto v4 = [](std::uint8_t src, bool moreFragments, std::uint16_t offset, bool udpHeader) {
    VPNPacket p(udpHeader ? 36 : 28, 0);
    p[0] = 0x45;
    p[6] = static_cast<std::uint8_t>((moreFragments ? 0x20 : 0) | (offset >> 8));
    p[7] = static_cast<std::uint8_t>(offset);
    p[9] = 17;
    const std::uint8_t addrs[8] = {10, 0, 0, src, 10, 0, 0, 2};
    std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
    if (udpHeader) {
      p[20] = 0x30;  // ports
      p[21] = static_cast<std::uint8_t>(offset + 7);
      p[23] = 53;
    }
    return p;
  };
  // An IPv6 UDP packet from fd00::<src>, after the extension headers named
  // (0 hop-by-hop, 60 destination options, 51 authentication, 44 fragment).
  auto v6 = [](std::uint8_t src, std::vector<std::uint8_t> chain, std::uint16_t offset,
               bool udpHeader) {
    VPNPacket p(40, 0);
    p[0] = 0x60;
    p[8] = 0xfd;
    p[23] = src;
    p[24] = 0xfd;
    p[39] = 2;
    chain.push_back(17);
    p[6] = chain.front();
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      const std::uint8_t next = chain[i + 1];
      std::vector<std::uint8_t> ext;
      if (chain[i] == 44) {
        ext = {next, 0, static_cast<std::uint8_t>(offset >> 5),
               static_cast<std::uint8_t>(offset << 3 | 1), 0, 0, 0, 9};
      } else if (chain[i] == 51) {
        ext.assign(16, 0);  // (2 + 2) * 4 bytes
        ext[0] = next;
        ext[1] = 2;
      } else {
        ext.assign(16, 0);  // (1 + 1) * 8 bytes
        ext[0] = next;
        ext[1] = 1;
      }
      p.insert(p.end(), ext.begin(), ext.end());
    }
    if (udpHeader) {
      const std::uint8_t udp[8] = {0x30, static_cast<std::uint8_t>(offset + 7), 0, 53, 0, 8, 0, 0};
      p.insert(p.end(), std::begin(udp), std::end(udp));
    }
    return p;
  };
  const struct {
    std::string_view name;
    std::vector<VPNPacket> flow;
  } cases[] = {
      {"ipv4 whole and fragments",
       {v4(1, false, 0, true), v4(1, true, 0, true), v4(1, true, 185, false),
        v4(1, false, 370, false)}},
      {"ipv6 whole, fragments and extension headers",
       {v6(1, {}, 0, true), v6(1, {44}, 0, true), v6(1, {44}, 185, false),
        v6(1, {0, 44}, 370, false), v6(1, {0, 60}, 0, true), v6(1, {51, 44}, 0, true),
        v6(1, {0, 43, 60, 44}, 185, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t lane = vpnWebSocketUploadLane(c.flow.front());
    EXPECT_LT(lane, vpnWebSocketUploadSendsInFlight);
    for (std::size_t i = 0; i < c.flow.size(); ++i) {
      EXPECT_EQ(vpnWebSocketUploadLane(c.flow[i]), lane) << "packet " << i;
    }
  }
  std::set<std::size_t> v4Lanes, v6Lanes;
  for (std::uint8_t src = 1; src <= 32; ++src) {
    v4Lanes.insert(vpnWebSocketUploadLane(v4(src, false, 0, true)));
    v6Lanes.insert(vpnWebSocketUploadLane(v6(src, {}, 0, true)));
  }
  EXPECT_GE(v4Lanes.size(), 2u);
  EXPECT_GE(v6Lanes.size(), 2u);
  // What is not IP, or is cut short, takes a lane and never reads past its end.
  for (const VPNPacket& odd : {VPNPacket{}, VPNPacket{0x45}, VPNPacket(20, 0x41),
                               VPNPacket(40, 0x60), [&] {
                                 VPNPacket p = v6(1, {0, 44}, 0, false);
                                 p.resize(42);
                                 return p;
                               }()}) {
    EXPECT_LT(vpnWebSocketUploadLane(odd), vpnWebSocketUploadSendsInFlight);
  }
  EXPECT_EQ(vpnWebSocketUploadLane(VPNPacket(20, 0x41)), 0u);
}

// Messages are read as they come, while earlier ones are being sent: sends
// of different flows overlap, at most vpnWebSocketUploadSendsInFlight at
// once, and each flow's packets reach the ingress in the order sent.
TEST_F(VPNWebSocketTest, SendsInFlightOverlapAndKeepEachFlowInOrder) {
  Server s = server();
  s.VPNWebSocketUploadQueue = vpnqueue::limitsOnly;  // only the order is tested here
  serve(std::move(s));
  // Sends wait until two are in flight at once.
  ingress->close_gate();
  WsClient c(loop->addr(), kDirectWS);
  ASSERT_TRUE(c.ok());
  constexpr int kFlows = 16, kPerFlow = 6;
  for (int i = 0; i < kFlows * kPerFlow; ++i) {
    ASSERT_FALSE(c.send(batchOf({udpPacket(static_cast<std::uint16_t>(1000 + i % kFlows),
                                           static_cast<std::uint32_t>(i / kFlows))})));
  }
  ASSERT_TRUE(ingress->waitSends(2, 30s));
  ingress->open_gate();
  ASSERT_TRUE(waitSentPackets(kFlows * kPerFlow, 60s));
  std::map<std::uint16_t, std::vector<std::uint32_t>> seqs;
  for (const auto& send : ingress->sends()) {
    for (const auto& p : send.packets) seqs[udpPort(p)].push_back(udpSeq(p));
  }
  ASSERT_EQ(seqs.size(), std::size_t{kFlows});
  for (const auto& [port, got] : seqs) {
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5})) << "flow from port " << port;
  }
  EXPECT_GE(ingress->maxInFlight(), 2);
  EXPECT_LE(ingress->maxInFlight(), static_cast<int>(vpnWebSocketUploadSendsInFlight));
  EXPECT_EQ(ingress->dropped(), 0u);
}

// Each send waits for its far end, so what one flow queued meanwhile goes
// in the next send, in order: a flow moves its window per round trip, not
// one message.
TEST_F(VPNWebSocketTest, UploadsQueuedBehindASendGoInTheNextSendTogether) {
  const struct {
    std::string_view name;
    std::size_t messages, packetsPerMessage, packetBytes;
    std::vector<std::vector<std::uint32_t>> sends;  // message numbers each send carried
  } cases[] = {
      {"small", 10, 1, 100, {{0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}},
      // The lane's byte share is one message: what it holds goes in one send.
      {"large", 2, 2, 60000, {{0, 0}, {1, 1, 2, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ingress = std::make_shared<TimedIngress>();
    ingress->set_max_wait(50ms);
    Server s = server();
    s.VPNWebSocketUploadQueue = vpnqueue::limitsOnly;
    serve(std::move(s));
    WsClient ws(loop->addr(), kDirectWS);
    ASSERT_TRUE(ws.ok());
    auto message = [&](std::uint32_t n) {
      return batchOf(std::vector<VPNPacket>(c.packetsPerMessage, udpPacket(2000, n, c.packetBytes)));
    };
    ingress->close_gate();
    ASSERT_FALSE(ws.send(message(0)));
    ASSERT_TRUE(ingress->waitSends(1, 30s));
    for (std::uint32_t n = 1; n <= c.messages; ++n) ASSERT_FALSE(ws.send(message(n)));
    // Read after the others: once its own lane sends it, they all wait in theirs.
    ASSERT_FALSE(ws.send(batchOf({udpPacket(portOnAnotherLane(2000), 0)})));
    ASSERT_TRUE(ingress->waitSends(2, 30s));
    ingress->open_gate();
    ASSERT_TRUE(waitSentPackets((c.messages + 1) * c.packetsPerMessage + 1, 30s));
    std::this_thread::sleep_for(100ms);
    std::vector<std::vector<std::uint32_t>> sends;
    for (const auto& send : ingress->sends()) {
      if (udpPort(send.packets.at(0)) != 2000) continue;
      auto& seqs = sends.emplace_back();
      for (const auto& p : send.packets) seqs.push_back(udpSeq(p));
    }
    EXPECT_EQ(sends, c.sends);
    EXPECT_EQ(ingress->dropped(), 0u);
  }
}

// What waits behind a slow send is no standing queue: it all leaves with
// the next send, however long the slow one took; only the connection's
// bytes bound it, the lane holding the most dropping its oldest (one flow's
// window on a slow path may use what the other lanes leave), and past the
// lane's maximum wait (a bound on memory) what no send took since it came,
// each counted by the ingress under its cause, and the connection carries on.
TEST_F(VPNWebSocketTest, UploadsWaitingForASlowSendAreBoundedByBytesNotByTheirWait) {
  const struct {
    std::string_view name;
    std::size_t packetsPerMessage, packetBytes;
    std::uint32_t queued;  // messages 1 to queued wait behind the slow one
    std::chrono::milliseconds laneMaxWait;
    std::vector<std::uint32_t> sent;  // message numbers; 0 the slow one, queued + 1 the last
    vpnqueue::DropCounts drops;       // packets
  } cases[] = {
      // Messages 1-3 wait out the first send and leave together.
      {"wait", 1, 100, 3, vpnqueue::stalledReceiverMaxWait, {0, 1, 4}, {}},
      // Three messages of about 195 KB, past a lane's even share of the
      // bound, all wait in the room the other lanes leave.
      {"one lane's window", 3, 65000, 3, vpnqueue::stalledReceiverMaxWait, {0, 1, 2, 3, 4}, {}},
      // Seven pass the connection's bound: the oldest two give way.
      {"bytes", 3, 65000, 7, vpnqueue::stalledReceiverMaxWait, {0, 3, 4, 5, 6, 7, 8},
       {.full = 6}},
      // Messages 1-3 outwait a lane bound cut to 100 ms while the slow send
      // holds the lane: stalled, gone before the next send.
      {"stalled", 1, 100, 3, 100ms, {0, 4}, {.stalled = 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ingress = std::make_shared<TimedIngress>();
    ingress->set_max_wait(50ms);
    Server s = server();
    s.VPNWebSocketUploadQueue.maxWait = c.laneMaxWait;
    serve(std::move(s));
    WsClient ws(loop->addr(), kDirectWS);
    ASSERT_TRUE(ws.ok());
    auto message = [&](std::uint32_t n) {
      std::vector<VPNPacket> packets;
      for (std::size_t i = 0; i < c.packetsPerMessage; ++i) {
        packets.push_back(udpPacket(2000, n, c.packetBytes));
      }
      return batchOf(packets);
    };
    ingress->close_gate();
    ASSERT_FALSE(ws.send(message(0)));
    ASSERT_TRUE(ingress->waitSends(1, 30s));
    for (std::uint32_t n = 1; n <= c.queued; ++n) ASSERT_FALSE(ws.send(message(n)));
    // Read after the others: once its own lane sends it, they all wait in theirs.
    ASSERT_FALSE(ws.send(batchOf({udpPacket(portOnAnotherLane(2000), 0)})));
    ASSERT_TRUE(ingress->waitSends(2, 30s));
    // What waits behind the slow send ages past a lane bound cut short (no
    // other event marks it).
    if (c.laneMaxWait < vpnqueue::stalledReceiverMaxWait) {
      std::this_thread::sleep_for(2 * c.laneMaxWait);
    }
    ingress->open_gate();
    // The last one goes once what waited behind the slow send has left:
    // sent (the other lane's send beside) or dropped.
    ASSERT_TRUE(ingress->waitSends(c.sent.size(), 30s));
    ASSERT_TRUE(ingress->waitDrops(c.drops.total(), 30s));
    ASSERT_FALSE(ws.send(message(c.queued + 1)));
    ASSERT_TRUE(ingress->waitSends(c.sent.size() + 1, 30s));
    std::this_thread::sleep_for(200ms);
    std::vector<std::uint32_t> sent;
    for (const auto& send : ingress->sends()) {
      if (udpPort(send.packets.at(0)) == 2000) sent.push_back(udpSeq(send.packets.at(0)));
    }
    EXPECT_EQ(sent, c.sent);
    const vpnqueue::DropCounts drops = ingress->drops();
    EXPECT_EQ(drops.standing, c.drops.standing);
    EXPECT_EQ(drops.stalled, c.drops.stalled);
    EXPECT_EQ(drops.full, c.drops.full);
  }
}

// A ping to the host a UDP flood goes to may share the flood's lane (the
// lane goes by addresses and protocol) and even its messages; within the
// lane each flow waits apart, so past the connection's bound the flood
// gives way, not the ping that came in one of its messages, and below the
// bound nothing is dropped.
TEST_F(VPNWebSocketTest, APingInAFloodsLaneAndMessagesIsNotDroppedForTheFlood) {
  // An ICMP echo request with the flood's addresses (those of udpPacket's
  // port), whose lane is the flood's.
  auto echo = [](std::uint16_t port) {
    VPNPacket p = udpPacket(port, 0, 84);
    p[9] = 1;
    p[20] = 8;
    p[26] = 0x12;
    p[27] = 0x34;
    return p;
  };
  std::uint16_t port = 2000;
  while (vpnWebSocketUploadLane(echo(port)) != vpnWebSocketUploadLane(udpPacket(port, 0))) ++port;
  const struct {
    std::string_view name;
    std::uint32_t queued;        // flood messages behind the slow send, the ping in the first
    vpnqueue::DropCounts drops;  // packets
  } cases[] = {
      {"below the bound", 3, {}},
      // Seven messages of about 195 KB pass the connection's bound: the
      // flood's two oldest give way, the first one's ping stays.
      {"past the bound", 7, {.full = 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ingress = std::make_shared<TimedIngress>();
    ingress->set_max_wait(50ms);
    Server s = server();
    s.VPNWebSocketUploadQueue = vpnqueue::limitsOnly;  // the bytes bound alone
    serve(std::move(s));
    WsClient ws(loop->addr(), kDirectWS);
    ASSERT_TRUE(ws.ok());
    auto flood = [&](std::uint32_t n) {
      return std::vector<VPNPacket>(3, udpPacket(port, n, 65000));
    };
    ingress->close_gate();
    ASSERT_FALSE(ws.send(batchOf(flood(0))));
    ASSERT_TRUE(ingress->waitSends(1, 30s));
    for (std::uint32_t n = 1; n <= c.queued; ++n) {
      std::vector<VPNPacket> message = flood(n);
      if (n == 1) message.push_back(echo(port));
      ASSERT_FALSE(ws.send(batchOf(message)));
    }
    // Read after the others: once its own lane sends it, they all wait in theirs.
    ASSERT_FALSE(ws.send(batchOf({udpPacket(portOnAnotherLane(port), 0)})));
    ASSERT_TRUE(ingress->waitSends(2, 30s));
    ASSERT_TRUE(ingress->waitDrops(c.drops.total(), 30s));
    ingress->open_gate();
    const std::size_t floodPackets = 3 * (c.queued + 1) - c.drops.total();
    // The flood's last packets leave after the ping, which joins the first
    // send its turn comes in; then the other lane's packet.
    ASSERT_TRUE(waitSentPackets(floodPackets + 1, 30s));
    std::this_thread::sleep_for(100ms);
    std::size_t pings = 0, flooded = 0;
    for (const auto& send : ingress->sends()) {
      for (const auto& p : send.packets) {
        if (p[9] == 1) ++pings;
        if (p[9] == 17 && udpPort(p) == port) ++flooded;
      }
    }
    EXPECT_EQ(pings, 1u);
    EXPECT_EQ(flooded, floodPackets);
    const vpnqueue::DropCounts drops = ingress->drops();
    EXPECT_EQ(drops.standing, 0u);
    EXPECT_EQ(drops.stalled, 0u);
    EXPECT_EQ(drops.full, c.drops.full);
  }
}

TEST_F(VPNWebSocketTest, BlockedFallbackRetriesAnUploadThenDropsItWithOneViolation) {
  for (int i = 0; i < 6; ++i) ingress->script_send(std::unexpected(ErrRouteNotFound));
  serve(server());
  WsClient c(loop->addr(), kChannelWS, leaseHeaders("disabled"));
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c.send(batchOf({pkt("lost")})));
  ASSERT_TRUE(ingress->waitSends(6, 30s));
  // The last wait follows the sixth failure before the batch is dropped.
  for (int i = 0; i < 1500 && violations().empty(); ++i) std::this_thread::sleep_for(20ms);
  auto times = ingress->sendTimes();
  ASSERT_EQ(times.size(), 6u);
  for (std::size_t n = 1; n < times.size(); ++n) {
    EXPECT_GE(times[n] - times[n - 1], std::chrono::milliseconds(75 + 50 * (n - 1))) << n;
  }
  auto v = violations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].ViolationStatus, "fabric_route_send_failed_backend_fallback_blocked");
  EXPECT_EQ(v[0].ViolationReason, "mesh synthetic route not found");
  EXPECT_EQ(v[0].BackendRelayPolicy, "disabled");
  EXPECT_EQ(v[0].Method, "");
  EXPECT_EQ(v[0].Path, "");
  // Still open: the next upload goes through.
  ASSERT_FALSE(c.send(batchOf({pkt("next")})));
  ASSERT_TRUE(ingress->waitSends(7, 5s));
}

TEST_F(VPNWebSocketTest, BlockedFallbackPollsAgainAfterFourFailingAttempts) {
  for (int i = 0; i < 4; ++i) ingress->script_receive(std::unexpected(ErrRouteNotFound));
  serve(server());
  WsClient c(loop->addr(), kChannelWS, leaseHeaders("disabled"));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(ingress->waitReceives(6, 5s));
  EXPECT_TRUE(violations().empty());
  // Nothing was sent, and the connection is still open.
  EXPECT_FALSE(c.read(200ms));
  EXPECT_EQ(c.last_error(), "timeout");
}

TEST_F(VPNWebSocketTest, BlockedFallbackEndsOnAPollThatCannotBeRetried) {
  ingress->script_receive(std::unexpected(Error("gateway gone")));
  serve(server());
  WsClient c(loop->addr(), kChannelWS, leaseHeaders("disabled"));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c.ended_within(5s));
  auto v = violations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].ViolationStatus, "fabric_route_receive_failed_backend_fallback_blocked");
  EXPECT_EQ(v[0].ViolationReason, "gateway gone");
}

TEST_F(VPNWebSocketTest, ForcedFallbackUnderDisabledPolicyIsOneViolationAndTheEnd) {
  serve(server());
  WsClient c(loop->addr(), kChannelWS, leaseHeaders("disabled", "degraded_fallback"));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c.ended_within(5s));
  auto v = violations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].ViolationStatus, "backend_fallback_blocked_by_policy");
  EXPECT_EQ(v[0].ViolationReason, "mesh synthetic route not found");
  EXPECT_EQ(ingress->receiveCount(), 0u);
  EXPECT_EQ(records.entries().size(), 2u);  // the access, then the violation
}

TEST_F(VPNWebSocketTest, DirectUploadFailureWithoutBaseURLEndsTheConnection) {
  ingress->script_send(std::unexpected(Error("gateway refused")));
  serve(server());
  WsClient c(loop->addr(), kDirectWS);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c.send(batchOf({pkt("x")})));
  EXPECT_TRUE(c.ended_within(5s));
  EXPECT_TRUE(records.entries().empty());  // direct routes record nothing
}

TEST_F(VPNWebSocketTest, DirectUploadFailureIsPostedToTheControlPlane) {
  startControlPlane();
  ingress->script_send(std::unexpected(Error("gateway refused")));
  serve(server(cp->base_url()));
  WsClient c(loop->addr(), kDirectWS);
  ASSERT_TRUE(c.ok());
  const std::string body = batchOf({pkt("via-cp")});
  ASSERT_FALSE(c.send(body));
  ASSERT_TRUE(cp->wait_for_calls("client_packets_send", 1, 5s));
  auto call = cp->calls("client_packets_send")[0];
  EXPECT_EQ(call.path, "/api/v1/clusters/c1/vpn-connections/v1/tunnel/client/packets");
  EXPECT_EQ(call.raw_query, "batch=true");
  EXPECT_EQ(call.body, body);
  EXPECT_EQ(call.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(call.headers.get("X-QIM-Entry-Node"), "n1");
  EXPECT_EQ(call.headers.get("X-QIM-Entry-Cluster"), "c1");
  EXPECT_FALSE(c.ended_within(100ms));
}

// Every pass-on place held by the client's own address: the post of a failed
// upload is refused for capacity. The upload is dropped and counted, and the
// connection carries on (forced to the control plane as well as falling
// back to it).
TEST_F(VPNWebSocketTest, AnUploadPostRefusedForCapacityIsDroppedAndTheConnectionGoesOn) {
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced fallback" : "fallback after a failed send");
    ingress = std::make_shared<TimedIngress>();
    ingress->set_max_wait(50ms);
    startControlPlane();
    if (!forced) ingress->script_send(std::unexpected(Error("gateway refused")));
    serve(server(cp->base_url()));
    std::optional<WsClient> client;
    if (forced) {
      client.emplace(loop->addr(), kChannelWS,
                     leaseHeaders("degraded_fallback_only", "degraded_fallback"));
    } else {
      client.emplace(loop->addr(), kDirectWS);
    }
    WsClient& c = *client;
    ASSERT_TRUE(c.ok());
    std::vector<VPNPassOnPlace> held;
    for (std::size_t i = 0; i < maxConcurrentVPNPassOnCalls; ++i) {
      held.push_back(takeVPNPassOnPlace(Context::background(), "127.0.0.1"));
      ASSERT_TRUE(held.back());
    }
    ASSERT_FALSE(c.send(batchOf({pkt("refused")})));
    for (auto until = Clock::now() + 30s; ingress->dropped() == 0 && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ingress->dropped(), 1u);
    EXPECT_EQ(ingress->drops().full, 1u) << "no room";
    EXPECT_EQ(cp->calls("client_packets_send").size(), 0u);
    held.clear();
    ASSERT_FALSE(c.send(batchOf({pkt("after")})));
    if (forced) {
      EXPECT_TRUE(cp->wait_for_calls("client_packets_send", 1, 30s));
    } else {
      ASSERT_TRUE(ingress->waitSends(2, 30s));
      EXPECT_EQ(text(ingress->sends()[1].packets[0]), "after");
    }
    EXPECT_FALSE(c.ended_within(100ms));
  }
}

// The inbox failing and every pass-on place held by the client's own address:
// the control plane's poll is refused for capacity, which ends nothing; once
// places free, the control plane is polled.
TEST_F(VPNWebSocketTest, AFailingInboxWithThePassOnFullKeepsTheConnection) {
  startControlPlane();
  for (int i = 0; i < 5000; ++i) ingress->script_receive(std::unexpected(Error("gateway gone")));
  std::vector<VPNPassOnPlace> held;
  for (std::size_t i = 0; i < maxConcurrentVPNPassOnCalls; ++i) {
    held.push_back(takeVPNPassOnPlace(Context::background(), "127.0.0.1"));
    ASSERT_TRUE(held.back());
  }
  // The connection's own place says whether it is still served.
  auto places = std::make_shared<VPNWebSocketPlaces>(4);
  Server s = server(cp->base_url());
  s.VPNWebSocketPlaces = places;
  serve(std::move(s));
  WsClient c(loop->addr(), kDirectWS);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(places->used(), 1u);
  // Past the poll's wait for a place, refused: still served.
  std::this_thread::sleep_for(vpnPassOnPlaceWait + 3s);
  EXPECT_EQ(places->used(), 1u);
  EXPECT_EQ(cp->calls("client_packets_receive").size(), 0u);
  held.clear();
  EXPECT_TRUE(cp->wait_for_calls("client_packets_receive", 1, 30s));
  EXPECT_EQ(places->used(), 1u);
  EXPECT_FALSE(c.ended_within(100ms));
}

// Control-plane download polls that each wait until the test releases
// them (or 20 s pass, or the node goes away), then answer what the test
// gave: a batch, or 204 for none. Copies share the polls.
class HeldPolls {
 public:
  devcp::RouteHandler handler() const {
    return [st = st_](http::ResponseWriter& w, http::Request& r, const devcp::Params&) {
      std::unique_lock lk(st->mu);
      const std::size_t n = st->arrived++;
      st->cv.notify_all();
      r.context().wait_until(st->cv, lk, steady_after(20s), [&] { return st->answers.size() > n; });
      const std::vector<VPNPacket> answer =
          st->answers.size() > n ? st->answers[n] : std::vector<VPNPacket>{};
      lk.unlock();
      if (answer.empty()) {
        w.write_header(204);
      } else {
        w.header().set("Content-Type", std::string(VPNPacketBatchMediaType));
        w.write_header(200);
        (void)w.write(batchOf(answer));
      }
      lk.lock();
      ++st->answered;
    };
  }
  // Until `n` polls have arrived since the start.
  bool waitArrived(std::size_t n, std::chrono::milliseconds within) const {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, within, [&] { return st_->arrived >= n; });
  }
  // The oldest poll not yet released answers `packets`.
  void release(std::vector<VPNPacket> packets) const {
    std::lock_guard lk(st_->mu);
    st_->answers.push_back(std::move(packets));
    st_->cv.notify_all();
  }
  std::size_t answered() const {
    std::lock_guard lk(st_->mu);
    return st_->answered;
  }
  std::size_t arrived() const {
    std::lock_guard lk(st_->mu);
    return st_->arrived;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::size_t arrived = 0, answered = 0;
    std::vector<std::vector<VPNPacket>> answers;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

std::unique_ptr<WsClient> VPNWebSocketTest::connectWhileAPollIsHeld(const HeldPolls& held) {
  startControlPlane({.handlers = {{"client_packets_receive", held.handler()}}});
  if (HasFatalFailure()) return nullptr;
  serve(server(cp->base_url()));
  auto c = std::make_unique<WsClient>(loop->addr(), kDirectWS);
  if (!c->ok()) {
    ADD_FAILURE() << "handshake: " << c->handshake_error();
    return nullptr;
  }
  if (!held.waitArrived(1, 5s * sanitizer::kSanitizerSlowdown)) {
    ADD_FAILURE() << "no control-plane poll arrived";
    return nullptr;
  }
  return c;
}

// What reaches the inbox while the control plane holds its poll goes out
// then, not once the poll ends; the poll's answer follows.
TEST_F(VPNWebSocketTest, InboxPacketsGoOutWhileTheControlPlaneHoldsItsPoll) {
  HeldPolls held;
  auto c = connectWhileAPollIsHeld(held);
  ASSERT_TRUE(c);
  ingress->deliver({pkt("from-inbox")});
  auto first = c->read(5s * sanitizer::kSanitizerSlowdown);
  ASSERT_TRUE(first) << c->last_error();
  EXPECT_EQ(*first, batchOf({pkt("from-inbox")}));
  EXPECT_EQ(held.answered(), 0u);  // the poll is still held
  held.release({pkt("from-cp")});
  auto second = c->read(5s * sanitizer::kSanitizerSlowdown);
  ASSERT_TRUE(second) << c->last_error();
  EXPECT_EQ(*second, batchOf({pkt("from-cp")}));
}

// An idle connection holds one control-plane poll for its long wait, while
// the inbox is still asked every turn (a download never waits behind the
// held poll); it used to poll the control plane for 50 ms about ten times a
// second.
TEST_F(VPNWebSocketTest, AnIdleConnectionHoldsOneControlPlanePoll) {
  HeldPolls held;
  auto c = connectWhileAPollIsHeld(held);
  ASSERT_TRUE(c);
  const std::size_t ingressPolls = ingress->receiveCount();
  ASSERT_TRUE(ingress->waitReceives(ingressPolls + 20, 20s));
  EXPECT_EQ(held.arrived(), 1u);
  // What reaches the inbox still goes out at once.
  ingress->deliver({pkt("while-held")});
  auto m = c->read(5s * sanitizer::kSanitizerSlowdown);
  ASSERT_TRUE(m) << c->last_error();
  EXPECT_EQ(*m, batchOf({pkt("while-held")}));
  EXPECT_EQ(held.arrived(), 1u);
  held.release({});
  ASSERT_TRUE(cp->wait_for_calls("client_packets_receive", 1, 5s));
  auto call = cp->calls("client_packets_receive")[0];
  EXPECT_EQ(call.raw_query,
            "batch=true&timeout_ms=" + std::to_string(vpnWebSocketIdlePollWait.count()));
  EXPECT_EQ(call.headers.get("Accept"), "application/vnd.qim.vpn-packet-batch.v1");
  EXPECT_EQ(call.headers.get("X-QIM-Entry-Node"), "n1");
}

// Rounds of inbox arrivals during a held poll and the poll's answer: every
// packet reaches the client once, each source's in order, and the control
// plane is asked as before.
TEST_F(VPNWebSocketTest, InboxAndControlPlanePacketsAllArriveInTheirOrder) {
  struct Round {
    int inbox;  // packets reaching the inbox during the held poll, one at a time
    int cp;     // packets in the poll's answer
  };
  const std::vector<Round> rounds = {{2, 0}, {0, 3}, {4, 2}, {1, 1}, {0, 0}, {3, 5}};
  HeldPolls held;
  startControlPlane({.handlers = {{"client_packets_receive", held.handler()}}});
  serve(server(cp->base_url()));
  WsClient c(loop->addr(), kDirectWS);
  ASSERT_TRUE(c.ok());
  int inboxSent = 0, cpSent = 0;
  for (std::size_t n = 0; n < rounds.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(held.waitArrived(n + 1, 5s * sanitizer::kSanitizerSlowdown));
    for (int i = 0; i < rounds[n].inbox; ++i) {
      ingress->deliver({pkt("inbox-" + std::to_string(inboxSent++))});
      std::this_thread::sleep_for(2ms);
    }
    std::vector<VPNPacket> answer;
    for (int i = 0; i < rounds[n].cp; ++i) answer.push_back(pkt("cp-" + std::to_string(cpSent++)));
    held.release(std::move(answer));
  }
  int inboxNext = 0, cpNext = 0;
  while (inboxNext < inboxSent || cpNext < cpSent) {
    auto m = c.read(5s * sanitizer::kSanitizerSlowdown);
    ASSERT_TRUE(m) << c.last_error() << " at inbox " << inboxNext << ", cp " << cpNext;
    auto got = decodeVPNIngressPacketBatch(*m);
    ASSERT_TRUE(got) << got.error().message();
    for (const VPNPacket& p : *got) {
      const std::string t = text(p);
      if (t.starts_with("inbox-")) {
        EXPECT_EQ(t, "inbox-" + std::to_string(inboxNext++));
      } else {
        EXPECT_EQ(t, "cp-" + std::to_string(cpNext++));
      }
    }
  }
  EXPECT_EQ(inboxNext, inboxSent);
  EXPECT_EQ(cpNext, cpSent);
  EXPECT_FALSE(c.read(200ms)) << "a packet came twice";
  for (const auto& call : cp->calls("client_packets_receive")) {
    EXPECT_EQ(call.raw_query,
              "batch=true&timeout_ms=" + std::to_string(vpnWebSocketIdlePollWait.count()));
    EXPECT_EQ(call.headers.get("Accept"), "application/vnd.qim.vpn-packet-batch.v1");
  }
}

TEST_F(VPNWebSocketTest, ForcedAllowedFallbackIsNotPolledInATightLoop) {
  startControlPlane();
  cp->set_answer("client_packets_receive", {.status = 503, .body = "down"});
  serve(server(cp->base_url()));
  WsClient c(loop->addr(), kChannelWS, leaseHeaders("degraded_fallback_only", "degraded_fallback"));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(cp->wait_for_calls("client_packets_receive", 1, 5s));
  const std::size_t before = cp->calls("client_packets_receive").size();
  std::this_thread::sleep_for(1s);
  const std::size_t polls = cp->calls("client_packets_receive").size() - before;
  EXPECT_LE(polls, 21u);
  EXPECT_GE(polls, 5u);
  EXPECT_EQ(ingress->receiveCount(), 0u);
}

TEST_F(VPNWebSocketTest, ForcedAllowedFallbackAgainstARefusingControlPlaneStaysOpen) {
  // A port nothing listens on: every poll fails at once.
  auto l = http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string refused = "http://" + l->addr() + "/api/v1";
  l = std::unexpected(Error("closed"));
  serve(server(refused));
  WsClient c(loop->addr(), kChannelWS, leaseHeaders("degraded_fallback_only", "degraded_fallback"));
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c.ended_within(500ms));
  EXPECT_TRUE(violations().empty());
}

// A control plane that takes each connection and resets it at once; counts
// the connections.
class ResettingControlPlane {
 public:
  ResettingControlPlane() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
        ++accepted_;
      }
    });
  }
  ~ResettingControlPlane() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }
  std::size_t accepted() const { return accepted_; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::jthread thread_;
};

TEST_F(VPNWebSocketTest,
       ForcedAllowedFallbackAgainstAResettingControlPlaneIsNotPolledInATightLoop) {
  ResettingControlPlane cpl;
  serve(server(cpl.baseURL()));
  WsClient c(loop->addr(), kChannelWS, leaseHeaders("degraded_fallback_only", "degraded_fallback"));
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 1500 && cpl.accepted() == 0; ++i) std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  const std::size_t before = cpl.accepted();
  ASSERT_GT(before, 0u);
  std::this_thread::sleep_for(1s);
  const std::size_t polls = cpl.accepted() - before;
  // At most one poll a 50 ms turn, over however long the sleep took; and
  // polled again, not stuck after the resets.
  EXPECT_LE(polls, static_cast<std::size_t>((Clock::now() - start) / 50ms) + 1);
  EXPECT_GE(polls, 2u);
  EXPECT_FALSE(c.read(100ms));
  EXPECT_EQ(c.last_error(), "timeout");
  EXPECT_TRUE(violations().empty());
}

TEST_F(VPNWebSocketTest, ConnectionEndsWhenItsLeaseExpires) {
  serve(server());
  const auto start = Clock::now();
  WsClient c(loop->addr(), kChannelWS, leaseHeaders("disabled", "active", 2s));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.status(), 101);
  EXPECT_TRUE(c.ended_within(5s));
  const auto lasted = Clock::now() - start;
  EXPECT_GE(lasted, 1500ms);
  EXPECT_LE(lasted, 3s);
}

// The time left of a lease centuries away is beyond what the steady clock
// adds; the connection stays open instead of ending at once.
TEST_F(VPNWebSocketTest, LeaseCenturiesAwayKeepsTheConnectionOpen) {
  serve(server());
  for (Time until :
       {Time::from_civil(2319, 3, 28, 0, 0, 0), Time::from_civil(9999, 12, 31, 0, 0, 0)}) {
    SCOPED_TRACE(until.format_rfc3339());
    WsClient c(loop->addr(), kChannelWS, leaseHeadersUntil("disabled", "active", until));
    ASSERT_TRUE(c.ok()) << c.handshake_error();
    EXPECT_EQ(c.status(), 101);
    EXPECT_FALSE(c.ended_within(500ms));
  }
}

TEST_F(VPNWebSocketTest, RefusalsBeforeTheUpgrade) {
  serve(server());
  auto post = call("POST", loop->url(kDirectWS));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");

  // Without an ingress the routes are not served at all; the handler itself
  // refuses.
  Server bare = server();
  bare.VPNPacketIngress = nullptr;
  Loopback direct(http::handler_func([bare](http::ResponseWriter& w, http::Request& r) {
    handleVPNPacketWebSocket(bare, w, r, {.ClusterID = "c1", .VPNConnectionID = "v1"});
  }));
  auto get = call("GET", direct.url(kDirectWS));
  EXPECT_EQ(get.status, 503);
  EXPECT_EQ(get.body,
            "production mesh forwarding runtime is unavailable for this route or stage\n");

  // A plain GET is no upgrade: the facility answers.
  auto plain = call("GET", loop->url(kDirectWS));
  EXPECT_EQ(plain.status, 400);

  // A service-channel upgrade without a token never upgrades.
  auto denied = call("GET", loop->url(kChannelWS));
  EXPECT_EQ(denied.status, 401);
}

// Sets the thread-start hook for one test and clears it however the test ends.
class FailingThreadStart {
 public:
  // The `failAt`-th start from now throws as a start at the thread limit does.
  explicit FailingThreadStart(int failAt) {
    starts_ = 0;
    failAt_ = failAt;
    vpnWebSocketThreadStartHook = [] {
      if (++starts_ == failAt_) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread start");
      }
    };
  }
  ~FailingThreadStart() { vpnWebSocketThreadStartHook = nullptr; }
  FailingThreadStart(const FailingThreadStart&) = delete;
  FailingThreadStart& operator=(const FailingThreadStart&) = delete;
  static int starts() { return starts_; }

 private:
  static inline std::atomic<int> starts_{0}, failAt_{0};
};

// Whichever of a connection's threads cannot start, the connection ends at
// once, closed, instead of waiting for its client to leave; the node then
// serves the next connection as usual.
TEST_F(VPNWebSocketTest, ThreadThatCannotStartEndsTheConnectionAtOnce) {
  startControlPlane();
  serve(server(cp->base_url()));
  const struct {
    std::string_view name;
    int failAt;
  } cases[] = {
      {"reader", 1}, {"writer", 2}, {"control-plane poller", 3}, {"upload sender", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingThreadStart failing(c.failAt);
    WsClient client(loop->addr(), kDirectWS);
    ASSERT_TRUE(client.ok()) << client.handshake_error();
    if (c.failAt == 4) {
      // A sender starts with its lane's first upload, after the others.
      for (int i = 0; i < 500 && FailingThreadStart::starts() < 3; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(FailingThreadStart::starts(), 3);
      ASSERT_FALSE(client.send(batchOf({pkt("first")})));
    }
    EXPECT_TRUE(client.ended_within(5s)) << "the connection waited for its client";
    EXPECT_GE(FailingThreadStart::starts(), c.failAt);
  }
  WsClient next(loop->addr(), kDirectWS);
  ASSERT_TRUE(next.ok());
  ASSERT_FALSE(next.send(batchOf({pkt("after")})));
  ASSERT_TRUE(ingress->waitSends(1, 5s));
  EXPECT_EQ(text(ingress->sends().back().packets.at(0)), "after");
}

// An id over the bound is refused on every route before anything is made
// for it (no ingress call, backlog entry, pass-on or record); one at the
// bound is served.
TEST_F(VPNWebSocketTest, VPNConnectionIDsOverTheBoundAreRefusedOnEveryRoute) {
  startControlPlane();
  serve(server(cp->base_url()));
  const std::string atBound(maxVPNConnectionIDBytes, 'v');
  const std::string overBound(maxVPNConnectionIDBytes + 1, 'w');
  const auto direct = [](const std::string& id) {
    return "/api/v1/clusters/c1/vpn-connections/" + id + "/tunnel/client/packets";
  };
  const auto channel = [](const std::string& id) {
    return "/api/v1/clusters/c1/fabric/service-channels/ch1/vpn-connections/" + id + "/packets";
  };
  const struct Route {
    std::string_view name;
    bool channel, websocket;
    std::string method;
    int served;  // the answer at the bound (101: upgraded)
  } routes[] = {
      {"direct download", false, false, "GET", 204},  // the control plane's empty poll
      {"direct upload", false, false, "POST", 202},  {"direct websocket", false, true, "GET", 101},
      {"channel download", true, false, "GET", 204}, {"channel upload", true, false, "POST", 202},
      {"channel websocket", true, true, "GET", 101},
  };
  for (const Route& route : routes) {
    for (const std::string* id : {&atBound, &overBound}) {
      SCOPED_TRACE(std::string(route.name) + " with an id of " + std::to_string(id->size()));
      const bool refused = id == &overBound;
      const std::string path =
          (route.channel ? channel(*id) : direct(*id)) + (route.websocket ? "/ws" : "");
      const auto headers = route.channel ? leaseHeaders("disabled", "active", 1h, *id)
                                         : std::vector<std::pair<std::string, std::string>>{};
      if (route.websocket && !refused) {
        WsClient c(loop->addr(), path, headers);
        EXPECT_TRUE(c.ok()) << c.handshake_error();
        continue;
      }
      hc::Headers plain;
      for (const auto& [k, v] : headers) plain.push_back({k, v});
      if (route.websocket) {
        plain.insert(plain.end(), {{"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
      }
      auto r = call(route.method, loop->url(path + "?timeout_ms=1"), plain,
                    route.method == "POST" ? "packet" : "");
      EXPECT_EQ(r.status, refused ? 400 : route.served);
      if (refused) {
        EXPECT_EQ(r.body, "invalid vpn connection id\n");
      }
    }
  }
  loop.reset();  // every connection's threads are done with the ingress
  EXPECT_EQ(ingress->receive_counts().count(overBound), 0u);
  for (const auto& sent : ingress->sends()) EXPECT_NE(sent.vpn, overBound);
  EXPECT_EQ(backlog->size(), 0u);
  for (const auto& c : cp->calls()) EXPECT_EQ(c.path.find(overBound), std::string::npos) << c.path;
  for (const auto& e : records.entries()) EXPECT_NE(e.ResourceID, overBound);
  EXPECT_GT(ingress->receive_counts().count(atBound), 0u) << "the id at the bound was served";
}

TEST_F(VPNWebSocketTest, VanishingClientEndsReaderAndWriter) {
  ingress->set_max_wait(30s);
  serve(server());
  const std::size_t baseline = processThreads();
  {
    WsClient c(loop->addr(), kDirectWS);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(ingress->wait_parked(1, 5s));
    EXPECT_GE(processThreads(), baseline + 3);
    c.reset();
  }
  EXPECT_TRUE(ingress->wait_unparked(5s));
  std::size_t now = processThreads();
  for (int i = 0; i < 250 && now > baseline; ++i) {
    std::this_thread::sleep_for(20ms);
    now = processThreads();
  }
  EXPECT_LE(now, baseline);
}

// A raw client: sends the upgrade, reads its answer, then sends `frame`.
// Gives the answer's status line and whether the node ended the connection
// (closed or reset) within `wait` after the frame.
struct RawFrameResult {
  std::string statusLine;
  bool ended = false;
};
RawFrameResult upgradeThenSend(const std::string& addr, const std::string& upgrade,
                               const std::string& frame, std::chrono::milliseconds wait) {
  RawFrameResult out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  // Waits for bytes; false on a timeout.
  auto readable = [&](std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
  };
  std::string head;
  char buf[4096];
  ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
  while (head.find("\r\n\r\n") == std::string::npos && readable(5s)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  out.statusLine = head.substr(0, head.find("\r\n"));
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  const auto end = Clock::now() + wait;
  while (Clock::now() < end) {
    if (!readable(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) {
      continue;
    }
    if (::recv(fd, buf, sizeof buf, 0) <= 0) {  // the node's close frame comes first
      out.ended = true;
      break;
    }
  }
  ::close(fd);
  return out;
}

TEST_F(VPNWebSocketTest, MalformedFramesEndTheConnection) {
  serve(server());
  const std::size_t baseline = processThreads();
  const std::string upgrade =
      "GET " + kDirectWS +
      " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  struct Frame {
    std::string name, bytes;
  };
  const std::vector<Frame> frames = {
      {"unmasked binary frame", std::string("\x82\x02hi", 4)},
      {"reserved opcode", std::string("\x83\x80\0\0\0\0", 6)},
      {"length with its top bit set",
       std::string("\x82\xff\xff\xff\xff\xff\xff\xff\xff\xff\0\0\0\0", 14)},
      {"reserved bit without an extension", std::string("\xc2\x80\0\0\0\0", 6)},
      {"continuation without a start", std::string("\x80\x80\0\0\0\0", 6)},
      {"fragmented ping", std::string("\x09\x80\0\0\0\0", 6)},
      {"ping over 125 bytes", std::string("\x89\xfe\x00\x80\0\0\0\0", 8) + std::string(128, 'p')},
      {"close with a one-byte payload", std::string("\x88\x81\0\0\0\0x", 7)},
      {"binary frame over the read limit", std::string("\x82\xff\0\0\0\0\0\x04\0\x01\0\0\0\0", 14)},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.name);
    const RawFrameResult r = upgradeThenSend(loop->addr(), upgrade, f.bytes, 5s);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 101 Switching Protocols");
    EXPECT_TRUE(r.ended);
  }
  EXPECT_TRUE(ingress->sends().empty());
  // Every connection's three threads are gone, and the node still serves.
  std::size_t now = processThreads();
  for (int i = 0; i < 250 && now > baseline; ++i) {
    std::this_thread::sleep_for(20ms);
    now = processThreads();
  }
  EXPECT_LE(now, baseline);
  WsClient c(loop->addr(), kDirectWS);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c.send(batchOf({pkt("after")})));
  EXPECT_TRUE(ingress->waitSends(1, 5s));
}

// Nothing from the client for two ping intervals ends the connection: a
// client that never answers a ping is ended within three intervals (45 s at
// the node's 15 s), and its threads are gone.
TEST_F(VPNWebSocketTest, ClientThatNeverAnswersPingsIsEnded) {
  constexpr auto kInterval = 2s;
  Server s = server();
  s.VPNWebSocketPingInterval = kInterval;
  serve(std::move(s));
  const std::size_t baseline = processThreads();
  const std::string upgrade =
      "GET " + kDirectWS +
      " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const auto start = Clock::now();
  // It reads what comes (the pings) and never writes a byte after the upgrade.
  const RawFrameResult r = upgradeThenSend(loop->addr(), upgrade, "", 5 * kInterval);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.statusLine, "HTTP/1.1 101 Switching Protocols");
  EXPECT_TRUE(r.ended);
  EXPECT_GE(took, vpnWebSocketReadDeadlinePings * kInterval - 200ms);
  EXPECT_LE(took, 3 * kInterval);
  std::size_t now = processThreads();
  for (int i = 0; i < 250 && now > baseline; ++i) {
    std::this_thread::sleep_for(20ms);
    now = processThreads();
  }
  EXPECT_LE(now, baseline);
}


// The WebSocket places go by fair share over the clients' addresses. One
// address may take every place while nobody else wants one, and is refused
// one more (503, "Retry-After: 1"); with four addresses holding every place,
// fresh addresses still get in, each taking the place of a connection of an
// address that holds the most, which is closed with 1013 (1,024 WebSockets
// from 4 addresses used to hold every place and refuse everyone else).
TEST_F(VPNWebSocketTest, WebSocketPlacesGoByFairShare) {
  constexpr std::size_t kPlaces = 16, kHogs = 4;
  Server s = server();
  auto places = std::make_shared<VPNWebSocketPlaces>(kPlaces);
  s.VPNWebSocketPlaces = places;
  serve(std::move(s));
  auto waitUsed = [&](std::size_t n) {
    for (int i = 0; i < 1000 && places->used() != n; ++i) std::this_thread::sleep_for(10ms);
    return places->used() == n;
  };
  {
    SCOPED_TRACE("one address");
    std::vector<std::unique_ptr<WsClient>> clients;
    for (std::size_t i = 0; i < kPlaces; ++i) {
      clients.push_back(std::make_unique<WsClient>(loop->addr(), kDirectWS));
      ASSERT_TRUE(clients.back()->ok()) << "connection " << i;
    }
    // From the same address (the refusal comes before the upgrade).
    auto more = call("GET", loop->url(kDirectWS));
    EXPECT_EQ(more.status, 503);
    EXPECT_EQ(more.body, "too many vpn websockets open\n");
    EXPECT_EQ(more.header("Retry-After").value_or(""), "1");
    EXPECT_FALSE(clients.front()->ended_within(300ms));
  }
  ASSERT_TRUE(waitUsed(0));
  SCOPED_TRACE("four addresses");
  std::vector<std::unique_ptr<WsClient>> hogs;
  for (std::size_t i = 0; i < kPlaces; ++i) {
    hogs.push_back(std::make_unique<WsClient>(
        loop->addr(), kDirectWS, std::vector<std::pair<std::string, std::string>>{},
        "127.0.3." + std::to_string(10 + i % kHogs)));
    ASSERT_TRUE(hogs.back()->ok()) << "connection " << i;
  }
  ASSERT_TRUE(waitUsed(kPlaces));
  std::vector<std::unique_ptr<WsClient>> fresh;
  for (std::size_t i = 0; i < kHogs; ++i) {
    fresh.push_back(std::make_unique<WsClient>(
        loop->addr(), kDirectWS, std::vector<std::pair<std::string, std::string>>{},
        "127.0.4." + std::to_string(10 + i)));
    EXPECT_TRUE(fresh.back()->ok()) << "fresh address " << i << ": " << fresh.back()->status();
  }
  // Each newcomer took one place; the address that held the most gave it.
  std::vector<int> codes(kPlaces, 0);
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < kPlaces; ++i) {
      readers.emplace_back([&, i] {
        // Within the fresh clients' read deadline (two ping intervals): they
        // send no pongs while the hogs are read.
        if (!hogs[i]->read(std::min<std::chrono::milliseconds>(
                5s * sanitizer::kSanitizerSlowdown, vpnWebSocketPingInterval)) &&
            hogs[i]->last_error() != "timeout") {
          codes[i] = hogs[i]->close_code();
        }
      });
    }
  }
  std::map<std::size_t, std::size_t> closedPerAddress;
  for (std::size_t i = 0; i < kPlaces; ++i) {
    if (codes[i] == 0) continue;
    EXPECT_EQ(codes[i], vpnWebSocketGiveWayCloseCode) << "connection " << i;
    ++closedPerAddress[i % kHogs];
  }
  EXPECT_EQ(closedPerAddress, (std::map<std::size_t, std::size_t>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
  for (auto& c : fresh) EXPECT_FALSE(c->ended_within(200ms));
}

// While the control plane holds the writer's poll for longer than the read
// deadline, on a direct route (the inbox asked beside it) and on a forced
// fallback (the poll is all the writer waits for), pings still go on time:
// a client that answers them stays up, one that never does is still ended.
// A 3 s hold at a 1 s interval used to end the connection at 2 s with no
// ping sent.
TEST_F(VPNWebSocketTest, PingsGoWhileTheControlPlaneHoldsItsPoll) {
  constexpr auto kInterval = 1s;
  constexpr auto kDeadline = vpnWebSocketReadDeadlinePings * kInterval;
  const struct {
    std::string_view name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  } routes[] = {
      {"direct", kDirectWS, {}},
      {"forced fallback", kChannelWS,
       leaseHeaders("degraded_fallback_only", "degraded_fallback")},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    HeldPolls held;
    startControlPlane({.handlers = {{"client_packets_receive", held.handler()}}});
    Server s = server(cp->base_url());
    s.VPNWebSocketPingInterval = kInterval;
    serve(std::move(s));
    {
      WsClient c(loop->addr(), route.target, route.headers);
      ASSERT_TRUE(c.ok()) << c.handshake_error();
      ASSERT_TRUE(held.waitArrived(1, 5s * sanitizer::kSanitizerSlowdown));
      // Reading answers the pings; three read deadlines pass with the poll held.
      EXPECT_FALSE(c.read(3 * kDeadline));
      EXPECT_EQ(c.last_error(), "timeout") << "the node ended the connection";
      EXPECT_EQ(held.answered(), 0u) << "the poll was held throughout";
      EXPECT_GE(c.pings().size(), 3u);
    }
    std::string upgrade = "GET " + route.target +
                          " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    for (const auto& [k, v] : route.headers) upgrade += k + ": " + v + "\r\n";
    upgrade += "\r\n";
    const auto start = Clock::now();
    const RawFrameResult r = upgradeThenSend(loop->addr(), upgrade, "", 5 * kDeadline);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 101 Switching Protocols");
    EXPECT_TRUE(r.ended) << "a client that never answers is ended";
    EXPECT_GE(Clock::now() - start, kDeadline - 200ms);
    loop.reset();
    cp.reset();
  }
}

}  // namespace
}  // namespace qim::mesh

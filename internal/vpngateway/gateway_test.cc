/*
 * Drives a Gateway on its real threads between a pair device, whose other end the test holds, and
 * a transport that records what it is given. Packets written to the test end come in through the
 * device, are sorted into a priority or a normal lane and leave as batches seen in
 * transport->batches(); packets queued on the transport come out of readDevice(). Since that work
 * runs on other threads, tests poll counters, logs and batches with a deadline instead of assuming
 * a write has taken effect. Tests about full or ageing lanes share one order: gate the send, write
 * one packet, wait until the uploader is held with it, fill the lanes, then open the gate.
 */
#include "internal/vpngateway/gateway.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "internal/vpnflow/checksum.h"
#include "internal/vpnflow/packet_test_util.h"
#include "internal/vpngateway/gateway_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A TCP segment from the host to the client with `flags` and `data` bytes.
Packet tcpPacket(std::uint8_t flags, std::size_t data = 0) {
  return withChecksums(
      ipv4({.proto = 6, .payload = tcpSegment(flags, data), .src = 0xc6120002, .dst = 0x0a4d0002}));
}
// 0x10 is the bare ACK flag; without data the segment counts as TCP control and takes the priority
// lane.
Packet ackSegment() { return tcpPacket(0x10); }
// Builds a UDP packet that can be told apart by `seq`, kept big-endian in the first two payload
// bytes: offset 28 is 20 bytes of IPv4 header plus 8 of UDP header. The default 12 payload bytes
// give the 40-byte packets the log checks expect.
Packet udpPacket(std::uint16_t seq, std::size_t bytes = 12) {
  // A payload under two bytes has no room for the sequence number, so udpPacket(1, 0) still
  // carries two.
  Packet p = ipv4({.proto = 17, .payload = udpDatagram(std::max<std::size_t>(bytes, 2))});
  p[28] = static_cast<std::uint8_t>(seq >> 8);
  p[29] = static_cast<std::uint8_t>(seq);
  // Checksums come last because the UDP checksum covers the sequence bytes just written.
  return withChecksums(p);
}

// Owns one gateway with its recording runner, transport and log, plus the test ends of the devices
// it opened. SetUp does not start a run, so a test can still change settings, transport, clock or
// opener before calling start().
class GatewayRun : public ::testing::Test {
 protected:
  void SetUp() override {
    runner = std::make_shared<RecordingRunner>();
    host = hostNetwork{.Runner = runner, .ProcNetIPv4 = "/nonexistent/qim"};
    gw = std::make_unique<Gateway>(nullptr, logs.func(), host);
    // 200 ms stands in for the 25 s default poll timeout that the first test checks.
    gw->Configure({.ClusterID = "c1", .VPNConnectionID = "vpn-1", .PollTimeout = 200ms});
    transport = std::make_shared<RecordingTransport>();
    gw->SetTransport(transport);
    // The opener captures the fixture, so no start may be under way once the fixture is gone.
    gw->SetDeviceOpener([this](const GatewaySettings& s) { return openPair(s); });
    // A held uploader is no slow next hop here: packets never age unless a
    // test moves this clock.
    gw->SetLaneClock([] { return Clock::time_point{}; });
  }
  // Notes the settings and opens a pair device whose test end joins `peers`.
  Result<std::unique_ptr<readWriteCloser>> openPair(const GatewaySettings& s) {
    // Held over both lists, so the recorded settings and the peer of one open go in together even
    // when starts run on several threads.
    std::lock_guard lk(mu);
    opened.push_back(s);
    int peer = -1;
    // `peer` is filled in by make(), so it can be stored only after this call.
    auto dev = PairDevice::make(peer, host);
    peers.push_back(peer);
    return dev;
  }
  // Ends the run before closing the test ends; closing them first would make device writes fail
  // and could end a run with a broken pipe instead of a cancel.
  void TearDown() override {
    gw->Stop();
    EXPECT_TRUE(gw->WaitStopped(10s));
    for (int p : peers) ::close(p);
  }
  // Returns once the run has issued its first receive. A failed ASSERT here leaves this helper and
  // marks the test failed, but the test body goes on.
  void start() {
    ASSERT_TRUE(gw->EnsureStarted(Context::background()));
    ASSERT_TRUE(transport->waitReceives(1));
  }
  // The test end of the device opened last, so after a restart write() and readDevice() address
  // the new run. At least one device must have been opened, as back() on an empty list is
  // undefined.
  int peer() {
    std::lock_guard lk(mu);
    return peers.back();
  }
  // One write() call hands over one whole packet, so a short write counts as a failure and is not
  // continued with the rest.
  void write(const Packet& p) {
    ASSERT_EQ(::write(peer(), p.data(), p.size()), static_cast<ssize_t>(p.size()));
  }
  // The next packet the gateway wrote into its device, or empty after `timeout`.
  Packet readDevice(std::chrono::milliseconds timeout = 2s) {
    // A hang-up also makes poll return 1; the read then yields no bytes and the result is empty,
    // just as on a timeout.
    pollfd fd{.fd = peer(), .events = POLLIN, .revents = 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return {};
    // 70000 bytes is more than the 65535 an IPv4 packet can have, so no valid packet is cut short.
    Packet buf(70000);
    const ssize_t n = ::read(peer(), buf.data(), buf.size());
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
  // Reads one snapshot entry as a decimal number. `key` must name a numeric entry: std::stoull
  // throws on the JSON of a quoted string or a boolean.
  std::uint64_t counter(const char* key) {
    auto snap = gw->Snapshot();
    return std::stoull(std::string(snap.at(key).json()));
  }

  // Taken by the opener and by peer(), because a start may run on a thread other than the one that
  // writes packets.
  std::mutex mu;
  std::vector<GatewaySettings> opened;
  std::vector<int> peers;
  LogLines logs;
  std::shared_ptr<RecordingRunner> runner;
  hostNetwork host;
  std::shared_ptr<RecordingTransport> transport;
  // Read by a lane clock the gateway's threads call until TearDown stops them.
  std::atomic<Clock::duration> ahead{Clock::duration::zero()};
  // As the last member it is destroyed first, while the log, the transport and the clock offset
  // its callbacks reach still exist.
  std::unique_ptr<Gateway> gw;
};

TEST_F(GatewayRun, StartFillsDefaultsAndASecondStartOpensNothing) {
  // Configures again without a PollTimeout, so the fixture's 200 ms is gone and the settings the
  // opener records show the filled default.
  gw->Configure({.ClusterID = "c1", .VPNConnectionID = "vpn-1"});
  start();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].InterfaceName, "qimvpn0");
  EXPECT_EQ(opened[0].AddressCIDR, "10.77.0.1/24");
  EXPECT_EQ(opened[0].RouteCIDR, "10.77.0.0/24");
  EXPECT_EQ(opened[0].PollTimeout, 25s);
  ASSERT_TRUE(gw->EnsureStarted(Context::background()));
  EXPECT_EQ(opened.size(), 1u);
  auto snap = gw->Snapshot();
  EXPECT_EQ(snap.at("running").json(), "true");
  EXPECT_EQ(snap.at("poll_timeout_ms").json(), "25000");
  EXPECT_EQ(snap.at("transport").json(), "\"qim::vpnruntime::testing::RecordingTransport\"");
  EXPECT_EQ(snap.at("last_client_to_gateway").json(), "\"\"");
  // These keys are left out until there is something to report: last_error shows up after a run
  // has ended, and last_runtime_activity_at after packets have passed.
  EXPECT_EQ(snap.count("last_error"), 0u);
  EXPECT_EQ(snap.count("last_runtime_activity_at"), 0u);
  EXPECT_EQ(snap.count("transport_snapshot"), 0u);
  EXPECT_EQ(gw->Status(), (std::pair<bool, std::string>{true, ""}));
}

TEST_F(GatewayRun, StartRefusals) {
  struct Case {
    GatewaySettings settings;
    bool transport;
    std::string err;
  };
  // Each case lacks one requirement and meets the others, so the message tells which check refused
  // the start.
  for (const Case& c : {Case{{.ClusterID = "c1", .VPNConnectionID = "v"},
                             false,
                             "api client or packet transport is required"},
                        Case{{.ClusterID = "", .VPNConnectionID = "v"},
                             true,
                             "cluster id and vpn connection id are required"},
                        Case{{.ClusterID = "c1", .VPNConnectionID = ""},
                             true,
                             "cluster id and vpn connection id are required"}}) {
    Gateway g(nullptr, {}, host);
    g.Configure(c.settings);
    if (c.transport) g.SetTransport(transport);
    auto st = g.EnsureStarted(Context::background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    // A refusal is also kept as the status, so a caller that polls Status() sees the same text the
    // start returned.
    EXPECT_EQ(g.Status(), (std::pair<bool, std::string>{false, c.err}));
  }
}

// Forces two starts to open a device each and checks that one is kept. Both calls report success,
// since a run is up for either caller; the losing start shows itself by the extra "down" command
// its device issues on close.
TEST_F(GatewayRun, ConcurrentStartsLeaveOneRunAndCloseTheSecondDevice) {
  std::atomic<int> closedDown{0};
  auto counting = std::make_shared<RecordingRunner>([&](const std::vector<std::string>& argv) {
    if (RecordingRunner::join(argv) == "ip link set pair0 down") ++closedDown;
    return platform::exec::CommandResult{};
  });
  // Must be set before any device opens, because the opener below hands this host to
  // PairDevice::make.
  host.Runner = counting;
  std::atomic<int> inOpener{0};
  gw->SetDeviceOpener([&](const GatewaySettings&) -> Result<std::unique_ptr<readWriteCloser>> {
    // Both starts are inside the opener before either goes on.
    ++inOpener;
    // The result is ignored: if the second start never gets here, the first goes on after 2 s and
    // the count of closed devices fails the test instead of a hang.
    eventually([&] { return inOpener.load() >= 2; }, 2s);
    int peer = -1;
    auto dev = PairDevice::make(peer, host);
    // Taken after the meeting point; a lock held from the top of the opener would keep the second
    // start out until the first gave up waiting.
    std::lock_guard lk(mu);
    peers.push_back(peer);
    return dev;
  });
  std::jthread a([&] { EXPECT_TRUE(gw->EnsureStarted(Context::background())); });
  std::jthread b([&] { EXPECT_TRUE(gw->EnsureStarted(Context::background())); });
  a.join();
  b.join();
  EXPECT_EQ(closedDown.load(), 1) << "the losing start closes its device";
  EXPECT_TRUE(gw->Status().first);
  gw->Stop();
  ASSERT_TRUE(gw->WaitStopped(5s));
  // One "down" from the loser earlier and one from the run that has now ended.
  EXPECT_EQ(closedDown.load(), 2);
}

TEST_F(GatewayRun, ControlSegmentsLeaveInPriorityBatchesAndDataSegmentsWithTheNormalOnes) {
  start();
  const auto t0 = Clock::now();
  const Packet data = tcpPacket(0x18, 1000);  // PSH and ACK: bulk data
  // SYN, FIN with ACK, RST and a bare ACK: none carries data, which sets them apart from the PSH
  // segment above.
  const std::vector<Packet> control{tcpPacket(0x02), tcpPacket(0x11), tcpPacket(0x04),
                                    ackSegment()};
  write(udpPacket(1));
  write(data);
  for (const Packet& p : control) write(p);
  write(udpPacket(2));
  // Seven is two UDP packets, one data segment and four control segments, so every packet written
  // has been uploaded before the batches are read.
  ASSERT_TRUE(eventually([&] { return counter("gateway_to_client_packets") == 7; }));
  std::vector<Packet> priority, normal;
  for (const auto& b : transport->batches()) {
    // The first packet names the lane of its batch, and the rest must agree with it.
    const bool isPriority = isTCPControlPacket(b.packets.front());
    for (const Packet& p : b.packets) {
      ASSERT_EQ(isTCPControlPacket(p), isPriority) << "a batch mixes the lanes";
    }
    if (isPriority) {
      // t0 was read before the first write, so the measured time can only be longer than the
      // batch's own wait; 19 leaves 1 ms for rounding.
      EXPECT_GE(b.at - t0, 19ms) << "a priority batch collects for 20 ms";
    }
    std::vector<Packet>& lane = isPriority ? priority : normal;
    lane.insert(lane.end(), b.packets.begin(), b.packets.end());
  }
  EXPECT_EQ(priority, control);
  // Flow-queued: each flow keeps its order, flows take turns.
  ASSERT_EQ(normal.size(), 3u);
  std::vector<Packet> udp;
  // The data segment belongs to another flow, so its place among the UDP packets is not fixed. The
  // order is checked within the UDP flow alone, picked by byte 9, the IPv4 protocol field.
  std::copy_if(normal.begin(), normal.end(), std::back_inserter(udp),
               [](const Packet& p) { return p[9] == 17; });
  EXPECT_EQ(udp, (std::vector<Packet>{udpPacket(1), udpPacket(2)}));
  EXPECT_EQ(std::count(normal.begin(), normal.end(), data), 1);
}

TEST_F(GatewayRun, NormalPacketsLeaveWhilePriorityPacketsOutrunTheUploads) {
  // Every upload takes 5 ms while an acknowledgement comes every
  // millisecond: the priority lane is never empty when an upload returns.
  transport->delaySends(5ms);
  start();
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // 20000 writes at least 1 ms apart last 20 s or more, longer than the 15 s wait below, so the
  // acknowledgements cannot run out before the verdict.
  constexpr int kStream = 20000;
  std::jthread stream([&] {
    for (int i = 0; i < kStream && !stop; ++i) {
      write(ackSegment());
      ++written;
      std::this_thread::sleep_for(1ms);
    }
  });
  // Two batches out means the uploader is already busy with acknowledgements when the normal
  // packet arrives.
  ASSERT_TRUE(transport->waitBatches(2));
  write(udpPacket(1));
  auto sent = [&] {
    for (const auto& b : transport->batches()) {
      if (std::find(b.packets.begin(), b.packets.end(), udpPacket(1)) != b.packets.end()) {
        return true;
      }
    }
    return false;
  };
  const bool left = eventually(sent, 15s);
  // Read before `stop` is set, so it tells how far the stream had come when the packet was seen or
  // the wait ran out.
  const int writtenBy = written.load();
  // The stream is stopped and joined before the ASSERT: leaving the test earlier would make the
  // jthread's destructor wait for the whole stream.
  stop = true;
  stream.join();
  ASSERT_TRUE(left);
  EXPECT_LT(writtenBy, kStream) << "the normal packet left only once the stream ended";
}

// The uploader held in a send takes nothing: what waited in the lanes
// past the stalled bound gives way to what comes, counted as stalled.
TEST_F(GatewayRun, PacketsOfAStalledUploadPastTheWaitAreDroppedAndCounted) {
  // The lanes' time now stands still until the test moves `ahead`, so ageing does not depend on
  // how fast the machine is.
  gw->SetLaneClock([&] { return Clock::time_point{} + ahead.load(); });
  start();
  // The uploader is held in its first send while both lanes fill.
  transport->gateSend(1);
  write(udpPacket(0));
  ASSERT_TRUE(transport->waitSends(1));
  for (std::uint16_t i = 1; i <= 3; ++i) write(udpPacket(i));
  write(ackSegment());
  // The held packet, three UDP packets and the ACK make five. They must be in before the clock
  // moves, or a late one would be stamped with the new time and not count as aged.
  ASSERT_TRUE(eventually([&] { return counter("tun_read_packets") == 5; }));
  // 1 ms past the bound makes the four waiting packets too old at once. The two written next, one
  // for each lane, arrive at the new time and are kept.
  ahead = vpnqueue::stalledReceiverMaxWait + 1ms;
  write(udpPacket(4));
  write(tcpPacket(0x02));
  ASSERT_TRUE(eventually([&] { return counter("tun_read_packets") == 7; }));
  transport->openGate();
  ASSERT_TRUE(eventually([&] { return counter("gateway_to_client_packets") == 3; }));
  std::vector<Packet> uploaded;
  for (const auto& b : transport->batches()) {
    uploaded.insert(uploaded.end(), b.packets.begin(), b.packets.end());
  }
  // Which lane goes first after the gate opens is not what is tested, so both sides are sorted and
  // compared as sets.
  std::sort(uploaded.begin(), uploaded.end());
  std::vector<Packet> want{udpPacket(0), udpPacket(4), tcpPacket(0x02)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(uploaded, want);
  // Three UDP packets and one ACK aged out. They count as stalled drops and not as
  // upload_queue_drops, which counts packets turned away by a full lane.
  EXPECT_EQ(counter("upload_queue_expired"), 4u);
  EXPECT_EQ(counter("upload_queue_stalled_drops"), 4u);
  EXPECT_EQ(counter("upload_queue_standing_drops"), 0u);
  EXPECT_EQ(counter("upload_queue_full_drops"), 0u);
  EXPECT_EQ(counter("upload_queue_drops"), 0u);
  EXPECT_GE(logs.count("vpn gateway packets dropped from upload queue for their wait; "
                       "vpn_connection_id=vpn-1 "),
            1u);
}

// Flow queueing: a ping read behind a bulk flow's backlog leaves in the
// first batch after the backlog's head, not behind all of it.
TEST_F(GatewayRun, APingLeavesAheadOfABulkFlowsBacklog) {
  start();
  // The gate is set before the first write, so that packet is sure to be the one held and the
  // others pile up behind it.
  transport->gateSend(1);
  write(udpPacket(0));
  ASSERT_TRUE(transport->waitSends(1));
  // Stays below the 4096 packets the normal lane takes, so nothing is dropped and the final count
  // can be exact: 1 held, 3000 bulk and 1 ping make 3002.
  for (std::uint16_t i = 1; i <= 3000; ++i) write(udpPacket(i, 1000));
  const Packet ping = withChecksums(ipv4({.proto = 1, .payload = icmpEcho(5, 1)}));
  write(ping);
  ASSERT_TRUE(eventually([&] { return counter("tun_read_packets") == 3002; }));
  transport->openGate();
  ASSERT_TRUE(eventually([&] { return counter("gateway_to_client_packets") == 3002; }));
  std::size_t at = 0, pos = 0;
  std::uint16_t lastSeq = 0;
  for (const auto& b : transport->batches()) {
    for (const Packet& p : b.packets) {
      if (p == ping) {
        at = pos;
      } else if (pos > 0) {
        // Reads back the sequence number udpPacket stored. The held packet at position 0 is
        // skipped, so the bulk flow starts at 1 and must keep rising.
        const auto seq = static_cast<std::uint16_t>(p[28] << 8 | p[29]);
        EXPECT_GT(seq, lastSeq) << "the bulk flow kept its order";
        lastSeq = seq;
      }
      ++pos;
    }
  }
  // Position 3 is the last one allowed: the held packet and two bulk packets may go ahead of the
  // ping.
  EXPECT_LT(at, 4u) << "the ping waited behind one quantum of the bulk flow at most";
}

TEST_F(GatewayRun, SingleNormalPacketLeavesWithinTheFlushTimeout) {
  start();
  // Taken before the write, so the 3 ms floor below holds however late the uploader wakes; it
  // shows that a lone packet waits for company before it leaves.
  const auto t0 = Clock::now();
  write(udpPacket(7));
  ASSERT_TRUE(transport->waitBatches(1));
  EXPECT_GE(transport->batches()[0].at - t0, 3ms);
  EXPECT_EQ(transport->batches()[0].packets, std::vector<Packet>{udpPacket(7)});
}

// Fills the normal lane behind a held send and checks where the backlog is cut: 2049 small packets
// leave as 2048 and 1, while packets of the largest IPv4 size, 65535 bytes, are cut by their bytes
// after 127.
TEST_F(GatewayRun, FullBatchesLeaveAtOnce) {
  struct Case {
    std::string name;
    std::size_t count, bytes;
    std::vector<std::size_t> batchSizes;  // after the gated first batch
  };
  for (const Case& c :
       {Case{"2048Packets", 2048, 12, {2048}}, Case{"2049Packets", 2049, 12, {2048, 1}},
        Case{"EightMiB", 128, 65535 - 28, {127, 1}}}) {
    SCOPED_TRACE(c.name);
    // A new transport for each case starts with no batches, so indexes and counts below begin at
    // zero again.
    transport = std::make_shared<RecordingTransport>();
    gw->SetTransport(transport);
    start();
    // The gateway is the same across the cases and its counters carry on from run to run, so reads
    // are measured from this base.
    const std::uint64_t base = gw->counters().tunReadPackets.load();
    // The uploader is held in its first send while the lane fills up.
    transport->gateSend(1);
    write(udpPacket(0));
    ASSERT_TRUE(transport->waitSends(1));
    std::jthread writer([&] {
      for (std::size_t i = 0; i < c.count; ++i)
        write(udpPacket(static_cast<std::uint16_t>(i + 1), c.bytes));
    });
    writer.join();
    // The extra one is the packet held in the gated send. Opening the gate before the backlog is
    // complete could let a smaller batch out and change the sizes.
    ASSERT_TRUE(
        eventually([&] { return gw->counters().tunReadPackets.load() >= base + c.count + 1; }));
    transport->openGate();
    ASSERT_TRUE(transport->waitBatches(1 + c.batchSizes.size()));
    auto batches = transport->batches();
    ASSERT_EQ(batches.size(), 1 + c.batchSizes.size());
    // Number 0 left in the gated batch, so the backlog starts at 1 and must run on without a gap
    // from one batch to the next.
    std::size_t seq = 1;
    for (std::size_t i = 0; i < c.batchSizes.size(); ++i) {
      ASSERT_EQ(batches[i + 1].packets.size(), c.batchSizes[i]);
      for (const Packet& p : batches[i + 1].packets) {
        EXPECT_EQ(p, udpPacket(static_cast<std::uint16_t>(seq++), c.bytes));
      }
    }
    gw->Stop();
    ASSERT_TRUE(gw->WaitStopped(5s));
  }
}

TEST_F(GatewayRun, FullLanesDropAndSayWhich) {
  start();
  transport->gateSend(1);
  write(udpPacket(0));
  ASSERT_TRUE(transport->waitSends(1));
  // Three more than the priority lane holds, then two more than the normal lane holds. The
  // uploader takes nothing meanwhile, so the drops are exactly 3 + 2 = 5.
  for (std::size_t i = 0; i < vpnGatewayPriorityLanePackets + 3; ++i) write(ackSegment());
  for (std::size_t i = 0; i < vpnGatewayNormalLanePackets + 2; ++i) write(udpPacket(1, 0));
  ASSERT_TRUE(eventually([&] { return counter("upload_queue_drops") == 5; }));
  EXPECT_EQ(logs.count("vpn gateway priority packet upload queue full; dropping packet: "
                       "vpn_connection_id=vpn-1"),
            3u);
  EXPECT_EQ(
      logs.count("vpn gateway packet upload queue full; dropping packet: vpn_connection_id=vpn-1"),
      2u);
  // A flood past the lanes is counted, and only its first drops are logged.
  for (int i = 0; i < 200; ++i) write(udpPacket(1, 0));
  ASSERT_TRUE(eventually([&] { return counter("upload_queue_drops") == 205; }));
  // The two messages share one limit on logged events, so their counts are added. Neither text
  // contains the other, so no line is counted twice.
  EXPECT_EQ(logs.count("vpn gateway priority packet upload queue full") +
                logs.count("vpn gateway packet upload queue full"),
            vpnGatewayLoggedEvents);
  transport->openGate();
}

TEST_F(GatewayRun, TheNormalLaneHoldsAFractionOfASecondOfTheRoad) {
  start();
  transport->gateSend(1);
  write(udpPacket(0));
  ASSERT_TRUE(transport->waitSends(1));
  // 5000 packets of 1000 bytes while the uploader is held: 5 MB, over a
  // second of a 4 MB/s road; the lane takes 4096 and drops the rest.
  for (std::size_t i = 0; i < 5000; ++i) write(udpPacket(1, 1000 - 28));
  ASSERT_TRUE(eventually([&] { return counter("tun_read_packets") == 5001; }));
  // The held packet had already left the lane, so the 5000 compete for 4096 places and 904 are
  // dropped.
  EXPECT_EQ(counter("upload_queue_drops"), 5000u - 4096u);
  transport->openGate();
}

TEST_F(GatewayRun, FailedUploadIsCountedAndTheNextPacketsFormANewBatch) {
  // Set before the start so that the very first upload is the one refused.
  transport->failSend(1);
  start();
  write(udpPacket(1));
  ASSERT_TRUE(transport->waitBatches(1));
  ASSERT_TRUE(
      logs.waitFor("vpn gateway packet batch upload failed: vpn_connection_id=vpn-1 "
                   "packets=1 error=relay refused the batch"));
  write(udpPacket(2));
  ASSERT_TRUE(transport->waitBatches(2));
  // The refused batch is recorded too, as batch 0. Batch 1 holds packet 2 alone, so packet 1 was
  // not queued again for a second try.
  EXPECT_EQ(transport->batches()[1].packets, std::vector<Packet>{udpPacket(2)});
  ASSERT_TRUE(eventually([&] { return counter("gateway_to_client_batches") == 1; }));
  EXPECT_EQ(counter("upload_errors"), 1u);
  // The success counters leave the refused batch out: two packets were read from the device, one
  // counts as sent.
  EXPECT_EQ(counter("gateway_to_client_packets"), 1u);
}

TEST_F(GatewayRun, DownloadedPacketsAreRepairedWrittenAndCounted) {
  start();
  Packet broken = udpPacket(3);
  // Bytes 10 and 11 are the IPv4 header checksum. The UDP checksum does not cover them and still
  // verifies, so the header sum is recomputed and the packet comes out equal to udpPacket(3).
  broken[10] ^= 0xff;  // bad header checksum
  transport->queue({broken, udpPacket(4)});
  EXPECT_EQ(readDevice(), udpPacket(3));
  EXPECT_EQ(readDevice(), udpPacket(4));
  ASSERT_TRUE(eventually([&] { return counter("tun_write_packets") == 2; }));
  auto snap = gw->Snapshot();
  EXPECT_EQ(snap.at("client_to_gateway_batches").json(), "1");
  EXPECT_EQ(snap.at("client_to_gateway_packets").json(), "2");
  EXPECT_EQ(snap.at("client_to_gateway_bytes").json(), std::to_string(2 * udpPacket(3).size()));
  EXPECT_EQ(snap.at("last_client_to_gateway").json(),
            "\"ipv4 10.77.0.2 -> 198.18.0.2 proto=17 bytes=40\"");
  EXPECT_EQ(snap.count("last_runtime_activity_at"), 1u);
  EXPECT_EQ(
      logs.count("vpn gateway client_to_gateway batch received: vpn_connection_id=vpn-1 "
                 "batch=1 packets=2 bytes=80 first=ipv4 10.77.0.2 -> 198.18.0.2 proto=17 bytes=40"),
      1u);
}

// Sent with its checksums, then one byte changed where the sender's
// checksum still says otherwise.
Packet changedOnTheWay(Packet p) {
  // The last byte lies outside the IPv4 header, so that checksum stays right and the transport
  // checksum alone fails. In a segment without data it is the end of the TCP header, which the TCP
  // checksum covers as well.
  p.back() ^= 0x10;
  return p;
}

TEST_F(GatewayRun, PacketsChangedOnTheWayAreDroppedAndCountedNotGivenFreshChecksums) {
  start();
  const Packet tcp = withChecksums(ipv4({.proto = 6, .payload = tcpSegment(0x18, 200)}));
  Packet offload = tcp;  // the TCP checksum as a sender with checksum offload leaves it
  // The partial form sums just the pseudo header: the addresses from the first 20 bytes, the TCP
  // length of 20 + 200 = 220 and protocol 6. It goes to offset 36, which is 20 plus the checksum's
  // place at 16 in the TCP header.
  const std::uint16_t partial = partialTransportChecksum(std::span(offload).first(20), 220, 6);
  offload[36] = static_cast<std::uint8_t>(partial >> 8);
  offload[37] = static_cast<std::uint8_t>(partial);
  const Packet udp = withChecksums(ipv4({.proto = 17, .payload = udpDatagram(30)}));
  Packet bareUDP = withChecksums(ipv4({.proto = 17, .payload = udpDatagram(20)}));
  bareUDP[26] = bareUDP[27] = 0;  // UDP's "no checksum"
  const Packet icmp = withChecksums(ipv4({.proto = 1, .payload = icmpEcho(7, 1)}));

  // Seven packets, three of them changed: four reads follow, in queue order. The second and third
  // entry both come out as `tcp`, one completed and one untouched.
  transport->queue({changedOnTheWay(tcp), offload, tcp, changedOnTheWay(udp), bareUDP,
                    changedOnTheWay(icmp), icmp});
  EXPECT_EQ(readDevice(), tcp) << "the offload form is completed";
  EXPECT_EQ(readDevice(), tcp) << "a checksum that verifies is kept";
  EXPECT_EQ(readDevice(), bareUDP) << "a datagram without a checksum keeps none";
  EXPECT_EQ(readDevice(), icmp);
  ASSERT_TRUE(eventually([&] { return counter("download_checksum_drops") == 3; }));
  ASSERT_TRUE(eventually([&] { return counter("tun_write_packets") == 4; }));
  // The changed TCP segment heads the queue, so it is the drop numbered 1; its 240 bytes are 20 +
  // 20 + 200.
  EXPECT_EQ(logs.count("vpn gateway packet checksum does not verify; dropping packet: "
                       "vpn_connection_id=vpn-1 direction=client_to_gateway dropped=1 "
                       "summary=ipv4 10.77.0.2 -> 198.18.0.2 proto=6 bytes=240"),
            1u);

  // From the device: the reply changed on its way in is not sent on.
  write(changedOnTheWay(ackSegment()));
  write(changedOnTheWay(udpPacket(1)));
  write(udpPacket(2));
  ASSERT_TRUE(transport->waitBatches(1));
  EXPECT_EQ(transport->batches()[0].packets, std::vector<Packet>{udpPacket(2)});
  EXPECT_EQ(counter("upload_checksum_drops"), 2u);
  // Dropped packets still count as read: two changed ones and the good one.
  EXPECT_EQ(counter("tun_read_packets"), 3u);
  EXPECT_EQ(counter("download_checksum_drops"), 3u);
}

// A client that leaves checksums to the exit sends zero checksum fields:
// they are filled, while a non-zero wrong one beside them is still dropped.
TEST_F(GatewayRun, ZeroChecksumsAreFilledAndWrongOnesStillDropped) {
  start();
  const Packet tcp = withChecksums(ipv4({.proto = 6, .payload = tcpSegment(0x18, 200)}));
  const Packet icmp = withChecksums(ipv4({.proto = 1, .payload = icmpEcho(9, 3)}));
  // Clears the IPv4 header checksum and the transport checksum. `field` is the offset inside the
  // transport header: 16 for TCP, 2 for ICMP.
  auto zeroed = [](Packet p, std::size_t field) {
    p[10] = p[11] = 0;
    p[20 + field] = p[20 + field + 1] = 0;
    return p;
  };
  Packet wrongICMP = icmp;
  // Offset 22 is the first byte of the ICMP checksum, 20 + 2. The header checksum stays right, so
  // the ICMP sum alone decides.
  wrongICMP[22] ^= 0x5a;  // non-zero and neither right nor a partial form
  transport->queue({zeroed(tcp, 16), wrongICMP, zeroed(icmp, 2)});
  EXPECT_EQ(readDevice(), tcp) << "a zero TCP checksum is filled";
  EXPECT_EQ(readDevice(), icmp) << "a zero ICMP checksum is filled";
  ASSERT_TRUE(eventually([&] { return counter("tun_write_packets") == 2; }));
  EXPECT_EQ(counter("download_checksum_drops"), 1u);

  // The same from the device side.
  write(zeroed(icmp, 2));
  ASSERT_TRUE(transport->waitBatches(1));
  EXPECT_EQ(transport->batches()[0].packets, std::vector<Packet>{icmp});
  EXPECT_EQ(counter("upload_checksum_drops"), 0u);
}

TEST_F(GatewayRun, OnlyTheFirstFiveEventsOfAKindAreLogged) {
  start();
  for (int i = 0; i < 6; ++i) write(udpPacket(static_cast<std::uint16_t>(i)));
  ASSERT_TRUE(eventually([&] { return counter("tun_read_packets") == 6; }));
  EXPECT_EQ(logs.count("vpn gateway packet read from tun: "), 5u);
  // The number in the log counts from 1, so packet=5 is the one written with sequence number 4;
  // the sixth is counted but not logged.
  EXPECT_EQ(
      logs.count("vpn gateway packet read from tun: vpn_connection_id=vpn-1 packet=5 bytes=40 "
                 "summary=ipv4 10.77.0.2 -> 198.18.0.2 proto=17 bytes=40"),
      1u);
}

TEST_F(GatewayRun, RefusedPacketIsDroppedOtherWriteErrorsEndTheRun) {
  start();
  // A packet larger than the socket's send buffer is refused alone (EMSGSIZE).
  transport->queue({udpPacket(1), Packet(300000, 0x45), udpPacket(2)});
  EXPECT_EQ(readDevice(), udpPacket(1));
  EXPECT_EQ(readDevice(), udpPacket(2));
  ASSERT_TRUE(eventually([&] { return counter("download_errors") == 1; }));
  EXPECT_EQ(logs.count("vpn gateway packet write to tun failed; dropping packet: "
                       "vpn_connection_id=vpn-1 bytes=300000 error=message too long"),
            1u);
  EXPECT_TRUE(gw->Status().first);

  // With the far end gone every write fails: the run ends with that error.
  {
    // The peer is closed and taken off the list under the lock; left on it, TearDown would close
    // the same descriptor number a second time.
    std::lock_guard lk(mu);
    ::close(peers.back());
    peers.pop_back();
  }
  transport->queue({udpPacket(5)});
  ASSERT_TRUE(gw->WaitStopped(5s));
  EXPECT_EQ(gw->Status(), (std::pair<bool, std::string>{false, "broken pipe"}));
  EXPECT_EQ(logs.count("vpn gateway runtime stopped: vpn_connection_id=vpn-1 error=broken pipe"),
            1u);
  // The refused packet and the failed write that ended the run both count.
  EXPECT_EQ(counter("download_errors"), 2u);
  EXPECT_EQ(transport->closes(), 1) << "the run closes the transport it started with";
}

TEST_F(GatewayRun, StopReturnsAtOnceAndTheRunEndsCanceled) {
  start();
  gw->Stop();
  // Stop() clears the running state without waiting for the threads; the reason for the end is
  // filled in when the run has wound up.
  EXPECT_EQ(gw->Status(), (std::pair<bool, std::string>{false, ""}));
  ASSERT_TRUE(gw->WaitStopped(5s));
  EXPECT_EQ(gw->Status(), (std::pair<bool, std::string>{false, "context canceled"}));
  EXPECT_EQ(runner->calls(), std::vector<std::string>{"ip link set pair0 down"});
  EXPECT_EQ(transport->closes(), 1);
  EXPECT_EQ(gw->Snapshot().at("last_error").json(), "\"context canceled\"");
  // A start right after a stop gets a fresh run.
  start();
  gw->Stop();
  // No WaitStopped in between: the status must belong to the new run and not take over the old
  // one's "context canceled".
  ASSERT_TRUE(gw->EnsureStarted(Context::background()));
  EXPECT_EQ(gw->Status(), (std::pair<bool, std::string>{true, ""}));
  // The first start, the restart and the start right after the second Stop() each opened a device
  // of their own.
  EXPECT_EQ(opened.size(), 3u);
}

TEST_F(GatewayRun, CancelledParentEndsTheRun) {
  auto [ctx, cancel] = with_cancel(Context::background());
  // Starts without start(), which would pass the background context that nothing can cancel.
  ASSERT_TRUE(gw->EnsureStarted(ctx));
  cancel();
  ASSERT_TRUE(gw->WaitStopped(5s));
  EXPECT_EQ(gw->Status(), (std::pair<bool, std::string>{false, "context canceled"}));
}

TEST_F(GatewayRun, ReadyOnlyForItsRunningConnection) {
  // The id is configured already, but without a run the gateway is not ready for it.
  EXPECT_FALSE(gw->IsReadyForConnection("vpn-1"));
  start();
  EXPECT_TRUE(gw->IsReadyForConnection("vpn-1"));
  EXPECT_FALSE(gw->IsReadyForConnection("vpn-2"));
  EXPECT_FALSE(gw->IsReadyForConnection(""));
  gw->Configure({.ClusterID = "c1", .VPNConnectionID = ""});
  EXPECT_FALSE(gw->IsReadyForConnection(""));
}

TEST_F(GatewayRun, FailedReceiveIsLoggedAndPausedAndTheRunGoesOn) {
  // Set before the start so the first receive already fails.
  transport->failReceives(Error("relay poll failed"));
  start();
  ASSERT_TRUE(logs.waitFor(
      "vpn gateway packet download failed: vpn_connection_id=vpn-1 error=relay poll failed"));
  // Read after the failure shows in the log, when a part of the pause may be over; the 900 ms
  // floor leaves room for that.
  const auto t0 = Clock::now();
  ASSERT_TRUE(transport->waitReceives(2, 3s));
  EXPECT_GE(Clock::now() - t0, 900ms);
  transport->failReceives(std::nullopt);
  transport->queue({udpPacket(9)});
  // A receive may have failed again before the error was cleared and started another pause, hence
  // 3 s instead of the usual 2.
  EXPECT_EQ(readDevice(3s), udpPacket(9));
  EXPECT_TRUE(gw->Status().first);
}

TEST_F(GatewayRun, ReplacedTransportTakesTheNextBatchAndIsClosedWhenReleased) {
  start();
  auto second = std::make_shared<RecordingTransport>();
  gw->SetTransport(second);
  write(udpPacket(1));
  ASSERT_TRUE(second->waitBatches(1));
  // The first transport is released once its receive returns.
  ASSERT_TRUE(eventually([&] { return transport->closes() == 1; }, 3s));
  gw->SetTransport(nullptr);
  // Closed once its receive in progress returns.
  ASSERT_TRUE(eventually([&] { return second->closes() == 1; }, 3s));
  write(udpPacket(2));  // dropped: no transport
  ASSERT_TRUE(eventually([&] { return counter("tun_read_packets") == 2; }));
  // The uploader drops packet 2 at its 3 ms flush; nothing shows when, so
  // give a loaded machine ample time before the transport comes back.
  std::this_thread::sleep_for(300ms);
  gw->SetTransport(second);
  gw->SetTransport(second);  // the same transport again is no replacement
  write(udpPacket(3));
  ASSERT_TRUE(second->waitBatches(2));
  // Batch 0 was packet 1. Packet 3 following it directly shows that packet 2 was not kept for the
  // transport's return.
  EXPECT_EQ(second->batches()[1].packets, std::vector<Packet>{udpPacket(3)});
  EXPECT_EQ(second->closes(), 1) << "closed once, when replaced by none";
}

TEST_F(GatewayRun, TransportSwappedEveryMillisecondWhilePacketsFlow) {
  start();
  std::atomic<bool> done{false};
  // The packets spread over many short-lived transports, so no batch is checked: what counts is
  // that the reads go on and the run survives swaps and snapshots at the same time.
  std::jthread swapper([&] {
    while (!done) {
      gw->SetTransport(std::make_shared<RecordingTransport>());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::jthread reader([&] {
    for (int i = 0; i < 300 && !done; ++i) (void)gw->Snapshot();
  });
  for (int i = 0; i < 500; ++i) write(udpPacket(static_cast<std::uint16_t>(i)));
  ASSERT_TRUE(eventually([&] { return counter("tun_read_packets") == 500; }));
  done = true;
  swapper.join();
  reader.join();
  EXPECT_TRUE(gw->Status().first);
}

// A next hop that holds every upload, whatever the run's context says,
// until released: a stopped run on it outlasts the next start's wait.
class StallingTransport final : public RecordingTransport {
 public:
  Status SendGatewayPacketBatch(const Context& ctx, std::span<const Packet> packets) override {
    {
      std::unique_lock lk(mu_);
      // Announced before the wait, so waitStalled() returns while the upload is really being held.
      ++stalled_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    }
    // Reached with the lock released. Once release() has been called, later uploads pass the wait
    // at once and are recorded as usual.
    return RecordingTransport::SendGatewayPacketBatch(ctx, packets);
  }
  bool waitStalled() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return stalled_ > 0; });
  }
  void release() {
    std::lock_guard lk(mu_);
    // Stays set, so releasing twice does no harm; the test and its clean-up guard both do it.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int stalled_ = 0;
  bool released_ = false;
};

// True once the gateway has closed its end of the pair whose test end is `fd`.
bool hungUp(int fd) {
  // poll reports POLLHUP without being asked. Packets still waiting are read and thrown away, as
  // they would otherwise make each poll return at once instead of sleeping up to 100 ms.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    if (::poll(&p, 1, 100) == 1 && (p.revents & POLLHUP)) return true;
    if (p.revents & POLLIN) {
      std::uint8_t drop[2048];
      (void)::read(fd, drop, sizeof drop);
    }
  }
  return false;
}

TEST_F(GatewayRun, AnOldRunOutlastingTheStartWaitNeverSetsTheNewInterfaceDown) {
  // Old and new devices carry the same name, pair0, so a "down" issued late by an old run would
  // hit the interface of the new one. This counts those commands.
  auto downs = [&] {
    auto calls = runner->calls();
    return std::count(calls.begin(), calls.end(), "ip link set pair0 down");
  };
  // A stopped run stalled in an upload: the next start waits for it, in vain.
  auto stallRun = [&](std::shared_ptr<StallingTransport>& stalled) {
    // Assigned through the reference so the guard below can release it even if a later check
    // fails.
    stalled = std::make_shared<StallingTransport>();
    gw->SetTransport(stalled);
    // The first call has to start a run; the second stalls the run that is already up.
    if (opened.empty()) {
      ASSERT_TRUE(gw->EnsureStarted(Context::background()));
    }
    write(udpPacket(1));
    ASSERT_TRUE(stalled->waitStalled());
    gw->Stop();
    // The next start must run on a transport that does not stall. The old run is not freed by
    // this, as its send is already in progress.
    gw->SetTransport(transport);
  };

  std::shared_ptr<StallingTransport> first, second;
  // A failed check leaves no run stalled for the tear-down to wait on.
  struct releaseAtEnd {
    // References, because both pointers are still null when the guard is built and are set later
    // by stallRun.
    std::shared_ptr<StallingTransport>&a, &b;
    ~releaseAtEnd() {
      for (auto* t : {&a, &b}) {
        if (*t) (*t)->release();
      }
    }
  } releaser{first, second};

  // The old run ends while the new start opens its device.
  stallRun(first);
  // An ASSERT that fails in the lambda returns from the lambda alone, so the test has to check for
  // it here.
  if (HasFatalFailure()) return;
  // Noted before the new device opens, after which peer() would return the new test end.
  const int firstPeer = peer();
  gw->SetDeviceOpener([&](const GatewaySettings& s) -> Result<std::unique_ptr<readWriteCloser>> {
    // Releasing here puts the old run's end inside the new start: after it gave up waiting, before
    // its own device exists.
    first->release();
    EXPECT_TRUE(hungUp(firstPeer)) << "the old run closes its device";
    return openPair(s);
  });
  ASSERT_TRUE(gw->EnsureStarted(Context::background()));
  ASSERT_TRUE(transport->waitReceives(1));
  EXPECT_EQ(downs(), 0) << "the old run set the name of a start's new device down";

  // The old run ends after the new run started.
  stallRun(second);
  if (HasFatalFailure()) return;
  const int secondPeer = peer();
  gw->SetDeviceOpener([this](const GatewaySettings& s) { return openPair(s); });
  ASSERT_TRUE(gw->EnsureStarted(Context::background()));
  // Here the release comes after the start has returned, so the old run closes its device while
  // the new one is up.
  second->release();
  ASSERT_TRUE(hungUp(secondPeer));
  EXPECT_EQ(downs(), 0) << "the old run set the newer run's interface down";
  EXPECT_TRUE(gw->Status().first);
  EXPECT_EQ(opened.size(), 3u);

  // The newest run sets its own interface down as it ends.
  gw->Stop();
  ASSERT_TRUE(gw->WaitStopped(10s));
  // One "down" in total, from the newest run, so neither of the two old runs issued one even late.
  EXPECT_EQ(downs(), 1);
}

}  // namespace
}  // namespace qim::vpnruntime

// The adaptive policy's normalisation and the parallel send window rules.
#include <gtest/gtest.h>

#include <random>

#include "internal/vpnflow/flow_scheduler.h"
#include "internal/vpnflow/packet_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;
using Windows = std::map<std::string, std::int64_t>;

// Packets with the same port belong to one flow, so for one client and class they land in one
// channel; the tests use this to fill a single channel on purpose.
Packet udp(std::uint16_t port) {
  return testing::ipv4({.proto = 17, .payload = testing::udpDatagram(8, port)});
}

// The window of every class for a caller maximum.
Windows windows(const FabricFlowScheduler* s, std::int64_t max) {
  // Asks for all five classes in one go, so a test sees which windows a condition moves and which
  // it leaves alone.
  Windows out;
  for (const char* c : {"control", "interactive", "reliable", "bulk", "droppable"}) {
    out[c] = FabricFlowScheduler::RecommendedParallelSendWindowForTrafficClass(s, c, max);
  }
  return out;
}

// The channel of one packet of `cls`, admitted and completed.
std::string channelOf(FabricFlowScheduler& s, std::string_view cls, std::uint16_t port = 1) {
  // Completing the batch at once leaves no packet waiting, so what remains for the window to react
  // to is the channel itself and the outcomes a test records on it. A refused packet yields no
  // batch, and at(0) then throws instead of returning a bad id.
  auto got = s.scheduleClientPackets("v1", cls, std::vector<Packet>{udp(port)});
  for (auto& b : got.Batches) s.Complete(b);
  return got.Batches.at(0).ChannelID;
}

TEST(AdaptivePolicyTest, Normalisation) {
  // An empty policy must normalise to exactly the defaults, and the checks below pin those
  // defaults because other expectations in this file are built on them: 8 as the overall cap, 16
  // as the high watermark.
  const auto d = normalizeFabricServiceChannelAdaptivePolicy({});
  EXPECT_EQ(d, defaultFabricServiceChannelAdaptivePolicy());
  EXPECT_EQ(d.SchemaVersion, "qim.fabric_service_channel_adaptive_policy.v1");
  EXPECT_EQ(d.MaxParallelWindow, 8);
  EXPECT_EQ(d.BulkPressureChannelThreshold, 16);
  EXPECT_EQ(d.QueuePressureHighWatermark, 16);
  EXPECT_EQ(d.QueuePressureMaxInFlight, 32);
  EXPECT_EQ(
      d.ClassWindows,
      (Windows{
          {"bulk", 4}, {"control", 8}, {"droppable", 1}, {"interactive", 8}, {"reliable", 6}}));
  // A lower overall maximum caps each class default on its own: bulk goes from 4 to 3 and reliable
  // from 6 to 3, while droppable is already below the cap and stays at 1.
  EXPECT_EQ(
      normalizeFabricServiceChannelAdaptivePolicy({.MaxParallelWindow = 3}).ClassWindows,
      (Windows{
          {"bulk", 3}, {"control", 3}, {"droppable", 1}, {"interactive", 3}, {"reliable", 3}}));
  // Three kinds of entry at once: 9 is cut to the maximum of 2, 0 counts as unset and so takes the
  // default 6 before being cut to 2, and the unknown class "video" disappears from the result.
  const auto two = normalizeFabricServiceChannelAdaptivePolicy(
      {.MaxParallelWindow = 2, .ClassWindows = {{"bulk", 9}, {"reliable", 0}, {"video", 2}}});
  EXPECT_EQ(
      two.ClassWindows,
      (Windows{
          {"bulk", 2}, {"control", 2}, {"droppable", 1}, {"interactive", 2}, {"reliable", 2}}));
  // With the maximum left at its default of 8 nothing is cut, so the zero entry shows the plain
  // default of 6.
  EXPECT_EQ(normalizeFabricServiceChannelAdaptivePolicy({.ClassWindows = {{"reliable", 0}}})
                .ClassWindows.at("reliable"),
            6);
}

TEST(AdaptivePolicyTest, CallerMaximumBelowTwoGivesOne) {
  auto s = NewFabricFlowScheduler(0, 0);
  // The result has a floor of 1: zero and negative maxima still let one send through, with or
  // without a scheduler.
  for (std::int64_t max : {1, 0, -3}) {
    EXPECT_EQ(
        windows(s.get(), max),
        (Windows{
            {"bulk", 1}, {"control", 1}, {"droppable", 1}, {"interactive", 1}, {"reliable", 1}}));
    EXPECT_EQ(windows(nullptr, max).at("bulk"), 1);
  }
  // Without a scheduler there is no policy to apply, so the caller's 5 comes back unchanged even
  // for droppable.
  EXPECT_EQ(windows(nullptr, 5).at("droppable"), 5);
}

TEST(AdaptivePolicyTest, FreshSchedulerGivesTheCallerMaximumUpToThePolicy) {
  auto s = NewFabricFlowScheduler(0, 0);
  // The class windows of the policy do not apply while there is no pressure: droppable gets 4 here
  // although its own class window is 1.
  EXPECT_EQ(
      windows(s.get(), 4),
      (Windows{
          {"bulk", 4}, {"control", 4}, {"droppable", 4}, {"interactive", 4}, {"reliable", 4}}));
  // The caller's 20 is cut to the policy's MaxParallelWindow of 8.
  EXPECT_EQ(
      windows(s.get(), 20),
      (Windows{
          {"bulk", 8}, {"control", 8}, {"droppable", 8}, {"interactive", 8}, {"reliable", 8}}));
}

TEST(AdaptivePolicyTest, WindowsUnderPressure) {
  {
    // One refused packet: a dropped sample in a bulk channel.
    auto s = NewFabricFlowScheduler(8, 1);
    // Both packets share a flow and so a channel that holds just one packet; the first is admitted
    // and the second refused. The batch is left uncompleted.
    auto got = s->scheduleClientPackets("v1", "", std::vector<Packet>{udp(1), udp(1)});
    EXPECT_EQ(got.Refused, 1u);
    (void)channelOf(*s, "interactive", 2);
    // The drop brings bulk and droppable down to a single send, while interactive keeps the full
    // 8.
    auto w = windows(s.get(), 8);
    EXPECT_EQ(w.at("bulk"), 1);
    EXPECT_EQ(w.at("droppable"), 1);
    EXPECT_EQ(w.at("interactive"), 8);
  }
  {
    // One slow bulk channel.
    auto s = NewFabricFlowScheduler(0, 0);
    const auto ch = channelOf(*s, "bulk");
    // A duration of 3 s counts as slow, since it lies above the 2 s bound that the channel tests
    // pin down.
    s->RecordRouteSuccessWithProvenance(ch, "r1", "n2", 3s, {}, {});
    // One slow sample is enough to bring bulk and reliable down to their class windows, 4 and 6,
    // while the other classes keep the caller's 8.
    EXPECT_EQ(
        windows(s.get(), 8),
        (Windows{
            {"bulk", 4}, {"control", 8}, {"droppable", 8}, {"interactive", 8}, {"reliable", 6}}));
  }
  {
    // A reliable channel with 2 failures and 1 success.
    auto s = NewFabricFlowScheduler(0, 0);
    // The failures outnumber the success two to one, which takes reliable below its class window
    // of 6, down to 4.
    const auto ch = channelOf(*s, "reliable");
    s->RecordRouteFailureWithProvenance(ch, "r1", "n2", Error("down"), 1ms, {});
    s->RecordRouteFailureWithProvenance(ch, "r1", "n2", Error("down"), 1ms, {});
    s->RecordRouteSuccessWithProvenance(ch, "r2", "n3", 1ms, {}, {});
    EXPECT_EQ(windows(s.get(), 8).at("reliable"), 4);
  }
  for (bool interactive : {true, false}) {
    // A channel once held 16 packets at once: lifetime high pressure.
    auto s = NewFabricFlowScheduler(0, 0);
    // Sixteen packets of one flow reach the default high watermark of 16 exactly. They are
    // completed right after, so the window below reacts to the past peak and not to packets still
    // waiting.
    auto burst = s->scheduleClientPackets("v1", "", std::vector<Packet>(16, udp(1)));
    for (auto& b : burst.Batches) s->Complete(b);
    if (interactive) (void)channelOf(*s, "interactive", 2);
    // The same past pressure costs bulk more when an interactive channel exists: 1 instead of its
    // class window of 4.
    EXPECT_EQ(windows(s.get(), 8).at("bulk"), interactive ? 1 : 4) << interactive;
  }
}

// The window counts of a channel follow its last 32 outcomes.
TEST(AdaptivePolicyTest, QualityWindowCountsFollowTheLastThirtyTwo) {
  fabricFlowQueue q;
  const Time now = Time::from_unix(1800000000);
  // The drop is the oldest sample; with the 31 successes after it the window holds exactly 32, so
  // it still counts.
  q.recordQualitySample({.Dropped = true}, now);
  for (int i = 0; i < 31; ++i) q.recordQualitySample({.Success = true}, now);
  EXPECT_EQ(q.WindowDrops, 1);
  // The 33rd sample pushes the drop out. It is both a failure and slow, so it must raise two
  // counts at once.
  q.recordQualitySample({.Failure = true, .Slow = true}, now);
  const auto st = q.qualityWindowStats();
  // The running counts have to agree with the figures worked out from the samples, both when a
  // sample enters and when one leaves.
  EXPECT_EQ(q.WindowDrops, st.DropCount);
  EXPECT_EQ(q.WindowDrops, 0);
  EXPECT_EQ(q.WindowSuccesses, st.SuccessCount);
  EXPECT_EQ(q.WindowFailures, 1);
  EXPECT_EQ(q.WindowSlow, 1);
}

// The window reads per-class counters that every channel change keeps up
// to date; after any sequence of operations they must equal a walk over the
// channels, including across class changes, removals at the channel bound,
// idle reclaims and policy changes that move the pressure thresholds.
TEST(AdaptivePolicyTest, ClassCountersFollowEveryChannelChange) {
  // A clock moved by hand, so idle reclaim depends on the steps taken and not on how fast the test
  // runs. The scheduler's callback refers to this variable, which is why it is declared first and
  // outlives the scheduler.
  auto steady = std::chrono::steady_clock::time_point{} + 1h;
  auto s = NewFabricFlowScheduler(
      {.QueueCapacity = 6, .MaxChannels = 12, .IdleChannelTimeout = 10s, .Now = [&] {
         return steady;
       }});
  // The fixed seed lets the same build repeat a failing step; pick(n) gives 0 to n - 1.
  std::mt19937 rng(20261215);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The empty name, the padded mixed-case one and the unknown "video" send class names through
  // normalisation as well. The pick(7) below has to match the length of this list.
  const std::vector<std::string> classes = {"",         "bulk",      " Interactive ", "control",
                                            "reliable", "droppable", "video"};
  std::vector<FabricScheduledPacketBatch> open;  // scheduled, not yet completed
  // Ids of channels yet to be scheduled too: a channel that a send creates
  // takes its class from its first admitted packet.
  std::vector<std::string> known = {"flow-00", "unknown"};
  for (const char* v : {"v0", "v1"}) {
    for (const char* cls : {"", "interactive", "control"}) {
      // Two clients, three classes and eight shards give 48 ids, each of which may be used before,
      // during or after the life of its channel.
      for (int shard = 0; shard < 8; ++shard)
        known.push_back(fabricFlowChannelIDForClass(v, cls[0] ? cls : "bulk", shard));
    }
  }
  for (int step = 0; step < 4000; ++step) {
    // Three of the ten values schedule packets, as does any value while no batch is open, because
    // completing needs one to choose from.
    const int op = pick(10);
    if (op <= 2 || open.empty()) {
      std::vector<Packet> packets;
      // One to eight packets spread over five flows: a channel with room for 6 can overflow within
      // a single call. The nine clients below can need more than the 12 channels allowed, which
      // forces removals.
      for (int i = pick(8); i >= 0; --i)
        packets.push_back(udp(static_cast<std::uint16_t>(pick(5))));
      auto got = s->scheduleClientPackets("v" + std::to_string(pick(9)),
                                          classes[static_cast<std::size_t>(pick(7))], packets);
      for (auto& b : got.Batches) {
        // The id is copied before the batch is moved from on the next line.
        known.push_back(b.ChannelID);
        open.push_back(std::move(b));
      }
    } else if (op == 3) {
      const auto i = static_cast<std::size_t>(pick(static_cast<int>(open.size())));
      // Leaves one packet out of the completed batch, but keeps at least one, so the channel also
      // sees completions smaller than what it admitted.
      if (pick(3) == 0 && open[i].Packets.size() > 1) open[i].Packets.pop_back();  // partial
      s->Complete(open[i]);
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      // Holding a reference into the vector is valid because this branch adds nothing to it.
      const std::string& id = known[static_cast<std::size_t>(pick(static_cast<int>(known.size())))];
      switch (op) {
        case 4:
          // One to 40 sends begin at once, the same range the in-flight threshold is drawn from
          // below, so the channel can cross it in either direction.
          for (int i = pick(40); i >= 0; --i) s->BeginSend(id);
          break;
        case 5:
          // May end more sends than were begun; the counters must hold then too.
          for (int i = pick(40); i >= 0; --i) s->EndSend(id);
          break;
        case 6:
          s->RecordRouteSuccessWithProvenance(id, "r1", "n1", pick(4) == 0 ? 3s : 2ms, {}, {});
          break;
        case 7:
          s->RecordRouteFailureWithProvenance(id, "r2", "n2", Error("down"), 1ms, {});
          break;
        case 8:
          // Moving the thresholds changes which existing channels count as under pressure although
          // none of them changed, so the counters must be brought up to date here as well.
          s->ConfigureAdaptivePolicy({.QueuePressureHighWatermark = 1 + pick(8),
                                      .QueuePressureMaxInFlight = 1 + pick(40)});
          break;
        default:
          // Moves 0 to 14 s against an idle timeout of 10 s, so one step may or may not carry an
          // untouched channel past it.
          steady += std::chrono::seconds(pick(15));
          (void)s->Snapshot();
          break;
      }
    }
    // Checking after each step and stopping at the first mismatch names the very operation that
    // broke the counters.
    ASSERT_EQ(s->classCounters(), s->classCountersByWalk()) << "after step " << step;
  }
  // The snapshot's own walk agrees with the counters too.
  const auto counters = s->classCounters();
  // The hand-moved clock stands still between reading the counters and this snapshot, so both
  // describe the same moment.
  const auto snap = s->Snapshot();
  std::int64_t depth = 0;
  for (const auto& [_, d] : snap.QueueDepths) depth += d;
  std::int64_t countedDepth = 0, countedChannels = 0;
  for (const auto& c : counters) {
    countedDepth += c.Depth;
    countedChannels += c.Channels;
  }
  EXPECT_EQ(depth, countedDepth);
  EXPECT_EQ(snap.ChannelCount, countedChannels);
  // The counters are indexed by class: entry 3 is bulk, and entries 0 and 1 together are
  // interactive and control.
  EXPECT_EQ(snap.BulkPressureChannelCount, counters[3].Channels);
  EXPECT_EQ(snap.InteractiveOrControlCount, counters[0].Channels + counters[1].Channels);
  EXPECT_EQ(s->totals().DepthSum, depth);
}

}  // namespace
}  // namespace qim::vpnruntime

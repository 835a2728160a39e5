// Flow channels: admission, batch order and send accounting; route outcomes
// of a channel and its quality window.
#include <gtest/gtest.h>

#include "internal/vpnflow/flow_key.h"
#include "internal/vpnflow/flow_scheduler.h"
#include "internal/vpnflow/packet_test_util.h"

namespace qim::vpnruntime {
namespace {

using namespace std::chrono_literals;

// Overwrites the source port in network byte order and leaves the rest alone, so equal ports mean
// equal flow keys and different ports mean different ones.
Packet tcp(std::uint16_t port) {
  auto seg = testing::tcpSegment(0x18, 10);
  seg[0] = static_cast<std::uint8_t>(port >> 8), seg[1] = static_cast<std::uint8_t>(port);
  return testing::ipv4({.proto = 6, .payload = seg});
}

// Takes a fresh snapshot for each call, so a result describes the moment it was taken and has to
// be asked for again after a change. A channel the scheduler does not know makes at() throw.
FabricFlowStat stat(FabricFlowScheduler& s, const std::string& ch) {
  return s.Snapshot().ChannelStats.at(ch);
}

TEST(FlowChannelsTest, AdmissionAndClasses) {
  auto s = NewFabricFlowScheduler(0, 0);
  // Three identical packets form one flow, so they must come back as one batch and not three.
  const std::vector<Packet> three(3, tcp(1));
  auto got = s->scheduleClientPackets("c1", "", three);
  ASSERT_EQ(got.Batches.size(), 1u);
  // The shard is worked out separately over 8 shards, which ties the channel id to the flow key's
  // hash.
  const auto shard = classifyPacketFlow(three[0], 8).Shard;
  EXPECT_EQ(got.Batches[0].ChannelID, fabricFlowChannelIDForClass("c1", "bulk", shard));
  EXPECT_EQ(got.Batches[0].TrafficClass, "bulk");
  EXPECT_EQ(got.Batches[0].Packets.size(), 3u);
  // The class name is trimmed and lower-cased, and the same flow gets a channel of its own for
  // each class.
  EXPECT_EQ(s->scheduleClientPackets("c1", " Interactive ", three).Batches[0].ChannelID,
            fabricFlowChannelIDForClass("c1", "interactive", shard));

  // Empty packets are passed over: they produce no batch and do not count as refused.
  auto none = s->scheduleClientPackets("c1", "", std::vector<Packet>{{}, {}});
  EXPECT_TRUE(none.Batches.empty());
  EXPECT_EQ(none.Refused, 0u);
  // Three bulk and three interactive packets make 6; the two empty ones are not counted.
  EXPECT_EQ(s->totals().Enqueued, 6u);

  // A blank id: channels flow-00..07 shared by every class; the first class stays.
  auto blank = NewFabricFlowScheduler(0, 0);
  // An id of spaces counts as blank too, so both calls meet in one channel although their classes
  // differ.
  auto a = blank->scheduleClientPackets("  ", "interactive", std::vector<Packet>{tcp(1)});
  auto b = blank->scheduleClientPackets("", "", std::vector<Packet>{tcp(1)});
  ASSERT_EQ(a.Batches.size(), 1u);
  EXPECT_EQ(a.Batches[0].ChannelID, b.Batches[0].ChannelID);
  EXPECT_TRUE(a.Batches[0].ChannelID.starts_with("flow-0"));
  EXPECT_EQ(stat(*blank, a.Batches[0].ChannelID).TrafficClass, "interactive");
}

TEST(FlowChannelsTest, TheChannelRefusesPastItsCapacity) {
  auto s = NewFabricFlowScheduler(0, 0);
  // The default capacity is 1024 packets. The batch is not completed, so the channel stays exactly
  // full and the next packet is the first one over.
  auto first = s->scheduleClientPackets("c1", "", std::vector<Packet>(1024, tcp(1)));
  EXPECT_EQ(first.Refused, 0u);
  auto more = s->scheduleClientPackets("c1", "", std::vector<Packet>{tcp(1)});
  EXPECT_EQ(more.Refused, 1u);
  EXPECT_TRUE(more.Batches.empty());
  // One refusal shows up in three places: the channel's drop count, its quality window and the
  // scheduler's total.
  const auto st = stat(*s, first.Batches[0].ChannelID);
  EXPECT_EQ(st.Dropped, 1u);
  EXPECT_EQ(st.QualityWindowDropCount, 1);
  EXPECT_EQ(s->totals().Dropped, 1u);
}

TEST(FlowChannelsTest, BatchOrder) {
  auto s = NewFabricFlowScheduler(0, 0);
  // Each id gets a channel of its own, and its batch is returned uncompleted, so the channel
  // starts out with nothing served.
  auto one = [&](std::string_view id, std::string_view cls) {
    return s->scheduleClientPackets(id, cls, std::vector<Packet>{tcp(1)}).Batches.at(0);
  };
  // Classes first, whatever was served.
  auto drop = one("d", "droppable");
  auto bulk = one("b", "bulk");
  auto rel = one("r", "reliable");
  auto inter = one("i", "interactive");
  auto ctl = one("c", "control");
  // Control has been served three times and the others not at all, yet it must still come first:
  // class outweighs the served count.
  for (int i = 0; i < 3; ++i) s->Complete(ctl);
  std::vector<FabricScheduledPacketBatch> mixed{drop, bulk, rel, inter, ctl};
  sortScheduledBatches(s.get(), mixed);
  std::vector<std::string> ids;
  // Ids start with "vpn:", so the search begins at position 4 to find the colon after the client
  // id, which leaves for example "vpn:c".
  for (auto& b : mixed) ids.push_back(b.ChannelID.substr(0, b.ChannelID.find(':', 4)));
  EXPECT_EQ(ids, (std::vector<std::string>{"vpn:c", "vpn:i", "vpn:r", "vpn:b", "vpn:d"}));

  // A flagged channel after an unflagged one served more.
  auto flagged = one("x1", "");
  auto served = one("x2", "");
  // One failure is enough to flag the channel. Completing the other one raises its served count,
  // which would put it second if the flag did not weigh more.
  s->RecordRouteFailureWithProvenance(flagged.ChannelID, "r1", "n", Error("down"), 1ms, {});
  s->Complete(served);
  std::vector<FabricScheduledPacketBatch> two{flagged, served};
  sortScheduledBatches(s.get(), two);
  EXPECT_EQ(two[0].ChannelID, served.ChannelID);

  // Equal served counts: never served, then longest ago, then channel id.
  Time wall = Time::from_unix(1800000000);
  // The scheduler reads the wall clock through a reference, so moving the variable between two
  // completions sets how long ago each channel was served.
  auto t = NewFabricFlowScheduler({.WallNow = [&] { return wall; }});
  auto at = [&](std::string_view id) {
    return t->scheduleClientPackets(id, "", std::vector<Packet>{tcp(1)}).Batches.at(0);
  };
  auto early = at("e"), late = at("l"), never = at("n"), zz = at("z");
  t->Complete(early);
  // One second apart, so the two channels served once differ in time and do not fall through to
  // the comparison of ids.
  wall = wall.add(1s);
  t->Complete(late);
  // n and z were never served; e and l once, e longer ago.
  std::vector<FabricScheduledPacketBatch> four{late, zz, early, never};
  sortScheduledBatches(t.get(), four);
  std::vector<std::string> order;
  for (auto& b : four) order.push_back(b.ChannelID.substr(4, 1));
  EXPECT_EQ(order, (std::vector<std::string>{"n", "z", "e", "l"}));
}

TEST(FlowChannelsTest, SendAccounting) {
  auto s = NewFabricFlowScheduler(0, 0);
  auto b = s->scheduleClientPackets("c1", "", std::vector<Packet>(3, tcp(1))).Batches.at(0);
  // Ending a send that was not begun must leave the count at 0 and not below it.
  s->EndSend(b.ChannelID);
  EXPECT_EQ(stat(*s, b.ChannelID).InFlight, 0);
  // The batch now claims 5 packets where 3 were admitted. Completing it may take off only those 3:
  // depth stops at 0 and Dequeued reads 3, while Served counts the batch once.
  b.Packets.resize(5, tcp(1));
  s->Complete(b);
  const auto st = stat(*s, b.ChannelID);
  EXPECT_EQ(st.Depth, 0);
  EXPECT_EQ(st.Dequeued, 3u);
  EXPECT_EQ(st.Served, 1u);
}

TEST(FlowChannelsTest, RouteSwitchAfterATimeout) {
  Time wall = Time::from_unix(1800000000);
  auto s = NewFabricFlowScheduler({.WallNow = [&] { return wall; }});
  // The reason expected below, "timeout", is derived from this error text.
  s->RecordRouteFailureWithProvenance("ch", "B", "nb", Error("dial: context deadline exceeded"),
                                      10ms, {});
  // The recovery time is the wall clock between failure and success, 1500 ms, and not either
  // call's own duration.
  wall = wall.add(1500ms);
  s->RecordRouteSuccessWithProvenance("ch", "A", "na", 5ms, {}, {});
  const auto st = stat(*s, "ch");
  EXPECT_EQ(st.LastRecoveredFromRouteID, "B");
  EXPECT_EQ(st.LastRouteSwitchReason, "timeout");
  EXPECT_EQ(st.LastRouteRecoveryMillis, 1500);
  EXPECT_EQ(st.RouteSwitchCount, 1u);
  // A success clears the failure it recovered from, while the switch itself stays on record.
  EXPECT_EQ(st.LastFailedRouteID, "");
  EXPECT_EQ(st.LastError, "");

  // Success on the route that failed is a recovery but not a switch, so the switch count stays at
  // 0 and the rebuild advice is withdrawn.
  s->RecordRouteFailureWithProvenance("same", "A", "na", Error("x"), 1ms, {});
  s->RecordRouteSuccessWithProvenance("same", "A", "na", 1ms, {}, {});
  const auto same = stat(*s, "same");
  EXPECT_EQ(same.RouteSwitchCount, 0u);
  EXPECT_EQ(same.LastFailedRouteID, "");
  EXPECT_FALSE(same.RouteRebuildRecommended);
}

TEST(FlowChannelsTest, FailuresSetTheFlagsAndThePreference) {
  auto s = NewFabricFlowScheduler(0, 0);
  // The advice comes in two stages: the first failure recommends a rebuild, and the second adds
  // the degraded fallback.
  s->RecordRouteFailureWithProvenance("ch", "R", "n", Error("x"), 1ms, {});
  auto one = stat(*s, "ch");
  EXPECT_TRUE(one.RouteRebuildRecommended);
  EXPECT_FALSE(one.DegradedFallbackRecommended);
  s->RecordRouteFailureWithProvenance("ch", "R", "n", Error("x"), 1ms, {});
  EXPECT_TRUE(stat(*s, "ch").DegradedFallbackRecommended);
  // The failed route stands second in the pair; the first place is empty, with no success recorded
  // on this channel.
  EXPECT_EQ(s->RoutePreference("ch"), (std::pair<std::string, std::string>{"", "R"}));
}

TEST(FlowChannelsTest, DurationsAndTheWindow) {
  auto s = NewFabricFlowScheduler(0, 0);
  // One duration of 2.5 s is recorded as high latency, as a slow sample and as a stall, and it
  // recommends a rebuild without any failure.
  s->RecordRouteSuccessWithProvenance("slow", "R", "n", 2500ms, {}, {});
  auto slow = stat(*s, "slow");
  EXPECT_EQ(slow.LatencyGt1000Millis, 1u);
  EXPECT_EQ(slow.QualityWindowSlowCount, 1);
  EXPECT_EQ(slow.StallCount, 1u);
  EXPECT_TRUE(slow.RouteRebuildRecommended);
  // Exactly 2 s is not yet slow: the bound itself is excluded.
  s->RecordRouteSuccessWithProvenance("two", "R", "n", 2s, {}, {});
  EXPECT_EQ(stat(*s, "two").QualityWindowSlowCount, 0);

  // The 400 µs sample counts as 1 ms in the average below instead of being cut to 0. All three
  // samples, the zero included, still land in the bucket of up to 10 ms.
  s->RecordRouteSuccessWithProvenance("fast", "R", "n", 400us, {}, {});
  s->RecordRouteSuccessWithProvenance("fast", "R", "n", 0ns, {}, {});
  s->RecordRouteSuccessWithProvenance("fast", "R", "n", 9ms, {}, {});
  auto fast = stat(*s, "fast");
  EXPECT_EQ(fast.LatencyLe10Millis, 3u);
  EXPECT_EQ(fast.QualityWindowAvgLatencyMs, 5);  // (1 + 9) / 2: the 0 is left out

  // One sample more than the window holds, so the count stops at 32.
  for (int i = 0; i < 33; ++i) s->RecordRouteSuccessWithProvenance("w", "R", "n", 1ms, {}, {});
  EXPECT_EQ(stat(*s, "w").QualityWindowSampleCount, 32);
}

TEST(FlowChannelsTest, SwitchReasons) {
  // An empty text gets a general reason, and a known phrase is found whatever its case and the
  // words after it.
  EXPECT_EQ(normalizeFabricRouteSwitchReason(""), "route_failure");
  EXPECT_EQ(normalizeFabricRouteSwitchReason("Connection Refused by peer"), "connection_refused");
  // Other text becomes an identifier: lower-case words, with each run of punctuation and spaces
  // turned into one underscore, and at most 80 characters.
  EXPECT_EQ(normalizeFabricRouteSwitchReason("mesh: next hop: bad gateway; retry"),
            "mesh_next_hop_bad_gateway_retry");
  EXPECT_EQ(normalizeFabricRouteSwitchReason(std::string(100, 'q')), std::string(80, 'q'));
}

TEST(FlowChannelsTest, QualityPreferences) {
  auto s = NewFabricFlowScheduler(0, 0);
  const FabricServiceChannelRouteQualityPreference twelve{.RouteID = "R", .ScoreAdjustment = 12};
  s->RecordRouteSuccessWithProvenance("ch", "R", "n", 1ms, {}, std::span(&twelve, 1));
  EXPECT_EQ(stat(*s, "ch").QualityPreferenceScore, 12);
  EXPECT_EQ(stat(*s, "ch").QualityPreferenceRawScore, 12);
  // An empty list names no route, so nothing is cleared. The call with NotIn further down is the
  // opposite: no route is in its empty list, so the preference goes.
  s->ClearQualityPreferencesForRoutes({});
  EXPECT_EQ(stat(*s, "ch").QualityPreferenceRouteID, "R");
  // A zero adjustment for the same route removes the stored preference instead of keeping it with
  // score 0.
  const FabricServiceChannelRouteQualityPreference zero{.RouteID = "R", .ScoreAdjustment = 0};
  s->RecordRouteSuccessWithProvenance("ch", "R", "n", 1ms, {}, std::span(&zero, 1));
  EXPECT_EQ(stat(*s, "ch").QualityPreferenceRouteID, "");
  // Sets the preference again so that the last clear has something to remove.
  s->RecordRouteSuccessWithProvenance("ch", "R", "n", 1ms, {}, std::span(&twelve, 1));
  s->ClearQualityPreferencesNotIn({});
  EXPECT_EQ(stat(*s, "ch").QualityPreferenceRouteID, "");
}

}  // namespace
}  // namespace qim::vpnruntime

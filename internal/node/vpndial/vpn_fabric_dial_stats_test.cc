// Dial statistics: counters by reason, capacity counters with their key,
// bound and prune order, the pressure for scoring and the report's shape.
#include "internal/node/vpndial/vpn_fabric_dial_stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qim::node_agent {
namespace {

// The tests compare the complete JSON text, so field order and the presence or absence of a field
// are checked along with the values.
std::string encode(const json::Object& o) { return std::string(json::Any::of(o).json()); }

// Statistics on a clock the test moves by hand. The clock lambda captures `this`, so a copy would
// share the same counters and still read the original's `now`; keep each instance where it was
// built.
struct Clocked {
  std::int64_t now = 1781510400;
  std::shared_ptr<vpnFabricSessionDialStats> stats = newVPNFabricSessionDialStats();
  Clocked() {
    stats->SetClockForTest([this] { return now; });
  }
};

// Leaves the certificate pin empty, so a selection made with it does not count as pinned. Tests
// that need a pin build the target in place.
mesh::FabricTransportTarget target(std::string id, std::string endpoint,
                                   std::string transport = "quic") {
  return {.EndpointID = std::move(id),
          .Endpoint = std::move(endpoint),
          .Transport = std::move(transport)};
}

TEST(DialStatsTest, AReportBeforeAnyDial) {
  auto s = newVPNFabricSessionDialStats();
  // Before the first event the counters and times are written as 0 and the pressure list as [],
  // while the text fields such as "last_endpoint" are absent. The zero Time prints as year 1,
  // unlike the Unix second fields, which show 0.
  EXPECT_EQ(encode(*vpnFabricSessionDialStats::Report(s.get(), Time{})),
            R"({"all_candidates_failed":0,"attempts":0,"candidate_failures":0,)"
            R"("capacity_limited":0,"capacity_pressure":[],"last_capacity_unix_sec":0,)"
            R"("last_failure_unix_sec":0,"last_selected_unix_sec":0,)"
            R"("observed_at":"0001-01-01T00:00:00Z","pinned_cert_selected":0,"quic_selected":0,)"
            R"("schema_version":"qim.vpn_fabric_session_dial_stats.v1","selected":0,)"
            R"("session_open_failures":0,"stream_open_failures":0,"transport_failures":0})");
  // Both functions are static and take the statistics as a pointer, so a caller whose statistics
  // do not exist yet can call them and gets no value.
  EXPECT_FALSE(vpnFabricSessionDialStats::Report(nullptr, Time{}));
  EXPECT_FALSE(
      vpnFabricSessionDialStats::capacityPressureForScoring(nullptr, std::chrono::seconds(120)));
}

TEST(DialStatsTest, FailuresSelectionsAndCapacityInTheReport) {
  Clocked c;
  auto& s = *c.stats;
  // The dialler raises Attempts itself, once per call; none of the Observe calls below changes it,
  // hence "attempts":2 in the report.
  s.Attempts += 2;
  // The padded reason still lands in transport_failures, so reasons are trimmed before they are
  // matched. "weird" has no counter of its own and shows up just in candidate_failures, which ends
  // at 6: these four plus the two capacity events below.
  s.ObserveCandidateFailure(" transport_select_failed ");
  s.ObserveCandidateFailure("session_open_failed");
  s.ObserveCandidateFailure("stream_open_failed");
  s.ObserveCandidateFailure("weird");
  EXPECT_EQ(s.LastFailureReason.load(), "weird");
  c.now += 5;
  // Id, endpoint and label are stored trimmed, but the label keeps its case: the report shows
  // "QUIC".
  s.ObserveCapacityLimited(target(" ep-1 ", " 10.0.0.1:19443 ", " QUIC "));
  c.now += 5;
  // With neither id nor label the event is still listed: "endpoint_id" is omitted and the
  // transport is reported as "legacy_peer_endpoint".
  s.ObserveCapacityLimited(target("", "10.0.0.9:19443", ""));
  c.now += 5;
  // An empty label counts as QUIC here, and the pin raises pinned_cert_selected. The "tcp"
  // selection after it raises only the total, giving selected 2 but quic_selected 1.
  s.ObserveSelected({.EndpointID = "ep-2",
                     .Endpoint = "10.0.0.2:19443",
                     .Transport = "",
                     .PeerCertSHA256 = "ab"});
  s.ObserveSelected(target("ep-3", "10.0.0.3:1", "tcp"));
  c.now += 5;
  // The clock stands at 1781510420 now, 20 s after the start. This call replaces "weird" as the
  // last failure reason and moves the failure time, but adds nothing to candidate_failures.
  s.ObserveAllCandidatesFailed();
  // A time two hours east of UTC, to show that observed_at is converted: 10:01 local is written as
  // 08:01:00Z.
  const Time at = Time::from_unix(1781510460, 0).in_offset(2 * 3600);
  EXPECT_EQ(
      encode(*vpnFabricSessionDialStats::Report(&s, at)),
      R"({"all_candidates_failed":1,"attempts":2,"candidate_failures":6,)"
      R"("capacity_limited":2,"capacity_pressure":[)"
      R"({"endpoint":"10.0.0.9:19443","transport":"legacy_peer_endpoint","count":1,)"
      R"("last_seen_unix_sec":1781510410},)"
      R"({"endpoint_id":"ep-1","endpoint":"10.0.0.1:19443","transport":"QUIC","count":1,)"
      R"("last_seen_unix_sec":1781510405}],)"
      R"("last_capacity_endpoint":"10.0.0.9:19443","last_capacity_transport":"legacy_peer_endpoint",)"
      R"("last_capacity_unix_sec":1781510410,"last_endpoint":"10.0.0.3:1",)"
      R"("last_failure_reason":"all_candidates_failed","last_failure_unix_sec":1781510420,)"
      R"("last_selected_unix_sec":1781510415,"last_transport":"tcp",)"
      R"("observed_at":"2026-06-15T08:01:00Z","pinned_cert_selected":1,"quic_selected":1,)"
      R"("schema_version":"qim.vpn_fabric_session_dial_stats.v1","selected":2,)"
      R"("session_open_failures":1,"stream_open_failures":1,"transport_failures":1})");
  // The counter without an endpoint id never reaches the ranking.
  auto p = vpnFabricSessionDialStats::capacityPressureForScoring(&s, std::chrono::seconds(120));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ(p->at("ep-1"), (mesh::EndpointCandidateCapacityPressure{
                               .EndpointID = "ep-1", .Count = 1, .LastSeenUnixSec = 1781510405}));
}

TEST(DialStatsTest, CapacityCountersMergeByIDAndStayBounded) {
  Clocked c;
  auto& s = *c.stats;
  s.ObserveCapacityLimited(target("ep-1", "a:1"));
  s.ObserveCapacityLimited(target("ep-1", "b:2"));
  // A limit of 0 returns all counters; a positive one, as in the last check of this test, cuts the
  // list.
  auto snap = s.capacityCountersSnapshot(0);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Count, 2);
  EXPECT_EQ(snap[0].Endpoint, "b:2");

  // 32 more ids in the same second: the one seen longest ago goes first;
  // among those seen in the same second, the lower count.
  Clocked d;
  d.stats->ObserveCapacityLimited(target("old", "o:1"));
  d.now += 1;
  d.stats->ObserveCapacityLimited(target("twice", "t:1"));
  d.stats->ObserveCapacityLimited(target("twice", "t:1"));
  // "old", "twice" and these 31 ids make 33 counters against a bound of 32, so exactly one has to
  // go.
  for (int i = 0; i < 31; ++i)
    d.stats->ObserveCapacityLimited(target(fmt::format("ep-{:02}", i), "x:1"));
  auto all = d.stats->capacityCountersSnapshot(0);
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all.front().EndpointID, "twice");  // same second, higher count first
  for (const auto& e : all) EXPECT_NE(e.EndpointID, "old");
  // The 33rd counter again. "twice" has count 2 and stays; the other 32 tie on second, count and
  // endpoint.
  d.stats->ObserveCapacityLimited(target("ep-31", "x:1"));
  all = d.stats->capacityCountersSnapshot(0);
  ASSERT_EQ(all.size(), 32u);
  // Equal second, count and endpoint: the order of the counter keys decides,
  // so the last id goes.
  EXPECT_EQ(all.front().EndpointID, "twice");
  for (const auto& e : all) EXPECT_NE(e.EndpointID, "ep-31");
  EXPECT_EQ(d.stats->capacityCountersSnapshot(5).size(), 5u);
}

TEST(DialStatsTest, ScoringPressureHonoursTheMaximumAge) {
  // The limit is inclusive: an age of 120 s still counts against a maximum of 120 s, 121 s does
  // not. A maximum of 0 switches the age check off.
  struct Case {
    std::int64_t age;
    std::chrono::seconds maxAge;
    bool listed;
  };
  for (const Case c :
       {Case{121, std::chrono::seconds(120), false}, Case{120, std::chrono::seconds(120), true},
        Case{119, std::chrono::seconds(120), true}, Case{100000, std::chrono::seconds(0), true}}) {
    Clocked k;
    k.stats->ObserveCapacityLimited(target("ep-1", "a:1"));
    k.now += c.age;
    auto p = vpnFabricSessionDialStats::capacityPressureForScoring(k.stats.get(), c.maxAge);
    // When the age check leaves nothing, the result is no value at all, not an empty map.
    EXPECT_EQ(p.has_value(), c.listed) << c.age;
  }
}

TEST(DialStatsTest, SelectionLabels) {
  // `quic` is the expected QUICSelected count: both the empty label, reported as "quic", and
  // "relay_quic" count, "ws" does not.
  struct Case {
    std::string label;
    std::string reported;
    std::int64_t quic;
  };
  for (const Case& c :
       {Case{"", "quic", 1}, Case{" relay_quic ", "relay_quic", 1}, Case{"ws", "ws", 0}}) {
    auto s = newVPNFabricSessionDialStats();
    s->ObserveSelected(target("e", " h:1 ", c.label));
    EXPECT_EQ(s->LastTransport.load(), c.reported);
    EXPECT_EQ(s->LastEndpoint.load(), "h:1");
    EXPECT_EQ(s->QUICSelected.load(), c.quic);
    EXPECT_EQ(s->PinnedCertSelected.load(), 0);
    EXPECT_EQ(s->Selected.load(), 1);
  }
}

}  // namespace
}  // namespace qim::node_agent

/*
 * Checks the scoring by exact sums and exact label lists. Most cases start from one candidate
 * worth 220 points, change one thing in it or in the options, and compare the new total, so a
 * changed weight shows up as a plain difference. The observation and pressure steps are tested
 * alone from 0, then once more through the full score to check the lookup by endpoint ID. The last
 * tests cover saturation and the order of the ranking.
 */
#include "internal/fabric/endpoint_candidate_scoring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "internal/fabric/routing_test_util.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using testing::at;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Reasons = std::vector<std::string>;

// Scores 220: 145 quic + 30 public + 30 direct + 15 no NAT.
PeerEndpointCandidate publicQUIC() {
  // NATType stays empty, which scores as no NAT, and Priority, Region and PolicyTags are left
  // unset so that they add nothing. A new weight for one of these defaults would shift the totals
  // throughout the tests built on 220.
  return {.EndpointID = "ep-a",
          .NodeID = "node-b",
          .Transport = "quic",
          .Address = "quic://10.0.0.2:19443",
          .Reachability = "public",
          .ConnectivityMode = "direct"};
}

TEST(EndpointCandidateScoring, WorkedExamples) {
  // Default options have a zero Now, no maps and no channel class, so just the five basic labels
  // can appear.
  ScoredPeerEndpointCandidate a = scorePeerEndpointCandidate(publicQUIC(), {});
  EXPECT_EQ(a.Score, 220);
  EXPECT_THAT(a.Reasons, ElementsAre("base", "transport:quic", "reachability:public",
                                     "connectivity:direct", "nat:none"));
  // The result carries a copy of the candidate as it was given; normalising the transport for
  // scoring must not alter it.
  EXPECT_EQ(a.Candidate, publicQUIC());

  PeerEndpointCandidate relay{.EndpointID = "ep-r",
                              .NodeID = "node-b",
                              .Transport = "relay_quic",
                              .Reachability = "relay",
                              .NATType = "symmetric",
                              .ConnectivityMode = "relay_required"};
  ScoredPeerEndpointCandidate b =
      scorePeerEndpointCandidate(relay, {.ChannelClass = "fabric_control"});
  // 105 for relay_quic, +5 relay, -5 relay_required, -20 symmetric and -8 for a relay on a control
  // channel give 77.
  EXPECT_EQ(b.Score, 77);
  EXPECT_THAT(b.Reasons, ElementsAre("base", "transport:relay_quic", "reachability:relay",
                                     "connectivity:relay_required", "nat:symmetric",
                                     "channel:control-relay-penalty"));
}

// Each case changes the 220 candidate (or the options) in one respect.
TEST(EndpointCandidateScoring, ContributionsAndWhereTextsAreNormalised) {
  // Must not be the zero time, because that would switch the age tests off and the stale and fresh
  // cases below would fail.
  const Time now = at(0);
  struct Case {
    std::string name;
    // Edits a new 220 candidate and default options in place, so a case names just what differs.
    std::function<void(PeerEndpointCandidate&, EndpointCandidateScoreOptions&)> change;
    std::int64_t score;
    Reasons tail;  // the reason of the changed step, or the last reasons
  };
  using C = PeerEndpointCandidate;
  using O = EndpointCandidateScoreOptions;
  // The totals come from swapping one contribution. For "tcp" the 145 is lost: 220 - 145 = 75. For
  // "Public" 30 becomes -15: 220 - 30 - 15 = 175. For "blocked" 15 becomes -60: 220 - 15 - 60 =
  // 145. In this table the number of labels stays at five, which the loop below relies on.
  const std::vector<Case> cases = {
      // Transport: trimmed and lower-cased; non-QUIC kept with 0.
      {"transport padded upper", [](C& c, O&) { c.Transport = " QUIC "; }, 220, {"transport:quic"}},
      {"quic_udp", [](C& c, O&) { c.Transport = "quic_udp"; }, 220, {"transport:quic"}},
      {"udp_quic", [](C& c, O&) { c.Transport = "udp_quic"; }, 220, {"transport:quic"}},
      {"direct_quic", [](C& c, O&) { c.Transport = "direct_quic"; }, 220, {"transport:quic"}},
      {"lan_quic", [](C& c, O&) { c.Transport = "lan_quic"; }, 217, {"transport:lan_quic"}},
      {"ice_quic", [](C& c, O&) { c.Transport = "ice_quic"; }, 213, {"transport:ice_quic"}},
      {"reverse_quic",
       [](C& c, O&) { c.Transport = "reverse_quic"; },
       190,
       {"transport:reverse_quic"}},
      {"relay_quic", [](C& c, O&) { c.Transport = "Relay_QUIC"; }, 180, {"transport:relay_quic"}},
      {"tcp", [](C& c, O&) { c.Transport = "tcp"; }, 75, {"transport:non_quic_rejected"}},
      {"empty transport", [](C& c, O&) { c.Transport = ""; }, 75, {"transport:non_quic_rejected"}},
      // Reachability, connectivity and NAT type: exact, case-sensitive, untrimmed.
      {"Public", [](C& c, O&) { c.Reachability = "Public"; }, 175, {"reachability:unknown"}},
      {"public padded",
       [](C& c, O&) { c.Reachability = " public"; },
       175,
       {"reachability:unknown"}},
      {"private", [](C& c, O&) { c.Reachability = "private"; }, 205, {"reachability:private"}},
      {"relay", [](C& c, O&) { c.Reachability = "relay"; }, 195, {"reachability:relay"}},
      {"outbound_only",
       [](C& c, O&) { c.Reachability = "outbound_only"; },
       185,
       {"reachability:outbound_only"}},
      {"Direct", [](C& c, O&) { c.ConnectivityMode = "Direct"; }, 180, {"connectivity:unknown"}},
      {"conn outbound",
       [](C& c, O&) { c.ConnectivityMode = "outbound_only"; },
       195,
       {"connectivity:outbound_only"}},
      {"relay_required",
       [](C& c, O&) { c.ConnectivityMode = "relay_required"; },
       185,
       {"connectivity:relay_required"}},
      {"nat none", [](C& c, O&) { c.NATType = "none"; }, 220, {"nat:none"}},
      {"nat None", [](C& c, O&) { c.NATType = "None"; }, 197, {"nat:unknown"}},
      {"nat blank", [](C& c, O&) { c.NATType = " "; }, 197, {"nat:unknown"}},
      {"full_cone", [](C& c, O&) { c.NATType = "full_cone"; }, 215, {"nat:full_cone"}},
      {"restricted", [](C& c, O&) { c.NATType = "restricted"; }, 208, {"nat:restricted"}},
      {"port_restricted", [](C& c, O&) { c.NATType = "port_restricted"; }, 208, {"nat:restricted"}},
      {"symmetric", [](C& c, O&) { c.NATType = "symmetric"; }, 185, {"nat:symmetric"}},
      {"blocked", [](C& c, O&) { c.NATType = "blocked"; }, 145, {"nat:blocked"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Built anew in the loop, so no case sees the changes of an earlier one.
    C c = publicQUIC();
    O o;
    tc.change(c, o);
    ScoredPeerEndpointCandidate s = scorePeerEndpointCandidate(c, o);
    EXPECT_EQ(s.Score, tc.score);
    // The case's reason takes the place of the 220 candidate's reason of the same step.
    Reasons want = {"base", "transport:quic", "reachability:public", "connectivity:direct",
                    "nat:none"};
    // Labels are matched by the part before the colon, which names the step: "nat:blocked"
    // replaces "nat:none". "base" has no colon, so its whole text is compared and it stays.
    for (std::string& r : want) {
      if (r.substr(0, r.find(':')) == tc.tail[0].substr(0, tc.tail[0].find(':'))) r = tc.tail[0];
    }
    // Comparing the full list also proves that the change did not disturb the other steps.
    EXPECT_EQ(s.Reasons, want);
  }

  // These cases exercise the optional steps, whose labels come after the basic five. An expected
  // tail of "nat:none" with 220 points therefore means that nothing was added, since that is the
  // last basic label.
  const std::vector<Case> tails = {
      {"priority", [](C& c, O&) { c.Priority = 5; }, 215, {"priority"}},
      {"negative priority", [](C& c, O&) { c.Priority = -5; }, 220, {"nat:none"}},
      // Region: case-insensitive but not trimmed; both must be set.
      {"region preferred",
       [](C& c, O& o) {
         // The two spellings differ in letter case alone and still match: 220 + 12 = 232.
         c.Region = "eu-west";
         o.PreferredRegion = "EU-West";
       },
       232,
       {"region:preferred"}},
      {"region padded",
       [](C& c, O& o) {
         // The leading blank makes this a different region, so the candidate pays 4 instead of
         // gaining 12: 216.
         c.Region = " eu-west";
         o.PreferredRegion = "eu-west";
       },
       216,
       {"region:remote"}},
      {"no preferred region", [](C& c, O&) { c.Region = "eu-west"; }, 220, {"nat:none"}},
      // Policy tags: trimmed, case-insensitive; the LAN bonus once.
      {"fast-path", [](C& c, O&) { c.PolicyTags = {" Fast-Path "}; }, 230, {"policy:fast-path"}},
      {"lan tags once",
       [](C& c, O&) {
         // Three matching tags, one in upper case, still give a single 18: 220 + 18 = 238.
         c.PolicyTags = {"corp-lan", "SAME-SITE", "private-lan"};
       },
       238,
       {"policy:private-lan"}},
      {"costly", [](C& c, O&) { c.PolicyTags = {"costly"}; }, 210, {"policy:costly"}},
      {"all tags",
       [](C& c, O&) {
         // The labels follow the order of the checks in the scorer, not the order of the tags. The
         // fast-path bonus and the costly penalty cancel, leaving 220 + 10 + 18 - 10 = 238.
         c.PolicyTags = {"costly", "same-site", "fast-path"};
       },
       238,
       {"policy:fast-path", "policy:private-lan", "policy:costly"}},
      // Channel class: exact class and connectivity; transport trimmed and lower-cased.
      {"control direct",
       [](C&, O& o) { o.ChannelClass = "fabric_control"; },
       228,
       {"channel:control-direct"}},
      {"route control",
       [](C&, O& o) { o.ChannelClass = "route_control"; },
       228,
       {"channel:control-direct"}},
      {"class case", [](C&, O& o) { o.ChannelClass = "Fabric_Control"; }, 220, {"nat:none"}},
      {"class padded", [](C&, O& o) { o.ChannelClass = " fabric_control"; }, 220, {"nat:none"}},
      {"control relay transport",
       [](C& c, O& o) {
         // The transport drops from 145 to 105, which gives 180. Connectivity is still direct, so
         // the bonus of 8 and the relay penalty of 8 both apply and cancel out.
         c.Transport = " RELAY_QUIC ";
         o.ChannelClass = "fabric_control";
       },
       180,
       {"channel:control-direct", "channel:control-relay-penalty"}},
      // Verification.
      {"verified fresh",
       [now](C& c, O& o) {
         c.LastVerifiedAt = now - 1min;
         o.Now = now;
         o.MaxVerificationAge = 5min;
       },
       228,
       {"verified:fresh"}},
      {"verified at the limit",
       [now](C& c, O& o) {
         // An age equal to the limit must still count as fresh.
         c.LastVerifiedAt = now - 5min;
         o.Now = now;
         o.MaxVerificationAge = 5min;
       },
       228,
       {"verified:fresh"}},
      {"verified just past the limit",
       [now](C& c, O& o) {
         // One nanosecond over the limit turns the bonus of 8 into a penalty of 12: 220 - 12 =
         // 208.
         c.LastVerifiedAt = now - 5min - 1ns;
         o.Now = now;
         o.MaxVerificationAge = 5min;
       },
       208,
       {"verified:stale"}},
      {"verified in the future",
       [now](C& c, O& o) {
         // The age is negative here. The wide limit of one hour shows that the sign decides, not
         // the distance of ten minutes.
         c.LastVerifiedAt = now + 10min;
         o.Now = now;
         o.MaxVerificationAge = 1h;
       },
       208,
       {"verified:stale"}},
      {"verification off without now",
       [now](C& c, O& o) {
         // Now stays at the zero time, so a verification twice as old as the limit goes
         // unpunished.
         c.LastVerifiedAt = now - 2h;
         o.MaxVerificationAge = 1h;
       },
       220,
       {"nat:none"}},
      {"verification off without age",
       [now](C& c, O& o) {
         // Here the limit stays at 0, which means no test rather than a limit that everything
         // exceeds.
         c.LastVerifiedAt = now - 2h;
         o.Now = now;
       },
       220,
       {"nat:none"}},
      {"never verified",
       [now](C&, O& o) {
         // Now and the limit are both set, so the missing LastVerifiedAt is the one reason why no
         // label appears.
         o.Now = now;
         o.MaxVerificationAge = 1h;
       },
       220,
       {"nat:none"}},
  };
  for (const Case& tc : tails) {
    SCOPED_TRACE(tc.name);
    C c = publicQUIC();
    O o;
    tc.change(c, o);
    ScoredPeerEndpointCandidate s = scorePeerEndpointCandidate(c, o);
    EXPECT_EQ(s.Score, tc.score);
    // This has to be an ASSERT: with fewer labels than expected, the iterator below would point
    // before the start of the list.
    ASSERT_GE(s.Reasons.size(), tc.tail.size());
    Reasons tail(s.Reasons.end() - static_cast<std::ptrdiff_t>(tc.tail.size()), s.Reasons.end());
    EXPECT_EQ(tail, tc.tail);
  }
}

TEST(EndpointCandidateScoring, ObservationContribution) {
  const Time now = at(0);
  // The table stores pointers to these two option sets, so they must stay alive until the loop at
  // the end of the test has run.
  const EndpointCandidateScoreOptions ageOff{};
  // With 30 s allowed, the cases at 30 s and 31 s sit on either side of the limit.
  const EndpointCandidateScoreOptions ageOn{.Now = now, .MaxObservationAge = 30s};
  struct Case {
    std::string name;
    EndpointCandidateHealthObservation obs;
    const EndpointCandidateScoreOptions* opts;
    std::int64_t score;
    Reasons reasons;
  };
  constexpr std::uint64_t kMaxU = std::numeric_limits<std::uint64_t>::max();
  // Values come in pairs around a threshold, such as latency 50 and 51 or reliability 89 and 90,
  // so a comparison that is off by one fails. The counts are tried below and above their clamps:
  // 25 successes give 10, 4 failures give -24 and 9 give -30. The last case adds up to 28 and
  // fixes the order of the labels when seven of them appear.
  const std::vector<Case> cases = {
      {"stale ignores every figure",
       {.LastLatencyMs = 10, .SuccessCount = 5, .ReliabilityScore = 95, .ObservedAt = now - 31s},
       &ageOn,
       -12,
       {"observation:stale"}},
      {"future is stale",
       {.LastLatencyMs = 10, .ObservedAt = now + 1s},
       &ageOn,
       -12,
       {"observation:stale"}},
      {"fresh at the limit",
       {.ObservedAt = now - 30s},
       &ageOn,
       6,
       {"observation:present", "observation:fresh"}},
      {"zero observed_at: no age test",
       {.LastLatencyMs = 10},
       &ageOn,
       18,
       {"observation:present", "latency:low"}},
      {"age test off", {.ObservedAt = now - 1h}, &ageOff, 0, {"observation:present"}},
      {"latency 50", {.LastLatencyMs = 50}, &ageOff, 18, {"observation:present", "latency:low"}},
      {"latency 51",
       {.LastLatencyMs = 51},
       &ageOff,
       8,
       {"observation:present", "latency:moderate"}},
      {"latency 150",
       {.LastLatencyMs = 150},
       &ageOff,
       8,
       {"observation:present", "latency:moderate"}},
      {"latency 151",
       {.LastLatencyMs = 151},
       &ageOff,
       -10,
       {"observation:present", "latency:high"}},
      {"latency 0", {.LastLatencyMs = 0}, &ageOff, 0, {"observation:present"}},
      {"latency negative", {.LastLatencyMs = -5}, &ageOff, 0, {"observation:present"}},
      {"reliability 90",
       {.ReliabilityScore = 90},
       &ageOff,
       15,
       {"observation:present", "reliability:high"}},
      {"reliability 89",
       {.ReliabilityScore = 89},
       &ageOff,
       5,
       {"observation:present", "reliability:moderate"}},
      {"reliability 70",
       {.ReliabilityScore = 70},
       &ageOff,
       5,
       {"observation:present", "reliability:moderate"}},
      {"reliability 69",
       {.ReliabilityScore = 69},
       &ageOff,
       -12,
       {"observation:present", "reliability:low"}},
      {"reliability 0", {.ReliabilityScore = 0}, &ageOff, 0, {"observation:present"}},
      {"reliability negative", {.ReliabilityScore = -1}, &ageOff, 0, {"observation:present"}},
      {"success 1", {.SuccessCount = 1}, &ageOff, 1, {"observation:present", "history:success"}},
      {"success 25", {.SuccessCount = 25}, &ageOff, 10, {"observation:present", "history:success"}},
      {"success huge",
       {.SuccessCount = kMaxU},
       &ageOff,
       10,
       {"observation:present", "history:success"}},
      {"failure 1", {.FailureCount = 1}, &ageOff, -6, {"observation:present", "history:failure"}},
      {"failure 4", {.FailureCount = 4}, &ageOff, -24, {"observation:present", "history:failure"}},
      {"failure 9", {.FailureCount = 9}, &ageOff, -30, {"observation:present", "history:failure"}},
      // 6 × 2^63 wraps to 0 in 64 bits; the clamp must still give -30.
      {"failure 2^63",
       {.FailureCount = 1ull << 63},
       &ageOff,
       -30,
       {"observation:present", "history:failure"}},
      {"failure huge",
       {.FailureCount = kMaxU},
       &ageOff,
       -30,
       {"observation:present", "history:failure"}},
      {"capacity limited trimmed",
       {.LastFailureReason = " capacity_limited "},
       &ageOff,
       -4,
       {"observation:present", "capacity:limited"}},
      {"capacity limited case",
       {.LastFailureReason = "Capacity_Limited"},
       &ageOff,
       -8,
       {"observation:present", "failure:recent"}},
      {"blank failure reason", {.LastFailureReason = " \t"}, &ageOff, 0, {"observation:present"}},
      {"everything fresh",
       {.LastLatencyMs = 20,
        .SuccessCount = 3,
        .FailureCount = 1,
        .LastFailureReason = "timeout",
        .ReliabilityScore = 95,
        .ObservedAt = now - 1s},
       &ageOn,
       6 + 18 + 15 + 3 - 6 - 8,
       {"observation:present", "observation:fresh", "latency:low", "reliability:high",
        "history:success", "history:failure", "failure:recent"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Called directly, so the score starts from 0 and the list has no "base" label.
    auto [score, reasons] = scoreEndpointCandidateObservation(tc.obs, *tc.opts);
    EXPECT_EQ(score, tc.score);
    EXPECT_EQ(reasons, tc.reasons);
  }
}

TEST(EndpointCandidateScoring, CapacityPressureContribution) {
  const Time now = at(0);
  // The cases at 120 s and 180 s before now rest on this limit: the first still counts and the
  // second is stale.
  const EndpointCandidateScoreOptions on{.Now = now, .MaxCapacityPressureAge = 2min};
  // Sightings are given in whole Unix seconds. They must stay positive after 180 is subtracted,
  // because 0 or less would mean unknown and skip the age test.
  const std::int64_t nowSec = now.unix_seconds();
  // Serves as an extreme count, where multiplying by 3 would overflow, and as an extreme sighting
  // time, which must be found stale without being converted.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string name;
    EndpointCandidateCapacityPressure p;
    // Held by value, since two of the cases bring options of their own that leave out either Now
    // or the limit.
    EndpointCandidateScoreOptions opts;
    std::int64_t score;
    Reasons reasons;
  };
  // A count of 5 costs 3 × 5 = 15 as long as the sighting is recent or its age cannot be tested.
  // Stale cases expect 0 points but still a label, while a count of 0 or less expects an empty
  // list.
  const std::vector<Case> cases = {
      {"count 0", {.Count = 0, .LastSeenUnixSec = nowSec}, on, 0, {}},
      {"count negative", {.Count = -3}, on, 0, {}},
      {"count 1", {.Count = 1, .LastSeenUnixSec = nowSec}, on, -3, {"capacity:pressure"}},
      {"count 8", {.Count = 8}, on, -24, {"capacity:pressure"}},
      {"count 100", {.Count = 100}, on, -24, {"capacity:pressure"}},
      {"count max", {.Count = kMax}, on, -24, {"capacity:pressure"}},
      {"3 min ago, 2 min limit",
       {.Count = 5, .LastSeenUnixSec = nowSec - 180},
       on,
       0,
       {"capacity:pressure-stale"}},
      {"at the limit",
       {.Count = 5, .LastSeenUnixSec = nowSec - 120},
       on,
       -15,
       {"capacity:pressure"}},
      {"in the future",
       {.Count = 5, .LastSeenUnixSec = nowSec + 1},
       on,
       0,
       {"capacity:pressure-stale"}},
      {"beyond any time",
       {.Count = 5, .LastSeenUnixSec = kMax},
       on,
       0,
       {"capacity:pressure-stale"}},
      {"unknown sighting", {.Count = 5, .LastSeenUnixSec = 0}, on, -15, {"capacity:pressure"}},
      {"no now",
       {.Count = 5, .LastSeenUnixSec = 1},
       {.MaxCapacityPressureAge = 2min},
       -15,
       {"capacity:pressure"}},
      {"no limit", {.Count = 5, .LastSeenUnixSec = 1}, {.Now = now}, -15, {"capacity:pressure"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [score, reasons] = scoreEndpointCandidateCapacityPressure(tc.p, tc.opts);
    EXPECT_EQ(score, tc.score);
    EXPECT_EQ(reasons, tc.reasons);
  }
}

TEST(EndpointCandidateScoring, ObservationAndPressureAreLookedUpByTheExactEndpointID) {
  // The entry has no ObservedAt and the options below no Now, so the latency counts without a
  // freshness label.
  const EndpointCandidateHealthObservations observations = {
      {"ep-a", {.EndpointID = "ep-a", .LastLatencyMs = 10}}};
  const EndpointCandidateCapacityPressures pressure = {{"ep-a", {.Count = 1}}};
  // The options hold bare pointers to the two maps, which must therefore outlive the calls below.
  const EndpointCandidateScoreOptions opts{.Observations = &observations,
                                           .CapacityPressure = &pressure};

  ScoredPeerEndpointCandidate exact = scorePeerEndpointCandidate(publicQUIC(), opts);
  // A latency of 10 ms adds 18 and a pressure count of 1 takes 3, which makes 235. The labels must
  // show the observation before the pressure.
  EXPECT_EQ(exact.Score, 220 + 18 - 3);
  EXPECT_THAT(exact.Reasons,
              ElementsAre("base", "transport:quic", "reachability:public", "connectivity:direct",
                          "nat:none", "observation:present", "latency:low", "capacity:pressure"));

  PeerEndpointCandidate padded = publicQUIC();
  // The blank is not trimmed for the lookup, so neither map has an entry and the total falls back
  // to 220. Trimming the ID in the scorer would break this.
  padded.EndpointID = " ep-a";
  EXPECT_EQ(scorePeerEndpointCandidate(padded, opts).Score, 220);
}

TEST(EndpointCandidateScoring, AHugePriorityNeverWrapsIntoTheBestScore) {
  // The other steps already add up to -85: 0 for tcp, -15 and -10 for the two unknown fields, -60
  // for the blocked NAT.
  PeerEndpointCandidate worst{.EndpointID = "ep-x",
                              .NodeID = "node-b",
                              .Transport = "tcp",
                              .NATType = "blocked",
                              .Priority = std::numeric_limits<std::int64_t>::max()};
  ScoredPeerEndpointCandidate s = scorePeerEndpointCandidate(worst, {});
  // Subtracting the largest int64 from -85 passes the lower limit, so the sum must stop at the
  // minimum. With wrapping arithmetic it would become a huge positive score.
  EXPECT_EQ(s.Score, std::numeric_limits<std::int64_t>::min());

  std::vector<ScoredPeerEndpointCandidate> ranked = RankPeerEndpointCandidates(
      {worst, {.EndpointID = "ep-y", .NodeID = "node-b", .Transport = "tcp"}}, {});
  ASSERT_EQ(ranked.size(), 2u);
  // The second candidate scores just -10 (0 - 15 - 10 + 15) and stands last in the input, so it
  // can come first only by having the better score.
  EXPECT_EQ(ranked[0].Candidate.EndpointID, "ep-y");
}

TEST(EndpointCandidateScoring, RankingOrder) {
  // An empty input must simply give an empty result.
  EXPECT_TRUE(RankPeerEndpointCandidates({}, {}).empty());

  auto cand = [](std::string node, std::string ep, std::int64_t priority, std::string nat,
                 std::string addr = "") {
    // Starts from the 220 candidate, so within this test the scores differ through NAT type and
    // priority alone.
    PeerEndpointCandidate c = publicQUIC();
    c.NodeID = std::move(node);
    c.EndpointID = std::move(ep);
    c.Priority = priority;
    c.NATType = std::move(nat);
    // The address plays no part in scoring or sorting. It marks the input position of candidates
    // that tie in everything else.
    c.Address = std::move(addr);
    return c;
  };
  // 207 each: restricted (+3) with priority 1, full cone (+10) with priority 8.
  // 208 each: priority 0 and -5 (no penalty) with restricted NAT.
  // 220: the tail sorts by node, then endpoint, then input order.
  const std::vector<PeerEndpointCandidate> in = {
      cand("n", "p8", 8, "full_cone"),  cand("n", "p1", 1, "restricted"),
      cand("n", "p0", 0, "restricted"), cand("n", "pm5", -5, "restricted"),
      cand("b", "e1", 0, ""),           cand("a", "e2", 0, ""),
      cand("a", "e1", 0, "", "second"), cand("B", "e9", 0, ""),
      cand("a", "e1", 0, "", "third"),  cand("a", "e1", 0, "", "fourth"),
  };
  std::vector<ScoredPeerEndpointCandidate> ranked = RankPeerEndpointCandidates(in, {});
  std::vector<std::string> order;
  for (const auto& r : ranked)
    order.push_back(r.Candidate.NodeID + "/" + r.Candidate.EndpointID + "/" + r.Candidate.Address);
  // Node "B" comes before "a" because IDs are compared by bytes and upper case sorts first. The
  // three a/e1 entries tie completely and must keep their input order, which an unstable sort
  // would not promise.
  EXPECT_THAT(order, ElementsAreArray({"B/e9/", "a/e1/second", "a/e1/third", "a/e1/fourth", "a/e2/",
                                       "b/e1/", "n/pm5/", "n/p0/", "n/p1/", "n/p8/"}));
  // Both have 205 + 3 = 208, as a priority of -5 earns nothing. It still decides the tie, so "pm5"
  // comes before "p0".
  EXPECT_EQ(ranked[6].Score, 208);
  EXPECT_EQ(ranked[7].Score, 208);
  // 205 + 3 - 1 and 205 + 10 - 8 both give 207, so the lower priority number puts "p1" before
  // "p8".
  EXPECT_EQ(ranked[8].Score, 207);
  EXPECT_EQ(ranked[9].Score, 207);
}

}  // namespace
}  // namespace qim::mesh

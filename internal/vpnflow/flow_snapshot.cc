// The scheduler's snapshot: totals, channel figures, windows, the pressure
// verdict and its history, and their JSON.
#include <algorithm>
#include <tuple>

#include "internal/platform/strings.h"
#include "internal/vpnflow/flow_scheduler.h"

namespace qim::vpnruntime {

namespace {

// A zero time becomes an empty string rather than a formatted zero date, so the omitempty time
// fields of a channel's JSON drop out for events that have not happened.
std::string timeText(const Time& t) {
  return t.is_zero() ? std::string() : t.utc().format_rfc3339();
}

// The channel's figures; the time texts are left for formatTimes, outside
// the scheduler's mutex.
FabricFlowStat statOf(const fabricFlowQueue& q, const fabricFlowQualityWindowStats& w) {
  // The window figures come from `w`, computed once by the caller, and the rest from the queue.
  // The class is normalized here because Snapshot uses it as the key of TrafficClassCounts and
  // looks up "bulk", "control" and "interactive" there by exact text.
  return FabricFlowStat{
      .TrafficClass = std::string(normalizeFabricTrafficClass(q.TrafficClass)),
      .Depth = q.Depth,
      .Enqueued = q.Enqueued,
      .Dequeued = q.Dequeued,
      .Dropped = q.Dropped,
      .HighWatermark = q.HighWatermark,
      .Served = q.Served,
      .InFlight = q.InFlight,
      .MaxInFlight = q.MaxInFlight,
      .SendAttempts = q.SendAttempts,
      .SendSuccesses = q.SendSuccesses,
      .SendFailures = q.SendFailures,
      .LastRouteID = q.LastRouteID,
      .LastNextHop = q.LastNextHop,
      .RoutePolicyVersion = q.RoutePolicyVersion,
      .RouteGeneration = q.RouteGeneration,
      .RecoveryPolicyFingerprint = q.RecoveryPolicyFingerprint,
      .LastFailedRouteID = q.LastFailedRouteID,
      .LastFailedRoutePolicyVersion = q.LastFailedRoutePolicyVersion,
      .LastFailedRouteGeneration = q.LastFailedRouteGeneration,
      .LastRecoveredFromRouteID = q.LastRecoveredFromRouteID,
      .LastRecoveredNextHop = q.LastRecoveredNextHop,
      .LastRouteSwitchReason = q.LastRouteSwitchReason,
      .LastRouteRecoveryMillis = q.LastRouteRecoveryMillis,
      .RouteSwitchCount = q.RouteSwitchCount,
      .LastError = q.LastError,
      .ConsecutiveFailures = q.ConsecutiveFailures,
      .StallCount = q.StallCount,
      .LastSendDurationMillis = q.LastSendDurationMillis,
      .RouteRebuildRecommended = q.RouteRebuildRecommended,
      .DegradedFallbackRecommended = q.DegradedFallbackRecommended,
      .QualityPreferenceRouteID = q.QualityPreferenceRouteID,
      .QualityPreferenceScore = q.QualityPreferenceScore,
      .QualityPreferenceRawScore = q.QualityPreferenceRawScore,
      .QualityPreferenceReasons = q.QualityPreferenceReasons,
      .LatencyLe10Millis = q.LatencyLe10Millis,
      .LatencyLe100Millis = q.LatencyLe100Millis,
      .LatencyLe1000Millis = q.LatencyLe1000Millis,
      .LatencyGt1000Millis = q.LatencyGt1000Millis,
      .QualityWindowSampleCount = w.SampleCount,
      .QualityWindowSuccessCount = w.SuccessCount,
      .QualityWindowFailureCount = w.FailureCount,
      .QualityWindowSlowCount = w.SlowCount,
      .QualityWindowDropCount = w.DropCount,
      .QualityWindowAvgLatencyMs = w.AvgLatencyMs,
  };
}

// The times of one channel's figures, formatted after the copy.
struct channelTimes {
  Time LastServedAt;
  Time LastRouteFailureAt;
  Time LastRouteSwitchAt;
  // Unlike the other three, this one is taken from the window stats and not from the queue itself.
  Time QualityWindowLastUpdatedAt;
};

// Must run before the stat is annotated and marshalled, or the JSON would lack the times. Snapshot
// calls it only for the channels its ranked loop reaches; beyond that point the time texts stay
// empty.
void formatTimes(FabricFlowStat& stat, const channelTimes& t) {
  stat.LastServedAt = timeText(t.LastServedAt);
  stat.LastRouteFailureAt = timeText(t.LastRouteFailureAt);
  stat.LastRouteSwitchAt = timeText(t.LastRouteSwitchAt);
  stat.QualityWindowLastUpdatedAt = timeText(t.QualityWindowLastUpdatedAt);
}

// Only the stored reasons are trimmed, so `reason` has to arrive without surrounding spaces or it
// will not match.
bool hasReason(const std::vector<std::string>& reasons, std::string_view reason) {
  return std::any_of(reasons.begin(), reasons.end(),
                     [&](const std::string& r) { return strings::TrimSpace(r) == reason; });
}

}  // namespace

// Failing means more failures than successes in the window, or at least one failure while the
// degraded fallback is recommended. With 2 successes and 3 failures a channel fails; with 3 and 3
// it fails only if that flag is set. The listing order and FailingChannelCount both use this test,
// so they agree on what failing is.
bool fabricFlowStatFailing(const FabricFlowStat& s) {
  return s.QualityWindowSuccessCount < s.QualityWindowFailureCount ||
         (s.QualityWindowFailureCount > 0 && s.DegradedFallbackRecommended);
}

// Any other text, "nominal" included, ranks 0, so it can never replace a warning or critical
// level.
int flowPressureRank(std::string_view level) {
  if (level == "critical") return 2;
  if (level == "warning") return 1;
  return 0;
}

// Adds up one term for each active signal; the level is the highest any term asks for and the
// score is the capped sum. For one refused packet that the windows count once, the drops term is
// 10 * 1 + 1 = 11, raised to 20; a reduced bulk window and backpressure add 10 each, giving
// critical with 40. It reads the totals and flags of the snapshot, so those must be final first.
fabricFlowPressureVerdict fabricFlowSchedulerPressure(const FabricFlowSchedulerSnapshot& s) {
  fabricFlowPressureVerdict v;
  // Each call adds points held between `low` and `high`, so a signal that is present at all weighs
  // at least `low` and a flood of events cannot pass `high`. A blank or repeated reason is not
  // listed again, but its points and level still count.
  auto term = [&](std::string_view level, std::int64_t points, std::int64_t low, std::int64_t high,
                  std::string_view reason) {
    const std::string_view r = strings::TrimSpace(reason);
    if (!r.empty() && !hasReason(v.Reasons, r)) v.Reasons.emplace_back(r);
    v.Score += std::clamp(points, low, high);
    if (flowPressureRank(level) > flowPressureRank(v.Level)) v.Level = std::string(level);
  };
  const auto drops = s.QualityWindowDropCount;
  const auto failures = s.QualityWindowFailureCount;
  const auto slow = s.QualityWindowSlowCount;
  // Either the scheduler's own drop counter or a drop still in some channel's window is enough.
  // Dropped is unsigned, so it is capped at 2^30 before the cast to keep the signed sum from going
  // negative; the cap costs nothing, as the term stops at 40.
  if (s.Dropped > 0 || drops > 0) {
    term("critical",
         10 * drops + static_cast<std::int64_t>(std::min<std::uint64_t>(s.Dropped, 1u << 30)), 20,
         40, "drops");
  }
  // Failed sends and failing channels weigh the same: one failure in the window of a channel that
  // is not failing gives 10, raised to 20, while three failures on one failing channel give 10 *
  // (3 + 1) = 40.
  if (s.FailingChannelCount > 0 || failures > 0) {
    term("critical", 10 * (failures + s.FailingChannelCount), 20, 40, "route_failures");
  }
  // One recovered channel with one switch gives 4 + 8 = 12 points; two of each give 24, the most
  // this term can add.
  if (s.RouteRecoveredChannelCount > 0 || s.RouteSwitchCount > 0) {
    term("warning",
         4 * static_cast<std::int64_t>(std::min<std::uint64_t>(s.RouteSwitchCount, 1u << 30)) +
             8 * s.RouteRecoveredChannelCount,
         8, 24, "route_recovery");
  }
  if (s.SlowChannelCount > 0 || slow > 0)
    term("warning", 6 * (slow + s.SlowChannelCount), 6, 24, "slow_channels");
  // Snapshot sets BackpressureActive together with BulkPressureActive, so bulk pressure brings 15
  // points here and another 10 from the backpressure term below.
  if (s.BulkPressureActive) term("warning", 15, 15, 15, "bulk_pressure");
  if (s.AdaptiveBackpressureActive) term("warning", 10, 10, 10, s.AdaptiveBackpressureReason);
  if (s.BackpressureActive) term("warning", 10, 10, 10, "backpressure");
  // The upper bounds of the terms add up to 163, so several signals at once can run past 100
  // without this cap.
  v.Score = std::min<std::int64_t>(v.Score, 100);
  return v;
}

// The first match wins, from the most urgent signal down: with both drops and bulk pressure the
// answer is "shed_or_reroute". PressureReasons must already be filled in, since a drop known only
// from the Dropped total shows up here solely through its reason.
std::string fabricFlowSchedulerRecommendedAction(const FabricFlowSchedulerSnapshot& s) {
  const auto& r = s.PressureReasons;
  if (hasReason(r, "drops") || s.QualityWindowDropCount > 0) return "shed_or_reroute";
  if (hasReason(r, "route_failures") || s.QualityWindowFailureCount > 0 ||
      s.FailingChannelCount > 0) {
    return "rebuild_or_reroute";
  }
  if (hasReason(r, "route_recovery") || s.RouteSwitchCount > 0) return "observe_recovery";
  if (hasReason(r, "slow_channels") || s.SlowChannelCount > 0 || s.QualityWindowSlowCount > 0) {
    return "prefer_faster_route";
  }
  if (hasReason(r, "bulk_pressure") || s.BulkPressureActive) return "throttle_bulk";
  // These two are tested by flag alone, because the adaptive reason is free text and not a fixed
  // word to search for.
  if (s.AdaptiveBackpressureActive || s.BackpressureActive) return "reduce_parallelism";
  return "observe";
}

// Joins level, score, action and reasons, for example
// "critical|40|shed_or_reroute|drops,backpressure". It is used only to tell whether the verdict
// changed, so a different score alone already makes a new history entry. All four fields have to
// be set before the call.
std::string fabricFlowPressureFingerprint(const FabricFlowSchedulerSnapshot& s) {
  std::string out = s.PressureLevel;
  out += '|';
  out += std::to_string(s.PressureScore);
  out += '|';
  out += s.RecommendedAction;
  out += '|';
  for (std::size_t i = 0; i < s.PressureReasons.size(); ++i) {
    if (i > 0) out += ',';
    out += s.PressureReasons[i];
  }
  return out;
}

// The caller holds mu_. Reports are built outside the mutex and may finish out of order, so
// `sequence` tells how old the copied figures are: if snapshot 7 is recorded first, snapshot 6
// adds nothing when it arrives.
void FabricFlowScheduler::recordPressureHistoryLocked(FabricFlowSchedulerSnapshot& snapshot,
                                                      const Time& observedAt,
                                                      std::uint64_t sequence) {
  std::string fingerprint = fabricFlowPressureFingerprint(snapshot);
  // Only the latest recorded verdict is compared, so a steady state takes one entry however often
  // it is polled, while going from one verdict to another and back adds an entry for each change.
  if (sequence > recordedSnapshotSequence_ && fingerprint != lastPressureFingerprint_) {
    pressureHistory_.push_back(FabricFlowPressureHistorySample{
        .ObservedAt = observedAt.utc().format_rfc3339(),
        .PressureLevel = snapshot.PressureLevel,
        .PressureScore = snapshot.PressureScore,
        .PressureReasons = snapshot.PressureReasons,
        .RecommendedAction = snapshot.RecommendedAction,
    });
    // Drops from the front, so the newest entries are the ones kept.
    if (pressureHistory_.size() > defaultFabricFlowPressureHistoryCapacity) {
      pressureHistory_.erase(
          pressureHistory_.begin(),
          pressureHistory_.end() -
              static_cast<std::ptrdiff_t>(defaultFabricFlowPressureHistoryCapacity));
    }
    lastPressureFingerprint_ = std::move(fingerprint);
  }
  // Advances even when the verdict did not change; otherwise an older snapshot finishing later
  // could still append its outdated verdict. The max keeps a late one from moving it back.
  recordedSnapshotSequence_ = std::max(recordedSnapshotSequence_, sequence);
  // A late snapshot gets the history too, which may then hold entries newer than its own figures.
  snapshot.PressureHistory = pressureHistory_;
}

// Lets callers without a scheduler ask all the same: null gives a default-constructed snapshot,
// and nothing is evicted or recorded.
FabricFlowSchedulerSnapshot FabricFlowScheduler::Snapshot(FabricFlowScheduler* s,
                                                          const StatAnnotator& annotate) {
  if (s == nullptr) return FabricFlowSchedulerSnapshot{};
  return s->Snapshot(annotate);
}

namespace {

// What the report's bound lists first: channels ever answered (a made-up
// id is not), then failing, flagged, deeper, more recently active ones.
struct listingRank {
  bool answered = false;
  bool failing = false;
  bool flagged = false;
  std::int64_t depth = 0;
  std::chrono::steady_clock::time_point lastActive = {};

  // Takes the stat before it is annotated, so nothing the annotator changes can move a channel in
  // the listing.
  static listingRank of(const FabricFlowStat& st, std::chrono::steady_clock::time_point active) {
    return {.answered = st.SendSuccesses > 0,
            .failing = fabricFlowStatFailing(st),
            .flagged = st.RouteRebuildRecommended || st.DegradedFallbackRecommended,
            .depth = st.Depth,
            .lastActive = active};
  }
  // Whether `a` is listed before `b`.
  friend bool operator<(const listingRank& a, const listingRank& b) {
    // The operands are swapped to get descending order: true before false, deeper before
    // shallower, later before earlier. The fields are compared in turn, so an answered channel
    // with an empty queue still comes before an unanswered one holding 50 packets.
    return std::tie(b.answered, b.failing, b.flagged, b.depth, b.lastActive) <
           std::tie(a.answered, a.failing, a.flagged, a.depth, a.lastActive);
  }
};

}  // namespace

// Copies the figures under mu_, then ranks, encodes, sums and judges without it, and takes it
// again only to record the history. Annotating and marshalling thus never hold up channel
// operations, at the price that two snapshots can overlap; the sequence number puts them back in
// order.
FabricFlowSchedulerSnapshot FabricFlowScheduler::Snapshot(const StatAnnotator& annotate) {
  FabricFlowSchedulerSnapshot s;
  // Under the mutex only the channel figures are copied (their ids in map
  // order) and the counter-based windows read; the report is built after.
  struct Channel {
    std::string ID;
    FabricFlowStat Stat;
    channelTimes Times;
    Clock::time_point LastActive;
    bool Listed = false;
    std::string Encoded;  // the stat's JSON once listed
  };
  // The records are made before the mutex is taken: a fresh block of this
  // size comes from the kernel, and its first touch would fault every page
  // while channel operations wait. The count may change in between; the
  // copy fits itself to what it finds.
  std::vector<Channel> channels(channelCount());
  // `policy` below is a reference to a member read under the mutex, so the threshold is copied out
  // for use after the unlock.
  std::int64_t bulkPressureThreshold = 0;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lk(mu_);
    // One clock reading serves the whole walk, so every channel's idle time is measured against
    // the same moment.
    const auto steadyNow = now();
    const auto& policy = adaptivePolicy_;
    s.Enabled = true;
    s.ShardCount = shardCount_;
    s.QueueCapacity = queueCapacity_;
    s.AdaptivePolicyFingerprint = policy.Fingerprint;
    // These totals are the scheduler's own counters and not sums over the channels copied below.
    s.Enqueued = enqueued_;
    s.Dequeued = dequeued_;
    s.Dropped = dropped_;
    s.HighWatermark = highWatermark_;
    s.InFlight = inFlight_;
    s.MaxInFlight = maxInFlight_;
    bulkPressureThreshold = policy.BulkPressureChannelThreshold;
    // One walk removes the idle channels past their time and copies the others.
    std::size_t i = 0;
    // The loop header does not advance the iterator: erasing returns the next one, and the copying
    // branch steps on itself. Taking a snapshot is therefore not read-only, since it evicts idle
    // channels.
    for (auto it = queues_.begin(); it != queues_.end();) {
      if (idlePastTimeoutLocked(it->second, steadyNow)) {
        it = eraseQueueLocked(it);
        continue;
      }
      const auto& [id, q] = *it++;
      // Channels may have been added since the records were made, so the vector grows here if it
      // is too short; the resize after the loop cuts off records left over if there were fewer.
      if (i == channels.size()) channels.emplace_back();
      Channel& c = channels[i++];
      const auto w = q.qualityWindowStats();
      c.ID = id;
      c.Stat = statOf(q, w);
      c.Times = {q.LastServedAt, q.LastRouteFailureAt, q.LastRouteSwitchAt, w.LastUpdatedAt};
      c.LastActive = q.LastActive;
      c.Listed = false;
    }
    channels.resize(i);
    // Read after the walk, so evicted channels are not counted.
    s.ChannelCount = static_cast<std::int64_t>(queues_.size());
    // The windows from the class counters, of the channels that remain.
    for (const char* cls : {"control", "interactive", "reliable", "bulk", "droppable"}) {
      s.RecommendedParallelWindows[cls] =
          recommendedParallelSendWindowForTrafficClassLocked(cls, policy.MaxParallelWindow);
    }
    // Numbered under the same lock as the copy, so a higher number means a later state of the
    // scheduler. recordPressureHistoryLocked depends on this.
    sequence = ++snapshotSequence_;
  }

  // Channel ids come from clients: the maps list every channel until they
  // would take fabricFlowReportChannelBytes of JSON, those ranked first
  // (listingRank) first, each stat marshalled once, here; the counts and
  // totals below still count every channel.
  {
    // Holds pointers into `channels`, which must not grow or shrink while this block runs. Sorting
    // pointers also leaves `channels` in map order for the loop below.
    std::vector<std::pair<listingRank, Channel*>> ranked;
    ranked.reserve(channels.size());
    for (Channel& c : channels) ranked.emplace_back(listingRank::of(c.Stat, c.LastActive), &c);
    // Equal ranks keep the map order of their ids, so the same figures give the same listing.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t used = 0;
    std::string id;
    for (auto& [rank, c] : ranked) {
      // The order matters: the annotator sees the formatted times, and the encoding comes last so
      // that it holds whatever the annotator changed. Such changes also reach the totals below,
      // which read the same stat.
      formatTimes(c->Stat, c->Times);
      if (annotate) annotate(c->Stat);
      // A failed marshal leaves the text empty. The channel can still be listed: it is charged a
      // flat 2048 bytes, and the JSON writer falls back to its record.
      c->Encoded = json::marshal(c->Stat).value_or(std::string());
      id.clear();
      json::append_string(id, c->ID);
      // The member in both maps, with their separators and the depth.
      used += 2 * (id.size() + 2) + 20 + (c->Encoded.empty() ? 2048 : c->Encoded.size());
      // Stops at the first channel that does not fit instead of trying smaller ones, so no channel
      // is listed ahead of one ranked above it. Using the budget up exactly is still allowed.
      if (used > fabricFlowReportChannelBytes) break;
      c->Listed = true;
    }
  }
  s.ChannelStatsJSON.reserve(channels.size());
  std::int64_t recoveryTotal = 0;
  // Walks in map order, not by rank. The end hints are therefore right for both maps, and
  // ChannelStatsJSON lines up with ChannelStats entry by entry, which the writer relies on.
  for (Channel& c : channels) {
    FabricFlowStat& st = c.Stat;
    if (c.Listed) s.QueueDepths.emplace_hint(s.QueueDepths.end(), c.ID, st.Depth);
    ++s.TrafficClassCounts[st.TrafficClass];
    s.QualityWindowSampleCount += st.QualityWindowSampleCount;
    s.QualityWindowFailureCount += st.QualityWindowFailureCount;
    s.QualityWindowSlowCount += st.QualityWindowSlowCount;
    s.QualityWindowDropCount += st.QualityWindowDropCount;
    s.RouteSwitchCount += st.RouteSwitchCount;
    // A channel counts as recovered once it names the route it came from. A blank switch reason is
    // left out of the reason counts, so those can add up to less than the recovered channels.
    if (!st.LastRecoveredFromRouteID.empty()) {
      ++s.RouteRecoveredChannelCount;
      if (auto reason = strings::TrimSpace(st.LastRouteSwitchReason); !reason.empty()) {
        ++s.RouteSwitchReasonCounts[std::string(reason)];
      }
      s.RouteRecoveryMaxMillis = std::max(s.RouteRecoveryMaxMillis, st.LastRouteRecoveryMillis);
      recoveryTotal += st.LastRouteRecoveryMillis;
    }
    const bool flagged = st.RouteRebuildRecommended || st.DegradedFallbackRecommended;
    // A full queue or a drop in the window is enough by itself; a recommendation flag counts only
    // while the window still holds a failure.
    if (st.Depth >= s.QueueCapacity || st.QualityWindowDropCount > 0 ||
        (flagged && st.QualityWindowFailureCount > 0)) {
      s.BackpressureActive = true;
    }
    if (st.QualityWindowSlowCount > 0) ++s.SlowChannelCount;
    if (fabricFlowStatFailing(st)) ++s.FailingChannelCount;
    // Moves the id, stat and text out, so it has to stay the last use of them in this loop. Listed
    // and unlisted channels together make up ChannelCount.
    if (c.Listed) {
      s.ChannelStats.emplace_hint(s.ChannelStats.end(), std::move(c.ID), std::move(st));
      s.ChannelStatsJSON.push_back(std::move(c.Encoded));
    } else {
      ++s.UnlistedChannelCount;
    }
  }
  channels.clear();
  if (s.QualityWindowDropCount > 0) s.BackpressureActive = true;
  // Guards the division when nothing recovered. The average is cut to whole milliseconds: 25 ms
  // over two channels gives 12.
  if (s.RouteRecoveredChannelCount > 0)
    s.RouteRecoveryAvgMillis = recoveryTotal / s.RouteRecoveredChannelCount;
  // Uses find because operator[] would add the missing class with a zero, which would then show up
  // in the JSON.
  auto count = [&](const char* cls) {
    auto it = s.TrafficClassCounts.find(cls);
    return it == s.TrafficClassCounts.end() ? std::int64_t{0} : it->second;
  };
  s.BulkPressureChannelCount = count("bulk");
  s.InteractiveOrControlCount = count("control") + count("interactive");
  // Bulk channels alone are no pressure, however many; there must be an interactive or control
  // channel for them to crowd. With a threshold of 2, two bulk channels and one control channel
  // set it.
  if (s.BulkPressureChannelCount >= bulkPressureThreshold && s.InteractiveOrControlCount > 0) {
    s.BulkPressureActive = true;
    s.BackpressureActive = true;
  }
  const auto bulk = s.RecommendedParallelWindows["bulk"];
  const auto interactive = s.RecommendedParallelWindows["interactive"];
  // A window of zero or less is not compared. With bulk at 4 and interactive at 8 this is active;
  // a fresh scheduler has 8 for both and is not.
  if (bulk > 0 && interactive > 0 && bulk < interactive) {
    s.AdaptiveBackpressureActive = true;
    s.AdaptiveBackpressureReason = "bulk_window_reduced_to_protect_interactive";
  }
  // Has to follow all the totals and flags above, and the action has to follow the reasons, since
  // each step reads what the one before it stored.
  auto verdict = fabricFlowSchedulerPressure(s);
  s.PressureLevel = std::move(verdict.Level);
  s.PressureScore = verdict.Score;
  s.PressureReasons = std::move(verdict.Reasons);
  s.RecommendedAction = fabricFlowSchedulerRecommendedAction(s);
  // This is the time the report was finished, slightly after the figures were copied.
  const Time observedAt = wallNow();
  std::lock_guard lk(mu_);
  recordPressureHistoryLocked(s, observedAt, sequence);
  return s;
}

// A score of 0 is written out, while an empty reason list is left out.
void write_json(json::Writer& w, const FabricFlowPressureHistorySample& s) {
  json::ObjectWriter o(w);
  o.field("observed_at", s.ObservedAt)
      .field("pressure_level", s.PressureLevel)
      .field("pressure_score", s.PressureScore)
      .field_omitempty("pressure_reasons", s.PressureReasons)
      .field("recommended_action", s.RecommendedAction);
}

// Counters and flags are mostly written even when zero, whereas ids, times and other optional
// values disappear when empty. Snapshot keeps this output as the channel's encoded text, so a
// field added here also uses up the report's byte budget.
void write_json(json::Writer& w, const FabricFlowStat& s) {
  json::ObjectWriter o(w);
  o.field_omitempty("traffic_class", s.TrafficClass)
      .field("depth", s.Depth)
      .field("enqueued", s.Enqueued)
      .field("dequeued", s.Dequeued)
      .field("dropped", s.Dropped)
      .field("high_watermark", s.HighWatermark)
      .field("served", s.Served)
      .field("in_flight", s.InFlight)
      .field("max_in_flight", s.MaxInFlight)
      .field("send_attempts", s.SendAttempts)
      .field("send_successes", s.SendSuccesses)
      .field("send_failures", s.SendFailures)
      .field_omitempty("last_served_at", s.LastServedAt)
      .field_omitempty("last_route_id", s.LastRouteID)
      .field_omitempty("last_next_hop", s.LastNextHop)
      .field_omitempty("route_policy_version", s.RoutePolicyVersion)
      .field_omitempty("route_generation", s.RouteGeneration)
      .field_omitempty("recovery_policy_fingerprint", s.RecoveryPolicyFingerprint)
      .field_omitempty("last_failed_route_id", s.LastFailedRouteID)
      .field_omitempty("last_failed_route_policy_version", s.LastFailedRoutePolicyVersion)
      .field_omitempty("last_failed_route_generation", s.LastFailedRouteGeneration)
      .field_omitempty("last_route_failure_at", s.LastRouteFailureAt)
      .field_omitempty("last_recovered_from_route_id", s.LastRecoveredFromRouteID)
      .field_omitempty("last_recovered_next_hop", s.LastRecoveredNextHop)
      .field_omitempty("last_route_switch_at", s.LastRouteSwitchAt)
      .field_omitempty("last_route_switch_reason", s.LastRouteSwitchReason)
      .field_omitempty("last_route_recovery_ms", s.LastRouteRecoveryMillis)
      .field_omitempty("route_switch_count", s.RouteSwitchCount)
      .field_omitempty("last_error", s.LastError)
      .field("consecutive_failures", s.ConsecutiveFailures)
      .field("stall_count", s.StallCount)
      .field_omitempty("last_send_duration_ms", s.LastSendDurationMillis)
      .field("route_rebuild_recommended", s.RouteRebuildRecommended)
      .field("degraded_fallback_recommended", s.DegradedFallbackRecommended)
      .field_omitempty("quality_preference_route_id", s.QualityPreferenceRouteID)
      .field_omitempty("quality_preference_score", s.QualityPreferenceScore)
      .field_omitempty("quality_preference_raw_score", s.QualityPreferenceRawScore)
      .field_omitempty("quality_preference_reasons", s.QualityPreferenceReasons)
      .field("latency_le_10ms", s.LatencyLe10Millis)
      .field("latency_le_100ms", s.LatencyLe100Millis)
      .field("latency_le_1000ms", s.LatencyLe1000Millis)
      .field("latency_gt_1000ms", s.LatencyGt1000Millis)
      .field("quality_window_sample_count", s.QualityWindowSampleCount)
      .field("quality_window_success_count", s.QualityWindowSuccessCount)
      .field("quality_window_failure_count", s.QualityWindowFailureCount)
      .field("quality_window_slow_count", s.QualityWindowSlowCount)
      .field("quality_window_drop_count", s.QualityWindowDropCount)
      .field_omitempty("quality_window_avg_latency_ms", s.QualityWindowAvgLatencyMs)
      .field_omitempty("quality_window_last_updated_at", s.QualityWindowLastUpdatedAt);
}

namespace {

// The channel stats as Snapshot marshalled them where the writer is of
// that kind (compact, HTML escaped), else from the records.
struct encodedChannelStats {
  // Only a reference, so it must be written while the snapshot is alive; the snapshot writer below
  // makes it as a temporary for a single field.
  const FabricFlowSchedulerSnapshot& s;
};

void write_json(json::Writer& w, const encodedChannelStats& e) {
  // The stored texts are used only if there is one per channel and the writer's format matches
  // theirs. Code that edits ChannelStats after Snapshot must clear ChannelStatsJSON, which forces
  // writing from the records; otherwise the old text goes out.
  const bool reuse = e.s.ChannelStatsJSON.size() == e.s.ChannelStats.size() && !w.indented() &&
                     w.escape_html();
  w.begin_object();
  std::size_t i = 0;
  // Texts are matched to channels by position alone, so `i` advances in both branches. An empty
  // text marks a stat that failed to marshal and is written from its record.
  for (const auto& [id, stat] : e.s.ChannelStats) {
    w.key(id);
    if (reuse && !e.s.ChannelStatsJSON[i].empty()) {
      w.encoded(e.s.ChannelStatsJSON[i]);
    } else {
      write_json(w, stat);
    }
    ++i;
  }
  w.end_object();
}

}  // namespace

void write_json(json::Writer& w, const FabricFlowSchedulerSnapshot& s) {
  json::ObjectWriter o(w);
  // ChannelStatsJSON gets no member of its own; it only speeds up "channel_stats". The count of
  // unlisted channels appears only when some were left out.
  o.field("schema_version", s.SchemaVersion)
      .field("enabled", s.Enabled)
      .field("service_neutral", s.ServiceNeutral)
      .field("classifier", s.Classifier)
      .field("service_mode", s.ServiceMode)
      .field("shard_count", s.ShardCount)
      .field("queue_capacity", s.QueueCapacity)
      .field("channel_count", s.ChannelCount)
      .field("enqueued", s.Enqueued)
      .field("dequeued", s.Dequeued)
      .field("dropped", s.Dropped)
      .field("high_watermark", s.HighWatermark)
      .field("backpressure_active", s.BackpressureActive)
      .field_omitempty("pressure_level", s.PressureLevel)
      .field_omitempty("pressure_score", s.PressureScore)
      .field_omitempty("pressure_reasons", s.PressureReasons)
      .field_omitempty("recommended_action", s.RecommendedAction)
      .field_omitempty("pressure_history", s.PressureHistory)
      .field("in_flight", s.InFlight)
      .field("max_in_flight", s.MaxInFlight)
      .field_omitempty("adaptive_backpressure_active", s.AdaptiveBackpressureActive)
      .field_omitempty("adaptive_backpressure_reason", s.AdaptiveBackpressureReason)
      .field_omitempty("recommended_parallel_windows", s.RecommendedParallelWindows)
      .field_omitempty("adaptive_policy_fingerprint", s.AdaptivePolicyFingerprint)
      .field_omitempty("bulk_pressure_active", s.BulkPressureActive)
      .field_omitempty("bulk_pressure_channel_count", s.BulkPressureChannelCount)
      .field_omitempty("interactive_or_control_channel_count", s.InteractiveOrControlCount)
      .field_omitempty("route_recovered_channel_count", s.RouteRecoveredChannelCount)
      .field_omitempty("route_switch_count", s.RouteSwitchCount)
      .field_omitempty("route_recovery_max_ms", s.RouteRecoveryMaxMillis)
      .field_omitempty("route_recovery_avg_ms", s.RouteRecoveryAvgMillis)
      .field_omitempty("route_switch_reason_counts", s.RouteSwitchReasonCounts)
      .field("slow_channel_count", s.SlowChannelCount)
      .field("failing_channel_count", s.FailingChannelCount)
      .field("quality_window_sample_count", s.QualityWindowSampleCount)
      .field("quality_window_failure_count", s.QualityWindowFailureCount)
      .field("quality_window_slow_count", s.QualityWindowSlowCount)
      .field("quality_window_drop_count", s.QualityWindowDropCount)
      .field("queue_depths", s.QueueDepths)
      .field_omitempty("traffic_class_counts", s.TrafficClassCounts)
      .field("channel_stats", encodedChannelStats{s})
      .field_omitempty("unlisted_channel_count", s.UnlistedChannelCount);
}

}  // namespace qim::vpnruntime

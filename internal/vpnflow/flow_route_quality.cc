// Route outcomes of the flow channels: the quality window, the latency
// histogram, route switches and the quality preference of each channel.
#include <algorithm>

#include "internal/platform/strings.h"
#include "internal/vpnflow/flow_scheduler.h"

namespace qim::vpnruntime {

std::int64_t fabricSendDurationMillis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms == 0 ? 1 : ms;
}

// Lower-casing comes first because the patterns are written in lower case and matched byte for
// byte. A text that matches no pattern becomes the reason itself, so the set of possible reasons
// is open.
std::string normalizeFabricRouteSwitchReason(std::string_view errorText) {
  const std::string text = strings::TrimLower(errorText);
  if (text.empty()) return "route_failure";
  static constexpr std::pair<std::string_view, std::string_view> patterns[] = {
      {"context deadline exceeded", "timeout"},
      {"i/o timeout", "timeout"},
      {"connection refused", "connection_refused"},
      {"connection reset", "connection_reset"},
      {"no route to host", "no_route_to_host"},
      {"peer unavailable", "peer_unavailable"},
      {"peer is unavailable", "peer_unavailable"},
      {"next peer is unavailable", "peer_unavailable"},
      {"capacity", "capacity_limited"},
  };
  // The first pattern found anywhere in the text wins, so the table's order decides when several
  // occur: "connection refused: capacity" gives "connection_refused", not "capacity_limited".
  for (const auto& [pattern, reason] : patterns) {
    if (text.find(pattern) != std::string::npos) return std::string(reason);
  }
  std::string out;
  out.reserve(text.size());
  // Runs of separators collapse into one underscore: in "dial: bad, host" the colon and the space
  // after it give a single '_', and the result is "dial_bad_host".
  for (char c : text) {
    const bool sep =
        c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == ';' || c == ',';
    const char ch = sep ? '_' : c;
    if (ch == '_' && !out.empty() && out.back() == '_') continue;  // "__" becomes "_"
    out += ch;
  }
  auto trimUnderscores = [](std::string& s) {
    const auto b = s.find_first_not_of('_');
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(b, s.find_last_not_of('_') - b + 1);
  };
  trimUnderscores(out);
  // Reached by a text made of separators alone, such as "::", which folds to "_" and is then
  // trimmed to nothing.
  if (out.empty()) return "route_failure";
  // The cut can fall just after a separator, so underscores are stripped from the end a second
  // time. The result may therefore be shorter than 80 bytes.
  if (out.size() > 80) {
    out.resize(80);
    while (!out.empty() && out.back() == '_') out.pop_back();
  }
  return out;
}

// Comparison is by exact bytes after trimming, so {"a ", " a", "", "B", "b"} gives {"a", "B",
// "b"}. Each item is searched for linearly in the output, which suits short lists such as
// preference reasons.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string_view t = strings::TrimSpace(item);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.emplace_back(t);
  }
  return out;
}

// The Window* totals are adjusted together with QualityWindow, so they equal the sums over its
// samples after every call. They feed contributionLocked, so a caller must recount the channel
// before it releases the scheduler's mutex.
void fabricFlowQueue::recordQualitySample(fabricFlowQualitySample sample, const Time& now) {
  if (sample.At.is_zero()) sample.At = now;
  // With d = 1 a sample is added to the totals and with d = -1 it is taken out. Using one function
  // for both keeps the two directions from drifting apart.
  auto count = [this](const fabricFlowQualitySample& x, std::int64_t d) {
    WindowSuccesses += d * x.Success;
    WindowFailures += d * x.Failure;
    WindowSlow += d * x.Slow;
    WindowDrops += d * x.Dropped;
  };
  count(sample, 1);
  QualityWindow.push_back(sample);
  // With a capacity of 32, the 33rd sample pushes out the oldest one. Its outcome must be
  // subtracted before the erase, while the sample can still be read.
  if (QualityWindow.size() > defaultFabricFlowQualityWindowCapacity) {
    const auto end =
        QualityWindow.end() - static_cast<std::ptrdiff_t>(defaultFabricFlowQualityWindowCapacity);
    for (auto it = QualityWindow.begin(); it != end; ++it) count(*it, -1);
    QualityWindow.erase(QualityWindow.begin(), end);
  }
}

// Walks the samples instead of reading the Window* totals, because the average latency and the
// newest time have no running figure.
fabricFlowQualityWindowStats fabricFlowQueue::qualityWindowStats() const {
  fabricFlowQualityWindowStats s;
  std::int64_t latencySum = 0, latencyCount = 0;
  for (const auto& q : QualityWindow) {
    ++s.SampleCount;
    s.SuccessCount += q.Success;
    s.FailureCount += q.Failure;
    s.SlowCount += q.Slow;
    s.DropCount += q.Dropped;
    // Drop samples carry no duration and would pull the mean down. Durations 0, 10 and 21 give 31
    // / 2 = 15, not 31 / 3 = 10.
    if (q.DurationMillis > 0) {
      latencySum += q.DurationMillis;
      ++latencyCount;
    }
    if (s.LastUpdatedAt.is_zero() || q.At > s.LastUpdatedAt) s.LastUpdatedAt = q.At;
  }
  if (latencyCount > 0) s.AvgLatencyMs = latencySum / latencyCount;
  return s;
}

// Only the first entry is looked at, so the order of the caller's list decides which preference is
// kept. An empty list, a blank route id or a score of zero or less removes the stored preference
// instead of leaving the old one in place.
void fabricFlowQueue::recordQualityPreference(
    std::span<const FabricServiceChannelRouteQualityPreference> prefs) {
  if (prefs.empty() || strings::TrimSpace(prefs[0].RouteID).empty() ||
      prefs[0].ScoreAdjustment <= 0) {
    clearQualityPreference();
    return;
  }
  const auto& p = prefs[0];
  // The id is stored untrimmed although the blank test trims it, and the two clearing methods of
  // the scheduler look up this exact text.
  QualityPreferenceRouteID = p.RouteID;
  QualityPreferenceScore = p.ScoreAdjustment;
  // A missing raw score falls back to the adjusted one: score 5 with raw 0 stores 5 for both.
  QualityPreferenceRawScore = p.RawScoreAdjustment > 0 ? p.RawScoreAdjustment : p.ScoreAdjustment;
  QualityPreferenceReasons = dedupeStrings(p.Reasons);
}

void fabricFlowQueue::clearQualityPreference() {
  QualityPreferenceRouteID.clear();
  QualityPreferenceScore = 0;
  QualityPreferenceRawScore = 0;
  QualityPreferenceReasons.clear();
}

// Buckets do not overlap, and their upper bounds are inclusive on the truncated value: 10.9 ms
// counts as 10 and lands in the first bucket, 11 ms in the second. Successes and failures are both
// counted here.
void fabricFlowQueue::recordLatency(std::chrono::nanoseconds d) {
  const std::int64_t ms = fabricSendDurationMillis(d);
  if (ms <= 10) {
    ++LatencyLe10Millis;
  } else if (ms <= 100) {
    ++LatencyLe100Millis;
  } else if (ms <= 1000) {
    ++LatencyLe1000Millis;
  } else {
    ++LatencyGt1000Millis;
  }
}

std::pair<std::string, std::string> FabricFlowScheduler::RoutePreference(
    std::string_view channelID) {
  if (channelID.empty()) return {};
  std::lock_guard lk(mu_);
  // The lookup also refreshes LastActive, so asking for a preference postpones the removal of an
  // idle channel.
  const fabricFlowQueue* q = findQueueLocked(channelID, now());
  if (q == nullptr) return {};
  return {q->ConsecutiveFailures == 0 ? q->LastRouteID : std::string(), q->LastFailedRouteID};
}

void FabricFlowScheduler::RecordRouteSuccessWithProvenance(
    std::string_view channelID, std::string_view routeID, std::string_view nextHop,
    std::chrono::nanoseconds duration, const fabricFlowRouteProvenance& provenance,
    std::span<const FabricServiceChannelRouteQualityPreference> preferences) {
  if (channelID.empty()) return;
  std::lock_guard lk(mu_);
  fabricFlowQueue* q = ensureQueueLocked(channelID, now());
  if (q == nullptr) return;
  const Time at = wallNow();
  // The failed route, its next hop and the error text are copied out first, because the code below
  // overwrites or clears all three. LastNextHop still names the hop of the failed send here, since
  // a failure writes it too.
  const std::string previousFailed(strings::TrimSpace(q->LastFailedRouteID));
  const std::string previousNextHop(strings::TrimSpace(q->LastNextHop));
  const std::string reason = normalizeFabricRouteSwitchReason(q->LastError);
  const std::string_view route = strings::TrimSpace(routeID);
  // A switch is recorded only when a different route succeeds after a failure. If route A fails
  // and A then succeeds, the failure is simply cleared and RouteSwitchCount stays as it was.
  if (!previousFailed.empty() && !route.empty() && previousFailed != route) {
    q->LastRecoveredFromRouteID = previousFailed;
    q->LastRecoveredNextHop = previousNextHop;
    q->LastRouteSwitchAt = at;
    q->LastRouteSwitchReason = reason;
    std::int64_t recovery = 0;
    if (!q->LastRouteFailureAt.is_zero()) {
      recovery =
          std::chrono::duration_cast<std::chrono::milliseconds>(at - q->LastRouteFailureAt).count();
    }
    // Both times come from the wall clock, which can be set back between failure and success, so a
    // negative difference is stored as 0.
    q->LastRouteRecoveryMillis = std::max<std::int64_t>(recovery, 0);
    ++q->RouteSwitchCount;
  }
  q->LastRouteID = std::string(routeID);
  q->LastNextHop = std::string(nextHop);
  q->RoutePolicyVersion = std::string(strings::TrimSpace(provenance.PolicyVersion));
  q->RouteGeneration = std::string(strings::TrimSpace(provenance.Generation));
  q->RecoveryPolicyFingerprint =
      std::string(strings::TrimSpace(provenance.RecoveryPolicyFingerprint));
  // Clearing the failure state ends the episode: without it, the next success on another route
  // would be counted as a switch again.
  q->LastFailedRouteID.clear();
  q->LastFailedRoutePolicyVersion.clear();
  q->LastFailedRouteGeneration.clear();
  q->LastError.clear();
  q->ConsecutiveFailures = 0;
  q->LastSendDurationMillis = fabricSendDurationMillis(duration);
  ++q->SendSuccesses;
  q->recordLatency(duration);
  // Strictly above the threshold: a send of exactly 2 s is not slow.
  const bool slow = duration > defaultFabricFlowSlowSendThreshold;
  q->recordQualitySample(
      {.At = at, .Success = true, .Slow = slow, .DurationMillis = q->LastSendDurationMillis}, at);
  q->recordQualityPreference(preferences);
  // A slow success still recommends a rebuild and leaves DegradedFallbackRecommended as it stands.
  // Only a success within the threshold withdraws both recommendations.
  if (slow) {
    ++q->StallCount;
    q->RouteRebuildRecommended = true;
  } else {
    q->RouteRebuildRecommended = false;
    q->DegradedFallbackRecommended = false;
  }
  recountLocked(*q);
}

void FabricFlowScheduler::RecordRouteFailureWithProvenance(
    std::string_view channelID, std::string_view routeID, std::string_view nextHop,
    const std::optional<Error>& err, std::chrono::nanoseconds duration,
    const fabricFlowRouteProvenance& provenance) {
  if (channelID.empty()) return;
  std::lock_guard lk(mu_);
  fabricFlowQueue* q = ensureQueueLocked(channelID, now());
  if (q == nullptr) return;
  const Time at = wallNow();
  q->LastFailedRouteID = std::string(routeID);
  q->LastFailedRoutePolicyVersion = std::string(strings::TrimSpace(provenance.PolicyVersion));
  q->LastFailedRouteGeneration = std::string(strings::TrimSpace(provenance.Generation));
  q->LastRouteFailureAt = at;
  // A failure without a fingerprint keeps the known one, whereas a success replaces it even with
  // an empty text.
  if (auto fp = strings::TrimSpace(provenance.RecoveryPolicyFingerprint); !fp.empty()) {
    q->RecoveryPolicyFingerprint = std::string(fp);
  }
  q->LastNextHop = std::string(nextHop);
  // StallCount rises on each failure as well as on each slow success, so it is not a count of slow
  // sends.
  ++q->ConsecutiveFailures;
  ++q->StallCount;
  q->LastSendDurationMillis = fabricSendDurationMillis(duration);
  ++q->SendFailures;
  q->recordLatency(duration);
  q->recordQualitySample({.At = at,
                          .Failure = true,
                          .Slow = duration > defaultFabricFlowSlowSendThreshold,
                          .DurationMillis = q->LastSendDurationMillis},
                         at);
  // Without an error the previous LastError stays, and the next route switch derives its reason
  // from that text.
  if (err) q->LastError = err->message();
  q->RouteRebuildRecommended = true;
  // With the threshold at 2, the first failure only recommends a rebuild and the second in a row
  // also recommends the fallback.
  if (q->ConsecutiveFailures >= defaultFabricFlowFailureThreshold)
    q->DegradedFallbackRecommended = true;
  q->clearQualityPreference();
  recountLocked(*q);
}

// No recount is needed here or in ClearQualityPreferencesForRoutes, because contributionLocked
// reads none of the preference fields.
void FabricFlowScheduler::ClearQualityPreferencesNotIn(
    const std::set<std::string, std::less<>>& routeIDs) {
  std::lock_guard lk(mu_);
  for (auto& [_, q] : queues_) {
    if (!q.QualityPreferenceRouteID.empty() && !routeIDs.contains(q.QualityPreferenceRouteID)) {
      q.clearQualityPreference();
    }
  }
}

void FabricFlowScheduler::ClearQualityPreferencesForRoutes(
    const std::set<std::string, std::less<>>& routeIDs) {
  if (routeIDs.empty()) return;
  std::lock_guard lk(mu_);
  for (auto& [_, q] : queues_) {
    if (routeIDs.contains(q.QualityPreferenceRouteID)) q.clearQualityPreference();
  }
}

void write_json(json::Writer& w, const FabricServiceChannelRouteQualityPreference& p) {
  json::ObjectWriter o(w);
  // The names here and in read_json must stay the same, or a written preference would not read
  // back.
  o.field("route_id", p.RouteID)
      .field_omitempty("feedback_status", p.FeedbackStatus)
      .field("score_adjustment", p.ScoreAdjustment)
      .field_omitempty("raw_score_adjustment", p.RawScoreAdjustment)
      .field_omitempty("reasons", p.Reasons)
      .field_omitempty("last_send_duration_ms", p.LastSendDurationMs)
      .field_omitempty("observed_at", p.ObservedAt)
      .field_omitempty("expires_at", p.ExpiresAt);
}

Status read_json(const json::Value& v, FabricServiceChannelRouteQualityPreference& p,
                 const json::Scope& at) {
  json::ObjectReader o(v, at, "FabricServiceChannelRouteQualityPreference",
                       "vpnruntime.FabricServiceChannelRouteQualityPreference");
  o.get("route_id", p.RouteID)
      .get("feedback_status", p.FeedbackStatus)
      .get("score_adjustment", p.ScoreAdjustment)
      .get("raw_score_adjustment", p.RawScoreAdjustment)
      .get("reasons", p.Reasons)
      .get("last_send_duration_ms", p.LastSendDurationMs)
      .get("observed_at", p.ObservedAt)
      .get("expires_at", p.ExpiresAt);
  return o.finish();
}

}  // namespace qim::vpnruntime

// The flow scheduler of the client-side VPN send path: it keys each client
// packet by its flow, admits it into a flow channel ("vpn:<id>[:<class>]:
// flow-NN") against the channel's capacity, groups admitted packets into one
// batch per channel and orders the batches (urgent classes, then healthy and
// less served channels first). Channels are accounting records: depth,
// counters, the route quality of the batches sent on them, and the figures
// behind the parallel send window and the pressure verdict.
//
//   auto s = NewFabricFlowScheduler(0, 0);            // 8 shards, 1024 per channel
//   auto [batches, refused] = s->scheduleClientPackets("c1", "bulk", packets);
//   for (auto& b : batches) {
//     s->BeginSend(b.ChannelID);
//     ... send, RecordRouteSuccessWithProvenance / RecordRouteFailureWithProvenance ...
//     s->Complete(b);
//     s->EndSend(b.ChannelID);
//   }
//   FabricFlowSchedulerSnapshot snap = s->Snapshot();
//
// The channel map is bounded, since channel ids come from connection ids
// that clients choose: a channel with nothing queued or in flight that has
// not been touched for 10 minutes (10 seconds while no send on it was ever
// answered) is removed when a snapshot is taken, and at most 16384
// channels exist; a new channel first removes the least recently active
// idle one, never one in use, else its packet is refused (counted as
// dropped) and route records for it are not kept. The scheduler's lifetime
// totals are not changed by a removal. A snapshot lists every channel
// while they take at most 512 KiB of JSON (about 600); past that, those
// the control plane acts on first (see Snapshot), and counts the others.
//
// Per-class counters follow every channel change, so the parallel send
// window reads them instead of walking the channels; a snapshot copies the
// channel figures under the mutex and builds its report after releasing it.
//
// Thread-safety: every operation takes the scheduler's one mutex (a
// snapshot twice, briefly) and never calls out while holding it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/vpnflow/packet.h"

namespace qim::vpnruntime {

inline constexpr std::int64_t defaultFabricFlowShardCount = 8;
inline constexpr std::int64_t defaultFabricFlowQueueCapacity = 1024;
inline constexpr std::int64_t defaultFabricFlowParallelSendWindow = 8;
inline constexpr std::size_t defaultFabricFlowPressureHistoryCapacity = 8;
// The heartbeat carries the snapshot in the ingress report, beside the
// inbox's (at most 128 KiB of depths), and a heartbeat body past 1 MiB is
// refused: what "queue_depths" and "channel_stats" list together stays
// within this, room for about 600 channels.
inline constexpr std::size_t fabricFlowReportChannelBytes = std::size_t{512} << 10;
inline constexpr std::size_t defaultFabricFlowQualityWindowCapacity = 32;
inline constexpr std::uint64_t defaultFabricFlowFailureThreshold = 2;
inline constexpr std::chrono::nanoseconds defaultFabricFlowSlowSendThreshold =
    std::chrono::seconds(2);
inline constexpr std::size_t defaultFabricFlowMaxChannels = 16384;
inline constexpr std::chrono::nanoseconds defaultFabricFlowIdleChannelTimeout =
    std::chrono::minutes(10);
inline constexpr std::chrono::nanoseconds defaultFabricFlowUnansweredChannelTimeout =
    std::chrono::seconds(10);

inline constexpr std::string_view FabricFlowSchedulerSchemaVersion = "qim.fabric_flow_scheduler.v1";
inline constexpr std::string_view FabricServiceChannelAdaptivePolicySchemaVersion =
    "qim.fabric_service_channel_adaptive_policy.v1";
inline constexpr std::string_view fabricFlowClassifier = "ip_5tuple_or_packet_hash";
inline constexpr std::string_view fabricFlowServiceMode = "application_protocol_agnostic";

// ---------------------------------------------------------------------------
// Traffic classes and channel ids
// ---------------------------------------------------------------------------

// Lower-cased and trimmed: "control", "interactive", "reliable" and
// "droppable" stay; anything else is "bulk".
std::string_view normalizeFabricTrafficClass(std::string_view trafficClass);
// control 0, interactive 1, reliable 2, bulk 3, droppable 4 (of the
// normalised class; lower is more urgent).
int fabricTrafficClassPriority(std::string_view trafficClass);
// "flow-NN" alone for a blank connection id; "vpn:<id>:flow-NN" for "bulk";
// "vpn:<id>:<class>:flow-NN" otherwise (the id trimmed, the class as given,
// which callers pass normalised).
std::string fabricFlowChannelIDForClass(std::string_view vpnConnectionID,
                                        std::string_view trafficClass, std::int64_t shard);

// ---------------------------------------------------------------------------
// Adaptive policy
// ---------------------------------------------------------------------------

// The scheduler's normalised copy of the control plane's adaptive policy.
struct FabricServiceChannelAdaptivePolicy {
  std::string SchemaVersion = {};
  std::string Fingerprint = {};
  std::int64_t MaxParallelWindow = 0;
  std::int64_t BulkPressureChannelThreshold = 0;
  std::int64_t QueuePressureHighWatermark = 0;
  std::int64_t QueuePressureMaxInFlight = 0;
  std::map<std::string, std::int64_t> ClassWindows = {};

  bool operator==(const FabricServiceChannelAdaptivePolicy&) const = default;
};

// Window 8, thresholds 16, 16 and 32, class windows control 8, interactive
// 8, reliable 6, bulk 4, droppable 1.
FabricServiceChannelAdaptivePolicy defaultFabricServiceChannelAdaptivePolicy();
// Zero or negative fields take their defaults; ClassWindows holds exactly
// the five classes, each clamped to [1, MaxParallelWindow].
FabricServiceChannelAdaptivePolicy normalizeFabricServiceChannelAdaptivePolicy(
    FabricServiceChannelAdaptivePolicy policy);
// The class window when positive and below `window`, else `window`.
std::int64_t classWindowLimit(const FabricServiceChannelAdaptivePolicy& policy,
                              std::string_view trafficClass, std::int64_t window);

// ---------------------------------------------------------------------------
// Route quality
// ---------------------------------------------------------------------------

// One outcome in a channel's quality window.
struct fabricFlowQualitySample {
  Time At = {};  // zero: now
  bool Success = false;
  bool Failure = false;
  bool Dropped = false;
  bool Slow = false;
  std::int64_t DurationMillis = 0;
};

struct fabricFlowQualityWindowStats {
  std::int64_t SampleCount = 0;
  std::int64_t SuccessCount = 0;
  std::int64_t FailureCount = 0;
  std::int64_t SlowCount = 0;
  std::int64_t DropCount = 0;
  std::int64_t AvgLatencyMs = 0;  // mean of the positive durations
  Time LastUpdatedAt = {};
};

// Where a route's outcome came from: the route's policy version (or route
// version), the same as generation, and the recovery policy's fingerprint.
struct fabricFlowRouteProvenance {
  std::string PolicyVersion = {};
  std::string Generation = {};
  std::string RecoveryPolicyFingerprint = {};
};

// The control plane's quality feedback about one route.
struct FabricServiceChannelRouteQualityPreference {
  std::string RouteID = {};               // "route_id"
  std::string FeedbackStatus = {};        // "feedback_status", omitted when empty
  std::int64_t ScoreAdjustment = 0;       // "score_adjustment"
  std::int64_t RawScoreAdjustment = 0;    // "raw_score_adjustment", omitted when 0
  std::vector<std::string> Reasons = {};  // "reasons", omitted when empty
  std::int64_t LastSendDurationMs = 0;    // "last_send_duration_ms", omitted when 0
  std::string ObservedAt = {};            // "observed_at", omitted when empty
  std::string ExpiresAt = {};             // "expires_at", omitted when empty

  bool operator==(const FabricServiceChannelRouteQualityPreference&) const = default;
};
void write_json(json::Writer& w, const FabricServiceChannelRouteQualityPreference& p);
Status read_json(const json::Value& v, FabricServiceChannelRouteQualityPreference& p,
                 const json::Scope& at);

// Whole milliseconds, rounded down; a positive duration under 1 ms gives 1,
// zero or less gives 0.
std::int64_t fabricSendDurationMillis(std::chrono::nanoseconds d);
// A short reason for a route switch from the failure's text: "timeout",
// "connection_refused", ... or the text with separators as "_" (at most 80
// bytes); "route_failure" for an empty text.
std::string normalizeFabricRouteSwitchReason(std::string_view errorText);

// Texts trimmed, blanks and repeats dropped, first occurrences in order.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& items);

// ---------------------------------------------------------------------------
// Channel record and scheduled batch
// ---------------------------------------------------------------------------

// What the window rules read of the channels of one traffic class: counts
// of channels by condition, and their depths and sends in flight.
struct fabricFlowClassCounters {
  std::int64_t Channels = 0;
  std::int64_t Dropping = 0;   // a drop in the quality window
  std::int64_t Failing = 0;    // fewer successes than failures, or failures once degraded
  std::int64_t Slow = 0;       // a slow send in the quality window
  std::int64_t Pressured = 0;  // high watermark or max in flight at the policy's thresholds
  std::int64_t Depth = 0;
  std::int64_t InFlight = 0;

  fabricFlowClassCounters& operator+=(const fabricFlowClassCounters& o);
  fabricFlowClassCounters& operator-=(const fabricFlowClassCounters& o);
  bool operator==(const fabricFlowClassCounters&) const = default;
};
// By class priority: control, interactive, reliable, bulk, droppable.
using fabricFlowClassCounterSet = std::array<fabricFlowClassCounters, 5>;

// One flow channel's accounting and route state.
struct fabricFlowQueue {
  std::string TrafficClass = {};
  std::int64_t Depth = 0;
  std::uint64_t Enqueued = 0;
  std::uint64_t Dequeued = 0;
  std::uint64_t Dropped = 0;
  std::int64_t HighWatermark = 0;
  std::uint64_t Served = 0;
  std::int64_t InFlight = 0;
  std::int64_t MaxInFlight = 0;
  std::uint64_t SendAttempts = 0;
  std::uint64_t SendSuccesses = 0;
  std::uint64_t SendFailures = 0;
  Time LastServedAt = {};
  std::string LastRouteID = {};
  std::string RoutePolicyVersion = {};
  std::string RouteGeneration = {};
  std::string RecoveryPolicyFingerprint = {};
  std::string LastNextHop = {};
  std::string LastFailedRouteID = {};
  std::string LastFailedRoutePolicyVersion = {};
  std::string LastFailedRouteGeneration = {};
  Time LastRouteFailureAt = {};
  std::string LastRecoveredFromRouteID = {};
  std::string LastRecoveredNextHop = {};
  Time LastRouteSwitchAt = {};
  std::string LastRouteSwitchReason = {};
  std::int64_t LastRouteRecoveryMillis = 0;
  std::uint64_t RouteSwitchCount = 0;
  std::string LastError = {};
  std::uint64_t ConsecutiveFailures = 0;
  std::uint64_t StallCount = 0;
  std::int64_t LastSendDurationMillis = 0;
  bool RouteRebuildRecommended = false;
  bool DegradedFallbackRecommended = false;
  std::string QualityPreferenceRouteID = {};
  std::int64_t QualityPreferenceScore = 0;
  std::int64_t QualityPreferenceRawScore = 0;
  std::vector<std::string> QualityPreferenceReasons = {};
  std::uint64_t LatencyLe10Millis = 0;
  std::uint64_t LatencyLe100Millis = 0;
  std::uint64_t LatencyLe1000Millis = 0;
  std::uint64_t LatencyGt1000Millis = 0;
  std::vector<fabricFlowQualitySample> QualityWindow = {};  // oldest first, at most 32
  // When an operation last named the channel (steady clock), for reclaiming idle ones.
  std::chrono::steady_clock::time_point LastActive = {};
  // normalizeFabricTrafficClass(TrafficClass), set with it, and the outcome
  // counts of QualityWindow, kept with it: the window rules read them for
  // every channel on every multi-batch upload.
  std::string_view ClassName = "bulk";
  std::size_t ClassIndex = 3;  // fabricTrafficClassPriority(ClassName), set with it
  std::int64_t WindowSuccesses = 0;
  std::int64_t WindowFailures = 0;
  std::int64_t WindowSlow = 0;
  std::int64_t WindowDrops = 0;
  // What the scheduler's class counters hold for this channel, and under
  // which class: a change takes exactly this out before adding the new figures.
  fabricFlowClassCounters Counted = {};
  std::size_t CountedClass = 0;

  // `now` fills a zero sample time.
  void recordQualitySample(fabricFlowQualitySample sample, const Time& now);
  fabricFlowQualityWindowStats qualityWindowStats() const;
  void recordQualityPreference(std::span<const FabricServiceChannelRouteQualityPreference> prefs);
  void clearQualityPreference();
  void recordLatency(std::chrono::nanoseconds d);
  bool flagged() const { return RouteRebuildRecommended || DegradedFallbackRecommended; }
  bool idle() const { return Depth == 0 && InFlight == 0; }
};

// The admitted packets of one channel from one scheduling call.
struct FabricScheduledPacketBatch {
  std::string ChannelID = {};
  std::string FlowID = {};  // flow key of the batch's first packet
  std::int64_t Shard = 0;
  std::string TrafficClass = {};
  std::vector<Packet> Packets = {};  // copies, in arrival order
  std::int64_t QueueDepth = 0;       // the channel's depth after the last admission
  // Constant texts, not copied per batch.
  std::string_view Classifier = fabricFlowClassifier;
  std::string_view ServiceMode = fabricFlowServiceMode;
};

struct FabricScheduledPackets {
  std::vector<FabricScheduledPacketBatch> Batches;
  std::uint64_t Refused = 0;
};

// ---------------------------------------------------------------------------
// Snapshot records
// ---------------------------------------------------------------------------

// One change of the pressure verdict.
struct FabricFlowPressureHistorySample {
  std::string ObservedAt = {};                    // "observed_at": RFC 3339 in UTC
  std::string PressureLevel = {};                 // "pressure_level"
  std::int64_t PressureScore = 0;                 // "pressure_score", always written
  std::vector<std::string> PressureReasons = {};  // "pressure_reasons", omitted when empty
  std::string RecommendedAction = {};             // "recommended_action"

  bool operator==(const FabricFlowPressureHistorySample&) const = default;
};
void write_json(json::Writer& w, const FabricFlowPressureHistorySample& s);

// One channel's figures; times are RFC 3339 in UTC, empty when unset.
struct FabricFlowStat {
  std::string TrafficClass = {};
  std::int64_t Depth = 0;
  std::uint64_t Enqueued = 0;
  std::uint64_t Dequeued = 0;
  std::uint64_t Dropped = 0;
  std::int64_t HighWatermark = 0;
  std::uint64_t Served = 0;
  std::int64_t InFlight = 0;
  std::int64_t MaxInFlight = 0;
  std::uint64_t SendAttempts = 0;
  std::uint64_t SendSuccesses = 0;
  std::uint64_t SendFailures = 0;
  std::string LastServedAt = {};
  std::string LastRouteID = {};
  std::string LastNextHop = {};
  std::string RoutePolicyVersion = {};
  std::string RouteGeneration = {};
  std::string RecoveryPolicyFingerprint = {};
  std::string LastFailedRouteID = {};
  std::string LastFailedRoutePolicyVersion = {};
  std::string LastFailedRouteGeneration = {};
  std::string LastRouteFailureAt = {};
  std::string LastRecoveredFromRouteID = {};
  std::string LastRecoveredNextHop = {};
  std::string LastRouteSwitchAt = {};
  std::string LastRouteSwitchReason = {};
  std::int64_t LastRouteRecoveryMillis = 0;
  std::uint64_t RouteSwitchCount = 0;
  std::string LastError = {};
  std::uint64_t ConsecutiveFailures = 0;
  std::uint64_t StallCount = 0;
  std::int64_t LastSendDurationMillis = 0;
  bool RouteRebuildRecommended = false;
  bool DegradedFallbackRecommended = false;
  std::string QualityPreferenceRouteID = {};
  std::int64_t QualityPreferenceScore = 0;
  std::int64_t QualityPreferenceRawScore = 0;
  std::vector<std::string> QualityPreferenceReasons = {};
  std::uint64_t LatencyLe10Millis = 0;
  std::uint64_t LatencyLe100Millis = 0;
  std::uint64_t LatencyLe1000Millis = 0;
  std::uint64_t LatencyGt1000Millis = 0;
  std::int64_t QualityWindowSampleCount = 0;
  std::int64_t QualityWindowSuccessCount = 0;
  std::int64_t QualityWindowFailureCount = 0;
  std::int64_t QualityWindowSlowCount = 0;
  std::int64_t QualityWindowDropCount = 0;
  std::int64_t QualityWindowAvgLatencyMs = 0;
  std::string QualityWindowLastUpdatedAt = {};

  bool operator==(const FabricFlowStat&) const = default;
};
void write_json(json::Writer& w, const FabricFlowStat& s);
// Fewer successes than failures in the quality window, or failures once
// the degraded fallback was recommended.
bool fabricFlowStatFailing(const FabricFlowStat& s);

// The scheduler's report: settings, totals, windows, the pressure verdict
// and its history, and one entry per channel.
struct FabricFlowSchedulerSnapshot {
  std::string SchemaVersion = std::string(FabricFlowSchedulerSchemaVersion);
  bool Enabled = false;
  bool ServiceNeutral = true;
  std::string Classifier = std::string(fabricFlowClassifier);
  std::string ServiceMode = std::string(fabricFlowServiceMode);
  std::int64_t ShardCount = defaultFabricFlowShardCount;
  std::int64_t QueueCapacity = defaultFabricFlowQueueCapacity;
  std::int64_t ChannelCount = 0;
  std::uint64_t Enqueued = 0;
  std::uint64_t Dequeued = 0;
  std::uint64_t Dropped = 0;
  std::int64_t HighWatermark = 0;
  bool BackpressureActive = false;
  std::string PressureLevel = {};  // "nominal", "warning" or "critical"
  std::int64_t PressureScore = 0;  // 0 to 100
  std::vector<std::string> PressureReasons = {};
  std::string RecommendedAction = {};
  std::vector<FabricFlowPressureHistorySample> PressureHistory = {};  // oldest first
  std::int64_t InFlight = 0;
  std::int64_t MaxInFlight = 0;
  bool AdaptiveBackpressureActive = false;
  std::string AdaptiveBackpressureReason = {};
  std::map<std::string, std::int64_t> RecommendedParallelWindows = {};  // by traffic class
  std::string AdaptivePolicyFingerprint = {};
  bool BulkPressureActive = false;
  std::int64_t BulkPressureChannelCount = 0;
  std::int64_t InteractiveOrControlCount = 0;
  std::int64_t RouteRecoveredChannelCount = 0;
  std::uint64_t RouteSwitchCount = 0;
  std::int64_t RouteRecoveryMaxMillis = 0;
  std::int64_t RouteRecoveryAvgMillis = 0;
  std::map<std::string, std::int64_t> RouteSwitchReasonCounts = {};
  std::int64_t SlowChannelCount = 0;
  std::int64_t FailingChannelCount = 0;
  std::int64_t QualityWindowSampleCount = 0;
  std::int64_t QualityWindowFailureCount = 0;
  std::int64_t QualityWindowSlowCount = 0;
  std::int64_t QualityWindowDropCount = 0;
  // Every channel while both maps stay within fabricFlowReportChannelBytes
  // of JSON; past that, the ones Snapshot ranks first, and UnlistedChannelCount
  // ("unlisted_channel_count", omitted when 0) says how many are left out.
  // ChannelCount and the totals count every channel.
  std::map<std::string, std::int64_t> QueueDepths = {};
  std::map<std::string, std::int64_t> TrafficClassCounts = {};
  std::map<std::string, FabricFlowStat> ChannelStats = {};
  std::int64_t UnlistedChannelCount = 0;
  // ChannelStats' entries as Snapshot marshalled them (default writer
  // options), in map order, so the report writes each stat once; "" for
  // one to marshal again. Whoever changes a stat after the snapshot clears
  // this (written from ChannelStats then).
  std::vector<std::string> ChannelStatsJSON = {};
};
void write_json(json::Writer& w, const FabricFlowSchedulerSnapshot& s);

struct fabricFlowPressureVerdict {
  std::string Level = "nominal";
  std::int64_t Score = 0;
  std::vector<std::string> Reasons = {};
};
// Level, score and reasons of a snapshot's figures (the terms and their
// order are the verdict's definition; see the .cc).
fabricFlowPressureVerdict fabricFlowSchedulerPressure(const FabricFlowSchedulerSnapshot& s);
// "shed_or_reroute", "rebuild_or_reroute", "observe_recovery",
// "prefer_faster_route", "throttle_bulk", "reduce_parallelism" or "observe".
std::string fabricFlowSchedulerRecommendedAction(const FabricFlowSchedulerSnapshot& s);
// "<level>|<score>|<action>|<reasons joined by ,>".
std::string fabricFlowPressureFingerprint(const FabricFlowSchedulerSnapshot& s);
int flowPressureRank(std::string_view level);

// ---------------------------------------------------------------------------
// Scheduler
// ---------------------------------------------------------------------------

// Pressure over a set of channels, for the window rules.
struct fabricParallelPressure {
  bool hasDrops = false;
  std::int64_t failing = 0;
  std::int64_t slow = 0;
  bool highPressure = false;
  std::int64_t interactiveOrControlQueues = 0;
  std::int64_t bulkQueues = 0;
};

struct FabricFlowSchedulerOptions {
  std::int64_t ShardCount = 0;     // 0 or less: 8
  std::int64_t QueueCapacity = 0;  // 0 or less: 1024
  std::size_t MaxChannels = defaultFabricFlowMaxChannels;
  std::chrono::nanoseconds IdleChannelTimeout = defaultFabricFlowIdleChannelTimeout;
  // The same for a channel no send on which was ever answered.
  std::chrono::nanoseconds UnansweredChannelTimeout = defaultFabricFlowUnansweredChannelTimeout;
  std::function<std::chrono::steady_clock::time_point()> Now = {};  // empty: the steady clock
  std::function<Time()> WallNow = {};                               // empty: Time::now() in UTC
};

class FabricFlowScheduler;
using FabricFlowSchedulerPtr = std::shared_ptr<FabricFlowScheduler>;

// A scheduler with the default adaptive policy and no channels.
FabricFlowSchedulerPtr NewFabricFlowScheduler(std::int64_t shardCount, std::int64_t queueCapacity);
FabricFlowSchedulerPtr NewFabricFlowScheduler(FabricFlowSchedulerOptions options);

class FabricFlowScheduler {
 public:
  explicit FabricFlowScheduler(FabricFlowSchedulerOptions options);
  FabricFlowScheduler(const FabricFlowScheduler&) = delete;
  FabricFlowScheduler& operator=(const FabricFlowScheduler&) = delete;

  // Keys, admits and batches the non-empty packets (copied; the move form
  // takes the admitted packets' buffers). Returns the batches in send order
  // and the number of refused packets. Never fails.
  FabricScheduledPackets scheduleClientPackets(std::string_view vpnConnectionID,
                                               std::string_view trafficClass,
                                               std::span<const Packet> packets);
  FabricScheduledPackets scheduleClientPackets(std::string_view vpnConnectionID,
                                               std::string_view trafficClass,
                                               std::vector<Packet>&& packets);

  // Send accounting of one batch; empty ids are ignored.
  void BeginSend(std::string_view channelID);
  void EndSend(std::string_view channelID);
  // The batch's packets leave its channel's depth (at most the depth).
  void Complete(const FabricScheduledPacketBatch& batch);

  // The channel's last good route while it has no consecutive failures, and
  // its last failed route; two empty texts for an unknown or empty id.
  std::pair<std::string, std::string> RoutePreference(std::string_view channelID);
  void RecordRouteSuccessWithProvenance(
      std::string_view channelID, std::string_view routeID, std::string_view nextHop,
      std::chrono::nanoseconds duration, const fabricFlowRouteProvenance& provenance,
      std::span<const FabricServiceChannelRouteQualityPreference> preferences);
  void RecordRouteFailureWithProvenance(std::string_view channelID, std::string_view routeID,
                                        std::string_view nextHop, const std::optional<Error>& err,
                                        std::chrono::nanoseconds duration,
                                        const fabricFlowRouteProvenance& provenance);
  // Clears channel preferences for routes outside `routeIDs` (all when empty).
  void ClearQualityPreferencesNotIn(const std::set<std::string, std::less<>>& routeIDs);
  // Clears channel preferences for routes in `routeIDs` (none when empty).
  void ClearQualityPreferencesForRoutes(const std::set<std::string, std::less<>>& routeIDs);

  // Stores the normalised policy.
  void ConfigureAdaptivePolicy(const FabricServiceChannelAdaptivePolicy& policy);
  FabricServiceChannelAdaptivePolicy adaptivePolicy() const;
  // The parallel send window for the class, at least 1 and at most
  // `maxWindow` (1 when that is below 2); see the .cc for the rules.
  std::int64_t RecommendedParallelSendWindowForTrafficClass(std::string_view trafficClass,
                                                            std::int64_t maxWindow) const;
  // With no scheduler: `maxWindow`, or 1 when that is below 2.
  static std::int64_t RecommendedParallelSendWindowForTrafficClass(const FabricFlowScheduler* s,
                                                                   std::string_view trafficClass,
                                                                   std::int64_t maxWindow);

  // What a snapshot adds to each listed channel's figures before they are
  // marshalled (the route provenance the scheduler does not hold).
  using StatAnnotator = std::function<void(FabricFlowStat&)>;
  // A copy of the scheduler's state with its verdict; may add a pressure
  // history sample and removes idle channels past their time. Past the
  // report's bound it lists first the channels ever answered, then within
  // each the failing, the flagged, the deepest, then the most recently
  // active: what the control plane acts on, and not ids a client made up.
  FabricFlowSchedulerSnapshot Snapshot(const StatAnnotator& annotate = {});
  // Without a scheduler: disabled, 8 shards, capacity 1024, no verdict.
  static FabricFlowSchedulerSnapshot Snapshot(FabricFlowScheduler* s,
                                              const StatAnnotator& annotate = {});

  std::int64_t shardCountValue() const { return shardCount_; }
  std::int64_t queueCapacity() const { return queueCapacity_; }
  std::size_t channelCount() const;
  // Enqueued, dequeued and the sum of all depths, read in one step.
  struct Totals {
    std::uint64_t Enqueued = 0;
    std::uint64_t Dequeued = 0;
    std::uint64_t Dropped = 0;
    std::int64_t DepthSum = 0;
  };
  Totals totals() const;
  // The class counters as kept, and as a walk over every channel finds them
  // (the two agree; the walk is for checking that).
  fabricFlowClassCounterSet classCounters() const;
  fabricFlowClassCounterSet classCountersByWalk() const;

 private:
  using Clock = std::chrono::steady_clock;
  using QueueMap = std::map<std::string, fabricFlowQueue, std::less<>>;

  Clock::time_point now() const;
  Time wallNow() const;
  // The channel record, created when missing; null at the channel bound
  // when no idle record can make room.
  fabricFlowQueue* ensureQueueLocked(std::string_view channelID, Clock::time_point now);
  fabricFlowQueue* findQueueLocked(std::string_view channelID, Clock::time_point now);
  // Admits one packet into the record: depth after admission (or the depth
  // that refused it) and whether admitted; a null record (no room at the
  // channel bound) refuses.
  std::pair<std::int64_t, bool> admitLocked(fabricFlowQueue* q, std::string_view cls,
                                            const Time& wall);
  void sortScheduledBatchesLocked(std::vector<FabricScheduledPacketBatch>& batches) const;
  template <class Packets, class Take>
  FabricScheduledPackets schedule(std::string_view vpnConnectionID, std::string_view trafficClass,
                                  Packets& packets, Take take);

  fabricParallelPressure parallelPressureLocked(std::string_view trafficClass) const;
  // In one walk: the pressure over all channels and over those of `trafficClass`.
  std::pair<fabricParallelPressure, fabricParallelPressure> parallelPressuresLocked(
      std::string_view trafficClass) const;
  std::int64_t recommendedParallelSendWindowForTrafficClassLocked(std::string_view trafficClass,
                                                                  std::int64_t maxWindow) const;
  // A snapshot's verdict enters the history only when no later snapshot's
  // has (`sequence` orders them), so the history never steps back.
  void recordPressureHistoryLocked(FabricFlowSchedulerSnapshot& snapshot, const Time& observedAt,
                                   std::uint64_t sequence);
  bool idlePastTimeoutLocked(const fabricFlowQueue& q, Clock::time_point now) const;
  // The channel's figures as the class counters take them.
  fabricFlowClassCounters contributionLocked(const fabricFlowQueue& q) const;
  // Replaces what the counters hold for the channel by its current figures.
  void recountLocked(fabricFlowQueue& q);
  // Takes the channel out of the counters (before it is removed).
  void uncountLocked(fabricFlowQueue& q);
  // Erases a channel record and its counts.
  QueueMap::iterator eraseQueueLocked(QueueMap::iterator it);

  friend void sortScheduledBatches(FabricFlowScheduler* s,
                                   std::vector<FabricScheduledPacketBatch>& batches);

  const FabricFlowSchedulerOptions options_;
  const std::int64_t shardCount_;
  const std::int64_t queueCapacity_;
  mutable std::mutex mu_;
  FabricServiceChannelAdaptivePolicy adaptivePolicy_;
  QueueMap queues_;
  std::uint64_t enqueued_ = 0;
  std::uint64_t dequeued_ = 0;
  std::uint64_t dropped_ = 0;
  std::int64_t highWatermark_ = 0;
  std::int64_t inFlight_ = 0;
  std::int64_t maxInFlight_ = 0;
  fabricFlowClassCounterSet classCounters_ = {};
  std::vector<FabricFlowPressureHistorySample> pressureHistory_;
  std::string lastPressureFingerprint_;
  std::uint64_t snapshotSequence_ = 0;
  std::uint64_t recordedSnapshotSequence_ = 0;
};

// Orders batches by class priority, unflagged before flagged channels, less
// served, never or longest ago served, then channel id (reading the channel
// records under the scheduler's mutex). Lists under two stay as they are.
void sortScheduledBatches(FabricFlowScheduler* s, std::vector<FabricScheduledPacketBatch>& batches);

}  // namespace qim::vpnruntime

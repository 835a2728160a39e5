// The adaptive policy and the parallel send window of each traffic class.
#include <algorithm>

#include "internal/platform/strings.h"
#include "internal/vpnflow/flow_scheduler.h"

namespace qim::vpnruntime {

namespace {
// In class priority order, as the class counters are kept.
constexpr std::string_view kClasses[] = {"control", "interactive", "reliable", "bulk", "droppable"};
}  // namespace

// Passes an empty policy through the normalizer, so the fallback numbers are kept in one place.
FabricServiceChannelAdaptivePolicy defaultFabricServiceChannelAdaptivePolicy() {
  return normalizeFabricServiceChannelAdaptivePolicy({});
}

// Treats a number of zero or below as unset. The class map is rebuilt, so the result has an entry
// for each name in kClasses and drops every other key.
FabricServiceChannelAdaptivePolicy normalizeFabricServiceChannelAdaptivePolicy(
    FabricServiceChannelAdaptivePolicy p) {
  if (p.SchemaVersion.empty())
    p.SchemaVersion = std::string(FabricServiceChannelAdaptivePolicySchemaVersion);
  if (p.MaxParallelWindow <= 0) p.MaxParallelWindow = defaultFabricFlowParallelSendWindow;
  if (p.BulkPressureChannelThreshold <= 0) p.BulkPressureChannelThreshold = 16;
  if (p.QueuePressureHighWatermark <= 0) p.QueuePressureHighWatermark = 16;
  if (p.QueuePressureMaxInFlight <= 0) p.QueuePressureMaxInFlight = 32;
  // Read only after MaxParallelWindow has its fallback, as the class defaults and the clamp both
  // depend on it.
  const std::int64_t m = p.MaxParallelWindow;
  // In kClasses order: a maximum of 8 gives 8, 8, 6, 4, 1, and a maximum of 2 gives 2, 2, 2, 2, 1.
  const std::int64_t defaults[] = {m, m, std::min<std::int64_t>(m, 6), std::min<std::int64_t>(m, 4),
                                   1};
  std::map<std::string, std::int64_t> windows;
  for (std::size_t i = 0; i < std::size(kClasses); ++i) {
    std::int64_t w = defaults[i];
    if (auto it = p.ClassWindows.find(std::string(kClasses[i]));
        it != p.ClassWindows.end() && it->second > 0) {
      w = it->second;
    }
    // A configured window can't exceed the policy's maximum: 20 under a maximum of 8 becomes 8.
    windows[std::string(kClasses[i])] = std::clamp<std::int64_t>(w, 1, m);
  }
  p.ClassWindows = std::move(windows);
  return p;
}

// The class entry can only lower the window: an entry of 4 turns 7 into 4 but leaves 3 alone.
// Without a positive entry the window comes back unchanged.
std::int64_t classWindowLimit(const FabricServiceChannelAdaptivePolicy& policy,
                              std::string_view trafficClass, std::int64_t window) {
  auto it = policy.ClassWindows.find(std::string(normalizeFabricTrafficClass(trafficClass)));
  if (it != policy.ClassWindows.end() && it->second > 0 && it->second < window) return it->second;
  return window;
}

void FabricFlowScheduler::ConfigureAdaptivePolicy(
    const FabricServiceChannelAdaptivePolicy& policy) {
  // Works on a copy before the lock is taken, so mu_ is held only for the swap and the recount.
  auto normalized = normalizeFabricServiceChannelAdaptivePolicy(policy);
  std::lock_guard lk(mu_);
  adaptivePolicy_ = std::move(normalized);
  // Which channels count as pressured follows the policy's thresholds.
  for (auto& [_, q] : queues_) recountLocked(q);
}

FabricServiceChannelAdaptivePolicy FabricFlowScheduler::adaptivePolicy() const {
  std::lock_guard lk(mu_);
  return adaptivePolicy_;
}

fabricParallelPressure FabricFlowScheduler::parallelPressureLocked(
    std::string_view trafficClass) const {
  auto [all, of] = parallelPressuresLocked(trafficClass);
  return strings::TrimSpace(trafficClass).empty() ? all : of;
}

// Returns the pressure over all channels first, then that of the requested class. It works from
// the per-class counters instead of walking the queues, and takes no lock, so the caller holds
// mu_.
std::pair<fabricParallelPressure, fabricParallelPressure>
FabricFlowScheduler::parallelPressuresLocked(std::string_view trafficClass) const {
  const std::string_view requested = strings::TrimSpace(trafficClass);
  const auto& policy = adaptivePolicy_;
  auto pressureOf = [](const fabricFlowClassCounters& c) {
    return fabricParallelPressure{.hasDrops = c.Dropping > 0,
                                  .failing = c.Failing,
                                  .slow = c.Slow,
                                  .highPressure = c.Pressured > 0};
  };
  fabricFlowClassCounters total;
  for (const auto& c : classCounters_) total += c;
  // A blank class means every channel; a name that is none of the five
  // (the class names compared exactly) means none.
  fabricFlowClassCounters requestedCounters = total;
  if (!requested.empty()) {
    // A name that matches nothing keeps these zero counters, though the scheduler-wide checks
    // below can still mark it as under high pressure.
    requestedCounters = {};
    for (std::size_t i = 0; i < std::size(kClasses); ++i) {
      if (requested == kClasses[i]) requestedCounters = classCounters_[i];
    }
  }
  fabricParallelPressure all = pressureOf(total), of = pressureOf(requestedCounters);
  // The indexes follow kClasses: 0 is control, 1 interactive, 3 bulk.
  const std::int64_t interactiveOrControl = classCounters_[0].Channels + classCounters_[1].Channels;
  const std::int64_t bulk = classCounters_[3].Channels;
  for (fabricParallelPressure* p : {&all, &of}) {
    p->interactiveOrControlQueues = interactiveOrControl;
    p->bulkQueues = bulk;
    // These signs belong to the whole scheduler, so they raise both results. With a threshold of
    // 16, sixteen bulk channels beside one interactive channel count as high pressure even when no
    // queue is long; without an interactive or control channel they don't.
    if (highWatermark_ >= policy.QueuePressureHighWatermark ||
        maxInFlight_ >= policy.QueuePressureMaxInFlight ||
        (bulk >= policy.BulkPressureChannelThreshold && interactiveOrControl > 0)) {
      p->highPressure = true;
    }
  }
  return {all, of};
}

// Picks between the full window w, one less (r), half (h) and 1, by how far the class should give
// way. The caller holds mu_, so the policy and the counters are read as one state.
std::int64_t FabricFlowScheduler::recommendedParallelSendWindowForTrafficClassLocked(
    std::string_view trafficClass, std::int64_t maxWindow) const {
  if (maxWindow < 2) return 1;
  const auto& policy = adaptivePolicy_;
  const std::string_view cls = normalizeFabricTrafficClass(trafficClass);
  std::int64_t w = maxWindow;
  if (policy.MaxParallelWindow > 0 && policy.MaxParallelWindow < w) w = policy.MaxParallelWindow;
  const auto [g, p] = parallelPressuresLocked(cls);
  // For w = 8, r is 7 and h is 4; both stay at 1 or more when the policy caps w at 1.
  const std::int64_t r = std::max<std::int64_t>(w - 1, 1);
  const std::int64_t h = std::max<std::int64_t>(w / 2, 1);
  auto limit = [&](std::int64_t x) { return classWindowLimit(policy, cls, x); };
  // Looks only at the class's own trouble, so failing bulk channels don't narrow it, and it gives
  // up one slot at most. The class window is not applied here.
  if (cls == "control" || cls == "interactive") {
    return (p.hasDrops || p.failing > 0 || p.slow > 0) ? r : w;
  }
  if (cls == "reliable") {
    if (p.hasDrops || p.failing > 0) return limit(h);
    // Slow channels of any class, its own included, cost one slot, whereas its own drops or
    // failures have already halved the window above. With w = 8 and a class window of 6, r = 7 is
    // cut to 6.
    if (!g.hasDrops && g.failing + g.slow <= 0 && !g.highPressure) return w;
    return limit(r);
  }
  // bulk and droppable give way first.
  if (p.hasDrops || g.hasDrops) return 1;
  // High pressure closes the window to 1 only while interactive or control channels exist;
  // otherwise half remains, subject to the class window.
  if (g.highPressure && g.interactiveOrControlQueues > 0) return 1;
  if (g.highPressure) return limit(h);
  // As many failing or slow channels as there are slots leave nothing to gain from sending in
  // parallel.
  if (p.failing >= w || p.slow >= w) return 1;
  // A class without trouble gets all of w, even above its class window, which limits only the
  // reduced values.
  if (p.failing + p.slow <= 0) return w;
  return limit(r);
}

// Takes mu_ itself; code that already holds the lock calls the Locked form.
std::int64_t FabricFlowScheduler::RecommendedParallelSendWindowForTrafficClass(
    std::string_view trafficClass, std::int64_t maxWindow) const {
  if (maxWindow < 2) return 1;
  std::lock_guard lk(mu_);
  return recommendedParallelSendWindowForTrafficClassLocked(trafficClass, maxWindow);
}

std::int64_t FabricFlowScheduler::RecommendedParallelSendWindowForTrafficClass(
    const FabricFlowScheduler* s, std::string_view trafficClass, std::int64_t maxWindow) {
  if (maxWindow < 2) return 1;
  // Without a scheduler there is no policy or pressure to go by, so the caller's maximum stands
  // uncapped.
  if (s == nullptr) return maxWindow;
  return s->RecommendedParallelSendWindowForTrafficClass(trafficClass, maxWindow);
}

}  // namespace qim::vpnruntime

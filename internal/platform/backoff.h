// Exponential backoff with jitter, for retries after a peer said it is full.
//
//   for (int n = 0;; ++n) {
//     ... try; on a capacity refusal:
//     if (!ctx.sleep_for(jitteredBackoff(20ms, 1s, n))) break;
//   }
//
// The wait of try n is drawn evenly from the upper half of its ceiling
// (base × 2^n, at most max), so that clients refused together do not all
// come back together, and none comes back sooner than half its step.
//
// Thread-safety: each thread draws from its own generator.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace qim {

// base × 2^attempt, at most `max` (attempt 0 is `base`); never negative.
inline std::chrono::nanoseconds backoffCeiling(std::chrono::nanoseconds base,
                                               std::chrono::nanoseconds max,
                                               std::int64_t attempt) {
  if (base.count() <= 0 || max.count() <= 0) return std::chrono::nanoseconds(0);
  std::chrono::nanoseconds d = base;
  for (std::int64_t i = 0; i < attempt && d < max; ++i) {
    d = d > max / 2 ? max : d * 2;
  }
  return d < max ? d : max;
}

// A wait drawn evenly from [ceiling / 2, ceiling] of try `attempt`.
inline std::chrono::nanoseconds jitteredBackoff(std::chrono::nanoseconds base,
                                                std::chrono::nanoseconds max,
                                                std::int64_t attempt) {
  const std::chrono::nanoseconds ceiling = backoffCeiling(base, max, attempt);
  if (ceiling.count() <= 1) return ceiling;
  thread_local std::minstd_rand gen{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> half(0, ceiling.count() / 2);
  return ceiling - std::chrono::nanoseconds(half(gen));
}

}  // namespace qim

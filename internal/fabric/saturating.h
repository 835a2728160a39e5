// Saturating integer arithmetic for route figures: scores, pressures and
// counters stop at the type's limits instead of wrapping, so a huge latency
// or count can never turn into a small (best-looking) value.
#pragma once

#include <cstdint>
#include <limits>

namespace qim::mesh {

inline std::int64_t satAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t satMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
}

inline std::uint64_t satAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return std::numeric_limits<std::uint64_t>::max();
}

}  // namespace qim::mesh

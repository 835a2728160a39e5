#include "bench/alloc_count/alloc_count.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Each thread counts in a slot of its own, so counting costs a plain add
// rather than a locked one on a line every thread writes: the figures of the
// code around an allocation stay its own. Threads past the slots share one.
struct alignas(64) Counts {
  std::atomic<std::uint64_t> allocs{0};
  std::atomic<std::uint64_t> bytes{0};
};
constexpr std::size_t kSlots = 1024;
Counts g_slots[kSlots];
Counts g_shared;
std::atomic<std::size_t> g_nextSlot{0};

Counts* ownSlot() {
  static thread_local Counts* slot = nullptr;
  if (slot == nullptr) {
    const std::size_t i = g_nextSlot.fetch_add(1, std::memory_order_relaxed);
    slot = i < kSlots ? &g_slots[i] : &g_shared;
  }
  return slot;
}

void add(std::atomic<std::uint64_t>& a, std::uint64_t n, bool owned) {
  if (owned) {
    a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  } else {
    a.fetch_add(n, std::memory_order_relaxed);
  }
}

void* counted(std::size_t n) {
  Counts* c = ownSlot();
  const bool owned = c != &g_shared;
  add(c->allocs, 1, owned);
  add(c->bytes, n, owned);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

template <class Field>
std::uint64_t sum(Field field) {
  const std::size_t used = std::min(g_nextSlot.load(std::memory_order_relaxed), kSlots);
  std::uint64_t total = (g_shared.*field).load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < used; ++i) total += (g_slots[i].*field).load(std::memory_order_relaxed);
  return total;
}

}  // namespace

namespace bench {
std::uint64_t allocations() { return sum(&Counts::allocs); }
std::uint64_t allocated_bytes() { return sum(&Counts::bytes); }
}  // namespace bench

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Bounded queues between tasks, with waits that end on a context.
//
// A Chan is a handle; copies share one queue. Two channels made with the same
// ChanGroup share one lock and one condition variable, so a consumer can wait
// on both at once with `select_recv` (a fabric session's frame and error
// queues are such a pair). Channels are never closed: a consumer learns of a
// producer's end from another signal (an error item, its context).
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "internal/platform/context.h"

namespace qim {

// The lock and wake-ups shared by the channels of one group. Receivers wait
// for an item on `items`, senders for room on `room`; each side is counted
// (under `mu`), so a send or receive wakes only the side that waits for
// what it did, and nobody when nobody waits. Receivers of one group may
// wait for different channels, so all of them are told of an item (a group
// has one consumer as a rule, which makes that one thread).
struct ChanGroup {
  std::mutex mu;
  std::condition_variable_any items;
  std::condition_variable_any room;
  int receivers = 0;
  int senders = 0;
};

template <typename T>
class Chan {
 public:
  using Clock = std::chrono::steady_clock;

  // A channel holding at most `capacity` items (at least 1).
  explicit Chan(std::size_t capacity,
                std::shared_ptr<ChanGroup> group = std::make_shared<ChanGroup>())
      : s_(std::make_shared<State>(capacity == 0 ? 1 : capacity, std::move(group))) {}

  // Waits while the channel is full. False when `ctx` ended first (the item is dropped).
  bool send(const Context& ctx, T item) const {
    ChanGroup& g = *s_->group;
    std::unique_lock lk(g.mu);
    ++g.senders;
    const bool room = ctx.wait(g.room, lk, [&] { return s_->items.size() < s_->capacity; });
    --g.senders;
    if (!room) return false;
    s_->items.push_back(std::move(item));
    const bool wake = g.receivers > 0;
    lk.unlock();
    if (wake) g.items.notify_all();
    return true;
  }

  // Adds the item only when there is room; never waits.
  bool try_send(T item) const {
    ChanGroup& g = *s_->group;
    bool wake = false;
    {
      std::lock_guard lk(g.mu);
      if (s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(item));
      wake = g.receivers > 0;
    }
    if (wake) g.items.notify_all();
    return true;
  }

  std::optional<T> try_recv() const {
    ChanGroup& g = *s_->group;
    std::optional<T> out;
    bool wake = false;
    {
      std::lock_guard lk(g.mu);
      out = pop_locked();
      wake = out && g.senders > 0;
    }
    if (wake) g.room.notify_all();
    return out;
  }

  // Waits for an item until `ctx` ends or `until` passes (empty result then).
  std::optional<T> recv(const Context& ctx,
                        Clock::time_point until = Clock::time_point::max()) const {
    ChanGroup& g = *s_->group;
    std::optional<T> out;
    bool wake = false;
    {
      std::unique_lock lk(g.mu);
      auto ready = [&] { return !s_->items.empty(); };
      ++g.receivers;
      bool got = until == Clock::time_point::max() ? ctx.wait(g.items, lk, ready)
                                                   : ctx.wait_until(g.items, lk, until, ready);
      --g.receivers;
      if (!got) return std::nullopt;
      out = pop_locked();
      wake = g.senders > 0;
    }
    if (wake) g.room.notify_all();
    return out;
  }

  std::size_t size() const {
    std::lock_guard lk(s_->group->mu);
    return s_->items.size();
  }
  std::size_t capacity() const { return s_->capacity; }

 private:
  template <typename A, typename B>
  friend std::variant<std::monostate, A, B> select_recv(const Context&, const Chan<A>&,
                                                        const Chan<B>&,
                                                        std::chrono::steady_clock::time_point);

  struct State {
    State(std::size_t cap, std::shared_ptr<ChanGroup> g) : capacity(cap), group(std::move(g)) {}
    std::size_t capacity;
    std::shared_ptr<ChanGroup> group;
    std::deque<T> items;
  };

  std::optional<T> pop_locked() const {
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

  std::shared_ptr<State> s_;
};

// Waits for an item of either channel (which must share one ChanGroup); `a`
// is preferred when both have one. monostate when `ctx` ended or `until` passed.
template <typename A, typename B>
std::variant<std::monostate, A, B> select_recv(
    const Context& ctx, const Chan<A>& a, const Chan<B>& b,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
  std::variant<std::monostate, A, B> out;
  auto& g = *a.s_->group;
  bool wake = false;
  {
    std::unique_lock lk(g.mu);
    auto ready = [&] { return !a.s_->items.empty() || !b.s_->items.empty(); };
    ++g.receivers;
    bool got = until == std::chrono::steady_clock::time_point::max()
                   ? ctx.wait(g.items, lk, ready)
                   : ctx.wait_until(g.items, lk, until, ready);
    --g.receivers;
    if (!got) return out;
    if (!a.s_->items.empty()) {
      out.template emplace<1>(*a.pop_locked());
    } else {
      out.template emplace<2>(*b.pop_locked());
    }
    wake = g.senders > 0;
  }
  if (wake) g.room.notify_all();
  return out;
}

}  // namespace qim

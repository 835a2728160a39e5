// Flow queueing over CoDel (as FQ-CoDel, RFC 8290): packets of different
// flows wait in sub-queues of their own, each held by CoDel, served in turn
// by deficit round robin, new and sparse flows first, so a ping never waits
// behind a bulk flow of the same connection. The packets of one flow keep
// their order.
//
//   FlowQueue<Packet> q({.maxItems = 4096}, &drops);
//   q.push(packetFlow(p), std::move(p), p.size(), now);
//   std::optional<Packet> next = q.pop(now);
//
// At a limit the head of the flow that holds the most bytes gives way
// (counted Full): a bulk flow pays for the room, not the sparse one.
//
// Thread-safety: none; its owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "internal/vpnqueue/codel.h"

namespace qim::vpnqueue {

// The sub-queue a raw IP packet waits in: its addresses, protocol and ports
// (TCP, UDP, SCTP, UDP-Lite), a fragment by its addresses and protocol alone
// (only the first one has ports); what does not parse shares flow 0.
std::uint64_t packetFlow(std::span<const std::uint8_t> packet);

// A round's share of bytes for each flow: one full Ethernet frame, as FQ-CoDel.
inline constexpr std::size_t flowQuantum = 1514;

struct FlowQueueParams {
  CoDelParams codel = {};  // each flow's; its item and byte limits are not used
  std::size_t quantum = flowQuantum;
  std::size_t maxItems = 0;  // over all flows; 0: no bound
  std::size_t maxBytes = 0;  // over all flows; 0: no bound
};

template <class T>
class FlowQueue {
 public:
  using Weigh = typename CoDelQueue<T>::Weigh;

  // `weigh`: what a dropped item counts as (its packets, say); null: one.
  explicit FlowQueue(FlowQueueParams p = {}, DropCounters* drops = nullptr, Weigh weigh = nullptr)
      : p_(std::move(p)), drops_(drops), weigh_(weigh) {
    p_.codel.maxItems = p_.codel.maxBytes = 0;
  }

  // Queues the item on `flow`'s sub-queue; false (counted Full) only when it
  // alone is past the byte limit.
  bool push(std::uint64_t flow, T value, std::size_t bytes, Clock::time_point now) {
    if (p_.maxBytes != 0 && bytes > p_.maxBytes) {
      if (drops_) drops_->count(DropCause::Full);
      return false;
    }
    auto [it, fresh] = flows_.try_emplace(flow, flow, p_.codel, drops_, weigh_);
    Flow& f = it->second;
    account(f, [&] { f.q.dropStalled(now); });
    while (!fits(bytes) && dropFattestFront()) {
    }
    account(f, [&] { f.q.push(std::move(value), bytes, now); });
    if (f.list == List::None) {
      f.list = List::New;
      f.deficit = static_cast<std::int64_t>(p_.quantum);
      newFlows_.push_back(flow);
    }
    // Flows emptied by the drops above wait in their list for the next
    // pop; a receiver that stopped taking never comes, and a flood of
    // one-packet flows would grow them without bound.
    if (flows_.size() > 2 * items_ + 64) dropEmptyFlows();
    return true;
  }

  // The next item by the round, after each flow's CoDel dropped what stands.
  std::optional<T> pop(Clock::time_point now) {
    for (;;) {
      const bool fromNew = !newFlows_.empty();
      std::deque<std::uint64_t>& list = fromNew ? newFlows_ : oldFlows_;
      if (list.empty()) return std::nullopt;
      const std::uint64_t id = list.front();
      auto it = flows_.find(id);
      Flow& f = it->second;
      if (f.deficit <= 0) {
        f.deficit += static_cast<std::int64_t>(p_.quantum);
        list.pop_front();
        f.list = List::Old;
        oldFlows_.push_back(id);
        continue;
      }
      std::optional<typename CoDelQueue<T>::Item> item;
      account(f, [&] { item = f.q.popItem(now); });
      if (!item) {
        list.pop_front();
        // A new flow that emptied goes behind the old ones once, so a flow
        // that empties at every send cannot stay first for ever.
        if (fromNew && !oldFlows_.empty()) {
          f.list = List::Old;
          oldFlows_.push_back(id);
        } else {
          flows_.erase(it);
        }
        continue;
      }
      f.deficit -= static_cast<std::int64_t>(item->bytes);
      return std::move(item->value);
    }
  }

  // Drops the oldest item of the flow holding the most bytes (counted
  // Full), for a bound its owner keeps over several queues; false when
  // empty.
  bool dropFattestFront() {
    Flow* fat = fattest();
    if (!fat) return false;
    account(*fat, [&] { fat->q.dropFront(DropCause::Full); });
    return true;
  }
  // Forgets everything, uncounted (its owner ends).
  void clear() {
    flows_.clear();
    byBytes_.clear();
    newFlows_.clear();
    oldFlows_.clear();
    items_ = bytes_ = 0;
  }

  bool empty() const { return items_ == 0; }
  std::size_t size() const { return items_; }
  std::size_t bytes() const { return bytes_; }
  // Flows tracked, empty ones waiting for their turn included.
  std::size_t flowCount() const { return flows_.size(); }

 private:
  enum class List : std::uint8_t { None, New, Old };
  struct Flow {
    Flow(std::uint64_t i, const CoDelParams& p, DropCounters* d, Weigh w) : id(i), q(p, d, w) {}
    std::uint64_t id;
    CoDelQueue<T> q;
    std::int64_t deficit = 0;
    List list = List::None;
  };

  bool fits(std::size_t bytes) const {
    return (p_.maxItems == 0 || items_ < p_.maxItems) &&
           (p_.maxBytes == 0 || bytes_ + bytes <= p_.maxBytes);
  }
  Flow* fattest() {
    if (byBytes_.empty()) return nullptr;
    return &flows_.find(byBytes_.rbegin()->second)->second;
  }
  // Forgets the flows with nothing queued, in the lists and the map.
  void dropEmptyFlows() {
    auto keep = [&](std::deque<std::uint64_t>& list) {
      std::erase_if(list, [&](std::uint64_t id) {
        auto it = flows_.find(id);
        if (!it->second.q.empty()) return false;
        flows_.erase(it);
        return true;
      });
    };
    keep(newFlows_);
    keep(oldFlows_);
  }
  // Runs `change` on the flow's queue and keeps the totals with it.
  // The flows that hold anything are kept ordered by their bytes, so the
  // fattest is found at once however many flows a flood brings.
  template <class F>
  void account(Flow& f, F&& change) {
    const std::size_t items = f.q.size(), bytes = f.q.bytes();
    change();
    items_ = items_ - items + f.q.size();
    bytes_ = bytes_ - bytes + f.q.bytes();
    if (items == f.q.size() && bytes == f.q.bytes()) return;
    if (items != 0) {
      auto node = byBytes_.extract({bytes, f.id});
      if (!f.q.empty()) {
        node.value().first = f.q.bytes();
        byBytes_.insert(std::move(node));
      }
    } else if (!f.q.empty()) {
      byBytes_.emplace(f.q.bytes(), f.id);
    }
  }

  FlowQueueParams p_;
  DropCounters* drops_;
  Weigh weigh_;
  std::unordered_map<std::uint64_t, Flow> flows_;
  std::set<std::pair<std::size_t, std::uint64_t>> byBytes_;  // (bytes, id) of non-empty flows
  std::deque<std::uint64_t> newFlows_, oldFlows_;
  std::size_t items_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace qim::vpnqueue

/*
 * Turns client packets into ordered per-channel batches and keeps the accounting of each channel
 * until its sends are over. Packets are classified before the mutex is taken; under it they are
 * admitted, counted and their batches sorted, and the packets themselves are filled in after it is
 * released. Depth taken at admission is given back only by Complete, while BeginSend and EndSend
 * bracket the time in flight. Methods ending in Locked expect mu_ to be held. Each change to a
 * figure read by contributionLocked must be followed by recountLocked before the mutex is
 * released, or the per-class counters stop matching the records.
 */
#include "internal/vpnflow/flow_scheduler.h"

#include <algorithm>

#include "internal/platform/strings.h"
#include "internal/vpnflow/flow_key.h"

namespace qim::vpnruntime {

namespace {

// "flow-%02d" of the shard.
void appendShardLabel(std::string& out, std::int64_t shard) {
  out += "flow-";
  // Pads to two digits, so shard 3 gives "flow-03" and shard 12 gives "flow-12".
  if (shard >= 0 && shard < 10) out += '0';
  out += std::to_string(shard);
}

// The channel id without its shard label; the label follows it.
void channelPrefix(std::string& out, std::string_view vpnConnectionID, std::string_view cls) {
  out.clear();
  const std::string_view id = strings::TrimSpace(vpnConnectionID);
  // A blank connection id drops the class as well, so packets of different classes then share the
  // bare "flow-NN" channels.
  if (id.empty()) return;
  out += "vpn:";
  out += id;
  out += ':';
  // The class is compared as given: only the exact text "bulk" is left out of the id, which is why
  // schedule passes the normalised name.
  if (cls != "bulk") {
    out += cls;
    out += ':';
  }
}

}  // namespace

// The result is always a view of a string literal, so it may be stored without a copy, as
// admitLocked does in ClassName, and outlives the argument.
std::string_view normalizeFabricTrafficClass(std::string_view trafficClass) {
  // Views with their lengths known at compile time: a list of C strings
  // measured every name on every call (every frame built passes here).
  static constexpr std::string_view kNamed[] = {"control", "interactive", "reliable", "droppable"};
  // The names as written here come first: trimming and folding cost a frame
  // builder more than the rest of its header.
  for (std::string_view c : kNamed) {
    if (trafficClass == c) return c;
  }
  if (trafficClass == "bulk") return "bulk";
  const std::string_view t = strings::TrimSpace(trafficClass);
  for (std::string_view c : kNamed) {
    if (strings::EqualFoldASCII(t, c)) return c;
  }
  return "bulk";
}

// The result also indexes fabricFlowClassCounterSet, which has five entries, so it must stay
// within 0 to 4.
int fabricTrafficClassPriority(std::string_view trafficClass) {
  const std::string_view c = normalizeFabricTrafficClass(trafficClass);
  if (c == "control") return 0;
  if (c == "interactive") return 1;
  if (c == "reliable") return 2;
  if (c == "droppable") return 4;
  return 3;
}

std::string fabricFlowChannelIDForClass(std::string_view vpnConnectionID,
                                        std::string_view trafficClass, std::int64_t shard) {
  std::string id;
  channelPrefix(id, vpnConnectionID, trafficClass);
  appendShardLabel(id, shard);
  return id;
}

FabricFlowSchedulerPtr NewFabricFlowScheduler(std::int64_t shardCount, std::int64_t queueCapacity) {
  return NewFabricFlowScheduler(
      FabricFlowSchedulerOptions{.ShardCount = shardCount, .QueueCapacity = queueCapacity});
}

FabricFlowSchedulerPtr NewFabricFlowScheduler(FabricFlowSchedulerOptions options) {
  return std::make_shared<FabricFlowScheduler>(std::move(options));
}

// Members are initialised in the order of their declaration, so options_ must stay declared before
// the two limits. They read options_ and not the parameter, which has already been moved from.
FabricFlowScheduler::FabricFlowScheduler(FabricFlowSchedulerOptions options)
    : options_(std::move(options)),
      shardCount_(options_.ShardCount <= 0 ? defaultFabricFlowShardCount : options_.ShardCount),
      queueCapacity_(options_.QueueCapacity <= 0 ? defaultFabricFlowQueueCapacity
                                                 : options_.QueueCapacity),
      adaptivePolicy_(defaultFabricServiceChannelAdaptivePolicy()) {}

// The supplied clock functions are called with mu_ held, so they must not call back into the
// scheduler: the mutex is not recursive.
FabricFlowScheduler::Clock::time_point FabricFlowScheduler::now() const {
  return options_.Now ? options_.Now() : Clock::now();
}

Time FabricFlowScheduler::wallNow() const {
  return (options_.WallNow ? options_.WallNow() : Time::now()).utc();
}

// Finding a record counts as activity and moves LastActive. Code that must not keep a channel
// alive, such as the sorting of batches, looks in queues_ directly.
fabricFlowQueue* FabricFlowScheduler::findQueueLocked(std::string_view channelID,
                                                      Clock::time_point now) {
  auto it = queues_.find(channelID);
  if (it == queues_.end()) return nullptr;
  it->second.LastActive = now;
  return &it->second;
}

// The returned pointer stays valid until that record is erased, because map nodes do not move when
// others are added or removed. A caller keeping it across further calls must make sure that the
// record is not idle.
fabricFlowQueue* FabricFlowScheduler::ensureQueueLocked(std::string_view channelID,
                                                        Clock::time_point now) {
  if (auto* q = findQueueLocked(channelID, now)) return q;
  // A limit of 0 is treated as 1. At the limit, each new channel costs a walk over all records,
  // and of equally old idle ones the first in id order goes.
  if (queues_.size() >= std::max<std::size_t>(options_.MaxChannels, 1)) {
    // Room for a new channel comes only from the least recently active idle one.
    auto victim = queues_.end();
    for (auto it = queues_.begin(); it != queues_.end(); ++it) {
      if (it->second.idle() &&
          (victim == queues_.end() || it->second.LastActive < victim->second.LastActive)) {
        victim = it;
      }
    }
    if (victim == queues_.end()) return nullptr;
    eraseQueueLocked(victim);
  }
  auto [it, _] = queues_.emplace(std::string(channelID), fabricFlowQueue{});
  it->second.LastActive = now;
  // Counts the new record at once, under bulk, the default class. The first admission may set
  // another class, and the recount that follows moves the figures there.
  recountLocked(it->second);
  return &it->second;
}

fabricFlowClassCounters& fabricFlowClassCounters::operator+=(const fabricFlowClassCounters& o) {
  Channels += o.Channels;
  Dropping += o.Dropping;
  Failing += o.Failing;
  Slow += o.Slow;
  Pressured += o.Pressured;
  Depth += o.Depth;
  InFlight += o.InFlight;
  return *this;
}

fabricFlowClassCounters& fabricFlowClassCounters::operator-=(const fabricFlowClassCounters& o) {
  Channels -= o.Channels;
  Dropping -= o.Dropping;
  Failing -= o.Failing;
  Slow -= o.Slow;
  Pressured -= o.Pressured;
  Depth -= o.Depth;
  InFlight -= o.InFlight;
  return *this;
}

// Equal successes and failures alone are not failing: 1 and 1 counts only once the degraded
// fallback is recommended, while 1 success and 2 failures count at once. Pressured depends on the
// policy's thresholds, so after a policy change the stored figures are current only once the
// channel has been recounted.
fabricFlowClassCounters FabricFlowScheduler::contributionLocked(const fabricFlowQueue& q) const {
  const auto& policy = adaptivePolicy_;
  return fabricFlowClassCounters{
      .Channels = 1,
      .Dropping = q.WindowDrops > 0,
      .Failing = q.WindowSuccesses < q.WindowFailures ||
                 (q.WindowFailures > 0 && q.DegradedFallbackRecommended),
      .Slow = q.WindowSlow > 0,
      .Pressured = q.HighWatermark >= policy.QueuePressureHighWatermark ||
                   q.MaxInFlight >= policy.QueuePressureMaxInFlight,
      .Depth = q.Depth,
      .InFlight = q.InFlight,
  };
}

void FabricFlowScheduler::recountLocked(fabricFlowQueue& q) {
  // The old figures leave the class they were counted under, which may differ from the current
  // one. For a new record Counted is all zero, so this subtraction changes nothing.
  classCounters_[q.CountedClass] -= q.Counted;
  q.Counted = contributionLocked(q);
  q.CountedClass = q.ClassIndex;
  classCounters_[q.CountedClass] += q.Counted;
}

// Resetting Counted keeps a second call from taking the same figures out twice.
void FabricFlowScheduler::uncountLocked(fabricFlowQueue& q) {
  classCounters_[q.CountedClass] -= q.Counted;
  q.Counted = {};
}

FabricFlowScheduler::QueueMap::iterator FabricFlowScheduler::eraseQueueLocked(
    QueueMap::iterator it) {
  // Must come before the erase, since the figures to subtract are stored in the record itself.
  uncountLocked(it->second);
  return queues_.erase(it);
}

fabricFlowClassCounterSet FabricFlowScheduler::classCounters() const {
  std::lock_guard lk(mu_);
  return classCounters_;
}

fabricFlowClassCounterSet FabricFlowScheduler::classCountersByWalk() const {
  std::lock_guard lk(mu_);
  fabricFlowClassCounterSet out = {};
  for (const auto& [_, q] : queues_) {
    // Derives the class from the name and the figures from the record, not from ClassIndex or
    // Counted, so a missed recount shows up as a difference from classCounters.
    out[static_cast<std::size_t>(fabricTrafficClassPriority(q.ClassName))] += contributionLocked(q);
  }
  return out;
}

// Changes the record without recounting it; schedule recounts each touched channel once after its
// loop. Every refusal raises the scheduler's total, but one without a record leaves no trace in
// any channel.
std::pair<std::int64_t, bool> FabricFlowScheduler::admitLocked(fabricFlowQueue* q,
                                                               std::string_view cls,
                                                               const Time& wall) {
  if (q == nullptr) {
    ++dropped_;
    return {0, false};
  }
  // The class is set by the first packet and then stays, even if a later call reaches the same
  // channel with another class, as can happen with blank connection ids.
  if (q->TrafficClass.empty()) {
    q->TrafficClass = std::string(cls);
    q->ClassName = normalizeFabricTrafficClass(cls);
    q->ClassIndex = static_cast<std::size_t>(fabricTrafficClassPriority(q->ClassName));
  }
  if (q->Depth < queueCapacity_) {
    ++q->Depth;
    ++q->Enqueued;
    ++enqueued_;
    q->HighWatermark = std::max(q->HighWatermark, q->Depth);
    // This is the deepest any single channel has been, not the depth of all channels together.
    highWatermark_ = std::max(highWatermark_, q->Depth);
    return {q->Depth, true};
  }
  ++q->Dropped;
  ++dropped_;
  // The refusal enters the quality window, so the channel counts as dropping until 32 newer
  // samples have pushed it out.
  q->recordQualitySample(fabricFlowQualitySample{.At = wall, .Dropped = true}, wall);
  return {q->Depth, false};
}

template <class Packets, class Take>
FabricScheduledPackets FabricFlowScheduler::schedule(std::string_view vpnConnectionID,
                                                     std::string_view trafficClass,
                                                     Packets& packets, Take take) {
  FabricScheduledPackets out;
  // Keys are computed before the lock; admission and ordering take it once.
  struct Keyed {
    // The key is written straight into the vector's element: a copy of a
    // just written key would read it back across its many small stores.
    Keyed(std::size_t i, std::span<const std::uint8_t> packet, std::int64_t shards)
        : index(i), flow(classifyPacketFlow(packet, shards)) {}
    std::size_t index;
    PacketFlow flow;
    bool admitted = false;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Empty packets are skipped and appear neither in a batch nor in Refused. The stored index
    // still refers to the caller's list, so with packets {a, empty, b} the entry for b keeps index
    // 2.
    if (packets[i].empty()) continue;
    keyed.emplace_back(i, packets[i], shardCount_);
  }
  if (keyed.empty()) return out;

  const std::string_view cls = normalizeFabricTrafficClass(trafficClass);
  std::string prefix;
  channelPrefix(prefix, vpnConnectionID, cls);
  // One slot per shard named in this call: its channel id is built and its
  // record looked up once, not per packet.
  struct Slot {
    std::uint32_t shard;
    std::string channelID;
    fabricFlowQueue* queue = nullptr;
    std::size_t packets = 0;
    std::size_t batch = 0;
    bool hasBatch = false;
  };
  std::vector<Slot> slots;
  std::vector<std::uint32_t> slotOf;  // by packet, in `keyed` order
  slotOf.reserve(keyed.size());
  for (const Keyed& k : keyed) {
    // A linear search is enough, as there are at most as many slots as shards, 8 by default.
    auto it = std::find_if(slots.begin(), slots.end(),
                           [&](const Slot& x) { return x.shard == k.flow.Shard; });
    if (it == slots.end()) {
      Slot sl{.shard = k.flow.Shard, .channelID = prefix};
      appendShardLabel(sl.channelID, k.flow.Shard);
      slots.push_back(std::move(sl));
      it = slots.end() - 1;
    }
    // Counts refused packets too, so the later reserve is an upper bound.
    ++it->packets;
    slotOf.push_back(static_cast<std::uint32_t>(it - slots.begin()));
  }
  {
    std::lock_guard lk(mu_);
    const auto steadyNow = now();
    // One wall time serves the whole call, so all drops recorded by it carry the same time.
    const Time wall = wallNow();
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      Keyed& k = keyed[i];
      Slot& sl = slots[slotOf[i]];
      // A record found once stays: it holds this call's admitted packets, so
      // it is not idle and no later creation removes it.
      if (sl.queue != nullptr) {
        sl.queue->LastActive = steadyNow;
      } else {
        // A slot that got no record tries again with its next packet. Its id is still intact then,
        // because it is moved away only after an admission.
        sl.queue = ensureQueueLocked(sl.channelID, steadyNow);
      }
      auto [depth, admitted] = admitLocked(sl.queue, cls, wall);
      if (!admitted) {
        ++out.Refused;
        continue;
      }
      k.admitted = true;
      if (!sl.hasBatch) {
        // The slot's record is found from here on, so the batch takes its id.
        sl.hasBatch = true;
        out.Batches.push_back(FabricScheduledPacketBatch{.ChannelID = std::move(sl.channelID),
                                                         .FlowID = k.flow.Key.str(),
                                                         .Shard = k.flow.Shard,
                                                         .TrafficClass = std::string(cls)});
        sl.batch = out.Batches.size() - 1;
      }
      // Overwritten by each admission, so it ends as the depth after the last one: three packets
      // admitted into a channel of depth 5 leave 8.
      out.Batches[sl.batch].QueueDepth = depth;
    }
    // The records changed by this call, counted once each.
    for (Slot& sl : slots) {
      if (sl.queue != nullptr) recountLocked(*sl.queue);
    }
    // Sorting runs after the recount but still under the mutex, because it reads the channel
    // records.
    sortScheduledBatchesLocked(out.Batches);
  }
  // Within one call a shard names one channel, so the shard finds the batch.
  for (std::size_t b = 0; b < out.Batches.size(); ++b) {
    // Sorting has moved the batches, so the positions stored in the slots are out of date and are
    // set again. A slot without a batch keeps a meaningless position, which is never read because
    // none of its packets was admitted.
    for (Slot& sl : slots) {
      if (static_cast<std::int64_t>(sl.shard) == out.Batches[b].Shard) {
        sl.batch = b;
        out.Batches[b].Packets.reserve(sl.packets);
      }
    }
  }
  // Walking in arrival order keeps the order of packets within each channel. With the move form,
  // refused packets stay untouched in the caller's vector.
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (keyed[i].admitted) {
      out.Batches[slots[slotOf[i]].batch].Packets.push_back(take(packets[keyed[i].index]));
    }
  }
  return out;
}

FabricScheduledPackets FabricFlowScheduler::scheduleClientPackets(std::string_view vpnConnectionID,
                                                                  std::string_view trafficClass,
                                                                  std::span<const Packet> packets) {
  return schedule(vpnConnectionID, trafficClass, packets, [](const Packet& p) { return p; });
}

FabricScheduledPackets FabricFlowScheduler::scheduleClientPackets(std::string_view vpnConnectionID,
                                                                  std::string_view trafficClass,
                                                                  std::vector<Packet>&& packets) {
  return schedule(vpnConnectionID, trafficClass, packets, [](Packet& p) { return std::move(p); });
}

void FabricFlowScheduler::sortScheduledBatchesLocked(
    std::vector<FabricScheduledPacketBatch>& batches) const {
  if (batches.size() < 2) return;
  struct Key {
    int priority;
    bool flagged;
    std::uint64_t served;
    Time lastServed;
  };
  auto keyOf = [&](const FabricScheduledPacketBatch& b) {
    Key k{fabricTrafficClassPriority(b.TrafficClass), false, 0, Time{}};
    if (auto it = queues_.find(b.ChannelID); it != queues_.end()) {
      k.flagged = it->second.flagged();
      k.served = it->second.Served;
      k.lastServed = it->second.LastServedAt;
    }
    return k;
  };
  // Each key is read once and sorted with its index, so the batches stay in place while the
  // comparison reads their ids; they are moved only afterwards.
  std::vector<std::pair<Key, std::size_t>> keys;
  keys.reserve(batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) keys.emplace_back(keyOf(batches[i]), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
    const Key& a = x.first;
    const Key& b = y.first;
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.flagged != b.flagged) return !a.flagged;
    if (a.served != b.served) return a.served < b.served;
    // The times differ here, so at most one is zero, and a channel never served goes first.
    if (a.lastServed != b.lastServed) {
      if (a.lastServed.is_zero()) return true;
      if (b.lastServed.is_zero()) return false;
      return a.lastServed < b.lastServed;
    }
    return batches[x.second].ChannelID < batches[y.second].ChannelID;
  });
  std::vector<FabricScheduledPacketBatch> sorted;
  sorted.reserve(batches.size());
  for (auto& [_, i] : keys) sorted.push_back(std::move(batches[i]));
  batches = std::move(sorted);
}

void sortScheduledBatches(FabricFlowScheduler* s,
                          std::vector<FabricScheduledPacketBatch>& batches) {
  if (s == nullptr || batches.size() < 2) return;
  std::lock_guard lk(s->mu_);
  s->sortScheduledBatchesLocked(batches);
}

// Creates the record if it is missing, so a send can be counted on a channel that never admitted a
// packet. While InFlight is above zero the record is not idle and cannot be removed.
void FabricFlowScheduler::BeginSend(std::string_view channelID) {
  if (channelID.empty()) return;
  std::lock_guard lk(mu_);
  fabricFlowQueue* q = ensureQueueLocked(channelID, now());
  if (q == nullptr) return;
  ++q->InFlight;
  ++q->SendAttempts;
  q->MaxInFlight = std::max(q->MaxInFlight, q->InFlight);
  recountLocked(*q);
  ++inFlight_;
  maxInFlight_ = std::max(maxInFlight_, inFlight_);
}

// Only looks the channel up, so ending a send on an unknown id creates no record. Both counts stop
// at zero.
void FabricFlowScheduler::EndSend(std::string_view channelID) {
  if (channelID.empty()) return;
  std::lock_guard lk(mu_);
  if (fabricFlowQueue* q = findQueueLocked(channelID, now()); q != nullptr && q->InFlight > 0) {
    --q->InFlight;
    recountLocked(*q);
  }
  if (inFlight_ > 0) --inFlight_;
}

// Needs the batch with its packets still in it: if they were moved out beforehand, the call
// returns early and the depth is never given back, which also keeps the channel from becoming
// idle.
void FabricFlowScheduler::Complete(const FabricScheduledPacketBatch& batch) {
  if (batch.Packets.empty()) return;
  std::lock_guard lk(mu_);
  fabricFlowQueue* q = findQueueLocked(batch.ChannelID, now());
  if (q == nullptr) return;
  // Limited by the depth, so it cannot go negative: 5 packets against a depth of 3 remove 3, and
  // Dequeued also grows by 3.
  const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(batch.Packets.size()), q->Depth);
  q->Depth -= n;
  q->Dequeued += static_cast<std::uint64_t>(n);
  // Counts batches, not packets; the sorting uses it to put less served channels first.
  ++q->Served;
  q->LastServedAt = wallNow();
  recountLocked(*q);
  dequeued_ += static_cast<std::uint64_t>(n);
}

std::size_t FabricFlowScheduler::channelCount() const {
  std::lock_guard lk(mu_);
  return queues_.size();
}

FabricFlowScheduler::Totals FabricFlowScheduler::totals() const {
  std::lock_guard lk(mu_);
  Totals t{.Enqueued = enqueued_, .Dequeued = dequeued_, .Dropped = dropped_};
  // Adds up five class counters instead of walking the channels, which is right only because each
  // depth change is recounted under the same lock.
  for (const auto& c : classCounters_) t.DepthSum += c.Depth;
  return t;
}

bool FabricFlowScheduler::idlePastTimeoutLocked(const fabricFlowQueue& q,
                                                Clock::time_point now) const {
  // An id no send on which was ever answered is a client's choice and no
  // more: it goes in seconds, not in the minutes a real channel is kept.
  const auto timeout =
      q.SendSuccesses == 0 ? std::min(options_.UnansweredChannelTimeout, options_.IdleChannelTimeout)
                           : options_.IdleChannelTimeout;
  // An idle time of exactly the timeout is already enough.
  return q.idle() && now - q.LastActive >= timeout;
}

}  // namespace qim::vpnruntime

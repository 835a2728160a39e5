#include "internal/vpnflow/packet_inbox.h"

#include <algorithm>
#include <optional>

#include "internal/meshproto/errors.h"

namespace qim::vpnruntime {

namespace {

std::size_t packetBytes(const std::vector<Packet>& packets) {
  std::size_t n = 0;
  for (const Packet& p : packets) n += p.size();
  return n;
}

// The key in a buffer of the calling thread, so lookups allocate nothing.
const std::string& queueKey(std::string_view id, std::string_view direction) {
  thread_local std::string key;
  key.assign(id).push_back('\0');
  key.append(direction);
  return key;
}

bool validKey(std::string_view id, std::string_view direction) {
  return !id.empty() && !direction.empty() && id.size() <= mesh::maxVPNConnectionIDBytes &&
         direction.size() <= mesh::maxVPNConnectionIDBytes;
}

}  // namespace

// One key's two queues. Its own lock guards everything below; the inbox's
// lock is taken before it, never after.
struct FabricPacketInbox::fabricPacketInboxQueue
    : std::enable_shared_from_this<fabricPacketInboxQueue> {
  explicit fabricPacketInboxQueue(FabricPacketInbox* o) : owner(o) {
    // The key's place in the eviction order, made once: moving the key
    // later reuses it and allocates nothing.
    Order made;
    made.insert(orderEntry{.rank = {}, .seq = 0, .q = this});
    node = made.extract(made.begin());
  }
  FabricPacketInbox* const owner;  // used only while the key is not removed
  std::mutex mu;
  // Receivers sleep on one of two condition variables, each counted, so a
  // batch wakes one receiver that will take it and none that will not:
  // `cv` for those waiting on an empty queue (any batch), `graceCv` for
  // those in their priority grace (a priority batch only).
  std::condition_variable_any cv;
  std::condition_variable_any graceCv;
  int sleepers = 0;
  int graceSleepers = 0;
  explicit fabricPacketInboxQueue(FabricPacketInbox* o, const vpnqueue::CoDelParams& p)
      : fabricPacketInboxQueue(o) {
    normal = Lane(p, &o->drops_);
    priority = Lane(p, &o->drops_);
  }
  // Batches with their packet bytes, oldest first.
  using Lane = vpnqueue::CoDelQueue<mesh::VPNPacketBatchPayload>;
  Lane normal;
  Lane priority;
  std::size_t bytes() const { return normal.bytes() + priority.bytes(); }  // of both queues
  bool empty() const { return normal.empty() && priority.empty(); }
  int waiters = 0;        // receivers and watches: the key is in use
  std::vector<std::shared_ptr<const std::function<void()>>> watchers;
  bool removed = false;  // taken out of the key map; users look the key up again
  bool held = false;     // a batch was queued here once
  Clock::time_point lastUsed;
  Clock::time_point lastReceived = Clock::time_point::min();
  // When the last Receive ended: a batch that waited since then only waited
  // for its receiver's next poll to arrive.
  Clock::time_point lastReceiveEnd = Clock::time_point::min();
  // The eviction order, changed under both `mu` and the inbox's orderMu_:
  // the entry is in `node` or at `pos`.
  bool listed = false;
  Clock::time_point listedRank;
  Order::node_type node;
  Order::iterator pos;
};

FabricPacketInboxPtr NewFabricPacketInbox(std::int64_t capacity) {
  return NewFabricPacketInbox(FabricPacketInboxOptions{.Capacity = capacity});
}

FabricPacketInboxPtr NewFabricPacketInbox(FabricPacketInboxOptions options) {
  return std::make_shared<FabricPacketInbox>(std::move(options));
}

FabricPacketInbox::FabricPacketInbox(FabricPacketInboxOptions options)
    : options_([&] {
        if (options.Capacity < 1) options.Capacity = 1;
        if (options.MaxKeys < 1) options.MaxKeys = 1;
        // The inbox's own bounds hold the queues.
        options.Queue.maxItems = options.Queue.maxBytes = 0;
        // A sweep per wake: no interval would spin the thread.
        options.ReclaimInterval = std::max<std::chrono::nanoseconds>(options.ReclaimInterval,
                                                                     std::chrono::milliseconds(1));
        return std::move(options);
      }()),
      priorityCapacity_(static_cast<std::size_t>(std::max<std::int64_t>(1, options_.Capacity / 4))),
      reclaimer_([this](std::stop_token stop) { reclaimEvery(std::move(stop)); }) {}

FabricPacketInbox::~FabricPacketInbox() {
  // A watch may outlive the inbox: its key, marked removed, no longer
  // reaches back here.
  reclaimer_.request_stop();
  reclaimCv_.notify_all();
  if (reclaimer_.joinable()) reclaimer_.join();
  std::lock_guard lk(mu_);
  for (const auto& [key, q] : queues_) {
    std::lock_guard qlk(q->mu);
    q->removed = true;
  }
}

void FabricPacketInbox::reorderLocked(fabricPacketInboxQueue& q) {
  const bool want = !q.removed && q.bytes() > 0 && q.waiters == 0;
  if (q.listed == want && (!want || q.listedRank == q.lastReceived)) return;
  std::lock_guard lk(orderMu_);
  if (q.listed) q.node = order_.extract(q.pos);
  q.listed = want;
  q.listedRank = q.lastReceived;
  if (!want) return;
  q.node.value().rank = q.lastReceived;
  q.node.value().seq = ++orderSeq_;
  q.pos = order_.insert(std::move(q.node)).position;
}

void FabricPacketInbox::rememberLocked(const std::string& key, Clock::time_point lastReceived) {
  if (lastReceived == Clock::time_point::min()) return;
  if (auto it = rememberedIndex_.find(key); it != rememberedIndex_.end()) {
    const Remembered::iterator entry = it->second;
    rememberedIndex_.erase(it);
    remembered_.erase(entry);
  }
  remembered_.emplace_back(key, lastReceived);
  rememberedIndex_.emplace(remembered_.back().first, std::prev(remembered_.end()));
  if (remembered_.size() > inboxRememberedReceivers) {
    rememberedIndex_.erase(remembered_.front().first);
    remembered_.pop_front();
  }
}

void FabricPacketInbox::reclaimEvery(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lk(reclaimMu_);
      (void)reclaimCv_.wait_for(lk, stop, options_.ReclaimInterval, [] { return false; });
      if (stop.stop_requested()) return;
    }
    try {
      const Clock::time_point t = now();
      std::lock_guard lk(mu_);
      reclaimLocked(t, true);
    } catch (...) {
      // A clock that throws skips this sweep; the next one tries again.
    }
  }
}

FabricPacketInbox::Clock::time_point FabricPacketInbox::receivedRank(
    const fabricPacketInboxQueue& q) {
  return q.waiters > 0 ? Clock::time_point::max() : q.lastReceived;
}

// The sleeper to wake for a batch now queued (a priority one with
// `priority`), under the queue's lock; notified after it is released.
std::condition_variable_any* FabricPacketInbox::sleeperFor(fabricPacketInboxQueue& q,
                                                           bool priority) {
  if (priority && q.graceSleepers > 0) return &q.graceCv;
  if (q.sleepers > 0) return &q.cv;
  return nullptr;
}

FabricPacketInbox::Clock::time_point FabricPacketInbox::now() const {
  return options_.Now ? options_.Now() : Clock::now();
}

void FabricPacketInbox::removeLocked(QueueMap::iterator it) {
  fabricPacketInboxQueue& q = *it->second;
  q.removed = true;
  reorderLocked(q);
  // Idle for the key timeout or evicted at the key limit: nobody took.
  drops_.count(vpnqueue::DropCause::Stalled, q.normal.size() + q.priority.size());
  queuedBytes_ -= q.bytes();
  q.normal.clear();
  q.priority.clear();
  queues_.erase(it);
}

template <class F>
void FabricPacketInbox::changeLocked(fabricPacketInboxQueue& q, F&& change) {
  const std::size_t before = q.bytes();
  change();
  const std::size_t after = q.bytes();
  if (after == before) return;
  if (after < before) {
    queuedBytes_ -= before - after;
  } else {
    queuedBytes_ += after - before;
  }
  reorderLocked(q);
}

void FabricPacketInbox::reclaimLocked(Clock::time_point t, bool force) {
  if (!force && t - lastReclaim_ < std::chrono::seconds(1)) return;
  lastReclaim_ = t;
  // What is older than an idle key would have gone with the key anyway.
  while (!remembered_.empty() && t - remembered_.front().second >= options_.IdleKeyTimeout) {
    rememberedIndex_.erase(remembered_.front().first);
    remembered_.pop_front();
  }
  for (auto it = queues_.begin(); it != queues_.end();) {
    auto next = std::next(it);
    // Held here: removing the key drops the map's reference to the queue.
    std::shared_ptr<fabricPacketInboxQueue> q = it->second;
    std::unique_lock lk(q->mu);
    if (q->waiters == 0 && t - q->lastUsed >= options_.IdleKeyTimeout) removeLocked(it);
    it = next;
  }
}

bool FabricPacketInbox::evictLeastRecentlyUsedLocked() {
  auto victim = queues_.end();
  std::optional<Clock::time_point> oldest;
  for (auto it = queues_.begin(); it != queues_.end(); ++it) {
    std::lock_guard lk(it->second->mu);
    if (it->second->waiters == 0 && (!oldest || it->second->lastUsed < *oldest)) {
      oldest = it->second->lastUsed;
      victim = it;
    }
  }
  if (victim == queues_.end()) return false;
  std::shared_ptr<fabricPacketInboxQueue> q = victim->second;
  std::lock_guard lk(q->mu);
  rememberLocked(victim->first, q->lastReceived);
  removeLocked(victim);
  return true;
}

void FabricPacketInbox::removeUnheld(std::string_view vpnConnectionID, std::string_view direction,
                                     const std::shared_ptr<fabricPacketInboxQueue>& q) {
  const std::string& key = queueKey(vpnConnectionID, direction);
  std::lock_guard lk(mu_);
  auto it = queues_.find(key);
  if (it == queues_.end() || it->second != q) return;
  std::lock_guard qlk(q->mu);
  // Rechecked: a batch or another receiver may have come in meanwhile.
  if (q->waiters == 0 && !q->held) {
    rememberLocked(it->first, q->lastReceived);
    removeLocked(it);
  }
}

void FabricPacketInbox::evictUnreadFor(Clock::time_point rank, std::size_t bytes) {
  // Keys never received from also give room to spare, so a flood at the
  // budget makes room once per key's worth of bytes rather than per batch;
  // a key received from gives only what this batch needs.
  const std::size_t budget = options_.MaxQueuedBytes;
  const std::size_t need = budget - std::min(budget, bytes);
  const std::size_t spare = budget - std::min(budget, bytes + options_.MaxKeyQueuedBytes);
  // Each look either empties a key, leaves enough room, or finds the key
  // changed since it was picked; the last is bounded so a busy key cannot
  // keep this going.
  for (int changed = 0; changed < 16;) {
    std::shared_ptr<fabricPacketInboxQueue> q;
    {
      std::lock_guard lk(orderMu_);
      // The front is unread longest: when it is not older, nobody is.
      if (order_.empty() || order_.begin()->rank >= rank) return;
      ++evictionVisits_;
      // Listed keys are still in the key map, which holds them.
      q = order_.begin()->q->shared_from_this();
    }
    std::lock_guard qlk(q->mu);
    if (!q->listed || q->lastReceived >= rank) {
      ++changed;
      continue;
    }
    const std::size_t target = q->lastReceived == Clock::time_point::min() ? spare : need;
    if (queuedBytes_.load() <= target) return;
    while (queuedBytes_.load() > target && !q->empty()) {
      auto& lane = !q->normal.empty() ? q->normal : q->priority;
      queuedBytes_ -= lane.front().bytes;
      lane.dropFront(vpnqueue::DropCause::Full);
    }
    reorderLocked(*q);
    // Past a key received from, all are: none gives more than this one.
    if (queuedBytes_.load() <= target) return;
  }
}

std::shared_ptr<FabricPacketInbox::fabricPacketInboxQueue> FabricPacketInbox::queue(
    std::string_view vpnConnectionID, std::string_view direction) {
  const std::string& key = queueKey(vpnConnectionID, direction);
  {
    std::shared_lock lk(mu_);
    if (auto it = queues_.find(key); it != queues_.end()) return it->second;
  }
  const Clock::time_point t = now();
  std::lock_guard lk(mu_);
  if (auto it = queues_.find(key); it != queues_.end()) return it->second;
  reclaimLocked(t, false);
  if (queues_.size() >= options_.MaxKeys) {
    reclaimLocked(t, true);
    if (queues_.size() >= options_.MaxKeys && !evictLeastRecentlyUsedLocked()) return nullptr;
  }
  auto q = std::make_shared<fabricPacketInboxQueue>(this, options_.Queue);
  q->lastUsed = t;
  if (auto it = rememberedIndex_.find(key); it != rememberedIndex_.end()) {
    const Remembered::iterator entry = it->second;
    q->lastReceived = entry->second;
    rememberedIndex_.erase(it);
    remembered_.erase(entry);
  }
  queues_.emplace(key, q);
  return q;
}

Status FabricPacketInbox::enqueue(mesh::VPNPacketBatchPayload batch) {
  return enqueueInto(std::move(batch), std::nullopt);
}

Status FabricPacketInbox::enqueueCoalesced(mesh::VPNPacketBatchPayload batch,
                                           std::size_t maxPackets, std::size_t maxBytes) {
  return enqueueInto(std::move(batch), coalesceLimits{.packets = maxPackets, .bytes = maxBytes});
}

Status FabricPacketInbox::enqueueInto(mesh::VPNPacketBatchPayload batch,
                                      std::optional<coalesceLimits> coalesce) {
  if (!validKey(batch.VPNConnectionID, batch.Direction)) {
    ++dropped_;
    return ok();
  }
  const bool toPriority = batch.Direction == mesh::VPNPacketDirectionGatewayToClient &&
                          batchHasTCPControlPacket(batch.Packets);
  const std::size_t bytes = packetBytes(batch.Packets);
  const Clock::time_point t = now();
  std::vector<std::shared_ptr<const std::function<void()>>> watched;
  for (bool evicted = false;;) {
    auto q = queue(batch.VPNConnectionID, batch.Direction);
    if (!q) {
      drops_.count(vpnqueue::DropCause::Full);
      return ok();
    }
    std::condition_variable_any* wake = nullptr;
    std::optional<Clock::time_point> evictFor;
    {
      std::lock_guard lk(q->mu);
      if (q->removed) continue;
      // Batches of a receiver that stopped give up their places before the
      // fresh one is judged.
      changeLocked(*q, [&] {
        q->priority.dropStalled(t);
        q->normal.dropStalled(t);
      });
      auto& target = toPriority ? q->priority : q->normal;
      const std::size_t room =
          toPriority ? priorityCapacity_ : static_cast<std::size_t>(options_.Capacity);
      // Joining the waiting tail takes no place in a full queue. The byte
      // limit is on the batch body a download carries: each packet adds its
      // 4-byte length to its bytes.
      const std::size_t joinedPackets =
          coalesce && !target.empty() ? target.back().value.Packets.size() + batch.Packets.size()
                                      : 0;
      // A batch that keeps growing keeps its first part's time: past half
      // the interval, what comes starts a batch of its own.
      const bool join = coalesce && !target.empty() && joinedPackets <= coalesce->packets &&
                        target.back().bytes + bytes + 4 * joinedPackets <= coalesce->bytes &&
                        t - target.back().at < options_.Queue.interval / 2;
      if ((!join && target.size() >= room) || q->bytes() + bytes > options_.MaxKeyQueuedBytes) {
        target.count(vpnqueue::DropCause::Full);
        return ok();
      }
      if (queuedBytes_.fetch_add(bytes) + bytes > options_.MaxQueuedBytes) {
        queuedBytes_ -= bytes;
        // Its own last receive, waited on or not: two served keys take each
        // other's room only by which was received from later.
        const Clock::time_point rank = q->lastReceived;
        // Only a key being received makes room, and only once per batch.
        if (evicted || rank == Clock::time_point::min()) {
          target.count(vpnqueue::DropCause::Full);
          return ok();
        }
        evictFor = rank;
      } else {
        // Counted in queuedBytes_ already.
        if (join) {
          auto& tail = target.back().value.Packets;
          tail.insert(tail.end(), std::make_move_iterator(batch.Packets.begin()),
                      std::make_move_iterator(batch.Packets.end()));
          target.addBytes(bytes);
        } else {
          (void)target.push(std::move(batch), bytes, t);
        }
        q->held = true;
        reorderLocked(*q);
        if (!q->watchers.empty()) notifyWatchers(*q, watched);
        wake = sleeperFor(*q, toPriority);
      }
    }
    if (evictFor) {
      evictUnreadFor(*evictFor, bytes);
      evicted = true;
      continue;
    }
    for (const auto& fn : watched) (*fn)();
    if (wake) wake->notify_one();
    return ok();
  }
}

Status FabricPacketInbox::DeliverProductionEnvelope(FabricPacketInbox* inbox, const Context&,
                                                    const mesh::ProductionEnvelope& envelope) {
  if (!inbox) return fail(mesh::ErrForwardRuntimeUnavailable);
  if (envelope.ChannelClass != mesh::ProductionChannelVPNPacket ||
      envelope.MessageType != mesh::ProductionMessageVPNPacketBatch) {
    return ok();
  }
  auto batch = mesh::DecodeProductionVPNPacketBatch(envelope);
  if (!batch) return fail(batch.error());
  // The decoded packets are fresh and already without empty ones.
  if (batch->Packets.empty()) return ok();
  return inbox->enqueue(std::move(*batch));
}

Status FabricPacketInbox::DeliverLocalPacketBatch(FabricPacketInbox* inbox,
                                                  std::string_view vpnConnectionID,
                                                  std::string_view direction,
                                                  std::span<const Packet> packets) {
  if (!inbox) return fail(mesh::ErrForwardRuntimeUnavailable);
  if (!validKey(vpnConnectionID, direction)) return fail(mesh::ErrForwardEnvelopeInvalid);
  std::vector<Packet> cleaned = cleanPacketBatch(packets);
  if (cleaned.empty()) return ok();
  return inbox->enqueue(
      mesh::VPNPacketBatchPayload{.SchemaVersion = std::string(mesh::VPNPacketBatchSchemaVersion),
                                  .VPNConnectionID = std::string(vpnConnectionID),
                                  .Direction = std::string(direction),
                                  .Packets = std::move(cleaned),
                                  .SentAt = Time::now()});
}

Result<std::vector<Packet>> FabricPacketInbox::Receive(FabricPacketInbox* inbox, const Context& ctx,
                                                       std::string_view vpnConnectionID,
                                                       std::string_view direction,
                                                       std::chrono::nanoseconds timeout) {
  if (!inbox) return fail(mesh::ErrForwardRuntimeUnavailable);
  if (!validKey(vpnConnectionID, direction)) return fail(mesh::ErrForwardEnvelopeInvalid);
  const auto deadline = steady_after(timeout > std::chrono::nanoseconds::zero()
                                         ? timeout
                                         : std::chrono::nanoseconds(defaultInboxReceiveTimeout));
  // Only downstream batches can be priority batches, so only there is a
  // grace worth waiting for.
  const bool grace = direction == mesh::VPNPacketDirectionGatewayToClient;
  for (;;) {
    auto q = inbox->queue(vpnConnectionID, direction);
    if (!q) {
      return fail(mesh::ErrForwardRuntimeUnavailable.wrap("packet inbox key limit reached"));
    }
    const Clock::time_point started = inbox->now();
    std::unique_lock lk(q->mu);
    if (q->removed) continue;
    ++q->waiters;
    // Received from as the wait begins: a first batch for a receiver
    // already waiting is not one nobody reads.
    q->lastReceived = std::max(q->lastReceived, started);
    inbox->reorderLocked(*q);
    std::optional<mesh::VPNPacketBatchPayload> taken;
    // The lane's next batch, after CoDel dropped what stood there; false
    // when none was left.
    auto take = [&](fabricPacketInboxQueue::Lane& lane) {
      inbox->changeLocked(*q, [&] { taken = lane.pop(inbox->now()); });
      return taken.has_value();
    };
    auto takePriority = [&] { return take(q->priority); };
    auto takeNormal = [&] { return take(q->normal); };
    std::optional<Error> err;
    for (;;) {
      if (!q->priority.empty()) {
        if (!takePriority()) continue;
      } else if (!q->normal.empty() && grace) {
        // A priority batch gets 2 ms from this look at the queue to
        // overtake the waiting normal one.
        const auto until = std::min(deadline, Context::Clock::now() + inboxPriorityGrace);
        ++q->graceSleepers;
        ctx.wait_until(q->graceCv, lk, until, [&] { return !q->priority.empty(); });
        --q->graceSleepers;
        if (!q->priority.empty()) {
          if (!takePriority()) continue;
        } else if (ctx.done()) {
          err = *ctx.err();
        } else if (!q->normal.empty()) {
          // Taken even when the grace ran into the deadline: a batch that
          // was waiting all along is never answered with "none".
          if (!takeNormal()) continue;
        } else {
          continue;  // another receiver took it during the grace
        }
      } else if (!q->normal.empty()) {
        if (!takeNormal()) continue;
      } else {
        ++q->sleepers;
        ctx.wait_until(q->cv, lk, deadline,
                       [&] { return !q->priority.empty() || !q->normal.empty(); });
        --q->sleepers;
        if (ctx.done()) {
          err = *ctx.err();
        } else if (!q->priority.empty()) {
          if (!takePriority()) continue;
        } else if (!q->normal.empty()) {
          // A batch that finds its receiver waiting goes at once.
          if (!takeNormal()) continue;
        }
        // Else timed out.
      }
      if (!taken) break;
      std::erase_if(taken->Packets, [](const Packet& p) { return p.empty(); });
      if (!taken->Packets.empty()) break;
      taken.reset();
      if (Context::Clock::now() >= deadline) break;
    }
    --q->waiters;
    q->lastUsed = q->lastReceived = q->lastReceiveEnd = inbox->now();
    inbox->reorderLocked(*q);
    // Leaving without a batch (its context ended, say) while one waits: the
    // wake this receiver may have taken goes on to another.
    std::condition_variable_any* passOn = !taken && (!q->priority.empty() || !q->normal.empty())
                                              ? sleeperFor(*q, !q->priority.empty())
                                              : nullptr;
    // A wait on an id nothing was ever sent to leaves no key behind.
    const bool unheld = q->waiters == 0 && !q->held;
    lk.unlock();
    if (passOn) passOn->notify_one();
    if (unheld) inbox->removeUnheld(vpnConnectionID, direction, q);
    if (err) return fail(*err);
    // The queue owned the batch and hands it to this receiver alone, so its
    // packets are moved out rather than copied again.
    if (!taken) return std::vector<Packet>{};
    return std::move(taken->Packets);
  }
}

void FabricPacketInbox::notifyWatchers(
    fabricPacketInboxQueue& q, std::vector<std::shared_ptr<const std::function<void()>>>& out) {
  out = q.watchers;  // called after the queue's lock is released
}

FabricPacketInbox::ArrivalWatch FabricPacketInbox::WatchArrivals(FabricPacketInbox* inbox,
                                                                 std::string_view vpnConnectionID,
                                                                 std::string_view direction,
                                                                 std::function<void()> notify) {
  ArrivalWatch w;
  if (!inbox || !validKey(vpnConnectionID, direction) || !notify) return w;
  for (;;) {
    auto q = inbox->queue(vpnConnectionID, direction);
    if (!q) return w;
    const Clock::time_point started = inbox->now();
    std::lock_guard lk(q->mu);
    if (q->removed) continue;
    ++q->waiters;
    q->lastReceived = std::max(q->lastReceived, started);
    inbox->reorderLocked(*q);
    w.notify_ = std::make_shared<const std::function<void()>>(std::move(notify));
    q->watchers.push_back(w.notify_);
    w.queue_ = std::move(q);
    return w;
  }
}

void FabricPacketInbox::ArrivalWatch::release() {
  if (!queue_) return;
  {
    std::lock_guard lk(queue_->mu);
    std::erase(queue_->watchers, notify_);
    --queue_->waiters;
    // Watched until now: as recent as a receive that ends now.
    if (!queue_->removed) {
      try {
        queue_->lastReceived = std::max(queue_->lastReceived, queue_->owner->now());
      } catch (...) {
        // A clock that throws leaves the key ranked by its last receive.
      }
      queue_->owner->reorderLocked(*queue_);
    }
  }
  queue_.reset();
  notify_.reset();
}

FabricPacketInbox::ArrivalWatch& FabricPacketInbox::ArrivalWatch::operator=(
    ArrivalWatch&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
    notify_ = std::move(other.notify_);
  }
  return *this;
}

FabricPacketInbox::ArrivalWatch::~ArrivalWatch() { release(); }

FabricPacketInboxSnapshot FabricPacketInbox::Snapshot(const FabricPacketInbox* inbox) {
  FabricPacketInboxSnapshot s;
  if (!inbox) return s;
  std::shared_lock lk(inbox->mu_);
  s.Capacity = inbox->options_.Capacity;
  s.Dropped = inbox->dropped_.load() + inbox->drops_.total();
  s.Expired = inbox->drops_.waited();
  s.StandingDrops = inbox->drops_.standing.load();
  s.StalledDrops = inbox->drops_.stalled.load();
  s.FullDrops = inbox->drops_.full.load();
  s.QueueCount = static_cast<std::int64_t>(inbox->queues_.size());
  struct entry {
    Clock::time_point rank;
    const std::string* key;
    std::int64_t depth;
  };
  std::vector<entry> entries;
  entries.reserve(inbox->queues_.size());
  for (const auto& [key, q] : inbox->queues_) {
    std::lock_guard qlk(q->mu);
    entries.push_back(
        {receivedRank(*q), &key, static_cast<std::int64_t>(q->normal.size() + q->priority.size())});
  }
  // The connections being served are what the report is read for; keys
  // nobody receives from give way when ids pile up.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const entry& a, const entry& b) { return a.rank > b.rank; });
  std::size_t used = 0;
  std::string text;
  for (const entry& e : entries) {
    std::string display = *e.key;
    std::replace(display.begin(), display.end(), '\0', ':');
    // The member as written, HTML escapes and separators included.
    text.clear();
    json::append_string(text, display);
    used += text.size() + 22;
    if (used > inboxReportQueueDepthsBytes) break;
    s.QueueDepths.emplace(std::move(display), e.depth);
  }
  return s;
}

void write_json(json::Writer& w, const FabricPacketInboxSnapshot& s) {
  json::ObjectWriter o(w);
  o.field("schema_version", s.SchemaVersion)
      .field("capacity", s.Capacity)
      .field("dropped", s.Dropped)
      .field("queue_depths", s.QueueDepths)
      .field("queue_count", s.QueueCount)
      .field("expired", s.Expired)
      .field("standing_drops", s.StandingDrops)
      .field("stalled_drops", s.StalledDrops)
      .field("full_drops", s.FullDrops);
}

}  // namespace qim::vpnruntime

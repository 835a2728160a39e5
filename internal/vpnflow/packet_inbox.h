// The node's packet inbox: VPN packet batches that arrived for a VPN
// connection and wait for whoever serves that connection on this node,
// keyed by (VPN connection id, direction).
//
//   auto inbox = NewFabricPacketInbox(4096);
//   inbox->DeliverLocalPacketBatch("vpn-1", "client_to_gateway", packets);
//   Result<std::vector<Packet>> got = inbox->Receive(ctx, "vpn-1", "client_to_gateway", 1s);
//
// Each key has a normal queue of `capacity` batches and a priority queue of
// capacity / 4 (at least 1) that takes "gateway_to_client" batches holding
// a TCP control segment; a receiver takes a priority batch first, and on
// "gateway_to_client" gives a priority batch 2 ms to overtake waiting normal
// ones; a batch that arrives while a receiver waits on an empty queue goes
// at once.
// Deliveries never wait: a batch for a full queue is dropped and counted.
// Each of a key's two queues is held by CoDel (vpnqueue/codel.h): a batch
// is dropped when a receiver takes from a queue that stands (its sojourn
// above codelTarget for codelInterval without draining), never because a
// receiver's next poll is on its way; a queue nobody takes from drops its
// batches queued more than stalledReceiverMaxWait ago at the next
// delivery. A coalesced batch's sojourn counts from its first part, and
// nothing joins a batch older than half the interval. Drops are counted by
// cause (standing, stalled, full); "expired" is standing and stalled.
// Each queued batch goes to exactly one receiver.
//
// What ids chosen by remote parties can make it hold is bounded:
// - An id or a direction over mesh::maxVPNConnectionIDBytes (256) is
//   refused: a delivery's batch is dropped and counted, a Receive fails with
//   ErrForwardEnvelopeInvalid.
// - A key holds at most 16 MiB of packet bytes, a sixteenth of the 256 MiB
//   budget of all keys. A delivery past its key's share is dropped as into
//   a full queue; one past the budget too, unless its key has been received
//   from: then the keys unread longer than it (never received from first,
//   in the order they began to hold batches, then by their last receive)
//   give up their oldest batches, normal before priority ones, counted as
//   dropped. A key with a waiting receiver or a watch gives up nothing; for
//   the room its own batches may take it counts as received from when the
//   wait or the watch began. The cost of making room does not grow with the
//   number of keys.
// - A Receive leaves no key behind: the key it waited on goes when the wait
//   ends and no batch was ever queued there. The last 4096 keys that had
//   been received from and were removed so, or at the key limit, keep their
//   last receive time for 10 minutes: a receiver that polls with gaps keeps
//   its rank at the budget when its key comes back with the next batch.
// - A key without a waiting receiver that nobody received from (or, never
//   received from, that was created) for 10 minutes is removed with its
//   batches (counted as dropped) by a sweep every 10 seconds on a thread
//   the inbox owns and joins when destroyed.
// - At most 16384 keys exist, and a new key first removes the least
//   recently used key without a waiting receiver, else its delivery is
//   dropped (counted) and its Receive fails with
//   ErrForwardRuntimeUnavailable ("... : packet inbox key limit reached").
// - The snapshot lists the depths of the keys received from most recently
//   first and stops before they take 128 KiB of JSON; "queue_count" still
//   counts every key.
// Queues take memory only for what they hold.
//
// Every operation may be called on a null inbox and then fails with
// ErrForwardRuntimeUnavailable (Snapshot gives the empty snapshot).
//
// Thread-safety: any number of producers and receivers at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/meshproto/production_envelope.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/vpnflow/packet.h"
#include "internal/vpnqueue/codel.h"

namespace qim::vpnruntime {

inline constexpr std::string_view FabricPacketInboxSchemaVersion = "qim.fabric_packet_inbox.v1";
inline constexpr std::chrono::seconds defaultInboxReceiveTimeout{25};
inline constexpr std::chrono::milliseconds inboxPriorityGrace{2};
inline constexpr std::size_t inboxMaxQueuedBytes = std::size_t{256} << 20;
// Sixteen backlogged connections still fit the budget whole, while one id
// alone takes no more than a sixteenth. 16 MiB is 4096 batches of 4 KiB, so
// the batch capacity binds first for ordinary packets, and over 100 ms of a
// gigabit link, a backlog a receiver that keeps up never reaches.
inline constexpr std::size_t inboxMaxKeyQueuedBytes = inboxMaxQueuedBytes / 16;
inline constexpr std::chrono::minutes inboxIdleKeyTimeout{10};
inline constexpr std::chrono::seconds inboxReclaimInterval{10};
// At most 4096 keys of at most 513 bytes: about 2 MiB whatever ids arrive.
inline constexpr std::size_t inboxRememberedReceivers = 4096;
// The heartbeat carries the inbox report twice (alone and in the ingress
// report), and the control plane refuses heartbeats past 1 MiB.
inline constexpr std::size_t inboxReportQueueDepthsBytes = std::size_t{128} << 10;

// The heartbeat's view of the inbox; no field is omitted.
struct FabricPacketInboxSnapshot {
  std::string SchemaVersion = std::string(FabricPacketInboxSchemaVersion);  // "schema_version"
  std::int64_t Capacity = 0;                                                // "capacity"
  std::uint64_t Dropped = 0;                                                // "dropped"
  // "queue_depths": "<id>:<direction>", the keys being received first,
  // within inboxReportQueueDepthsBytes of JSON.
  std::map<std::string, std::int64_t> QueueDepths = {};
  std::int64_t QueueCount = 0;  // "queue_count": every key, listed or not
  std::uint64_t Expired = 0;  // "expired": StandingDrops + StalledDrops, also in Dropped
  std::uint64_t StandingDrops = 0;  // "standing_drops": dropped by CoDel from a standing queue
  std::uint64_t StalledDrops = 0;   // "stalled_drops": past the wait of a receiver that took none
  std::uint64_t FullDrops = 0;      // "full_drops": no room (capacity, share, budget, key limit)

  bool operator==(const FabricPacketInboxSnapshot&) const = default;
};
void write_json(json::Writer& w, const FabricPacketInboxSnapshot& s);

// The bounds and the clock of an inbox; the defaults are the system's.
struct FabricPacketInboxOptions {
  std::int64_t Capacity = 4096;
  std::size_t MaxKeys = 16384;
  std::chrono::nanoseconds IdleKeyTimeout = inboxIdleKeyTimeout;
  std::size_t MaxQueuedBytes = inboxMaxQueuedBytes;
  std::size_t MaxKeyQueuedBytes = inboxMaxKeyQueuedBytes;
  // How often the owned thread sweeps idle keys (real time, whatever `Now`);
  // at least 1 ms.
  std::chrono::nanoseconds ReclaimInterval = inboxReclaimInterval;
  // The discipline of each queue; its item and byte limits are the inbox's.
  vpnqueue::CoDelParams Queue = {};
  std::function<std::chrono::steady_clock::time_point()> Now = {};  // empty: the steady clock
};

class FabricPacketInbox;
using FabricPacketInboxPtr = std::shared_ptr<FabricPacketInbox>;

// An inbox whose normal queues hold `capacity` batches (at least 1).
FabricPacketInboxPtr NewFabricPacketInbox(std::int64_t capacity);
FabricPacketInboxPtr NewFabricPacketInbox(FabricPacketInboxOptions options);

class FabricPacketInbox {
 public:
  struct fabricPacketInboxQueue;

  explicit FabricPacketInbox(FabricPacketInboxOptions options);
  ~FabricPacketInbox();

  // The mesh server's delivery callback for envelopes addressed to this
  // node. Envelopes of another channel class or message type are ignored
  // (success); a payload that does not decode returns the decoder's error;
  // a batch without a non-empty packet is not queued. The context is not used.
  static Status DeliverProductionEnvelope(FabricPacketInbox* inbox, const Context& ctx,
                                          const mesh::ProductionEnvelope& envelope);
  // Queues copies of the non-empty packets as one batch sent now.
  // Errors: ErrForwardEnvelopeInvalid for an empty or over-long id or
  // direction.
  static Status DeliverLocalPacketBatch(FabricPacketInbox* inbox, std::string_view vpnConnectionID,
                                        std::string_view direction,
                                        std::span<const Packet> packets);
  // Queues the batch as it is (empty packets are dropped when received).
  // Never fails and never waits.
  Status enqueue(mesh::VPNPacketBatchPayload batch);
  // As enqueue, but the packets join the last batch still waiting in the
  // same queue of the key when the two together hold at most `maxPackets`
  // packets and encode to at most `maxBytes` of batch body (each packet's
  // bytes and its 4-byte length), so a receiver takes at once what arrived
  // in pieces; order is kept either way.
  Status enqueueCoalesced(mesh::VPNPacketBatchPayload batch, std::size_t maxPackets,
                          std::size_t maxBytes);
  // The packets of the next batch of the key, waiting at most `timeout`
  // (25 s when zero or less): none and no error when it runs out; the
  // context's error when it ends first. Errors: ErrForwardEnvelopeInvalid
  // for an empty or over-long id or direction; the key limit error (see the
  // file comment).
  static Result<std::vector<Packet>> Receive(FabricPacketInbox* inbox, const Context& ctx,
                                             std::string_view vpnConnectionID,
                                             std::string_view direction,
                                             std::chrono::nanoseconds timeout);
  static FabricPacketInboxSnapshot Snapshot(const FabricPacketInbox* inbox);

  // While it lives, calls its function after each batch queued for one key,
  // on the delivering thread and outside every lock of the inbox; the key
  // counts as waited on meanwhile (it is neither reclaimed nor evicted). A
  // call in progress may still run while the watch is destroyed, so the
  // function must hold what it uses (a CancelFunc, say).
  class ArrivalWatch {
   public:
    ArrivalWatch() = default;
    ArrivalWatch(ArrivalWatch&&) noexcept = default;
    ArrivalWatch& operator=(ArrivalWatch&&) noexcept;
    ~ArrivalWatch();

   private:
    friend class FabricPacketInbox;
    void release();
    std::shared_ptr<fabricPacketInboxQueue> queue_;
    std::shared_ptr<const std::function<void()>> notify_;
  };
  // A watch of the key; an inert one for a null inbox, an empty or
  // over-long id or direction, or at the key limit.
  static ArrivalWatch WatchArrivals(FabricPacketInbox* inbox, std::string_view vpnConnectionID,
                                    std::string_view direction, std::function<void()> notify);

  // Member forms for a present inbox.
  Status DeliverProductionEnvelope(const Context& ctx, const mesh::ProductionEnvelope& envelope) {
    return DeliverProductionEnvelope(this, ctx, envelope);
  }
  Status DeliverLocalPacketBatch(std::string_view vpnConnectionID, std::string_view direction,
                                 std::span<const Packet> packets) {
    return DeliverLocalPacketBatch(this, vpnConnectionID, direction, packets);
  }
  Result<std::vector<Packet>> Receive(const Context& ctx, std::string_view vpnConnectionID,
                                      std::string_view direction,
                                      std::chrono::nanoseconds timeout) {
    return Receive(this, ctx, vpnConnectionID, direction, timeout);
  }
  FabricPacketInboxSnapshot Snapshot() const { return Snapshot(this); }

  // Keys looked at by all the room-making so far: what a batch at a full
  // budget costs, for tests and benches.
  std::uint64_t evictionVisits() const { return evictionVisits_.load(); }

 private:
  struct coalesceLimits {
    std::size_t packets;
    std::size_t bytes;
  };
  Status enqueueInto(mesh::VPNPacketBatchPayload batch, std::optional<coalesceLimits> coalesce);
  static std::condition_variable_any* sleeperFor(fabricPacketInboxQueue& q, bool priority);
  static void notifyWatchers(fabricPacketInboxQueue& q,
                             std::vector<std::shared_ptr<const std::function<void()>>>& out);
  using Clock = std::chrono::steady_clock;
  Clock::time_point now() const;
  // The key's queue pair, created when missing; null at the key limit.
  std::shared_ptr<fabricPacketInboxQueue> queue(std::string_view vpnConnectionID,
                                                std::string_view direction);
  // Runs `change` on the key's queues (under its lock) and keeps the
  // inbox's byte count and the eviction order with it.
  template <class F>
  void changeLocked(fabricPacketInboxQueue& q, F&& change);
  // Removes idle keys (under mu_); at most once a second unless `force`.
  void reclaimLocked(Clock::time_point now, bool force);
  void reclaimEvery(std::stop_token stop);
  // Removes one key (under mu_ and the queue's lock), counting its batches.
  using QueueMap = std::map<std::string, std::shared_ptr<fabricPacketInboxQueue>, std::less<>>;
  void removeLocked(QueueMap::iterator it);
  bool evictLeastRecentlyUsedLocked();
  // Removes the key a Receive waited on when nothing was ever queued there
  // and nobody else waits on it.
  void removeUnheld(std::string_view vpnConnectionID, std::string_view direction,
                    const std::shared_ptr<fabricPacketInboxQueue>& q);
  // Drops the oldest batches of keys unread longer than `rank` (a last
  // receive time) until `bytes` more fit the budget with room to spare.
  void evictUnreadFor(Clock::time_point rank, std::size_t bytes);
  // How recently the key was received from, under its lock: now for a key
  // waited on, the minimum for one never received from.
  static Clock::time_point receivedRank(const fabricPacketInboxQueue& q);
  // Puts the key where the eviction order wants it after a change of its
  // bytes, waiters or last receive (under its lock).
  void reorderLocked(fabricPacketInboxQueue& q);
  // Under mu_: keeps a removed key's last receive for its return.
  void rememberLocked(const std::string& key, Clock::time_point lastReceived);

  // Unread longest first: never received from (the minimum) in the order
  // they began to hold batches, then by the last receive.
  struct orderEntry {
    Clock::time_point rank;
    std::uint64_t seq;
    fabricPacketInboxQueue* q;
    bool operator<(const orderEntry& o) const {
      return rank < o.rank || (rank == o.rank && seq < o.seq);
    }
  };
  using Order = std::set<orderEntry>;
  using Remembered = std::list<std::pair<std::string, Clock::time_point>>;

  const FabricPacketInboxOptions options_;
  const std::size_t priorityCapacity_;
  // Shared for lookups of existing keys, exclusive to add or remove keys.
  mutable std::shared_mutex mu_;
  QueueMap queues_;
  Clock::time_point lastReclaim_{};
  // Under mu_, oldest first.
  Remembered remembered_;
  std::unordered_map<std::string_view, Remembered::iterator> rememberedIndex_;
  // The keys that hold bytes and are not waited on, in eviction order.
  // orderMu_ guards them; it is taken under a key's lock, never before one.
  std::mutex orderMu_;
  Order order_;
  std::uint64_t orderSeq_ = 0;
  std::atomic<std::uint64_t> evictionVisits_{0};
  std::atomic<std::uint64_t> dropped_{0};  // batches refused before any queue
  vpnqueue::DropCounters drops_;            // batches dropped from or at a queue
  std::atomic<std::size_t> queuedBytes_{0};
  std::mutex reclaimMu_;
  std::condition_variable_any reclaimCv_;
  // Last: stopped and joined before the state it sweeps goes.
  std::jthread reclaimer_;
};

}  // namespace qim::vpnruntime

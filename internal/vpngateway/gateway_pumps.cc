// The tasks of a gateway run: the two pumps, the uploader and the recorders.
#include <fmt/format.h>

#include "internal/platform/chan.h"
#include "internal/vpnflow/checksum.h"
#include "internal/vpngateway/gateway.h"
#include "internal/vpnqueue/flow_queue.h"

namespace qim::vpnruntime {

namespace {

using Clock = std::chrono::steady_clock;

std::size_t totalBytes(std::span<const Packet> packets) {
  std::size_t n = 0;
  for (const Packet& p : packets) n += p.size();
  return n;
}

}  // namespace

// The two upload lanes, each flow-queued and held by CoDel
// (vpnqueue/flow_queue.h); one lock so the uploader can wait on both.
struct gatewayLanes {
  explicit gatewayLanes(vpnqueue::DropCounters* drops)
      : priority({.maxItems = vpnGatewayPriorityLanePackets}, drops),
        normal({.maxItems = vpnGatewayNormalLanePackets}, drops) {}
  std::mutex mu;
  std::condition_variable_any cv;
  vpnqueue::FlowQueue<Packet> priority;
  vpnqueue::FlowQueue<Packet> normal;
};

bool Gateway::checkPacket(std::span<std::uint8_t> packet, std::atomic<std::uint64_t>& drops,
                          std::string_view direction) {
  if (normalizeIPv4PacketChecksums(packet) != ChecksumVerdict::Corrupt) return true;
  // A checksum set afresh here would hide the change from the far end.
  const std::uint64_t n = ++drops;
  if (n <= vpnGatewayLoggedEvents) {
    log(fmt::format(
        "vpn gateway packet checksum does not verify; dropping packet: vpn_connection_id={} "
        "direction={} dropped={} summary={}",
        connectionID(), direction, n, summarizePacket(packet)));
  }
  return false;
}

void Gateway::recordTunRead(std::span<const std::uint8_t> p) {
  const std::uint64_t n = ++counters_.tunReadPackets;
  counters_.tunReadBytes += p.size();
  if (n > vpnGatewayLoggedEvents) return;
  log(fmt::format(
      "vpn gateway packet read from tun: vpn_connection_id={} packet={} bytes={} summary={}",
      connectionID(), n, p.size(), summarizePacket(p)));
}

void Gateway::recordTunWrite(std::span<const std::uint8_t> p) {
  const std::uint64_t n = ++counters_.tunWritePackets;
  counters_.tunWriteBytes += p.size();
  if (n > vpnGatewayLoggedEvents) return;
  log(fmt::format(
      "vpn gateway packet written to tun: vpn_connection_id={} packet={} bytes={} summary={}",
      connectionID(), n, p.size(), summarizePacket(p)));
}

void Gateway::recordClientToGatewayBatch(std::size_t count, std::size_t bytes,
                                         std::span<const std::uint8_t> first) {
  const std::uint64_t n = ++counters_.clientToGatewayBatches;
  counters_.clientToGatewayPackets += count;
  counters_.clientToGatewayBytes += bytes;
  std::string summary = summarizePacket(first);
  {
    std::lock_guard lk(mu_);
    lastClientToGatewayPacket_ = summary;
    lastRuntimeActivityAt_ = Time::now();
  }
  if (n > vpnGatewayLoggedEvents) return;
  log(fmt::format(
      "vpn gateway client_to_gateway batch received: vpn_connection_id={} batch={} packets={} "
      "bytes={} first={}",
      connectionID(), n, count, bytes, summary));
}

void Gateway::recordGatewayToClientBatch(std::size_t count, std::size_t bytes,
                                         std::span<const std::uint8_t> first) {
  const std::uint64_t n = ++counters_.gatewayToClientBatches;
  counters_.gatewayToClientPackets += count;
  counters_.gatewayToClientBytes += bytes;
  std::string summary = summarizePacket(first);
  {
    std::lock_guard lk(mu_);
    lastGatewayToClientPacket_ = summary;
    lastRuntimeActivityAt_ = Time::now();
  }
  if (n > vpnGatewayLoggedEvents) return;
  log(fmt::format(
      "vpn gateway gateway_to_client batch uploaded: vpn_connection_id={} batch={} packets={} "
      "bytes={} first={}",
      connectionID(), n, count, bytes, summary));
}

::qim::Status Gateway::copyGatewayToClient(const Context& parent, readWriteCloser& device) {
  auto [ctx, cancel] = with_cancel(parent);
  LaneClock now;
  {
    std::lock_guard lk(fieldsMu_);
    now = laneClock_;
  }
  if (!now) now = [] { return Clock::now(); };
  gatewayLanes lanes(&counters_.uploadQueue);
  Chan<::qim::Status> uploaded(1);
  std::jthread uploader([&] { uploaded.try_send(uploadGatewayPackets(ctx, lanes, now)); });
  auto finish = [&](::qim::Status st) {
    cancel();
    uploader.join();
    return st;
  };

  std::vector<std::uint8_t> buffer(vpnGatewayReadBufferBytes);
  for (;;) {
    if (ctx.done()) return finish(fail(*ctx.err()));
    if (auto st = uploaded.try_recv(); st && !*st) return finish(std::move(*st));

    auto n = device.Read(buffer);
    if (!n) {
      if (ctx.done()) return finish(fail(*ctx.err()));
      return finish(fail(n.error()));
    }
    if (*n == 0) continue;
    Packet packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    const bool intact =
        checkPacket(packet, counters_.uploadChecksumDrops, mesh::VPNPacketDirectionGatewayToClient);
    recordTunRead(packet);
    if (!intact) continue;
    queueForUpload(lanes, std::move(packet), now());
  }
}

void Gateway::queueForUpload(gatewayLanes& lanes, Packet packet, Clock::time_point now) {
  // Packets are still apart here: each flow waits in its own sub-queue.
  const bool priority = isTCPControlPacket(packet);
  const std::uint64_t flow = vpnqueue::packetFlow(packet);
  const std::size_t bytes = packet.size();
  const std::uint64_t full = counters_.uploadQueue.full.load();
  const std::uint64_t waited = counters_.uploadQueue.waited();
  {
    std::lock_guard lk(lanes.mu);
    (priority ? lanes.priority : lanes.normal).push(flow, std::move(packet), bytes, now);
  }
  lanes.cv.notify_one();
  // Counted each, logged only the first: what fills the lanes comes from
  // the internet, and a flood must not become one log line a packet.
  for (std::uint64_t i = full; i < counters_.uploadQueue.full.load(); ++i) {
    if (++counters_.uploadQueueDrops > vpnGatewayLoggedEvents) continue;
    log(fmt::format("vpn gateway {}packet upload queue full; dropping packet: vpn_connection_id={}",
                    priority ? "priority " : "", connectionID()));
  }
  logWaitDrops(waited);
}

void Gateway::logWaitDrops(std::uint64_t waitedBefore) {
  const std::uint64_t waited = counters_.uploadQueue.waited();
  if (waited == waitedBefore) return;
  const std::uint64_t n = ++counters_.uploadQueueWaitEvents;
  if (n > vpnGatewayLoggedEvents) return;
  log(fmt::format(
      "vpn gateway packets dropped from upload queue for their wait; vpn_connection_id={} "
      "dropped={} standing={} stalled={}",
      connectionID(), waited - waitedBefore, counters_.uploadQueue.standing.load(),
      counters_.uploadQueue.stalled.load()));
}

// One upload batch being collected, with its byte tally (length + 4 per
// packet) and the time it must leave by.
struct uploadBatch {
  std::vector<Packet> packets;
  std::size_t tally = 0;
  std::optional<Clock::time_point> flushAt;
  std::chrono::milliseconds wait;  // from its first packet to its leaving

  explicit uploadBatch(std::chrono::milliseconds w) : wait(w) {
    packets.reserve(vpnGatewayBatchMaxPackets);
  }
  bool full() const {
    return packets.size() >= vpnGatewayBatchMaxPackets || tally >= vpnGatewayBatchMaxBytes;
  }
  bool due(Clock::time_point now) const { return flushAt && now >= *flushAt; }
};

void Gateway::flushUploadBatch(const Context& ctx, uploadBatch& b) {
  b.flushAt.reset();
  if (b.packets.empty()) return;
  const std::size_t count = b.packets.size();
  const std::size_t bytes = totalBytes(b.packets);
  // The transport is read per batch: a replaced one takes the next batch.
  if (std::shared_ptr<transportSlot> slot = currentTransport()) {
    ::qim::Status st = slot->transport->SendGatewayPacketBatch(ctx, b.packets);
    if (!st) {
      ++counters_.uploadErrors;
      log(fmt::format(
          "vpn gateway packet batch upload failed: vpn_connection_id={} packets={} error={}",
          connectionID(), count, st.error()));
    } else {
      recordGatewayToClientBatch(count, bytes, b.packets.front());
    }
  }
  b.packets.clear();
  b.tally = 0;
}

void Gateway::addToUploadBatch(const Context& ctx, uploadBatch& b, Packet packet) {
  if (packet.empty()) return;
  if (b.packets.size() >= vpnGatewayBatchMaxPackets ||
      b.tally + packet.size() + 4 > vpnGatewayBatchMaxBytes) {
    flushUploadBatch(ctx, b);
  }
  b.tally += packet.size() + 4;
  b.packets.push_back(std::move(packet));
  if (b.full()) {
    flushUploadBatch(ctx, b);
  } else if (!b.flushAt) {
    b.flushAt = Clock::now() + b.wait;
  }
}

std::optional<std::pair<Packet, bool>> Gateway::nextUploadPacket(const Context& ctx,
                                                                  gatewayLanes& lanes,
                                                                  bool normalFirst,
                                                                  Clock::time_point until,
                                                                  const LaneClock& now) {
  const std::uint64_t waited = counters_.uploadQueue.waited();
  std::optional<std::pair<Packet, bool>> got;
  {
    std::unique_lock lk(lanes.mu);
    // A lane's pop may drop what stands there and find nothing left.
    auto pick = [&] {
      const Clock::time_point t = now();
      if (normalFirst) {
        if (auto p = lanes.normal.pop(t)) return got.emplace(std::move(*p), false), true;
      }
      if (auto p = lanes.priority.pop(t)) return got.emplace(std::move(*p), true), true;
      if (auto p = lanes.normal.pop(t)) return got.emplace(std::move(*p), false), true;
      return false;
    };
    while (!pick() && !ctx.done() && Clock::now() < until) {
      ctx.wait_until(lanes.cv, lk, until,
                     [&] { return !lanes.priority.empty() || !lanes.normal.empty(); });
    }
  }
  logWaitDrops(waited);
  return got;
}

// Priority and normal packets gather in batches of their own, each with its
// own deadline: a priority batch collects for 20 ms, a normal one leaves 3 ms
// after its first packet. When both lanes hold packets they are taken in
// turn, so a stream of priority packets that outruns the uploads (each one
// waits on the next hop) never holds normal packets back.
::qim::Status Gateway::uploadGatewayPackets(const Context& ctx, gatewayLanes& lanes,
                                            const LaneClock& now) {
  uploadBatch priority(vpnGatewayPriorityBatchWait), normal(vpnGatewayBatchFlushTimeout);
  bool normalsTurn = false;
  for (;;) {
    // A due batch still takes what its own lane holds ready (up to its
    // limits): those packets arrived together with it.
    const Clock::time_point t = Clock::now();
    bool priorityReady, normalReady;
    {
      std::lock_guard lk(lanes.mu);
      priorityReady = !lanes.priority.empty();
      normalReady = !lanes.normal.empty();
    }
    if (priority.due(t) && !priorityReady) flushUploadBatch(ctx, priority);
    if (normal.due(t) && !normalReady) flushUploadBatch(ctx, normal);
    const Clock::time_point until = std::min(priority.flushAt.value_or(Clock::time_point::max()),
                                             normal.flushAt.value_or(Clock::time_point::max()));
    auto got = nextUploadPacket(ctx, lanes, std::exchange(normalsTurn, false), until, now);
    if (ctx.done()) {
      flushUploadBatch(ctx, priority);
      flushUploadBatch(ctx, normal);
      return fail(*ctx.err());
    }
    if (!got) continue;  // a batch's deadline came
    auto& [packet, fromPriority] = *got;
    addToUploadBatch(ctx, fromPriority ? priority : normal, std::move(packet));
    normalsTurn = fromPriority;
  }
}

::qim::Status Gateway::copyClientToGateway(const Context& ctx, readWriteCloser& device) {
  for (;;) {
    if (ctx.done()) return fail(*ctx.err());
    std::shared_ptr<transportSlot> slot = currentTransport();
    if (!slot) {
      // Nothing to receive from until a transport is set.
      if (!ctx.sleep_for(vpnGatewayReceiveErrorPause)) return fail(*ctx.err());
      continue;
    }
    const std::chrono::nanoseconds timeout = Settings().PollTimeout;
    auto packets = slot->transport->ReceiveGatewayPacketBatch(ctx, timeout);
    slot.reset();
    if (!packets) {
      if (ctx.done()) return fail(*ctx.err());
      log(fmt::format("vpn gateway packet download failed: vpn_connection_id={} error={}",
                      connectionID(), packets.error()));
      if (!ctx.sleep_for(vpnGatewayReceiveErrorPause)) return fail(*ctx.err());
      continue;
    }
    if (packets->empty()) continue;
    recordClientToGatewayBatch(packets->size(), totalBytes(*packets), packets->front());
    for (Packet& p : *packets) {
      if (!checkPacket(p, counters_.downloadChecksumDrops,
                       mesh::VPNPacketDirectionClientToGateway)) {
        continue;
      }
      if (auto st = device.Write(p); !st) {
        ++counters_.downloadErrors;
        // One bad packet from a client must not end the exit for everyone.
        if (is(st.error(), platform::tun::ErrPacketRejected)) {
          log(fmt::format(
              "vpn gateway packet write to tun failed; dropping packet: vpn_connection_id={} "
              "bytes={} error={}",
              connectionID(), p.size(), st.error()));
          continue;
        }
        return fail(st.error());
      }
      recordTunWrite(p);
    }
  }
}

}  // namespace qim::vpnruntime

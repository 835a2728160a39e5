// The tasks of a gateway run: the two pumps, the uploader and the recorders.
#include <fmt/format.h>

#include "internal/platform/chan.h"
#include "internal/vpnruntime/checksum.h"
#include "internal/vpnruntime/gateway.h"

namespace qim::vpnruntime {

namespace {

using Clock = std::chrono::steady_clock;

std::size_t totalBytes(std::span<const Packet> packets) {
  std::size_t n = 0;
  for (const Packet& p : packets) n += p.size();
  return n;
}

}  // namespace

// The two upload lanes share one lock so the uploader can wait on both.
struct gatewayLanes {
  // Must stay declared before the lanes: members are initialised in declaration order, and both
  // lanes are built from group.
  std::shared_ptr<ChanGroup> group = std::make_shared<ChanGroup>();
  Chan<Packet> priority{vpnGatewayPriorityLanePackets, group};
  Chan<Packet> normal{vpnGatewayNormalLanePackets, group};
};

void Gateway::recordTunRead(std::span<const std::uint8_t> p) {
  // n is this packet's own number, taken from the increment. Returning before the log call means
  // the summary is built just for the first vpnGatewayLoggedEvents packets, while the counters
  // cover all of them.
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
  // Built for every batch, not just the logged ones, because it is also kept as the last packet
  // seen. It is made before mu_ is taken, so the lock covers two assignments.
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
  // The child context lets this pump stop its uploader without ending the parent.
  auto [ctx, cancel] = with_cancel(parent);
  gatewayLanes lanes;
  Chan<::qim::Status> uploaded(1);
  // The thread uses ctx, lanes and uploaded by reference, so it has to end before they go out of
  // scope. The one slot in uploaded holds its final status without waiting for a reader.
  std::jthread uploader([&] { uploaded.try_send(uploadGatewayPackets(ctx, lanes)); });
  // Each return of the read loop passes through here. Cancel has to precede join, since the
  // uploader may be waiting on empty lanes and would otherwise never finish.
  auto finish = [&](::qim::Status st) {
    cancel();
    uploader.join();
    return st;
  };

  std::vector<std::uint8_t> buffer(vpnGatewayReadBufferBytes);
  for (;;) {
    if (ctx.done()) return finish(fail(*ctx.err()));
    // Checked once per round, so an uploader that has stopped is noticed after the current device
    // read returns.
    if (auto st = uploaded.try_recv(); st && !*st) return finish(std::move(*st));

    auto n = device.Read(buffer);
    if (!n) {
      // A read that fails once the context has ended is reported as the context's error, not as a
      // device fault.
      if (ctx.done()) return finish(fail(*ctx.err()));
      return finish(fail(n.error()));
    }
    if (*n == 0) continue;
    // The packet gets its own copy, since the next read overwrites buffer while the uploader may
    // still hold this one.
    Packet packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    normalizeIPv4PacketChecksums(packet);
    recordTunRead(packet);
    if (isTCPControlPacket(packet)) {
      // A full lane drops the packet instead of blocking, so reading from the device goes on.
      // Control packets have their own lane and are not crowded out by bulk data.
      if (!lanes.priority.try_send(std::move(packet))) {
        ++counters_.uploadQueueDrops;
        log(fmt::format(
            "vpn gateway priority packet upload queue full; dropping packet: vpn_connection_id={}",
            connectionID()));
      }
    } else if (!lanes.normal.try_send(std::move(packet))) {
      ++counters_.uploadQueueDrops;
      log(fmt::format("vpn gateway packet upload queue full; dropping packet: vpn_connection_id={}",
                      connectionID()));
    }
  }
}

::qim::Status Gateway::uploadGatewayPackets(const Context& ctx, gatewayLanes& lanes) {
  std::vector<Packet> batch;
  std::vector<Packet> aside;
  batch.reserve(vpnGatewayBatchMaxPackets);
  aside.reserve(vpnGatewayBatchMaxPackets);
  // Size of batch in bytes, counting 4 extra for each packet. It always belongs to batch, so
  // swapping batch with aside means saving and restoring it too.
  std::size_t tally = 0;
  std::optional<Clock::time_point> flushAt;

  // Empties the batch whether the send worked, failed or had no transport to go to; nothing is
  // retried. Count and bytes are taken before the send for the log and the counters.
  auto flush = [&] {
    if (batch.empty()) return;
    const std::size_t count = batch.size();
    const std::size_t bytes = totalBytes(batch);
    // The transport is read per batch: a replaced one takes the next batch.
    std::shared_ptr<transportSlot> slot = currentTransport();
    if (slot) {
      ::qim::Status st = slot->transport->SendGatewayPacketBatch(ctx, batch);
      if (!st) {
        ++counters_.uploadErrors;
        log(fmt::format(
            "vpn gateway packet batch upload failed: vpn_connection_id={} packets={} error={}",
            connectionID(), count, st.error()));
      } else {
        recordGatewayToClientBatch(count, bytes, batch.front());
      }
    }
    batch.clear();
    tally = 0;
  };
  auto add = [&](Packet p) {
    if (p.empty()) return;
    // Sends the current batch first if this packet would exceed either limit; a 1000-byte packet
    // counts as 1004. A packet too large for the limit on its own still goes into an empty batch.
    if (batch.size() >= vpnGatewayBatchMaxPackets ||
        tally + p.size() + 4 > vpnGatewayBatchMaxBytes) {
      flush();
    }
    tally += p.size() + 4;
    batch.push_back(std::move(p));
  };
  auto full = [&] {
    return batch.size() >= vpnGatewayBatchMaxPackets || tally >= vpnGatewayBatchMaxBytes;
  };
  // Priority packets leave in a batch of their own, after collecting more of
  // them for at most 20 ms; the normal batch waits aside meanwhile.
  auto priorityWindow = [&](Packet first) {
    // aside is empty on entry, so the swap gives the priority packets a clean batch. The flush
    // below empties it again before the swap back, which keeps that true for the next window.
    std::swap(batch, aside);
    const std::size_t asideTally = std::exchange(tally, 0);
    add(std::move(first));
    // The deadline is fixed once, so a steady stream of priority packets cannot stretch the
    // window.
    const auto deadline = Clock::now() + vpnGatewayPriorityBatchWait;
    while (!full()) {
      auto next = lanes.priority.recv(ctx, deadline);
      if (!next) break;
      add(std::move(*next));
    }
    flush();
    std::swap(batch, aside);
    tally = asideTally;
    // A restored batch without a deadline would leave the main loop waiting until another packet
    // arrived.
    if (!batch.empty() && !flushAt) flushAt = Clock::now() + vpnGatewayBatchFlushTimeout;
  };

  for (;;) {
    // With no deadline, the wait below lasts until a packet arrives or the context ends.
    if (batch.empty()) flushAt.reset();
    // The priority lane is tried before the shared wait, so control packets already queued go
    // ahead of normal ones.
    if (auto p = lanes.priority.try_recv()) {
      priorityWindow(std::move(*p));
      continue;
    }
    auto got =
        select_recv(ctx, lanes.priority, lanes.normal, flushAt.value_or(Clock::time_point::max()));
    switch (got.index()) {
      // Index 0 brings no packet: either the context ended or flushAt passed. Both flush what is
      // pending, and the first then ends the uploader.
      case 0:
        if (ctx.done()) {
          flush();
          return fail(*ctx.err());
        }
        flushAt.reset();
        flush();
        break;
      case 1:
        priorityWindow(std::move(std::get<1>(got)));
        break;
      case 2:
        add(std::move(std::get<2>(got)));
        // A full batch leaves at once. Otherwise its first packet starts the timer, and later ones
        // do not push it back, so a slow trickle still gets sent.
        if (full()) {
          flush();
        } else if (!flushAt) {
          flushAt = Clock::now() + vpnGatewayBatchFlushTimeout;
        }
        break;
    }
  }
}

::qim::Status Gateway::copyClientToGateway(const Context& ctx, readWriteCloser& device) {
  for (;;) {
    if (ctx.done()) return fail(*ctx.err());
    // Fetched anew each round, so a replaced transport is picked up by the next receive.
    std::shared_ptr<transportSlot> slot = currentTransport();
    if (!slot) {
      // Nothing to receive from until a transport is set.
      if (!ctx.sleep_for(vpnGatewayReceiveErrorPause)) return fail(*ctx.err());
      continue;
    }
    const std::chrono::nanoseconds timeout = Settings().PollTimeout;
    auto packets = slot->transport->ReceiveGatewayPacketBatch(ctx, timeout);
    // Lets go of the transport before the device writes, so this loop does not keep a replaced one
    // alive through them.
    slot.reset();
    if (!packets) {
      if (ctx.done()) return fail(*ctx.err());
      log(fmt::format("vpn gateway packet download failed: vpn_connection_id={} error={}",
                      connectionID(), packets.error()));
      if (!ctx.sleep_for(vpnGatewayReceiveErrorPause)) return fail(*ctx.err());
      continue;
    }
    // An empty batch must not go further: front() below is undefined on an empty vector.
    if (packets->empty()) continue;
    recordClientToGatewayBatch(packets->size(), totalBytes(*packets), packets->front());
    for (Packet& p : *packets) {
      normalizeIPv4PacketChecksums(p);
      if (auto st = device.Write(p); !st) {
        // Counts both kinds of write failure. A rejected packet is skipped and the rest of the
        // batch continues; any other error ends the pump, with the remaining packets unwritten.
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

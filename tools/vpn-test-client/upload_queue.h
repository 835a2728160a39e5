// The client's queue of packets read from its TUN device and not yet
// uploaded. Packets are still apart here, so each flow waits in a
// sub-queue of its own, held by CoDel (vpnqueue/flow_queue.h): a ping never
// waits behind a bulk flow, a packet is dropped for its wait only while its
// flow's queue stands (never because an upload's answer is on its way over
// a slow path), and past the stalled bound while no upload takes. Bounded by
// bytes: at the bound the flow holding the most gives way. Every drop is
// counted by cause.
//
// Thread-safety: none; its owner locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/packet_batch.h"
#include "internal/vpnqueue/flow_queue.h"

namespace qim::vpntestclient {

class UploadQueue {
 public:
  using Clock = vpnqueue::Clock;

  explicit UploadQueue(std::size_t maxBytes, vpnqueue::CoDelParams discipline = {})
      : q_({.codel = discipline, .maxBytes = maxBytes}, &drops_) {}

  // False when the packet was dropped (alone past the byte bound).
  bool push(client::Packet p, Clock::time_point now) {
    const std::size_t bytes = p.size();
    const std::uint64_t flow = vpnqueue::packetFlow(p);
    return q_.push(flow, std::move(p), bytes, now);
  }

  // The next packets by the flows' turns that fit one batch of
  // `maxBatchBytes` (each with its 4-byte framing).
  std::vector<client::Packet> take(std::size_t maxBatchBytes, Clock::time_point now) {
    std::vector<client::Packet> out;
    std::size_t size = 0;
    for (;;) {
      if (!held_) held_ = q_.pop(now);
      if (!held_ || size + held_->size() + 4 > maxBatchBytes) break;
      size += held_->size() + 4;
      out.push_back(std::move(*held_));
      held_.reset();
    }
    return out;
  }

  bool empty() const { return !held_ && q_.empty(); }
  std::size_t bytes() const { return q_.bytes() + (held_ ? held_->size() : 0); }
  // Packets dropped, by any cause.
  std::uint64_t dropped() const { return drops_.total(); }
  // Of those, packets dropped for their wait (standing or stalled).
  std::uint64_t expired() const { return drops_.waited(); }
  const vpnqueue::DropCounters& drops() const { return drops_; }

 private:
  vpnqueue::DropCounters drops_;
  vpnqueue::FlowQueue<client::Packet> q_;
  // Taken from its flow but past the last batch's room: first in the next,
  // so its flow's order holds.
  std::optional<client::Packet> held_;
};

// The queue's fields of the tunnel's closing line: what it dropped, what of
// that for its wait, then all of it by cause.
inline std::string upQueueFields(const vpnqueue::DropCounts& d) {
  return "up_queue_dropped=" + std::to_string(d.total()) +
         " up_queue_expired=" + std::to_string(d.waited()) +
         " up_queue_standing_drops=" + std::to_string(d.standing) +
         " up_queue_stalled_drops=" + std::to_string(d.stalled) +
         " up_queue_full_drops=" + std::to_string(d.full);
}

}  // namespace qim::vpntestclient

// The client's queue of packets read from its TUN device and not yet
// uploaded, oldest first. Bounded by bytes and by age: a packet that finds
// the queue full, or that an upload reaches after it waited longer than
// the age since the later of its read and the last take (the time the
// upload in flight takes to be answered does not count), or longer than
// the wait since its read, is dropped and counted, as a congested link
// would drop it. The byte bound keeps what stands here under load to a
// fraction of a second of the road; the age lets a slow but healthy path
// (a 600 ms round trip) through, and a packet held for seconds reaches a
// TCP that already resent it, or a ping that gave up.
//
// Thread-safety: none; its owner locks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "internal/client/packet_batch.h"

namespace qim::vpntestclient {

inline constexpr std::chrono::milliseconds kUploadQueueMaxAge{2000};
inline constexpr std::chrono::milliseconds kUploadQueueMaxWait = 2 * kUploadQueueMaxAge;

class UploadQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UploadQueue(std::size_t maxBytes, std::chrono::nanoseconds maxAge = kUploadQueueMaxAge,
                       std::chrono::nanoseconds maxWait = kUploadQueueMaxWait)
      : maxBytes_(maxBytes), maxAge_(maxAge), maxWait_(maxWait) {}

  // False when the packet was dropped (the queue full even after stale
  // packets left).
  bool push(client::Packet p, Clock::time_point now) {
    expire(now);
    if (bytes_ + p.size() > maxBytes_) {
      ++dropped_;
      return false;
    }
    bytes_ += p.size();
    readAt_.push_back(now);
    packets_.push_back(std::move(p));
    return true;
  }

  // The oldest packets that fit one batch of `maxBatchBytes` (each with its
  // 4-byte framing), after dropping those past the age.
  std::vector<client::Packet> take(std::size_t maxBatchBytes, Clock::time_point now) {
    expire(now);
    lastTake_ = now;
    std::vector<client::Packet> out;
    std::size_t size = 0;
    while (!packets_.empty() && size + packets_.front().size() + 4 <= maxBatchBytes) {
      size += packets_.front().size() + 4;
      bytes_ -= packets_.front().size();
      out.push_back(std::move(packets_.front()));
      packets_.pop_front();
      readAt_.pop_front();
    }
    return out;
  }

  bool empty() const { return packets_.empty(); }
  std::size_t bytes() const { return bytes_; }
  // Packets dropped by either bound.
  std::uint64_t dropped() const { return dropped_; }
  // Of those, packets dropped for their age.
  std::uint64_t expired() const { return expired_; }

 private:
  void expire(Clock::time_point now) {
    while (!readAt_.empty() && (now - std::max(readAt_.front(), lastTake_) > maxAge_ ||
                                now - readAt_.front() > maxWait_)) {
      bytes_ -= packets_.front().size();
      packets_.pop_front();
      readAt_.pop_front();
      ++dropped_;
      ++expired_;
    }
  }

  std::size_t maxBytes_;
  std::chrono::nanoseconds maxAge_;
  std::chrono::nanoseconds maxWait_;
  Clock::time_point lastTake_ = Clock::time_point::min();
  std::deque<client::Packet> packets_;
  std::deque<Clock::time_point> readAt_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t expired_ = 0;
};

}  // namespace qim::vpntestclient

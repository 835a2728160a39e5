// Plain mode's own HTTP/1.1 carriers toward an http:// entry: one kept-alive
// TCP connection per upload slot and per long poll, with prebuilt request
// heads, so that a batch costs a write and a read or two instead of a general
// client's set-up per request. With no upload in flight the device's reader
// sends the next packet itself rather than waking an uploader for it.
//
// Thread-safety: push() is for the device's reader; upload slot i and poll
// slot i each belong to one thread; stop() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/packet_batch.h"
#include "tools/vpn-test-client/tunnel.h"
#include "tools/vpn-test-client/upload_queue.h"

namespace qim::vpntestclient {

// A reply read to its end; its absence means the request failed (refused,
// cut off, timed out or stopped).
struct PlainReply {
  int status = 0;
  std::string body{};
};

class PlainConnections {
 public:
  // The entry's host, port and path prefix, from "http://host[:port][/prefix]".
  struct Target {
    std::string host{}, port{}, authority{}, prefix{};
  };
  static std::optional<Target> parse(const std::string& entry);

  struct Upload {
    std::vector<client::Packet> batch{};
    std::string body{};
    bool sent = false;  // the reader already wrote the request
  };

  // Whole-request limit, as the general client's.
  static constexpr std::chrono::seconds kTimeout{35};

  PlainConnections(const Target& target, const TunnelOptions& o, std::size_t maxBatchBytes);
  ~PlainConnections();
  PlainConnections(const PlainConnections&) = delete;
  PlainConnections& operator=(const PlainConnections&) = delete;

  int uploads() const { return static_cast<int>(ups_.size()); }
  int downloads() const { return static_cast<int>(downs_.size()); }

  // Queues a packet from the device (an UploadQueue of four batches), or with no upload in flight and an idle slot
  // sends it on that slot's connection at once.
  void push(client::Packet p);
  // Upload slot `slot`'s next batch: one the reader sent on it, or packets
  // taken from the queue (lingering up to 500 µs for more while another
  // upload is in flight: one freed while others are still out would
  // otherwise take a road trip for a single packet). Empty after 200 ms
  // without packets or at the stop.
  std::optional<Upload> nextUpload(int slot, const std::atomic<bool>& stop);
  // Sends the upload unless the reader did, reads its reply and frees the slot.
  std::optional<PlainReply> finishUpload(int slot, Upload& upload);
  // One long poll on download slot `slot`.
  std::optional<PlainReply> poll(int slot);
  // Ends blocked reads, writes and connects, and wakes waiting uploaders.
  void stop();
  // The queue's drops, by cause.
  vpnqueue::DropCounts queueDrops();

  class Connection;

 private:
  struct Slot;

  const Target target_;  // the connections refer to it
  std::string postHead_, pollHead_;
  std::size_t maxBatchBytes_;
  int stopFd_ = -1;  // an eventfd, readable once stopped
  std::vector<std::unique_ptr<Slot>> ups_;
  std::vector<std::unique_ptr<Connection>> downs_;

  std::mutex mu_;
  std::condition_variable cv_;
  UploadQueue queue_;
  int inFlight_ = 0;
  bool stopped_ = false;
};

}  // namespace qim::vpntestclient

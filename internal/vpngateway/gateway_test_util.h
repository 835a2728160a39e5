// Test support for gateway runs: a packet device over a socket pair, a
// transport that records what the gateway uploads and serves what the test
// queues, and a log collector.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context.h"
#include "internal/vpngateway/gateway.h"
#include "internal/vpngateway/recording_runner_test_util.h"

namespace qim::vpnruntime::testing {

using Clock = std::chrono::steady_clock;

// One end of a SOCK_SEQPACKET pair as the gateway's device, the other the test's.
struct PairDevice {
  // Nothing here closes `peer`, so that is left to the caller. A SOCK_SEQPACKET socket keeps
  // message boundaries, so one write is read as one packet, as on a TUN descriptor. Closing the
  // device runs "ip" through the runner in `host`, so a test passes one that only records.
  static Result<std::unique_ptr<readWriteCloser>> make(int& peer, hostNetwork host,
                                                       std::string name = "pair0") {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      return fail("socketpair failed");
    }
    peer = sv[1];
    auto file = platform::tun::Device::Adopt(sv[0], std::move(name));
    if (!file) return fail(file.error());
    return std::unique_ptr<readWriteCloser>(std::make_unique<tunDevice>(std::move(*file), host));
  }
};

// One mutex guards all the state, and one condition variable serves the gateway's threads and the
// test's waits. Since those wait for different things, a change wakes them all and each tests its
// own condition again.
class RecordingTransport : public PacketTransport, public packetTransportCloser {
 public:
  struct Batch {
    std::vector<Packet> packets;
    Clock::time_point at;
  };

  Result<std::vector<Packet>> ReceiveGatewayPacketBatch(const Context& ctx,
                                                        std::chrono::nanoseconds timeout) override {
    std::unique_lock lk(mu_);
    // Counted before the wait, so waitReceives sees a call that is still blocked on an empty
    // queue.
    ++receives_;
    cv_.notify_all();
    // A false result is either a finished context, reported as its error, or the timeout, reported
    // as an empty batch.
    if (!ctx.wait_until(cv_, lk, Clock::now() + timeout,
                        [&] { return !toGateway_.empty() || receiveError_; })) {
      if (ctx.done()) return fail(*ctx.err());
      return std::vector<Packet>{};
    }
    // The error is looked at before the queue: batches queued meanwhile stay there and are served
    // once failReceives(std::nullopt) has cleared it.
    if (receiveError_) return fail(*receiveError_);
    auto batch = std::move(toGateway_.front());
    toGateway_.pop_front();
    return batch;
  }

  Status SendGatewayPacketBatch(const Context& ctx, std::span<const Packet> packets) override {
    std::unique_lock lk(mu_);
    // A next hop that takes its time over every batch.
    if (sendDelay_ > Clock::duration::zero()) {
      const auto d = sendDelay_;
      // The sleep runs unlocked, so the test can go on queueing and reading results during a slow
      // send.
      lk.unlock();
      std::this_thread::sleep_for(d);
      lk.lock();
    }
    // The send keeps its own number in `n`, because `sends_` may move on while this one waits at
    // the gate. Numbers start at 1, so a gateAt_ or failAt_ of 0 matches no send.
    const int n = ++sends_;
    if (n == gateAt_) ctx.wait(cv_, lk, [&] { return gateOpen_; });
    // The packets are copied because the span is only borrowed from the caller. The time is taken
    // after the delay and the gate.
    batches_.push_back({std::vector<Packet>(packets.begin(), packets.end()), Clock::now()});
    cv_.notify_all();
    // The refused batch has been recorded already, so batches() includes it.
    if (n == failAt_) return fail("relay refused the batch");
    return ok();
  }

  Status Close() override {
    std::lock_guard lk(mu_);
    ++closes_;
    return ok();
  }

  void queue(std::vector<Packet> batch) {
    std::lock_guard lk(mu_);
    toGateway_.push_back(std::move(batch));
    cv_.notify_all();
  }
  void failReceives(std::optional<Error> err) {
    std::lock_guard lk(mu_);
    receiveError_ = std::move(err);
    cv_.notify_all();
  }
  // The send numbered `n` (1-based) waits until openGate.
  void gateSend(int n) {
    std::lock_guard lk(mu_);
    gateAt_ = n;
    gateOpen_ = false;
  }
  void openGate() {
    std::lock_guard lk(mu_);
    gateOpen_ = true;
    cv_.notify_all();
  }
  void delaySends(Clock::duration d) {
    std::lock_guard lk(mu_);
    sendDelay_ = d;
  }
  void failSend(int n) {
    std::lock_guard lk(mu_);
    failAt_ = n;
  }
  // Counts run from construction and are not reset, so `n` is a total. The result is false if the
  // timeout passes first.
  bool waitSends(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return sends_ >= n; });
  }
  // Differs from waitSends for a gated send, which is counted before the gate but has its batch
  // recorded only after it.
  bool waitBatches(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return batches_.size() >= n; });
  }
  bool waitReceives(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return receives_ >= n; });
  }
  std::vector<Batch> batches() const {
    std::lock_guard lk(mu_);
    return batches_;
  }
  int closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::vector<Packet>> toGateway_;
  std::optional<Error> receiveError_;
  std::vector<Batch> batches_;
  int sends_ = 0, receives_ = 0, closes_ = 0;
  int gateAt_ = 0, failAt_ = 0;
  bool gateOpen_ = true;
  Clock::duration sendDelay_{};
};

class LogLines {
 public:
  // The returned function holds `this`, so the collector must outlive whoever logs through it.
  LogFunc func() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix);
    return n;
  }
  bool waitFor(std::string_view prefix, std::size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      std::size_t c = 0;
      // Counted here again instead of through count(), which would lock the mutex this predicate
      // already holds.
      for (const auto& l : lines_) c += l.starts_with(prefix);
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Polls `pred` every millisecond for up to `timeout`.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last try after the deadline, so `pred` is tested at least once even with a zero timeout.
  return pred();
}

}  // namespace qim::vpnruntime::testing

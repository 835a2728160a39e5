// Test support: an in-memory fabric session that records what is sent and
// hands out frames and errors the test queues.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/vpngateway/fabric_session_transport.h"

namespace qim::vpnruntime::testing {

// One object plays sender, receiver and closer, so a transport given it as Sender also finds its
// Close by a cast. One mutex and one condition variable serve both queues, and Receive and the two
// views take from the same deques: an item taken through one is gone for the others.
class FakeFabricSession final : public FabricSessionFrameSender,
                                public FabricSessionFrameReceiver,
                                public FabricSessionCloser {
 public:
  Status Send(const Context&, const fabricproto::Frame& frame) override {
    std::lock_guard lk(mu_);
    // A refused frame is not recorded, so sent() holds just the frames that were accepted.
    if (sendErr_) return fail(*sendErr_);
    sent_.push_back(frame);
    return ok();
  }
  Result<fabricproto::Frame> Receive(const Context& ctx) override {
    std::unique_lock lk(mu_);
    ctx.wait(cv_, lk, [&] { return !frames_.empty() || !errors_.empty(); });
    // Frames go out before errors: with one of both queued, the first call returns the frame and
    // the second the error.
    if (!frames_.empty()) {
      fabricproto::Frame f = std::move(frames_.front());
      frames_.pop_front();
      return f;
    }
    if (!errors_.empty()) {
      Error e = errors_.front();
      errors_.pop_front();
      return fail(e);
    }
    // Both queues are empty here, so the wait was ended by the context and its error is set.
    return fail(*ctx.err());
  }
  mesh::FabricReceiveQueue<Error>& Errors() override { return errorsView_; }
  mesh::FabricReceiveQueue<fabricproto::Frame>& Frames() override { return framesView_; }
  Status Close() override {
    std::lock_guard lk(mu_);
    // Counted before the configured failure, so closes() includes failed calls.
    ++closes_;
    if (closeErr_) return fail(*closeErr_);
    return ok();
  }

  void push(fabricproto::Frame f) {
    {
      std::lock_guard lk(mu_);
      frames_.push_back(std::move(f));
    }
    // Waiters on this variable have different conditions; waking a single one could pick a waiter
    // for errors and leave the frame's waiter asleep.
    cv_.notify_all();
  }
  void pushError(Error e) {
    {
      std::lock_guard lk(mu_);
      errors_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  void failSends(std::optional<Error> e) {
    std::lock_guard lk(mu_);
    sendErr_ = std::move(e);
  }
  void failClose(std::optional<Error> e) {
    std::lock_guard lk(mu_);
    closeErr_ = std::move(e);
  }
  std::vector<fabricproto::Frame> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Sent frames of one type.
  std::vector<fabricproto::Frame> sent(fabricproto::FrameType type) {
    std::vector<fabricproto::Frame> out;
    // sent() takes the lock and returns a copy; locking here as well would deadlock, as the mutex
    // is not recursive.
    for (auto& f : sent()) {
      if (f.Type == type) out.push_back(f);
    }
    return out;
  }
  int closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  template <class T>
  struct View final : mesh::FabricReceiveQueue<T> {
    explicit View(FakeFabricSession& s) : s(s) {}
    std::optional<T> Receive(const Context& ctx) override {
      std::unique_lock lk(s.mu_);
      ctx.wait(s.cv_, lk, [&] { return !queue().empty(); });
      return pop();
    }
    std::optional<T> TryReceive() override {
      std::lock_guard lk(s.mu_);
      return pop();
    }
    std::deque<T>& queue() {
      if constexpr (std::is_same_v<T, Error>) {
        return s.errors_;
      } else {
        return s.frames_;
      }
    }
    // The caller holds the session's mutex. An empty queue gives nullopt, which is how a Receive
    // ended by its context reports it.
    std::optional<T> pop() {
      if (queue().empty()) return std::nullopt;
      T v = std::move(queue().front());
      queue().pop_front();
      return v;
    }
    FakeFabricSession& s;
  };

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<fabricproto::Frame> frames_;
  std::deque<Error> errors_;
  std::vector<fabricproto::Frame> sent_;
  std::optional<Error> sendErr_;
  std::optional<Error> closeErr_;
  int closes_ = 0;
  View<Error> errorsView_{*this};
  View<fabricproto::Frame> framesView_{*this};
};

}  // namespace qim::vpnruntime::testing

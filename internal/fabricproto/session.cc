/*
 * Keeps one session's table of logical streams and applies the rules for changing it. An operation
 * locks the mutex, finds the record and makes its checks before it writes, so an early error
 * return needs no undo. HandleFrame calls these methods with fields of received frames, and they
 * can also be called directly. Opening and data depend on the session flag as well as the table,
 * while the other stream operations depend on the record alone.
 */
#include "internal/fabricproto/session.h"

#include <limits>

namespace qim::fabricproto {

const Error ErrSessionClosed = Error::sentinel("fabric session is closed");
const Error ErrStreamExists = Error::sentinel("fabric stream already exists");
const Error ErrStreamNotFound = Error::sentinel("fabric stream not found");
const Error ErrStreamClosed = Error::sentinel("fabric stream is closed");
const Error ErrTrafficClassMismatch = Error::sentinel("fabric stream traffic class mismatch");
const Error ErrStreamLimitReached = Error::sentinel("fabric session stream limit reached");

Session::Session(SessionConfig cfg) : cfg_(cfg) {
  if (cfg_.InitialStreamCredit <= 0) cfg_.InitialStreamCredit = DefaultInitialStreamCredit;
}

std::unique_ptr<Session> NewSession(SessionConfig cfg) { return std::make_unique<Session>(cfg); }

Status Session::OpenStream(std::uint64_t streamID, fabricproto::TrafficClass cls) {
  // The argument checks read no shared state, so they run before the lock and win over
  // ErrSessionClosed.
  if (streamID == 0) return fail(ErrInvalidStreamID);
  if (!KnownTrafficClass(cls)) return fail(ErrUnknownTraffic);
  std::lock_guard lk(mu_);
  if (closed_) return fail(ErrSessionClosed);
  // This test comes before the size limit, so a full table still reports a known id as existing.
  if (streams_.contains(streamID)) return fail(ErrStreamExists);
  if (streams_.size() >= MaxSessionStreams) return fail(ErrStreamLimitReached);
  streams_.emplace(streamID, StreamRecord{cls, StreamStateOpen, cfg_.InitialStreamCredit, 0});
  return ok();
}

Result<fabricproto::TrafficClass> Session::acceptData(std::uint64_t streamID,
                                                      fabricproto::TrafficClass cls) {
  std::lock_guard lk(mu_);
  if (closed_) return fail(ErrSessionClosed);
  auto it = streams_.find(streamID);
  if (it == streams_.end()) return fail(ErrStreamNotFound);
  if (it->second.state != StreamStateOpen) return fail(ErrStreamClosed);
  // Class 0 must be resolved before the comparison, or a frame that leaves its class out would
  // fail as a mismatch.
  if (cls == 0) cls = it->second.cls;
  if (cls != it->second.cls) return fail(ErrTrafficClassMismatch);
  // Sequences are not compared and no credit is spent: data is only checked.
  return cls;
}

Status Session::Ack(std::uint64_t streamID, std::uint64_t sequence) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(streamID);
  if (it == streams_.end()) return fail(ErrStreamNotFound);
  if (sequence > it->second.highestAcked) it->second.highestAcked = sequence;
  return ok();
}

Status Session::AddCredit(std::uint64_t streamID, std::int64_t frames) {
  if (frames <= 0) return ok();
  std::lock_guard lk(mu_);
  auto it = streams_.find(streamID);
  if (it == streams_.end()) return fail(ErrStreamNotFound);
  if (it->second.state != StreamStateOpen) return fail(ErrStreamClosed);
  // A peer sends the count; repeated large grants must not overflow.
  std::int64_t& credit = it->second.credit;
  // Subtracting from the maximum avoids the signed overflow that adding first could cause. The
  // subtraction stays in range because frames is at least 1 here. With credit 15 and frames at the
  // maximum, 15 > 0 holds and the maximum is stored.
  credit = credit > std::numeric_limits<std::int64_t>::max() - frames
               ? std::numeric_limits<std::int64_t>::max()
               : credit + frames;
  return ok();
}

Status Session::CloseStream(std::uint64_t streamID) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(streamID);
  if (it == streams_.end()) return fail(ErrStreamNotFound);
  it->second.state = StreamStateClosed;
  return ok();
}

Status Session::ResetStream(std::uint64_t streamID) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(streamID);
  if (it == streams_.end()) return fail(ErrStreamNotFound);
  it->second.state = StreamStateReset;
  return ok();
}

void Session::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (auto& [id, s] : streams_) {
    if (s.state == StreamStateOpen) s.state = StreamStateClosed;
  }
}

bool Session::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::optional<StreamInfo> Session::Stream(std::uint64_t streamID) const {
  std::lock_guard lk(mu_);
  auto it = streams_.find(streamID);
  if (it == streams_.end()) return std::nullopt;
  const StreamRecord& s = it->second;
  // The copy is built while the lock is still held, since the reference s must not be read after
  // it is released.
  return StreamInfo{streamID, s.cls, s.state, s.credit, s.highestAcked};
}

}  // namespace qim::fabricproto

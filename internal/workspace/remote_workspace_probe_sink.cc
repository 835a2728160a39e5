// The probe sink's core: sessions, admission, backpressure recording, the
// mailbox append, idle expiry and session control.
#include "internal/workspace/remote_workspace_probe_sink.h"

#include <algorithm>

#include "internal/platform/strings.h"
#include "internal/workspace/remote_workspace_sink_internal.h"

namespace qim::mesh {

namespace rws = remote_workspace_sink;

namespace {

constexpr std::size_t kMaxControlReasonBytes = 512;
constexpr std::string_view kBackpressure = "remote workspace adapter sink backpressure";

bool isHexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The sequence field as it stands in the JSON text while Sequence is 0. Its last character is the
// digit that the append replaces, so this has to match the encoder's spacing exactly.
constexpr std::string_view kSequenceZero = "\"sequence\":0";

// A mailbox event complete but for its sequence, with its JSON text made
// before the sink's lock is taken; the append only writes the sequence in.
RemoteWorkspaceAdapterMailboxEvent preparedMailboxEvent(RemoteWorkspaceAdapterMailboxEvent e,
                                                        std::string_view sessionID,
                                                        const std::string& nowText) {
  e.SchemaVersion = std::string(rws::kMailboxEventSchema);
  e.Sequence = 0;
  e.AdapterRuntimeID = std::string(RemoteWorkspaceAdapterRuntimeID);
  e.AdapterSessionID = std::string(sessionID);
  e.CreatedAt = nowText;
  // Encoding comes last, because the text captures the fields as they are now; a field changed
  // later would differ from its JSON.
  e.EncodedJSON = std::make_shared<const std::string>(encodeRemoteWorkspaceAdapterMailboxEvent(e));
  return e;
}

}  // namespace

namespace remote_workspace_sink {

Error textError(std::string_view text) { return Error(std::string(text)); }

std::string timeText(const Time& t) {
  // A zero time becomes an empty string, which marks it as unset.
  return t.is_zero() ? std::string() : t.utc().format_rfc3339();
}

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

}  // namespace remote_workspace_sink

// Takes the prefix followed by exactly 24 lower-case hexadecimal digits. Surrounding space is
// ignored, but upper-case digits fail.
bool isValidRemoteWorkspaceAdapterSessionID(std::string_view id) {
  id = strings::TrimSpace(id);
  if (id.size() != RemoteWorkspaceAdapterSessionIDPrefix.size() + 24) return false;
  if (!id.starts_with(RemoteWorkspaceAdapterSessionIDPrefix)) return false;
  return std::all_of(id.begin() + RemoteWorkspaceAdapterSessionIDPrefix.size(), id.end(),
                     isHexLower);
}

bool isValidRemoteWorkspaceAdapterMailboxConsumerID(std::string_view id) {
  id = strings::TrimSpace(id);
  // The limit of 64 applies after trimming, so outer spaces do not count towards it.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

std::string actionToAdapterSessionState(std::string_view action) {
  if (action == "reset") return "reset";
  if (action == "expire") return "expired";
  // Every other action ends up here, not just "close". ControlAdapterSession turns unknown actions
  // away before it calls this.
  return "closed";
}

// An event at the given sequence itself is not counted: with events 4, 5 and 6, a sequence of 5
// gives 1.
std::int64_t countMailboxEventsAfterSequence(
    const std::deque<RemoteWorkspaceAdapterMailboxEvent>& events, std::int64_t sequence) {
  return std::count_if(events.begin(), events.end(),
                       [&](const auto& e) { return e.Sequence > sequence; });
}

// A blank key or a null map is ignored. A new key starts from zero, so its first call leaves 1.
void incrementStringInt64Map(std::map<std::string, std::int64_t>* counts, std::string_view key) {
  key = strings::TrimSpace(key);
  if (key.empty() || !counts) return;
  ++(*counts)[std::string(key)];
}

// An empty clock is replaced by the system time, so resolveNow can call clock_ without a check.
RemoteWorkspaceFrameProbeSink::RemoteWorkspaceFrameProbeSink(RemoteWorkspaceClock clock)
    : clock_(clock ? std::move(clock) : RemoteWorkspaceClock([] { return Time::now(); })) {}

std::shared_ptr<RemoteWorkspaceFrameProbeSink> NewRemoteWorkspaceFrameProbeSink(
    RemoteWorkspaceClock clock) {
  return std::make_shared<RemoteWorkspaceFrameProbeSink>(std::move(clock));
}

// A zero time means the caller has none and the clock is asked. The result is in UTC either way.
Time RemoteWorkspaceFrameProbeSink::resolveNow(const Time& now) const {
  return (now.is_zero() ? clock_() : now).utc();
}

// The caller must hold mu_, and the pointer may be used only until the lock is released or the
// session removed.
remoteWorkspaceAdapterProbeSession* RemoteWorkspaceFrameProbeSink::findLocked(std::string_view id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

void RemoteWorkspaceFrameProbeSink::touchLocked(remoteWorkspaceAdapterProbeSession& s,
                                                const Time& now) {
  // Re-keys the entry without allocating.
  auto node = byActivity_.extract({s.LastActivityAt, s.ID});
  // byActivity_ is keyed by time and id, so the entry had to be extracted under the old time
  // first. Changing the time earlier would leave a stale entry behind.
  s.LastActivityAt = now;
  if (node.empty()) {
    byActivity_.insert({now, s.ID});
    return;
  }
  node.value().first = now;
  byActivity_.insert(std::move(node));
}

void RemoteWorkspaceFrameProbeSink::removeSessionLocked(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // Goes before the session itself, whose LastActivityAt is half of the key to erase.
  byActivity_.erase({it->second.LastActivityAt, id});
  sessions_.erase(it);
}

void RemoteWorkspaceFrameProbeSink::storeTerminalLocked(
    const std::string& id, remoteWorkspaceAdapterProbeTerminalSession t) {
  // A record being replaced must lose its old time entry; otherwise the trimming below could reach
  // that entry and delete the newer record with it.
  if (auto old = terminalSessions_.find(id); old != terminalSessions_.end()) {
    terminalByTime_.erase({old->second.ControlledAt, id});
  }
  // Reads ControlledAt before t is moved from on the next line.
  terminalByTime_.insert({t.ControlledAt, id});
  terminalSessions_[id] = std::move(t);
  // Drops the records with the earliest control time until the bound holds. The id is read through
  // oldest, so the index entry has to be erased last.
  while (terminalSessions_.size() > MaxRemoteWorkspaceAdapterTerminalSessions) {
    auto oldest = terminalByTime_.begin();
    terminalSessions_.erase(oldest->second);
    terminalByTime_.erase(oldest);
  }
}

// Returns the live session for the trimmed id, or creates one. Null means the live-session bound
// is reached, though sessions that already exist are still found then. Finding one does not
// refresh its activity; callers do that with touchLocked.
remoteWorkspaceAdapterProbeSession* RemoteWorkspaceFrameProbeSink::ensureSessionLocked(
    const RemoteWorkspaceFrameBatchDelivery& delivery, const Time& now) {
  const std::string_view trimmedID = strings::TrimSpace(delivery.AdapterSessionID);
  if (auto* s = findLocked(trimmedID)) return s;
  const std::string id(trimmedID);
  if (sessions_.size() >= MaxRemoteWorkspaceAdapterLiveSessions) return nullptr;
  remoteWorkspaceAdapterProbeSession& s = sessions_[id];
  s.ID = id;
  s.State = "created";
  s.CreatedAt = now;
  s.CreatedAtText = rws::timeText(now);
  // This time and the byActivity_ entry must be the same, or touchLocked and removeSessionLocked
  // would not find the entry.
  s.LastActivityAt = now;
  byActivity_.insert({now, id});
  ++sessionCreatedTotal_;
  return &s;
}

void RemoteWorkspaceFrameProbeSink::enqueueAdapterMailboxEventLocked(
    remoteWorkspaceAdapterProbeSession& s, RemoteWorkspaceAdapterMailboxEvent event, const Time&) {
  // One counter serves all sessions, so numbers in a single mailbox keep rising but can have gaps.
  event.Sequence = ++mailboxEventSequence_;
  if (event.EncodedJSON) {
    // Works on a copy, since the shared text is const. For event 42, "sequence":0 becomes
    // "sequence":42, with just the final 0 replaced.
    std::string text = *event.EncodedJSON;
    if (auto at = text.find(kSequenceZero); at != std::string::npos)
      text.replace(at + kSequenceZero.size() - 1, 1, std::to_string(event.Sequence));
    event.EncodedJSON = std::make_shared<const std::string>(std::move(text));
  }
  // Makes room before the push, so a full mailbox loses its oldest event and stays at capacity.
  // The highest sequence removed is kept, which shows how far back the mailbox no longer reaches.
  while (static_cast<std::int64_t>(s.Mailbox.size()) >=
         DefaultRemoteWorkspaceAdapterMailboxCapacity) {
    s.HighestRemovedSequence = std::max(s.HighestRemovedSequence, s.Mailbox.front().Sequence);
    s.Mailbox.pop_front();
    ++s.MailboxDropped;
    ++mailboxDroppedTotal_;
  }
  s.Mailbox.push_back(std::move(event));
  ++s.MailboxEnqueued;
  ++mailboxEnqueuedTotal_;
}

// Relies on byActivity_ being sorted by time: the first session still within the limit ends the
// walk, as all later entries are at least as recent. Callers run this before looking up a session,
// so one that has idled out is not revived.
void RemoteWorkspaceFrameProbeSink::expireIdleSessionsLocked(const Time& now) {
  const auto ttl =
      sessionTTL_.count() > 0 ? sessionTTL_ : DefaultRemoteWorkspaceFrameProbeSinkSessionTTL;
  while (!byActivity_.empty()) {
    // Copied, because the entry is erased before its id is used.
    const ActivityKey oldest = *byActivity_.begin();
    // A session idle for exactly the limit is kept.
    if (now - oldest.first <= ttl) break;
    byActivity_.erase(byActivity_.begin());
    auto it = sessions_.find(oldest.second);
    if (it == sessions_.end()) continue;
    it->second.State = "expired";
    it->second.ClosedAt = now;
    ++sessionExpiredTotal_;
    ++sessionClosedTotal_;
    // Expiry by idleness leaves no terminal record, unlike an "expire" sent through
    // ControlAdapterSession.
    sessions_.erase(it);
  }
}

// The totals add up, while the lastRejected fields describe the latest refusal alone. Depth is
// recorded as equal to capacity, meaning a full queue.
void RemoteWorkspaceFrameProbeSink::countRefusedBatchLocked(
    const RemoteWorkspaceFrameBatchDelivery& d, std::int64_t capacity, std::string_view reason,
    const Time& now) {
  ++backpressureCount_;
  ++sessionBackpressureTotal_;
  lastBackpressureAt_ = rws::timeText(now);
  lastBackpressureReason_ = rws::trimmed(reason);
  lastRejectedFrameCount_ = static_cast<std::int64_t>(d.Frames.size());
  lastRejectedAdapterSessionID_ = rws::trimmed(d.AdapterSessionID);
  lastRejectedChannelClass_ = rws::trimmed(d.ChannelClass);
  lastRejectedAdapterContractID_ = rws::trimmed(d.AdapterContractID);
  lastRejectedQueueCapacity_ = capacity;
  lastRejectedQueueDepth_ = capacity;
}

// Takes mu_ itself, so it must not be called with the lock held. The clock is read and the event
// encoded before locking.
void RemoteWorkspaceFrameProbeSink::recordBackpressure(const RemoteWorkspaceFrameBatchDelivery& d,
                                                       std::int64_t capacity,
                                                       std::string_view reason) {
  const Time now = resolveNow(Time{});
  RemoteWorkspaceAdapterMailboxEvent event =
      preparedMailboxEvent({.Event = std::string(RemoteWorkspaceEventBackpressure),
                            .ChannelID = rws::trimmed(d.ChannelID),
                            .ResourceID = rws::trimmed(d.ResourceID),
                            .RouteID = rws::trimmed(d.PreferredRouteID),
                            .ChannelClass = rws::trimmed(d.ChannelClass),
                            .FrameCount = static_cast<std::int64_t>(d.Frames.size()),
                            .Backpressure = true,
                            .Reason = rws::trimmed(reason)},
                           strings::TrimSpace(d.AdapterSessionID), rws::timeText(now));
  std::lock_guard lk(mu_);
  expireIdleSessionsLocked(now);
  // Counted before the session lookup, so the refusal is recorded even if no session can be made.
  countRefusedBatchLocked(d, capacity, reason, now);
  auto* s = ensureSessionLocked(d, now);
  if (!s) return;  // at the live-session bound: counted only
  s->State = "backpressure";
  // A refused batch counts as activity too, and restarts the session's idle time.
  touchLocked(*s, now);
  s->LastBackpressureAt = now;
  ++s->BackpressureCount;
  s->LastChannelID = event.ChannelID;
  s->LastResourceID = event.ResourceID;
  s->LastRouteID = event.RouteID;
  s->LastReason = event.Reason;
  // Comes last because the event is moved away, and the fields above are copied from it.
  enqueueAdapterMailboxEventLocked(*s, std::move(event), now);
}

// Checks the batch and decides on its frames without the lock, then books the result under it.
// Each failure returns before the delivery totals change, so a refused batch never counts as
// partly accepted.
Result<RemoteWorkspaceFrameBatchDeliveryReceipt>
RemoteWorkspaceFrameProbeSink::AcceptRemoteWorkspaceFrameBatchProbe(
    const Context&, const RemoteWorkspaceFrameBatchDelivery& d) {
  if (rws::trimmed(d.ServiceClass) != RemoteWorkspaceServiceClass)
    return fail(rws::textError("remote workspace adapter sink service class mismatch"));
  if (rws::trimmed(d.ChannelClass).empty())
    return fail(rws::textError("remote workspace adapter sink channel class required"));
  if (rws::trimmed(d.AdapterSessionID).empty())
    return fail(rws::textError("remote workspace adapter sink session id required"));
  if (d.Frames.empty())
    return fail(rws::textError("remote workspace adapter sink requires frames"));

  const std::int64_t capacity =
      queueCapacity_ < 1 ? DefaultRemoteWorkspaceFrameProbeSinkQueueCapacity : queueCapacity_;
  std::int64_t admitted = 0, dropped = 0;
  // Frames are admitted in order up to capacity. Past that, droppable ones are dropped, and the
  // first that is not refuses the whole batch. With capacity 2, three droppable frames give 2
  // admitted and 1 dropped; a fourth that may not be dropped fails all four.
  for (const RemoteWorkspaceFrameProbeRecord& f : d.Frames) {
    if (admitted < capacity) {
      ++admitted;
    } else if (f.Droppable) {
      ++dropped;
    } else {
      recordBackpressure(d, capacity, kBackpressure);
      return fail(rws::textError(kBackpressure));
    }
  }

  // The clock, the time text and the event's JSON are made before the lock
  // is taken, so the lock is held only for the bookkeeping.
  const Time now = resolveNow(Time{});
  const std::string nowText = rws::timeText(now);
  const auto frameCount = static_cast<std::int64_t>(d.Frames.size());
  RemoteWorkspaceAdapterMailboxEvent event =
      preparedMailboxEvent({.Event = std::string(RemoteWorkspaceEventDelivered),
                            .ChannelID = rws::trimmed(d.ChannelID),
                            .ResourceID = rws::trimmed(d.ResourceID),
                            .RouteID = rws::trimmed(d.PreferredRouteID),
                            .ChannelClass = rws::trimmed(d.ChannelClass),
                            .FrameCount = frameCount,
                            .AcceptedFrames = admitted,
                            .DroppedFrames = dropped,
                            .AckedFrames = admitted},
                           strings::TrimSpace(d.AdapterSessionID), nowText);
  // Copied because the event is moved into the mailbox before the receipt needs this value.
  const std::string channelClass = event.ChannelClass;
  std::lock_guard lk(mu_);
  expireIdleSessionsLocked(now);
  auto* s = ensureSessionLocked(d, now);
  // The frames fit, but there is no room for another session. The refusal is counted directly,
  // since recordBackpressure would lock mu_ a second time.
  if (!s) {
    countRefusedBatchLocked(d, capacity, kBackpressure, now);
    return fail(rws::textError(kBackpressure));
  }
  s->State = "probe_bound";
  // Set by the first accepted batch. A session coming back from "backpressure" keeps its original
  // bound time and is not counted as bound again.
  if (s->BoundAt.is_zero()) {
    s->BoundAt = now;
    s->BoundAtText = nowText;
    ++sessionBoundTotal_;
  }
  touchLocked(*s, now);
  ++s->DeliveryCount;
  s->AcceptedFrames += admitted;
  s->AckedFrames += admitted;
  s->DroppedFrames += dropped;
  s->LastChannelID = event.ChannelID;
  s->LastResourceID = event.ResourceID;
  s->LastRouteID = event.RouteID;
  enqueueAdapterMailboxEventLocked(*s, std::move(event), now);
  // Numbers accepted batches only, whereas mailboxEventSequence_ also advances for backpressure
  // events.
  ++sequence_;
  acceptedFramesTotal_ += admitted;
  ackedFramesTotal_ += admitted;
  droppedFramesTotal_ += dropped;

  // Filled in while the lock is held, as it reads from s. The mailbox figures come after the
  // append, so they include this delivery's own event.
  RemoteWorkspaceFrameBatchDeliveryReceipt r{
      .SchemaVersion = std::string(rws::kDeliverySchema),
      .Sink = std::string(RemoteWorkspaceAdapterRuntimeID),
      .Accepted = true,
      .ProbeOnly = true,
      .ClusterID = rws::trimmed(d.ClusterID),
      .ChannelID = s->LastChannelID,
      .ResourceID = s->LastResourceID,
      .ServiceClass = std::string(RemoteWorkspaceServiceClass),
      .ChannelClass = channelClass,
      .AdapterContractID = rws::trimmed(d.AdapterContractID),
      .AdapterSessionID = s->ID,
      .AdapterRuntimeID = std::string(RemoteWorkspaceAdapterRuntimeID),
      .SessionState = "probe_bound",
      .SessionCreatedAt = s->CreatedAtText,
      .SessionBoundAt = s->BoundAtText,
      .SessionLastActive = nowText,
      .SessionLifecycle = s->State,
      .SessionDeliveries = s->DeliveryCount,
      .SessionPressure = s->BackpressureCount,
      .MailboxDepth = static_cast<std::int64_t>(s->Mailbox.size()),
      .MailboxEnqueued = s->MailboxEnqueued,
      .FrameCount = frameCount,
      .QueueCapacity = capacity,
      .QueueDepth = 0,
      .AcceptedFrames = admitted,
      .DroppedFrames = dropped,
      .AckedFrames = admitted,
      .Backpressure = false,
      .DropPolicy = std::string(RemoteWorkspaceDropPolicy),
      .DeliverySequence = sequence_,
      .DeliveredAt = nowText,
  };
  last_ = r;
  return r;
}

// Ends a live session by close, reset or expire and leaves a terminal record, so a repeated
// request for the same id still gets an answer. Arguments are checked before the lock is taken.
Result<RemoteWorkspaceAdapterSessionControlResult>
RemoteWorkspaceFrameProbeSink::ControlAdapterSession(std::string_view actionIn,
                                                     std::string_view idIn,
                                                     std::string_view reasonIn, const Time& nowIn) {
  const std::string action = strings::TrimLower(actionIn);
  const std::string id = rws::trimmed(idIn);
  const std::string reason = rws::trimmed(reasonIn);
  if (id.empty()) return fail(rws::textError("remote workspace adapter session id required"));
  if (!isValidRemoteWorkspaceAdapterSessionID(id))
    return fail(rws::textError(rws::kInvalidSessionID));
  if (reason.size() > kMaxControlReasonBytes)
    return fail(rws::textError("remote workspace adapter session control reason too long"));
  if (action != "close" && action != "reset" && action != "expire")
    return fail(rws::textError("unsupported remote workspace adapter session control action"));

  const Time now = resolveNow(nowIn);
  std::lock_guard lk(mu_);
  // Runs first, so a session already past its idle limit is gone before the lookup.
  expireIdleSessionsLocked(now);
  const std::string next = actionToAdapterSessionState(action);
  // Accepted is set in advance; the result is stored and returned only if the id is found below.
  RemoteWorkspaceAdapterSessionControlResult r{
      .SchemaVersion = std::string(rws::kControlSchema),
      .AdapterRuntimeID = std::string(RemoteWorkspaceAdapterRuntimeID),
      .AdapterSessionID = id,
      .Action = action,
      .Accepted = true,
      .SessionState = next,
      .Reason = reason,
      .ControlledAt = rws::timeText(now),
  };
  if (auto* s = findLocked(id)) {
    // Must be read before the removal, after which s no longer points to a session.
    r.PreviousState = s->State;
    ++sessionControlTotal_;
    // Each of the three actions counts as a close, so a reset raises both the closed and the reset
    // totals.
    ++sessionClosedTotal_;
    if (action == "reset") ++sessionResetTotal_;
    if (action == "expire") ++sessionExpiredTotal_;
    removeSessionLocked(id);
    storeTerminalLocked(id, {.State = next, .ControlledAt = now, .Reason = reason});
  } else if (auto t = terminalSessions_.find(id); t != terminalSessions_.end()) {
    // For a session that has already ended, only the control count changes; the stored state, time
    // and reason stay as they were.
    r.PreviousState = t->second.State;
    ++sessionControlTotal_;
  } else {
    return fail(rws::textError(rws::kSessionNotFound));
  }
  // Taken after the removal, so the session just ended is not included.
  r.ActiveSessions = static_cast<std::int64_t>(sessions_.size());
  lastControl_ = r;
  return r;
}

}  // namespace qim::mesh

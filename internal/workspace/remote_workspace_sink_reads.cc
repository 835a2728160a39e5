// The probe sink's read side: the session list, mailbox reads and their
// recording.
#include <algorithm>

#include "internal/workspace/remote_workspace_probe_sink.h"
#include "internal/workspace/remote_workspace_sink_internal.h"

namespace qim::mesh {

namespace rws = remote_workspace_sink;

namespace {

// Turns a caller's limit into a usable one in the range 1 to 200. Zero and negative values count
// as "not given" and become 50, so 0 gives 50, 75 stays 75 and 500 gives 200. Since the result is
// at least 1, both callers can cast it to size_t without a sign problem.
std::int64_t readLimit(std::int64_t limit) {
  if (limit < 1) return 50;
  return std::min<std::int64_t>(limit, 200);
}

}  // namespace

// Flattens one session into the record that is written out. It takes no lock, so the caller must
// hold the sink's mutex while the session is read. Some names change on the way:
// LastMailboxTimeout becomes LastMailboxWaitTimeout, and LastChannelID becomes ChannelID.
// LastReason is passed on as a backpressure reason just when a backpressure time is set.
RemoteWorkspaceAdapterSessionView remoteWorkspaceAdapterSessionView(
    const remoteWorkspaceAdapterProbeSession& s) {
  return {
      .AdapterSessionID = s.ID,
      .SessionState = s.State,
      .CreatedAt = rws::timeText(s.CreatedAt),
      .BoundAt = rws::timeText(s.BoundAt),
      .LastActivityAt = rws::timeText(s.LastActivityAt),
      .LastBackpressureAt = rws::timeText(s.LastBackpressureAt),
      .LastBackpressureReason = s.LastBackpressureAt.is_zero() ? std::string() : s.LastReason,
      .DeliveryCount = s.DeliveryCount,
      .BackpressureCount = s.BackpressureCount,
      .AcceptedFrames = s.AcceptedFrames,
      .DroppedFrames = s.DroppedFrames,
      .AckedFrames = s.AckedFrames,
      .MailboxCapacity = DefaultRemoteWorkspaceAdapterMailboxCapacity,
      .MailboxDepth = static_cast<std::int64_t>(s.Mailbox.size()),
      .MailboxEnqueued = s.MailboxEnqueued,
      .MailboxDrained = s.MailboxDrained,
      .MailboxDropped = s.MailboxDropped,
      .MailboxRead = s.MailboxRead,
      .MailboxWait = s.MailboxWait,
      .MailboxWaitTimeout = s.MailboxWaitTimeout,
      .MailboxEmptyRead = s.MailboxEmptyRead,
      .MailboxResumeRead = s.MailboxResumeRead,
      .MailboxAfterSequenceRead = s.MailboxAfterSequenceRead,
      .MailboxReturnedTotal = s.MailboxReturnedTotal,
      .MailboxSkippedTotal = s.MailboxSkippedTotal,
      .MailboxConsumerCount = static_cast<std::int64_t>(s.MailboxConsumers.size()),
      .MailboxConsumerRead = s.MailboxConsumerReadTotal,
      .MailboxConsumerAck = s.MailboxConsumerAckTotal,
      .MailboxConsumerReset = s.MailboxConsumerResetTotal,
      .MailboxConsumerEvicted = s.MailboxConsumerEvictedTotal,
      .LastMailboxConsumerID = s.LastMailboxConsumerID,
      .LastMailboxConsumerReadAt = rws::timeText(s.LastMailboxConsumerReadAt),
      .LastMailboxConsumerAckAt = rws::timeText(s.LastMailboxConsumerAckAt),
      .LastMailboxConsumerCheckpoint = s.LastMailboxConsumerCheckpoint,
      .LastMailboxConsumerAck = s.LastMailboxConsumerAck,
      .LastMailboxReadAt = rws::timeText(s.LastMailboxReadAt),
      .LastMailboxWaitMs = s.LastMailboxWaitMs,
      .LastMailboxWaited = s.LastMailboxWaited,
      .LastMailboxWaitTimeout = s.LastMailboxTimeout,
      .LastMailboxEmpty = s.LastMailboxEmpty,
      .LastMailboxResumeFrom = s.LastMailboxResumeFrom,
      .LastMailboxResumeSequence = s.LastMailboxResumeSequence,
      .LastMailboxResumeConsumerID = s.LastMailboxResumeConsumerID,
      .LastMailboxAfterSequence = s.LastMailboxAfterSequence,
      .LastMailboxSkippedCount = s.LastMailboxSkippedCount,
      .LastMailboxReturnedCount = s.LastMailboxReturnedCount,
      .ChannelID = s.LastChannelID,
      .ResourceID = s.LastResourceID,
      .RouteID = s.LastRouteID,
  };
}

// Lists live sessions and, on request, terminal ones. It is not a pure read: idle sessions are
// expired first, so the call can change the maps it reports on.
RemoteWorkspaceAdapterSessionSnapshot RemoteWorkspaceFrameProbeSink::SnapshotAdapterSessions(
    bool includeTerminal, std::int64_t limitIn, const Time& nowIn) {
  const Time now = resolveNow(nowIn);
  RemoteWorkspaceAdapterSessionSnapshot out{
      .SchemaVersion = std::string(rws::kSessionSnapshotSchema),
      .AdapterRuntimeID = std::string(RemoteWorkspaceAdapterRuntimeID),
      .ObservedAt = rws::timeText(now),
  };
  const auto limit = static_cast<std::size_t>(readLimit(limitIn));
  std::lock_guard lk(mu_);
  // Needs the lock and has to run before the loops and the counts, so that lists and totals
  // describe the same state.
  expireIdleSessionsLocked(now);
  // Both maps are ordered by id (byte order).
  for (const auto& [id, s] : sessions_) {
    // Sessions is engaged on the first session found. With no live session it stays disengaged,
    // which differs from an engaged empty list.
    if (!out.Sessions) out.Sessions.emplace();
    if (out.Sessions->size() >= limit) break;
    out.Sessions->push_back(remoteWorkspaceAdapterSessionView(s));
  }
  if (includeTerminal) {
    for (const auto& [id, t] : terminalSessions_) {
      // The limit applies to the two lists separately, so a limit of 50 can return 50 live and 50
      // terminal entries.
      if (out.TerminalSessions.size() >= limit) break;
      out.TerminalSessions.push_back({.AdapterSessionID = id,
                                      .SessionState = t.State,
                                      .ControlledAt = rws::timeText(t.ControlledAt),
                                      .Reason = t.Reason});
    }
  }
  // The counts come from the full maps and not from the cut lists: 120 live sessions with a limit
  // of 50 give 50 entries and a count of 120.
  out.ActiveSessionCount = static_cast<std::int64_t>(sessions_.size());
  out.TerminalSessionCount = static_cast<std::int64_t>(terminalSessions_.size());
  return out;
}

// Copies events out of one mailbox, either from the front or after a cursor, and removes them when
// drain is set. It leaves the read counters alone: those are updated by
// RecordAdapterSessionMailboxRead from a snapshot. Wait, resume and consumer fields keep their
// defaults here.
Result<RemoteWorkspaceAdapterMailboxSnapshot>
RemoteWorkspaceFrameProbeSink::ReadAdapterSessionMailbox(std::string_view idIn, bool drain,
                                                         std::int64_t limitIn,
                                                         std::int64_t afterSequence,
                                                         const Time& nowIn) {
  const std::string id = rws::trimmed(idIn);
  if (!isValidRemoteWorkspaceAdapterSessionID(id))
    return fail(rws::textError(rws::kInvalidSessionID));
  if (afterSequence < 0)
    return fail(rws::textError("invalid remote workspace adapter session mailbox after sequence"));
  // Draining erases from the front of the mailbox, while a cursor skips the front. Refusing the
  // pair guarantees that skipped is 0 in the drain block below, which its indexing relies on.
  if (drain && afterSequence > 0)
    return fail(
        rws::textError("remote workspace adapter session mailbox after sequence cannot drain"));
  const auto limit = static_cast<std::size_t>(readLimit(limitIn));
  const Time now = resolveNow(nowIn);

  std::lock_guard lk(mu_);
  // Runs before the lookup, so a session removed by it is answered as not found.
  expireIdleSessionsLocked(now);
  auto* s = findLocked(id);
  if (!s) return fail(rws::textError(rws::kSessionNotFound));
  // MailboxDepth is taken here, before a drain shortens the mailbox. DepthAfter is filled in
  // later, so the two differ by the number of drained events.
  RemoteWorkspaceAdapterMailboxSnapshot out{
      .SchemaVersion = std::string(rws::kMailboxSnapshotSchema),
      .AdapterRuntimeID = std::string(RemoteWorkspaceAdapterRuntimeID),
      .AdapterSessionID = id,
      .ObservedAt = rws::timeText(now),
      .Drained = drain,
      .MailboxCapacity = DefaultRemoteWorkspaceAdapterMailboxCapacity,
      .MailboxDepth = static_cast<std::int64_t>(s->Mailbox.size()),
      .AfterSequence = afterSequence,
  };
  std::size_t skipped = 0;
  // Stops at the first event past the cursor, which relies on the mailbox being in ascending
  // sequence order. With sequences 5, 6, 7, 8 and a cursor of 6, skipped becomes 2.
  if (afterSequence > 0) {
    while (skipped < s->Mailbox.size() && s->Mailbox[skipped].Sequence <= afterSequence) ++skipped;
  }
  // skipped cannot exceed the mailbox size, so the unsigned subtraction does not wrap. Ten events
  // with 4 skipped and a limit of 3 give min(3, 6) = 3.
  const std::size_t returned = std::min(limit, s->Mailbox.size() - skipped);
  if (returned > 0) {
    out.Events.emplace(s->Mailbox.begin() + static_cast<std::ptrdiff_t>(skipped),
                       s->Mailbox.begin() + static_cast<std::ptrdiff_t>(skipped + returned));
  }
  if (drain && returned > 0) {
    // Must be read before the erase below, which destroys the element. The max keeps the mark from
    // moving backwards.
    s->HighestRemovedSequence =
        std::max(s->HighestRemovedSequence, s->Mailbox[returned - 1].Sequence);
    s->Mailbox.erase(s->Mailbox.begin(),
                     s->Mailbox.begin() + static_cast<std::ptrdiff_t>(returned));
    s->MailboxDrained += static_cast<std::int64_t>(returned);
    mailboxDrainedTotal_ += static_cast<std::int64_t>(returned);
    // Only a drain that removed something counts as activity here. A plain read does not touch the
    // session.
    touchLocked(*s, now);
  }
  // Empty means that nothing was returned, not that the mailbox is empty: a cursor past the last
  // event gives Empty with a nonzero depth.
  out.Empty = returned == 0;
  out.DepthAfter = static_cast<std::int64_t>(s->Mailbox.size());
  out.EnqueuedTotal = s->MailboxEnqueued;
  out.DrainedTotal = s->MailboxDrained;
  out.DroppedTotal = s->MailboxDropped;
  out.SkippedCount = static_cast<std::int64_t>(skipped);
  out.ReturnedCount = static_cast<std::int64_t>(returned);
  return out;
}

// Books a finished read twice, in sink-wide totals and in the session's own counters. It takes the
// lock anew, so the session may be gone since the read; the sink totals still count it.
void RemoteWorkspaceFrameProbeSink::RecordAdapterSessionMailboxRead(
    const RemoteWorkspaceAdapterMailboxSnapshot& m, const Time& nowIn) {
  const Time now = resolveNow(nowIn);
  const std::string key = rws::trimmed(m.AdapterSessionID);
  const bool resumed = !m.ResumeFrom.empty();
  std::lock_guard lk(mu_);
  ++mailboxReadTotal_;
  mailboxWaitTotal_ += m.Waited ? 1 : 0;
  mailboxWaitTimeoutTotal_ += m.WaitTimeout ? 1 : 0;
  mailboxEmptyReadTotal_ += m.Empty ? 1 : 0;
  mailboxResumeReadTotal_ += resumed ? 1 : 0;
  mailboxAfterSequenceReadTotal_ += m.AfterSequence > 0 ? 1 : 0;
  mailboxReturnedTotal_ += m.ReturnedCount;
  mailboxSkippedTotal_ += m.SkippedCount;
  lastMailboxReadAt_ = rws::timeText(now);
  lastMailboxAdapterSessionID_ = key;
  lastMailboxWaitMs_ = m.WaitMs;
  lastMailboxWaited_ = m.Waited;
  lastMailboxWaitTimeout_ = m.WaitTimeout;
  lastMailboxEmpty_ = m.Empty;
  lastMailboxAfterSequence_ = m.AfterSequence;
  lastMailboxSkippedCount_ = m.SkippedCount;
  lastMailboxReturnedCount_ = m.ReturnedCount;
  // A read without a resume leaves these three fields as they were, so they describe the latest
  // resumed read, which can be older than the other last-read fields.
  if (resumed) {
    lastMailboxResumeFrom_ = m.ResumeFrom;
    lastMailboxResumeSequence_ = m.ResumeSequence;
    lastMailboxResumeConsumerID_ = m.ConsumerID;
  }
  auto* s = findLocked(key);
  if (!s) return;
  ++s->MailboxRead;
  s->MailboxWait += m.Waited ? 1 : 0;
  s->MailboxWaitTimeout += m.WaitTimeout ? 1 : 0;
  s->MailboxEmptyRead += m.Empty ? 1 : 0;
  s->MailboxResumeRead += resumed ? 1 : 0;
  s->MailboxAfterSequenceRead += m.AfterSequence > 0 ? 1 : 0;
  s->MailboxReturnedTotal += m.ReturnedCount;
  s->MailboxSkippedTotal += m.SkippedCount;
  s->LastMailboxReadAt = now;
  s->LastMailboxWaitMs = m.WaitMs;
  s->LastMailboxWaited = m.Waited;
  s->LastMailboxTimeout = m.WaitTimeout;
  s->LastMailboxEmpty = m.Empty;
  s->LastMailboxAfterSequence = m.AfterSequence;
  s->LastMailboxSkippedCount = m.SkippedCount;
  s->LastMailboxReturnedCount = m.ReturnedCount;
  if (resumed) {
    s->LastMailboxResumeFrom = m.ResumeFrom;
    s->LastMailboxResumeSequence = m.ResumeSequence;
    s->LastMailboxResumeConsumerID = m.ConsumerID;
  }
}

}  // namespace qim::mesh

// The probe sink's mailbox consumers: read recording with cursors, the
// consumer list and resume resolution.
#include <algorithm>

#include "internal/platform/strings.h"
#include "internal/workspace/remote_workspace_probe_sink.h"
#include "internal/workspace/remote_workspace_sink_internal.h"

namespace qim::mesh {

namespace rws = remote_workspace_sink;

namespace {

// Removes the least recently read consumer (on a tie the smaller id) when
// the session is full; true when one was removed.
bool evictOldestMailboxConsumerLocked(remoteWorkspaceAdapterProbeSession& s) {
  // A session one below capacity returns here, while one at capacity goes on to lose a single
  // entry. That makes room for exactly one insert, so the caller has to run this before each new
  // consumer.
  if (static_cast<std::int64_t>(s.MailboxConsumers.size()) <
      DefaultRemoteWorkspaceAdapterMailboxConsumerCapacity)
    return false;
  // begin() may be dereferenced because the size check above has passed, which with a positive
  // capacity means the map is not empty.
  auto oldest = s.MailboxConsumers.begin();
  for (auto it = s.MailboxConsumers.begin(); it != s.MailboxConsumers.end(); ++it) {
    // Map order is id order, so a strict comparison keeps the smaller id on a tie.
    if (it->second.LastReadAt < oldest->second.LastReadAt) oldest = it;
  }
  s.MailboxConsumers.erase(oldest);
  return true;
}

}  // namespace

// Records one read by a consumer on top of a mailbox snapshot the caller already has. The
// snapshot's events move the checkpoint cursor, ack moves the ack cursor, and a copy of the
// snapshot comes back with the consumer fields filled in. All checks, including the session
// lookup, come before the first change, so a failed call leaves cursors and counters as they were.
// Unlike the two methods below, it does not run the idle expiry.
Result<RemoteWorkspaceAdapterMailboxSnapshot>
RemoteWorkspaceFrameProbeSink::RecordAdapterSessionMailboxConsumerRead(
    const RemoteWorkspaceAdapterMailboxSnapshot& in, std::string_view consumerIn, std::int64_t ack,
    bool reset, const Time& nowIn) {
  const std::string consumerID = rws::trimmed(consumerIn);
  if (!isValidRemoteWorkspaceAdapterMailboxConsumerID(consumerID))
    return fail(rws::textError(rws::kInvalidConsumer));
  // Zero is valid and means a read without an ack; only negative values are refused.
  if (ack < 0) return fail(rws::textError(rws::kInvalidAckSequence));
  const Time now = resolveNow(nowIn);
  const std::string key = rws::trimmed(in.AdapterSessionID);

  std::lock_guard lk(mu_);
  auto* s = findLocked(key);
  if (!s) return fail(rws::textError(rws::kSessionNotFound));
  // The erase makes the lookup below miss, so the consumer is built anew and ConsumerCreated is
  // reported along with ConsumerReset. It also frees a slot first, so resetting a known consumer
  // in a full session evicts nobody else. The reset is counted even when the consumer did not
  // exist.
  if (reset) {
    s->MailboxConsumers.erase(consumerID);
    ++s->MailboxConsumerResetTotal;
    ++mailboxConsumerResetTotal_;
  }
  bool created = false, evicted = false;
  auto it = s->MailboxConsumers.find(consumerID);
  if (it == s->MailboxConsumers.end()) {
    // Eviction has to come before the insert: the new entry's LastReadAt is only set further down,
    // so it could otherwise be picked as the oldest itself.
    if (evictOldestMailboxConsumerLocked(*s)) {
      evicted = true;
      ++s->MailboxConsumerEvictedTotal;
      ++mailboxConsumerEvictedTotal_;
    }
    it = s->MailboxConsumers
             .emplace(consumerID, remoteWorkspaceAdapterMailboxConsumerState{.ID = consumerID,
                                                                             .CreatedAt = now})
             .first;
    created = true;
  }
  remoteWorkspaceAdapterMailboxConsumerState& c = it->second;
  // Without events the checkpoint stays where it is. The maximum keeps it from moving back: at
  // checkpoint 7, events 5, 6 and 9 move it to 9, and a later read of 3 to 5 leaves it at 9.
  if (in.Events) {
    for (const auto& e : *in.Events)
      c.CheckpointSequence = std::max(c.CheckpointSequence, e.Sequence);
  }
  ++c.ReadTotal;
  c.LastReadAt = now;
  // A late ack cannot move the cursor back: after ack 9, an ack of 4 leaves 9 in place.
  c.AckSequence = std::max(c.AckSequence, ack);
  // Each positive ack is counted and timed, even one that did not move the cursor.
  if (ack > 0) {
    ++c.AckTotal;
    c.LastAckAt = now;
    ++s->MailboxConsumerAckTotal;
    ++mailboxConsumerAckTotal_;
    lastMailboxConsumerAckAt_ = rws::timeText(now);
  }
  ++s->MailboxConsumerReadTotal;
  s->LastMailboxConsumerID = consumerID;
  s->LastMailboxConsumerReadAt = now;
  // This copies the reading consumer's own ack time, which may stem from an earlier read. The
  // sink-wide lastMailboxConsumerAckAt_ above changes only when this read carries an ack.
  s->LastMailboxConsumerAckAt = c.LastAckAt;
  s->LastMailboxConsumerCheckpoint = c.CheckpointSequence;
  s->LastMailboxConsumerAck = c.AckSequence;
  ++mailboxConsumerReadTotal_;
  lastMailboxConsumerID_ = consumerID;
  lastMailboxConsumerAdapterSessionID_ = key;
  lastMailboxConsumerReadAt_ = rws::timeText(now);
  lastMailboxConsumerCheckpoint_ = c.CheckpointSequence;
  lastMailboxConsumerAck_ = c.AckSequence;

  RemoteWorkspaceAdapterMailboxSnapshot out = in;
  out.ConsumerID = consumerID;
  out.ConsumerReadTotal = c.ReadTotal;
  out.ConsumerAckTotal = c.AckTotal;
  // The reset and eviction totals are those of the whole session, while the read and ack totals
  // above belong to this consumer.
  out.ConsumerResetTotal = s->MailboxConsumerResetTotal;
  out.ConsumerEvictedTotal = s->MailboxConsumerEvictedTotal;
  out.ConsumerCheckpointSequence = c.CheckpointSequence;
  out.ConsumerAckSequence = c.AckSequence;
  // Lag is taken from the session's live mailbox and the ack cursor, not from the passed events,
  // so reading without acking does not lower it.
  out.ConsumerLagCount = countMailboxEventsAfterSequence(s->Mailbox, c.AckSequence);
  out.ConsumerCount = static_cast<std::int64_t>(s->MailboxConsumers.size());
  out.ConsumerCapacity = DefaultRemoteWorkspaceAdapterMailboxConsumerCapacity;
  out.ConsumerCreated = created;
  out.ConsumerReset = reset;
  out.ConsumerEvicted = evicted;
  out.ConsumerCreatedAt = rws::timeText(c.CreatedAt);
  out.ConsumerLastReadAt = rws::timeText(c.LastReadAt);
  out.ConsumerLastAckAt = rws::timeText(c.LastAckAt);
  return out;
}

// Lists a session's consumers in id order together with the session's totals. It moves no cursor
// and counts no read.
Result<RemoteWorkspaceAdapterMailboxConsumerSnapshot>
RemoteWorkspaceFrameProbeSink::SnapshotAdapterSessionMailboxConsumers(std::string_view idIn,
                                                                      std::int64_t limitIn,
                                                                      const Time& nowIn) {
  const std::string id = rws::trimmed(idIn);
  if (!isValidRemoteWorkspaceAdapterSessionID(id))
    return fail(rws::textError(rws::kInvalidSessionID));
  const Time now = resolveNow(nowIn);
  // Zero or a negative limit becomes 50, and the result is then cut to the consumer capacity.
  std::int64_t limit = limitIn <= 0 ? 50 : limitIn;
  limit = std::min(limit, DefaultRemoteWorkspaceAdapterMailboxConsumerCapacity);

  std::lock_guard lk(mu_);
  expireIdleSessionsLocked(now);
  // The lookup follows the expiry so that a session removed by it is reported as not found and the
  // pointer cannot refer to a removed one.
  auto* s = findLocked(id);
  if (!s) return fail(rws::textError(rws::kSessionNotFound));
  // ConsumerCount is the full map size, so it can exceed the length of Consumers when the limit
  // cuts the list.
  RemoteWorkspaceAdapterMailboxConsumerSnapshot out{
      .SchemaVersion = std::string(rws::kConsumerSnapshotSchema),
      .AdapterRuntimeID = std::string(RemoteWorkspaceAdapterRuntimeID),
      .AdapterSessionID = id,
      .ObservedAt = rws::timeText(now),
      .ConsumerCapacity = DefaultRemoteWorkspaceAdapterMailboxConsumerCapacity,
      .ConsumerCount = static_cast<std::int64_t>(s->MailboxConsumers.size()),
      .ConsumerReadTotal = s->MailboxConsumerReadTotal,
      .ConsumerAckTotal = s->MailboxConsumerAckTotal,
      .ConsumerResetTotal = s->MailboxConsumerResetTotal,
      .ConsumerEvictedTotal = s->MailboxConsumerEvictedTotal,
      .MailboxDepth = static_cast<std::int64_t>(s->Mailbox.size()),
      .MailboxEnqueued = s->MailboxEnqueued,
      .MailboxDrained = s->MailboxDrained,
      .MailboxDropped = s->MailboxDropped,
  };
  for (const auto& [cid, c] : s->MailboxConsumers) {
    // The list is created on the first pass of the loop, so a session without consumers leaves it
    // unset instead of empty.
    if (!out.Consumers) out.Consumers.emplace();
    if (static_cast<std::int64_t>(out.Consumers->size()) >= limit) break;
    out.Consumers->push_back(
        {.ConsumerID = c.ID,
         .CreatedAt = rws::timeText(c.CreatedAt),
         .ReadTotal = c.ReadTotal,
         .AckTotal = c.AckTotal,
         .CheckpointSequence = c.CheckpointSequence,
         .AckSequence = c.AckSequence,
         .LagCount = countMailboxEventsAfterSequence(s->Mailbox, c.AckSequence),
         .LastReadAt = rws::timeText(c.LastReadAt),
         .LastAckAt = rws::timeText(c.LastAckAt)});
  }
  return out;
}

// Looks up the stored sequence from which a consumer wants to resume. The cursor name is trimmed
// and lowercased before the comparison, but an empty one is refused here, whereas the preflight
// turns it into "checkpoint".
Result<std::int64_t> RemoteWorkspaceFrameProbeSink::ResolveAdapterSessionMailboxConsumerResume(
    std::string_view idIn, std::string_view consumerIn, std::string_view resumeFromIn,
    const Time& nowIn) {
  const std::string id = rws::trimmed(idIn);
  const std::string consumerID = rws::trimmed(consumerIn);
  const std::string cursor = strings::TrimLower(resumeFromIn);
  if (!isValidRemoteWorkspaceAdapterSessionID(id))
    return fail(rws::textError(rws::kInvalidSessionID));
  if (!isValidRemoteWorkspaceAdapterMailboxConsumerID(consumerID))
    return fail(rws::textError(rws::kInvalidConsumer));
  if (cursor != "ack" && cursor != "checkpoint")
    return fail(rws::textError(rws::kInvalidResumeCursor));
  const Time now = resolveNow(nowIn);

  std::lock_guard lk(mu_);
  expireIdleSessionsLocked(now);
  auto* s = findLocked(id);
  if (!s) return fail(rws::textError(rws::kSessionNotFound));
  auto c = s->MailboxConsumers.find(consumerID);
  if (c == s->MailboxConsumers.end()) return fail(rws::textError(rws::kConsumerNotFound));
  // With ack 4 and checkpoint 9, "ack" gives 4, so events 5 to 9 still lie after the cursor;
  // "checkpoint" gives 9 and leaves them behind.
  return cursor == "ack" ? c->second.AckSequence : c->second.CheckpointSequence;
}

}  // namespace qim::mesh

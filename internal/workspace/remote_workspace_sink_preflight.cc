// The probe sink's resume preflight, its recording and the remediation
// checklist.
#include <algorithm>

#include "internal/platform/strings.h"
#include "internal/workspace/remote_workspace_probe_sink.h"
#include "internal/workspace/remote_workspace_sink_internal.h"

namespace qim::mesh {

namespace rws = remote_workspace_sink;
using rws::any;

namespace {

// One outcome of the preflight. It is filled by position, so reordering the members would put
// texts into the wrong fields, mostly without a compile error. The views may be held because they
// are only given string literals.
struct Decision {
  std::string_view state, action, reason;
  std::vector<std::string> hints;
  std::string_view status, severity, summary;
};

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

json::Object checklistItem(std::string_view step, bool required, bool satisfied, bool hinted) {
  return {{"step", any(step)},
          {"required", any(required)},
          {"satisfied", any(satisfied)},
          {"source_hint", any(hinted)}};
}

// Compares the serialized value, so a missing key or anything other than a plain JSON true counts
// as false.
bool isTrue(const json::Object& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && it->second.json() == "true";
}

}  // namespace

// Turns the operator status chosen by the preflight into steps for an operator. The hints only
// decide each item's source_hint; which steps appear, and whether they are satisfied, depends on
// the status alone.
std::vector<json::Object> remoteWorkspacePreflightRemediationChecklist(
    std::string_view status, const std::vector<std::string>& hints) {
  if (status == "resync_required") {
    std::vector<json::Object> out;
    // The step names equal the hints of the stale decision below, so a rename has to be made in
    // both places or source_hint turns false.
    for (std::string_view step : {"reset_consumer_cursor", "request_full_adapter_resync",
                                  "resume_from_checkpoint_after_resync"})
      out.push_back(checklistItem(step, true, false, contains(hints, step)));
    return out;
  }
  if (status == "ready_to_resume") {
    return {checklistItem("resume_from_requested_cursor", true, true,
                          contains(hints, "resume_from_requested_cursor"))};
  }
  // Covers "caught_up" and also any status not matched above. The step name is not itself looked
  // up; either of the two waiting hints sets source_hint.
  return {checklistItem(
      "wait_for_new_mailbox_events", true, false,
      contains(hints, "long_poll_after_sequence") || contains(hints, "keep_consumer_cursor"))};
}

// Condenses a checklist into counts and one status. The three resync steps give required 3,
// satisfied 0, pending 3 and "action_required"; the single ready step gives 1, 1, 0 and "ready";
// an empty list gives "not_required".
json::Object remoteWorkspacePreflightRemediationChecklistSummary(
    const std::vector<json::Object>& checklist) {
  std::int64_t required = 0, satisfied = 0;
  for (const json::Object& item : checklist) {
    // Optional items are left out of both counts, even satisfied ones, so satisfied cannot exceed
    // required. They still show up in total_count.
    if (!isTrue(item, "required")) continue;
    ++required;
    if (isTrue(item, "satisfied")) ++satisfied;
  }
  const std::int64_t pending = std::max<std::int64_t>(0, required - satisfied);
  std::string_view status = required == 0 ? "not_required"
                            : pending > 0 ? "action_required"
                                          : "ready";
  return {{"status", any(status)},
          {"total_count", any(static_cast<std::int64_t>(checklist.size()))},
          {"required_count", any(required)},
          {"satisfied_count", any(satisfied)},
          {"pending_count", any(pending)}};
}

// Predicts what a resume from the chosen cursor would deliver and advises what to do, without
// moving a cursor or taking events from the mailbox. It locates the cursor in the mailbox, picks
// one Decision, builds the snapshot from both and records it. Apart from idle expiry, only
// preflight statistics change.
Result<RemoteWorkspaceAdapterMailboxPreflightSnapshot>
RemoteWorkspaceFrameProbeSink::PreflightAdapterSessionMailboxConsumerResume(
    std::string_view idIn, std::string_view consumerIn, std::string_view resumeFromIn,
    std::int64_t limitIn, const Time& nowIn) {
  const std::string id = rws::trimmed(idIn);
  const std::string consumerID = rws::trimmed(consumerIn);
  std::string resumeFrom = strings::TrimLower(resumeFromIn);
  if (!isValidRemoteWorkspaceAdapterSessionID(id))
    return fail(rws::textError(rws::kInvalidSessionID));
  if (!isValidRemoteWorkspaceAdapterMailboxConsumerID(consumerID))
    return fail(rws::textError(rws::kInvalidConsumer));
  if (resumeFrom.empty()) resumeFrom = "checkpoint";
  if (resumeFrom != "ack" && resumeFrom != "checkpoint")
    return fail(rws::textError(rws::kInvalidResumeCursor));
  // Values below 1 become 50, and the mailbox capacity is the upper bound.
  std::int64_t limit = limitIn < 1 ? 50 : limitIn;
  limit = std::min(limit, DefaultRemoteWorkspaceAdapterMailboxCapacity);
  const Time now = resolveNow(nowIn);

  std::lock_guard lk(mu_);
  expireIdleSessionsLocked(now);
  auto* s = findLocked(id);
  if (!s) return fail(rws::textError(rws::kSessionNotFound));
  auto ci = s->MailboxConsumers.find(consumerID);
  if (ci == s->MailboxConsumers.end()) return fail(rws::textError(rws::kConsumerNotFound));
  const remoteWorkspaceAdapterMailboxConsumerState& c = ci->second;
  const std::int64_t cursor = resumeFrom == "ack" ? c.AckSequence : c.CheckpointSequence;

  const auto& box = s->Mailbox;
  const auto depth = static_cast<std::int64_t>(box.size());
  // Counts the leading events the cursor already covers, which relies on the mailbox being in
  // ascending sequence order. With events 5, 6, 9, 12 and cursor 6, skipped is 2 and available is
  // 2; a limit of 1 then returns 1, and both expected sequences are 9.
  std::int64_t skipped = 0;
  while (skipped < depth && box[static_cast<std::size_t>(skipped)].Sequence <= cursor) ++skipped;
  const std::int64_t available = std::max<std::int64_t>(0, depth - skipped);
  const std::int64_t returned = std::min(limit, available);
  std::int64_t firstExpected = 0, lastExpected = 0;
  // The guard keeps the indexes in range: at least one returned event means skipped is below
  // depth. Otherwise both expected sequences stay 0.
  if (returned >= 1) {
    firstExpected = box[static_cast<std::size_t>(skipped)].Sequence;
    lastExpected = box[static_cast<std::size_t>(skipped + returned - 1)].Sequence;
  }
  // Zero stands for an empty mailbox in both fields, and the stale test below relies on that.
  const std::int64_t firstRetained = box.empty() ? 0 : box.front().Sequence;
  const std::int64_t lastRetained = box.empty() ? 0 : box.back().Sequence;

  // Sequences are shared by all sessions, so a gap to the oldest retained
  // event is a loss only when this session removed events past the cursor.
  const bool stale = firstRetained > 0 && cursor < s->HighestRemovedSequence;
  std::int64_t missing = 0;
  Decision d;
  // Staleness is tested first because a stale cursor can still have events after it; those alone
  // must not make the result "ready".
  if (stale) {
    // The gap may include sequences of other sessions, so it is capped by the number of events
    // this session has removed. With cursor 4 and first retained 10 the gap is 5, but 2 dropped
    // and 1 drained limit it to 3.
    missing = std::min(firstRetained - cursor - 1, s->MailboxDropped + s->MailboxDrained);
    d = {"stale_cursor_gap",
         "reset_consumer_and_resync",
         "consumer_cursor_before_first_retained_sequence",
         {"reset_consumer_cursor", "request_full_adapter_resync",
          "resume_from_checkpoint_after_resync"},
         "resync_required",
         "warn",
         "stale cursor gap: reset consumer and resync before resume"};
  } else if (returned > 0) {
    d = {"ready",
         "resume_from_cursor",
         "cursor_window_available",
         {"resume_from_requested_cursor"},
         "ready_to_resume",
         "ok",
         "consumer cursor can resume from requested window"};
  } else {
    // Reached when the cursor is not stale and no event lies after it.
    d = {"caught_up",
         "wait_for_new_mailbox_events",
         "cursor_caught_up_to_retained_mailbox",
         {"keep_consumer_cursor", "long_poll_after_sequence"},
         "caught_up",
         "info",
         "consumer cursor is caught up; wait for new mailbox events"};
  }

  // The consumer read and ack totals here are sums over the session, while the checkpoint, ack and
  // lag belong to the requested consumer. ResumeSequence and AfterSequence hold the same cursor.
  RemoteWorkspaceAdapterMailboxPreflightSnapshot out{
      .SchemaVersion = std::string(rws::kPreflightSchema),
      .AdapterRuntimeID = std::string(RemoteWorkspaceAdapterRuntimeID),
      .AdapterSessionID = id,
      .ObservedAt = rws::timeText(now),
      .ReadOnly = true,
      .ConsumerID = consumerID,
      .ResumeFrom = resumeFrom,
      .ResumeSequence = cursor,
      .AfterSequence = cursor,
      .Limit = limit,
      .MailboxDepth = depth,
      .MailboxEnqueued = s->MailboxEnqueued,
      .MailboxDropped = s->MailboxDropped,
      .MailboxReadTotal = s->MailboxRead,
      .ConsumerReadTotal = s->MailboxConsumerReadTotal,
      .ConsumerAckTotal = s->MailboxConsumerAckTotal,
      .ConsumerCheckpointSequence = c.CheckpointSequence,
      .ConsumerAckSequence = c.AckSequence,
      .ConsumerLagCount = countMailboxEventsAfterSequence(box, c.AckSequence),
      .ExpectedAvailableCount = available,
      .ExpectedReturnedCount = returned,
      .ExpectedSkippedCount = skipped,
      .FirstExpectedSequence = firstExpected,
      .LastExpectedSequence = lastExpected,
      .FirstRetainedSequence = firstRetained,
      .LastRetainedSequence = lastRetained,
      .DiagnosticState = std::string(d.state),
      .StaleCursor = stale,
      .MissingDroppedCount = missing,
      .RecommendedAction = std::string(d.action),
      .ActionHints = d.hints,
      .ActionReason = std::string(d.reason),
      .OperatorSummary = std::string(d.summary),
      .OperatorStatus = std::string(d.status),
      .OperatorSeverity = std::string(d.severity),
  };
  // Built from the same locals as the fields above while the lock is still held, so the figures in
  // both places agree.
  out.ActionContext = {
      {"consumer_id", any(consumerID)},
      {"resume_from", any(resumeFrom)},
      {"resume_sequence", any(cursor)},
      {"first_retained_sequence", any(firstRetained)},
      {"last_retained_sequence", any(lastRetained)},
      {"mailbox_depth", any(depth)},
      {"mailbox_dropped_total", any(s->MailboxDropped)},
      {"missing_dropped_count", any(missing)},
      {"expected_available_count", any(available)},
      {"expected_returned_count", any(returned)},
      {"expected_skipped_count", any(skipped)},
      {"consumer_checkpoint_sequence", any(c.CheckpointSequence)},
      {"consumer_ack_sequence", any(c.AckSequence)},
  };
  out.OperatorSummaryFields = {
      {"diagnostic_state", any(d.state)},
      {"recommended_action", any(d.action)},
      {"action_reason", any(d.reason)},
      {"operator_status", any(d.status)},
      {"operator_severity", any(d.severity)},
      {"resume_from", any(resumeFrom)},
      {"resume_sequence", any(cursor)},
      {"first_retained_sequence", any(firstRetained)},
      {"last_retained_sequence", any(lastRetained)},
      {"missing_dropped_count", any(missing)},
      {"expected_available_count", any(available)},
      {"expected_returned_count", any(returned)},
      {"expected_skipped_count", any(skipped)},
  };
  // Has to come last, since the finished snapshot is stored whole; fields set after this call
  // would be missing from the stored copies.
  recordAdapterSessionMailboxPreflightLocked(*s, now, out);
  return out;
}

// The caller must hold mu_, as both sink-wide and session state change here. Preflights that fail
// a check return earlier and are not counted.
void RemoteWorkspaceFrameProbeSink::recordAdapterSessionMailboxPreflightLocked(
    remoteWorkspaceAdapterProbeSession& s, const Time& now,
    const RemoteWorkspaceAdapterMailboxPreflightSnapshot& snap) {
  // Anything but "ack" is counted as a checkpoint preflight. That holds because the preflight
  // admits only these two names, and it keeps the total equal to the sum of both counters.
  const bool ack = snap.ResumeFrom == "ack";
  ++mailboxPreflightTotal_;
  (ack ? mailboxPreflightAckTotal_ : mailboxPreflightCheckpointTotal_) += 1;
  lastMailboxPreflightAt_ = rws::timeText(now);
  lastMailboxPreflightAdapterSessionID_ = snap.AdapterSessionID;
  lastMailboxPreflight_ = snap;  // a deep copy: values only
  ++s.MailboxPreflightTotal;
  (ack ? s.MailboxPreflightAckTotal : s.MailboxPreflightCheckpointTotal) += 1;
  // The status and severity texts become map keys, so rewording them in a Decision starts new
  // counters.
  incrementStringInt64Map(&s.MailboxPreflightOperatorStatusCounts, snap.OperatorStatus);
  incrementStringInt64Map(&s.MailboxPreflightOperatorSeverityCounts, snap.OperatorSeverity);
  // The session keeps the time as a Time value, the sink-wide field above as text. Each new
  // preflight replaces the previous record.
  s.LastMailboxPreflight = remoteWorkspaceAdapterPreflightRecord{.At = now, .Snapshot = snap};
}

}  // namespace qim::mesh
